// Hostile and damaged archives through stowel -x: without -P nothing may be
// written outside the extraction directory, whatever the names, links and
// their order; damage gives a clear message and exit status 1 while every
// entry before it is still restored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "extract_tree.h"
#include "test_support.h"

namespace {

using member = test_support::tar_member;
using test_support::command_result;
using test_support::run_command;
using test_support::temp_dir;

const std::string delayed =
    "stowel: Error exit delayed from previous errors.\n";

member file(const std::string& name, const std::string& data) {
  member m;
  m.name = name;
  m.data = data;
  m.mtime = 1000000000;
  return m;
}

member typed(const std::string& name, char type, const std::string& link = "",
             const std::string& data = "") {
  member m;
  m.name = name;
  m.type = type;
  m.linkname = link;
  m.data = data;
  m.mode = type == '2' ? 0777 : 0755;
  m.mtime = 1000000000;
  return m;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The same for a path of any length: element by element from descriptors.
bool exists_walked(const std::string& path) {
  int dir = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  size_t start = 0;
  bool found = dir >= 0;
  while (found) {
    const size_t slash = path.find('/', start);
    const std::string element = path.substr(start, slash - start);
    if (slash == std::string::npos) {
      struct stat st;
      found = fstatat(dir, element.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      break;
    }
    const int next = openat(dir, element.c_str(),
                            O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    dir = next;
    found = dir >= 0;
    start = slash + 1;
  }
  if (dir >= 0) close(dir);
  return found;
}

// A member with its name in a pax record, for names longer than a header.
std::vector<member> long_named(member m) {
  const std::string name = m.name;
  m.name = "placeholder";
  return {
      test_support::tar_pax_member(test_support::tar_pax_record("path", name)),
      m};
}

// A run directory with "out" to extract into and "outside" beside it holding
// one file that no archive may change. Every case runs with the file pool
// and without it (--threads=1).
class Hostile : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(dir_.file("out").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir_.file("outside").c_str(), 0755), 0);
    ASSERT_TRUE(
        test_support::write_file(dir_.file("outside/secret"), "secret"));
    outside_before_ = extract_tree::describe(dir_.file("outside"));
    // An old time, so that a fix-up that reaches it shows.
    const timespec t[2] = {{1500000000, 0}, {1500000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, outside().c_str(), t, 0), 0);
    ASSERT_EQ(stat(outside().c_str(), &outside_dir_), 0);
  }

  std::string outside() const { return dir_.file("outside"); }
  std::string out(const std::string& name = "") const {
    return name.empty() ? dir_.file("out") : dir_.file("out/" + name);
  }

  command_result extract(const std::vector<member>& members,
                         const std::vector<std::string>& options = {}) {
    return extract_bytes(test_support::tar_archive(members), options);
  }

  // Extracts damaged bytes into a fresh "out": the run must end in failure.
  command_result extract_damaged(const std::string& bytes) {
    test_support::remove_tree(out());
    EXPECT_EQ(mkdir(out().c_str(), 0755), 0);
    command_result r = extract_bytes(bytes);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_TRUE(r.err.ends_with(delayed)) << r.err;
    return r;
  }

  command_result extract_bytes(const std::string& bytes,
                               const std::vector<std::string>& options = {}) {
    EXPECT_TRUE(test_support::write_file(dir_.file("a.tar"), bytes));
    std::vector<std::string> argv{test_support::stowel_path(), "-x",
                                  GetParam()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("-f");
    argv.push_back(dir_.file("a.tar"));
    test_support::command_options o;
    o.cwd = out();
    o.env = {"LC_ALL=C"};
    return run_command(argv, o);
  }

  // Nothing outside "out" was created, removed or changed.
  void expect_outside_untouched() {
    EXPECT_EQ(extract_tree::describe(outside()), outside_before_);
    // Nor its own mode and times (directory fix-ups run at the end).
    struct stat now;
    ASSERT_EQ(stat(outside().c_str(), &now), 0);
    EXPECT_EQ(now.st_mode, outside_dir_.st_mode);
    EXPECT_EQ(now.st_mtim.tv_sec, outside_dir_.st_mtim.tv_sec);
    std::string secret;
    EXPECT_TRUE(
        test_support::try_read_file(dir_.file("outside/secret"), &secret));
    EXPECT_EQ(secret, "secret");
    const auto top = extract_tree::scan(dir_.path());
    for (const auto& [name, o] : top) {
      if (name.find('/') != std::string::npos) continue;
      EXPECT_TRUE(name == "out" || name == "outside" || name == "a.tar")
          << "created outside the extraction directory: " << name;
    }
  }

  temp_dir dir_;
  std::string outside_before_;
  struct stat outside_dir_ {};
};

TEST_P(Hostile, DotDotElementsAreRefused) {
  const auto r = extract({file("../escape", "x"), file("a/../../escape2", "x"),
                          file("ok", "fine")});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("../escape: Path contains '..'"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("a/../../escape2: Path contains '..'"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.err.ends_with(delayed)) << r.err;
  EXPECT_TRUE(exists(out("ok")));
  expect_outside_untouched();

  // -P lifts the guard, which shows the guard was what stopped it.
  const auto p = extract({file("../escape", "x")}, {"-P"});
  EXPECT_EQ(p.exit_status, 0) << p.err;
  EXPECT_TRUE(exists(dir_.file("escape")));
  unlink(dir_.file("escape").c_str());
}

TEST_P(Hostile, AbsoluteNamesAreMadeRelativeWithOneWarning) {
  const std::string abs1 = outside() + "/abs1";
  const std::string abs2 = outside() + "/abs2";
  const auto r = extract(
      {file(abs1, "one"), file(abs2, "two"), typed(abs1 + "-hard", '1', abs1)});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "stowel: Removing leading '/' from member names\n");
  std::string data;
  EXPECT_TRUE(test_support::try_read_file(out(abs1.substr(1)), &data));
  EXPECT_EQ(data, "one");
  EXPECT_TRUE(exists(out(abs2.substr(1))));
  // The hard-link target lost its "/" too: the link is to the copy inside.
  struct stat a, h;
  ASSERT_EQ(stat(out(abs1.substr(1)).c_str(), &a), 0);
  ASSERT_EQ(stat(out(abs1.substr(1) + "-hard").c_str(), &h), 0);
  EXPECT_EQ(a.st_ino, h.st_ino);
  expect_outside_untouched();
}

TEST_P(Hostile, PlantedSymlinksCannotRedirectLaterEntries) {
  const auto r = extract({
      typed("a", '2', outside()),  // absolute target
      file("a/x", "through a"),
      typed("b", '2', "../outside"),  // relative target
      file("b/y", "through b"),
      typed("c", '2', outside() + "/secret"),
      file("c", "replaces the link, not its target"),
      typed("deep/", '5'),
      typed("deep/l", '2', "../../outside"),
      file("deep/l/z", "through deep/l"),
  });
  EXPECT_EQ(r.exit_status, 1);
  for (const char* name : {"a/x", "b/y", "deep/l/z"}) {
    EXPECT_NE(
        r.err.find(std::string(name) + ": Cannot extract through symlink"),
        std::string::npos)
        << name << "\n"
        << r.err;
  }
  std::string c;
  EXPECT_TRUE(test_support::try_read_file(out("c"), &c));
  EXPECT_EQ(c, "replaces the link, not its target");
  struct stat st;
  ASSERT_EQ(lstat(out("c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  expect_outside_untouched();
}

TEST_P(Hostile, DirectoryReplacedBySymlinkIsNotWrittenThrough) {
  // The first entries make "d" a checked directory; then it becomes a link
  // to the outside, and later names go through it.
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, std::vector<std::string>{"-U"}}) {
    SCOPED_TRACE(options.empty() ? "plain" : "-U");
    test_support::remove_tree(out());
    ASSERT_EQ(mkdir(out().c_str(), 0755), 0);
    member d = typed("d/", '5');
    d.mode = 0700;
    d.mtime = 100;
    const auto r =
        extract({d, typed("d", '2', outside()), file("d/f", "through d"),
                 typed("d/secret", '1', "d/secret", "overwrite"),
                 typed("e/", '5'), file("e/g", "kept"),
                 typed("e", '2', outside()), file("e/secret", "through e")},
                options);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    expect_outside_untouched();
  }
}

TEST_P(Hostile, HardLinksToOutsideFilesCannotCarryData) {
  const auto r = extract({
      typed("h1", '1', outside() + "/secret", "overwritten 1"),
      typed("h2", '1', "../outside/secret", "overwritten 2"),
      typed("s", '2', outside()),
      typed("h3", '1', "s/secret", "overwritten 3"),
      typed("h4", '1', outside() + "/secret"),
      // A link to a symbolic link that leads out: the data must not follow.
      typed("t", '2', outside() + "/secret"),
      typed("h5", '1', "t", "overwritten 5"),
  });
  EXPECT_EQ(r.exit_status, 1) << r.err;
  // h1 and h4 point at names inside "out" once the "/" is gone, which do not
  // exist there; h2 has a ".." element; h3 goes through a symbolic link;
  // h5 would write through one.
  for (const char* name : {"h1", "h2", "h3", "h4", "h5"}) {
    EXPECT_NE(r.err.find(std::string(name) + ": "), std::string::npos)
        << name << "\n"
        << r.err;
    struct stat st;
    if (lstat(out(name).c_str(), &st) == 0) {
      struct stat secret;
      ASSERT_EQ(stat((outside() + "/secret").c_str(), &secret), 0);
      EXPECT_NE(st.st_ino, secret.st_ino) << name << " links to the outside";
    }
  }
  expect_outside_untouched();
}

// Escapes that the guards already stop, kept so they stay stopped: a chain
// of links that leads out one hop at a time, -U and -k against planted
// links, names longer than PATH_MAX that go through a link made deep down,
// and names written for another system (drive letters and backslashes are
// ordinary characters here, so they stay inside).
TEST_P(Hostile, MoreEscapeAttemptsStayInside) {
  std::string deep;
  for (int i = 0; i < 45; ++i) deep += std::string(99, 'q') + "/";  // 4500
  std::vector<member> past_path_max =
      long_named(typed(deep + "L", '2', outside()));
  for (member& m : long_named(file(deep + "L/secret", "deep")))
    past_path_max.push_back(m);
  struct escape_case {
    const char* label;
    std::vector<member> members;
    std::vector<std::string> options;
    std::vector<std::string> inside;  // names that must exist in "out"
  };
  const escape_case cases[] = {
      {"symlink chain",
       {typed("c1", '2', "c2"), typed("c2", '2', "c3"),
        typed("c3", '2', "../outside"), file("c1/secret", "through a chain"),
        typed("h", '1', "c1/secret", "through a chain")},
       {},
       {"c1", "c2", "c3"}},
      {"-U replaces links, never what they point to",
       {typed("u", '2', outside()), file("u/secret", "through u"),
        typed("v", '2', outside() + "/secret"), file("v", "replaced")},
       {"-U"},
       {"u/secret", "v"}},
      {"-k keeps links and still guards below them",
       {typed("k", '2', outside()), file("k", "kept?"),
        file("k/secret", "through k")},
       {"-k"},
       {"k"}},
      {"past PATH_MAX", past_path_max, {}, {deep + "L"}},
      // Drive letters and UNC prefixes go like a leading "/"; a backslash
      // is an ordinary character of a name.
      {"names of another system",
       {file("..\\..\\outside\\secret", "w"), file("C:\\secret", "w"),
        file("c:/secret2", "w"), file("\\\\server\\share\\secret", "w")},
       {},
       {"..\\..\\outside\\secret", "secret", "secret2",
        "server\\share\\secret"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test_support::remove_tree(out());
    ASSERT_EQ(mkdir(out().c_str(), 0755), 0);
    extract(c.members, c.options);
    {
      const test_support::in_directory inside(out());
      for (const auto& name : c.inside)
        EXPECT_TRUE(exists_walked(name)) << name;
    }
    expect_outside_untouched();
  }
}

// As root with -p, an archive makes a character device and then a hard link
// with data to it. The device must not even be opened (a tape rewinds, a
// watchdog arms, a terminal becomes the controlling one): the link's target
// is examined before anything is linked or opened.
TEST_P(Hostile, DeviceBehindAHardLinkIsNeverOpened) {
  if (geteuid() != 0) GTEST_SKIP() << "device nodes need the super-user";
  member dev = typed("dev", '3');
  dev.devmajor = 1;  // the null device: harmless if the test fails
  dev.devminor = 3;
  dev.mode = 0666;
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, out().c_str(), IN_OPEN), 0);
  const auto r = extract({dev, typed("link", '1', "dev", "data")}, {"-p"});
  struct stat st;
  if (lstat(out("dev").c_str(), &st) != 0)
    GTEST_SKIP() << "this container may not make device nodes: " << r.err;
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "link: Can't create 'link'\n" + delayed);
  EXPECT_FALSE(exists(out("link")));
  alignas(inotify_event) char events[4096];
  const ssize_t got = read(watch, events, sizeof events);
  for (ssize_t at = 0; at < got;) {
    const auto* ev = reinterpret_cast<const inotify_event*>(events + at);
    EXPECT_EQ(ev->len, 0u) << "opened " << ev->name;
    at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
  }
  close(watch);
}

// As root with -p --no-same-owner the owner is not restored, so set-user-ID
// and set-group-ID bits that would make the objects act for root go, on
// directories as on files. Restoring the owner keeps them.
TEST_P(Hostile, SetIdBitsFollowTheOwnerOnDirectoriesToo) {
  if (geteuid() != 0) GTEST_SKIP() << "owners are restored by the super-user";
  member d = typed("sdir/", '5');
  d.mode = 06755;
  d.uid = 12345;
  d.gid = 12345;
  member f = file("sfile", "x");
  f.mode = 06755;
  f.uid = 12345;
  f.gid = 12345;
  auto r = extract({d, f}, {"-p", "--no-same-owner"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(lstat(out("sdir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(lstat(out("sfile").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  test_support::remove_tree(out());
  ASSERT_EQ(mkdir(out().c_str(), 0755), 0);
  r = extract({d, f}, {"-p"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  ASSERT_EQ(lstat(out("sdir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 06755u);
  EXPECT_EQ(st.st_uid, 12345u);
  ASSERT_EQ(lstat(out("sfile").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 06755u);
}

// 32 extended headers, then one more whose body is a whole header block
// naming "hidden", then "visible". GNU tar and Python's tarfile show only
// "visible"; so must stowel, in its listing and on disk.
TEST_P(Hostile, NoEntryHidesBeyondTheSpecialHeaderLimit) {
  std::vector<member> members;
  for (int i = 0; i < 32; ++i)
    members.push_back(test_support::tar_pax_member(""));
  members.push_back(test_support::tar_pax_member(
      test_support::tar_header(file("hidden", ""))));
  members.push_back(file("visible", "v"));
  const std::string bytes = test_support::tar_archive(members);
  const auto r = extract_bytes(bytes);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "stowel: Too many special headers\n" + delayed);
  EXPECT_FALSE(exists(out("hidden")));
  std::string data;
  EXPECT_TRUE(test_support::try_read_file(out("visible"), &data));
  EXPECT_EQ(data, "v");

  const auto ours =
      run_command({test_support::stowel_path(), "-tf", dir_.file("a.tar")});
  EXPECT_EQ(ours.out, "visible\n");
  if (test_support::have_program("tar")) {
    const auto gnu = run_command({"tar", "-tf", dir_.file("a.tar")});
    EXPECT_EQ(gnu.out, ours.out) << gnu.err;
  }
  if (test_support::have_program("python3")) {
    const auto py =
        run_command({"python3", "-c",
                     "import sys, tarfile\n"
                     "for n in tarfile.open(sys.argv[1]).getnames(): print(n)",
                     dir_.file("a.tar")});
    EXPECT_EQ(py.out, ours.out) << py.err;
  }
}

// Two intact files; each case adds damage after them.
std::string leading_files() {
  return test_support::tar_entry(file("a", "first")) +
         test_support::tar_entry(file("b", std::string(3000, 'b')));
}

TEST_P(Hostile, DamagedArchivesKeepWhatCameBefore) {
  struct damage_case {
    const char* label;
    std::string bytes;
    const char* message;  // part of the error text
  };
  std::string bad_header = test_support::tar_header(file("c", "third"));
  bad_header[148] ^= 7;
  const std::string whole_c =
      test_support::tar_entry(file("c", std::string(5000, 'c')));
  const damage_case cases[] = {
      {"truncated data", leading_files() + whole_c.substr(0, 512 + 1000), ""},
      {"truncated header", leading_files() + whole_c.substr(0, 300), ""},
      {"bad checksum", leading_files() + bad_header + std::string(1024, '\0'),
       "Damaged tar archive"},
      {"garbage", leading_files() + test_support::random_bytes(4096, 3), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto r = extract_damaged(c.bytes);
    EXPECT_GT(r.err.size(), delayed.size() + 10) << "no message: " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    std::string data;
    EXPECT_TRUE(test_support::try_read_file(out("a"), &data));
    EXPECT_EQ(data, "first");
    EXPECT_TRUE(test_support::try_read_file(out("b"), &data));
    EXPECT_EQ(data, std::string(3000, 'b'));
  }
}

TEST_P(Hostile, TruncatedGzipKeepsWhatCameBefore) {
  if (!test_support::have_program("gzip")) GTEST_SKIP() << "gzip not installed";
  const std::string tar = test_support::tar_archive(
      {file("a", "first"), file("b", test_support::random_bytes(200000, 9))});
  ASSERT_TRUE(test_support::write_file(dir_.file("plain.tar"), tar));
  const auto z = run_command({"gzip", "-kn", dir_.file("plain.tar")});
  ASSERT_EQ(z.exit_status, 0) << z.err;
  std::string gz = test_support::read_file(dir_.file("plain.tar.gz"));
  gz.resize(gz.size() / 2);
  const auto r = extract_bytes(gz);
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_TRUE(r.err.ends_with(delayed)) << r.err;
  EXPECT_GT(r.err.size(), delayed.size() + 10) << "no message: " << r.err;
  std::string data;
  EXPECT_TRUE(test_support::try_read_file(out("a"), &data));
  EXPECT_EQ(data, "first");
}

// An archive that ends inside a member (a cut-off download) leaves that
// file with exactly the bytes that arrived: not extended to the declared
// size, and without the member's mode and time, so that nothing takes it
// for whole. Earlier members are intact.
TEST_P(Hostile, CutOffMemberKeepsExactlyWhatArrived) {
  const std::string data = test_support::random_bytes(300000, 11);
  member cut = file("cut", data);
  cut.mode = 0751;
  struct cut_case {
    const char* label;
    std::string bytes;
    bool is_exact;  // the archive holds the prefix as it arrives on disk
  };
  std::vector<cut_case> cases;
  // Declared far larger than what follows the header.
  member huge = cut;
  huge.size = int64_t{4} << 30;
  cases.push_back({"tar",
                   leading_files() + test_support::tar_header(huge) +
                       data.substr(0, 123457),
                   true});
  if (test_support::have_program("gzip")) {
    ASSERT_TRUE(test_support::write_file(
        dir_.file("whole.tar"), leading_files() + test_support::tar_entry(cut) +
                                    test_support::tar_end_marker()));
    const auto z = run_command({"gzip", "-kn", dir_.file("whole.tar")});
    ASSERT_EQ(z.exit_status, 0) << z.err;
    std::string gz = test_support::read_file(dir_.file("whole.tar.gz"));
    gz.resize(gz.size() / 2);
    cases.push_back({"tgz", gz, false});
  }
  const mode_t mask = umask(0);
  umask(mask);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    extract_damaged(c.bytes);
    std::string got;
    ASSERT_TRUE(test_support::try_read_file(out("cut"), &got));
    if (c.is_exact) {
      EXPECT_EQ(got.size(), 123457u);
    } else {
      EXPECT_GT(got.size(), 0u);
      EXPECT_LT(got.size(), data.size());
    }
    EXPECT_TRUE(got == data.substr(0, got.size())) << "not a prefix";
    struct stat st;
    ASSERT_EQ(stat(out("cut").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(got.size()));
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
    EXPECT_NE(st.st_mtime, 1000000000);
    ASSERT_EQ(stat(out("b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
  }
}

TEST_P(Hostile, TheArchiveItselfIsNeverOverwritten) {
  // Even with -P, which allows the ".." that reaches it.
  const std::string bytes = test_support::tar_archive(
      {file("../a.tar", "clobbered"), file("ok", "fine")});
  const auto r = extract_bytes(bytes, {"-P"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "../a.tar: Refusing to overwrite archive\n" + delayed);
  EXPECT_EQ(test_support::read_file(dir_.file("a.tar")), bytes);
  EXPECT_TRUE(exists(out("ok")));
}

INSTANTIATE_TEST_SUITE_P(Threads, Hostile,
                         ::testing::Values("--threads=1", "--threads=8"));

}  // namespace
