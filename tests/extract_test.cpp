// The extraction helpers: entries from a reading handle restored through the
// private disk writer or the caller's, with progress calls, the skip file,
// refusals that leave reading going, and archives made by GNU tar.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_read_private.h"
#include "test_support.h"

using namespace tessera;

namespace {

using test_support::have_program;
using test_support::memory_source;
using test_support::read_file;
using test_support::run_command;
using test_support::temp_dir;
using test_support::write_file;

// The scripted types feed the extraction helpers through a made-up format: script_read_header
// turns the next scripted_entry into an archive_entry, script_read_data hands out its blocks one
// at a time, and the helpers restore them into the scratch directory, where the assertions look.
// Both callbacks share the cursor in script, so a header has to be read before its data. The last
// two tests read real tar files instead.
struct scripted_block {
  // Position within the restored file. A gap between one block's end and the next block's offset
  // is a hole.
  int64_t offset;
  std::string data;
};

struct scripted_entry {
  std::string path{};
  mode_t mode = S_IFREG | 0644;
  int64_t size = -1;  // -1: the sum of the blocks
  std::string hardlink{};
  std::string symlink{};
  int64_t mtime = 0;  // 0: none
  std::vector<scripted_block> blocks{};
  // Makes each data read of this entry fail with EIO before a block is handed out.
  bool data_fails = false;
};

// A format that hands out prepared entries, so each case shows exactly the
// entry and data blocks the extraction helpers receive.
struct script {
  std::vector<scripted_entry> entries;
  // Index of the entry the next header call hands out, so the entry being read is next - 1. The
  // block field counts the blocks of that entry already given.
  size_t next = 0;
  size_t block = 0;
};

script* script_of(archive_read* a) {
  return __archive_read_format_state<script>(a);
}

int script_bid(archive_read*) { return 1; }

int script_read_header(archive_read* a, archive_entry* e) {
  script* s = script_of(a);
  // The end of the vector is the end of the archive. The cursor stays put, so a repeated call
  // reports STATUS_EOF again.
  if (s->next >= s->entries.size()) return STATUS_EOF;
  const scripted_entry& se = s->entries[s->next++];
  // A refused entry may leave its blocks unread or half read, so the block cursor starts afresh
  // with each header.
  s->block = 0;
  archive_entry_copy_pathname(e, se.path.c_str());
  archive_entry_set_mode(e, se.mode);
  int64_t size = se.size;
  if (size < 0) {
    size = 0;
    // The default size is the furthest block end, so holes count: "head" at 0 and "tail" at 1 <<
    // 20 give 1048580, not 8.
    for (const auto& b : se.blocks)
      size = std::max<int64_t>(size,
                               b.offset + static_cast<int64_t>(b.data.size()));
  }
  archive_entry_set_size(e, size);
  if (!se.hardlink.empty()) archive_entry_copy_hardlink(e, se.hardlink.c_str());
  if (!se.symlink.empty()) archive_entry_copy_symlink(e, se.symlink.c_str());
  if (se.mtime != 0) archive_entry_set_mtime(e, se.mtime, 0);
  return STATUS_OK;
}

int script_read_data(archive_read* a, const void** buffer, size_t* size,
                     int64_t* offset) {
  script* s = script_of(a);
  // The header call has already advanced next, hence the - 1. With no header read yet, the index
  // would wrap around.
  const scripted_entry& se = s->entries[s->next - 1];
  if (se.data_fails) {
    archive_set_error(a, EIO, "Scripted read failure");
    return STATUS_FATAL;
  }
  // The block cursor is not moved here, so asking again after the last block still gives
  // STATUS_EOF.
  if (s->block >= se.blocks.size()) {
    *buffer = nullptr;
    *size = 0;
    *offset = 0;
    return STATUS_EOF;
  }
  // The buffer handed out points into the script's own string, so the script must stay alive and
  // unchanged while the handle reads.
  const scripted_block& b = se.blocks[s->block++];
  *buffer = b.data.data();
  *size = b.data.size();
  *offset = b.offset;
  return STATUS_OK;
}

using reader_ptr = test_support::read_handle_ptr;
using disk_ptr = test_support::write_handle_ptr;

// Each test runs in a scratch directory of its own.
class Extract : public test_support::scratch_dir_test {
 protected:
  // A reading handle over the script (which must outlive it).
  reader_ptr open_script(script* s) {
    reader_ptr a(archive_read_new());
    // Static, so the table is still there after this function returns and the handle goes on using
    // it. The script itself is registered as unowned and stays with the test.
    static constexpr read_format_ops script_ops = {
        .name = "script",
        .bid = script_bid,
        .read_header = script_read_header,
        .read_data = script_read_data};
    EXPECT_EQ(__archive_read_register_format(a.get(), &script_ops,
                                             module_state::unowned(s)),
              STATUS_OK);
    // The checks here are EXPECT because an ASSERT returns without a value, which a function
    // returning reader_ptr cannot do.
    EXPECT_EQ(source_.open(a.get()), STATUS_OK);
    return a;
  }

