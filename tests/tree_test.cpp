// The directory tree walker: result sequences, paths, symbolic links and
// loops, depth beyond PATH_MAX under a tight descriptor limit, unreadable
// directories and the fatal stop.
#include "tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

enum class follow { none, physical, logical };

// One line per result: "item PATH", "entered PATH", "left", "error PATH
// ERRNO", "fatal", "done".
std::vector<std::string> walk(const char* start, follow policy,
                              int max_depth = INT_MAX) {
  std::vector<std::string> log;
  tree_ptr t(tree_open(start));
  if (!t) {
    log.push_back("open failed");
    return log;
  }
  for (;;) {
    const int r = tree_next(t.get());
    const std::string path = tree_current_path(t.get());
    switch (r) {
    case TREE_DONE: log.push_back("done"); return log;
    case TREE_ENTERED: log.push_back("entered " + path); continue;
    case TREE_LEFT: log.push_back("left"); continue;
    case TREE_FATAL: log.push_back("fatal"); return log;
    case TREE_DIR_ERROR:
      log.push_back("error " + path + " " + std::strerror(tree_errno(t.get())));
      continue;
    case TREE_ITEM: break;
    default: log.push_back("unexpected " + std::to_string(r)); return log;
    }
    log.push_back("item " + path);
    if (tree_current_depth(t.get()) >= max_depth) continue;
    if (policy == follow::physical && tree_current_is_physical_dir(t.get()))
      tree_descend(t.get());
    if (policy == follow::logical && tree_current_is_dir(t.get()))
      tree_descend(t.get());
  }
}

using test_support::in_directory;

std::string cwd() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) != nullptr ? buf : "(unknown)";
}

size_t open_fd_count() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

void make_dir(const std::string& p) {
  ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << p;
}
void make_file(const std::string& p) {
  ASSERT_TRUE(test_support::write_file(p, "x")) << p;
}
void make_link(const std::string& target, const std::string& p) {
  ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0) << p;
}

// Sorts the lines in [first, last) so that listings in directory order can
// be compared with a fixed expectation.
std::vector<std::string> sorted_between(std::vector<std::string> v,
                                        size_t first, size_t last) {
  if (last <= v.size() && first <= last)
    std::sort(v.begin() + static_cast<std::ptrdiff_t>(first),
              v.begin() + static_cast<std::ptrdiff_t>(last));
  return v;
}

TEST(TreeWalk, RegularFile) {
  test_support::temp_dir tmp;
  make_file(tmp.file("f"));
  in_directory here(tmp.path());
  const std::vector<std::string> want = {"item f", "left", "done"};
  EXPECT_EQ(walk("f", follow::physical), want);
}

TEST(TreeWalk, DirectoryWithFiles) {
  test_support::temp_dir tmp;
  make_dir(tmp.file("d"));
  make_file(tmp.file("d/f"));
  make_file(tmp.file("d/g"));
  in_directory here(tmp.path());
  const std::vector<std::string> want = {
      "item d", "entered d", "item d/f", "item d/g", "left", "left", "done"};
  EXPECT_EQ(sorted_between(walk("d", follow::physical), 2, 4), want);
  // Without descending only the start is reported.
  const std::vector<std::string> flat = {"item d", "left", "done"};
  EXPECT_EQ(walk("d", follow::none), flat);
}

// Depth first in pre-order: once a directory is reported and descended
// into, everything below it comes before its next sibling, whatever order
// the system lists names in.
TEST(TreeWalk, SubtreesFollowTheirDirectoryAtOnce) {
  test_support::temp_dir tmp;
  for (const char* d : {"d", "d/a", "d/a/deep", "d/b", "d/c"})
    make_dir(tmp.file(d));
  for (const char* f : {"d/a/x", "d/a/deep/y", "d/b/z", "d/f", "d/g", "d/h"})
    make_file(tmp.file(f));
  in_directory here(tmp.path());
  const std::vector<std::string> log = walk("d", follow::physical);
  ASSERT_EQ(log.back(), "done");
  std::vector<std::string> inside;  // the directories entered, innermost last
  size_t items = 0;
  for (size_t i = 0; i + 1 < log.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(log));
    const std::string& line = log[i];
    if (line.rfind("entered ", 0) == 0) {
      inside.push_back(line.substr(8));
    } else if (line == "left") {
      if (!inside.empty()) inside.pop_back();
    } else if (line.rfind("item ", 0) == 0) {
      ++items;
      const std::string path = line.substr(5);
      if (!inside.empty()) {
        EXPECT_EQ(path.rfind(inside.back() + "/", 0), 0u);
      }
      struct stat st;
      ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
      // A directory is entered right after it is reported.
      if (S_ISDIR(st.st_mode)) {
        EXPECT_EQ(log[i + 1], "entered " + path);
      }
    }
  }
  EXPECT_EQ(items, 11u);
  EXPECT_EQ(cwd(), tmp.path());
}

