// The disk-reading handle: describes one file-system object as an entry,
// with the owner's names from configurable lookups and a symbolic link's
// text. Walking directories is the caller's business.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_private.h"
#include "archive_string.h"

using namespace tessera;

namespace {

// Link texts longer than this are cut, as the peers do.
constexpr size_t max_link_text = 1024;

struct archive_read_disk : archive {
  char symlink_mode = 0;
  char follow_symlinks = 0;
  const char* (*lookup_gname)(void*, gid_t) = nullptr;
  void (*cleanup_gname)(void*) = nullptr;
  void* lookup_gname_data = nullptr;
  const char* (*lookup_uname)(void*, uid_t) = nullptr;
  void (*cleanup_uname)(void*) = nullptr;
  void* lookup_uname_data = nullptr;
};

archive_read_disk* as_read_disk(archive* a) {
  return static_cast<archive_read_disk*>(a);
}

int _archive_read_close(archive*) { return STATUS_OK; }

int _archive_read_finish(archive* handle) {
  __archive_check_magic(handle, MAGIC_READ_DISK, STATE_ANY,
                        "archive_read_finish");
  std::unique_ptr<archive_read_disk> a(as_read_disk(handle));
  if (a->cleanup_gname != nullptr && a->lookup_gname_data != nullptr)
    a->cleanup_gname(a->lookup_gname_data);
  if (a->cleanup_uname != nullptr && a->lookup_uname_data != nullptr)
    a->cleanup_uname(a->lookup_uname_data);
  a->handle_magic = 0;
  return STATUS_OK;
}

const archive_vtable* archive_read_disk_vtable() {
  static const archive_vtable table = {_archive_read_close,
                                       _archive_read_finish};
  return &table;
}

}  // namespace

struct archive* archive_read_disk_new(void) {
  auto a = try_make_unique<archive_read_disk>();
  if (!a) return nullptr;
  a->handle_magic = MAGIC_READ_DISK;
  a->handle_state = STATE_HEADER;
  a->ops = archive_read_disk_vtable();
  return a.release();
}

int archive_read_disk_set_symlink_physical(struct archive* handle) {
  // Any state, but only a disk-reading handle: another kind would be
  // overwritten where these fields are not.
  __archive_check_magic(handle, MAGIC_READ_DISK, STATE_ANY,
                        "archive_read_disk_set_symlink_physical");
  auto* a = as_read_disk(handle);
  a->symlink_mode = 'P';
  a->follow_symlinks = 0;
  return STATUS_OK;
}

int archive_read_disk_set_symlink_logical(struct archive* handle) {
  // Any state, but only a disk-reading handle: another kind would be
  // overwritten where these fields are not.
  __archive_check_magic(handle, MAGIC_READ_DISK, STATE_ANY,
                        "archive_read_disk_set_symlink_logical");
  auto* a = as_read_disk(handle);
  a->symlink_mode = 'L';
  a->follow_symlinks = 1;
  return STATUS_OK;
}

int archive_read_disk_set_symlink_hybrid(struct archive* handle) {
  // Any state, but only a disk-reading handle: another kind would be
  // overwritten where these fields are not.
  __archive_check_magic(handle, MAGIC_READ_DISK, STATE_ANY,
                        "archive_read_disk_set_symlink_hybrid");
  auto* a = as_read_disk(handle);
  a->symlink_mode = 'H';
  a->follow_symlinks = 1;
  return STATUS_OK;
}

int archive_read_disk_set_gname_lookup(struct archive* handle, void* data,
                                       const char* (*lookup)(void*, gid_t),
                                       void (*cleanup)(void*)) {
  __archive_check_magic(handle, MAGIC_READ_DISK, STATE_ANY,
                        "archive_read_disk_set_gname_lookup");
  auto* a = as_read_disk(handle);
  if (a->cleanup_gname != nullptr && a->lookup_gname_data != nullptr)
    a->cleanup_gname(a->lookup_gname_data);
  a->lookup_gname = lookup;
  a->cleanup_gname = cleanup;
  a->lookup_gname_data = data;
  return STATUS_OK;
}

int archive_read_disk_set_uname_lookup(struct archive* handle, void* data,
                                       const char* (*lookup)(void*, uid_t),
                                       void (*cleanup)(void*)) {
  __archive_check_magic(handle, MAGIC_READ_DISK, STATE_ANY,
                        "archive_read_disk_set_uname_lookup");
  auto* a = as_read_disk(handle);
  if (a->cleanup_uname != nullptr && a->lookup_uname_data != nullptr)
    a->cleanup_uname(a->lookup_uname_data);
  a->lookup_uname = lookup;
  a->cleanup_uname = cleanup;
  a->lookup_uname_data = data;
  return STATUS_OK;
}

const char* archive_read_disk_gname(struct archive* handle, gid_t gid) {
  __archive_check_magic(handle, MAGIC_READ_DISK, STATE_ANY,
                        "archive_read_disk_gname");
  auto* a = as_read_disk(handle);
  if (a->lookup_gname == nullptr) return nullptr;
  return a->lookup_gname(a->lookup_gname_data, gid);
}

const char* archive_read_disk_uname(struct archive* handle, uid_t uid) {
  __archive_check_magic(handle, MAGIC_READ_DISK, STATE_ANY,
                        "archive_read_disk_uname");
  auto* a = as_read_disk(handle);
  if (a->lookup_uname == nullptr) return nullptr;
  return a->lookup_uname(a->lookup_uname_data, uid);
}

int archive_read_disk_entry_from_file(struct archive* handle,
                                      struct archive_entry* entry, int fd,
                                      const struct stat* st) {
  __archive_check_magic(handle, MAGIC_READ_DISK, STATE_ANY,
                        "archive_read_disk_entry_from_file");
  auto* a = as_read_disk(handle);
  archive_clear_error(a);
  const char* path = archive_entry_sourcepath(entry);
  if (path == nullptr) path = archive_entry_pathname(entry);
  if (path == nullptr) path = "";

  struct stat s;
  if (st == nullptr) {
    if (fd >= 0) {
      if (fstat(fd, &s) != 0) {
        archive_set_error(a, errno, "Can't fstat");
        return STATUS_FAILED;
      }
    } else {
      const int r = a->follow_symlinks ? stat(path, &s) : lstat(path, &s);
      if (r != 0) {
        archive_set_error(a, errno, "Can't lstat %s", path);
        return STATUS_FAILED;
      }
    }
    st = &s;
  }
  archive_entry_copy_stat(entry, st);

  if (const char* uname = archive_read_disk_uname(a, st->st_uid))
    archive_entry_copy_uname(entry, uname);
  if (const char* gname = archive_read_disk_gname(a, st->st_gid))
    archive_entry_copy_gname(entry, gname);

  if (S_ISLNK(st->st_mode)) {
    char text[max_link_text + 1];
    const ssize_t n = readlink(path, text, max_link_text);
    if (n < 0) {
      archive_set_error(a, errno, "Couldn't read link data");
      return STATUS_FAILED;
    }
    text[n] = '\0';
    archive_entry_copy_symlink(entry, text);
  }
  // This platform has no ACLs or extended attributes to add.
  return STATUS_OK;
}
