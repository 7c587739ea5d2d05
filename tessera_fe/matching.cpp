#include "matching.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "err.h"
#include "line_reader.h"
#include "pathmatch.h"

namespace {

constexpr int exclusion_flags = MATCH_FLOAT_START | MATCH_FLOAT_END;
constexpr int inclusion_flags = MATCH_FLOAT_END;

pattern_set* ensure_set(pattern_set** set) {
  if (*set == nullptr) {
    *set = static_cast<pattern_set*>(std::calloc(1, sizeof(pattern_set)));
    if (*set == nullptr) orle_errc(1, errno, "No memory");
  }
  return *set;
}

// The characters the matcher would read as wildcards or anchors.
bool is_special(char c) {
  return c == '*' || c == '?' || c == '[' || c == '\\' || c == '^' || c == '$';
}

// One allocation holds the fields and the text (and, for a literal pattern,
// its escaped form after it), so one free releases all.
void add_pattern(pattern_entry** list, const char* pattern, bool literal) {
  std::size_t len = std::strlen(pattern);
  const std::size_t room = literal ? len + 1 + 2 * len + 1 : len + 1;
  auto* entry = static_cast<pattern_entry*>(
      std::malloc(offsetof(pattern_entry, pattern) + room));
  if (entry == nullptr) orle_errc(1, errno, "Out of memory");
  std::memcpy(entry->pattern, pattern, len + 1);
  // "dir/" names the directory dir and what lies below it.
  if (len > 0 && entry->pattern[len - 1] == '/') entry->pattern[--len] = '\0';
  entry->match_text = entry->pattern;
  if (literal) {
    // A backslash makes the matcher take the next character as it is.
    char* escaped = entry->pattern + len + 1;
    entry->match_text = escaped;
    for (const char* p = entry->pattern; *p != '\0'; ++p) {
      if (is_special(*p)) *escaped++ = '\\';
      *escaped++ = *p;
    }
    *escaped = '\0';
  }
  entry->next = *list;
  entry->match_count = 0;
  *list = entry;
}

void free_list(pattern_entry* p) {
  while (p != nullptr) {
    pattern_entry* next = p->next;
    std::free(p);
    p = next;
  }
}

}  // namespace

int orle_exclude(pattern_set** set, const char* pattern) {
  pattern_set* s = ensure_set(set);
  add_pattern(&s->exclusions, pattern, s->literal_patterns != 0);
  ++s->exclusion_count;
  return 0;
}

int orle_include(pattern_set** set, const char* pattern) {
  pattern_set* s = ensure_set(set);
  add_pattern(&s->inclusions, pattern, s->literal_patterns != 0);
  ++s->inclusion_count;
  ++s->unmatched_count;
  return 0;
}

int orle_exclude_from_file(pattern_set** set, const char* path) {
  line_reader_state* lr = orle_line_reader(path, 0);
  while (const char* p = orle_line_reader_next(lr)) orle_exclude(set, p);
  orle_line_reader_free(lr);
  return 0;
}

int orle_include_from_file(pattern_set** set, const char* path,
                           int null_separated) {
  line_reader_state* lr = orle_line_reader(path, null_separated);
  while (const char* p = orle_line_reader_next(lr)) orle_include(set, p);
  orle_line_reader_free(lr);
  return 0;
}

int orle_excluded(pattern_set* set, const char* pathname) {
  if (set == nullptr) return 0;
  // Exclusions first, so an excluded name never counts for an inclusion.
  for (pattern_entry* p = set->exclusions; p != nullptr; p = p->next)
    if (orle_pathmatch(p->match_text, pathname, exclusion_flags)) return 1;

  // The newest unmatched pattern takes the match, so that -q can stop as
  // soon as every pattern has been seen; otherwise the oldest matching one.
  pattern_entry* matched = nullptr;
  for (pattern_entry* p = set->inclusions; p != nullptr; p = p->next) {
    if (!orle_pathmatch(p->match_text, pathname, inclusion_flags)) continue;
    if (p->match_count == 0) {
      p->match_count = 1;
      --set->unmatched_count;
      return 0;
    }
    matched = p;
  }
  if (matched != nullptr) {
    ++matched->match_count;
    return 0;
  }
  return set->inclusions != nullptr ? 1 : 0;
}

void orle_set_wildcards(pattern_set** set, int wildcards) {
  ensure_set(set)->literal_patterns = wildcards ? 0 : 1;
}

int orle_unmatched_inclusions(pattern_set* set) {
  return set == nullptr ? 0 : set->unmatched_count;
}

int orle_unmatched_inclusions_warn(pattern_set* set, const char* msg) {
  if (set == nullptr) return 0;
  for (pattern_entry* p = set->inclusions; p != nullptr; p = p->next)
    if (p->match_count == 0) orle_warnc(0, "%s: %s", p->pattern, msg);
  return set->unmatched_count;
}

void orle_cleanup_exclusions(pattern_set** set) {
  if (*set == nullptr) return;
  free_list((*set)->exclusions);
  free_list((*set)->inclusions);
  std::free(*set);
  *set = nullptr;
}
