// stowel -x with the disk writer's file pool: the tree, the messages and the
// exit status are those of --threads=1, on a tree of many small files as the
// benchmark makes, and when the pool's writes fail.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
