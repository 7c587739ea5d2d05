#include "pathmatch.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int excl = MATCH_FLOAT_START | MATCH_FLOAT_END;
constexpr int incl = MATCH_FLOAT_END;

struct match_case {
  const char* pattern;
  const char* string;
  int flags;
  int expected;
};

constexpr match_case match_cases[] = {
    // Empty patterns match only empty names.
    {"", "", 0, 1},
    {"", "a", 0, 0},
    {"a", "", 0, 0},
    // Literal comparison, exact bytes.
    {"abc", "abc", 0, 1},
    {"abc", "abd", 0, 0},
    {"abc", "ABC", 0, 0},
    {"abc", "abcd", 0, 0},
    // Floating start: any element may begin the match.
    {"src", "lib/src", excl, 1},
    {"src", "lib/src", incl, 0},
    {"src", "libsrc", excl, 0},
    {"b/c", "a/b/c", MATCH_FLOAT_START, 1},
    {"src", "/src", MATCH_FLOAT_START, 1},
    // Floating end: a leading part that ends at "/".
    {"src", "src/x", incl, 1},
    {"src", "src/x", 0, 0},
    {"src", "srcx", incl, 0},
    {"a/b", "a/b/c/d", incl, 1},
    // "^" anchors the start even with MATCH_FLOAT_START.
    {"^src", "lib/src", excl, 0},
    {"^src", "src/y", excl, 1},
    // A trailing "$" anchors the end under MATCH_FLOAT_END.
    {"a$", "a/b", incl, 0},
    {"a$", "a", incl, 1},
    {"a$", "a/", incl, 1},
    {"a$", "a$", 0, 1},  // without the flag "$" is an ordinary character
    {"a$b", "a$b", 0, 1},
    // Slash-skip: runs of "/", "./" elements and trailing "/" or "/.".
    {"./a/b", "a/b", 0, 1},
    {"./a/b", "a//b", 0, 1},
    {"a/b", "a/./b", 0, 1},
    {"a/b", "./a/b", 0, 1},
    {"a/b", "a/b/", 0, 1},
    {"a/b", "a/b/.", 0, 1},
    {"a//b", "a/b", 0, 1},
    {"a/b", "ab", 0, 0},
    // A pattern beginning with "/" needs an absolute name.
    {"/etc", "etc", 0, 0},
    {"/etc", "/etc", 0, 1},
    {"/etc", "//etc", 0, 1},
    // "?" is any one character, "/" included.
    {"a?c", "abc", 0, 1},
    {"a?c", "a/c", 0, 1},
    {"a?", "a", 0, 0},
    // "*" matches any run, across "/", and may match nothing at the end.
    {"*.o", "a.o", excl, 1},
    {"*.o", "src/a.o", excl, 1},
    {"*.o", "a.c", excl, 0},
    {"a*", "a", 0, 1},
    {"a**b", "axxb", 0, 1},
    {"a*b", "a/x/b", 0, 1},
    {"a*b", "a", 0, 0},
    {"*/src", "lib/src", incl, 1},
    {"*", "anything/at/all", 0, 1},
    // Brackets: sets, ranges, negation, escapes.
    {"[a-c]x", "bx", 0, 1},
    {"[a-c]x", "dx", 0, 0},
    {"[!a-c]x", "dx", 0, 1},
    {"[!a-c]x", "bx", 0, 0},
    {"[abc]", "c", 0, 1},
    {"[abc]", "d", 0, 0},
    {"[-a]", "-", 0, 1},     // a leading "-" is literal
    {"[a-]", "-", 0, 1},     // so is a trailing one
    {"[a-c-e]", "-", 0, 1},  // and one that follows a range
    {"[a-c-e]", "d", 0, 0},
    {"[\\]]", "]", 0, 1},
    {"[a\\-c]", "b", 0, 0},  // an escaped "-" is no range
    {"[a\\-c]", "-", 0, 1},
    {"[a-\\]]", "]", 0, 0},  // "]" (0x5d) is below "a" (0x61)
    {"[]x", "]x", 0, 0},     // an empty set never matches
    {"[]x", "x", 0, 0},
    {"[a", "[a", 0, 1},  // no "]": an ordinary "["
    {"[a", "a", 0, 0},
    {"a[b]", "a", 0, 0},  // a set never matches the end of the name
    // Set bytes compare as signed: 0x80..0xff sort below ASCII.
    {"[\x80-z]", "a", 0, 1},
    {"[a-\xff]", "b", 0, 0},
    // Backslash escapes; a final backslash is a literal one.
    {"a\\*", "a*", 0, 1},
    {"a\\*", "ab", 0, 0},
    {"a\\", "a\\", 0, 1},
    {"a\\", "a", 0, 0},
};

TEST(Pathmatch, Table) {
  for (const auto& c : match_cases) {
    SCOPED_TRACE(std::string("pattern '") + c.pattern + "' name '" + c.string +
                 "' flags " + std::to_string(c.flags));
    EXPECT_EQ(orle_pathmatch(c.pattern, c.string, c.flags), c.expected);
  }
}

// A matcher that retries every split of a long name for each star takes
// exponential time; these must answer at once.
TEST(Pathmatch, ManyStarsOnLongNamesStayFast) {
  const std::string as(200, 'a');
  EXPECT_EQ(orle_pathmatch("*a*a*a*a*a*a*a*a*b", as.c_str(), excl), 0);
  EXPECT_EQ(orle_pathmatch("*a*a*a*a*a*a*a*a*a", as.c_str(), excl), 1);
  EXPECT_EQ(orle_pathmatch("*?*?*?*?*?*?*?*/", as.c_str(), 0), 0);
  const std::string deep = as + "/" + as + "/" + as + "/x";
  EXPECT_EQ(orle_pathmatch("*a*a/*a*a*/*a*a*a/*y", deep.c_str(), excl), 0);
  EXPECT_EQ(orle_pathmatch("*a*a/*a*a*/*a*a*a/*x", deep.c_str(), incl), 1);
}

TEST(Pathmatch, NullArguments) {
  EXPECT_EQ(orle_pathmatch(nullptr, nullptr, 0), 1);
  EXPECT_EQ(orle_pathmatch(nullptr, "", 0), 1);
  EXPECT_EQ(orle_pathmatch(nullptr, "a", 0), 0);
  EXPECT_EQ(orle_pathmatch("", nullptr, 0), 1);
  EXPECT_EQ(orle_pathmatch("a", nullptr, 0), 0);
}

}  // namespace
