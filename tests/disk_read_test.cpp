// The disk reader: entries for every kind of object in both link modes,
// given status records and descriptors, its errors, and the cached user and
// group name lookups.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "tessera.h"
#include "tessera_entry.h"

#include "test_support.h"

namespace {

using test_support::entry_ptr;
using test_support::temp_dir;
using test_support::write_file;

using reader_ptr = test_support::read_handle_ptr;

// Describes path with the handle under test and leaves the result code in *status. The defaults,
// descriptor -1 and no status record, make the reader look the object up by name. The entry is
// returned even on failure, and error details stay on the handle.
entry_ptr entry_for(archive* a, const std::string& path, int* status,
                    int fd = -1, const struct stat* st = nullptr) {
  entry_ptr e(archive_entry_new());
  archive_entry_copy_pathname(e.get(), path.c_str());
  *status = archive_read_disk_entry_from_file(a, e.get(), fd, st);
  return e;
}

class DiskRead : public ::testing::Test {
 protected:
  // Builds one object of each kind in a fresh directory for every test. The tests rely on these
  // details: file holds 12 bytes, has a fixed modification time and has a second name, hard.
  void SetUp() override {
    ASSERT_TRUE(write_file(dir_.file("file"), "twelve bytes", 0640));
    // utimensat takes the access time first and the modification time second, so
    // 1234567890.987654321 is the value the tests look for. The differing pair would expose a
    // mix-up of the two.
    struct timespec ts[2] = {{1000000000, 5}, {1234567890, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir_.file("file").c_str(), ts, 0), 0);
    ASSERT_EQ(mkdir(dir_.file("dir").c_str(), 0750), 0);
    // The link text is relative and is stored as it stands, so the reader must report "file" and
    // not a full path.
    ASSERT_EQ(symlink("file", dir_.file("link").c_str()), 0);
    ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(link(dir_.file("file").c_str(), dir_.file("hard").c_str()), 0);
  }
  std::string path(const char* name) const { return dir_.file(name); }

