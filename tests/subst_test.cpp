/*
 * Checks how member names are rewritten, from single substitution rules up to the full edit of an
 * archive entry. Rules parsed by add_substitution collect in a stowel, are used from there by
 * apply_substitution and edit_pathname, and stay until cleanup_substitution releases them. Most
 * cases are table rows run with fresh settings, comparing the resulting name, the status and often
 * the exact text on stderr. Messages start with orle_progname, so the tests that compare them set
 * it first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tessera_entry.h"

#include "err.h"
#include "stowel.h"
#include "test_support.h"

namespace {

using testing::ExitedWithCode;
using testing::HasSubstr;

// Frees the rules on every way out of a scope, including the early return of a failed ASSERT. The
// braces on the member zero the settings, so the rule list starts empty.
struct settings_owner {
  stowel st{};
  ~settings_owner() { cleanup_substitution(&st); }
};

using test_support::entry_ptr;

struct subst_case {
  // Added in this order, which matters because an earlier rule can keep later ones from running.
  // The first character of a rule is its delimiter.
  std::vector<const char*> rules;
  const char* name;
  // Nonzero applies the rules as for a link target, not a member name.
  int links_only;
  // 1 when a rule changed the name, 0 when none matched, -1 when a matching rule could not be
  // carried out.
  int status;
  const char* result;  // null: no result
};

// A match ends the work unless its rule has the g flag. With g, "acx" becomes "bdx", as the second
// rule goes on with the rest of the name; without it the result is "bcx". A rule that does not
// match passes the name on. "~" stands for the matched text, so "~~" turns "xay" into "xaay". A
// backslash does not protect the delimiter, and flags work in upper case too.
const subst_case subst_cases[] = {
    {{",^a,b,"}, "a/x", 0, 1, "b/x"},
    {{",^a,b,"}, "xa", 0, 0, nullptr},
    {{"/\\(a\\)\\(b\\)/\\2\\1/"}, "ab", 0, 1, "ba"},
    {{"/a/\\3/"}, "a", 0, -1, nullptr},  // no such group
    {{"/a/\\3/"}, "x", 0, 0, nullptr},   // no match, so no failure
    {{"/a/~~/"}, "xay", 0, 1, "xaay"},
    {{"/a/\\~/"}, "a", 0, 1, "~"},
    {{"/a/\\\\/"}, "a", 0, 1, "\\"},
    {{"/a/\\q/"}, "a", 0, 1, "\\q"},
    {{"/a/x\\/"}, "a", 0, 1, "x\\"},
    {{"/abc//"}, "abc", 0, 1, ""},
    {{"/a/b/g", "/c/d/"}, "acx", 0, 1, "bdx"},
    {{"/a/b/", "/c/d/"}, "acx", 0, 1, "bcx"},
    {{"/q/y/", "/c/d/"}, "acx", 0, 1, "adx"},
    {{"/a/b/"}, "aaa", 0, 1, "baa"},           // one replacement per rule
    {{"/\\(q\\)*b/[\\1]/"}, "b", 0, 1, "[]"},  // an unused group is empty
    {{"/a.*/X/"}, "dir/abc", 0, 1, "dir/X"},
    // With links_only only rules carrying the s flag apply.
    {{"/a/b/"}, "a", 1, 0, nullptr},
    {{"/a/b/s"}, "a", 1, 1, "b"},
    {{"/a/b/S", "/b/c/"}, "ab", 1, 1, "bb"},
    {{"/a/b/GPS"}, "a", 0, 1, "b"},
};

TEST(Substitution, ApplyTable) {
  orle_progname = "stowel";
  for (const auto& c : subst_cases) {
    SCOPED_TRACE(std::string(c.rules[0]) + " on " + c.name);
    settings_owner s;
    for (const char* r : c.rules) add_substitution(&s.st, r);
    char* result = nullptr;
    // Rows with the print flag or a bad group may write to stderr, which this table does not
    // compare. The capture ends right after the call, so a failed ASSERT cannot return with it
    // still running.
    testing::internal::CaptureStderr();
    const int status = apply_substitution(&s.st, c.name, &result, c.links_only);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    if (c.result == nullptr) {
      EXPECT_EQ(result, nullptr);
    } else {
      ASSERT_NE(result, nullptr);
      EXPECT_STREQ(result, c.result);
    }
    // The new name is a heap string owned by the caller, and null for the rows without a result.
    std::free(result);
  }
}

