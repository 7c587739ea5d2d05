// The disk writer in a scratch directory: path cleaning and guards, the
// rules for objects already on disk, creation of every object type, data
// with holes, deferred directory fix-ups, owners and the SUID/SGID rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

#include "test_support.h"

namespace {

using test_support::entry_ptr;
using test_support::read_file;
using test_support::temp_dir;
using test_support::write_file;

using disk_ptr = test_support::write_handle_ptr;

entry_ptr make_entry(const std::string& path, mode_t mode) {
  entry_ptr e(archive_entry_new());
  archive_entry_copy_pathname(e.get(), path.c_str());
  archive_entry_set_mode(e.get(), mode);
  return e;
}

entry_ptr make_file(const std::string& path, std::string_view data,
                    mode_t perm = 0644) {
  entry_ptr e = make_entry(path, S_IFREG | perm);
  archive_entry_set_size(e.get(), static_cast<int64_t>(data.size()));
  return e;
}

disk_ptr make_disk(int options) {
  disk_ptr d(archive_write_disk_new());
  archive_write_disk_set_options(d.get(), options);
  return d;
}

struct write_result {
  int header = 0;
  int finish = 0;
  std::string header_message;
  std::string finish_message;
};

// Writes one entry with its data the way extraction does.
write_result write_entry(archive* d, archive_entry* e,
                         std::string_view data = {}) {
  write_result r;
  r.header = archive_write_header(d, e);
  r.header_message = archive_error_string(d);
  if (r.header >= STATUS_WARN && !data.empty() && archive_entry_size(e) > 0) {
    const ssize_t w = archive_write_data(d, data.data(), data.size());
    EXPECT_EQ(w, static_cast<ssize_t>(data.size())) << archive_error_string(d);
  }
  r.finish = archive_write_finish_entry(d);
  r.finish_message = archive_error_string(d);
  return r;
}

bool exists_nofollow(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

mode_t lmode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Every test runs inside its own scratch directory with a known umask; the
// directory "outside" is the place an archive must never reach.
class DiskWrite : public test_support::scratch_dir_test {};

TEST_F(DiskWrite, PathCleaning) {
  struct path_case {
    std::string name;
    int options;
    int status;
    const char* message;
    std::string on_disk;  // where the file must be, or empty
  };
  // A leading "/" stays (stripping it is the front end's decision) unless
  // the absolute guard refuses it; the other two guards let it pass.
  constexpr int other_guards = DISK_GUARD_SYMLINKS | DISK_GUARD_DOTDOT;
  const path_case cases[] = {
      {"./a//b/.", 0, STATUS_OK, nullptr, "a/b"},
      {"c/../d", 0, STATUS_OK, nullptr, "d"},
      {"e/../f", DISK_GUARD_DOTDOT, STATUS_FAILED, "Path contains '..'", ""},
      {"..", DISK_GUARD_DOTDOT, STATUS_FAILED, "Path contains '..'", ""},
      {"", 0, STATUS_FAILED, "Invalid empty pathname", ""},
      {work("abs/x"), 0, STATUS_OK, nullptr, work("abs/x")},
      {outside("abs.txt"), other_guards, STATUS_OK, nullptr,
       outside("abs.txt")},
      {outside("refused.txt"), other_guards | DISK_GUARD_ABSOLUTE,
       STATUS_FAILED, "Path is absolute", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    disk_ptr d = make_disk(c.options);
    entry_ptr e = make_file(c.name, "x");
    const write_result r = write_entry(d.get(), e.get(), "x");
    EXPECT_EQ(r.header, c.status);
    if (c.message) {
      EXPECT_EQ(r.header_message, c.message);
      EXPECT_EQ(archive_errno(d.get()), ERR_GENERIC);
    }
    if (!c.on_disk.empty()) {
      EXPECT_EQ(read_file(c.on_disk), "x");
    }
  }
  EXPECT_FALSE(exists_nofollow("f"));
  EXPECT_FALSE(exists_nofollow("e"));
  EXPECT_FALSE(exists_nofollow(outside("refused.txt")));
}

TEST_F(DiskWrite, ExistingObjectRules) {
  enum class existing { file, empty_dir, full_dir, symlink };
  struct rule_case {
    const char* what;
    existing before;
    bool entry_is_dir;
    int options;
    int status;
    const char* message;
    bool replaced;  // the entry took the place of the old object
  };
  const rule_case cases[] = {
      {"file replaced", existing::file, false, 0, STATUS_OK, nullptr, true},
      {"file kept", existing::file, false, DISK_KEEP_EXISTING, STATUS_FAILED,
       "Already exists", false},
      {"same age kept", existing::file, false, DISK_KEEP_NEWER, STATUS_FAILED,
       "File on disk is not older; skipping.", false},
      {"unlink first", existing::file, false, DISK_UNLINK_FIRST, STATUS_OK,
       nullptr, true},
      {"empty dir replaced", existing::empty_dir, false, 0, STATUS_OK, nullptr,
       true},
      {"full dir stays", existing::full_dir, false, 0, STATUS_FAILED,
       "Can't remove already-existing dir", false},
      {"dir kept for dir", existing::full_dir, true, 0, STATUS_OK, nullptr,
       false},
      {"dir kept with keep-existing", existing::empty_dir, true,
       DISK_KEEP_EXISTING, STATUS_FAILED, "Already exists", false},
      {"file becomes dir", existing::file, true, 0, STATUS_OK, nullptr, true},
      {"symlink replaced", existing::symlink, false, 0, STATUS_OK, nullptr,
       true},
      // The symbolic-link guard does not take the link away from -k.
      {"symlink kept", existing::symlink, false,
       DISK_GUARD_SYMLINKS | DISK_KEEP_EXISTING, STATUS_FAILED,
       "Already exists", false},
      {"symlink kept for dir", existing::symlink, true,
       DISK_GUARD_SYMLINKS | DISK_KEEP_EXISTING, STATUS_FAILED,
       "Already exists", false},
      {"newer symlink kept", existing::symlink, false,
       DISK_GUARD_SYMLINKS | DISK_KEEP_NEWER, STATUS_FAILED,
       "File on disk is not older; skipping.", false},
      // A directory entry never goes through the link, newer or not.
      {"newer symlink replaced by dir", existing::symlink, true,
       DISK_GUARD_SYMLINKS | DISK_KEEP_NEWER, STATUS_OK, nullptr, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "obj" + std::to_string(n++);
    switch (c.before) {
    case existing::file: {
      ASSERT_TRUE(write_file(name, "old"));
      // The entry gets the same modification time as the file.
      struct timespec ts[2] = {{1000, 0}, {1000, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), ts, 0), 0);
      break;
    }
    case existing::empty_dir: ASSERT_EQ(mkdir(name.c_str(), 0755), 0); break;
    case existing::full_dir:
      ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
      ASSERT_TRUE(write_file(name + "/inner", "inner"));
      break;
    case existing::symlink:
      ASSERT_TRUE(write_file(outside("target"), "target"));
      ASSERT_EQ(symlink(outside("target").c_str(), name.c_str()), 0);
      break;
    }
    disk_ptr d = make_disk(c.options);
    entry_ptr e = c.entry_is_dir ? make_entry(name, S_IFDIR | 0755)
                                 : make_file(name, "new");
    archive_entry_set_mtime(e.get(), 1000, 0);
    const write_result r = write_entry(d.get(), e.get(), "new");
    EXPECT_EQ(r.header, c.status);
    if (c.message) {
      EXPECT_EQ(r.header_message, c.message);
    }
    if (c.entry_is_dir) {
      if (c.replaced) {
        EXPECT_TRUE(S_ISDIR(lmode(name)));
      }
      if (c.before == existing::full_dir) {
        EXPECT_EQ(read_file(name + "/inner"), "inner");
      }
    } else if (c.replaced) {
      EXPECT_TRUE(S_ISREG(lmode(name)));
      EXPECT_EQ(read_file(name), "new");
    } else if (c.before == existing::file) {
      EXPECT_EQ(read_file(name), "old");
    } else if (c.before != existing::symlink) {
      EXPECT_TRUE(S_ISDIR(lmode(name)));
    }
    if (c.before == existing::symlink) {
      EXPECT_EQ(read_file(outside("target")), "target");
      if (!c.replaced) {
        EXPECT_TRUE(S_ISLNK(lmode(name)));
      }
    }
  }
}

TEST_F(DiskWrite, KeepNewerReplacesOlderFile) {
  ASSERT_TRUE(write_file("f", "old"));
  struct timespec ts[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, "f", ts, 0), 0);
  disk_ptr d = make_disk(DISK_KEEP_NEWER);
  entry_ptr e = make_file("f", "new");
  archive_entry_set_mtime(e.get(), 1000, 1);  // one nanosecond newer
  EXPECT_EQ(write_entry(d.get(), e.get(), "new").header, STATUS_OK);
  EXPECT_EQ(read_file("f"), "new");
}

TEST_F(DiskWrite, RefusesToOverwriteSkipFile) {
  ASSERT_TRUE(write_file("archive.tar", "archive bytes"));
  struct stat st;
  ASSERT_EQ(stat("archive.tar", &st), 0);
  disk_ptr d = make_disk(0);
  archive_write_disk_set_skip_file(d.get(), st.st_dev, st.st_ino);
  entry_ptr e = make_file("archive.tar", "evil");
  const write_result r = write_entry(d.get(), e.get(), "evil");
  EXPECT_EQ(r.header, STATUS_FAILED);
  EXPECT_EQ(r.header_message, "Refusing to overwrite archive");
  EXPECT_EQ(read_file("archive.tar"), "archive bytes");
  // Nor through a hard link that carries data.
  entry_ptr link = make_file("alias", "evil");
  archive_entry_copy_hardlink(link.get(), "archive.tar");
  const write_result h = write_entry(d.get(), link.get(), "evil");
  EXPECT_EQ(h.header, STATUS_FAILED);
  EXPECT_EQ(h.header_message, "Refusing to overwrite archive");
  EXPECT_EQ(read_file("archive.tar"), "archive bytes");
  EXPECT_FALSE(exists_nofollow("alias"));
  // Later entries go on.
  entry_ptr next = make_file("other", "ok");
  EXPECT_EQ(write_entry(d.get(), next.get(), "ok").header, STATUS_OK);

  // Nor removed first: by unlink-first, or to make room for a directory
  // that a later name needs.
  struct removal_case {
    const char* name;
    int options;
  };
  const removal_case removals[] = {
      {"archive.tar", DISK_UNLINK_FIRST},
      {"archive.tar/inside", 0},
  };
  for (const auto& c : removals) {
    SCOPED_TRACE(c.name);
    disk_ptr u = make_disk(c.options);
    archive_write_disk_set_skip_file(u.get(), st.st_dev, st.st_ino);
    entry_ptr f = make_file(c.name, "evil");
    const write_result w = write_entry(u.get(), f.get(), "evil");
    EXPECT_EQ(w.header, STATUS_FAILED);
    EXPECT_EQ(w.header_message, "Refusing to overwrite archive");
    EXPECT_TRUE(S_ISREG(lmode("archive.tar")));
    EXPECT_EQ(read_file("archive.tar"), "archive bytes");
  }
}

TEST_F(DiskWrite, SymlinkGuard) {
  ASSERT_EQ(mkdir("a", 0755), 0);
  ASSERT_EQ(mkdir("a/b", 0755), 0);
  ASSERT_EQ(symlink(outside().c_str(), "a/b/link"), 0);

  // Planted in the middle of a path: refused, nothing written outside.
  disk_ptr d = make_disk(DISK_GUARD_SYMLINKS);
  entry_ptr e = make_file("a/b/link/c/file", "evil");
  write_result r = write_entry(d.get(), e.get(), "evil");
  EXPECT_EQ(r.header, STATUS_FAILED);
  EXPECT_EQ(r.header_message, "Cannot extract through symlink a/b/link");
  EXPECT_FALSE(exists_nofollow(outside("c")));

  // Without the guard the link is followed, as for any caller's tree.
  disk_ptr plain = make_disk(0);
  entry_ptr f = make_file("a/b/link/followed", "ok");
  EXPECT_EQ(write_entry(plain.get(), f.get(), "ok").header, STATUS_OK);
  EXPECT_EQ(read_file(outside("followed")), "ok");

  // With unlink-first the link goes and a real directory takes its place.
  disk_ptr unlink_first = make_disk(DISK_GUARD_SYMLINKS | DISK_UNLINK_FIRST);
  entry_ptr g = make_file("a/b/link/c/file", "in");
  r = write_entry(unlink_first.get(), g.get(), "in");
  EXPECT_EQ(r.header, STATUS_OK) << r.header_message;
  EXPECT_TRUE(S_ISDIR(lmode("a/b/link")));
  EXPECT_EQ(read_file("a/b/link/c/file"), "in");
  EXPECT_FALSE(exists_nofollow(outside("c")));

  // An entry naming the link itself replaces the link, with a warning text.
  ASSERT_TRUE(write_file(outside("t"), "target"));
  ASSERT_EQ(symlink(outside("t").c_str(), "last"), 0);
  disk_ptr guard = make_disk(DISK_GUARD_SYMLINKS);
  entry_ptr h = make_file("last", "new");
  r = write_entry(guard.get(), h.get(), "new");
  EXPECT_EQ(r.header, STATUS_OK);
  EXPECT_EQ(r.header_message, "Removing symlink last");
  EXPECT_TRUE(S_ISREG(lmode("last")));
  EXPECT_EQ(read_file(outside("t")), "target");
}

// A link kept at a file's name (keep-newer) is never taken as a verified
// directory by the next entry below it.
TEST_F(DiskWrite, SymlinkKeptAtFileNameStillGuardsBelowIt) {
  ASSERT_EQ(mkdir("d", 0755), 0);
  ASSERT_EQ(symlink(outside().c_str(), "d/l"), 0);
  disk_ptr d = make_disk(DISK_GUARD_SYMLINKS | DISK_KEEP_NEWER);
  entry_ptr kept = make_file("d/l", "new");
  archive_entry_set_mtime(kept.get(), 100, 0);  // older than the link
  write_result r = write_entry(d.get(), kept.get(), "new");
  EXPECT_EQ(r.header, STATUS_FAILED);
  EXPECT_EQ(r.header_message, "File on disk is not older; skipping.");
  EXPECT_TRUE(S_ISLNK(lmode("d/l")));
  entry_ptr below = make_file("d/l/x", "evil");
  r = write_entry(d.get(), below.get(), "evil");
  EXPECT_EQ(r.header, STATUS_FAILED);
  EXPECT_EQ(r.header_message, "Cannot extract through symlink d/l");
  EXPECT_FALSE(exists_nofollow(outside("x")));
}

// The leading "/" of an absolute name is no element to examine: the guard
// still checks every directory below it, for the name and for a hard-link
// target alike.
TEST_F(DiskWrite, SymlinkGuardOnAbsoluteNames) {
  ASSERT_TRUE(write_file(outside("file"), "precious"));
  ASSERT_EQ(symlink(outside().c_str(), "lnk"), 0);
  const std::string lnk = work("lnk");
  disk_ptr d = make_disk(DISK_GUARD_SYMLINKS);
  entry_ptr e = make_file(lnk + "/new", "evil");
  write_result r = write_entry(d.get(), e.get(), "evil");
  EXPECT_EQ(r.header, STATUS_FAILED);
  EXPECT_EQ(r.header_message, "Cannot extract through symlink " + lnk);
  EXPECT_FALSE(exists_nofollow(outside("new")));

  entry_ptr h = make_file("h", "evil");
  archive_entry_copy_hardlink(h.get(), (lnk + "/file").c_str());
  r = write_entry(d.get(), h.get(), "evil");
  EXPECT_EQ(r.header, STATUS_FAILED);
  EXPECT_EQ(r.header_message, "Cannot extract through symlink " + lnk);
  EXPECT_FALSE(exists_nofollow("h"));
  EXPECT_EQ(read_file(outside("file")), "precious");

  // A real directory on the way is fine.
  entry_ptr ok = make_file(work("sub/ok"), "ok");
  EXPECT_EQ(write_entry(d.get(), ok.get(), "ok").header, STATUS_OK);
  EXPECT_EQ(read_file("sub/ok"), "ok");
}

// An archive makes "a" a verified directory, swaps it for a link to the
// outside, then writes through it: the cached check must not be trusted.
TEST_F(DiskWrite, SafePathCacheDroppedWhenPathChanges) {
  disk_ptr d = make_disk(DISK_GUARD_SYMLINKS);
  entry_ptr dir = make_entry("a", S_IFDIR | 0755);
  EXPECT_EQ(write_entry(d.get(), dir.get()).header, STATUS_OK);
  entry_ptr inner = make_file("a/y", "y");
  EXPECT_EQ(write_entry(d.get(), inner.get(), "y").header, STATUS_OK);
  ASSERT_EQ(unlink("a/y"), 0);

  entry_ptr link = make_entry("a", S_IFLNK | 0777);
  archive_entry_copy_symlink(link.get(), outside().c_str());
  EXPECT_EQ(write_entry(d.get(), link.get()).header, STATUS_OK);
  ASSERT_TRUE(S_ISLNK(lmode("a")));

  entry_ptr evil = make_file("a/x", "evil");
  const write_result r = write_entry(d.get(), evil.get(), "evil");
  EXPECT_EQ(r.header, STATUS_FAILED);
  EXPECT_EQ(r.header_message, "Cannot extract through symlink a");
  EXPECT_FALSE(exists_nofollow(outside("x")));
}

// "ab" being verified says nothing about "a".
TEST_F(DiskWrite, SafePathCacheMatchesWholeElements) {
  ASSERT_EQ(symlink(outside().c_str(), "a"), 0);
  struct stat before;
  ASSERT_EQ(stat(outside().c_str(), &before), 0);
  disk_ptr d = make_disk(DISK_GUARD_SYMLINKS | DISK_RESTORE_PERMS);
  entry_ptr ab = make_file("ab", "ab");
  EXPECT_EQ(write_entry(d.get(), ab.get(), "ab").header, STATUS_OK);
  entry_ptr dir = make_entry("a", S_IFDIR | 0700);
  EXPECT_EQ(write_entry(d.get(), dir.get()).header, STATUS_OK);
  EXPECT_EQ(archive_write_close(d.get()), STATUS_OK);
  EXPECT_TRUE(S_ISDIR(lmode("a")));
  struct stat after;
  ASSERT_EQ(stat(outside().c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

TEST_F(DiskWrite, HardLinkTargetGuards) {
  ASSERT_TRUE(write_file(outside("file"), "precious"));
  ASSERT_EQ(symlink(outside().c_str(), "lnk"), 0);
  struct link_case {
    std::string target;
    int options;
    const char* message;
  };
  const link_case cases[] = {
      {"../outside/file", DISK_GUARD_DOTDOT, "Path contains '..'"},
      {outside("file"), DISK_GUARD_ABSOLUTE, "Hard-link target is absolute"},
      {"lnk/file", DISK_GUARD_SYMLINKS, "Cannot extract through symlink lnk"},
      {"lnk/file", DISK_GUARD_SYMLINKS | DISK_UNLINK_FIRST,
       "Cannot extract through symlink lnk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    disk_ptr d = make_disk(c.options);
    entry_ptr e = make_file("h", "evil");
    archive_entry_copy_hardlink(e.get(), c.target.c_str());
    const write_result r = write_entry(d.get(), e.get(), "evil");
    EXPECT_EQ(r.header, STATUS_FAILED);
    EXPECT_EQ(r.header_message, c.message);
    EXPECT_FALSE(exists_nofollow("h"));
    EXPECT_EQ(read_file(outside("file")), "precious");
    EXPECT_TRUE(S_ISLNK(lmode("lnk")));  // not ours to remove
  }
}

// Data for a hard link goes only into a regular file: a hard link to a
// symbolic link is a second link to the link itself and must not be written
// through, and a FIFO must not block the extraction.
TEST_F(DiskWrite, HardLinkDataOnlyIntoRegularFiles) {
  ASSERT_TRUE(write_file(outside("file"), "precious"));
  ASSERT_EQ(symlink(outside("file").c_str(), "s"), 0);
  ASSERT_EQ(mkfifo("p", 0644), 0);
  for (const char* target : {"s", "p"}) {
    SCOPED_TRACE(target);
    disk_ptr d = make_disk(0);
    const std::string name = std::string("h") + target;
    entry_ptr e = make_file(name, "evil");
    archive_entry_copy_hardlink(e.get(), target);
    const write_result r = write_entry(d.get(), e.get(), "evil");
    EXPECT_EQ(r.header, STATUS_FAILED);
    EXPECT_EQ(r.header_message, "Can't create '" + name + "'");
  }
  EXPECT_EQ(read_file(outside("file")), "precious");
}

TEST_F(DiskWrite, HardLinks) {
  ASSERT_TRUE(write_file("target", "old", 0644));
  disk_ptr d = make_disk(DISK_RESTORE_PERMS);
  // Without data the link takes none of the entry's metadata.
  entry_ptr bare = make_entry("bare", S_IFREG | 0600);
  archive_entry_copy_hardlink(bare.get(), "target");
  archive_entry_set_size(bare.get(), 0);
  EXPECT_EQ(write_entry(d.get(), bare.get()).header, STATUS_OK);
  struct stat t, b;
  ASSERT_EQ(stat("target", &t), 0);
  ASSERT_EQ(stat("bare", &b), 0);
  EXPECT_EQ(t.st_ino, b.st_ino);
  EXPECT_EQ(b.st_mode & 07777, 0644u);

  // With data the existing file is opened and rewritten.
  entry_ptr full = make_file("full", "rewritten", 0644);
  archive_entry_copy_hardlink(full.get(), "target");
  EXPECT_EQ(write_entry(d.get(), full.get(), "rewritten").header, STATUS_OK);
  EXPECT_EQ(read_file("target"), "rewritten");
  EXPECT_EQ(read_file("full"), "rewritten");

  // A link to itself (GNU tar stores a file named twice that way) or to an
  // object it is already a link of is there already: nothing is removed.
  struct same_case {
    const char* name;
    int options;
    const char* data;
  };
  const same_case same[] = {
      {"target", 0, ""},
      {"target", DISK_UNLINK_FIRST, ""},
      {"target", DISK_GUARD_SYMLINKS | DISK_GUARD_DOTDOT, "again"},
      {"./full", DISK_UNLINK_FIRST, ""},
  };
  for (const auto& c : same) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.options));
    const std::string before = read_file("target");
    disk_ptr s = make_disk(c.options);
    entry_ptr self = make_file(c.name, c.data);
    archive_entry_copy_hardlink(self.get(), "target");
    const write_result r = write_entry(s.get(), self.get(), c.data);
    EXPECT_EQ(r.header, STATUS_OK) << r.header_message;
    EXPECT_EQ(r.finish, STATUS_OK) << r.finish_message;
    EXPECT_EQ(read_file("target"), *c.data ? std::string(c.data) : before);
    struct stat now;
    ASSERT_EQ(stat(c.name, &now), 0);
    ASSERT_EQ(stat("target", &t), 0);
    EXPECT_EQ(now.st_ino, t.st_ino);
  }
}

// GNU tar stores a file named twice on its command line as the file and
// then a hard link to itself; extracting that keeps the file.
TEST_F(DiskWrite, GnuTarFileNamedTwiceSurvives) {
  if (!test_support::have_program("tar"))
    GTEST_SKIP() << "GNU tar is not installed";
  ASSERT_EQ(mkdir("src", 0755), 0);
  ASSERT_TRUE(write_file("src/twice", "kept"));
  const auto made = test_support::run_command(
      {"tar", "-cf", work("twice.tar"), "-C", work("src"), "twice", "twice"});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  const int flag_sets[] = {0, DISK_UNLINK_FIRST};
  for (const int flags : flag_sets) {
    SCOPED_TRACE(flags);
    const std::string dir = "out" + std::to_string(flags);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    archive* r = archive_read_new();
    archive_read_support_format_tar(r);
    ASSERT_EQ(archive_read_open_filename(r, work("twice.tar").c_str(), 10240),
              STATUS_OK);
    archive_entry* e = nullptr;
    int entries = 0;
    while (archive_read_next_header(r, &e) == STATUS_OK) {
      ++entries;
      EXPECT_EQ(archive_read_extract(
                    r, e, flags | DISK_GUARD_SYMLINKS | DISK_GUARD_DOTDOT),
                STATUS_OK)
          << archive_error_string(r);
    }
    EXPECT_EQ(entries, 2);
    EXPECT_EQ(archive_read_finish(r), STATUS_OK);
    ASSERT_EQ(chdir(".."), 0);
    EXPECT_EQ(read_file(dir + "/twice"), "kept");
  }
}

std::string deep_prefix() {
  std::string path;
  for (int i = 0; i < 30; ++i)
    path += std::string(99, static_cast<char>('a' + i % 26)) + "/";
  return path;  // 3000 bytes
}

TEST_F(DiskWrite, DeepPaths) {
  const std::string deep = deep_prefix();
  ASSERT_TRUE(write_file("top", "top"));
  disk_ptr d = make_disk(DISK_RESTORE_TIMES);
  entry_ptr e = make_file(deep + "file", "deep data");
  archive_entry_set_mtime(e.get(), 2000000000, 0);
  write_result r = write_entry(d.get(), e.get(), "deep data");
  EXPECT_EQ(r.header, STATUS_OK) << r.header_message;
  EXPECT_EQ(r.finish, STATUS_OK) << r.finish_message;
  EXPECT_EQ(read_file(deep + "file"), "deep data");
  struct stat st;
  ASSERT_EQ(stat((deep + "file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000000000);

  // A relative link target still means the starting directory.
  entry_ptr link = make_entry(deep + "link", S_IFREG | 0644);
  archive_entry_copy_hardlink(link.get(), "top");
  r = write_entry(d.get(), link.get());
  EXPECT_EQ(r.header, STATUS_OK) << r.header_message;
  EXPECT_EQ(read_file(deep + "link"), "top");

  // A FIFO in the deep directory gets its times by its whole name.
  entry_ptr fifo = make_entry(deep + "fifo", S_IFIFO | 0640);
  archive_entry_set_mtime(fifo.get(), 1500000000, 0);
  r = write_entry(d.get(), fifo.get());
  EXPECT_EQ(r.finish, STATUS_OK) << r.finish_message;
  ASSERT_EQ(lstat((deep + "fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(archive_write_close(d.get()), STATUS_OK);

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::string(cwd), work("").substr(0, work("").size() - 1));
}

// Beyond PATH_MAX the guard cannot examine the whole name at once; a link
// made deep down by an earlier entry must still stop the write.
TEST_F(DiskWrite, SymlinkGuardBeyondPathMax) {
  std::string deep;
  for (int i = 0; i < 45; ++i) deep += std::string(99, 'q') + "/";  // 4500
  std::string more;
  for (int i = 0; i < 20; ++i) more += "/" + std::string(99, 'r');  // 2000
  struct deep_case {
    const char* what;
    std::string rest;  // after the link
  };
  const deep_case cases[] = {{"in the last piece", "/x"},
                             {"in a leading piece", more + "/x"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = std::to_string(n++) + "/" + deep;
    disk_ptr d = make_disk(DISK_GUARD_SYMLINKS);
    entry_ptr link = make_entry(base + "L", S_IFLNK | 0777);
    archive_entry_copy_symlink(link.get(), outside().c_str());
    write_result r = write_entry(d.get(), link.get());
    ASSERT_EQ(r.header, STATUS_OK) << r.header_message;
    entry_ptr evil = make_file(base + "L" + c.rest, "evil");
    r = write_entry(d.get(), evil.get(), "evil");
    EXPECT_EQ(r.header, STATUS_FAILED);
    EXPECT_EQ(r.header_message.rfind("Cannot extract through symlink ", 0), 0u)
        << r.header_message;
    EXPECT_EQ(r.header_message.substr(r.header_message.size() - 2), "/L");
    EXPECT_FALSE(exists_nofollow(outside("x")));
    EXPECT_FALSE(exists_nofollow(outside(std::string(99, 'r'))));
  }
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::string(cwd) + "/", work(""));
}

TEST_F(DiskWrite, DirectoryModesAndTimesAtClose) {
  disk_ptr d = make_disk(DISK_RESTORE_PERMS | DISK_RESTORE_TIMES);
  entry_ptr ro = make_entry("ro", S_IFDIR | 0555);
  archive_entry_set_mtime(ro.get(), 1000000000, 0);
  archive_entry_set_atime(ro.get(), 1000000001, 0);
  EXPECT_EQ(write_entry(d.get(), ro.get()).header, STATUS_OK);
  // Created with owner rwx so that its contents can follow.
  EXPECT_EQ(lmode("ro") & 07777, 0755u);
  entry_ptr f = make_file("ro/f", "inside");
  archive_entry_set_mtime(f.get(), 1234567890, 123456789);
  EXPECT_EQ(write_entry(d.get(), f.get(), "inside").finish, STATUS_OK);
  entry_ptr open_dir = make_entry("ro/sub", S_IFDIR | 0777);
  EXPECT_EQ(write_entry(d.get(), open_dir.get()).header, STATUS_OK);
  EXPECT_EQ(lmode("ro/sub") & 07777, 0775u);  // no world write meanwhile
  EXPECT_EQ(archive_write_close(d.get()), STATUS_OK);

  EXPECT_EQ(lmode("ro") & 07777, 0555u);
  EXPECT_EQ(lmode("ro/sub") & 07777, 0777u);
  EXPECT_EQ(read_file("ro/f"), "inside");
  struct stat st;
  ASSERT_EQ(stat("ro", &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000001);
  ASSERT_EQ(stat("ro/f", &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
}

// The status of a name of any length, walked to from descriptors.
bool lstat_walked(const std::string& path, struct stat* st) {
  int dir = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  size_t start = 0;
  for (size_t slash;
       dir >= 0 && (slash = path.find('/', start)) != std::string::npos;
       start = slash + 1) {
    const int next = openat(dir, path.substr(start, slash - start).c_str(),
                            O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    dir = next;
  }
  const bool found = dir >= 0 && fstatat(dir, path.substr(start).c_str(), st,
                                         AT_SYMLINK_NOFOLLOW) == 0;
  if (dir >= 0) close(dir);
  return found;
}

// Past PATH_MAX the fix-ups cannot go by name: modes and times of
// directories there, made by an entry or on the way to one, are still
// applied at close, and a directory swapped for a link is still left alone.
TEST_F(DiskWrite, DirectoryFixupsBeyondPathMax) {
  std::string deep;
  for (int i = 0; i < 45; ++i) deep += std::string(99, 'p') + "/";  // 4500
  umask(0);
  disk_ptr d =
      make_disk(DISK_RESTORE_PERMS | DISK_RESTORE_TIMES | DISK_RESTORE_ACLS);
  entry_ptr ro = make_entry(deep + "ro", S_IFDIR | 0555);
  archive_entry_set_mtime(ro.get(), 1000000000, 0);
  // The system's own form of "user::rwx,group::r-x,other::---".
  const std::string acl(
      "\x02\0\0\0"
      "\x01\0\x07\0\xff\xff\xff\xff"
      "\x04\0\x05\0\xff\xff\xff\xff"
      "\x20\0\0\0\xff\xff\xff\xff",
      28);
  archive_entry_xattr_add_entry(ro.get(), "system.posix_acl_default",
                                acl.data(), acl.size());
  EXPECT_EQ(write_entry(d.get(), ro.get()).header, STATUS_OK);
  EXPECT_EQ(
      write_entry(d.get(), make_file(deep + "ro/f", "in").get(), "in").finish,
      STATUS_OK);
  entry_ptr swapped = make_entry(deep + "swapped", S_IFDIR | 0700);
  archive_entry_set_mtime(swapped.get(), 1000000000, 0);
  EXPECT_EQ(write_entry(d.get(), swapped.get()).header, STATUS_OK);
  entry_ptr link = make_entry(deep + "swapped", S_IFLNK | 0777);
  archive_entry_copy_symlink(link.get(), outside().c_str());
  EXPECT_EQ(write_entry(d.get(), link.get()).header, STATUS_OK);
  struct stat outside_before;
  ASSERT_EQ(stat(outside().c_str(), &outside_before), 0);
  // Whether this file system takes ACLs at all.
  ASSERT_EQ(mkdir("probe", 0755), 0);
  const bool acls = setxattr("probe", "system.posix_acl_default", acl.data(),
                             acl.size(), 0) == 0;
  EXPECT_EQ(archive_write_close(d.get()), acls ? STATUS_OK : STATUS_WARN)
      << archive_error_string(d.get());

  struct stat st;
  ASSERT_TRUE(lstat_walked(deep + "ro", &st));
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  if (acls) {
    // Read back through the system's name of a descriptor of the directory.
    int dir = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (size_t at = 0, slash;
         dir >= 0 && (slash = deep.find('/', at)) != std::string::npos;
         at = slash + 1) {
      const int next = openat(dir, deep.substr(at, slash - at).c_str(),
                              O_PATH | O_DIRECTORY | O_CLOEXEC);
      close(dir);
      dir = next;
    }
    ASSERT_GE(dir, 0);
    const int ro_fd = openat(dir, "ro", O_PATH | O_DIRECTORY | O_CLOEXEC);
    close(dir);
    ASSERT_GE(ro_fd, 0);
    const std::string through = "/proc/self/fd/" + std::to_string(ro_fd);
    char got[64];
    const ssize_t n =
        getxattr(through.c_str(), "system.posix_acl_default", got, sizeof got);
    close(ro_fd);
    EXPECT_EQ(std::string(got, n > 0 ? static_cast<size_t>(n) : 0), acl);
  }
  // Parents on both sides of PATH_MAX get 0777 under umask 0.
  for (const size_t cut : {size_t{100}, size_t{4100}, deep.size()}) {
    ASSERT_TRUE(lstat_walked(deep.substr(0, deep.rfind('/', cut - 1)), &st));
    EXPECT_EQ(st.st_mode & 07777, 0777u) << cut;
  }
  ASSERT_TRUE(lstat_walked(deep + "swapped", &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(outside().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, outside_before.st_mode);
  EXPECT_EQ(st.st_mtim.tv_sec, outside_before.st_mtim.tv_sec);
}

TEST_F(DiskWrite, ExistingDirectoryGetsModeAtClose) {
  ASSERT_EQ(mkdir("d", 0700), 0);
  ASSERT_TRUE(write_file("d/keep", "keep"));
  disk_ptr d = make_disk(DISK_RESTORE_PERMS);
  entry_ptr e = make_entry("d", S_IFDIR | 0751);
  EXPECT_EQ(write_entry(d.get(), e.get()).header, STATUS_OK);
  EXPECT_EQ(lmode("d") & 07777, 0700u);
  EXPECT_EQ(archive_write_close(d.get()), STATUS_OK);
  EXPECT_EQ(lmode("d") & 07777, 0751u);
  EXPECT_EQ(read_file("d/keep"), "keep");

  // Its times wait for close too, after the contents that come later.
  disk_ptr t = make_disk(DISK_RESTORE_TIMES);
  entry_ptr again = make_entry("d", S_IFDIR | 0751);
  archive_entry_set_mtime(again.get(), 1000000000, 0);
  EXPECT_EQ(write_entry(t.get(), again.get()).finish, STATUS_OK);
  entry_ptr inner = make_file("d/new", "new");
  EXPECT_EQ(write_entry(t.get(), inner.get(), "new").finish, STATUS_OK);
  EXPECT_EQ(archive_write_close(t.get()), STATUS_OK);
  struct stat st;
  ASSERT_EQ(stat("d", &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
}

// A fix-up belongs to the directory it was made for. An archive that swaps
// that directory (or one above it) for a link to the outside must not get
// the outside chmod-ed or touched at close.
TEST_F(DiskWrite, FixupsLeaveReplacedDirectoriesAlone) {
  ASSERT_EQ(mkdir(outside("b").c_str(), 0755), 0);
  struct stat before_top, before_b;
  ASSERT_EQ(stat(outside().c_str(), &before_top), 0);
  ASSERT_EQ(stat(outside("b").c_str(), &before_b), 0);
  const int options = DISK_RESTORE_PERMS | DISK_RESTORE_TIMES |
                      DISK_GUARD_SYMLINKS | DISK_GUARD_DOTDOT |
                      DISK_UNLINK_FIRST;
  disk_ptr d = make_disk(options);
  auto dir = [](const char* name) {
    entry_ptr e = make_entry(name, S_IFDIR | 0700);
    archive_entry_set_mtime(e.get(), 100, 0);
    return e;
  };
  auto link_out = [this](const char* name) {
    entry_ptr e = make_entry(name, S_IFLNK | 0777);
    archive_entry_copy_symlink(e.get(), outside().c_str());
    return e;
  };
  // The directory itself is replaced.
  EXPECT_EQ(write_entry(d.get(), dir("d").get()).header, STATUS_OK);
  EXPECT_EQ(write_entry(d.get(), link_out("d").get()).header, STATUS_OK);
  // A directory above it is emptied by a failing entry, then replaced.
  EXPECT_EQ(write_entry(d.get(), dir("a").get()).header, STATUS_OK);
  EXPECT_EQ(write_entry(d.get(), dir("a/b").get()).header, STATUS_OK);
  entry_ptr failing = make_entry("a/b", S_IFREG | 0644);
  archive_entry_copy_hardlink(failing.get(), "missing");
  EXPECT_EQ(write_entry(d.get(), failing.get()).header, STATUS_FAILED);
  EXPECT_EQ(write_entry(d.get(), link_out("a").get()).header, STATUS_OK);
  EXPECT_EQ(archive_write_close(d.get()), STATUS_OK);

  struct stat after;
  ASSERT_EQ(stat(outside().c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before_top.st_mode);
  EXPECT_EQ(after.st_mtim.tv_sec, before_top.st_mtim.tv_sec);
  ASSERT_EQ(stat(outside("b").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before_b.st_mode);
  EXPECT_EQ(after.st_mtim.tv_sec, before_b.st_mtim.tv_sec);
}

// Without the guard a link the user made to a directory still counts as
// the directory, and its fix-up reaches it.
// A file that replaces a directory may get the directory's inode number
// again; the directory's fix-up must still leave the file alone.
TEST_F(DiskWrite, FixupsLeaveFilesThatReplacedDirectoriesAlone) {
  disk_ptr d = make_disk(DISK_RESTORE_PERMS | DISK_RESTORE_TIMES);
  for (int i = 0; i < 50; ++i) {
    const std::string name = "n" + std::to_string(i);
    entry_ptr dir = make_entry(name, S_IFDIR | 0700);
    archive_entry_set_mtime(dir.get(), 100, 0);
    EXPECT_EQ(write_entry(d.get(), dir.get()).header, STATUS_OK);
    entry_ptr file = make_file(name, "", 0644);
    archive_entry_set_mtime(file.get(), 2000000000, 0);
    EXPECT_EQ(write_entry(d.get(), file.get()).finish, STATUS_OK);
  }
  EXPECT_EQ(archive_write_close(d.get()), STATUS_OK);
  for (int i = 0; i < 50; ++i) {
    struct stat st {};
    ASSERT_EQ(lstat(("n" + std::to_string(i)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0644) << i;
    EXPECT_EQ(st.st_mtim.tv_sec, 2000000000) << i;
  }
}

TEST_F(DiskWrite, FixupsFollowExistingDirectoryLinks) {
  ASSERT_EQ(mkdir("real", 0700), 0);
  ASSERT_EQ(symlink("real", "alias"), 0);
  disk_ptr d = make_disk(DISK_RESTORE_PERMS);
  entry_ptr e = make_entry("alias", S_IFDIR | 0751);
  EXPECT_EQ(write_entry(d.get(), e.get()).header, STATUS_OK);
  EXPECT_EQ(archive_write_close(d.get()), STATUS_OK);
  EXPECT_TRUE(S_ISLNK(lmode("alias")));
  EXPECT_EQ(lmode("real") & 07777, 0751u);
}

TEST_F(DiskWrite, MissingParentsAndNoAutoDirs) {
  umask(027);
  disk_ptr d = make_disk(0);
  entry_ptr e = make_file("x/y/z", "z");
  EXPECT_EQ(write_entry(d.get(), e.get(), "z").header, STATUS_OK);
  EXPECT_EQ(lmode("x") & 07777, 0750u);
  EXPECT_EQ(lmode("x/y") & 07777, 0750u);
  EXPECT_EQ(lmode("x/y/z") & 07777, 0640u);  // the umask applies

  disk_ptr strict = make_disk(DISK_NO_AUTO_DIRS);
  entry_ptr f = make_file("nodir/f", "f");
  const write_result r = write_entry(strict.get(), f.get(), "f");
  EXPECT_EQ(r.header, STATUS_FAILED);
  EXPECT_EQ(r.header_message, "Can't create 'nodir/f'");
  EXPECT_EQ(archive_errno(strict.get()), ENOENT);

  // A file in the way of a parent is replaced unless existing objects stay.
  ASSERT_TRUE(write_file("blocker", "b"));
  disk_ptr keep = make_disk(DISK_KEEP_EXISTING);
  entry_ptr g = make_file("blocker/g", "g");
  const write_result k = write_entry(keep.get(), g.get(), "g");
  EXPECT_EQ(k.header, STATUS_FAILED);
  EXPECT_EQ(k.header_message, "Can't create directory 'blocker'");
  EXPECT_EQ(read_file("blocker"), "b");
  entry_ptr g2 = make_file("blocker/g", "g");
  EXPECT_EQ(write_entry(d.get(), g2.get(), "g").header, STATUS_OK);
  EXPECT_EQ(read_file("blocker/g"), "g");

  // Unlink-first has nothing to remove when a parent is a file; the parent
  // is replaced as without it.
  ASSERT_TRUE(write_file("blocker2", "b"));
  disk_ptr u = make_disk(DISK_UNLINK_FIRST);
  entry_ptr g3 = make_file("blocker2/g", "g");
  const write_result w = write_entry(u.get(), g3.get(), "g");
  EXPECT_EQ(w.header, STATUS_OK) << w.header_message;
  EXPECT_EQ(read_file("blocker2/g"), "g");
}

off_t allocated_bytes(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_blocks * 512;
}

TEST_F(DiskWrite, SparseDataKeepsHoles) {
  constexpr int64_t size = 4 * 1024 * 1024;
  // One buffer of data and zeros, written in one call.
  std::string data(size, '\0');
  std::memset(data.data(), 'x', 4096);
  std::memset(data.data() + size / 2, 'y', 4096);
  disk_ptr d = make_disk(DISK_SPARSE);
  entry_ptr e = make_file("sparse", data);
  write_result r = write_entry(d.get(), e.get(), data);
  EXPECT_EQ(r.finish, STATUS_OK) << r.finish_message;
  EXPECT_EQ(read_file("sparse"), data);
  EXPECT_LT(allocated_bytes("sparse"), size / 4);

  // Blocks at offsets, the last one in a hole: the size comes at finish.
  entry_ptr b = make_file("blocks", std::string(size, '\0'));
  ASSERT_EQ(archive_write_header(d.get(), b.get()), STATUS_OK);
  EXPECT_EQ(archive_write_data_block(d.get(), "abc", 3, 0), STATUS_OK);
  EXPECT_EQ(archive_write_data_block(d.get(), "def", 3, size / 2), STATUS_OK);
  EXPECT_EQ(archive_write_finish_entry(d.get()), STATUS_OK);
  struct stat st;
  ASSERT_EQ(stat("blocks", &st), 0);
  EXPECT_EQ(st.st_size, size);
  EXPECT_LT(allocated_bytes("blocks"), size / 4);
  const std::string got = read_file("blocks");
  EXPECT_EQ(got.substr(0, 3), "abc");
  EXPECT_EQ(got.substr(size / 2, 3), "def");

  // Without the option the zeros are written.
  disk_ptr dense = make_disk(0);
  entry_ptr full = make_file("dense", data);
  EXPECT_EQ(write_entry(dense.get(), full.get(), data).finish, STATUS_OK);
  EXPECT_GE(allocated_bytes("dense"), size);
}

// Data that stopped early leaves the file as it arrived; finishing as usual
// extends it to its size and applies the entry (a trailing hole).
TEST_F(DiskWrite, IncompleteEntryKeepsWhatArrivedAndNothingOfTheEntry) {
  struct incomplete_case {
    const char* name;
    int options;
    bool is_incomplete;
    off_t size;
    mode_t mode;
    time_t mtime;
  };
  const incomplete_case cases[] = {
      {"cut", DISK_RESTORE_PERMS | DISK_RESTORE_TIMES, true, 1003, 0644, 0},
      // The zeros skipped at the end arrived too.
      {"cut_sparse", DISK_RESTORE_PERMS | DISK_RESTORE_TIMES | DISK_SPARSE,
       true, 1003, 0644, 0},
      {"whole", DISK_RESTORE_PERMS | DISK_RESTORE_TIMES, false, 1 << 20, 04751,
       100},
  };
  const std::string data = "abc" + std::string(1000, '\0');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    disk_ptr d = make_disk(c.options);
    entry_ptr e = make_file(c.name, std::string(1 << 20, 'x'), 04751);
    archive_entry_set_mtime(e.get(), 100, 0);
    ASSERT_EQ(archive_write_header(d.get(), e.get()), STATUS_OK)
        << archive_error_string(d.get());
    ASSERT_EQ(archive_write_data(d.get(), data.data(), data.size()),
              static_cast<ssize_t>(data.size()));
    const int r = c.is_incomplete
                      ? archive_write_disk_finish_incomplete_entry(d.get())
                      : archive_write_finish_entry(d.get());
    EXPECT_EQ(r, STATUS_OK) << archive_error_string(d.get());
    struct stat st;
    ASSERT_EQ(stat(c.name, &st), 0);
    EXPECT_EQ(st.st_size, c.size);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    if (c.mtime != 0) {
      EXPECT_EQ(st.st_mtime, c.mtime);
    } else {
      EXPECT_GT(st.st_mtime, 1000000000);
    }
    EXPECT_EQ(read_file(c.name).substr(0, 1003), data);
    // The handle is ready for the next entry.
    EXPECT_EQ(archive_write_disk_finish_incomplete_entry(d.get()), STATUS_OK);
    entry_ptr next = make_file(std::string(c.name) + ".next", "n");
    EXPECT_EQ(write_entry(d.get(), next.get(), "n").finish, STATUS_OK);
  }
}

TEST_F(DiskWrite, DataRefusals) {
  disk_ptr d = make_disk(0);
  entry_ptr e = make_file("short", "abc");
  ASSERT_EQ(archive_write_header(d.get(), e.get()), STATUS_OK);
  EXPECT_EQ(archive_write_data_block(d.get(), "abcdef", 6, 0), STATUS_WARN);
  EXPECT_STREQ(archive_error_string(d.get()), "Write request too large");
  EXPECT_EQ(archive_write_finish_entry(d.get()), STATUS_OK);
  EXPECT_EQ(read_file("short"), "abc");

  entry_ptr dir = make_entry("dir", S_IFDIR | 0755);
  archive_entry_set_size(dir.get(), 10);
  ASSERT_EQ(archive_write_header(d.get(), dir.get()), STATUS_OK);
  EXPECT_EQ(archive_entry_size(dir.get()), 0);  // the caller sends nothing
  EXPECT_EQ(archive_write_data(d.get(), "x", 1), STATUS_WARN);
  EXPECT_STREQ(archive_error_string(d.get()),
               "Attempt to write to an empty file");
  EXPECT_EQ(archive_write_finish_entry(d.get()), STATUS_OK);
}

TEST_F(DiskWrite, ObjectTypes) {
  disk_ptr d = make_disk(DISK_RESTORE_PERMS);
  entry_ptr fifo = make_entry("fifo", S_IFIFO | 0640);
  EXPECT_EQ(write_entry(d.get(), fifo.get()).header, STATUS_OK);
  EXPECT_TRUE(S_ISFIFO(lmode("fifo")));
  EXPECT_EQ(lmode("fifo") & 07777, 0640u);

  entry_ptr link = make_entry("sym", S_IFLNK | 0777);
  archive_entry_copy_symlink(link.get(), "nowhere/at/all");
  EXPECT_EQ(write_entry(d.get(), link.get()).header, STATUS_OK);
  char text[64] = {};
  ASSERT_EQ(readlink("sym", text, sizeof text - 1), 14);
  EXPECT_STREQ(text, "nowhere/at/all");

  entry_ptr sticky = make_entry("sticky", S_IFREG | 01755);
  EXPECT_EQ(write_entry(d.get(), sticky.get()).finish, STATUS_OK);
  EXPECT_EQ(lmode("sticky") & 07777, 01755u);

  // Without restoring permissions the high bits go and the umask applies.
  disk_ptr plain = make_disk(0);
  entry_ptr high = make_entry("high", S_IFREG | 07777);
  EXPECT_EQ(write_entry(plain.get(), high.get()).finish, STATUS_OK);
  EXPECT_EQ(lmode("high") & 07777, 0755u);
}

// The umask is read once per handle and the caller's umask is left as it
// was; modes it would cut are still made exactly when permissions are
// restored, for every kind of object that is created with a mode.
TEST_F(DiskWrite, RestoredModesIgnoreTheUmaskAndLeaveItAlone) {
  umask(0277);
  disk_ptr d = make_disk(DISK_RESTORE_PERMS);
  struct mode_case {
    const char* name;
    mode_t mode;
  };
  const mode_case cases[] = {
      {"file", S_IFREG | 0666},     {"fifo", S_IFIFO | 0666},
      {"dir", S_IFDIR | 0777},      {"plain", S_IFREG | 0400},
      {"sub/deep", S_IFREG | 0604},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    entry_ptr e = make_entry(c.name, c.mode);
    const write_result r = write_entry(d.get(), e.get());
    EXPECT_EQ(r.header, STATUS_OK) << r.header_message;
    EXPECT_EQ(r.finish, STATUS_OK) << r.finish_message;
    EXPECT_EQ(umask(0277), 0277u);
  }
  EXPECT_EQ(archive_write_close(d.get()), STATUS_OK);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lmode(c.name), c.mode);
  }
  // The missing parent got 0777 less the umask, as always.
  EXPECT_EQ(lmode("sub") & 07777, 0500u);
  EXPECT_EQ(umask(022), 0277u);
}

// An entry that carries a link text is restored as a symbolic link, whatever
// file type its mode claims; the mode step must not reach through the new
// link to what it points at.
TEST_F(DiskWrite, LinkTextWithOtherModeLeavesTargetAlone) {
  ASSERT_TRUE(write_file(outside("file"), "precious"));
  ASSERT_EQ(chmod(outside("file").c_str(), 0644), 0);
  for (const int options : {0, DISK_RESTORE_PERMS | DISK_GUARD_SYMLINKS}) {
    SCOPED_TRACE(options);
    const std::string name = "sym" + std::to_string(options);
    disk_ptr d = make_disk(options);
    entry_ptr e = make_entry(name, S_IFREG | 04700);
    archive_entry_copy_symlink(e.get(), outside("file").c_str());
    const write_result r = write_entry(d.get(), e.get());
    EXPECT_EQ(r.header, STATUS_OK) << r.header_message;
    EXPECT_EQ(r.finish, STATUS_OK) << r.finish_message;
    EXPECT_TRUE(S_ISLNK(lmode(name)));
    EXPECT_EQ(lmode(outside("file")) & 07777, 0644u);
  }
}

TEST_F(DiskWrite, MisuseAborts) {
  disk_ptr d = make_disk(0);
  EXPECT_DEATH(archive_write_data(d.get(), "x", 1),
               "INTERNAL ERROR: Function 'archive_write_data' invoked with "
               "archive structure in state 'header', should be in state "
               "'data'");
}

bool is_root() { return geteuid() == 0; }

TEST_F(DiskWrite, DeviceNodes) {
  if (!is_root()) GTEST_SKIP() << "device nodes need the super-user";
  disk_ptr d = make_disk(DISK_RESTORE_PERMS);
  entry_ptr chr = make_entry("null", S_IFCHR | 0666);
  archive_entry_set_rdev(chr.get(), makedev(1, 3));
  const write_result r = write_entry(d.get(), chr.get());
  if (r.header == STATUS_FAILED && archive_errno(d.get()) == EPERM)
    GTEST_SKIP() << "this container may not make device nodes";
  EXPECT_EQ(r.header, STATUS_OK) << r.header_message;
  struct stat st;
  ASSERT_EQ(lstat("null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(major(st.st_rdev), 1u);
  EXPECT_EQ(minor(st.st_rdev), 3u);
  // No data is written into a device through a hard link to it, and the
  // device is never opened: opening one can have effects of its own. The
  // target is examined before the link is made.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, ".", IN_OPEN), 0);
  entry_ptr into = make_file("into-device", "data");
  archive_entry_copy_hardlink(into.get(), "null");
  const write_result h = write_entry(d.get(), into.get(), "data");
  EXPECT_EQ(h.header, STATUS_FAILED);
  EXPECT_EQ(h.header_message, "Can't create 'into-device'");
  EXPECT_EQ(archive_errno(d.get()), EINVAL);
  EXPECT_FALSE(exists_nofollow("into-device"));
  alignas(inotify_event) char events[4096];
  const ssize_t got = read(watch, events, sizeof events);
  for (ssize_t at = 0; at < got;) {
    const auto* ev = reinterpret_cast<const inotify_event*>(events + at);
    EXPECT_EQ(ev->len, 0u) << "opened " << ev->name;
    at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
  }
  close(watch);
  // Without data the link is only a name, and may be made.
  entry_ptr bare = make_entry("null-too", S_IFREG | 0644);
  archive_entry_copy_hardlink(bare.get(), "null");
  archive_entry_set_size(bare.get(), 0);
  EXPECT_EQ(write_entry(d.get(), bare.get()).header, STATUS_OK);
  EXPECT_TRUE(S_ISCHR(lmode("null-too")));
  entry_ptr blk = make_entry("blk", S_IFBLK | 0600);
  archive_entry_set_rdev(blk.get(), makedev(7, 0));
  EXPECT_EQ(write_entry(d.get(), blk.get()).header, STATUS_OK);
  ASSERT_EQ(lstat("blk", &st), 0);
  EXPECT_TRUE(S_ISBLK(st.st_mode));
  EXPECT_EQ(major(st.st_rdev), 7u);
}

TEST_F(DiskWrite, OwnersAsRoot) {
  if (!is_root()) GTEST_SKIP() << "changing owners needs the super-user";
  disk_ptr d = make_disk(DISK_RESTORE_OWNER);
  archive_write_disk_set_standard_lookup(d.get());
  entry_ptr byid = make_file("byid", "");
  archive_entry_set_uid(byid.get(), 1234);
  archive_entry_set_gid(byid.get(), 5678);
  EXPECT_EQ(write_entry(d.get(), byid.get()).finish, STATUS_OK);
  struct stat st;
  ASSERT_EQ(lstat("byid", &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);

  // A known name wins over the number; an unknown one falls back to it.
  entry_ptr named = make_file("named", "");
  archive_entry_set_uid(named.get(), 4321);
  archive_entry_copy_uname(named.get(), "root");
  archive_entry_set_gid(named.get(), 4321);
  archive_entry_copy_gname(named.get(), "no-such-group-here");
  EXPECT_EQ(write_entry(d.get(), named.get()).finish, STATUS_OK);
  ASSERT_EQ(lstat("named", &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 4321u);

  // A name that shares the cache bucket of "root" takes turns with it; each
  // still maps to its own id.
  auto elf_hash = [](const std::string& name) {
    unsigned long h = 0;
    for (char ch : name) {
      h = (h << 4) + static_cast<unsigned long>(static_cast<signed char>(ch));
      const unsigned long g = h & 0xf0000000UL;
      if (g != 0) h ^= g >> 24;
      h &= ~g;
    }
    return h;
  };
  std::string rival;
  for (int i = 0; rival.empty() && i < 100000; ++i) {
    const std::string candidate = "nosuchuser" + std::to_string(i);
    if (elf_hash(candidate) % 127 == elf_hash("root") % 127 &&
        getpwnam(candidate.c_str()) == nullptr)
      rival = candidate;
  }
  ASSERT_FALSE(rival.empty());
  for (int round = 0; round < 2; ++round) {
    for (const bool is_root_name : {true, false}) {
      const std::string name =
          "turn" + std::to_string(round) + (is_root_name ? "root" : "rival");
      entry_ptr t = make_file(name, "");
      archive_entry_set_uid(t.get(), 2468);
      archive_entry_copy_uname(t.get(), is_root_name ? "root" : rival.c_str());
      EXPECT_EQ(write_entry(d.get(), t.get()).finish, STATUS_OK);
      ASSERT_EQ(lstat(name.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, is_root_name ? 0u : 2468u) << name;
    }
  }

  // Symbolic links get their own owner, not their target's.
  entry_ptr link = make_entry("link", S_IFLNK | 0777);
  archive_entry_copy_symlink(link.get(), "byid");
  archive_entry_set_uid(link.get(), 777);
  archive_entry_set_gid(link.get(), 777);
  EXPECT_EQ(write_entry(d.get(), link.get()).finish, STATUS_OK);
  ASSERT_EQ(lstat("link", &st), 0);
  EXPECT_EQ(st.st_uid, 777u);
  ASSERT_EQ(stat("link", &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);

  // Without the option the files belong to the user who extracts.
  disk_ptr mine = make_disk(0);
  EXPECT_EQ(write_entry(mine.get(), byid.get()).finish, STATUS_OK);
  ASSERT_EQ(lstat("byid", &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(DiskWrite, SetIdBitsAsRoot) {
  if (!is_root()) GTEST_SKIP() << "these rules are checked as the super-user";
  struct setid_case {
    const char* what;
    int options;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    mode_t expected;
  };
  const setid_case cases[] = {
      {"suid, owner restored", DISK_RESTORE_PERMS | DISK_RESTORE_OWNER, 04755,
       1234, 0, 04755},
      {"suid, other owner not restored", DISK_RESTORE_PERMS, 04755, 1234, 0,
       0755},
      {"suid, own file", DISK_RESTORE_PERMS, 04755, 0, 0, 04755},
      {"sgid, other group not restored", DISK_RESTORE_PERMS, 02755, 0, 5678,
       0755},
      {"sgid, group restored", DISK_RESTORE_PERMS | DISK_RESTORE_OWNER, 02755,
       0, 5678, 02755},
      {"no perms", 0, 06755, 0, 0, 0755},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A directory follows the same rules; its mode is applied at close.
    for (const mode_t type : {S_IFREG, S_IFDIR}) {
      SCOPED_TRACE(std::string(c.what) +
                   (type == S_IFDIR ? ", directory" : ""));
      const std::string name = "setid" + std::to_string(n++);
      disk_ptr d = make_disk(c.options);
      entry_ptr e = type == S_IFDIR ? make_entry(name, S_IFDIR | c.mode)
                                    : make_file(name, "", c.mode);
      archive_entry_set_uid(e.get(), c.uid);
      archive_entry_set_gid(e.get(), c.gid);
      const write_result r = write_entry(d.get(), e.get());
      EXPECT_EQ(r.finish, STATUS_OK) << r.finish_message;
      EXPECT_EQ(archive_write_close(d.get()), STATUS_OK);
      EXPECT_EQ(lmode(name) & 07777, c.expected);
    }
  }
  // An existing directory whose mode is restored is checked the same way.
  ASSERT_EQ(mkdir("kept", 0700), 0);
  disk_ptr d = make_disk(DISK_RESTORE_PERMS);
  entry_ptr e = make_entry("kept", S_IFDIR | 06755);
  archive_entry_set_uid(e.get(), 1234);
  archive_entry_set_gid(e.get(), 5678);
  EXPECT_EQ(write_entry(d.get(), e.get()).finish, STATUS_OK);
  EXPECT_EQ(archive_write_close(d.get()), STATUS_OK);
  EXPECT_EQ(lmode("kept") & 07777, 0755u);
}

// Runs `body` as an ordinary user in a child process; the result is the
// child's exit status. Needs the super-user to switch.
template <typename Body>
int as_nobody(Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST_F(DiskWrite, SetIdBitsAsOrdinaryUser) {
  if (!is_root()) GTEST_SKIP() << "needs the super-user to become another user";
  ASSERT_EQ(mkdir("user", 0777), 0);
  ASSERT_EQ(chmod("user", 0777), 0);
  // Exit codes: 0 all good, 1..9 the failing step.
  const int rc = as_nobody([] {
    if (chdir("user") != 0) return 1;
    {
      disk_ptr d = make_disk(DISK_RESTORE_PERMS);
      entry_ptr e = make_file("quiet", "", 04755);
      archive_entry_set_uid(e.get(), 1234);
      const write_result r = write_entry(d.get(), e.get());
      if (r.finish != STATUS_OK) return 2;
      if ((lmode("quiet") & 07777) != 0755) return 3;
    }
    {
      disk_ptr d = make_disk(DISK_RESTORE_PERMS | DISK_RESTORE_OWNER);
      entry_ptr e = make_file("loud", "", 04755);
      archive_entry_set_uid(e.get(), 1234);
      const write_result r = write_entry(d.get(), e.get());
      if (r.finish != STATUS_WARN) return 4;
      if (r.finish_message != "Can't make file SUID") return 5;
      if ((lmode("loud") & 07777) != 0755) return 6;
    }
    {
      disk_ptr d = make_disk(DISK_RESTORE_OWNER);
      entry_ptr e = make_file("owner", "");
      archive_entry_set_uid(e.get(), 1234);
      const write_result r = write_entry(d.get(), e.get());
      if (r.finish != STATUS_WARN) return 7;
      if (r.finish_message != "Can't set UID=1234") return 8;
      if (archive_errno(d.get()) != EPERM) return 9;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// What the tree below `root` holds, one line per object (and the contents of
// files), so that any change an extraction makes there shows.
std::string describe_tree(const std::string& root) {
  std::string out;
  std::vector<std::string> todo{""};
  while (!todo.empty()) {
    const std::string rel = todo.back();
    todo.pop_back();
    const std::string path = root + rel;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    out += rel + " mode " + std::to_string(st.st_mode) + " size " +
           std::to_string(st.st_size) + " mtime " +
           std::to_string(st.st_mtim.tv_sec) + " uid " +
           std::to_string(st.st_uid) + " links " + std::to_string(st.st_nlink) +
           "\n";
    if (S_ISREG(st.st_mode)) out += read_file(path) + "\n";
    if (S_ISDIR(st.st_mode)) {
      for (const char* n : {"a", "d", "f"}) todo.push_back(rel + "/" + n);
    }
  }
  return out;
}

// A small deterministic generator, the same sequence on every run.
using lcg = test_support::small_random;

// Sequences of directories, files, symbolic links and hard links over a few
// names, in every order, with the guards on and the other options mixed in:
// links planted, replaced and walked through, directories swapped for links,
// hard links with data. Nothing outside the extraction directory may change.
TEST_F(DiskWrite, RandomHostileSequencesStayInside) {
  ASSERT_EQ(mkdir(outside("d").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(outside("d/f"), "df"));
  ASSERT_TRUE(write_file(outside("f"), "f"));
  const std::string before = describe_tree(outside());
  const char* const elements[] = {"a", "b", "l"};
  const std::string link_texts[] = {
      outside(), outside("d"), outside("f"), "../outside", "../../outside",
      "..",      ".",          "a",          "b",          "a/b",
      "/"};
  const int mixed_in[] = {
      DISK_UNLINK_FIRST,  DISK_KEEP_NEWER,    DISK_KEEP_EXISTING,
      DISK_RESTORE_PERMS, DISK_RESTORE_TIMES, DISK_RESTORE_OWNER,
      DISK_SPARSE,        DISK_NO_AUTO_DIRS,  DISK_PARALLEL};
  lcg rnd{2024};
  auto random_name = [&] {
    return test_support::random_disk_name(rnd, elements);
  };
  for (int round = 0; round < 400; ++round) {
    const std::string dir = "round" + std::to_string(round);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    const int options = test_support::random_disk_options(rnd, mixed_in);
    disk_ptr d = make_disk(options);
    std::string log;
    const unsigned count = 2 + rnd(8);
    for (unsigned i = 0; i < count; ++i) {
      std::string name = random_name();
      if (rnd(5) == 0) name += "/";
      entry_ptr e;
      std::string data;
      switch (rnd(4)) {
      case 0: e = make_entry(name, S_IFDIR | 0777); break;
      case 1:
        data = "evil";
        e = make_file(name, data, 06777);
        break;
      case 2:
        e = make_entry(name, S_IFLNK | 0777);
        archive_entry_copy_symlink(
            e.get(), link_texts[rnd(std::size(link_texts))].c_str());
        break;
      default:
        data = rnd(2) ? "evil" : "";
        e = make_file(name, data, 0777);
        archive_entry_copy_hardlink(e.get(),
                                    rnd(4) ? random_name().c_str() : "d/f");
        break;
      }
      archive_entry_set_mtime(e.get(), rnd(2) ? 100 : 2000000000, 0);
      archive_entry_set_uid(e.get(), 1234);
      const char* link = archive_entry_symlink(e.get());
      if (link == nullptr) link = archive_entry_hardlink(e.get());
      log += std::to_string(archive_entry_mode(e.get())) + " " + name +
             (link ? std::string(" -> ") + link : "") + "\n";
      write_entry(d.get(), e.get(), data);
    }
    archive_write_close(d.get());
    d.reset();
    ASSERT_EQ(chdir(".."), 0);
    ASSERT_EQ(describe_tree(outside()), before) << "options " << options << "\n"
                                                << log;
  }
}

}  // namespace
