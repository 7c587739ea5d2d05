// Path name edits: -s substitutions, --strip-components and the removal of
// leading "/", "../" and drive-letter prefixes.
#include <regex.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "err.h"
#include "stowel.h"

// One -s rule. Its expression is compiled by add_substitution and freed with
// the rule.
struct subst_rule {
  // Holds memory allocated by regcomp, which a plain copy would share and free twice; copying the
  // rule is therefore deleted.
  regex_t re{};
  // Set only after regcomp succeeds, because regfree must not be given an expression that never
  // compiled.
  bool is_compiled = false;
  std::string replacement;
  bool keep_going = false;      // g
  bool print_result = false;    // p
  bool apply_to_links = false;  // s

  subst_rule() = default;
  subst_rule(const subst_rule&) = delete;
  subst_rule& operator=(const subst_rule&) = delete;
  ~subst_rule() {
    if (is_compiled) regfree(&re);
  }
};

// The rules in the order they were given.
struct subst_list {
  // The rules are held by pointer because a subst_rule can be neither copied nor moved, which a
  // growing vector would need.
  std::vector<std::unique_ptr<subst_rule>> rules;
};

// Defined here because deleting a subst_list needs its complete type.
void subst_list_delete::operator()(subst_list* list) const {
  std::default_delete<subst_list>()(list);
}

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Compares ranges instead of calling isalpha, so the locale has no influence and a negative char
// is harmless.
bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// `upper` must be a capital ASCII letter: for 'U' the sum gives 'u', and both are accepted.
bool letter_is(char c, char upper) {
  return c == upper || c == static_cast<char>(upper - 'A' + 'a');
}

// Rewrites one name with the rules; warns and reports a skip on a bad group
// reference. Returns 0 (unchanged), 1 (*out holds the new name) or -1.
int substitute(stowel* st, const char* name, int links_only, std::string* out) {
  char* result = nullptr;
  const int r = apply_substitution(st, name, &result, links_only);
  if (r == -1) {
    orle_warnc(0, "Invalid substitution, skipping entry");
    return -1;
  }
  const owned_text owned(result);
  // Without a match `result` is nullptr, so it is read only when r is 1; otherwise *out keeps its
  // old content.
  if (r == 1) out->assign(owned.get());
  return r;
}

// What removing the absolute prefix of a name did.
struct prefix_removal {
  // Bytes to drop from the front of the name; 0 means there is nothing to remove.
  std::size_t skipped = 0;
  bool removed_drive = false;  // a drive letter, device prefix or "/.."
  bool removed_slash = false;
};

// Without -P a name may not reach outside the extraction directory through
// an absolute path, a Windows drive or a device prefix such as \\?\UNC\.
prefix_removal leading_prefix(const char* name) {
  prefix_removal r;
  const char* p = name;
  // The tests run left to right and stop at the first mismatch, so the terminator of a short name
  // ends them before anything behind it is read.
  if (is_separator(p[0]) && is_separator(p[1]) &&
      (p[2] == '.' || p[2] == '?') && is_separator(p[3])) {
    if (p[2] == '?' && letter_is(p[4], 'U') && letter_is(p[5], 'N') &&
        letter_is(p[6], 'C') && is_separator(p[7]))
      p += 8;
    else
      p += 4;
    r.removed_drive = true;
  }
  const char* before;
  // Repeats until a pass removes nothing, since one prefix can uncover another. "/c:/x" loses "/"
  // in the first pass and "c:/" in the second, which leaves "x" with 4 bytes skipped.
  do {
    before = p;
    if (is_ascii_letter(p[0]) && p[1] == ':') {
      p += 2;
      r.removed_drive = true;
    }
    while (is_separator(*p)) {
      // Steps over "/.." but leaves the separator after it for the next round. "/../../etc" thus
      // shrinks to "/../etc", then "/etc", then "etc", 7 bytes in all.
      if (p[1] == '.' && p[2] == '.' && is_separator(p[3])) {
        p += 3;
        r.removed_drive = true;
      } else {
        p += 1;
        r.removed_slash = true;
      }
    }
  } while (p != before);
  r.skipped = static_cast<std::size_t>(p - name);
  return r;
}

// Applies the prefix rules to `name` in place; returns whether it changed.
bool make_relative(stowel* st, std::string* name) {
  if (st->allow_absolute) {
    // -P keeps an absolute name, but "//x" means "/x" on POSIX anyway.
    std::size_t n = 0;
    while (n < name->size() && (*name)[n] == '/') ++n;
    // One leading slash stays as it is. With "//x" n is 2, so one byte is erased and "/x" remains.
    if (n < 2) return false;
    name->erase(0, n - 1);
    return true;
  }
  const prefix_removal r = leading_prefix(name->c_str());
  if (r.skipped == 0) return false;
  // The warning appears once per stowel state, worded for the first name that changes; later names
  // are shortened silently.
  if (!st->warned_leading_slash) {
    if (r.removed_drive)
      orle_warnc(0, "Removing leading drive letter from member names");
    else
      orle_warnc(0, "Removing leading '%c' from member names", (*name)[0]);
    st->warned_leading_slash = true;
  }
  name->erase(0, r.skipped);
  // A name made only of prefix, such as "/", would end up empty, so it becomes the current
  // directory.
  if (name->empty()) name->push_back('.');
  return true;
}

}  // namespace

