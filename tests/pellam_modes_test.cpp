// pellam's four modes run as a program: copy-out, copy-in, list and
// pass-through, their messages and exit status, the renaming prompt on the
// terminal, and copy-in of hostile archives.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using test_support::command_result;
using test_support::cpio_archive;
using test_support::cpio_kind;
using test_support::cpio_member;
using test_support::pellam_path;
using test_support::read_file;
using test_support::temp_dir;
using test_support::write_file;

// Runs the real program in scratch directories and judges it by its output, messages, exit status
// and the files it leaves. Most tests feed this helper either a list of names or an archive built
// in memory, and often pass the archive from one run to a second run that lists it. The renaming
// test goes through run_with_terminal instead, because its answers must be typed on a terminal
// while standard input carries the archive. Each test works in its own temporary directory, so the
// tests share no files.
command_result pellam(std::vector<std::string> args, const std::string& input,
                      const std::string& cwd,
                      std::vector<std::string> env = {}) {
  // The command runner takes the program as the first word, so callers pass just the options.
  args.insert(args.begin(), pellam_path());
  test_support::command_options o;
  o.input = input;
  o.cwd = cwd;
  o.env = std::move(env);
  return test_support::run_command(args, o);
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link that points nowhere still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

// The default time lies in 2017, which makes a member older than a file the test has just written.
// The test of existing files relies on that.
cpio_member file(const std::string& name, const std::string& body,
                 int64_t mtime = 1500000000) {
  cpio_member m;
  m.name = name;
  m.body = body;
  m.mtime = mtime;
  return m;
}

// ---- Copy-out.

TEST(PellamOut, FormatsCompressionAndBlocking) {
  temp_dir dir;
  ASSERT_TRUE(write_file(dir.file("f"), "hello"));
  struct out_case {
    std::vector<std::string> args;
    // The ustar mark stands at byte 257 of the header; the other formats and the compressors begin
    // with theirs.
    size_t magic_offset;
    std::string magic;
    // Compressed rows use 1, which divides every size, so their length is left open. Elsewhere the
    // output must fill whole blocks, 5120 bytes for -B and 1000 for -C 1000.
    size_t block;
  };
  // The xz mark is split into two literals because "\xfd7" would be read as a single hex escape.
  const out_case cases[] = {
      {{"-o"}, 0, "070707", 512},
      {{"-o", "-c"}, 0, "070707", 512},
      {{"-o", "-H", "newc"}, 0, "070701", 512},
      {{"-o", "--format", "ustar"}, 257, "ustar", 512},
      {{"-o", "-B"}, 0, "070707", 5120},
      {{"-o", "-C", "1000"}, 0, "070707", 1000},
      {{"-oz"}, 0, "\x1f\x8b", 1},
      {{"-oj"}, 0, "BZh", 1},
      {{"-oy"}, 0, "BZh", 1},
      {{"-oJ"},
       0,
       "\xfd"
       "7zXZ",
       1},
      {{"-o", "--lzma"}, 0, "\x5d", 1},
      {{"-o", "--zstd"}, 0, "\x28\xb5\x2f\xfd", 1},
      {{"-oZ"}, 0, "\x1f\x9d", 1},
  };
  for (const out_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = pellam(c.args, "f\n", dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out.substr(c.magic_offset, c.magic.size()), c.magic);
    // Standard output gets whole blocks.
    EXPECT_EQ(r.out.size() % c.block, 0u) << r.out.size();
    // The listing run is told neither format nor compression, so it has to recognise both from the
    // data.
    const auto back = pellam({"-it"}, r.out, dir.path());
    EXPECT_EQ(back.exit_status, 0) << back.err;
    EXPECT_EQ(back.out, "f\n");
  }
}

TEST(PellamOut, ProblemFilesAreLeftOutAndFailTheRun) {
  temp_dir dir;
  ASSERT_TRUE(write_file(dir.file("good"), "data"));
  // Sparse files beyond what the size fields hold: 8 GiB for odc, 4 GiB for
  // newc.
  const auto t =
      test_support::run_shell("truncate -s 8G big && truncate -s 4G four",
                              {.input = "", .cwd = dir.path(), .env = {}});
  ASSERT_EQ(t.exit_status, 0) << t.err;
  struct problem_case {
    const char* format;
    std::string names;
    std::string err;
  };
  // An odc size has 11 octal digits, so 8^11 bytes, 8 GiB, is the first size that does not fit. A
  // newc size has 8 hex digits and fails first at 16^8, 4 GiB. The two sparse files have exactly
  // these sizes.
  const problem_case cases[] = {
      {"odc", "missing\ngood\n",
       "pellam: Can't lstat missing: No such file or directory\n"},
      {"odc", "big\ngood\n",
       "pellam: big: File is too large for this cpio format: Numerical result "
       "out of range\n"},
      {"newc", "four\ngood\n",
       "pellam: four: File is too large for this cpio format: Numerical result "
       "out of range\n"},
  };
  for (const problem_case& c : cases) {
    SCOPED_TRACE(c.names);
    const auto r =
        pellam({"-o", "--quiet", "-H", c.format}, c.names, dir.path());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, c.err);
    // The archive must stay readable after a refused file: the good one, named second, is still
    // stored.
    EXPECT_EQ(pellam({"-it", "--quiet"}, r.out, dir.path()).out, "good\n");
  }
}