  // Beside the scratch directory: where "../name" leads.
  std::string beside_work(const std::string& name) const {
    return root().file(name);
  }

  // The handle needs a source to open, but the scripted callbacks take nothing from it. As a
  // fixture member it outlives the handles local to a test.
  memory_source source_{"unused bytes"};
};

void count_progress(void* data) { ++*static_cast<int*>(data); }

TEST_F(Extract, RestoresEntriesAndCallsProgress) {
  script s;
  // The directory without write permission comes first, so an ordinary user can only create the
  // entries inside it if its final mode is held back. The file's two blocks lie 1 MiB apart to
  // leave a hole.
  s.entries = {
      {.path = "ro", .mode = S_IFDIR | 0555, .mtime = 1000000000},
      {.path = "ro/file",
       .mtime = 1234567890,
       .blocks = {{0, "head"}, {1 << 20, "tail"}}},
      {.path = "ro/link", .mode = S_IFLNK | 0777, .size = 0, .symlink = "file"},
      {.path = "ro/hard", .size = 0, .hardlink = "ro/file"},
  };
  reader_ptr a = open_script(&s);
  int progress = 0;
  archive_read_extract_set_progress_callback(a.get(), count_progress,
                                             &progress);
  const int flags = DISK_RESTORE_PERMS | DISK_RESTORE_TIMES | DISK_SPARSE;
  archive_entry* e = nullptr;
  int n = 0;
  while (archive_read_next_header(a.get(), &e) == STATUS_OK) {
    SCOPED_TRACE(archive_entry_pathname(e));
    EXPECT_EQ(archive_read_extract(a.get(), e, flags), STATUS_OK)
        << archive_error_string(a.get());
    ++n;
  }
  EXPECT_EQ(n, 4);
  EXPECT_EQ(progress, 2);  // one call per data block
  struct stat st;
  ASSERT_EQ(lstat("ro", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // the fix-ups wait for close
  // Closing applies the mode and time held back for the directory, so the same lstat is repeated
  // below with other expectations.
  EXPECT_EQ(archive_read_close(a.get()), STATUS_OK);

  ASSERT_EQ(lstat("ro", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  const std::string data = read_file("ro/file");
  ASSERT_EQ(data.size(), (1u << 20) + 4);
  EXPECT_EQ(data.substr(0, 4), "head");
  EXPECT_EQ(data.substr(1 << 20), "tail");
  // The first non-zero byte after "head" must be the start of "tail", so the whole gap reads back
  // as zeros.
  EXPECT_EQ(data.find_first_not_of('\0', 4), static_cast<size_t>(1 << 20));
  ASSERT_EQ(stat("ro/file", &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  // st_blocks counts units of 512 bytes. Written out in full the file would take over 1 MiB, well
  // past this limit of 512 KiB.
  EXPECT_LT(st.st_blocks * 512, 1 << 19);  // the hole stayed a hole
  struct stat hard;
  ASSERT_EQ(stat("ro/hard", &hard), 0);
  EXPECT_EQ(hard.st_ino, st.st_ino);
  // readlink adds no terminator, so the zeroed buffer and the size less one provide it.
  char text[16] = {};
  ASSERT_EQ(readlink("ro/link", text, sizeof text - 1), 4);
  EXPECT_STREQ(text, "file");
}

TEST_F(Extract, RefusalsAreWarningsAndReadingGoesOn) {
  // The hard link entry aims at this file. Were the link made, the entry's data would be written
  // through it into "precious".
  ASSERT_TRUE(write_file(beside_work("precious"), "precious"));
  // The link leads to the directory above the scratch directory, so "up/through" would land beside
  // it as "through".
  ASSERT_EQ(symlink(root().path().c_str(), "up"), 0);
  script s;
  s.entries = {
      {.path = "../escaped", .blocks = {{0, "evil"}}},
      {.path = "hard", .hardlink = "../precious", .blocks = {{0, "evil"}}},
      {.path = "up/through", .blocks = {{0, "evil"}}},
      {.path = "after", .blocks = {{0, "fine"}}},
  };
  // One message for each entry, in the order of s.entries; nullptr marks the entry that must be
  // restored. The loop reads as many headers as there are messages.
  const char* messages[] = {"Path contains '..'", "Path contains '..'",
                            "Cannot extract through symlink up", nullptr};
  reader_ptr a = open_script(&s);
  archive_entry* e = nullptr;
  for (const char* message : messages) {
    // Succeeding here after a refused entry is what shows that a warning does not end the reading.
    ASSERT_EQ(archive_read_next_header(a.get(), &e), STATUS_OK);
    SCOPED_TRACE(archive_entry_pathname(e));
    const int r = archive_read_extract(a.get(), e,
                                       DISK_GUARD_DOTDOT | DISK_GUARD_SYMLINKS);
    if (message != nullptr) {
      EXPECT_EQ(r, STATUS_WARN);
      EXPECT_STREQ(archive_error_string(a.get()), message);
    } else {
      EXPECT_EQ(r, STATUS_OK);
    }
  }
  EXPECT_EQ(archive_read_next_header(a.get(), &e), STATUS_EOF);
  EXPECT_EQ(archive_read_close(a.get()), STATUS_OK);
  EXPECT_EQ(read_file("after"), "fine");
  EXPECT_EQ(read_file(beside_work("precious")), "precious");
  struct stat st;
  // lstat does not follow links, so even a dangling symbolic link left under one of these names
  // would be noticed.
  EXPECT_NE(lstat(beside_work("escaped").c_str(), &st), 0);
  EXPECT_NE(lstat(beside_work("through").c_str(), &st), 0);
  EXPECT_NE(lstat("hard", &st), 0);
}

TEST_F(Extract, ErrorsFromBothSides) {
  script s;
  s.entries = {
      // More data than the entry's size: the disk side warns.
      {.path = "short", .size = 2, .blocks = {{0, "toolong"}}},
      // The archive side fails while the data is read.
      {.path = "broken", .size = 5, .data_fails = true},
  };
  reader_ptr a = open_script(&s);
  archive_entry* e = nullptr;
  ASSERT_EQ(archive_read_next_header(a.get(), &e), STATUS_OK);
  EXPECT_EQ(archive_read_extract(a.get(), e, 0), STATUS_WARN);
  EXPECT_STREQ(archive_error_string(a.get()), "Write request too large");
  // Of the seven bytes offered, the two that fit the declared size are kept before the warning.
  EXPECT_EQ(read_file("short"), "to");
  ASSERT_EQ(archive_read_next_header(a.get(), &e), STATUS_OK);
  // The status, message and error number all have to come through from script_read_data unchanged.
  EXPECT_EQ(archive_read_extract(a.get(), e, 0), STATUS_FATAL);
  EXPECT_STREQ(archive_error_string(a.get()), "Scripted read failure");
  EXPECT_EQ(archive_errno(a.get()), EIO);
}

TEST_F(Extract, SkipFileIsRefused) {
  ASSERT_TRUE(write_file("archive", "archive bytes"));
  struct stat st;
  ASSERT_EQ(stat("archive", &st), 0);
  script s;
  s.entries = {{.path = "archive", .blocks = {{0, "overwritten"}}},
               {.path = "next", .blocks = {{0, "next"}}}};
  reader_ptr a = open_script(&s);
  // The file is marked by device and inode, not by name, so the values must come from a stat of
  // the existing file.
  archive_read_extract_set_skip_file(a.get(), st.st_dev, st.st_ino);
  archive_entry* e = nullptr;
  ASSERT_EQ(archive_read_next_header(a.get(), &e), STATUS_OK);
  EXPECT_EQ(archive_read_extract(a.get(), e, 0), STATUS_WARN);
  EXPECT_STREQ(archive_error_string(a.get()), "Refusing to overwrite archive");
  ASSERT_EQ(archive_read_next_header(a.get(), &e), STATUS_OK);
  EXPECT_EQ(archive_read_extract(a.get(), e, 0), STATUS_OK);
  EXPECT_EQ(read_file("archive"), "archive bytes");
  EXPECT_EQ(read_file("next"), "next");
}

TEST_F(Extract, CallersDiskWriter) {
  script s;
  // Mode 0500 denies the owner writing, yet "d/f" has to be created inside, so the writer must
  // work with a wider mode for a while.
  s.entries = {{.path = "d", .mode = S_IFDIR | 0500},
               {.path = "d/f", .blocks = {{0, "f"}}}};
  reader_ptr a = open_script(&s);
  disk_ptr d(archive_write_disk_new());
  archive_write_disk_set_options(d.get(), DISK_RESTORE_PERMS);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a.get(), &e) == STATUS_OK)
    EXPECT_EQ(archive_read_extract2(a.get(), e, d.get()), STATUS_OK);
  EXPECT_EQ(archive_read_close(a.get()), STATUS_OK);
  // The caller's writer is the caller's to close.
  struct stat st;
  ASSERT_EQ(lstat("d", &st), 0);
  // Still 0500 plus owner write: closing the reader must not close the caller's writer, which
  // holds the final mode back until its own close.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(archive_write_close(d.get()), STATUS_OK);
  ASSERT_EQ(lstat("d", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0500u);
  EXPECT_EQ(read_file("d/f"), "f");
}

// The file-name source marks the archive itself, so a member with its name
// is not restored over it.
TEST_F(Extract, ArchiveIsNotOverwrittenByItsOwnMember) {
  if (!have_program("tar")) GTEST_SKIP() << "GNU tar is not installed";
  ASSERT_EQ(mkdir("src", 0755), 0);
  ASSERT_TRUE(write_file("src/self.tar", "member data"));
  // The member is called self.tar, just like the archive in the current directory, so extracting
  // it would write over the file being read.
  ASSERT_EQ(run_command({"tar", "-cf", "self.tar", "-C", "src", "self.tar"})
                .exit_status,
            0);
  const std::string before = read_file("self.tar");
  reader_ptr a(archive_read_new());
  archive_read_support_format_tar(a.get());
  // No skip file is set in this test; opening by name has to be enough for the refusal below.
  ASSERT_EQ(archive_read_open_filename(a.get(), "self.tar", 10240), STATUS_OK);
  archive_entry* e = nullptr;
  ASSERT_EQ(archive_read_next_header(a.get(), &e), STATUS_OK);
  EXPECT_EQ(archive_read_extract(a.get(), e, 0), STATUS_WARN);
  EXPECT_STREQ(archive_error_string(a.get()), "Refusing to overwrite archive");
  EXPECT_EQ(archive_read_close(a.get()), STATUS_OK);
  EXPECT_EQ(read_file("self.tar"), before);
}

// GNU tar writes the tree; we restore it and compare with the original.
TEST_F(Extract, RestoresTreeWrittenByGnuTar) {
  if (!have_program("tar")) GTEST_SKIP() << "GNU tar is not installed";
  ASSERT_EQ(mkdir("src", 0755), 0);
  // Mode 0751 loses nothing to a umask of 022 and differs from the common 0755, so a mode that was
  // not restored shows up.
  ASSERT_EQ(mkdir("src/dir", 0751), 0);
  ASSERT_TRUE(write_file("src/dir/file", "contents\n", 0640));
  ASSERT_EQ(link("src/dir/file", "src/dir/hard"), 0);
  ASSERT_EQ(symlink("dir/file", "src/sym"), 0);
  ASSERT_EQ(mkfifo("src/fifo", 0600), 0);
  {
    const int fd = open("src/sparse", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "start", 5, 0), 5);
    // Writing at 8 MiB without filling the space before it leaves a hole and a size of 8388611
    // bytes.
    ASSERT_EQ(pwrite(fd, "end", 3, 8 << 20), 3);
    close(fd);
  }
  struct timespec ts[2] = {{1100000000, 0}, {1100000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, "src/dir/file", ts, AT_SYMLINK_NOFOLLOW), 0);
  // The directory's time is set after its files exist, since creating an entry in a directory
  // changes its modification time.
  ASSERT_EQ(utimensat(AT_FDCWD, "src/dir", ts, 0), 0);
  const auto made = run_command(
      {"tar", "--format=posix", "-S", "-cf", "tree.tar", "-C", "src", "."});
  ASSERT_EQ(made.exit_status, 0) << made.err;

  ASSERT_EQ(mkdir("out", 0755), 0);
  // Members are restored relative to the current directory, which keeps them apart from "src" and
  // puts the archive one level up.
  ASSERT_EQ(chdir("out"), 0);
  reader_ptr a(archive_read_new());
  archive_read_support_format_tar(a.get());
  ASSERT_EQ(archive_read_open_filename(a.get(), "../tree.tar", 10240),
            STATUS_OK);
  archive_entry* e = nullptr;
  int r;
  while ((r = archive_read_next_header(a.get(), &e)) == STATUS_OK) {
    SCOPED_TRACE(archive_entry_pathname(e));
    EXPECT_EQ(archive_read_extract(a.get(), e,
                                   DISK_RESTORE_PERMS | DISK_RESTORE_TIMES |
                                       DISK_SPARSE | DISK_GUARD_DOTDOT |
                                       DISK_GUARD_SYMLINKS),
              STATUS_OK)
        << archive_error_string(a.get());
  }
  // The loop ends on any status but STATUS_OK, so this tells a proper end from a read error or a
  // warning.
  EXPECT_EQ(r, STATUS_EOF) << archive_error_string(a.get());
  EXPECT_EQ(archive_read_close(a.get()), STATUS_OK);

  EXPECT_EQ(read_file("dir/file"), "contents\n");
  struct stat st, hard;
  ASSERT_EQ(stat("dir/file", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
  ASSERT_EQ(stat("dir/hard", &hard), 0);
  EXPECT_EQ(hard.st_ino, st.st_ino);
  ASSERT_EQ(stat("dir", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  // Creating the files inside would have moved this time, so it holds only if it is set after the
  // contents.
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
  char text[32] = {};
  ASSERT_EQ(readlink("sym", text, sizeof text - 1), 8);
  EXPECT_STREQ(text, "dir/file");
  ASSERT_EQ(lstat("fifo", &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  const std::string sparse = read_file("sparse");
  ASSERT_EQ(sparse.size(), (8u << 20) + 3);
  EXPECT_EQ(sparse.substr(0, 5), "start");
  EXPECT_EQ(sparse.substr(8 << 20), "end");
  ASSERT_EQ(stat("sparse", &st), 0);
  // Filled with real zeros the file would take 8 MiB; staying below 1 MiB shows that the hole was
  // restored.
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
  // Undoes the chdir above, so the test ends in the directory where it began.
  ASSERT_EQ(chdir(".."), 0);
}

}  // namespace