// The listing's type of each item, also for the names set aside while a
// subdirectory is walked and in sorted listings; none for the start path.
TEST(TreeWalk, ListedTypesSurviveTheListingSetAside) {
  test_support::temp_dir tmp;
  for (const char* d : {"d", "d/a", "d/b", "d/c"}) make_dir(tmp.file(d));
  for (const char* f : {"d/f", "d/g", "d/h", "d/a/x"}) make_file(tmp.file(f));
  ASSERT_EQ(symlink("f", tmp.file("d/l").c_str()), 0);
  in_directory here(tmp.path());
  for (tree_order order : {TREE_ORDER_NONE, TREE_ORDER_NAME}) {
    SCOPED_TRACE(order);
    tree_ptr t(tree_open("d"));
    ASSERT_TRUE(t);
    tree_set_order(t.get(), order);
    int items = 0;
    int typed = 0;
    for (int r; (r = tree_next(t.get())) != TREE_DONE;) {
      ASSERT_NE(r, TREE_FATAL);
      if (r != TREE_ITEM) continue;
      ++items;
      const std::string path = tree_current_path(t.get());
      const int listed = tree_current_listed_type(t.get());
      if (path == "d") {
        EXPECT_EQ(listed, DT_UNKNOWN);
      } else if (listed != DT_UNKNOWN) {  // the file system may give none
        ++typed;
        struct stat st;
        ASSERT_EQ(lstat(tree_current_access_path(t.get()), &st), 0) << path;
        const int want = S_ISDIR(st.st_mode)   ? DT_DIR
                         : S_ISLNK(st.st_mode) ? DT_LNK
                                               : DT_REG;
        EXPECT_EQ(listed, want) << path;
      }
      if (tree_current_is_physical_dir(t.get())) tree_descend(t.get());
    }
    EXPECT_EQ(items, 9);
    // A file system gives types for every name or for none.
    if (typed != 0) {
      EXPECT_EQ(typed, 8);
    }
  }
}

TEST(TreeWalk, NestedDirectoriesEnterAfterListing) {
  test_support::temp_dir tmp;
  make_dir(tmp.file("d"));
  make_dir(tmp.file("d/s"));
  make_file(tmp.file("d/s/x"));
  in_directory here(tmp.path());
  const std::vector<std::string> want = {
      "item d", "entered d", "item d/s", "entered d/s", "item d/s/x",
      "left",   "left",      "left",     "done"};
  EXPECT_EQ(walk("d", follow::physical), want);
  EXPECT_EQ(cwd(), tmp.path());
}

TEST(TreeWalk, StartPathWithSlashesReturnsToStart) {
  test_support::temp_dir tmp;
  make_dir(tmp.file("a"));
  make_dir(tmp.file("a/b"));
  make_dir(tmp.file("a/b/c"));
  make_file(tmp.file("a/b/c/x"));
  in_directory here(tmp.path());
  const std::vector<std::string> want = {
      "item a/b/c", "entered a/b/c", "item a/b/c/x", "left", "left", "done"};
  EXPECT_EQ(walk("a/b/c//", follow::physical), want);
  // ".." from a/b/c leads only to a/b; the start's saved descriptor fixes it.
  EXPECT_EQ(cwd(), tmp.path());
}

TEST(TreeWalk, RootNamesGetOneSlash) {
  test_support::temp_dir tmp;
  in_directory here(tmp.path());
  const std::vector<std::string> log = walk("/", follow::physical, 1);
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0], "item /");
  EXPECT_EQ(log[1], "entered /");
  size_t items = 0;
  for (size_t i = 2; i + 2 < log.size(); ++i) {
    if (log[i].rfind("item ", 0) != 0) continue;
    ++items;
    EXPECT_EQ(log[i][5], '/') << log[i];
    EXPECT_NE(log[i][6], '/') << log[i];
  }
  EXPECT_GT(items, 0u);
  EXPECT_EQ(log.back(), "done");
  EXPECT_EQ(cwd(), tmp.path());
}