// The archive being written is named among the files: left out, as it
// must be, without failing the run.
TEST(PellamOut, TheArchiveItselfIsLeftOut) {
  temp_dir dir;
  ASSERT_TRUE(write_file(dir.file("f"), "x"));
  const auto r =
      pellam({"-o", "--quiet", "-F", "out.cpio"}, "f\nout.cpio\n", dir.path());
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "pellam: out.cpio: Can't add archive to itself\n");
  EXPECT_EQ(pellam({"-it", "--quiet", "-F", "out.cpio"}, "", dir.path()).out,
            "f\n");
}

TEST(PellamOut, VerboseOwnerOverrideAndAccessTime) {
  temp_dir dir;
  ASSERT_TRUE(write_file(dir.file("f"), "hello"));
  ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
  // The first entry is the access time and the second the modification time. Both are long past,
  // so a read that moved the access time would show.
  const timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.file("f").c_str(), times, 0), 0);

  const auto r =
      pellam({"-o", "-v", "-a", "-R", "1234:5678"}, "d\nf\n", dir.path());
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // Names go to standard error here because standard output carries the archive. Headers, names,
  // data and trailer come to 248 bytes, which count as one block.
  EXPECT_EQ(r.err, "d\nf\n1 block\n");
  // Reading the file did not move its access time.
  struct stat st;
  ASSERT_EQ(stat(dir.file("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);

  // -n lists the ids as the numbers given to -R, and TZ=UTC fixes the printed date.
  const auto list = pellam({"-itvn", "--quiet"}, r.out, dir.path(), {"TZ=UTC"});
  // The comparison stops after 42 characters, just before the date, since the directory was made
  // during the test.
  EXPECT_EQ(list.out.substr(0, 42),
            "drwxr-xr-x   2 1234     5678            0 ");
  EXPECT_NE(list.out.find(
                "\n-rw-r--r--   1 1234     5678            5 Nov  9  2004 f\n"),
            std::string::npos)
      << list.out;
}

// newc stores every link but the last without data; a link whose partners
// were not named still gets its data at the end.
TEST(PellamOut, HardLinksInNewc) {
  temp_dir dir;
  ASSERT_TRUE(write_file(dir.file("a"), "linked"));
  ASSERT_EQ(link(dir.file("a").c_str(), dir.file("b").c_str()), 0);
  ASSERT_TRUE(write_file(dir.file("x"), "three"));
  ASSERT_EQ(link(dir.file("x").c_str(), dir.file("y").c_str()), 0);
  ASSERT_EQ(link(dir.file("x").c_str(), dir.file("z").c_str()), 0);
  // Both names of the first file are given but only one of three for the second, so the program is
  // still waiting for "y" and "z" when the names run out.
  const auto r =
      pellam({"-o", "-H", "newc", "--quiet"}, "a\nb\nx\n", dir.path());
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto list = pellam({"-itv", "--quiet"}, r.out, dir.path());
  // The size and the name of each line, after the eight leading columns.
  std::vector<std::string> lines;
  std::istringstream in(list.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // The columns are mode, links, owner, group, size and three for the date, so the size is word
    // 4 and the name starts at word 8. The check guards the indexing below.
    ASSERT_GE(w.size(), 9u) << line;
    std::string item = w[4];
    // The rest of the line is joined again, because "link to a" follows the name as separate
    // words.
    for (size_t i = 8; i < w.size(); ++i) item += " " + w[i];
    lines.push_back(item);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"0 a", "6 b link to a", "5 x"}));
}