TEST(Substitution, NoRulesMeansNoChange) {
  stowel st{};
  // A dummy value that is never dereferenced. It shows that the call itself sets the result to
  // null, even with no rules to apply.
  char* result = reinterpret_cast<char*>(1);
  EXPECT_EQ(apply_substitution(&st, "a", &result, 0), 0);
  EXPECT_EQ(result, nullptr);
  cleanup_substitution(&st);  // nothing to free
}

TEST(Substitution, PrintFlagWritesOldAndNew) {
  settings_owner s;
  add_substitution(&s.st, "/a/b/p");
  char* result = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(apply_substitution(&s.st, "xay", &result, 0), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "xay >> xby\n");
  std::free(result);

  // Names come from archives: control bytes must not reach the terminal.
  testing::internal::CaptureStderr();
  // Escape is printed as octal \033 and the newline as a backslash and an "n", so the only real
  // line break in the output is the one that ends the message.
  EXPECT_EQ(apply_substitution(&s.st, "a\x1b[2J\n", &result, 0), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "a\\033[2J\\n >> b\\033[2J\\n\n");
  EXPECT_STREQ(result, "b\x1b[2J\n");  // the new name itself is unchanged
  std::free(result);
}

TEST(SubstitutionDeathTest, SyntaxErrorsAreFatal) {
  orle_progname = "stowel";
  struct bad_case {
    const char* expression;
    const char* message;
  };
  // In order: nothing after the start, a missing closing delimiter, a missing replacement, an
  // unknown flag and an unclosed group. The last message stops at the colon, which works because
  // only a substring is matched.
  const bad_case cases[] = {
      {"", "stowel: Empty replacement string\n"},
      {",a,b", "stowel: Invalid replacement string\n"},
      {",a", "stowel: Invalid replacement string\n"},
      {"|x|y|q", "stowel: Invalid replacement flag q\n"},
      {"/a\\(/b/", "stowel: Invalid regular expression: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    // The statement runs in a child process, so the exit it expects does not end the test run. The
    // child's stderr is what the matcher sees.
    EXPECT_EXIT(
        {
          stowel st{};
          add_substitution(&st, c.expression);
        },
        ExitedWithCode(1), HasSubstr(c.message));
  }
}

struct strip_case {
  const char* name;
  int count;
  // Null when fewer components remain than were to be removed, or when nothing is left after them.
  const char* result;
};

// A run of slashes separates only once, so "a//b" less one is "b". A leading slash counts as
// ending an empty first component, so "/a/b" less one is "a/b". A trailing slash adds no
// component: "a/b/" less two leaves nothing.
constexpr strip_case strip_cases[] = {
    {"a/b/c", 1, "b/c"}, {"a/b/c", 2, "c"},  {"a/b/c", 3, nullptr},
    {"a/", 1, nullptr},  {"a//b", 1, "b"},   {"a", 1, nullptr},
    {"a/b", 0, "a/b"},   {"/a/b", 1, "a/b"}, {"a/b/", 2, nullptr},
};

TEST(Substitution, StripComponents) {
  for (const auto& c : strip_cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.count));
    // Nothing is freed here, unlike the result of apply_substitution.
    const char* r = strip_components(c.name, c.count);
    if (c.result == nullptr)
      EXPECT_EQ(r, nullptr);
    else
      EXPECT_STREQ(r, c.result);
  }
}

struct edit_case {
  const char* label;
  std::vector<const char*> rules;
  int strip;
  bool allow_absolute;
  const char* path;
  const char* hardlink;  // null: none
  const char* symlink;   // null: none
  // Nonzero when the entry is to be dropped; the three new names are then not compared.
  int skip;
  const char* new_path;
  const char* new_hardlink;
  const char* new_symlink;
  // The whole stderr output, so an empty string requires silence.
  const char* warning;
};

