// Shell archives that stowel writes, run by the real sh (and, for the dump
// variant, the real uudecode), recreate the tree they were made from.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "extract_tree.h"
#include "test_support.h"

namespace {

using test_support::run_command;
using test_support::write_file;

class InteropShar : public test_support::scratch_dir_test {
 protected:
  void SetUp() override {
    scratch_dir_test::SetUp();
    if (!test_support::have_program("sh")) GTEST_SKIP() << "sh is missing";
    ASSERT_EQ(mkdir("src", 0755), 0);
    ASSERT_EQ(mkdir("src/sub", 0750), 0);
    ASSERT_EQ(mkdir("src/sub/deeper", 0755), 0);
    ASSERT_TRUE(write_file("src/text", "one\ntwo\n"));
    ASSERT_TRUE(write_file("src/sub/deeper/x", "X marks\nSHAR_END\n", 0600));
    ASSERT_TRUE(write_file("src/it's a \"name\" $HOME;*", "quoted\n"));
    ASSERT_TRUE(write_file("src/empty", ""));
    ASSERT_EQ(symlink("text", "src/link"), 0);
    ASSERT_EQ(link("src/text", "src/hard"), 0);
    ASSERT_EQ(mkfifo("src/fifo", 0644), 0);
  }

  // Writes the shell archive of src with `format` and runs it in `dir`.
  void make_and_run(const std::string& format, const std::string& dir) {
    test_support::command_options in_src;
    in_src.cwd = work("src");
    const auto c =
        run_command({test_support::stowel_path(), "-c", "--format=" + format,
                     "-f", work(format + ".sh"), "."},
                    in_src);
    ASSERT_EQ(c.exit_status, 0) << c.err;
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    test_support::command_options in_dir;
    in_dir.cwd = work(dir);
    const auto r = run_command({"sh", work(format + ".sh")}, in_dir);
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }

  // Compares the recreated tree with src: the same names, types, contents
  // and link targets, and the same inode for the hard link.
  void expect_same_tree(const std::string& dir, bool with_modes) {
    const auto want = extract_tree::scan(work("src"));
    const auto got = extract_tree::scan(work(dir));
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [name, o] : want) {
      SCOPED_TRACE(name);
      ASSERT_EQ(got.count(name), 1u);
      const auto& g = got.at(name);
      EXPECT_EQ(g.st.st_mode & S_IFMT, o.st.st_mode & S_IFMT);
      EXPECT_EQ(g.content, o.content);
      if (with_modes && !S_ISLNK(o.st.st_mode)) {
        EXPECT_EQ(g.st.st_mode & 07777, o.st.st_mode & 07777);
      }
    }
    EXPECT_EQ(got.at("hard").st.st_ino, got.at("text").st.st_ino);
  }
};

TEST_F(InteropShar, ShRecreatesThePlainArchive) {
  make_and_run("shar", "plain");
  expect_same_tree("plain", false);
}

TEST_F(InteropShar, ShAndUudecodeRecreateTheDump) {
  if (!test_support::have_program("uudecode"))
    GTEST_SKIP() << "uudecode (sharutils) is not installed";
  // Binary content only the dump carries unchanged, in sizes around the
  // 45-byte line.
  for (size_t n : {size_t{1}, size_t{44}, size_t{45}, size_t{46}, size_t{90},
                   size_t{100000}})
    ASSERT_TRUE(write_file(work("src/bin" + std::to_string(n)),
                           test_support::random_bytes(n, 5), 0751));
  make_and_run("shardump", "dump");
  expect_same_tree("dump", true);
  // The link's target kept its own mode: chmod never went through the link.
  struct stat st;
  ASSERT_EQ(stat(work("dump/text").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
