// The extraction example of docs/library.md, built from the page itself
// (tests/CMakeLists.txt): readers copy it as the safe way to unpack an
// archive they do not trust, so it runs here on a hostile one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "test_support.h"

namespace {

using test_support::tar_member;

// Puts together a tar archive whose members point outside the working directory, runs the built
// example program on it from there, and checks both its messages and what is on disk afterwards.
// The helper below makes regular-file members, one of which the test turns into a hard link.
// Member order matters: lnk has to come before the member whose path goes through it.
tar_member file(const std::string& path, const std::string& data) {
  tar_member m;
  // An absolute name longer than the name field goes into the prefix.
  const size_t slash = path.rfind('/');
  if (path.size() > 100 && slash != std::string::npos) {
    m.prefix = path.substr(0, slash);
    m.name = path.substr(slash + 1);
  } else {
    m.name = path;
  }
  m.data = data;
  m.mtime = 1000000000;
  return m;
}

// lstat looks at the name itself, so even a dangling symbolic link counts as existing.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(DocsExamples, ExtractionExampleRefusesWhatLeadsOutside) {
  test_support::temp_dir dir;
  const std::string work = dir.file("work");
  const std::string outside = dir.file("outside");
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  tar_member link;
  link.name = "lnk";
  // Type '2' is a symbolic link in tar; if it were followed, lnk/through.txt would land in
  // outside.
  link.type = '2';
  link.linkname = outside;
  tar_member hard = file("hard", "");
  hard.type = '1';
  hard.linkname = outside + "/target";
  ASSERT_TRUE(test_support::write_file(outside + "/target", "precious"));
  ASSERT_TRUE(test_support::write_file(
      dir.file("evil.tar"),
      test_support::tar_archive({file(outside + "/abs.txt", "absolute"),
                                 file("../up.txt", "dotdot"), link,
                                 file("lnk/through.txt", "through"), hard,
                                 file("ok.txt", "fine")})));

  test_support::command_options o;
  o.cwd = work;
  const auto r = test_support::run_command(
      {test_support::bin_dir() + "/doc_examples/library_extract_example",
       dir.file("evil.tar")},
      o);
  EXPECT_EQ(r.exit_status, 1) << r.err;
  // Just the end of the message is matched, since the member's name holds the scratch directory's
  // path.
  EXPECT_NE(r.err.find(": Path is absolute\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("../up.txt: Path contains '..'\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("lnk/through.txt: Cannot extract through symlink lnk\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("hard: Hard-link target is absolute\n"),
            std::string::npos)
      << r.err;
  // ok.txt is the last member, so its presence shows that the refusals before it did not end the
  // extraction.
  EXPECT_EQ(test_support::read_file(work + "/ok.txt"), "fine");
  EXPECT_FALSE(exists(outside + "/abs.txt"));
  EXPECT_FALSE(exists(dir.file("up.txt")));
  EXPECT_FALSE(exists(outside + "/through.txt"));
  EXPECT_FALSE(exists(work + "/hard"));
  EXPECT_EQ(test_support::read_file(outside + "/target"), "precious");
}

}  // namespace