// Appends at most `length` bytes of `source` to *text, which must be nullptr or come from malloc.
// A null source adds nothing but still leaves an allocated, terminated text.
void realloc_strncat(char** text, const char* source, std::size_t length) {
  const std::size_t add = source != nullptr ? strnlen(source, length) : 0;
  const std::size_t old = *text != nullptr ? std::strlen(*text) : 0;
  char* joined = static_cast<char*>(std::malloc(old + add + 1));
  if (joined == nullptr) orle_errc(1, errno, "Out of memory");
  if (old > 0) std::memcpy(joined, *text, old);
  if (add > 0) std::memcpy(joined + old, source, add);
  joined[old + add] = '\0';
  // Freed only after both copies, so `source` may point into the old text.
  std::free(*text);
  *text = joined;
}

void realloc_strcat(char** text, const char* source) {
  realloc_strncat(text, source, source != nullptr ? std::strlen(source) : 0);
}

void init_substitution(stowel* st) {
  st->substitutions =
      subst_list_ptr(orle_try_make_unique<subst_list>().release());
  if (!st->substitutions) orle_errc(1, ENOMEM, "Out of memory");
}

// Parses a rule such as "/old/new/g", where the first character is the separator. The separator
// cannot be escaped, so a pattern containing "/" needs another one, as in ",a/b,c,". The checks
// rely on orle_errc not returning.
void add_substitution(stowel* st, const char* expression) {
  if (!st->substitutions) init_substitution(st);
  std::unique_ptr<subst_rule> rule = orle_try_make_unique<subst_rule>();
  if (!rule) orle_errc(1, ENOMEM, "Out of memory");

  if (*expression == '\0') orle_errc(1, 0, "Empty replacement string");
  const char sep = *expression;
  const char* pattern = expression + 1;
  const char* pattern_end = std::strchr(pattern, sep);
  if (pattern_end == nullptr) orle_errc(1, 0, "Invalid replacement string");
  const std::string regex_text(pattern, pattern_end);
  // Flags of 0 select POSIX basic syntax, so groups are written \(...\), and keep the match
  // positions that apply_substitution needs.
  const int rc = regcomp(&rule->re, regex_text.c_str(), 0);
  if (rc != 0) {
    char buf[80];
    regerror(rc, &rule->re, buf, sizeof buf);
    orle_errc(1, 0, "Invalid regular expression: %s", buf);
  }
  rule->is_compiled = true;
  const char* replacement = pattern_end + 1;
  const char* replacement_end = std::strchr(replacement, sep);
  if (replacement_end == nullptr) orle_errc(1, 0, "Invalid replacement string");
  rule->replacement.assign(replacement, replacement_end);

  for (const char* f = replacement_end + 1; *f != '\0'; ++f) {
    switch (*f) {
    case 'g':
    case 'G': rule->keep_going = true; break;
    case 'p':
    case 'P': rule->print_result = true; break;
    case 's':
    case 'S': rule->apply_to_links = true; break;
    default: orle_errc(1, 0, "Invalid replacement flag %c", *f);
    }
  }

  st->substitutions->rules.push_back(std::move(rule));
}

void cleanup_substitution(stowel* st) { st->substitutions.reset(); }

