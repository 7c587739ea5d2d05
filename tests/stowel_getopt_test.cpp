/*
 * Checks the option scanner, the full command-line parser, the delayed directory change and the
 * signal flag by calling them inside the test process. The scanner is driven by a table of word
 * lists, and its returned codes, leftover operands and messages are compared with the expected
 * ones. Parser tests build a fresh record, parse into it with a fixed clock, look at the fields
 * and then release what the record holds. Errors that end the program run in child processes,
 * where exit status and stderr are matched. Scanner state lives outside the record, so it is reset
 * before each scan.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "err.h"
#include "matching.h"
#include "stowel.h"
#include "test_support.h"
#include "tree.h"

namespace {

using testing::ExitedWithCode;
using testing::HasSubstr;

using test_support::argv_owner;

// One step of a scan: code is what stowel_getopt returned, which is a letter, an OPTION_ constant
// or '?'. The text "(none)" keeps a missing argument apart from an empty one, so "--file=" is
// expected as {'f', ""}.
struct parsed_option {
  int code;
  std::string arg;  // "(none)" when no argument
  bool operator==(const parsed_option&) const = default;
};

// gtest prints mismatching elements through this operator instead of dumping their bytes. Codes
// appear as numbers, so 'c' shows as 99.
std::ostream& operator<<(std::ostream& os, const parsed_option& o) {
  return os << "{" << o.code << ", " << o.arg << "}";
}

struct getopt_result {
  std::vector<parsed_option> options;
  std::vector<std::string> operands;
  std::string err;
};

// Scans the words to the end and copies everything out as strings, because the argv storage in a
// is gone once the function returns. The words include the program name as the first one.
getopt_result run_getopt(std::vector<std::string> words) {
  orle_progname = "stowel";
  argv_owner a(std::move(words));
  stowel st{};
  st.arg_count = a.argc();
  st.arg_list = a.argv();
  // The reset takes no record, so what it clears is kept outside st; without it a table row could
  // start with what the row before left behind.
  stowel_getopt_reset();
  getopt_result r;
  // The capture starts before the first scanner call because messages are written while scanning.
  // It has to be ended by GetCapturedStderr below, since gtest allows one stderr capture at a
  // time.
  testing::internal::CaptureStderr();
  int opt;
  // Just -1 ends the scan. An error comes back as '?' and the loop goes on, so one row can hold
  // good options and '?' side by side.
  while ((opt = stowel_getopt(&st)) != -1) {
    r.options.push_back(
        {opt, st.opt_argument != nullptr ? st.opt_argument : "(none)"});
    // Stops a scanner that never reports the end. The longest row expects 14 options, so passing
    // 50 leaves a list that cannot match.
    if (r.options.size() > 50) break;
  }
  r.err = testing::internal::GetCapturedStderr();
  // The scanner moves arg_list and arg_count past the words it uses up, so after -1 they describe
  // just the operands.
  for (int i = 0; i < st.arg_count; ++i)
    r.operands.emplace_back(st.arg_list[i]);
  return r;
}

// Has to stand before getopt_cases: both are set up at run time in the order they are defined, and
// the table copies this string.
const std::string none = "(none)";

// The err text is the complete stderr output of the scan, not a part of it, so "" demands silence.
struct getopt_case {
  const char* label;
  std::vector<std::string> argv;
  std::vector<parsed_option> options;
  std::vector<std::string> operands;
  const char* err;
};

// In old-style {"cfb", "a.tar", "20", "x"} the first word has no dash and is read as letters; f
// takes the next unused word, a.tar, then b takes 20, and x is left as operand. In the dashed
// "-cbf" the letter b takes the rest of its own word, "f", so 20 becomes an operand. A '?' still
// carries the text after an equals sign, as "--verbose=1" shows with {'?', "1"}.
const getopt_case getopt_cases[] = {
    {"old-style first word",
     {"stowel", "cvf", "out.tar", "dir"},
     {{'c', none}, {'v', none}, {'f', "out.tar"}},
     {"dir"},
     ""},
    {"old-style arguments in letter order",
     {"stowel", "cfb", "a.tar", "20", "x"},
     {{'c', none}, {'f', "a.tar"}, {'b', "20"}},
     {"x"},
     ""},
    {"old-style then dashed options",
     {"stowel", "t", "-v", "--file", "a", "op", "-x"},
     {{'t', none}, {'v', none}, {'f', "a"}},
     {"op", "-x"},
     ""},
    {"old-style missing argument",
     {"stowel", "cf"},
     {{'c', none}, {'?', none}},
     {},
     "stowel: Option f requires an argument\n"},
    {"old-style W gets its long meaning",
     {"stowel", "xW", "file=a.tar"},
     {{'x', none}, {'f', "a.tar"}},
     {},
     ""},
    {"bundle swallows the rest of the word",
     {"stowel", "-cbf", "20", "out.tar", "x"},
     {{'c', none}, {'b', "f"}},
     {"20", "out.tar", "x"},
     ""},
    {"argument in the next word",
     {"stowel", "-xf", "a.tar", "-C", "/tmp", "p"},
     {{'x', none}, {'f', "a.tar"}, {'C', "/tmp"}},
     {"p"},
     ""},
    {"short option missing argument",
     {"stowel", "-x", "-f"},
     {{'x', none}, {'?', none}},
     {},
     "stowel: Option -f requires an argument\n"},
    {"unknown letter is silent",
     {"stowel", "-x%"},
     {{'x', none}, {'?', none}},
     {},
     ""},
    {"colon is no option", {"stowel", "-:"}, {{'?', none}}, {}, ""},
    {"lone dash skipped, double dash ends options",
     {"stowel", "-x", "-", "--", "-v"},
     {{'x', none}},
     {"-v"},
     ""},
    {"options stop at the first operand",
     {"stowel", "-t", "name", "-v"},
     {{'t', none}},
     {"name", "-v"},
     ""},
    {"exact long name beats longer names",
     {"stowel", "--newer", "yesterday"},
     {{OPTION_NEWER_CTIME, "yesterday"}},
     {},
     ""},
    {"ambiguous prefix names the last two candidates",
     {"stowel", "--new"},
     {{'?', none}},
     {},
     "stowel: Ambiguous option --new (matches --newer-than and "
     "--newer-mtime-than)\n"},
    {"ambiguous --no",
     {"stowel", "--no"},
     {{'?', none}},
     {},
     "stowel: Ambiguous option --no (matches --no-same-permissions and "
     "--no-same-owner)\n"},
    {"unique prefix",
     {"stowel", "--exclude-f", "x", "--lz", "--to"},
     {{'X', "x"}, {OPTION_LZMA, none}, {'?', none}},
     {},
     "stowel: Ambiguous option --to (matches --totals and --to-stdout)\n"},
    // "file" and "files-from" both begin with "fil".
    {"prefix of two names",
     {"stowel", "--fil", "x.tar"},
     {{'?', none}},
     {"x.tar"},
     "stowel: Ambiguous option --fil (matches --files-from and --file)\n"},
    {"equals with empty value", {"stowel", "--file="}, {{'f', ""}}, {}, ""},
    {"value after equals",
     {"stowel", "--strip-components=2", "--format=ustar"},
     {{OPTION_STRIP_COMPONENTS, "2"}, {OPTION_FORMAT, "ustar"}},
     {},
     ""},
    {"argument not allowed",
     {"stowel", "--verbose=1"},
     {{'?', "1"}},
     {},
     "stowel: Option --verbose does not allow an argument\n"},
    {"argument required",
     {"stowel", "--exclude"},
     {{'?', none}},
     {},
     "stowel: Option --exclude requires an argument\n"},
    {"argument required, prefix typed",
     {"stowel", "--use"},
     {{'?', none}},
     {},
     "stowel: Option --use-compress-program requires an argument\n"},
    {"unknown long option shows the whole text",
     {"stowel", "--bogus=3"},
     {{'?', "3"}},
     {},
     "stowel: Option --bogus=3 is not supported\n"},
    {"empty name matches nothing",
     {"stowel", "--=x"},
     {{'?', "x"}},
     {},
     "stowel: Option --=x is not supported\n"},
    {"W as a long option",
     {"stowel", "-W", "file=x.tar", "-Wverbose"},
     {{'f', "x.tar"}, {'v', none}},
     {},
     ""},
    {"W error prefix",
     {"stowel", "-Wbogus"},
     {{'?', none}},
     {},
     "stowel: Option -W bogus is not supported\n"},
    {"W ambiguity prefix",
     {"stowel", "-W", "new"},
     {{'?', none}},
     {},
     "stowel: Ambiguous option -W new (matches --newer-than and "
     "--newer-mtime-than)\n"},
    {"long option table codes",
     {"stowel", "--check-links", "--chroot", "--help", "--version", "--totals",
      "--null", "--posix", "--xz", "--unlink-first", "--keep-newer-files"},
     {{OPTION_CHECK_LINKS, none},
      {OPTION_CHROOT, none},
      {OPTION_HELP, none},
      {OPTION_VERSION, none},
      {OPTION_TOTALS, none},
      {OPTION_NULL, none},
      {OPTION_POSIX, none},
      {'J', none},
      {'U', none},
      {OPTION_KEEP_NEWER_FILES, none}},
     {},
     ""},
    {"no words after the program name", {"stowel"}, {}, {}, ""},
    // The GNU tar options added after the table are found only when no
    // older name matches, so the old abbreviations keep their meaning.
    {"old abbreviations beside the extensions",
     {"stowel", "--m", "--che", "--exclude-", "x", "--lz"},
     {{'m', none}, {OPTION_CHECK_LINKS, none}, {'X', "x"}, {OPTION_LZMA, none}},
     {},
     ""},
    {"extension names and their abbreviations",
     {"stowel", "--zstd", "--auto", "--w", "--no-w", "--exclude-v",
      "--sort=name", "--mt=@5", "--cl", "--ow", "bob", "--gr=0", "--fu",
      "--utc", "--sk", "--checkp"},
     {{OPTION_ZSTD, none},
      {'a', none},
      {OPTION_WILDCARDS, none},
      {OPTION_NO_WILDCARDS, none},
      {OPTION_EXCLUDE_VCS, none},
      {OPTION_SORT, "name"},
      {OPTION_MTIME, "@5"},
      {OPTION_CLAMP_MTIME, none},
      {OPTION_OWNER, "bob"},
      {OPTION_GROUP, "0"},
      {OPTION_FULL_TIME, none},
      {OPTION_UTC, none},
      {OPTION_SKIP_OLD_FILES, none},
      {OPTION_CHECKPOINT, none}},
     {},
     ""},
    {"an optional argument comes only after an equals sign",
     {"stowel", "--checkpoint", "--checkpoint=7", "20"},
     {{OPTION_CHECKPOINT, none}, {OPTION_CHECKPOINT, "7"}},
     {"20"},
     ""},
    {"-a is a letter",
     {"stowel", "-caf", "x.tgz"},
     {{'c', none}, {'a', none}, {'f', "x.tgz"}},
     {},
     ""},
    {"extension without an argument",
     {"stowel", "--utc=1"},
     {{'?', "1"}},
     {},
     "stowel: Option --utc does not allow an argument\n"},
    {"extension missing its argument",
     {"stowel", "--owner"},
     {{'?', none}},
     {},
     "stowel: Option --owner requires an argument\n"},
};

// The checks are EXPECTs under a trace with the row's label, so one failing row is named and the
// rows after it still run.
TEST(StowelGetopt, Table) {
  for (const auto& c : getopt_cases) {
    SCOPED_TRACE(c.label);
    const getopt_result r = run_getopt(c.argv);
    EXPECT_EQ(r.options, c.options);
    EXPECT_EQ(r.operands, c.operands);
    EXPECT_EQ(r.err, c.err);
  }
}

// Fills a record the way main does before parsing.
void init_record(stowel* st, argv_owner* a) {
  // The expected messages begin with "stowel: ", which comes from this global name.
  orle_progname = "stowel";
  *st = stowel{};
  // A non-null default, so that the test of "-f -", which expects a null archive_name, can tell
  // that the option really changed the field.
  st->archive_name = "/dev/tape";
  // The three flags on at the start; options add to or take from them. The tests expect -m to drop
  // DISK_RESTORE_TIMES and -P to drop both guards.
  st->disk_options =
      DISK_RESTORE_TIMES | DISK_GUARD_SYMLINKS | DISK_GUARD_DOTDOT;
  st->arg_count = a->argc();
  st->arg_list = a->argv();
  // Needed for each record, because several parses run one after another in the same process.
  stowel_getopt_reset();
}

// The record together with copies of its operands. Text fields in st may still point into the argv
// strings that parse keeps, so they live no longer than those do.
struct parsed_record {
  stowel st;
  std::vector<std::string> operands;
};

// Passed as the current time, which makes relative dates exact: "1 day ago" must give 1262304000 -
// 86400 = 1262217600.
constexpr std::time_t fixed_now = 1262304000;  // 2010-01-01 00:00:00 UTC

// Puts the program name in front of the words and runs the whole parser on them. On a fatal error
// or a help request the parser ends the process, so such words belong inside EXPECT_EXIT.
parsed_record parse(std::vector<std::string> words) {
  std::vector<std::string> full{"stowel"};
  full.insert(full.end(), words.begin(), words.end());
  // The record borrows the argv strings, so they outlive the call.
  static std::unique_ptr<argv_owner> keep;
  // One argv is kept at a time: the next parse frees the strings of the one before. Read a
  // record's text fields before calling parse again.
  keep = std::make_unique<argv_owner>(full);
  parsed_record r;
  init_record(&r.st, keep.get());
  stowel_parse_command_line(&r.st, fixed_now);
  for (int i = 0; i < r.st.arg_count; ++i)
    r.operands.emplace_back(r.st.arg_list[i]);
  return r;
}

// Releases the exclusion patterns and the substitutions. Call it before r is assigned a new
// record, since that overwrites the pointers to them.
void cleanup(parsed_record* r) {
  orle_cleanup_exclusions(&r->st.patterns);
  cleanup_substitution(&r->st);
}

// Each block parses a new command line into the same r, so no setting carries over from one block
// to the next.
TEST(StowelCommandLine, SettingsFromOptions) {
  parsed_record r = parse({"cvf", "out.tar", "dir"});
  EXPECT_EQ(r.st.mode_letter, 'c');
  EXPECT_EQ(r.st.verbosity, 1);
  EXPECT_STREQ(r.st.archive_name, "out.tar");
  EXPECT_EQ(r.operands, std::vector<std::string>{"dir"});
  cleanup(&r);

  r = parse({"-tvvf", "-", "-b", "8192", "--null", "--null", "--totals"});
  EXPECT_EQ(r.st.mode_letter, 't');
  EXPECT_EQ(r.st.verbosity, 3);  // -t counts too
  EXPECT_EQ(r.st.archive_name, nullptr);
  // 8192 is the largest value -b takes, giving 8192 * 512 = 4194304 bytes; the fatal table has
  // 8193 refused.
  EXPECT_EQ(r.st.block_bytes, 8192 * 512);
  // The option is counted, not just switched on, so giving it twice yields 2.
  EXPECT_EQ(r.st.null_names, 2);
  EXPECT_EQ(r.st.show_totals, 1);
  cleanup(&r);

  r = parse({"-x", "-kmSU", "-p", "--same-owner", "--keep-newer-files"});
  // The whole set is compared, so a stray or missing flag fails too. -p alone accounts for four of
  // them: permissions, ACLs, extended attributes and file flags. DISK_RESTORE_TIMES is absent
  // because of the m in -kmSU.
  EXPECT_EQ(r.st.disk_options,
            (DISK_GUARD_SYMLINKS | DISK_GUARD_DOTDOT | DISK_KEEP_EXISTING |
             DISK_SPARSE | DISK_UNLINK_FIRST | DISK_RESTORE_PERMS |
             DISK_RESTORE_ACLS | DISK_RESTORE_XATTRS | DISK_RESTORE_FFLAGS |
             DISK_RESTORE_OWNER | DISK_KEEP_NEWER));
  EXPECT_TRUE(r.st.unlink_before);
  cleanup(&r);

  r = parse({"-x", "-p", "--no-same-permissions", "--no-same-owner", "-P"});
  // --no-same-permissions takes back everything -p had set, and -P removes the two guards, which
  // leaves one of the three starting flags.
  EXPECT_EQ(r.st.disk_options, DISK_RESTORE_TIMES);
  EXPECT_TRUE(r.st.allow_absolute);
  cleanup(&r);

  // -o depends on the mode: here, when extracting, it makes the owner ignored, while the next
  // block has it choose a format in mode c.
  r = parse({"-x", "-o"});
  EXPECT_TRUE(r.st.ignore_owner);
  EXPECT_EQ(r.st.disk_options & DISK_RESTORE_OWNER, 0);
  cleanup(&r);

  r = parse({"-c", "--format", "pax", "-o", "f"});
  EXPECT_STREQ(r.st.format_name, "ustar");  // -o replaces --format in mode c
  cleanup(&r);

  r = parse({"-c", "--posix", "-L", "--one-file-system", "-n", "--nodump", "-l",
             "-z", "--use-compress-program", "lz4", "--options",
             "gzip:compression-level=1", "-T", "names", "-w", "f"});
  EXPECT_STREQ(r.st.format_name, "pax");
  EXPECT_EQ(r.st.follow_mode, 'L');
  EXPECT_TRUE(r.st.same_device_only);
  EXPECT_TRUE(r.st.no_descend);
  EXPECT_TRUE(r.st.skip_nodump);
  EXPECT_TRUE(r.st.warn_unwritten_links);
  // -z and --use-compress-program do not clash: the code and the command are kept in separate
  // fields, and both are set here.
  EXPECT_EQ(r.st.compression_code, 'z');
  EXPECT_STREQ(r.st.compress_command, "lz4");
  EXPECT_STREQ(r.st.format_options, "gzip:compression-level=1");
  EXPECT_STREQ(r.st.names_file, "names");
  EXPECT_TRUE(r.st.confirm_each);
  cleanup(&r);

  r = parse({"-c", "-c", "--lzma", "f"});  // a repeated mode is fine
  EXPECT_EQ(r.st.compression_code, stowel_lzma_code);
  cleanup(&r);

  r = parse({"-x", "--strip-components", "3", "-q", "-O", "--chroot",
             "--numeric-owner", "--exclude", "*.o", "--include", "src", "-s",
             ",a,b,"});
  EXPECT_EQ(r.st.strip_count, 3);
  EXPECT_TRUE(r.st.stop_when_found);
  EXPECT_TRUE(r.st.data_to_stdout);
  EXPECT_TRUE(r.st.chroot_first);
  EXPECT_EQ(r.st.ids_only, 1);
  // An ASSERT, so that the two lookups below are not made with a null list.
  ASSERT_NE(r.st.patterns, nullptr);
  EXPECT_EQ(orle_excluded(r.st.patterns, "x.o"), 1);
  // src/y lies below the included src and does not match *.o, so it is kept, while x.o above
  // matches the exclusion.
  EXPECT_EQ(orle_excluded(r.st.patterns, "src/y"), 0);
  EXPECT_NE(r.st.substitutions, nullptr);
  cleanup(&r);
}

TEST(StowelCommandLine, GnuTarExtensions) {
  test_support::temp_dir dir;
  const std::string sample = dir.file("sample");
  test_support::write_file(sample, "x");
  // The first entry is the access time and the second the modification time. They differ, so
  // taking the wrong one from the sample file would show.
  struct timespec times[2] = {{1000, 0}, {1234567890, 500}};
  ASSERT_EQ(utimensat(AT_FDCWD, sample.c_str(), times, 0), 0);

  // The expected time is split so that nsec is never negative and sec is rounded down.
  struct mtime_case {
    std::string argument;
    std::time_t sec;
    long nsec;
  };
  // "@-1.5" is -2 seconds plus 500000000 nanoseconds, and "@-0.25" is -1 plus 750000000. The two
  // 2020 rows differ in the T between date and time and must agree. The last row names a file,
  // whose modification time is taken down to its 500 nanoseconds.
  const mtime_case mtimes[] = {
      {"@86400", 86400, 0},
      {"@0", 0, 0},
      {"@-1.5", -2, 500000000},
      {"@-0.25", -1, 750000000},
      {"@4102444800.000000001", 4102444800, 1},  // after 2038
      {"2020-01-02 03:04:05 utc", 1577934245, 0},
      {"2020-01-02T03:04:05 utc", 1577934245, 0},
      {"1 day ago", fixed_now - 86400, 0},
      {sample, 1234567890, 500},
  };
  for (const auto& m : mtimes) {
    SCOPED_TRACE(m.argument);
    parsed_record r = parse({"-c", "--mtime=" + m.argument, "f"});
    EXPECT_TRUE(r.st.has_forced_mtime);
    EXPECT_FALSE(r.st.clamp_mtime);
    EXPECT_EQ(r.st.forced_mtime_sec, m.sec);
    EXPECT_EQ(r.st.forced_mtime_nsec, m.nsec);
    cleanup(&r);
  }

  // --owner and --group as GNU tar reads them: NAME:ID, ID (its name
  // looked up), or NAME (its id looked up when the system knows it).
  struct owner_case {
    // id is compared just when has_id is true; in the other rows its 0 is a filler.
    std::string argument;
    bool has_id;
    unsigned long id;
    std::string name;
  };
  const struct passwd* root = getpwuid(0);
  // Copied at once, because getpwuid returns storage that a later lookup, such as one made while
  // parsing, may overwrite. On a system without user 0 the name is empty.
  const std::string root_name = root != nullptr ? root->pw_name : "";
  // "12x" starts with digits but is no number, so it counts as a name without an id. "4000000"
  // relies on there being no user with that id.
  const owner_case owners[] = {
      {"bob:7", true, 7, "bob"},
      {":0", true, 0, root_name},
      {"0", true, 0, root_name},
      {"4000000", true, 4000000, ""},
      {"no-such-user-here", false, 0, "no-such-user-here"},
      {"12x", false, 0, "12x"},
      {root_name, !root_name.empty(), 0, root_name},
  };
  for (const auto& o : owners) {
    SCOPED_TRACE(o.argument);
    parsed_record r = parse({"-c", "--owner=" + o.argument, "f"});
    EXPECT_EQ(r.st.owner_override.has_id, o.has_id);
    if (o.has_id) {
      EXPECT_EQ(r.st.owner_override.id, o.id);
    }
    // True even where the name is empty: an id that no user has forces an empty name rather than
    // leaving the name unset.
    EXPECT_TRUE(r.st.owner_override.has_name);
    EXPECT_EQ(r.st.owner_override.name, o.name);
    cleanup(&r);
  }
  parsed_record r = parse({"-c", "--group=staff:50", "f"});
  EXPECT_TRUE(r.st.group_override.has_id);
  EXPECT_EQ(r.st.group_override.id, 50u);
  EXPECT_EQ(r.st.group_override.name, "staff");
  // --group alone must leave the owner override untouched.
  EXPECT_FALSE(r.st.owner_override.has_id);
  EXPECT_FALSE(r.st.owner_override.has_name);
  cleanup(&r);

  r = parse({"-c", "--zstd", "-a", "--sort=inode", "--mtime=@5",
             "--clamp-mtime", "--checkpoint", "f"});
  EXPECT_EQ(r.st.compression_code, stowel_zstd_code);
  EXPECT_TRUE(r.st.auto_compress);
  EXPECT_EQ(r.st.sort_order, TREE_ORDER_INODE);
  EXPECT_TRUE(r.st.clamp_mtime);
  // --checkpoint without a value means every 10 records.
  EXPECT_EQ(r.st.checkpoint_every, 10);
  cleanup(&r);

  r = parse({"-x", "--skip-old-files", "--full-time", "--utc", "--checkpoint=3",
             "--sort=na"});
  EXPECT_TRUE(r.st.skip_old_files);
  // --skip-old-files also turns on the flag that -k sets, besides its own field.
  EXPECT_NE(r.st.disk_options & DISK_KEEP_EXISTING, 0);
  EXPECT_TRUE(r.st.full_time);
  EXPECT_TRUE(r.st.utc_times);
  EXPECT_EQ(r.st.checkpoint_every, 3);
  // "na" fits just one of none, name and inode; the fatal table has "n" refused as ambiguous.
  EXPECT_EQ(r.st.sort_order, TREE_ORDER_NAME);
  cleanup(&r);

  r = parse({"-t", "--checkpoint=0"});
  EXPECT_EQ(r.st.checkpoint_every, 0);
  cleanup(&r);

  // --exclude-vcs adds GNU tar's list; --no-wildcards makes the patterns
  // after it literal, and --wildcards turns them back.
  r = parse({"-t", "--exclude-vcs", "--exclude", "*.o", "--no-wildcards",
             "--exclude", "b*", "--wildcards", "--exclude", "c?"});
  // "b*" was given while patterns were literal, so it matches the name b* itself but not bb below.
  // "c?" came after --wildcards and matches cd but not cde.
  for (const char* name :
       {".git", "src/.git/config", "CVS", "{arch}", "=RELEASE-ID", "_darcs/x",
        ".hgtags", "a.o", "b*", "cd"})
    EXPECT_EQ(orle_excluded(r.st.patterns, name), 1) << name;
  // Near misses: src/cvs shows that the CVS pattern minds case, and x.gitx that .git must match a
  // whole name.
  for (const char* name : {"git", "x.gitx", "bb", "src/cvs", "cde"})
    EXPECT_EQ(orle_excluded(r.st.patterns, name), 0) << name;
  cleanup(&r);
}

TEST(StowelCommandLine, PendingDirectory) {
  parsed_record r = parse({"-x", "-C", "a", "-C", "b", "-C", "/c", "-C", "d"});
  // Relative directories are joined and an absolute one starts over: a, a/b, /c, /c/d.
  EXPECT_STREQ(r.st.pending_dir.get(), "/c/d");
  cleanup(&r);
  r = parse({"-x", "-C", "a/", "-C", "b"});
  // The slash that "a/" already ends with is not doubled.
  EXPECT_STREQ(r.st.pending_dir.get(), "a/b");
  cleanup(&r);
}

TEST(StowelCommandLine, DateFloors) {
  test_support::temp_dir dir;
  const std::string ref = dir.file("ref");
  test_support::write_file(ref, "x");
  struct timespec times[2] = {{1000, 0}, {1234567890, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, ref.c_str(), times, 0), 0);
  // utimensat sets the modification time but not the change time, which the system sets itself. It
  // is read back here to serve as the expected value.
  struct stat sb;
  ASSERT_EQ(stat(ref.c_str(), &sb), 0);

  parsed_record r =
      parse({"-c", "--newer-mtime-than", ref, "--newer-than", ref, "f"});
  EXPECT_EQ(r.st.mtime_floor_sec, 1234567890);
  EXPECT_EQ(r.st.mtime_floor_nsec, 123456789);
  EXPECT_EQ(r.st.ctime_floor_sec, sb.st_ctim.tv_sec);
  EXPECT_EQ(r.st.ctime_floor_nsec, sb.st_ctim.tv_nsec);
  cleanup(&r);

  r = parse({"-c", "--newer", "1 day ago", "--newer-mtime", "2 days ago", "f"});
  // --newer sets the change-time floor and --newer-mtime the modification-time floor; the two
  // different ages would reveal a swap.
  EXPECT_EQ(r.st.ctime_floor_sec, fixed_now - 86400);
  EXPECT_EQ(r.st.mtime_floor_sec, fixed_now - 2 * 86400);
  cleanup(&r);
}

// message is looked for as a part of stderr, so rows ending in ": " leave out the system's error
// text that follows.
struct fatal_case {
  std::vector<std::string> words;
  const char* message;
};

// In a clash the option met last is named first: "-c -x" gives "both -x and -c". The mode rules
// print a fixed name rather than the word typed: -q is reported as --fast-read, -h as -L and
// --posix as --format.
const fatal_case fatal_cases[] = {
    {{"-v"}, "stowel: Must specify one of -c, -r, -t, -u, -x\n"},
    {{"-c", "-x"}, "stowel: Can't specify both -x and -c\n"},
    {{"-x", "-z", "-j"}, "stowel: Can't specify both -j and -z\n"},
    {{"-x", "-z", "-z"}, "stowel: Can't specify both -z and -z\n"},
    {{"-x", "--lzma", "-J"}, "stowel: Can't specify both -J and --lzma\n"},
    {{"-x", "-y", "--lzma"}, "stowel: Can't specify both --lzma and -y\n"},
    {{"-cbf", "20", "out.tar", "x"},
     "stowel: Argument to -b is out of range (1..8192)\n"},
    {{"-c", "-b", "0"}, "stowel: Argument to -b is out of range (1..8192)\n"},
    {{"-c", "-b", "8193"},
     "stowel: Argument to -b is out of range (1..8192)\n"},
    {{"-t", "--one-file-system"},
     "stowel: Option --one-file-system is not permitted in mode -t\n"},
    {{"-c", "-q"}, "stowel: Option --fast-read is not permitted in mode -c\n"},
    {{"-x", "--nodump"},
     "stowel: Option --nodump is not permitted in mode -x\n"},
    {{"-t", "-o"}, "stowel: Option -o is not permitted in mode -t\n"},
    {{"-t", "-n"}, "stowel: Option -n is not permitted in mode -t\n"},
    {{"-c", "-O"}, "stowel: Option -O is not permitted in mode -c\n"},
    {{"-t", "-U"}, "stowel: Option -U is not permitted in mode -t\n"},
    {{"-u", "-l"},
     "stowel: Option --check-links is not permitted in mode -u\n"},
    {{"-r", "-z"}, "stowel: Option -z is not permitted in mode -r\n"},
    {{"-u", "--lzma"}, "stowel: Option --lzma is not permitted in mode -u\n"},
    {{"-x", "--format", "ustar"},
     "stowel: Option --format is not permitted in mode -x\n"},
    {{"-t", "--posix"},
     "stowel: Option --format is not permitted in mode -t\n"},
    {{"-t", "-h"}, "stowel: Option -L is not permitted in mode -t\n"},
    {{"-x", "-H"}, "stowel: Option -H is not permitted in mode -x\n"},
    {{"-c", "--strip-components", "1"},
     "stowel: Option --strip-components is not permitted in mode -c\n"},
    {{"-c", "--newer-than", "/nonexistent/ref"},
     "stowel: Can't open file /nonexistent/ref\n"},
    {{"-c", "-X", "/nonexistent/ex"},
     "stowel: Couldn't open /nonexistent/ex: "},
    // A date that cannot be parsed would filter nothing without a word.
    {{"-c", "--newer-mtime", "@@@", "f"}, "stowel: Can't parse date '@@@'\n"},
    {{"-c", "--newer", "2099-12-31", "f"},
     "stowel: Can't parse date '2099-12-31'\n"},
    {{"-c", "-s", ""}, "stowel: Empty replacement string\n"},
    // The GNU tar extensions.
    {{"-x", "--zstd", "-z"}, "stowel: Can't specify both -z and --zstd\n"},
    {{"-r", "--zstd"}, "stowel: Option --zstd is not permitted in mode -r\n"},
    {{"-c", "--sort=bogus", "f"},
     "stowel: Invalid argument 'bogus' for --sort; valid arguments are none, "
     "name and inode\n"},
    {{"-c", "--sort=n", "f"}, "stowel: Ambiguous argument 'n' for --sort"},
    {{"-c", "--sort=", "f"}, "stowel: Invalid argument '' for --sort"},
    {{"-c", "--mtime=garbage x", "f"},
     "stowel: Can't parse date 'garbage x'\n"},
    {{"-c", "--mtime=@1x", "f"}, "stowel: Can't parse date '@1x'\n"},
    {{"-c", "--mtime=@1.1234567891", "f"},
     "stowel: Can't parse date '@1.1234567891'\n"},
    {{"-c", "--mtime=./no-such-sample", "f"},
     "stowel: Date sample file ./no-such-sample not found: "},
    {{"-c", "--clamp-mtime", "f"},
     "stowel: --clamp-mtime needs a date specified using --mtime\n"},
    {{"-c", "--owner=bob:x", "f"}, "stowel: x: Invalid owner or group ID\n"},
    {{"-c", "--owner=bob:", "f"}, "stowel: : Invalid owner or group ID\n"},
    {{"-c", "--group=99999999999", "f"},
     "stowel: 99999999999: Invalid owner or group ID\n"},
    {{"-c", "--checkpoint=ten", "f"},
     "stowel: --checkpoint value is not an integer\n"},
};

// EXPECT_EXIT runs the statement in a child process, so the parser's exit does not end the test
// run and the parent's state stays as it was.
TEST(StowelCommandLineDeathTest, FatalRules) {
  for (const auto& c : fatal_cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EXIT(parse(c.words), ExitedWithCode(1), HasSubstr(c.message));
  }
}

TEST(StowelCommandLineDeathTest, RuleOrder) {
  // The no-mode check runs before the mode-specific ones.
  EXPECT_EXIT(parse({"-q"}), ExitedWithCode(1),
              HasSubstr("Must specify one of -c, -r, -t, -u, -x"));
  // The rules run in their fixed order: --one-file-system before -O.
  EXPECT_EXIT(parse({"-t", "-O", "--one-file-system"}), ExitedWithCode(1),
              HasSubstr("Option --one-file-system is not permitted"));
}

TEST(StowelCommandLineDeathTest, ParserErrorsPrintUsage) {
  EXPECT_EXIT(parse({"-x", "--bogus"}), ExitedWithCode(1),
              HasSubstr("stowel: Option --bogus is not supported\nUsage:\n"
                        "  List:    stowel -tf <archive-filename>\n"));
  // The scanner prints nothing for an unknown letter, so the usage text is what tells the user.
  EXPECT_EXIT(parse({"-x", "-%"}), ExitedWithCode(1), HasSubstr("Usage:\n"));
}

void quiet_parse(std::vector<std::string> words) {
  // The texts themselves are checked by stowel_cli_test.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return;
  // The call is expected to exit. If it returned, or if freopen failed above, the child would go
  // on living and the death test would fail.
  parse(std::move(words));
}

TEST(StowelCommandLineDeathTest, HelpAndVersionExitZero) {
  // -h alone asks for help, although the fatal table has "-t -h" treat it as -L. No mode is needed
  // here, unlike for "-v" alone.
  EXPECT_EXIT(quiet_parse({"-h"}), ExitedWithCode(0), testing::_);
  EXPECT_EXIT(quiet_parse({"--help", "-t"}), ExitedWithCode(0), testing::_);
  EXPECT_EXIT(quiet_parse({"--version"}), ExitedWithCode(0), testing::_);
}

TEST(StowelChdir, DoChdir) {
  test_support::temp_dir dir;
  // With a null buffer getcwd allocates the string, hence the free calls at the end.
  char* saved = getcwd(nullptr, 0);
  ASSERT_NE(saved, nullptr);
  stowel st{};
  set_chdir(&st, dir.path().c_str());
  do_chdir(&st);
  EXPECT_EQ(st.pending_dir, nullptr);
  char* now = getcwd(nullptr, 0);
  // getcwd reports a path without symbolic links, so the temporary directory's path is resolved
  // the same way before comparing.
  char* want = realpath(dir.path().c_str(), nullptr);
  EXPECT_STREQ(now, want);
  do_chdir(&st);  // nothing pending: nothing happens
  // The working directory belongs to the whole process. It is put back for later tests and before
  // dir goes out of scope.
  ASSERT_EQ(chdir(saved), 0);
  free(now);
  free(want);
  free(saved);
}

TEST(StowelChdirDeathTest, FailureIsFatal) {
  // This test does not go through init_record, so it sets the message prefix itself.
  orle_progname = "stowel";
  EXPECT_EXIT(
      {
        stowel st{};
        set_chdir(&st, "/nonexistent/dir");
        do_chdir(&st);
      },
      ExitedWithCode(1),
      HasSubstr("stowel: could not chdir to '/nonexistent/dir': No such file "
                "or directory\n"));
}

// siginfo_handler is tied to SIGUSR1 for the length of this test, and need_report is asked before
// the signal, after it, and once more to see the flag cleared.
TEST(StowelSignal, NeedReportReadsAndClearsTheFlag) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = siginfo_handler;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  EXPECT_EQ(need_report(), 0);
  // raise returns after the handler has run, so the flag is already set at the next line and no
  // waiting is needed.
  ASSERT_EQ(raise(SIGUSR1), 0);
  EXPECT_EQ(need_report(), 1);
  EXPECT_EQ(need_report(), 0);
  // Restores the earlier handling, so a later SIGUSR1 does not reach this handler.
  sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