// ---- Copy-in and list.

TEST(PellamIn, PatternsTimesAndVerboseNames) {
  temp_dir dir;
  const std::string archive = cpio_archive(
      cpio_kind::newc, {file("keep.txt", "1"), file("skip.dat", "2"),
                        file("also.txt", "3", 1400000000)});
  const auto r = pellam({"-iv", "-m", "*.txt"}, archive, dir.path());
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // Copy-in prints the names on standard output, which is free here, and leaves the block count on
  // standard error.
  EXPECT_EQ(r.out, "keep.txt\nalso.txt\n");
  EXPECT_EQ(r.err, "1 block\n");
  EXPECT_EQ(read_file(dir.file("keep.txt")), "1");
  EXPECT_FALSE(exists(dir.file("skip.dat")));
  struct stat st;
  ASSERT_EQ(stat(dir.file("also.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);

  // Without -m the time is the time of extraction.
  temp_dir now;
  const time_t start = std::time(nullptr);
  ASSERT_EQ(pellam({"-i"}, archive, now.path()).exit_status, 0);
  ASSERT_EQ(stat(now.file("also.txt").c_str(), &st), 0);
  // One second of slack allows for a file time that lags slightly behind the clock. The archived
  // time, years earlier, would still fail.
  EXPECT_GE(st.st_mtim.tv_sec, start - 1);
}

TEST(PellamIn, ExistingFilesAndMissingDirectories) {
  temp_dir dir;
  ASSERT_TRUE(write_file(dir.file("f"), "on disk"));  // newer than 1500000000
  const std::string archive = cpio_archive(
      cpio_kind::odc, {file("f", "from archive"), file("sub/g", "g")});

  // An existing newer file stays, as a notice; a missing directory is an
  // error without -d.
  auto r = pellam({"-i", "--quiet"}, archive, dir.path());
  // The failure comes from the missing directory alone: the next run meets the same kept file and
  // ends with 0.
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err,
            "f: File on disk is not older; skipping.\n"
            "sub/g: Can't create 'sub/g'\n");
  EXPECT_EQ(read_file(dir.file("f")), "on disk");

  // Only the kept file: nothing is missing.
  r = pellam({"-i", "--quiet"},
             cpio_archive(cpio_kind::odc, {file("f", "old")}), dir.path());
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "f: File on disk is not older; skipping.\n");

  // -u replaces it, -d makes the directory.
  r = pellam({"-iud", "--quiet"}, archive, dir.path());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir.file("f")), "from archive");
  EXPECT_EQ(read_file(dir.file("sub/g")), "g");
}

