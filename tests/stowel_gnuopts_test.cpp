// The GNU tar options stowel takes as extensions, end to end: --zstd and
// -a, --wildcards/--no-wildcards, --exclude-vcs, --sort, --mtime and
// --clamp-mtime, --owner/--group with --numeric-owner, --full-time and
// --utc, --skip-old-files and --checkpoint; archives that come out byte for
// byte the same from trees made apart; and zstd archives of stowel and
// pellam against GNU tar, GNU cpio and the zstd program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using test_support::command_result;
using test_support::have_program;
using test_support::read_file;
using test_support::run_command;
using test_support::run_shell;
using test_support::temp_dir;
using test_support::write_file;

// Runs the stowel program as a separate process in the given directory and returns its exit
// status, stdout and stderr. Relative archive names in the tests are therefore found in cwd, not
// where the test itself runs.
command_result stowel(const std::vector<std::string>& args,
                      const std::string& cwd,
                      std::vector<std::string> env = {}) {
  std::vector<std::string> argv{test_support::stowel_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  test_support::command_options o;
  o.cwd = cwd;
  // The C locale pins month names and system error texts, which the tests compare literally.
  // Settings a caller gives, such as TZ, are added after it.
  o.env = {"LC_ALL=C"};
  o.env.insert(o.env.end(), env.begin(), env.end());
  return run_command(argv, o);
}

std::string describe(const command_result& r) {
  return "exit " + std::to_string(r.exit_status) + "\nout: " + r.out +
         "\nerr: " + r.err;
}

// Splits text into lines without their newlines. A last piece that has no newline is dropped:
// "a\nb" gives just "a".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos;
       start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

// Sets access and modification time alike, and on a symbolic link the link's own times rather than
// its target's. A failing ASSERT here leaves this function but not the test that called it.
void set_mtime(const std::string& path, std::time_t sec, long nsec = 0) {
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
      << path;
}

// The compression stowel -tvv reports for `archive`.
std::string compression_of(const std::string& archive, const std::string& cwd) {
  // Two v's make the listing end with a line naming the format and the compression. rfind takes
  // the last match, so an earlier line with the same words would not be picked.
  const auto r = stowel({"-tvvf", archive}, cwd);
  const std::string key = "Compression: ";
  const size_t at = r.out.rfind(key);
  // The full result is returned in place of a name, so the caller's comparison fails and shows
  // what happened.
  if (r.exit_status != 0 || at == std::string::npos) return describe(r);
  // The key has 13 characters. For "Compression: gzip" and a newline, the newline is 17 past at,
  // and 17 - 13 = 4 characters are cut out.
  return r.out.substr(at + key.size(), r.out.find('\n', at) - at - key.size());
}

TEST(StowelAutoCompress, TheSuffixChoosesTheCompression) {
  temp_dir dir;
  write_file(dir.file("f"), std::string(3000, 'x'));
  struct suffix_case {
    std::string name;
    std::vector<std::string> extra;  // options given beside -a
    const char* compression;
  };
  // Case matters: .taz means gzip but .taZ means compress, and .tar.z is unknown. Just the last
  // suffix counts, so a.gz.tar is left uncompressed.
  const suffix_case cases[] = {
      {"a.tar.gz", {}, "gzip"},
      {"a.tgz", {}, "gzip"},
      {"a.taz", {}, "gzip"},
      {"a.tar.bz2", {}, "bzip2"},
      {"a.tbz", {}, "bzip2"},
      {"a.tbz2", {}, "bzip2"},
      {"a.tz2", {}, "bzip2"},
      {"a.tar.xz", {}, "xz"},
      {"a.txz", {}, "xz"},
      {"a.tar.lzma", {}, "lzma"},
      {"a.tlz", {}, "lzma"},
      {"a.tar.Z", {}, "compress (.Z)"},
      {"a.taZ", {}, "compress (.Z)"},
      {"a.tar.zst", {}, "zstd"},
      {"a.tzst", {}, "zstd"},
      {"a.tar", {}, "none"},
      {"a.gz.tar", {}, "none"},
      {"a.tar.z", {}, "none"},
      // A known suffix wins over a compression option, as in GNU tar; an
      // unknown one leaves the option to decide.
      {"b.tgz", {"-j"}, "gzip"},
      {"b.tar", {"-j"}, "bzip2"},
      {"c.tar.zst", {"--xz"}, "zstd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra options go before the operand f, because option scanning stops at the first
    // operand.
    std::vector<std::string> args{"-ca", "-f", c.name};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back("f");
    const auto r = stowel(args, dir.path());
    ASSERT_EQ(r.exit_status, 0) << describe(r);
    // The archive is read back to see what was really written; the plain.tgz check below shows
    // that the answer follows the content and not the suffix.
    EXPECT_EQ(compression_of(c.name, dir.path()), c.compression);
  }
  // Without -a the suffix means nothing; -a is accepted when reading.
  ASSERT_EQ(stowel({"-cf", "plain.tgz", "f"}, dir.path()).exit_status, 0);
  EXPECT_EQ(compression_of("plain.tgz", dir.path()), "none");
  const auto listed = stowel({"-taf", "a.tgz"}, dir.path());
  EXPECT_EQ(listed.exit_status, 0) << describe(listed);
  EXPECT_EQ(listed.out, "f\n");
}

// Lists `archive` with the given options before -f; the names, in order.
std::vector<std::string> listing(const std::string& dir,
                                 std::vector<std::string> options,
                                 const std::string& archive,
                                 std::vector<std::string> operands = {}) {
  std::vector<std::string> args{"-t"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("-f");
  args.push_back(archive);
  args.insert(args.end(), operands.begin(), operands.end());
  // Exit status and stderr are not looked at here, so a failed listing shows up as missing names
  // in the caller's comparison.
  return lines_of(stowel(args, dir).out);
}

// The files have names that are themselves patterns, such as a* and [x], next to names those
// patterns match, so literal and wildcard matching give different lists.
TEST(StowelNameOptions, WildcardsAndLiteralPatterns) {
  temp_dir dir;
  ASSERT_EQ(mkdir(dir.file("t").c_str(), 0755), 0);
  for (const char* name : {"a*", "ab", "a?c", "abc", "[x]", "x", "n.o"})
    write_file(dir.file(std::string("t/") + name), name);
  // Sorting on creation fixes the order the expected lists use, which is by byte value: '[' comes
  // before 'a', and '*' before '?' before letters.
  ASSERT_EQ(
      stowel({"-cf", "t.tar", "--sort=name", "t"}, dir.path()).exit_status, 0);
  struct pattern_case {
    const char* label;
    std::vector<std::string> options;
    std::vector<std::string> operands;
    std::vector<std::string> names;
  };
  // Operands all follow the last wildcard option, while each exclusion keeps the setting at its
  // place. In the last row a* was given as a wildcard and removes a*, a?c, ab and abc; *.o was
  // given as a literal and matches no file, so n.o stays. The patterns name no directory, yet they
  // match below t/.
  const pattern_case cases[] = {
      {"wildcards by default",
       {},
       {"t/a*"},
       {"t/a*", "t/a?c", "t/ab", "t/abc"}},
      {"--wildcards", {"--wildcards"}, {"t/a?c"}, {"t/a?c", "t/abc"}},
      {"--no-wildcards", {"--no-wildcards"}, {"t/a*"}, {"t/a*"}},
      {"--no-wildcards, a question mark",
       {"--no-wildcards"},
       {"t/a?c"},
       {"t/a?c"}},
      {"--no-wildcards, brackets", {"--no-wildcards"}, {"t/[x]"}, {"t/[x]"}},
      {"brackets with wildcards", {}, {"t/[x]"}, {"t/x"}},
      {"the last one counts for operands",
       {"--no-wildcards", "--wildcards"},
       {"t/a?c"},
       {"t/a?c", "t/abc"}},
      {"a literal directory still selects what is below it",
       {"--no-wildcards"},
       {"t"},
       {"t/", "t/[x]", "t/a*", "t/a?c", "t/ab", "t/abc", "t/n.o", "t/x"}},
      // Exclusions take the setting in force where they stand.
      {"literal exclusion",
       {"--no-wildcards", "--exclude", "a*"},
       {},
       {"t/", "t/[x]", "t/a?c", "t/ab", "t/abc", "t/n.o", "t/x"}},
      {"an exclusion before --no-wildcards keeps its wildcards",
       {"--exclude", "a*", "--no-wildcards", "--exclude", "*.o"},
       {},
       {"t/", "t/[x]", "t/n.o", "t/x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(listing(dir.path(), c.options, "t.tar", c.operands), c.names);
  }
}

TEST(StowelNameOptions, ExcludeVcsLeavesOutVersionControlFiles) {
  temp_dir dir;
  const std::string t = dir.file("t");
  // The single quotes keep the shell from treating {arch} specially. src/RCS is a plain file here,
  // so it has to be left out by its name alone, and src/git is a near miss that must be kept.
  ASSERT_EQ(run_shell("mkdir -p '" + t + "/.git/objects' '" + t +
                      "/src/CVS' '" + t + "/src/.svn' '" + t + "/{arch}' '" +
                      t + "/_darcs' '" + t + "/.hg' && cd '" + t +
                      "' && for f in .git/HEAD src/CVS/Entries .gitignore "
                      ".gitattributes .gitmodules .cvsignore src/.hgtags "
                      "=RELEASE-ID .bzrignore keep.c src/main.c src/RCS "
                      "src/git; do echo x > $f; done")
                .exit_status,
            0);
  const std::vector<std::string> kept = {"t/", "t/keep.c", "t/src/",
                                         "t/src/git", "t/src/main.c"};
  ASSERT_EQ(stowel({"-cf", "vcs.tar", "--exclude-vcs", "--sort=name", "t"},
                   dir.path())
                .exit_status,
            0);
  // Listed without any exclusion, so a file missing here was left out when the archive was made.
  EXPECT_EQ(listing(dir.path(), {}, "vcs.tar"), kept);
  // Listing and extracting exclude them too.
  ASSERT_EQ(
      stowel({"-cf", "all.tar", "--sort=name", "t"}, dir.path()).exit_status,
      0);
  // The tree has 9 directories and 13 files, 22 entries in all. The check proves that the version
  // control files are in this archive, so the short list expected next comes from excluding them
  // while reading.
  EXPECT_GT(listing(dir.path(), {}, "all.tar").size(), 20u);
  EXPECT_EQ(listing(dir.path(), {"--exclude-vcs"}, "all.tar"), kept);
}

TEST(StowelSort, NameAndInodeOrder) {
  temp_dir dir;
  const std::string t = dir.file("t");
  ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
  // Made out of order, so that the system's listing is unlikely to be
  // sorted by name.
  for (const char* name : {"m", "c", "z", "a", "B", "k"})
    write_file(t + "/" + name, name);
  ASSERT_EQ(mkdir((t + "/d").c_str(), 0755), 0);
  for (const char* name : {"y", "x"}) write_file(t + "/d/" + name, name);

  ASSERT_EQ(
      stowel({"-cf", "name.tar", "--sort=name", "t"}, dir.path()).exit_status,
      0);
  // The order is by byte value, so B comes before a. A directory's contents follow it directly:
  // d/x and d/y stand between d and k.
  EXPECT_EQ(listing(dir.path(), {}, "name.tar"),
            (std::vector<std::string>{"t/", "t/B", "t/a", "t/c", "t/d/",
                                      "t/d/x", "t/d/y", "t/k", "t/m", "t/z"}));

  ASSERT_EQ(
      stowel({"-cf", "inode.tar", "--sort=inode", "t"}, dir.path()).exit_status,
      0);
  std::vector<std::string> by_inode = listing(dir.path(), {}, "inode.tar");
  // The top directory, six files, d and its two files make 10.
  ASSERT_EQ(by_inode.size(), 10u);
  // The top directory's contents come in inode order (d's after d).
  std::vector<ino_t> top;
  for (const auto& name : by_inode) {
    // Leaves out the top directory and whatever starts with "t/d/". That includes d itself, since
    // directories are listed with a trailing slash, so the six top-level files remain to be
    // compared.
    if (name == "t/" || name.rfind("t/d/", 0) == 0) continue;
    struct stat sb;
    ASSERT_EQ(lstat(dir.file(name).c_str(), &sb), 0) << name;
    top.push_back(sb.st_ino);
  }
  // The inode numbers are looked up from the files on disk, because the expected order cannot be
  // known beforehand.
  EXPECT_TRUE(std::is_sorted(top.begin(), top.end()));

  // --sort=none: whatever order the system lists, the same names.
  ASSERT_EQ(
      stowel({"-cf", "none.tar", "--sort=none", "t"}, dir.path()).exit_status,
      0);
  std::vector<std::string> unsorted = listing(dir.path(), {}, "none.tar");
  std::vector<std::string> sorted = listing(dir.path(), {}, "name.tar");
  std::sort(unsorted.begin(), unsorted.end());
  std::sort(sorted.begin(), sorted.end());
  // Both lists are sorted first, which makes this a comparison of contents and not of order.
  EXPECT_EQ(unsorted, sorted);
}

// Python's tarfile as the independent reader of names, owners and times.
std::string members_by_python(const std::string& archive) {
  // Prints one line for each member. repr shows whether tarfile gives the time as a whole number
  // or with a fraction, and the last column names the pax header keys, so an extra header is
  // noticed as well.
  const auto r = run_command(
      {"python3", "-c",
       "import sys, tarfile\n"
       "for m in tarfile.open(sys.argv[1]):\n"
       "  print(m.name, m.uid, m.gid, repr(m.uname), repr(m.gname),\n"
       "        repr(m.mtime), sorted(m.pax_headers))\n",
       archive});
  // On failure the description takes the place of the list, which puts Python's error into the
  // failed comparison.
  return r.exit_status == 0 ? r.out : describe(r);
}

TEST(StowelCreateOptions, MtimeOwnerAndGroup) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 not installed";
  temp_dir dir;
  write_file(dir.file("old"), "o");
  write_file(dir.file("new"), "n");
  // The two times lie on either side of 1000000000, the time forced below: clamping must leave old
  // alone and lower new. The quarter second shows where fractions survive.
  set_mtime(dir.file("old"), 500000000, 250000000);
  set_mtime(dir.file("new"), 1500000000);
  struct create_case {
    const char* label;
    std::vector<std::string> options;
    std::string expected;  // what tarfile reports, member by member
  };
  // In the clamp case old keeps 500000000 without its fraction and gets no pax header, as the
  // default format is used. In the third case the fraction comes from ./old and needs an 'mtime'
  // header. In the last, new has a whole second and so no 'mtime' key, while both members carry
  // the file system's own values, which the cases with --mtime must not have.
  const create_case cases[] = {
      {"--mtime for every entry",
       {"--mtime=@1000000000", "--owner=bob:7", "--group=staff:8"},
       "old 7 8 'bob' 'staff' 1000000000 []\n"
       "new 7 8 'bob' 'staff' 1000000000 []\n"},
      {"--clamp-mtime lowers only later times",
       {"--mtime=@1000000000", "--clamp-mtime", "--numeric-owner", "--owner=0",
        "--group=0"},
       "old 0 0 '' '' 500000000 []\n"
       "new 0 0 '' '' 1000000000 []\n"},
      {"the time of a file, and a fraction in full pax",
       {"--mtime=./old", "--format", "pax", "--owner=:9", "--group=:10",
        "--numeric-owner"},
       "old 9 10 '' '' 500000000.25 ['mtime']\n"
       "new 9 10 '' '' 500000000.25 ['mtime']\n"},
      {"full pax without --mtime keeps device, inode and times",
       {"--format", "pax", "--numeric-owner", "--owner=0", "--group=0"},
       "old 0 0 '' '' 500000000.25 ['SCHILY.dev', 'SCHILY.ino', "
       "'SCHILY.nlink', 'atime', 'ctime', 'mtime']\n"
       "new 0 0 '' '' 1500000000 ['SCHILY.dev', 'SCHILY.ino', "
       "'SCHILY.nlink', 'atime', 'ctime']\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args{"-cf", "o.tar"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // The operands are archived in this order, which is the order of the lines in expected.
    args.insert(args.end(), {"old", "new"});
    const auto r = stowel(args, dir.path());
    ASSERT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(members_by_python(dir.file("o.tar")), c.expected);
  }
}

TEST(StowelListOptions, FullTimeAndUtc) {
  temp_dir dir;
  write_file(dir.file("f"), "x");
  set_mtime(dir.file("f"), 1577934245, 250000000);  // 2020-01-02 03:04:05.25
  // Full pax is chosen because it can hold the quarter second; the default format would lose it.
  // The one-letter owner and group names give columns of a known shape.
  ASSERT_EQ(stowel({"-cf", "t.tar", "--format", "pax", "--owner=a:1",
                    "--group=b:2", "f"},
                   dir.path())
                .exit_status,
            0);
  struct list_case {
    std::vector<std::string> options;
    const char* tz;
    const char* date;
  };
  // In TZ notation JST-9 is nine hours ahead of UTC, so 03:04:05 becomes 12:04:05 unless --utc is
  // given. --utc alone drops the fraction but still shows the full date. With neither option an
  // old date is shown with its year and no clock time.
  const list_case cases[] = {
      {{"--full-time"}, "TZ=UTC0", "2020-01-02 03:04:05.25"},
      {{"--full-time"}, "TZ=JST-9", "2020-01-02 12:04:05.25"},
      {{"--full-time", "--utc"}, "TZ=JST-9", "2020-01-02 03:04:05.25"},
      {{"--utc"}, "TZ=JST-9", "2020-01-02 03:04:05"},
      {{}, "TZ=JST-9", "Jan  2  2020"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " +
                 (c.options.empty() ? "" : c.options[0]));
    std::vector<std::string> args{"-tv"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"-f", "t.tar"});
    const auto r = stowel(args, dir.path(), {c.tz});
    ASSERT_EQ(r.exit_status, 0) << describe(r);
    // The 1 is the size, as the file holds the single byte "x".
    const std::string tail = std::string(" 1 ") + c.date + " f\n";
    // Full pax keeps the link count.
    EXPECT_EQ(r.out.rfind("-rw-r--r--  1 a      b ", 0), 0u) << r.out;
    // The size is tested first, since the unsigned subtraction after it would wrap around for a
    // short output.
    EXPECT_TRUE(r.out.size() > tail.size() &&
                r.out.compare(r.out.size() - tail.size(), tail.size(), tail) ==
                    0)
        << r.out;
  }
}

TEST(StowelExtractOptions, SkipOldFilesLeavesExistingFilesSilently) {
  temp_dir dir;
  ASSERT_EQ(mkdir(dir.file("src").c_str(), 0755), 0);
  // The archived directory gets mode 0700 while the one already on disk has 0755, so the check of
  // the mode below can tell whether extraction changed it.
  ASSERT_EQ(mkdir(dir.file("src/d").c_str(), 0700), 0);
  write_file(dir.file("src/d/old"), "archived");
  write_file(dir.file("src/d/fresh"), "fresh");
  // The archived link points to "old" and the existing one to "elsewhere", which tells afterwards
  // which of the two is there.
  ASSERT_EQ(symlink("old", dir.file("src/d/link").c_str()), 0);
  ASSERT_EQ(stowel({"-cf", "a.tar", "-C", "src", "d"}, dir.path()).exit_status,
            0);

  struct skip_case {
    const char* label;
    std::vector<std::string> options;
    int status;
    bool says_something;
    const char* old_content;
  };
  // --skip-old-files and -k both keep what is on disk. They differ in that -k complains and exits
  // with 1, while skipping is silent and counts as success.
  const skip_case cases[] = {
      {"--skip-old-files", {"--skip-old-files"}, 0, false, "on disk"},
      {"--skip-old-files with -v",
       {"--skip-old-files", "-v"},
       0,
       true,
       "on disk"},
      {"-k reports each existing file", {"-k"}, 1, true, "on disk"},
      {"no option replaces it", {}, 0, false, "archived"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string out = dir.file("out");
    // Each case starts from a new out directory, because the case before has already put fresh
    // there.
    test_support::remove_tree(out);
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((out + "/d").c_str(), 0755), 0);
    write_file(out + "/d/old", "on disk");
    ASSERT_EQ(symlink("elsewhere", (out + "/d/link").c_str()), 0);
    std::vector<std::string> args{"-x"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"-f", dir.file("a.tar")});
    const auto r = stowel(args, out);
    EXPECT_EQ(r.exit_status, c.status) << describe(r);
    // Just stderr is judged; with -v the names of extracted files are written there, which is why
    // that row says something.
    EXPECT_EQ(!r.err.empty(), c.says_something) << r.err;
    EXPECT_EQ(read_file(out + "/d/old"), c.old_content);
    // The file that was not there before must be extracted in all four cases, so skipping cannot
    // pass by extracting nothing.
    EXPECT_EQ(read_file(out + "/d/fresh"), "fresh");
    // readlink adds no terminating zero. The zeroed array and the size less one leave room for it.
    char target[64] = {};
    ASSERT_GT(readlink((out + "/d/link").c_str(), target, sizeof target - 1),
              0);
    if (c.options.empty()) {
      EXPECT_STREQ(target, "old");
    } else {
      EXPECT_STREQ(target, "elsewhere");
      // The existing directory keeps its own permissions too.
      struct stat sb;
      ASSERT_EQ(stat((out + "/d").c_str(), &sb), 0);
      EXPECT_EQ(sb.st_mode & 07777, 0755u);
    }
  }
  // With -v, a skipped file has no "x" line.
  const std::string out = dir.file("out");
  test_support::remove_tree(out);
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((out + "/d").c_str(), 0755), 0);
  write_file(out + "/d/old", "on disk");
  const auto r =
      stowel({"-xv", "--skip-old-files", "-f", dir.file("a.tar")}, out);
  EXPECT_EQ(r.err.find("x d/old"), std::string::npos) << r.err;
  // Shows that -v did print its lines, so the absence of d/old above means it was skipped and not
  // that the output was empty.
  EXPECT_NE(r.err.find("x d/fresh"), std::string::npos) << r.err;
}

// The checkpoint numbers stowel printed with `word` ("Read", "Write").
std::vector<long> checkpoints(const std::string& err, const std::string& word) {
  // For "stowel: Write checkpoint 10" and the word Write the result is 10. Lines that do not start
  // with the prefix are passed over, so other messages on stderr do no harm.
  std::vector<long> numbers;
  const std::string prefix = "stowel: " + word + " checkpoint ";
  for (const auto& line : lines_of(err))
    if (line.rfind(prefix, 0) == 0)
      numbers.push_back(std::stol(line.substr(prefix.size())));
  return numbers;
}

TEST(StowelCheckpoint, ALineEveryNRecords) {
  temp_dir dir;
  // 400000 bytes of data: 40 records of 10240 bytes once headers and the
  // end blocks are in.
  write_file(dir.file("big"), test_support::random_bytes(400000, 3));
  struct checkpoint_case {
    std::vector<std::string> options;
    std::vector<long> expected;
  };
  // 400000 bytes fill 782 blocks of 512; with one header and two end blocks that is 401920 bytes,
  // or 39.25 records of 10240, rounded up to 40. The expected lists stop before the last record,
  // so 40 is absent from the first row. With -b 40 there are 20 records, and the row with step 2
  // stops at 18.
  const checkpoint_case cases[] = {
      {{"--checkpoint"}, {10, 20, 30}},
      {{"--checkpoint=15"}, {15, 30}},
      {{"--checkpoint=15", "-z"}, {15, 30}},    // records of the tar stream
      {{"--checkpoint=15", "-b", "40"}, {15}},  // 20480-byte records
      {{"--checkpoint=2", "-b", "40"}, {2, 4, 6, 8, 10, 12, 14, 16, 18}},
      {{"--checkpoint=0"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& o : c.options) label += o + " ";
    SCOPED_TRACE(label);
    std::vector<std::string> args{"-c"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"-f", "big.tar", "big"});
    const auto made = stowel(args, dir.path());
    ASSERT_EQ(made.exit_status, 0) << describe(made);
    EXPECT_EQ(checkpoints(made.err, "Write"), c.expected);
    // Creating must count writes alone; the matching check after reading has the words the other
    // way round.
    EXPECT_EQ(checkpoints(made.err, "Read"), std::vector<long>{});

    // Reading counts the same records.
    std::vector<std::string> read_args{"-x", "-O"};
    // -z is not passed on, as the reader recognises the compression from the content.
    for (const auto& o : c.options)
      if (o != "-z") read_args.push_back(o);
    read_args.insert(read_args.end(), {"-f", "big.tar"});
    const auto read = stowel(read_args, dir.path());
    // Prints stderr alone, since stdout holds 400000 random bytes here.
    ASSERT_EQ(read.exit_status, 0) << read.err;
    const auto seen = checkpoints(read.err, "Read");
    // The reader may miss the last checkpoint but no other: for {10, 20, 30} the list {10, 20}
    // passes and {10, 30} does not. Adding 1 to seen.size() instead of subtracting from
    // expected.size() avoids wrapping around when nothing is expected.
    EXPECT_TRUE(seen == c.expected ||
                (seen.size() + 1 == c.expected.size() &&
                 std::equal(seen.begin(), seen.end(), c.expected.begin())))
        << read.err;
    EXPECT_EQ(checkpoints(read.err, "Write"), std::vector<long>{});
  }
}

TEST(StowelZstd, CreateListAndExtract) {
  temp_dir dir;
  ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
  // One file compresses to almost nothing and the other hardly at all, so both kinds of data pass
  // through the compressor.
  write_file(dir.file("d/text"), std::string(100000, 'q'));
  write_file(dir.file("d/noise"), test_support::random_bytes(50000, 9));
  ASSERT_EQ(stowel({"-c", "--zstd", "-f", "d.tar.zst", "--sort=name", "d"},
                   dir.path())
                .exit_status,
            0);
  const auto listed = stowel({"-tvvf", "d.tar.zst"}, dir.path());
  ASSERT_EQ(listed.exit_status, 0) << describe(listed);
  EXPECT_NE(listed.out.find("Archive Format: POSIX ustar format,  "
                            "Compression: zstd\n"),
            std::string::npos)
      << listed.out;
  // The option is only checked when reading.
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
  const auto extracted = stowel(
      {"-x", "--zstd", "-f", dir.file("d.tar.zst"), "-C", "out"}, dir.path());
  ASSERT_EQ(extracted.exit_status, 0) << describe(extracted);
  EXPECT_EQ(read_file(dir.file("out/d/noise")), read_file(dir.file("d/noise")));
  EXPECT_EQ(read_file(dir.file("out/d/text")), read_file(dir.file("d/text")));
  // Appending into a compressed archive is refused.
  const auto appended = stowel({"-rf", "d.tar.zst", "d/text"}, dir.path());
  EXPECT_EQ(appended.exit_status, 1);
  EXPECT_EQ(appended.err, "stowel: Cannot append to compressed archive.\n");
  // A cut archive is an error with a message.
  const std::string whole = read_file(dir.file("d.tar.zst"));
  // Sorted by name, noise comes before text, and it makes up nearly the whole compressed size.
  // Half of the archive therefore ends inside its data.
  write_file(dir.file("cut.tar.zst"), whole.substr(0, whole.size() / 2));
  const auto cut = stowel({"-tf", "cut.tar.zst"}, dir.path());
  EXPECT_EQ(cut.exit_status, 1);
  EXPECT_NE(cut.err.find("Truncated zstd input"), std::string::npos) << cut.err;
}

TEST(StowelZstd, GnuTarAndTheZstdProgramReadOursAndWeReadTheirs) {
  if (!have_program("tar")) GTEST_SKIP() << "GNU tar not installed";
  if (!have_program("zstd")) GTEST_SKIP() << "zstd not installed";
  temp_dir dir;
  ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
  write_file(dir.file("d/a.txt"), "hello");
  write_file(dir.file("d/noise"), test_support::random_bytes(300000, 2));
  const std::string noise = read_file(dir.file("d/noise"));
  // Usable as an exact expected list because the archives on both sides are made with --sort=name.
  const std::vector<std::string> names = {"d/", "d/a.txt", "d/noise"};

  // Two ways to ask for zstd: by the option itself, and by the suffix .zst together with -a. The
  // option text becomes part of the file name, which keeps the two archives apart.
  for (const char* how : {"--zstd", "-a"}) {
    SCOPED_TRACE(how);
    const std::string ours = dir.file(std::string("ours") + how + ".tar.zst");
    ASSERT_EQ(stowel({"-c", how, "-f", ours, "--sort=name", "d"}, dir.path())
                  .exit_status,
              0);
    // The zstd program checks the compressed stream by itself first, so a bad stream is told apart
    // from a bad tar archive inside it.
    const auto tested = run_command({"zstd", "-tq", ours});
    EXPECT_EQ(tested.exit_status, 0) << tested.err;
    const auto listed = run_command({"tar", "--zstd", "-tf", ours});
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_EQ(lines_of(listed.out), names);
    // GNU tar is not told the compression here and has to recognise it.
    const auto content = run_command({"tar", "-xOf", ours, "d/noise"});
    EXPECT_EQ(content.exit_status, 0) << content.err;
    // A plain truth check keeps 300000 random bytes out of the failure message, which EXPECT_EQ
    // would print.
    EXPECT_TRUE(content.out == noise);
  }
  // GNU tar's archives: through its --zstd, and through -a by the suffix.
  for (const char* how : {"--zstd", "-a"}) {
    SCOPED_TRACE(std::string("GNU tar ") + how);
    const std::string theirs = dir.file(std::string("theirs") + how + ".tzst");
    ASSERT_EQ(run_command({"tar", "-c", how, "-f", theirs, "--sort=name", "-C",
                           dir.path(), "d"})
                  .exit_status,
              0);
    // stowel is given no compression option for these archives, so this also tests that it detects
    // GNU tar's zstd output.
    EXPECT_EQ(compression_of(theirs, dir.path()), "zstd");
    EXPECT_EQ(listing(dir.path(), {}, theirs), names);
    const auto content = stowel({"-xOf", theirs, "d/noise"}, dir.path());
    EXPECT_EQ(content.exit_status, 0) << content.err;
    EXPECT_TRUE(content.out == noise);
  }
}

TEST(PellamZstd, GnuCpioAndTheZstdProgramReadOursAndWeReadTheirs) {
  if (!have_program("cpio")) GTEST_SKIP() << "GNU cpio not installed";
  if (!have_program("zstd")) GTEST_SKIP() << "zstd not installed";
  temp_dir dir;
  ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
  write_file(dir.file("d/noise"), test_support::random_bytes(300000, 4));
  const std::string noise = read_file(dir.file("d/noise"));
  // Serves twice: as the list of files that cpio-style creation reads from standard input, and as
  // the output expected from listing.
  const std::string names = "d\nd/noise\n";
  // Runs a program in the temporary directory with the given standard input. Archives are passed
  // to the other programs this way, without a file for each step.
  auto run = [&](std::vector<std::string> argv, const std::string& input) {
    test_support::command_options o;
    o.input = input;
    o.cwd = dir.path();
    return run_command(argv, o);
  };

  // Ours, written to standard output (whole blocks) and to a file.
  const auto piped = run({test_support::pellam_path(), "-o", "--zstd"}, names);
  ASSERT_EQ(piped.exit_status, 0) << piped.err;
  ASSERT_EQ(run({test_support::pellam_path(), "-o", "--zstd", "-H", "newc",
                 "-F", "ours.cpio.zst"},
                names)
                .exit_status,
            0);
  // Both archives go through the same checks as byte strings, so the way of writing and the format
  // named by -H must not matter to the readers.
  for (const std::string& ours :
       {read_file(dir.file("ours.cpio.zst")), piped.out}) {
    const auto tested = run({"zstd", "-tq"}, ours);
    EXPECT_EQ(tested.exit_status, 0) << tested.err;
    const auto plain = run({"zstd", "-dcq"}, ours);
    ASSERT_EQ(plain.exit_status, 0) << plain.err;
    // cpio receives the stream already unpacked by zstd, so its part is judging the cpio archive
    // alone.
    const auto listed = run({"cpio", "-it", "--quiet"}, plain.out);
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_EQ(listed.out, names);
    const auto content =
        run({"cpio", "-i", "--quiet", "--to-stdout", "d/noise"}, plain.out);
    EXPECT_EQ(content.exit_status, 0) << content.err;
    EXPECT_TRUE(content.out == noise);
  }

  // GNU cpio's archive through the zstd program: found by its magic, with
  // or without --zstd given.
  const auto made = run({"cpio", "-o", "-H", "newc", "--quiet"}, names);
  ASSERT_EQ(made.exit_status, 0) << made.err;
  const auto theirs = run({"zstd", "-cq"}, made.out);
  ASSERT_EQ(theirs.exit_status, 0) << theirs.err;
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "with --zstd" : "detected");
    std::vector<std::string> list{test_support::pellam_path(), "-it"};
    // The same input is listed with and without the option, and both must give the same names.
    if (named) list.push_back("--zstd");
    const auto listed = run(list, theirs.out);
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_EQ(listed.out, names);
  }
  const std::string out = dir.file("out");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  // Separate options are needed because the run helper is bound to the temporary directory, and
  // extraction has to land in out.
  test_support::command_options o;
  o.input = theirs.out;
  o.cwd = out;
  const auto in = run_command({test_support::pellam_path(), "-id"}, o);
  EXPECT_EQ(in.exit_status, 0) << in.err;
  EXPECT_TRUE(read_file(out + "/d/noise") == noise);
}