TEST(TreeWalk, SymbolicLinkToDirectoryOnlyWhenAsked) {
  test_support::temp_dir tmp;
  make_dir(tmp.file("d"));
  make_dir(tmp.file("d/real"));
  make_file(tmp.file("d/real/in"));
  make_link("real", tmp.file("d/link"));
  in_directory here(tmp.path());

  // The link's own kind, as a physical walk sees it.
  {
    tree_ptr t(tree_open("d/link"));
    ASSERT_TRUE(t);
    ASSERT_EQ(tree_next(t.get()), TREE_ITEM);
    EXPECT_EQ(tree_current_is_physical_link(t.get()), 1);
    EXPECT_EQ(tree_current_is_physical_dir(t.get()), 0);
    EXPECT_EQ(tree_current_is_dir(t.get()), 1);
    ASSERT_NE(tree_current_lstat(t.get()), nullptr);
    EXPECT_TRUE(S_ISLNK(tree_current_lstat(t.get())->st_mode));
    ASSERT_NE(tree_current_stat(t.get()), nullptr);
    EXPECT_TRUE(S_ISDIR(tree_current_stat(t.get())->st_mode));
  }

  std::vector<std::string> physical = walk("d", follow::physical);
  std::vector<std::string> logical = walk("d", follow::logical);
  // Entries of d come in directory order; put them in a fixed one.
  auto normalise = [](std::vector<std::string> log) {
    std::vector<std::string> out;
    for (auto& line : log)
      if (line.rfind("item ", 0) == 0 || line.rfind("entered ", 0) == 0)
        out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> want_physical = {
      "entered d",   "entered d/real", "item d",
      "item d/link", "item d/real",    "item d/real/in"};
  EXPECT_EQ(normalise(physical), want_physical);
  const std::vector<std::string> want_logical = {
      "entered d",   "entered d/link", "entered d/real", "item d",
      "item d/link", "item d/link/in", "item d/real",    "item d/real/in"};
  EXPECT_EQ(normalise(logical), want_logical);
  EXPECT_EQ(logical.back(), "done");
  EXPECT_EQ(std::count(logical.begin(), logical.end(), "left"), 4);
  EXPECT_EQ(cwd(), tmp.path());
}

TEST(TreeWalk, SymbolicLinkLoop) {
  test_support::temp_dir tmp;
  make_dir(tmp.file("d"));
  make_dir(tmp.file("d/sub"));
  make_link("..", tmp.file("d/sub/up"));   // back to d
  make_link(".", tmp.file("d/sub/self"));  // to itself
  make_file(tmp.file("d/sub/f"));
  in_directory here(tmp.path());

  // A physical walk reports the links and does not follow them.
  const std::vector<std::string> physical =
      sorted_between(walk("d", follow::physical), 4, 7);
  const std::vector<std::string> want_physical = {
      "item d",        "entered d",    "item d/sub",
      "entered d/sub", "item d/sub/f", "item d/sub/self",
      "item d/sub/up", "left",         "left",
      "left",          "done"};
  EXPECT_EQ(physical, want_physical);

  // A logical walk refuses to go round again and still finishes, holding
  // no descriptor afterwards.
  const size_t fds_before = open_fd_count();
  const std::vector<std::string> logical = walk("d", follow::logical);
  EXPECT_EQ(open_fd_count(), fds_before);
  const std::string loop_text = std::strerror(ELOOP);
  EXPECT_EQ(
      std::count(logical.begin(), logical.end(), "error d/sub/up " + loop_text),
      1);
  EXPECT_EQ(std::count(logical.begin(), logical.end(),
                       "error d/sub/self " + loop_text),
            1);
  EXPECT_EQ(std::count(logical.begin(), logical.end(), "item d/sub/f"), 1);
  EXPECT_EQ(logical.back(), "done");
  EXPECT_EQ(std::count(logical.begin(), logical.end(), "left"), 3);
  EXPECT_EQ(cwd(), tmp.path());
}

constexpr int deep_levels = 1200;
constexpr const char* deep_name = "directory";  // 9 bytes + "/" per level

// Builds deep_levels nested directories below `root` by walking down, since
// the full path is far too long for any single call; a file at the bottom.
void make_deep_tree(const std::string& root) {
  in_directory here(root);
  for (int i = 0; i < deep_levels; ++i) {
    ASSERT_EQ(mkdir(deep_name, 0755), 0) << i;
    ASSERT_EQ(chdir(deep_name), 0) << i;
  }
  make_file("bottom");
}

// The temp directory's own cleanup works with full paths, which fail here;
// climb out level by level instead.
void remove_deep_tree(const std::string& root) {
  in_directory here(root);
  for (int i = 0; i < deep_levels; ++i)
    if (chdir(deep_name) != 0) break;
  unlink("bottom");
  for (int i = 0; i < deep_levels; ++i) {
    if (chdir("..") != 0) return;
    rmdir(deep_name);
  }
}

// Highest descriptor open now.
int highest_fd() {
  int highest = 2;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return 64;
  while (dirent* e = readdir(d))
    highest = std::max(highest, std::atoi(e->d_name));
  closedir(d);
  return highest;
}

TEST(TreeWalk, DeeperThanPathMaxWithFewDescriptors) {
  test_support::temp_dir tmp;
  make_deep_tree(tmp.path());
  if (HasFatalFailure()) return;
  // Many siblings at the top as well, to show entries cost nothing either.
  for (int i = 0; i < 300; ++i) {
    std::string name = std::to_string(i);
    name.insert(0, 1, 'f');
    make_file(tmp.file(name));
  }

  // In a child: the descriptor limit must not leak into the other tests.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(tmp.path().c_str()) != 0) _exit(10);
    // Room for the start's return descriptor and one directory stream.
    const rlimit lim{static_cast<rlim_t>(highest_fd() + 3),
                     static_cast<rlim_t>(highest_fd() + 3)};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(11);
    tree_state* t = tree_open(".");
    if (t == nullptr) _exit(12);
    int entered = 0, left = 0, items = 0, deepest = 0;
    size_t bottom_length = 0;
    for (int r; (r = tree_next(t)) != TREE_DONE;) {
      if (r == TREE_FATAL || r == TREE_DIR_ERROR) _exit(13);
      if (r == TREE_ENTERED) ++entered;
      if (r == TREE_LEFT) ++left;
      if (r != TREE_ITEM) continue;
      ++items;
      deepest = std::max(deepest, tree_current_depth(t));
      if (std::strcmp(tree_current_access_path(t), "bottom") == 0)
        bottom_length = tree_current_pathlen(t);
      if (tree_current_is_physical_dir(t)) tree_descend(t);
    }
    tree_close(t);
    if (entered != deep_levels + 1 || left != deep_levels + 2) _exit(14);
    if (items != 1 + deep_levels + 1 + 300) _exit(15);
    if (deepest != deep_levels + 1) _exit(16);
    // "." plus "/directory" per level plus "/bottom".
    if (bottom_length != 1 + 10 * deep_levels + 7) _exit(17);
    if (bottom_length <= PATH_MAX) _exit(18);
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf) == nullptr || tmp.path() != buf) _exit(19);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10 chdir, 11 setrlimit, 12 open, 13 walk failed, 14 enter/leave "
         "counts, 15 items, 16 depth, 17 path length, 18 short, 19 cwd";

  // Closing in the middle of a deep walk frees every pending node.
  {
    in_directory here(tmp.path());
    tree_ptr t(tree_open("."));
    ASSERT_TRUE(t);
    for (int r; (r = tree_next(t.get())) != TREE_DONE;) {
      ASSERT_GE(r, 0);
      if (tree_current_depth(t.get()) > deep_levels / 2) break;
      if (r == TREE_ITEM && tree_current_is_physical_dir(t.get()))
        tree_descend(t.get());
    }
  }
  remove_deep_tree(tmp.path());
}