// A hard link names another member, so its target is stripped and loses its prefix just as the
// path does; otherwise the link would miss the renamed member. A symlink target keeps both, and
// changes only through a rule with the s flag. Substitution comes before prefix removal: "x/y"
// becomes "/abs/y" and then "abs/y", so a rule cannot bring back an absolute path. In the link
// rule row "xyz" has no match, and the failure comes from the target "abc".
const edit_case edit_cases[] = {
    {"plain",
     {},
     0,
     false,
     "a/b",
     nullptr,
     nullptr,
     0,
     "a/b",
     nullptr,
     nullptr,
     ""},
    {"absolute",
     {},
     0,
     false,
     "/etc/passwd",
     nullptr,
     nullptr,
     0,
     "etc/passwd",
     nullptr,
     nullptr,
     "stowel: Removing leading '/' from member names\n"},
    {"several slashes",
     {},
     0,
     false,
     "///x",
     nullptr,
     nullptr,
     0,
     "x",
     nullptr,
     nullptr,
     "stowel: Removing leading '/' from member names\n"},
    {"backslash",
     {},
     0,
     false,
     "\\x",
     nullptr,
     nullptr,
     0,
     "x",
     nullptr,
     nullptr,
     "stowel: Removing leading '\\' from member names\n"},
    {"root only",
     {},
     0,
     false,
     "/",
     nullptr,
     nullptr,
     0,
     ".",
     nullptr,
     nullptr,
     "stowel: Removing leading '/' from member names\n"},
    {"drive letter",
     {},
     0,
     false,
     "C:\\x",
     nullptr,
     nullptr,
     0,
     "x",
     nullptr,
     nullptr,
     "stowel: Removing leading drive letter from member names\n"},
    {"device prefix",
     {},
     0,
     false,
     "\\\\.\\x",
     nullptr,
     nullptr,
     0,
     "x",
     nullptr,
     nullptr,
     "stowel: Removing leading drive letter from member names\n"},
    {"UNC prefix",
     {},
     0,
     false,
     "//?/unc/srv/x",
     nullptr,
     nullptr,
     0,
     "srv/x",
     nullptr,
     nullptr,
     "stowel: Removing leading drive letter from member names\n"},
    {"question prefix",
     {},
     0,
     false,
     "//?/C:/x",
     nullptr,
     nullptr,
     0,
     "x",
     nullptr,
     nullptr,
     "stowel: Removing leading drive letter from member names\n"},
    {"slash dotdot",
     {},
     0,
     false,
     "/../x",
     nullptr,
     nullptr,
     0,
     "x",
     nullptr,
     nullptr,
     "stowel: Removing leading drive letter from member names\n"},
    {"relative dotdot is left to the disk writer",
     {},
     0,
     false,
     "../x",
     nullptr,
     nullptr,
     0,
     "../x",
     nullptr,
     nullptr,
     ""},
    {"-P keeps one slash",
     {},
     0,
     true,
     "//x",
     nullptr,
     nullptr,
     0,
     "/x",
     nullptr,
     nullptr,
     ""},
    {"-P keeps absolute",
     {},
     0,
     true,
     "/x",
     "/etc/passwd",
     nullptr,
     0,
     "/x",
     "/etc/passwd",
     nullptr,
     ""},
    {"absolute hard-link target",
     {},
     0,
     false,
     "x",
     "/etc/passwd",
     nullptr,
     0,
     "x",
     "etc/passwd",
     nullptr,
     "stowel: Removing leading '/' from member names\n"},
    {"absolute symlink target kept",
     {},
     0,
     false,
     "x",
     nullptr,
     "/etc/passwd",
     0,
     "x",
     nullptr,
     "/etc/passwd",
     ""},
    {"strip",
     {},
     1,
     false,
     "a/b/c",
     nullptr,
     nullptr,
     0,
     "b/c",
     nullptr,
     nullptr,
     ""},
    {"strip to nothing",
     {},
     1,
     false,
     "a/",
     nullptr,
     nullptr,
     1,
     nullptr,
     nullptr,
     nullptr,
     ""},
    {"strip hard link",
     {},
     1,
     false,
     "a/y",
     "a/x",
     nullptr,
     0,
     "y",
     "x",
     nullptr,
     ""},
    {"strip hard link to nothing",
     {},
     1,
     false,
     "a/y",
     "a",
     nullptr,
     1,
     nullptr,
     nullptr,
     nullptr,
     ""},
    {"strip leaves symlink target",
     {},
     1,
     false,
     "a/y",
     nullptr,
     "a/x",
     0,
     "y",
     nullptr,
     "a/x",
     ""},
    {"substitution",
     {",^a,b,"},
     0,
     false,
     "a/x",
     "a/t",
     "a/s",
     0,
     "b/x",
     "a/t",
     "a/s",
     ""},
    {"substitution on links",
     {",^a,b,s"},
     0,
     false,
     "a/x",
     "a/t",
     nullptr,
     0,
     "b/x",
     "b/t",
     nullptr,
     ""},
    {"substitution on symlinks",
     {",^a,b,s"},
     0,
     false,
     "a/x",
     nullptr,
     "a/s",
     0,
     "b/x",
     nullptr,
     "b/s",
     ""},
    {"empty result skips",
     {"/.*//"},
     0,
     false,
     "abc",
     nullptr,
     nullptr,
     1,
     nullptr,
     nullptr,
     nullptr,
     ""},
    {"bad group skips",
     {"/a/\\3/"},
     0,
     false,
     "abc",
     nullptr,
     nullptr,
     1,
     nullptr,
     nullptr,
     nullptr,
     "stowel: Invalid substitution, skipping entry\n"},
    {"bad group in link rule skips",
     {"/a/\\3/s"},
     0,
     false,
     "xyz",
     "abc",
     nullptr,
     1,
     nullptr,
     nullptr,
     nullptr,
     "stowel: Invalid substitution, skipping entry\n"},
    {"substitution then prefix",
     {",^x,/abs,"},
     0,
     false,
     "x/y",
     nullptr,
     nullptr,
     0,
     "abs/y",
     nullptr,
     nullptr,
     "stowel: Removing leading '/' from member names\n"},
};