// ---- Byte-identical archives.

// Builds the same files, names, modes and links under `root` in the given
// order; every object gets times of its own from `clock`, so two trees
// share nothing but their contents.
void build_tree(const std::string& root, bool reversed, std::time_t clock) {
  // One thing to create. The name is relative to root, and the empty name is root itself. For 'h'
  // the content is the source path relative to root, and for 'l' it is the link text, stored as it
  // is.
  struct object {
    char kind;  // 'd' directory, 'f' file, 'l' symlink, 'h' hard link
    const char* name;
    const char* content;  // data, link target or link source
    mode_t mode;
  };
  // A name beyond ustar's 100 bytes that its prefix field takes, and a
  // name that is not ASCII, for which pax writes an extended header.
  static const std::string long_dir(70, 'd');
  // The path below root has 70 + 1 + 60 = 131 characters.
  static const std::string long_file = long_dir + "/" + std::string(60, 'f');
  // The positions matter: 0 to 4 are directories with parents before children, 5 to 11 are files,
  // and 12 and 13 are links. The reordering below uses these numbers, so a new entry means
  // adjusting them.
  const object objects[] = {
      {'d', "", "", 0755},
      {'d', "sub", "", 0750},
      {'d', "sub/empty", "", 0700},
      {'d', "zeta", "", 0755},
      {'d', long_dir.c_str(), "", 0755},
      {'f', "a.txt", "alpha\n", 0644},
      {'f', "b.sh", "#!/bin/sh\necho b\n", 0755},
      {'f', "sub/c.dat", "\x01\x02\x03", 0600},
      {'f', "zeta/y", "y", 0444},
      {'f', "zeta/x", "x", 0644},
      {'f', "sub/caf\xc3\xa9", "e\n", 0644},
      {'f', long_file.c_str(), "long\n", 0640},
      {'l', "sub/to-a", "../a.txt", 0777},
      {'h', "zeta/hard", "a.txt", 0644},
  };
  std::vector<object> order(std::begin(objects), std::end(objects));
  if (reversed) {
    // Directories first in any case, then the files the other way round,
    // so the system lists them differently and gives other inode numbers;
    // links last, since they need their targets.
    std::swap(order[1], order[4]);
    // The first swap gave root, the long directory, sub/empty, zeta, sub. The two swaps from here
    // on lead to root, the long directory, zeta, sub, sub/empty, so sub is again made before the
    // directory inside it.
    std::swap(order[2], order[3]);
    std::swap(order[3], order[4]);
    // The end position 12 is not included, so the seven files are reversed and the two links stay
    // at the end.
    std::reverse(order.begin() + 5, order.begin() + 12);
  }
  for (const auto& o : order) {
    const std::string path = root + (o.name[0] != '\0' ? "/" : "") + o.name;
    switch (o.kind) {
    // Made with 0700 whatever the final mode, so that entries can be created inside; the wanted
    // mode is set in the second loop.
    case 'd': ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path; break;
    case 'f': write_file(path, o.content, 0600); break;
    case 'l': ASSERT_EQ(symlink(o.content, path.c_str()), 0); break;
    case 'h':
      ASSERT_EQ(link((root + "/" + o.content).c_str(), path.c_str()), 0);
      break;
    }
  }
  // Modes and times last, deepest first, so nothing disturbs them later.
  std::reverse(order.begin(), order.end());
  for (const auto& o : order) {
    const std::string path = root + (o.name[0] != '\0' ? "/" : "") + o.name;
    // Links are left out because chmod would follow the symbolic link, and the hard link shares
    // its mode with a.txt, which has its own entry.
    if (o.kind != 'l' && o.kind != 'h') {
      ASSERT_EQ(chmod(path.c_str(), o.mode), 0);
    }
    // For the hard link this sets the time of a.txt as well. The reversed order reaches a.txt
    // later, so the time set there is the one that stays.
    set_mtime(path, clock);
    // Steps of 7 seconds give each object a different time, so an archive that kept a real time
    // instead of the forced one would differ.
    clock += 7;
  }
}

