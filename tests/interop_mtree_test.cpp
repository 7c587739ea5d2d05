// Mtree manifests against NetBSD's mtree: one that stowel writes,
// digests included, verifies the tree it describes (and a changed file
// fails the check); one that mtree writes is read back by us. A hostile
// manifest cannot make stowel -x write outside its target.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "extract_tree.h"
#include "test_support.h"

namespace {

using test_support::run_command;
using test_support::write_file;

class InteropMtree : public test_support::scratch_dir_test {
 protected:
  void make_tree() {
    ASSERT_EQ(mkdir("tree", 0755), 0);
    ASSERT_EQ(mkdir("tree/sub dir", 0700), 0);
    ASSERT_TRUE(write_file("tree/a", "alpha\n"));
    ASSERT_TRUE(write_file("tree/sub dir/b=c#d", std::string(100000, 'b')));
    ASSERT_TRUE(write_file("tree/empty", ""));
    ASSERT_TRUE(
        write_file("tree/bin", test_support::random_bytes(4097, 9), 0600));
    ASSERT_EQ(symlink("a", "tree/link"), 0);
    ASSERT_EQ(link("tree/a", "tree/hard"), 0);
  }

  test_support::command_result stowel(const std::vector<std::string>& args,
                                      const std::string& cwd) {
    std::vector<std::string> argv{test_support::stowel_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::command_options o;
    o.cwd = cwd;
    return run_command(argv, o);
  }
};

TEST_F(InteropMtree, NetbsdMtreeVerifiesOurManifest) {
  if (!test_support::have_program("mtree"))
    GTEST_SKIP() << "NetBSD mtree (mtree-netbsd) is not installed";
  make_tree();
  const auto c = stowel({"-c", "--format=mtree",
                         "--options=mtree:md5,mtree:sha1,mtree:sha256,"
                         "mtree:sha384,mtree:sha512,mtree:rmd160,mtree:cksum",
                         "-f", work("spec"), "."},
                        work("tree"));
  ASSERT_EQ(c.exit_status, 0) << c.err;
  const std::string spec = test_support::read_file(work("spec"));
  ASSERT_NE(spec.find("sha512digest="), std::string::npos) << spec;
  const auto ok =
      run_command({"mtree", "-f", work("spec"), "-p", work("tree")});
  EXPECT_EQ(ok.exit_status, 0) << ok.out << ok.err << spec;

  // Same size, same time to the second, other bytes: only the digests can
  // tell.
  struct stat before;
  ASSERT_EQ(stat(work("tree/bin").c_str(), &before), 0);
  std::string changed = test_support::read_file(work("tree/bin"));
  changed[100] ^= 1;
  ASSERT_TRUE(write_file(work("tree/bin"), changed, 0600));
  const timespec t[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, work("tree/bin").c_str(), t, 0), 0);
  const auto bad =
      run_command({"mtree", "-f", work("spec"), "-p", work("tree")});
  EXPECT_NE(bad.exit_status, 0) << bad.out;
  EXPECT_NE((bad.out + bad.err).find("bin"), std::string::npos)
      << bad.out << bad.err;
}

TEST_F(InteropMtree, WeReadNetbsdMtreeManifests) {
  if (!test_support::have_program("mtree"))
    GTEST_SKIP() << "NetBSD mtree (mtree-netbsd) is not installed";
  make_tree();
  const auto m = run_command({"mtree", "-c", "-K",
                              "sha256digest,uid,gid,mode,size,link,type", "-p",
                              work("tree")});
  ASSERT_EQ(m.exit_status, 0) << m.err;
  // NetBSD starts with comments of its own; "#mtree" is what marks the
  // format for us.
  ASSERT_TRUE(write_file("spec", "#mtree\n" + m.out));
  const auto list = stowel({"-tf", work("spec")}, work("tree"));
  EXPECT_EQ(list.exit_status, 0) << list.err;
  std::vector<std::string> names;
  for (size_t at = 0; at < list.out.size();) {
    const size_t nl = list.out.find('\n', at);
    names.push_back(list.out.substr(at, nl - at));
    at = nl + 1;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{".", "a", "bin", "empty", "hard", "link",
                                      "sub dir", "sub dir/b=c#d"}));

  // Its relative names, escapes and /set defaults lead to the right files:
  // an archive made from the manifest holds their data.
  const auto c =
      stowel({"-cf", work("from-spec.tar"), "@" + work("spec")}, work("tree"));
  ASSERT_EQ(c.exit_status, 0) << c.err;
  ASSERT_EQ(mkdir("out", 0755), 0);
  const auto x = stowel({"-xf", work("from-spec.tar")}, work("out"));
  ASSERT_EQ(x.exit_status, 0) << x.err;
  EXPECT_EQ(test_support::read_file(work("out/sub dir/b=c#d")),
            std::string(100000, 'b'));
  EXPECT_EQ(test_support::read_file(work("out/bin")),
            test_support::read_file(work("tree/bin")));
}

// Extraction treats a manifest like any archive: ".." in names, and a
// symbolic link followed by a name through it, stay inside. (A line cannot
// start with "/": an absolute name is a syntax error.)
TEST_F(InteropMtree, HostileManifestStaysInsideTheTarget) {
  ASSERT_TRUE(write_file("payload", "payload"));
  const std::string spec =
      "#mtree\n"
      "../up type=file contents=" +
      work("payload") +
      "\n"
      "a/../../up2 type=file contents=" +
      work("payload") +
      "\n"
      "esc type=link link=" +
      outside() +
      "\n"
      "esc/through type=file contents=" +
      work("payload") +
      "\n"
      "..\n..\n..\n"
      "fine type=file contents=" +
      work("payload") + "\n";
  ASSERT_TRUE(write_file("evil.mtree", spec));
  ASSERT_EQ(mkdir("out", 0755), 0);
  const auto x = stowel({"-xf", work("evil.mtree")}, work("out"));
  EXPECT_EQ(x.exit_status, 1) << x.err;
  EXPECT_TRUE(extract_tree::scan(outside()).empty());
  const auto tree = extract_tree::scan(work("out"));
  EXPECT_EQ(test_support::read_file(work("out/fine")), "payload");
  for (const auto& [name, o] : tree)
    EXPECT_EQ(name.find(".."), std::string::npos) << name;
  for (const auto& [name, o] : extract_tree::scan(root().path())) {
    const bool inside = name.starts_with("work") || name == "outside";
    EXPECT_TRUE(inside) << name;
  }
}

}  // namespace
