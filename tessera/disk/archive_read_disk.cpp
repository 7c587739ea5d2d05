// The disk-reading handle: describes one file-system object as an entry,
// with the owner's names from configurable lookups, a symbolic link's text
// and, when asked, its extended attributes and POSIX ACLs. Walking
// directories is the caller's business.
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_disk_acl.h"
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
  int options = 0;  // READ_DISK_* bits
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

// How the attributes of the object being described are reached: through
// its descriptor, by name following a final symbolic link, or by name on
// the object itself.
struct attr_source {
  int fd = -1;
  const char* path = nullptr;
  // The name messages give: the entry's own, which a walker that changes
  // directories does not use for access.
  const char* shown = nullptr;
  bool follow = false;

  ssize_t list(char* buffer, size_t size) const {
    if (fd >= 0) return flistxattr(fd, buffer, size);
    return follow ? listxattr(path, buffer, size)
                  : llistxattr(path, buffer, size);
  }
  ssize_t get(const char* name, void* buffer, size_t size) const {
    if (fd >= 0) return fgetxattr(fd, name, buffer, size);
    return follow ? getxattr(path, name, buffer, size)
                  : lgetxattr(path, name, buffer, size);
  }
};

// Attributes this many times replaced between asking for the size and
// reading give up with ERANGE: the object is being rewritten under us.
constexpr int attr_size_retries = 8;

// Fills `out` through `call(buffer, size)`, a size query followed by the
// read. False with errno set on failure.
template <typename Call>
bool read_sized(archive_string* out, Call call) {
  for (int attempt = 0; attempt < attr_size_retries; ++attempt) {
    const ssize_t size = call(nullptr, 0);
    if (size < 0) return false;
    if (__archive_string_ensure(out, static_cast<size_t>(size) + 1) ==
        nullptr) {
      errno = ENOMEM;
      return false;
    }
    const ssize_t got = call(out->bytes, static_cast<size_t>(size) + 1);
    if (got >= 0) {
      out->used = static_cast<size_t>(got);
      return true;
    }
    if (errno != ERANGE) return false;
  }
  errno = ERANGE;
  return false;
}

// Errors that mean "this file system keeps no such attributes".
bool is_unsupported(int error) { return error == ENOTSUP || error == ENOSYS; }

// The ACL attributes travel as the entry's ACL items, never as attributes.
bool is_acl_attribute(std::string_view name) {
  return name == posix_acl_access_xattr || name == posix_acl_default_xattr;
}

int read_xattrs(archive_read_disk* a, archive_entry* entry,
                const attr_source& src) {
  archive_string names;
  if (!read_sized(&names, [&](char* b, size_t n) { return src.list(b, n); })) {
    if (is_unsupported(errno)) return STATUS_OK;
    archive_set_error(a, errno, "%s: Couldn't list extended attributes",
                      src.shown);
    return STATUS_WARN;
  }
  int ret = STATUS_OK;
  archive_string value;
  for (size_t at = 0; at < names.used;) {
    const char* name = names.bytes + at;
    const size_t len = strnlen(name, names.used - at);
    at += len + 1;
    if (len == 0 || is_acl_attribute({name, len})) continue;
    if (!read_sized(&value,
                    [&](char* b, size_t n) { return src.get(name, b, n); })) {
      // Removed since the list was made: there is nothing to keep.
      if (errno == ENODATA) continue;
      archive_set_error(a, errno, "%s: Couldn't read extended attribute %s",
                        src.shown, name);
      ret = STATUS_WARN;
      continue;
    }
    archive_entry_xattr_add_entry(entry, name, value.bytes, value.used);
  }
  return ret;
}

const char* acl_name(void* data, int tag, uint32_t id) {
  auto* a = static_cast<archive_read_disk*>(data);
  return tag == ACL_TAG_USER ? archive_read_disk_uname(a, id)
                             : archive_read_disk_gname(a, id);
}

int read_acl(archive_read_disk* a, archive_entry* entry, const attr_source& src,
             int type) {
  archive_string value;
  const char* name = __archive_posix_acl_xattr_name(type);
  if (!read_sized(&value,
                  [&](char* b, size_t n) { return src.get(name, b, n); })) {
    // No ACL of this type, or a file system without ACLs.
    if (errno == ENODATA || is_unsupported(errno)) return STATUS_OK;
    archive_set_error(a, errno, "%s: Couldn't read ACL", src.shown);
    return STATUS_WARN;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.bytes);
  if (!__archive_posix_acl_decode(entry, type, {bytes, value.used}, acl_name,
                                  a)) {
    archive_set_error(a, 0, "%s: Unrecognized ACL in %s", src.shown, name);
    return STATUS_WARN;
  }
  return STATUS_OK;
}

int read_acls(archive_read_disk* a, archive_entry* entry,
              const attr_source& src, mode_t mode) {
  // A symbolic link has no ACL of its own; asking would describe its target.
  if (S_ISLNK(mode)) return STATUS_OK;
  int ret = read_acl(a, entry, src, ACL_TYPE_ACCESS);
  if (S_ISDIR(mode))
    ret = std::min(ret, read_acl(a, entry, src, ACL_TYPE_DEFAULT));
  return ret;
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

  // A link met while following links is described by its target's
  // attributes; one described as a link keeps its own.
  attr_source src;
  src.fd = fd;
  src.path = path;
  src.shown = archive_entry_pathname(entry);
  if (src.shown == nullptr) src.shown = path;
  src.follow = a->follow_symlinks && !S_ISLNK(st->st_mode);
  int ret = STATUS_OK;
  if (a->options & READ_DISK_ACLS)
    ret = std::min(ret, read_acls(a, entry, src, st->st_mode));
  if (a->options & READ_DISK_XATTRS)
    ret = std::min(ret, read_xattrs(a, entry, src));
  return ret;
}

int archive_read_disk_set_options(struct archive* handle, int flags) {
  __archive_check_magic(handle, MAGIC_READ_DISK, STATE_ANY,
                        "archive_read_disk_set_options");
  as_read_disk(handle)->options = flags;
  return STATUS_OK;
}