// Builds the new name in *result piece by piece, while `name` moves forward over the text already
// consumed. For ",src,dst," and "src/a.c" it appends "dst", moves to "/a.c" and adds that at the
// end. The caller frees *result; it is nullptr unless 1 is returned.
int apply_substitution(stowel* st, const char* name, char** result,
                       int links_only) {
  *result = nullptr;
  if (!st->substitutions) return 0;
  const char* const original = name;
  bool matched = false;
  bool print = false;

  for (const auto& rule : st->substitutions->rules) {
    // Link targets see only the rules with the s flag; entry names see all of them.
    if (links_only && !rule->apply_to_links) continue;
    // Slot 0 is the whole match, slots 1 to 9 the groups that \1 to \9 can name.
    regmatch_t m[10];
    if (regexec(&rule->re, name, 10, m, 0) != 0) continue;
    matched = true;
    if (rule->print_result) print = true;

    realloc_strncat(result, name, static_cast<std::size_t>(m[0].rm_so));
    // Guarantee an owned text even when the replacement adds nothing.
    if (*result == nullptr) realloc_strcat(result, "");
    for (const char* p = rule->replacement.c_str(); *p != '\0';) {
      if (*p == '~') {
        realloc_strncat(result, name + m[0].rm_so,
                        static_cast<std::size_t>(m[0].rm_eo - m[0].rm_so));
        ++p;
        continue;
      }
      if (*p != '\\') {
        const std::size_t run = std::strcspn(p, "~\\");
        realloc_strncat(result, p, run);
        p += run;
        continue;
      }
      // Reading p[1] is fine here: *p is a backslash, so p[1] is at worst the terminator.
      const char next = p[1];
      if (next >= '1' && next <= '9') {
        const auto group = static_cast<std::size_t>(next - '0');
        // With one group in the expression, \2 ends here; the partial text is dropped so that the
        // caller has nothing to free.
        if (group > rule->re.re_nsub) {
          std::free(*result);
          *result = nullptr;
          return -1;
        }
        // A group that took no part in the match contributes nothing.
        if (m[group].rm_so >= 0)
          realloc_strncat(
              result, name + m[group].rm_so,
              static_cast<std::size_t>(m[group].rm_eo - m[group].rm_so));
        p += 2;
      } else if (next == '\\' || next == '~') {
        realloc_strncat(result, p + 1, 1);
        p += 2;
      } else if (next == '\0') {
        // A lone backslash at the end is kept. Advancing by 1 lands on the terminator; 2 would
        // step past it.
        realloc_strncat(result, p, 1);
        p += 1;
      } else {
        realloc_strncat(result, p, 2);
        p += 2;
      }
    }
    // Match offsets count from the current `name`, so it may move only after the replacement is
    // done. With the g flag the following rules search just the remainder.
    name += m[0].rm_eo;
    if (!rule->keep_going) break;
  }

  if (!matched) return 0;
  realloc_strcat(result, name);
  // Names come from archives and disks: escape them like every listing
  // (the newline goes outside, or it would be escaped too).
  if (print) {
    safe_fprintf(stderr, "%s >> %s", original, *result);
    std::fputc('\n', stderr);
  }
  return 1;
}

// Counts slashes, not names, so a leading "/" uses up one component. With count 1, "a/b/c" gives
// "b/c" and "a//b" gives "b"; "a" and "a/" give nullptr because nothing is left. The result points
// into `name`.
const char* strip_components(const char* name, int count) {
  while (count > 0) {
    const char c = *name++;
    if (c == '/') --count;
    if (c == '\0') return nullptr;
  }
  while (*name == '/') ++name;
  return *name == '\0' ? nullptr : name;
}

// Returns 1 when the entry is to be left out and 0 when it is ready for use. Substitution comes
// first, then stripping, and prefix removal last, so that a prefix produced by the earlier edits
// is caught as well.
int edit_pathname(stowel* st, archive_entry* entry) {
  std::string name = archive_entry_pathname(entry) != nullptr
                         ? archive_entry_pathname(entry)
                         : "";
  bool name_changed = false;

  std::string edited;
  int r = substitute(st, name.c_str(), 0, &edited);
  if (r == -1) return 1;
  if (r == 1) {
    if (edited.empty()) return 1;
    name = edited;
    name_changed = true;
  }

  const char* hardlink = archive_entry_hardlink(entry);
  std::string link = hardlink != nullptr ? hardlink : "";
  bool link_changed = false;
  if (hardlink != nullptr) {
    r = substitute(st, link.c_str(), 1, &edited);
    if (r == -1) return 1;
    if (r == 1) {
      link = edited;
      link_changed = true;
    }
  }

  if (const char* symlink = archive_entry_symlink(entry)) {
    r = substitute(st, symlink, 1, &edited);
    if (r == -1) return 1;
    // A symbolic link's target gets substitutions only; it is neither stripped nor made relative.
    if (r == 1) archive_entry_copy_symlink(entry, edited.c_str());
  }

  if (st->strip_count > 0) {
    const char* rest = strip_components(name.c_str(), st->strip_count);
    if (rest == nullptr) return 1;
    // `rest` points into the buffer of `name`, so the text is copied before the assignment
    // overwrites it.
    name = std::string(rest);
    name_changed = true;
    if (hardlink != nullptr) {
      rest = strip_components(link.c_str(), st->strip_count);
      // A hard link whose target is stripped away entirely has nothing to refer to, so the entry
      // is skipped.
      if (rest == nullptr) return 1;
      link = std::string(rest);
      link_changed = true;
    }
  }

  if (make_relative(st, &name)) name_changed = true;
  // A hard link to "/etc/passwd" must not reach outside the target either.
  if (hardlink != nullptr && make_relative(st, &link)) link_changed = true;

  // The edited name and hard link are stored only now, after the last return that skips the entry.
  if (name_changed) archive_entry_copy_pathname(entry, name.c_str());
  if (link_changed) archive_entry_copy_hardlink(entry, link.c_str());
  return 0;
}
