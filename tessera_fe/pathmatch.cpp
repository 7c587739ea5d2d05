#include "pathmatch.h"

#include <cstring>
#include <utility>
#include <vector>

namespace {

// Failed attempts of the text after a "*" run, by string position. Without
// it, patterns with several stars take exponential time on long names
// ("*a*a*a*a*b" against a name of 60 "a"s never finishes); with it every
// (star, position) pair is tried once. The result of an attempt depends
// only on the pattern position, the string position and the flags.
class star_memo {
 public:
  explicit star_memo(const char* string) : string_(string) {}

  bool failed_before(const char* p, const char* s, int flags) {
    const std::vector<bool>& r = row(p, flags);
    return r[static_cast<std::size_t>(s - string_)];
  }
  void record_failure(const char* p, const char* s, int flags) {
    row(p, flags)[static_cast<std::size_t>(s - string_)] = true;
  }

 private:
  struct entry {
    const char* p;
    int flags;
    std::vector<bool> failed;
  };
  std::vector<bool>& row(const char* p, int flags) {
    for (entry& e : rows_)
      if (e.p == p && e.flags == flags) return e.failed;
    if (length_ == 0) length_ = std::strlen(string_) + 1;
    rows_.push_back(entry{p, flags, std::vector<bool>(length_)});
    return rows_.back().failed;
  }

  const char* string_;
  std::size_t length_ = 0;  // including the NUL
  std::vector<entry> rows_;
};

int match(const char* p, const char* s, int flags, star_memo* memo);

// Skips "/" runs, "./" elements and a final ".", so a//b, a/./b and a/b
// compare equal and a trailing "/" or "/." is ignored.
const char* skip_slashes(const char* s) {
  while (*s == '/' || (s[0] == '.' && s[1] == '/') ||
         (s[0] == '.' && s[1] == '\0'))
    ++s;
  return s;
}

// Tests c against the bracket set [start, end); characters compare as
// signed bytes so that ranges agree with the historical matcher.
bool match_set(const char* start, const char* end, char c) {
  const auto sc = static_cast<signed char>(c);
  bool match = true;
  bool nomatch = false;
  if (start < end && *start == '!') {
    match = false;
    nomatch = true;
    ++start;
  }
  bool after_range = false;
  const char* element = nullptr;  // the last single element seen
  while (start < end) {
    if (*start == '-' && element != nullptr && !after_range &&
        start + 1 < end) {
      ++start;
      char hi = *start;
      if (hi == '\\' && start + 1 < end) hi = *++start;
      const auto lo_s = static_cast<signed char>(*element);
      const auto hi_s = static_cast<signed char>(hi);
      if (lo_s <= sc && sc <= hi_s) return match;
      ++start;
      after_range = true;
      element = nullptr;
      continue;
    }
    if (*start == '\\' && start + 1 < end) ++start;
    element = start;
    after_range = false;
    if (static_cast<signed char>(*start) == sc) return match;
    ++start;
  }
  return nomatch;
}

int pm(const char* p, const char* s, int flags, star_memo* memo) {
  if (s[0] == '.' && s[1] == '/') s = skip_slashes(s + 1);
  if (p[0] == '.' && p[1] == '/') p = skip_slashes(p + 1);

  for (;;) {
    switch (*p) {
    case '\0':
      if (*s == '/') {
        if (flags & MATCH_FLOAT_END) return 1;
        s = skip_slashes(s);
      }
      return *s == '\0';
    case '?':
      if (*s == '\0') return 0;
      break;
    case '*':
      while (*p == '*') ++p;
      if (*p == '\0') return 1;
      if (*s == '\0') return 0;
      while (*s != '\0') {
        if (!memo->failed_before(p, s, flags)) {
          if (match(p, s, flags, memo)) return 1;
          memo->record_failure(p, s, flags);
        }
        ++s;
      }
      return 0;
    case '[': {
      const char* end = p + 1;
      if (*end != '\0' && *end != ']') {
        while (*end != '\0' && *end != ']') {
          if (*end == '\\' && end[1] != '\0') ++end;
          ++end;
        }
      }
      if (*end == ']') {
        if (*s == '\0') return 0;
        if (!match_set(p + 1, end, *s)) return 0;
        p = end;  // the common advance below steps past "]"
        break;
      }
      // No closing bracket: an ordinary "[".
      if (*p != *s) return 0;
      break;
    }
    case '\\':
      if (p[1] == '\0') {
        if (*s != '\\') return 0;
      } else {
        ++p;
        if (*p != *s) return 0;
      }
      break;
    case '/':
      if (*s != '/' && *s != '\0') return 0;
      p = skip_slashes(p);
      s = skip_slashes(s);
      if (*p == '\0' && (flags & MATCH_FLOAT_END)) return 1;
      continue;
    case '$':
      if (p[1] == '\0' && (flags & MATCH_FLOAT_END)) {
        s = skip_slashes(s);
        return *s == '\0';
      }
      if (*p != *s) return 0;
      break;
    default:
      if (*p != *s) return 0;
      break;
    }
    ++p;
    ++s;
  }
}

int match(const char* p, const char* s, int flags, star_memo* memo) {
  if (*p == '\0') return *s == '\0';

  if (*p == '^') {
    ++p;
    flags &= ~MATCH_FLOAT_START;
  }
  if (*p == '/' && *s != '/') return 0;

  if (*p == '*' || *p == '/') {
    while (*p == '/') ++p;
    while (*s == '/') ++s;
    return pm(p, s, flags, memo);
  }

  if (flags & MATCH_FLOAT_START) {
    if (*s == '/') ++s;
    for (;;) {
      if (pm(p, s, flags, memo)) return 1;
      while (*s != '\0' && *s != '/') ++s;
      if (*s == '\0') return 0;
      ++s;
    }
  }
  return pm(p, s, flags, memo);
}

}  // namespace

int orle_pathmatch(const char* p, const char* s, int flags) {
  if (p == nullptr || *p == '\0') return s == nullptr || *s == '\0';
  if (s == nullptr) return 0;
  star_memo memo(s);
  return match(p, s, flags, &memo);
}
