// stowel -x with the disk writer's file pool and stowel -c with its
// read-ahead: the tree or the archive, the messages and the exit status are
// those of --threads=1, on a tree of many small files as the benchmark
// makes, when writes fail, and when files are not what they seemed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <string>
#include <vector>

#include "extract_tree.h"
#include "test_support.h"

namespace {

using member = test_support::tar_member;
using test_support::command_result;
using test_support::temp_dir;

// Directories of small files with a few larger ones, links of both kinds
// and modes and times of every sort.
std::vector<member> small_file_tree() {
  std::vector<member> members;
  unsigned seed = 5;
  auto next = [&](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  member top;
  top.name = "t/";
  top.type = '5';
  top.mode = 0755;
  top.mtime = 1000000000;
  members.push_back(top);
  for (int d = 0; d < 40; ++d) {
    member dir;
    dir.name = "t/d" + std::to_string(d) + "/";
    dir.type = '5';
    dir.mode = d % 5 == 0 ? 0700 : 0755;
    dir.mtime = 1100000000 + d;
    members.push_back(dir);
    for (int f = 0; f < 25; ++f) {
      member m;
      m.name = dir.name + "f" + std::to_string(f);
      m.data = std::string(next(f % 8 == 0 ? 200000 : 4000),
                           static_cast<char>('a' + f % 26));
      m.mode = f % 3 == 0 ? 0600 : 0644;
      m.mtime = 1200000000 + next(1000000);
      members.push_back(m);
    }
    member link;
    link.name = dir.name + "sym";
    link.type = '2';
    link.linkname = "f1";
    link.mode = 0777;
    link.mtime = 1000000000;
    members.push_back(link);
    member hard;
    hard.name = dir.name + "hard";
    hard.type = '1';
    hard.linkname = dir.name + "f2";
    members.push_back(hard);
  }
  member big;
  big.name = "t/big";
  big.data = std::string(3 << 20, 'B');
  big.mtime = 1300000000;
  members.push_back(big);
  return members;
}

command_result extract(const temp_dir& dir, const std::string& out,
                       const std::vector<std::string>& options,
                       const std::string& limit = "") {
  EXPECT_EQ(mkdir(dir.file(out).c_str(), 0755), 0);
  // A file-size limit stands in for a full disk; the signal it raises is
  // ignored, so writes fail with EFBIG instead.
  std::string script =
      limit.empty() ? "" : "trap '' XFSZ; ulimit -f " + limit + "; ";
  script += "exec '" + test_support::stowel_path() + "' -x";
  for (const auto& o : options) script += " " + o;
  script += " -f ../a.tar";
  test_support::command_options o;
  o.cwd = dir.file(out);
  o.env = {"LC_ALL=C"};
  return test_support::run_shell(script, o);
}

TEST(StowelParallel, TreeAndOutputAreThoseOfOneThread) {
  temp_dir dir;
  ASSERT_TRUE(test_support::write_file(
      dir.file("a.tar"), test_support::tar_archive(small_file_tree())));
  for (const std::vector<std::string>& options :
       std::vector<std::vector<std::string>>{{}, {"-p"}, {"-v", "-p"}}) {
    std::string label;
    for (const auto& o : options) label += o;
    SCOPED_TRACE(label);
    const command_result one = extract(dir, "one" + label, [&] {
      auto v = options;
      v.push_back("--threads=1");
      return v;
    }());
    const command_result eight = extract(dir, "eight" + label, [&] {
      auto v = options;
      v.push_back("--threads=8");
      return v;
    }());
    EXPECT_EQ(one.exit_status, 0) << one.err;
    EXPECT_EQ(eight.exit_status, one.exit_status);
    EXPECT_EQ(eight.out, one.out);
    EXPECT_EQ(eight.err, one.err);
    const std::string tree = extract_tree::describe(dir.file("one" + label));
    EXPECT_NE(tree.find("t/d39/f23 100644"), std::string::npos);
    EXPECT_EQ(extract_tree::describe(dir.file("eight" + label)), tree);
  }
}

// --skip-old-files leaves the first of two members with one name, as with
// one thread: the second is not written over a file still in the pool.
TEST(StowelParallel, SkipOldFilesKeepsTheFirstOfTwo) {
  temp_dir dir;
  std::vector<member> members;
  for (int i = 0; i < 100; ++i) {
    member m;
    m.name = "f" + std::to_string(i % 50);
    m.data = std::string(100, static_cast<char>('a' + i / 50));
    m.mtime = 1000000000;
    members.push_back(m);
  }
  ASSERT_TRUE(test_support::write_file(dir.file("a.tar"),
                                       test_support::tar_archive(members)));
  const command_result r =
      extract(dir, "eight", {"--threads=8", "--skip-old-files"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::string data;
  EXPECT_TRUE(test_support::try_read_file(dir.file("eight/f49"), &data));
  EXPECT_EQ(data, std::string(100, 'a'));
}

// Writes that fail in the pool (a file-size limit, as on a full disk) give
// the messages, in the same order, and the exit status of one thread.
TEST(StowelParallel, FailedWritesReportAsWithOneThread) {
  temp_dir dir;
  std::vector<member> members;
  for (int i = 0; i < 12; ++i) {
    member m;
    m.name = "f" + std::to_string(i);
    m.data = std::string(i % 3 == 1 ? 300000 : 100, 'x');
    m.mtime = 1000000000;
    members.push_back(m);
    if (i == 6) {
      member bad = m;
      bad.name = "../escape";
      members.push_back(bad);
    }
  }
  ASSERT_TRUE(test_support::write_file(dir.file("a.tar"),
                                       test_support::tar_archive(members)));
  const command_result one = extract(dir, "one", {"--threads=1"}, "128");
  const command_result eight = extract(dir, "eight", {"--threads=8"}, "128");
  EXPECT_EQ(one.exit_status, 1);
  EXPECT_NE(one.err.find("f1: Write failed: File too large\n"),
            std::string::npos)
      << one.err;
  EXPECT_NE(one.err.find("../escape: Path contains '..'\n"), std::string::npos)
      << one.err;
  EXPECT_EQ(eight.exit_status, one.exit_status);
  EXPECT_EQ(eight.err, one.err);
  extract_tree::describe_options no_times;
  no_times.times = false;
  EXPECT_EQ(extract_tree::describe(dir.file("eight"), no_times),
            extract_tree::describe(dir.file("one"), no_times));
}

// ---- stowel -c

command_result create(const temp_dir& dir, const std::string& archive,
                      const std::vector<std::string>& options,
                      const std::string& operands,
                      const std::string& shell_prefix = "") {
  std::string script =
      shell_prefix + "exec '" + test_support::stowel_path() + "' -c";
  for (const auto& o : options) script += " " + o;
  script += " -f '" + archive + "' " + operands;
  test_support::command_options o;
  o.cwd = dir.path();
  o.env = {"LC_ALL=C"};
  return test_support::run_shell(script, o);
}

// The archive, standard output and standard error of --threads=8 against
// --threads=1 for the same options.
// With `gzipped`, the uncompressed archives are compared: --threads also
// sets the compressor's threads, which cut the gzip stream differently.
void expect_create_like_one_thread(const temp_dir& dir,
                                   const std::vector<std::string>& options,
                                   const std::string& operands,
                                   int expected_status = 0,
                                   bool gzipped = false) {
  std::string label;
  for (const auto& o : options) label += o;
  SCOPED_TRACE(label);
  const auto with = [&](const char* threads) {
    auto v = options;
    v.push_back(threads);
    return v;
  };
  const command_result one =
      create(dir, "one.out", with("--threads=1"), operands);
  const command_result eight =
      create(dir, "eight.out", with("--threads=8"), operands);
  EXPECT_EQ(one.exit_status, expected_status) << one.err;
  EXPECT_EQ(eight.exit_status, one.exit_status);
  EXPECT_EQ(eight.out, one.out);
  EXPECT_EQ(eight.err, one.err);
  const auto contents = [&](const char* name) {
    if (!gzipped) return test_support::read_file(dir.file(name));
    return test_support::run_command({"gzip", "-dc", dir.file(name)}).out;
  };
  const std::string archive = contents("one.out");
  EXPECT_GT(archive.size(), 512u);
  EXPECT_TRUE(contents("eight.out") == archive) << "the archives differ";
}

// Extracts the small-file tree as the source to archive.
void make_source_tree(const temp_dir& dir) {
  ASSERT_TRUE(test_support::write_file(
      dir.file("a.tar"), test_support::tar_archive(small_file_tree())));
  ASSERT_EQ(extract(dir, "src", {"--threads=1", "-p"}).exit_status, 0);
  // Objects the read-ahead leaves to the writer, or must notice.
  ASSERT_TRUE(test_support::write_file(dir.file("src/t/empty"), ""));
  ASSERT_EQ(mkfifo(dir.file("src/t/d3/fifo").c_str(), 0644), 0);
  ASSERT_TRUE(test_support::write_file(dir.file("src/t/d4/mid"),
                                       std::string((1 << 20) + 1, 'm')));
  ASSERT_TRUE(test_support::write_file(dir.file("src/t/d4/edge"),
                                       std::string(1 << 20, 'e')));
  ASSERT_TRUE(test_support::write_file(dir.file("src/t/d5/small-edge"),
                                       std::string(64 << 10, 's')));
  ASSERT_TRUE(test_support::write_file(dir.file("src/t/d5/past-edge"),
                                       std::string((64 << 10) + 1, 'p')));
  // Reading sets access times once; later runs leave them alone.
  ASSERT_EQ(create(dir, "warm.out", {"--threads=1"}, "-C src t").exit_status,
            0);
}

TEST(StowelParallelCreate, ArchiveIsThatOfOneThread) {
  temp_dir dir;
  make_source_tree(dir);
  struct create_case {
    std::vector<std::string> options;
    int status;
    bool gzipped = false;
  };
  const create_case cases[] = {
      {{}, 0},
      {{"-v"}, 0},
      {{"--format=ustar"}, 0},
      {{"--format=newc"}, 0},
      // Zip holds no links or FIFOs: the same refusals, in the same order.
      {{"--format=zip"}, 1},
      {{"--format=mtree", "--options=mtree:sha256"}, 0},
      {{"-z"}, 0, true},
      {{"--sort=name"}, 0},
      {{"-L"}, 0},
      {{"-b", "1"}, 0},
      {{"-s", "',^t/d1,renamed,p'"}, 0},
  };
  if (!test_support::have_program("gzip"))
    GTEST_SKIP() << "gzip is not installed: -z archives cannot be compared";
  for (const create_case& c : cases) {
    expect_create_like_one_thread(dir, c.options, "-C src t", c.status,
                                  c.gzipped);
  }
}

// The benchmark's small-file tree (20000 files of 3 KB on average in 400
// directories nested at random): the archive of eight threads is that of
// one, and so is the tree each restores from it.
TEST(StowelParallelCreate, BenchmarkTreeRoundTripsAsWithOneThread) {
  temp_dir dir;
  ASSERT_EQ(mkdir(dir.file("src").c_str(), 0755), 0);
  unsigned seed = 11;
  auto next = [&](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  std::vector<std::string> dirs;
  for (int d = 0; d < 400; ++d) {
    const std::string parent = d < 20 ? "src" : dirs[next(dirs.size())];
    dirs.push_back(parent + "/d" + std::to_string(d));
    ASSERT_EQ(mkdir(dir.file(dirs.back()).c_str(), 0755), 0);
  }
  for (int f = 0; f < 20000; ++f) {
    // Roughly exponential sizes with a mean near 3000 bytes.
    size_t size = 0;
    while (next(4) != 0) size += next(2000);
    ASSERT_TRUE(test_support::write_file(
        dir.file(dirs[next(dirs.size())] + "/f" + std::to_string(f)),
        std::string(size, static_cast<char>('a' + f % 26))));
  }
  expect_create_like_one_thread(dir, {}, "-C src .");
  const std::string archive = dir.file("one.out");
  for (const char* threads : {"--threads=1", "--threads=8"}) {
    const std::string out = dir.file(std::string("x") + threads);
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    const command_result r = test_support::run_command(
        {test_support::stowel_path(), threads, "-xf", archive, "-C", out});
    EXPECT_EQ(r.exit_status, 0) << r.err;
  }
  const std::string tree = extract_tree::describe(dir.file("x--threads=1"));
  EXPECT_GT(tree.size(), 20000u);
  EXPECT_EQ(extract_tree::describe(dir.file("x--threads=8")), tree);
}

// With few descriptors allowed (the workers and the directories held for
// them would take some the walk and the writer need), the archive and the
// messages are still those of one thread.
TEST(StowelParallelCreate, FewDescriptorsGiveTheSameArchive) {
  temp_dir dir;
  make_source_tree(dir);
  const command_result one =
      create(dir, "one.out", {"--threads=1"}, "-C src t", "ulimit -n 14; ");
  const command_result eight =
      create(dir, "eight.out", {"--threads=8"}, "-C src t", "ulimit -n 14; ");
  EXPECT_EQ(one.exit_status, 0) << one.err;
  EXPECT_EQ(eight.exit_status, 0) << eight.err;
  EXPECT_EQ(eight.err, one.err);
  EXPECT_TRUE(test_support::read_file(dir.file("eight.out")) ==
              test_support::read_file(dir.file("one.out")))
      << "the archives differ";
}

// A symbolic link back up the tree, followed with -L, is reported in the
// middle of the walk: entries before it are written before the message.
TEST(StowelParallelCreate, WalkMessagesKeepTheirPlace) {
  temp_dir dir;
  make_source_tree(dir);
  ASSERT_EQ(symlink("..", dir.file("src/t/d7/up").c_str()), 0);
  expect_create_like_one_thread(dir, {"-v", "-L"}, "-C src t", 1);
  const command_result r =
      create(dir, "x.out", {"-v", "-L", "--threads=8"}, "-C src t");
  const size_t message = r.err.find("t/d7/up: Couldn't visit directory");
  ASSERT_NE(message, std::string::npos) << r.err;
  EXPECT_NE(r.err.rfind("a t/d7/f", message), std::string::npos);
}

// Hard links the new cpio format holds back until their last name (or the
// end) come out with their data, also when the walk has left their
// directory long before; they were missing ("could not open file").
TEST(StowelParallelCreate, HeldBackLinksKeepTheirData) {
  temp_dir dir;
  ASSERT_EQ(mkdir(dir.file("a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("a/b").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("a/c").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("other").c_str(), 0755), 0);
  ASSERT_TRUE(test_support::write_file(dir.file("a/b/f"), "hello\n"));
  ASSERT_EQ(link(dir.file("a/b/f").c_str(), dir.file("other/g").c_str()), 0);
  ASSERT_TRUE(test_support::write_file(dir.file("a/b/x"), "both\n"));
  ASSERT_EQ(link(dir.file("a/b/x").c_str(), dir.file("a/c/y").c_str()), 0);
  expect_create_like_one_thread(dir, {"--format=newc"}, "a");
  for (const char* threads : {"--threads=1", "--threads=8"}) {
    SCOPED_TRACE(threads);
    ASSERT_EQ(create(dir, "n.cpio", {"--format=newc", threads}, "a")
                  .exit_status,
              0);
    const command_result f = test_support::run_command(
        {test_support::stowel_path(), "-xOf", dir.file("n.cpio"), "a/b/f"});
    EXPECT_EQ(f.out, "hello\n") << f.err;
    const command_result y = test_support::run_command(
        {test_support::stowel_path(), "-xOf", dir.file("n.cpio"), "a/c/y"});
    EXPECT_EQ(y.out, "both\n") << y.err;
  }
}

// A file that holds less than its size says (as many files under /sys do)
// is padded with the same message and status as with one thread.
TEST(StowelParallelCreate, ShrunkFileIsReportedAsWithOneThread) {
  const std::string dir_name = "/sys/devices/system/cpu";
  struct stat s;
  std::string content;
  if (stat((dir_name + "/online").c_str(), &s) != 0 || s.st_size < 100 ||
      !test_support::try_read_file(dir_name + "/online", &content) ||
      content.size() >= static_cast<size_t>(s.st_size))
    GTEST_SKIP() << dir_name << "/online is absent or holds its whole size";
  temp_dir dir;
  expect_create_like_one_thread(dir, {"--format=ustar"},
                                "-C " + dir_name + " online", 1);
  const command_result r =
      create(dir, "x.out", {"--format=ustar", "--threads=8"},
             "-C " + dir_name + " online");
  EXPECT_NE(r.err.find("online: File shrank by "), std::string::npos)
      << r.err;
}

}  // namespace