  temp_dir dir_;
};

// Compares each entry with what lstat says about the same object, then checks values that the
// fixture fixes in advance, so the two sides cannot merely agree on something wrong.
TEST_F(DiskRead, EveryObjectTypePhysical) {
  reader_ptr a(archive_read_disk_new());
  archive_read_disk_set_symlink_physical(a.get());
  struct type_case {
    const char* name;
    mode_t type;
  };
  const type_case cases[] = {
      {"file", S_IFREG}, {"dir", S_IFDIR},  {"link", S_IFLNK},
      {"fifo", S_IFIFO}, {"hard", S_IFREG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int r = 0;
    entry_ptr e = entry_for(a.get(), path(c.name), &r);
    ASSERT_EQ(r, STATUS_OK) << archive_error_string(a.get());
    EXPECT_EQ(archive_entry_filetype(e.get()), c.type);
    struct stat st;
    // lstat matches the physical mode: for link it describes the link itself, not the file it
    // points to.
    ASSERT_EQ(lstat(path(c.name).c_str(), &st), 0);
    // The whole st_mode is compared, so permission bits are covered as well as the type.
    EXPECT_EQ(archive_entry_mode(e.get()), st.st_mode);
    EXPECT_EQ(archive_entry_ino64(e.get()), st.st_ino);
    EXPECT_EQ(archive_entry_nlink(e.get()), st.st_nlink);
    EXPECT_EQ(archive_entry_uid(e.get()), st.st_uid);
    EXPECT_EQ(archive_entry_size(e.get()), st.st_size);
  }
  int r = 0;
  entry_ptr file = entry_for(a.get(), path("file"), &r);
  EXPECT_EQ(archive_entry_mtime(file.get()), 1234567890);
  EXPECT_EQ(archive_entry_mtime_nsec(file.get()), 987654321);
  // The two links are the names file and hard. A regular file must also carry no link text.
  EXPECT_EQ(archive_entry_nlink(file.get()), 2u);
  EXPECT_EQ(archive_entry_symlink(file.get()), nullptr);
  entry_ptr link = entry_for(a.get(), path("link"), &r);
  EXPECT_STREQ(archive_entry_symlink(link.get()), "file");

  // A device node cannot normally be made without privileges, so the system's own /dev/null stands
  // for character devices and supplies a device number to compare.
  entry_ptr dev = entry_for(a.get(), "/dev/null", &r);
  ASSERT_EQ(r, STATUS_OK);
  EXPECT_EQ(archive_entry_filetype(dev.get()), static_cast<mode_t>(S_IFCHR));
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_EQ(archive_entry_rdev(dev.get()), st.st_rdev);
}

TEST_F(DiskRead, LogicalAndHybridFollowLinks) {
  // For a link named directly, both modes must describe the target. Size 12 is the length of file;
  // the link's own size would be 4, the length of its text.
  for (auto setter : {archive_read_disk_set_symlink_logical,
                      archive_read_disk_set_symlink_hybrid}) {
    reader_ptr a(archive_read_disk_new());
    EXPECT_EQ(setter(a.get()), STATUS_OK);
    int r = 0;
    entry_ptr e = entry_for(a.get(), path("link"), &r);
    ASSERT_EQ(r, STATUS_OK);
    EXPECT_EQ(archive_entry_filetype(e.get()), static_cast<mode_t>(S_IFREG));
    EXPECT_EQ(archive_entry_size(e.get()), 12);
    EXPECT_EQ(archive_entry_symlink(e.get()), nullptr);
  }
  // A fresh handle does not follow links.
  reader_ptr a(archive_read_disk_new());
  // No mode is set on this handle, so the result shows the default, which is to describe the link.
  int r = 0;
  entry_ptr e = entry_for(a.get(), path("link"), &r);
  EXPECT_EQ(archive_entry_filetype(e.get()), static_cast<mode_t>(S_IFLNK));
}

TEST_F(DiskRead, GivenStatusAndDescriptor) {
  reader_ptr a(archive_read_disk_new());
  // The braces zero the remaining fields, so the record holds just the type, the mode and the
  // size.
  struct stat fake {};
  fake.st_mode = S_IFREG | 0600;
  fake.st_size = 12345;
  int r = 0;
  // The name does not exist, so success and the size 12345 can come only from the given record.
  entry_ptr e = entry_for(a.get(), "/no/such/file", &r, -1, &fake);
  EXPECT_EQ(r, STATUS_OK);
  EXPECT_EQ(archive_entry_size(e.get()), 12345);

  // The descriptor wins over the name.
  const int fd = open(path("dir").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // Name and descriptor disagree on purpose: the name leads to a regular file and the descriptor
  // to a directory, so the resulting type tells which one was used.
  entry_ptr d = entry_for(a.get(), path("file"), &r, fd);
  // The descriptor still belongs to the caller after the call. The entry is already filled in, so
  // closing before the checks loses nothing.
  close(fd);
  EXPECT_EQ(r, STATUS_OK);
  EXPECT_EQ(archive_entry_filetype(d.get()), static_cast<mode_t>(S_IFDIR));

  // The source path wins over the path name.
  entry_ptr s(archive_entry_new());
  archive_entry_copy_pathname(s.get(), "renamed/in/archive");
  // The fifo is found through the source path while the path name leads nowhere on disk. The name
  // must survive unchanged, since it is the one meant for the archive.
  archive_entry_copy_sourcepath(s.get(), path("fifo").c_str());
  EXPECT_EQ(archive_read_disk_entry_from_file(a.get(), s.get(), -1, nullptr),
            STATUS_OK);
  EXPECT_EQ(archive_entry_filetype(s.get()), static_cast<mode_t>(S_IFIFO));
  EXPECT_STREQ(archive_entry_pathname(s.get()), "renamed/in/archive");
}

TEST_F(DiskRead, Errors) {
  reader_ptr a(archive_read_disk_new());
  int r = 0;
  const std::string missing = path("missing");
  // The returned entry is dropped at once; the message and errno are read from the handle.
  entry_for(a.get(), missing, &r);
  EXPECT_EQ(r, STATUS_FAILED);
  EXPECT_EQ(archive_error_string(a.get()), "Can't lstat " + missing);
  EXPECT_EQ(archive_errno(a.get()), ENOENT);

  // A descriptor number far above what the process has open makes fstat fail with EBADF. The name
  // is valid, so this also shows that the reader does not fall back to it.
  entry_for(a.get(), path("file"), &r, 987654);
  EXPECT_EQ(r, STATUS_FAILED);
  EXPECT_STREQ(archive_error_string(a.get()), "Can't fstat");
  EXPECT_EQ(archive_errno(a.get()), EBADF);

  // A status record that claims a link where there is none.
  struct stat claim {};
  // The record says symbolic link, so the reader tries to read link text from a regular file, and
  // that has to fail.
  claim.st_mode = S_IFLNK | 0777;
  entry_for(a.get(), path("file"), &r, -1, &claim);
  EXPECT_EQ(r, STATUS_FAILED);
  EXPECT_STREQ(archive_error_string(a.get()), "Couldn't read link data");

  // The next object is described normally and the message is gone.
  entry_for(a.get(), path("file"), &r);
  // The same handle has failed three times by now, so this shows that such failures do not make it
  // unusable.
  EXPECT_EQ(r, STATUS_OK);
  EXPECT_STREQ(archive_error_string(a.get()), "(Empty error message)");
}

TEST_F(DiskRead, LongLinkTextIsCut) {
  // The target need not exist, as symlink stores any text. Of the 2000 characters the first 1024
  // are expected back, with status OK and no warning.
  const std::string target(2000, 'x');
  ASSERT_EQ(symlink(target.c_str(), path("long").c_str()), 0);
  reader_ptr a(archive_read_disk_new());
  int r = 0;
  entry_ptr e = entry_for(a.get(), path("long"), &r);
  ASSERT_EQ(r, STATUS_OK);
  EXPECT_EQ(std::string(archive_entry_symlink(e.get())),
            target.substr(0, 1024));
}

// An id no user or group has, found by asking the databases.
template <typename Has>
unsigned unused_id(unsigned start, Has has) {
  // Tries ids upward from start, at most 100000 of them, and returns the first for which has is
  // false. The predicate can therefore also reject ids that are free but unsuitable.
  for (unsigned id = start; id < start + 100000; ++id)
    if (!has(id)) return id;
  return start;
}

TEST(DiskReadLookup, StandardLookups) {
  reader_ptr a(archive_read_disk_new());
  // Nothing installed: no names.
  EXPECT_EQ(archive_read_disk_uname(a.get(), 0), nullptr);
  EXPECT_EQ(archive_read_disk_gname(a.get(), 0), nullptr);
  ASSERT_EQ(archive_read_disk_set_standard_lookup(a.get()), STATUS_OK);

  const struct passwd* pw = getpwuid(0);
  ASSERT_NE(pw, nullptr);
  // getpwuid may reuse its static result on the next call, and the lookups below may make such
  // calls, so the name is copied now. The same goes for the group name.
  const std::string root_user = pw->pw_name;
  const struct group* gr = getgrgid(0);
  ASSERT_NE(gr, nullptr);
  const std::string root_group = gr->gr_name;
  EXPECT_EQ(archive_read_disk_uname(a.get(), 0), root_user);
  EXPECT_EQ(archive_read_disk_gname(a.get(), 0), root_group);

  // No name, asked twice: none both times (the second from the cache).
  const unsigned nobody_uid =
      unused_id(40000, [](unsigned id) { return getpwuid(id) != nullptr; });
  EXPECT_EQ(archive_read_disk_uname(a.get(), nobody_uid), nullptr);
  EXPECT_EQ(archive_read_disk_uname(a.get(), nobody_uid), nullptr);

  // Ids that share a slot take turns in it; each answer stays right.
  const unsigned colliding = unused_id(127 * 400, [](unsigned id) {
    return id % 127 != 0 || getpwuid(id) != nullptr;
  });
  ASSERT_EQ(colliding % 127, 0u);
  // Alternating the two ids makes each lookup follow one for the other id. A cache that compared
  // only the slot and not the id would return root's name for the second.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(archive_read_disk_uname(a.get(), 0), root_user);
    EXPECT_EQ(archive_read_disk_uname(a.get(), colliding), nullptr);
  }

  // The names reach the entry.
  temp_dir dir;
  ASSERT_TRUE(write_file(dir.file("f"), "x"));
  // Sets owner and group explicitly, since a new file can take its group from the directory
  // instead of the process.
  ASSERT_EQ(chown(dir.file("f").c_str(), geteuid(), getegid()), 0);
  entry_ptr e(archive_entry_new());
  archive_entry_copy_pathname(e.get(), dir.file("f").c_str());
  ASSERT_EQ(archive_read_disk_entry_from_file(a.get(), e.get(), -1, nullptr),
            STATUS_OK);
  const struct passwd* me = getpwuid(geteuid());
  // The test may run under a uid that has no passwd entry; the entry must then carry no user name.
  if (me != nullptr) {
    EXPECT_STREQ(archive_entry_uname(e.get()), me->pw_name);
  } else {
    EXPECT_EQ(archive_entry_uname(e.get()), nullptr);
  }
}

// Passed as the lookup's private data, so each installed lookup counts its own calls and cleanups.
struct counting_lookup {
  int calls = 0;
  int cleanups = 0;
};

const char* count_uname(void* data, uid_t) {
  ++static_cast<counting_lookup*>(data)->calls;
  return "counted";
}
void count_cleanup(void* data) {
  ++static_cast<counting_lookup*>(data)->cleanups;
}

TEST(DiskReadLookup, ReplacingALookupCleansUpTheOldOne) {
  // Both counters are declared outside the block because finishing the handle at its end still
  // calls the cleanup, which writes to them.
  counting_lookup first, second;
  {
    reader_ptr a(archive_read_disk_new());
    archive_read_disk_set_uname_lookup(a.get(), &first, count_uname,
                                       count_cleanup);
    EXPECT_STREQ(archive_read_disk_uname(a.get(), 5), "counted");
    archive_read_disk_set_uname_lookup(a.get(), &second, count_uname,
                                       count_cleanup);
    // Replacing a lookup must clean up the old data at once and leave the new data alone.
    EXPECT_EQ(first.cleanups, 1);
    EXPECT_EQ(second.cleanups, 0);
    // Close alone must not run the cleanup; that waits until the handle is finished.
    EXPECT_EQ(archive_read_close(a.get()), STATUS_OK);
    EXPECT_EQ(second.cleanups, 0);
  }
  // The single call is the uid 5 query; installing or replacing a lookup does not call it.
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.cleanups, 1);  // finish cleans up the one installed
  EXPECT_EQ(first.cleanups, 1);
}

TEST(DiskReadLookup, MisuseAborts) {
  reader_ptr a(archive_read_disk_new());
  // A disk writer function is given a disk reader handle. EXPECT_DEATH runs the statement in a
  // child process, so the abort is matched by its message and the parent's handle is still
  // finished normally.
  EXPECT_DEATH(
      archive_write_disk_set_user_lookup(a.get(), nullptr, nullptr, nullptr),
      "INTERNAL ERROR: Function archive_write_disk_set_user_lookup "
      "invoked with invalid struct archive structure.");
}

}  // namespace