TEST(PellamIn, DamagedArchives) {
  temp_dir dir;
  // This is a single entry with no trailer after it, so data can be put behind it, or the archive
  // can simply end there.
  const std::string a =
      test_support::cpio_entry(cpio_kind::newc, file("a", "1"));
  const std::string rest = cpio_archive(cpio_kind::newc, {file("b", "2")});
  // Skipped bytes are reported and lost: the run fails, but goes on.
  for (const char* mode : {"-i", "-it"}) {
    SCOPED_TRACE(mode);
    // The three stray bytes stand where the next header should begin. The reader searches on to
    // "b", which the -i run must still extract.
    const auto r = pellam({mode, "--quiet"}, a + "xyz" + rest, dir.path());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "pellam: Skipped 3 bytes before finding valid header\n");
  }
  EXPECT_EQ(read_file(dir.file("b")), "2");
  // A cut archive stops the run.
  const auto r = pellam({"-it", "--quiet"}, a, dir.path());
  EXPECT_EQ(r.exit_status, 1);
  // The entry before the cut is listed before the error is reported.
  EXPECT_EQ(r.out, "a\n");
  EXPECT_EQ(r.err, "pellam: Truncated cpio archive\n");
}

TEST(PellamList, LongLines) {
  temp_dir dir;
  const passwd* root = getpwuid(0);
  // The expected lines use this name in the group column too, so the test needs a system where
  // user 0 and group 0 share a name.
  ASSERT_NE(root, nullptr);
  const std::string name = root->pw_name;
  // A time one hour back is listed with hour and minute, while the entries from 2001 show the year
  // instead.
  const time_t recent = std::time(nullptr) - 3600;
  char recent_text[32];
  struct tm tm_buf;
  // The expected text is built in UTC to agree with the TZ=UTC passed to the program.
  std::strftime(recent_text, sizeof recent_text, "%b %e %H:%M",
                gmtime_r(&recent, &tm_buf));

  cpio_member linked = file("first", "12345", 1000000000);
  // An equal inode number and a link count of 2 make the next member, a copy of this one, a hard
  // link to "first".
  linked.ino = 9;
  linked.nlink = 2;
  cpio_member second = linked;
  second.name = "second";
  cpio_member tty;
  tty.name = "tty";
  // 020620 is a character device with mode rw--w----. Its line shows "4,1", the device numbers, in
  // place of a size.
  tty.mode = 020620;
  tty.rdevmajor = 4;
  tty.rdevminor = 1;
  tty.mtime = recent;
  cpio_member sym;
  sym.name = "sym";
  sym.mode = 0120777;
  // A symbolic link carries its target as its data, hence the size of 5 for "first".
  sym.body = "first";
  sym.mtime = 1000000000;
  const std::string archive =
      cpio_archive(cpio_kind::newc, {linked, second, tty, sym});
  // Names are padded to 8 columns, so "root" gets 4 spaces. The min keeps the unsigned subtraction
  // from wrapping round for a name longer than 8.
  const std::string pad8 =
      std::string(8 - std::min<size_t>(8, name.size()), ' ');
  const std::string owner = name + pad8 + " " + name + pad8;
  const auto r = pellam({"-itv", "--quiet"}, archive, dir.path(), {"TZ=UTC"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "-rw-r--r--   2 " + owner +
                       "        5 Sep  9  2001 first\n" + "-rw-r--r--   2 " +
                       owner + "        5 Sep  9  2001 second link to first\n" +
                       "crw--w----   1 " + owner + "      4,1 " + recent_text +
                       " tty\n" + "lrwxrwxrwx   1 " + owner +
                       "        5 Sep  9  2001 sym -> first\n");
  EXPECT_EQ(r.err, "");

  // Numeric ids; an id without a name in the system shows as its number.
  cpio_member nobody = file("f", "", 1000000000);
  nobody.uid = 4242;
  nobody.gid = 4343;
  const std::string one = cpio_archive(cpio_kind::newc, {nobody});
  const auto n = pellam({"-itvn", "--quiet"}, one, dir.path(), {"TZ=UTC"});
  EXPECT_EQ(n.out,
            "-rw-r--r--   1 4242     4343            0 Sep  9  2001 f\n");
  // The two listings can agree only where neither id has a name on the system, so the comparison
  // is made just there.
  if (getpwuid(4242) == nullptr && getgrgid(4343) == nullptr) {
    const auto v = pellam({"-itv", "--quiet"}, one, dir.path(), {"TZ=UTC"});
    EXPECT_EQ(v.out, n.out);
  }
}

// Names from an archive reach the terminal with control characters escaped.
TEST(PellamList, ControlCharactersAreEscaped) {
  temp_dir dir;
  const auto r = pellam(
      {"-it", "--quiet"},
      cpio_archive(cpio_kind::odc, {file("a\033[2Jb\\\n", "")}), dir.path());
  // The escape byte comes out as \033, the backslash doubled and the newline as \n. The last
  // newline is the listing's own line end.
  EXPECT_EQ(r.out, "a\\033[2Jb\\\\\\n\n");
}

TEST(PellamBlocks, CountIsRoundedUp) {
  temp_dir dir;
  struct block_case {
    std::string archive;
    std::string line;
  };
  // An empty input is a valid archive of no blocks. In the last row header and name take 112 bytes
  // and the data 512, so 624 bytes are used before the trailer and a second block is begun.
  const block_case cases[] = {
      {"", "0 blocks\n"},
      {cpio_archive(cpio_kind::newc, {file("a", "1")}), "1 block\n"},
      {cpio_archive(cpio_kind::newc, {file("a", std::string(512, 'x'))}),
       "2 blocks\n"},
  };
  for (const block_case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto r = pellam({"-it"}, c.archive, dir.path());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, c.line);
    EXPECT_EQ(pellam({"-it", "--quiet"}, c.archive, dir.path()).err, "");
  }
}