TEST(StowelReproducible, TheSameTreeGivesTheSameBytes) {
  temp_dir dir;
  const std::string one = dir.file("one");
  const std::string two = dir.file("two");
  build_tree(one, false, 1200000000);
  // A second or more later, in another order, with other times.
  sleep(1);
  build_tree(two, true, 1600000000);
  // Each option removes one difference: --sort the order in which the system lists names, --mtime
  // the file times, --owner and --group the ids, and --numeric-owner the user and group names.
  const std::vector<std::string> recipe = {"--sort=name", "--mtime=@1234567890",
                                           "--owner=0", "--group=0",
                                           "--numeric-owner"};
  struct variant {
    const char* label;
    std::vector<std::string> options;
  };
  // The checks below pick variants by their label and, for the GNU tar listing, by position 5, so
  // renaming or moving a row affects them.
  const variant variants[] = {
      {"restricted pax", {}},
      {"gzip", {"-z"}},
      {"bzip2", {"-j"}},
      {"xz", {"-J"}},
      {"zstd", {"--zstd"}},
      {"full pax", {"--format", "pax"}},  // variant 5, listed below
      {"full pax, gzip", {"--format", "pax", "-z"}},
      {"ustar", {"--format", "ustar"}},
  };
  // Every variant from the first tree, then, a second later and in
  // another time zone, from the second.
  auto archive_name = [&](size_t variant, int tree) {
    // Gives names such as "5-0" for variant 5 of the first tree; they have no suffix, so nothing
    // about the compression can be taken from them.
    return dir.file(std::to_string(variant) + "-" + std::to_string(tree));
  };
  for (int tree = 0; tree < 2; ++tree) {
    // The clock has moved on by a second between the two archives of each variant, so a creation
    // time stored in whole seconds would make them differ.
    if (tree == 1) sleep(1);
    for (size_t i = 0; i < std::size(variants); ++i) {
      SCOPED_TRACE(variants[i].label);
      std::vector<std::string> args{"-c"};
      args.insert(args.end(), recipe.begin(), recipe.end());
      args.insert(args.end(), variants[i].options.begin(),
                  variants[i].options.end());
      // Changing into the tree and archiving "." keeps the differing directory names one and two
      // out of the member names.
      args.insert(args.end(), {"-f", archive_name(i, tree), "-C",
                               tree == 0 ? one : two, "."});
      const auto r =
          stowel(args, dir.path(), {tree == 0 ? "TZ=UTC0" : "TZ=JST-9"});
      ASSERT_EQ(r.exit_status, 0) << describe(r);
    }
  }
  for (size_t i = 0; i < std::size(variants); ++i) {
    SCOPED_TRACE(variants[i].label);
    const auto cmp =
        run_command({"cmp", archive_name(i, 0), archive_name(i, 1)});
    EXPECT_EQ(cmp.exit_status, 0) << cmp.out << cmp.err;
    // Reading the first tree's archive is enough, as the cmp above covers the second.
    const std::string bytes = read_file(archive_name(i, 0));
    ASSERT_FALSE(bytes.empty());
    // What the uncompressed ones hold: no times but the forced one,
    // nothing of the file system, no process id.
    const std::string label = variants[i].label;
    // Just the three uncompressed variants are searched, because the words would not be readable
    // in compressed data and their absence would prove nothing.
    if (label == "restricted pax" || label == "full pax" || label == "ustar") {
      for (const char* absent : {"atime=", "ctime=", "SCHILY.dev", "SCHILY.ino",
                                 "SCHILY.nlink", "PaxHeaders."})
        EXPECT_EQ(bytes.find(absent), std::string::npos) << absent;
    }
    // pax carries the name that is not ASCII in an extended header, whose
    // own fields then must not vary either.
    if (label == "restricted pax" || label == "full pax") {
      // ustar is not among these, having no extended header to hold such a name.
      EXPECT_NE(bytes.find("PaxHeader/caf"), std::string::npos);
    }
    if (label == "gzip") {
      // The gzip header's time is the forced time, little-endian.
      EXPECT_EQ(bytes.substr(4, 4), std::string("\xd2\x02\x96\x49", 4));
    }
  }
  // Without the recipe the two trees do give different archives.
  for (int tree = 0; tree < 2; ++tree)
    ASSERT_EQ(stowel({"-cf", dir.file("plain-" + std::to_string(tree)), "-C",
                      tree == 0 ? one : two, "."},
                     dir.path())
                  .exit_status,
              0);
  // This guards the test itself: if the trees gave equal archives anyway, the matches above would
  // say nothing about the recipe.
  EXPECT_NE(run_command({"cmp", "-s", dir.file("plain-0"), dir.file("plain-1")})
                .exit_status,
            0);

  // The archive is complete: GNU tar sees every object with the forced time.
  if (!have_program("tar")) GTEST_SKIP() << "GNU tar not installed";
  // Variant 5 is full pax from the first tree. The time is printed in full and in UTC, so the text
  // does not depend on where the test runs.
  const auto listed = run_command({"tar", "--numeric-owner", "--full-time",
                                   "--utc", "-tvf", archive_name(5, 0)});
  ASSERT_EQ(listed.exit_status, 0) << listed.err;
  const auto lines = lines_of(listed.out);
  // One line for each of the 14 objects that build_tree makes, the root included.
  EXPECT_EQ(lines.size(), 14u) << listed.out;
  for (const auto& line : lines) {
    EXPECT_NE(line.find(" 0/0 "), std::string::npos) << line;
    // The forced time 1234567890 written as a UTC date.
    EXPECT_NE(line.find("2009-02-13 23:31:30"), std::string::npos) << line;
  }
  // Sorted by name, ./a.txt comes first and is stored as the file, so zeta/hard has to be the
  // entry that refers back to it.
  EXPECT_NE(listed.out.find("./zeta/hard link to ./a.txt"), std::string::npos)
      << listed.out;
}

}  // namespace