// Drops to an unprivileged user when running as root, so that permission
// bits apply. False when that is impossible.
bool drop_privileges() {
  if (geteuid() != 0) return true;
  return setgroups(0, nullptr) == 0 && setgid(65534) == 0 &&
         setuid(65534) == 0 && geteuid() == 65534;
}

// Runs `body` in a child without privileges; its output lines come back.
// Exit code 2 from the child means privileges could not be dropped.
template <typename Body>
int run_unprivileged(Body body, std::vector<std::string>* lines) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    close(fds[0]);
    if (!drop_privileges()) _exit(2);
    std::string out;
    for (const auto& line : body()) out += line + "\n";
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
      const ssize_t n = write(fds[1], p, left);
      if (n <= 0) _exit(3);
      p += n;
      left -= static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    all.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  size_t start = 0;
  for (size_t nl; (nl = all.find('\n', start)) != std::string::npos;
       start = nl + 1)
    lines->push_back(all.substr(start, nl - start));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TreeWalk, UnreadableDirectoriesAreSkipped) {
  test_support::temp_dir tmp;
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  make_dir(tmp.file("top"));
  make_dir(tmp.file("top/a"));
  make_file(tmp.file("top/a/f"));
  make_dir(tmp.file("top/noexec"));
  make_file(tmp.file("top/noexec/hidden"));
  make_dir(tmp.file("top/noread"));
  make_file(tmp.file("top/noread/hidden"));
  make_dir(tmp.file("top/z"));
  make_file(tmp.file("top/z/f"));
  // No search permission: cannot be entered. Search but no read: entered,
  // then cannot be listed.
  ASSERT_EQ(chmod(tmp.file("top/noexec").c_str(), 0666), 0);
  ASSERT_EQ(chmod(tmp.file("top/noread").c_str(), 0333), 0);

  std::vector<std::string> log;
  const int code = run_unprivileged(
      [&] {
        if (chdir(tmp.path().c_str()) != 0)
          return std::vector<std::string>{"chdir failed"};
        std::vector<std::string> l = walk("top", follow::physical);
        l.push_back("cwd " + cwd());
        return l;
      },
      &log);
  if (code == 2) GTEST_SKIP() << "cannot drop root privileges to uid 65534";
  ASSERT_EQ(code, 0);
  const std::string denied = std::strerror(EACCES);
  auto has = [&](const std::string& line) {
    return std::count(log.begin(), log.end(), line) == 1;
  };
  EXPECT_TRUE(has("error top/noexec " + denied)) << testing::PrintToString(log);
  EXPECT_TRUE(has("error top/noread " + denied)) << testing::PrintToString(log);
  EXPECT_TRUE(has("entered top/noread"));  // entering worked, listing did not
  EXPECT_FALSE(has("entered top/noexec"));
  EXPECT_TRUE(has("item top/a/f"));
  EXPECT_TRUE(has("item top/z/f"));
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) {
                            return l.find("hidden") != std::string::npos;
                          }),
            0);
  // Left: top, a, z and the start. noread was left too, but its failed
  // listing reports the error in place of TREE_LEFT.
  EXPECT_EQ(std::count(log.begin(), log.end(), "left"), 4);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "done");
  EXPECT_EQ(log.back(), "cwd " + tmp.path());
}