// ---- Pass-through.

TEST(PellamPass, TargetsLinksAndDirectories) {
  temp_dir dir;
  ASSERT_EQ(mkdir(dir.file("src").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("src/sub").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(dir.file("src/sub/f"), "data"));
  ASSERT_EQ(mkdir(dir.file("t1").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("t2").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("t3").c_str(), 0755), 0);

  // "dir" and "dir/" name the same target; -l links, and every verbose line
  // ends.
  auto r = pellam({"-pl", "-v", "../t1"}, "sub\nsub/f\n", dir.file("src"));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "../t1/sub\n../t1/sub/f\n0 blocks\n");
  r = pellam({"-pl", "../t2/"}, "sub\nsub/f\n", dir.file("src"));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  struct stat a, b, c;
  ASSERT_EQ(stat(dir.file("src/sub/f").c_str(), &a), 0);
  ASSERT_EQ(stat(dir.file("t1/sub/f").c_str(), &b), 0);
  ASSERT_EQ(stat(dir.file("t2/sub/f").c_str(), &c), 0);
  // Equal inode numbers show that the targets are links to the source file and not copies.
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_ino, c.st_ino);

  // Without -d a file whose directory is not made first fails.
  r = pellam({"-p", "--quiet", "../t3"}, "sub/f\n", dir.file("src"));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(
      r.err,
      "pellam: sub/f: Can't create '../t3/sub/f': No such file or directory\n");
  r = pellam({"-pd", "../t3"}, "sub/f\n", dir.file("src"));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // The four bytes copied are rounded up to one block.
  EXPECT_EQ(r.err, "1 block\n");
  EXPECT_EQ(read_file(dir.file("t3/sub/f")), "data");
}