TEST(EditPathname, Table) {
  orle_progname = "stowel";
  for (const auto& c : edit_cases) {
    SCOPED_TRACE(c.label);
    // Fresh settings for each row, because the prefix warning is given once per stowel. Shared
    // settings would silence it in the later rows.
    settings_owner s;
    for (const char* r : c.rules) add_substitution(&s.st, r);
    s.st.strip_count = c.strip;
    s.st.allow_absolute = c.allow_absolute;
    entry_ptr e(archive_entry_new());
    ASSERT_NE(e, nullptr);
    archive_entry_copy_pathname(e.get(), c.path);
    if (c.hardlink != nullptr) archive_entry_copy_hardlink(e.get(), c.hardlink);
    if (c.symlink != nullptr) archive_entry_copy_symlink(e.get(), c.symlink);

    testing::internal::CaptureStderr();
    const int skip = edit_pathname(&s.st, e.get());
    // Read before the result is examined, so the capture has ended whichever way the row leaves
    // the loop body.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    // Only zero against nonzero is compared, as the exact nonzero value is not part of what the
    // table promises.
    EXPECT_EQ(skip != 0, c.skip != 0);
    // A skipped entry may have been edited halfway, so its names are left alone. The holders above
    // still release the entry and the rules.
    if (skip != 0) continue;
    EXPECT_STREQ(archive_entry_pathname(e.get()), c.new_path);
    if (c.new_hardlink != nullptr)
      EXPECT_STREQ(archive_entry_hardlink(e.get()), c.new_hardlink);
    else
      EXPECT_EQ(archive_entry_hardlink(e.get()), nullptr);
    if (c.new_symlink != nullptr)
      EXPECT_STREQ(archive_entry_symlink(e.get()), c.new_symlink);
    else
      EXPECT_EQ(archive_entry_symlink(e.get()), nullptr);
  }
}

TEST(EditPathname, PrefixWarningOncePerRun) {
  orle_progname = "stowel";
  // Both entries share these settings, since the record of having warned lives in them. No rules
  // are added, so there is nothing to clean up.
  stowel st{};
  entry_ptr a(archive_entry_new());
  entry_ptr b(archive_entry_new());
  archive_entry_copy_pathname(a.get(), "/etc/passwd");
  archive_entry_copy_pathname(b.get(), "C:x");
  testing::internal::CaptureStderr();
  EXPECT_EQ(edit_pathname(&st, a.get()), 0);
  // A drive letter would have its own message, but the one flag covers both kinds of prefix. The
  // prefix is still removed, as the last check shows: "C:x" becomes "x".
  EXPECT_EQ(edit_pathname(&st, b.get()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "stowel: Removing leading '/' from member names\n");
  EXPECT_TRUE(st.warned_leading_slash);
  EXPECT_STREQ(archive_entry_pathname(b.get()), "x");
}

TEST(Substitution, ReallocStrcat) {
  // The first append must accept null as empty text. The pointer goes in by address because an
  // append may move the block.
  char* text = nullptr;
  realloc_strcat(&text, "ab");
  // The limit cuts "cdef" to "cd", so the text is "abcd" before the "g" is added.
  realloc_strncat(&text, "cdef", 2);
  realloc_strncat(&text, "g", 10);  // stops at the NUL
  realloc_strcat(&text, "");
  EXPECT_STREQ(text, "abcdg");
  std::free(text);
}

}  // namespace