using TreeWalkDeathTest = ::testing::Test;

TEST_F(TreeWalkDeathTest, NextAfterFatalAborts) {
  test_support::temp_dir tmp;
  ASSERT_EQ(chmod(tmp.path().c_str(), 0777), 0);
  // The child builds and walks p/c, then takes search permission from p
  // while inside c, so the way back up fails.
  auto scenario = [&] {
    if (!drop_privileges()) _exit(2);
    if (chdir(tmp.path().c_str()) != 0) _exit(3);
    if (mkdir("p", 0755) != 0 || mkdir("p/c", 0755) != 0) _exit(4);
    tree_state* t = tree_open("p");
    if (t == nullptr) _exit(5);
    for (int r; (r = tree_next(t)) != TREE_DONE;) {
      if (r == TREE_ENTERED && tree_current_depth(t) == 2 &&
          chmod("..", 0600) != 0)
        _exit(6);
      if (r == TREE_FATAL) {
        if (tree_errno(t) != EACCES) _exit(7);
        tree_next(t);  // must abort
        _exit(8);
      }
      if (r == TREE_ITEM) tree_descend(t);
    }
    _exit(9);
  };
  EXPECT_EXIT(scenario(), ::testing::KilledBySignal(SIGABRT),
              "^Unable to continue traversing directory heirarchy after a "
              "fatal error\\.$");
}

}  // namespace
