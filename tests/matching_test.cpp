/*
 * Checks how exclusion and inclusion patterns decide whether a name is filtered out, and how
 * matches are credited to inclusions. A set starts as a null pointer, is filled by adding patterns
 * singly or from a file, and is then queried by name. Queries change state: an inclusion that
 * matches has its count raised, which later decides the unmatched total and the warnings. The
 * order of calls within a test therefore matters.
 */
#include "matching.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "err.h"
#include "test_support.h"

namespace {

// Cleans up when the scope ends, also when a fatal assertion leaves the test early. The pointer
// starts null and is passed by address, so adding the first pattern can create the set.
struct set_owner {
  pattern_set* set = nullptr;
  ~set_owner() { orle_cleanup_exclusions(&set); }
};

// `excluded` is the expected result: 1 means the name is filtered out, 0 that it passes.
struct filter_case {
  std::vector<const char*> exclusions;
  std::vector<const char*> inclusions;
  const char* name;
  int excluded;
};

// Exclusions may match further down a path while inclusions are anchored at its start: excluding
// "src" drops "lib/src/y", but including "src" does not let "lib/src" through. A leading "^"
// anchors an exclusion, and a trailing "$" keeps "a" from covering "a/b".
const filter_case filter_cases[] = {
    {{"*.o"}, {}, "a.o", 1},       {{"*.o"}, {}, "src/a.o", 1},
    {{"*.o"}, {}, "a.c", 0},       {{"src"}, {}, "src", 1},
    {{"src"}, {}, "src/x", 1},     {{"src"}, {}, "lib/src/y", 1},
    {{"^src"}, {}, "lib/src", 0},  {{}, {"src"}, "src", 0},
    {{}, {"src"}, "src/x", 0},     {{}, {"src"}, "lib/src", 1},
    {{}, {"*/src"}, "lib/src", 0}, {{}, {"dir/"}, "dir", 0},
    {{}, {"dir/"}, "dir/file", 0}, {{}, {"dir/"}, "dirt", 1},
    {{}, {"a$"}, "a/b", 1},        {{}, {"./a/b"}, "a//b", 0},
    {{}, {}, "anything", 0},       {{"x"}, {"x"}, "x", 1},  // exclusions win
};

TEST(Matching, ExcludedTable) {
  for (const auto& c : filter_cases) {
    SCOPED_TRACE(c.name);
    set_owner s;
    for (const char* p : c.exclusions) EXPECT_EQ(orle_exclude(&s.set, p), 0);
    for (const char* p : c.inclusions) EXPECT_EQ(orle_include(&s.set, p), 0);
    EXPECT_EQ(orle_excluded(s.set, c.name), c.excluded);
  }
}

TEST(Matching, NullSetPassesEverything) {
  EXPECT_EQ(orle_excluded(nullptr, "x"), 0);
  EXPECT_EQ(orle_unmatched_inclusions(nullptr), 0);
  EXPECT_EQ(orle_unmatched_inclusions_warn(nullptr, "msg"), 0);
  pattern_set* set = nullptr;
  orle_cleanup_exclusions(&set);
  EXPECT_EQ(set, nullptr);
}

TEST(Matching, StoredPatternsAndCounts) {
  set_owner s;
  orle_exclude(&s.set, "e1");
  orle_include(&s.set, "dir//");
  orle_include(&s.set, "b");
  ASSERT_NE(s.set, nullptr);
  EXPECT_EQ(s.set->exclusion_count, 1);
  EXPECT_EQ(s.set->inclusion_count, 2);
  // Only inclusions count as unmatched, so the exclusion "e1" does not add to the two.
  EXPECT_EQ(s.set->unmatched_count, 2);
  // Newest first; only one trailing "/" is dropped.
  ASSERT_NE(s.set->inclusions, nullptr);
  EXPECT_STREQ(s.set->inclusions->pattern, "b");
  ASSERT_NE(s.set->inclusions->next, nullptr);
  EXPECT_STREQ(s.set->inclusions->next->pattern, "dir/");
  EXPECT_EQ(s.set->inclusions->next->next, nullptr);
  // Sets the caller's pointer to null, so the owner's destructor can make the same call again
  // harmlessly.
  orle_cleanup_exclusions(&s.set);
  EXPECT_EQ(s.set, nullptr);
}

TEST(Matching, NewestUnmatchedPatternTakesTheMatch) {
  set_owner s;
  orle_include(&s.set, "a*");  // older
  orle_include(&s.set, "*b");  // newer
  // The newest pattern heads the list. Both pointers stay usable because no pattern is added or
  // removed after this.
  pattern_entry* newer = s.set->inclusions;
  pattern_entry* older = newer->next;

  EXPECT_EQ(orle_excluded(s.set, "ab"), 0);  // matches both: counts for *b
  EXPECT_EQ(newer->match_count, 1);
  EXPECT_EQ(older->match_count, 0);
  EXPECT_EQ(orle_unmatched_inclusions(s.set), 1);

  EXPECT_EQ(orle_excluded(s.set, "ab"), 0);  // now a* is the unmatched one
  EXPECT_EQ(older->match_count, 1);
  EXPECT_EQ(orle_unmatched_inclusions(s.set), 0);

  // Both already matched: the last one remembered (the oldest) counts.
  EXPECT_EQ(orle_excluded(s.set, "ab"), 0);
  EXPECT_EQ(older->match_count, 2);
  EXPECT_EQ(newer->match_count, 1);

  // A name that matches no inclusion is filtered out and leaves the counts alone.
  EXPECT_EQ(orle_excluded(s.set, "zz"), 1);
  EXPECT_EQ(orle_unmatched_inclusions(s.set), 0);
}

TEST(Matching, ExcludedNameDoesNotCountForInclusion) {
  set_owner s;
  orle_include(&s.set, "a");
  orle_exclude(&s.set, "a");
  EXPECT_EQ(orle_excluded(s.set, "a"), 1);
  // The exclusion decides first, so the inclusion of the same name is still unmatched.
  EXPECT_EQ(orle_unmatched_inclusions(s.set), 1);
  EXPECT_EQ(s.set->inclusions->match_count, 0);
}

TEST(Matching, UnmatchedWarningsNewestFirst) {
  orle_progname = "stowel";
  set_owner s;
  orle_include(&s.set, "one");
  orle_include(&s.set, "two");
  orle_include(&s.set, "three");
  // Called for its side effect: it credits "two", which must then be missing from the warnings.
  orle_excluded(s.set, "two");
  testing::internal::CaptureStderr();
  const int n = orle_unmatched_inclusions_warn(s.set, "Not found in archive");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(n, 2);
  EXPECT_EQ(err,
            "stowel: three: Not found in archive\n"
            "stowel: one: Not found in archive\n");
}

TEST(Matching, PatternsFromFiles) {
  test_support::temp_dir dir;
  const std::string lines = dir.file("lines");
  const std::string records = dir.file("records");
  // The blank CR LF line adds no pattern and the last line has no newline, so three patterns are
  // expected.
  test_support::write_file(lines, "*.o\r\n\r\ntmp/\nlast");
  // The length of 6 keeps both NULs in the data, giving the records "a\nb" and "c".
  test_support::write_file(records, std::string("a\nb\0c\0", 6));

  set_owner s;
  EXPECT_EQ(orle_exclude_from_file(&s.set, lines.c_str()), 0);
  EXPECT_EQ(s.set->exclusion_count, 3);
  EXPECT_EQ(orle_excluded(s.set, "x/y.o"), 1);
  EXPECT_EQ(orle_excluded(s.set, "tmp/z"), 1);
  EXPECT_EQ(orle_excluded(s.set, "last"), 1);
  EXPECT_EQ(orle_excluded(s.set, "keep"), 0);

  // A fresh set, so the exclusions loaded above cannot affect the inclusion results.
  set_owner t;
  EXPECT_EQ(orle_include_from_file(&t.set, records.c_str(), 1), 0);
  EXPECT_EQ(t.set->inclusion_count, 2);
  EXPECT_EQ(orle_excluded(t.set, "a\nb"), 0);  // LF is part of the name
  EXPECT_EQ(orle_excluded(t.set, "c"), 0);
  // Had the record been split at its LF, "a" would be a pattern of its own and this name would
  // pass.
  EXPECT_EQ(orle_excluded(t.set, "a"), 1);
}

TEST(MatchingDeathTest, MissingPatternFileIsFatal) {
  orle_progname = "stowel";
  // Stays null in this process, since the call runs in the death test's child, so there is nothing
  // to clean up.
  pattern_set* set = nullptr;
  EXPECT_EXIT(orle_exclude_from_file(&set, "/nonexistent/patterns"),
              testing::ExitedWithCode(1),
              testing::HasSubstr("stowel: Couldn't open /nonexistent/patterns: "
                                 "No such file or directory\n"));
}

}  // namespace
