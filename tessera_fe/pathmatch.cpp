#include "pathmatch.h"

namespace {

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

int pm(const char* p, const char* s, int flags) {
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
        if (orle_pathmatch(p, s, flags)) return 1;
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

}  // namespace

int orle_pathmatch(const char* p, const char* s, int flags) {
  if (p == nullptr || *p == '\0') return s == nullptr || *s == '\0';
  if (s == nullptr) return 0;

  if (*p == '^') {
    ++p;
    flags &= ~MATCH_FLOAT_START;
  }
  if (*p == '/' && *s != '/') return 0;

  if (*p == '*' || *p == '/') {
    while (*p == '/') ++p;
    while (*s == '/') ++s;
    return pm(p, s, flags);
  }

  if (flags & MATCH_FLOAT_START) {
    if (*s == '/') ++s;
    for (;;) {
      if (pm(p, s, flags)) return 1;
      while (*s != '\0' && *s != '/') ++s;
      if (*s == '\0') return 0;
      ++s;
    }
  }
  return pm(p, s, flags);
}
