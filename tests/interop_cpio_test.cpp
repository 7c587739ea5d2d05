// cpio archives GNU cpio writes (bin in both byte orders, odc, newc, crc)
// extract with pellam -i and stowel -x to the tree they were made from, and
// the archives pellam writes (odc, newc, ustar) extract with GNU cpio and
// GNU tar to that tree: contents, modes, owners, mtimes, symbolic links,
// FIFOs, empty files and hard links sharing an inode. Pass-through
// reproduces the tree too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "extract_tree.h"
#include "test_support.h"

namespace {

using test_support::have_program;
using test_support::pellam_path;
using test_support::read_file;
using test_support::run_command;
using test_support::run_shell;
using test_support::stowel_path;
using test_support::temp_dir;
using test_support::write_file;

void make_file(const std::string& path, const std::string& data, mode_t mode,
               time_t mtime) {
  ASSERT_TRUE(write_file(path, data, mode));
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  const timespec t[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

// Sizes around every padding boundary, links of two and three names, and
// names a shell would trip over.
void make_tree(const std::string& src) {
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((src + "/dir").c_str(), 0750), 0);
  ASSERT_EQ(mkdir((src + "/dir/sub").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((src + "/empty-dir").c_str(), 0755), 0);
  const std::string sizes[] = {"", "1", "12", "123", "1234", "12345"};
  for (int i = 0; i < 6; ++i)
    make_file(src + "/dir/s" + std::to_string(i), sizes[i], 0644,
              1500000000 + i);
  make_file(src + "/dir/sub/big", test_support::random_bytes(70001, 3), 0600,
            1400000000);
  make_file(src + "/exec", "#!/bin/sh\n", 0755, 1300000000);
  make_file(src + "/with space and caf\xc3\xa9", "name", 0640, 1200000000);
  make_file(src + "/linked", "shared by two", 0644, 1100000000);
  make_file(src + "/three", "shared by three", 0644, 1100000000);
  ASSERT_EQ(link((src + "/linked").c_str(), (src + "/dir/linked2").c_str()), 0);
  ASSERT_EQ(link((src + "/three").c_str(), (src + "/dir/three2").c_str()), 0);
  ASSERT_EQ(link((src + "/three").c_str(), (src + "/dir/sub/three3").c_str()),
            0);
  ASSERT_EQ(symlink("dir/s5", (src + "/link").c_str()), 0);
  ASSERT_EQ(symlink("no/such/target", (src + "/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0640), 0);
}

// GNU cpio leaves the times of non-empty directories and of symbolic links
// alone, and cpio stores whole seconds.
extract_tree::describe_options comparison() {
  extract_tree::describe_options o;
  o.symlink_times = false;
  o.directory_times = false;
  o.nanoseconds = false;
  return o;
}

std::string describe(const std::string& root) {
  return extract_tree::describe(root, comparison());
}

// Runs a shell command that must succeed.
std::string shell(const std::string& script, const std::string& cwd = "") {
  test_support::command_options o;
  o.cwd = cwd;
  const auto r = run_shell(script, o);
  EXPECT_EQ(r.exit_status, 0) << script << "\n" << r.err;
  return r.out;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// GNU cpio writes its own machine's byte order; the other one is made by
// swapping every header's 16-bit words.
std::string swap_binary_headers(const std::string& in) {
  std::string out = in;
  size_t at = 0;
  while (at + 26 <= out.size()) {
    auto word = [&](size_t i) {
      return static_cast<unsigned>(
                 static_cast<unsigned char>(out[at + 2 * i])) |
             static_cast<unsigned>(
                 static_cast<unsigned char>(out[at + 2 * i + 1]))
                 << 8;
    };
    const size_t namesize = word(10);
    const size_t filesize = (size_t{word(11)} << 16) | word(12);
    const bool is_trailer = out.compare(at + 26, 10, "TRAILER!!!") == 0;
    for (size_t i = 0; i < 13; ++i)
      std::swap(out[at + 2 * i], out[at + 2 * i + 1]);
    at += 26 + namesize + namesize % 2 + filesize + filesize % 2;
    if (is_trailer) break;
  }
  return out;
}

class InteropCpio : public testing::Test {
 protected:
  void SetUp() override {
    if (!have_program("cpio"))
      GTEST_SKIP() << "GNU cpio (cpio) is not installed";
    src = dir.file("src");
    make_tree(src);
    expected = describe(src);
  }
  // Extracts `archive` with the given command line into a fresh directory
  // and returns the tree's description.
  std::string extract(const std::string& command, const std::string& archive) {
    const std::string dst = dir.file("out" + std::to_string(++count));
    EXPECT_EQ(mkdir(dst.c_str(), 0755), 0);
    shell(command + " < " + quoted(archive), dst);
    return describe(dst);
  }

  temp_dir dir;
  std::string src;
  std::string expected;
  int count = 0;
};

TEST_F(InteropCpio, PeerArchivesExtractWithPellamAndStowel) {
  for (const std::string format : {"bin", "odc", "newc", "crc"}) {
    SCOPED_TRACE(format);
    const std::string archive = dir.file("peer." + format);
    // Renumbered inodes: the 16- and 18-bit fields would otherwise cut the
    // real ones and could join unrelated files.
    shell("find . | cpio -o --quiet --renumber-inodes -H " + format + " > " +
              quoted(archive),
          src);
    EXPECT_EQ(extract(quoted(pellam_path()) + " -idm --quiet", archive),
              expected);
    EXPECT_EQ(extract(quoted(stowel_path()) + " -xf -", archive), expected);
    // Both list the same names.
    EXPECT_EQ(
        shell(quoted(pellam_path()) + " -it --quiet < " + quoted(archive)),
        shell("cpio -it --quiet < " + quoted(archive)));
  }
}

TEST_F(InteropCpio, OtherByteOrderBinaryExtracts) {
  const std::string native = dir.file("native.bin");
  shell("find . | cpio -o --quiet --renumber-inodes -H bin > " + quoted(native),
        src);
  const std::string swapped = dir.file("swapped.bin");
  ASSERT_TRUE(write_file(swapped, swap_binary_headers(read_file(native))));
  const auto r = run_command({pellam_path(), "-itv", "-F", swapped});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(extract(quoted(pellam_path()) + " -idm --quiet", swapped),
            expected);
}

TEST_F(InteropCpio, PellamArchivesExtractWithGnuCpio) {
  for (const std::string format : {"odc", "newc"}) {
    SCOPED_TRACE(format);
    const std::string archive = dir.file("ours." + format);
    shell("find . | " + quoted(pellam_path()) + " -o --quiet -H " + format +
              " > " + quoted(archive),
          src);
    EXPECT_EQ(extract("cpio -idm --quiet", archive), expected);
    // stowel writes them too.
    const std::string from_stowel = dir.file("stowel." + format);
    shell(quoted(stowel_path()) + " -cf " + quoted(from_stowel) + " --format " +
              format + " .",
          src);
    EXPECT_EQ(extract("cpio -idm --quiet", from_stowel), expected);
  }
}

TEST_F(InteropCpio, PellamUstarExtractsWithGnuTar) {
  if (!have_program("tar")) GTEST_SKIP() << "GNU tar (tar) is not installed";
  const std::string archive = dir.file("ours.tar");
  // Directories last, so that extracting files into them does not change
  // the times tar has just set.
  shell("find . -depth | " + quoted(pellam_path()) +
            " -o --quiet --format ustar > " + quoted(archive),
        src);
  EXPECT_EQ(extract("tar -xpf -", archive), expected);
}

TEST_F(InteropCpio, PassThroughReproducesTheTree) {
  const std::string dst = dir.file("copy");
  shell("find . | " + quoted(pellam_path()) + " -pdm --quiet " + quoted(dst),
        src);
  EXPECT_EQ(describe(dst), expected);

  // -l links the regular files to their sources instead of copying them.
  const std::string linked = dir.file("linked");
  shell("find . | " + quoted(pellam_path()) + " -pdl --quiet " +
            quoted(linked + "/"),
        src);
  struct stat a {};
  struct stat b {};
  ASSERT_EQ(stat((src + "/dir/s3").c_str(), &a), 0);
  ASSERT_EQ(stat((linked + "/dir/s3").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(read_file(linked + "/exec"), "#!/bin/sh\n");
  struct stat l {};
  ASSERT_EQ(lstat((linked + "/link").c_str(), &l), 0);
  EXPECT_TRUE(S_ISLNK(l.st_mode));
}

}  // namespace