TEST(PellamPass, LinkAcrossFileSystemsCopies) {
  temp_dir dir;
  struct stat here, shm;
  // A hard link fails only between two file systems, so the test is skipped where both directories
  // lie on the same one.
  if (stat("/dev/shm", &shm) != 0 || stat(dir.path().c_str(), &here) != 0 ||
      here.st_dev == shm.st_dev)
    GTEST_SKIP() << "no second file system (/dev/shm) to link across";
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char pattern[] = "/dev/shm/pellam-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string target = pattern;
  ASSERT_TRUE(write_file(dir.file("f"), "copied"));
  const auto r = pellam({"-pl", "--quiet", target}, "f\n", dir.path());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.err.find("pellam: Copying file instead\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(target + "/f"), "copied");
  // This directory lies outside the one that temp_dir stands for, so it is removed by hand.
  test_support::remove_tree(target);
}

// ---- Renaming through the terminal.

// Runs pellam with a pseudo-terminal as its controlling terminal and types
// each answer when the next question appears. Returns the exit status and
// what the terminal showed.
std::pair<int, std::string> run_with_terminal(
    const std::vector<std::string>& args, const std::string& input_file,
    const std::string& cwd, const std::vector<std::string>& answers) {
  // O_NOCTTY keeps the test process from taking this terminal as its own.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
    return {-1, ""};
  const std::string slave = ptsname(master);
  std::vector<std::string> words = args;
  words.insert(words.begin(), pellam_path());
  std::vector<char*> argv;
  // These pointers lead into the strings in words, which must not change before execv. The list is
  // built before fork, so the child has little left to do.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The order matters: setsid leaves the child in a new session with no terminal, and the first
    // terminal it then opens becomes its controlling one.
    setsid();
    const int tty = open(slave.c_str(), O_RDWR);  // becomes the terminal
    const int in = open(input_file.c_str(), O_RDONLY);
    const int null = open("/dev/null", O_WRONLY);
    // The input file is opened before the directory changes, so a relative name is still resolved
    // where the test runs.
    if (tty < 0 || in < 0 || null < 0 || chdir(cwd.c_str()) != 0) _exit(127);
    // Standard input becomes the archive, so the answers can reach the program only through its
    // terminal.
    dup2(in, 0);
    dup2(null, 1);
    dup2(null, 2);
    close(master);
    execv(argv[0], argv.data());
    // _exit ends the child without running the exit handlers or flushing the buffers it inherited
    // from the test.
    _exit(127);
  }
  std::string screen;
  size_t answered = 0;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // The wait ends after 100 ms at the latest, so a silent child does not hold up the exit and
    // deadline checks below.
    if (poll(&p, 1, 100) > 0) {
      char buf[512];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;  // the child has closed the terminal
      screen.append(buf, static_cast<size_t>(n));
    }
    // The prompts are counted anew over all the text so far, because a read may end in the middle
    // of one. The terminal echoes what is typed, so an answer that contains "? " would count as a
    // prompt.
    size_t prompts = 0;
    for (size_t at = screen.find("? "); at != std::string::npos;
         at = screen.find("? ", at + 2))
      ++prompts;
    // At most one answer is sent per pass, and only when there are more questions than answers
    // given. This keeps each answer with its own question.
    if (prompts > answered && answered < answers.size()) {
      const std::string line = answers[answered++] + "\n";
      if (write(master, line.data(), line.size()) < 0) break;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      close(master);
      return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, screen};
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
  }
  // Reached when the terminal closed, a write failed or time ran out. The wait collects the child;
  // one that was killed did not exit normally and gives -1.
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, screen};
}

TEST(PellamRename, AnswersKeepSkipOrRename) {
  temp_dir dir;
  ASSERT_TRUE(write_file(
      dir.file("in.cpio"),
      cpio_archive(cpio_kind::newc, {file("kept", "1"), file("skipped", "2"),
                                     file("old", "3"), file("blank", "4")})));
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
  // The answers go to the members in archive order. "." keeps the name, an empty line skips the
  // file, "  new name" loses its leading blanks but keeps the inner one, and a line of blanks
  // skips like an empty one.
  const auto [status, screen] =
      run_with_terminal({"-ir", "--quiet"}, dir.file("in.cpio"),
                        dir.file("out"), {".", "", "  new name", " \t"});
  EXPECT_EQ(status, 0) << screen;
  EXPECT_NE(screen.find("kept (Enter/./(new name))? "), std::string::npos);
  EXPECT_NE(screen.find("old (Enter/./(new name))? "), std::string::npos);
  EXPECT_EQ(read_file(dir.file("out/kept")), "1");
  EXPECT_EQ(read_file(dir.file("out/new name")), "3");
  EXPECT_FALSE(exists(dir.file("out/skipped")));
  EXPECT_FALSE(exists(dir.file("out/old")));
  EXPECT_FALSE(exists(dir.file("out/blank")));
}

// ---- Hostile archives: nothing lands outside the target.

TEST(PellamHostile, NothingIsWrittenOutsideTheTarget) {
  temp_dir dir;
  const std::string outside = dir.file("outside");
  const std::string target = dir.file("target");
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  ASSERT_TRUE(write_file(outside + "/secret", "secret"));

  cpio_member absolute = file(outside + "/abs", "x");
  // These two share an inode number. The second has a harmless name, but restoring it would mean
  // linking to the absolute name of the first.
  cpio_member first_link = file(outside + "/linked", "y");
  first_link.ino = 5;
  first_link.nlink = 2;
  cpio_member second_link = first_link;
  second_link.name = "innocent";
  cpio_member up = file("../outside/up", "z");
  cpio_member escape;
  escape.name = "escape";
  escape.mode = 0120777;
  escape.body = "../outside";
  cpio_member through = file("escape/through", "w");
  // With the symbolic link followed, this name means the existing file outside, and "hard" would
  // become a second name for it.
  cpio_member via_link = file("escape/secret", "");
  via_link.ino = 6;
  via_link.nlink = 2;
  cpio_member hard = via_link;
  hard.name = "hard";
  // The symbolic link comes before the entries that pass through it, as they are harmless until it
  // exists. "ok" comes last to show that the run goes on after the refusals.
  const std::string archive = cpio_archive(
      cpio_kind::newc, {absolute, first_link, second_link, up, escape, through,
                        via_link, hard, file("ok", "fine")});

  const auto r = pellam({"-id", "--quiet"}, archive, target);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find(outside + "/abs: Path is absolute\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("innocent: Hard-link target is absolute\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("../outside/up: Path contains '..'\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(
      r.err.find("escape/through: Cannot extract through symlink escape\n"),
      std::string::npos)
      << r.err;
  // The later entry is restored; outside is as it was.
  EXPECT_EQ(read_file(target + "/ok"), "fine");
  // One name in the listing rules out "abs", "linked", "up" and "through" together.
  EXPECT_EQ(test_support::run_shell("ls -A " + outside).out, "secret\n");
  EXPECT_EQ(read_file(outside + "/secret"), "secret");
  struct stat s, h;
  ASSERT_EQ(stat((outside + "/secret").c_str(), &s), 0);
  // Either outcome is accepted for "hard", absent or a file of its own, as long as it does not
  // share the inode of the outside file.
  if (stat((target + "/hard").c_str(), &h) == 0) {
    EXPECT_NE(s.st_ino, h.st_ino);
  }

  // A refusal by the symbolic-link guard alone fails the run too.
  temp_dir second;
  const auto s2 =
      pellam({"-i", "--quiet"},
             cpio_archive(cpio_kind::newc, {escape, through}), second.path());
  EXPECT_EQ(s2.exit_status, 1);
  EXPECT_EQ(s2.err, "escape/through: Cannot extract through symlink escape\n");

  // --insecure restores absolute names where they point.
  const std::string only_abs = cpio_archive(cpio_kind::newc, {absolute});
  // This run does write to the outside directory, so it must follow the check that only "secret"
  // is there.
  const auto i = pellam({"-i", "--insecure", "--quiet"}, only_abs, target);
  EXPECT_EQ(i.exit_status, 0) << i.err;
  EXPECT_EQ(read_file(outside + "/abs"), "x");
}

}  // namespace
