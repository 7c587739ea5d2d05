// Name-to-id lookups for the disk writer over the system user and group
// databases, with a small cache: archives name the same few owners over and
// over, and each database query may read files or ask a network service.
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>

#include "tessera.h"

#include "archive_private.h"

using namespace tessera;

namespace {

constexpr size_t cache_size = 127;
constexpr size_t first_buffer_size = 128;

struct bucket {
  std::string name;  // empty: the bucket was never used
  unsigned long hash = 0;
  id_t id = 0;
};
using lookup_table = std::array<bucket, cache_size>;

// The System V ELF symbol hash, bytes taken as signed chars.
unsigned long name_hash(const char* p) {
  unsigned long h = 0;
  for (; *p != '\0'; ++p) {
    const long c = static_cast<signed char>(*p);
    h = (h << 4) + static_cast<unsigned long>(c);
    const unsigned long g = h & 0xf0000000UL;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

// Runs a reentrant database lookup, growing its buffer while it reports
// that the buffer is too small. `query(buffer, size)` returns the error
// number and whether an entry was found through `found`.
template <typename Query>
bool run_lookup(Query query) {
  char stack_buffer[first_buffer_size];
  std::unique_ptr<unsigned char[]> heap;
  char* buffer = stack_buffer;
  size_t size = sizeof stack_buffer;
  for (;;) {
    bool found = false;
    const int err = query(buffer, size, &found);
    if (err != ERANGE) return err == 0 && found;
    size *= 2;
    heap = try_make_buffer(size);
    if (!heap) return false;
    buffer = reinterpret_cast<char*>(heap.get());
  }
}

// Finds the cached bucket for `name`, or replaces the bucket's entry and
// asks `lookup` for the id.
template <typename Lookup>
id_t cached_lookup(void* data, const char* name, id_t id, Lookup lookup) {
  if (name == nullptr || *name == '\0') return id;
  auto& table = *static_cast<lookup_table*>(data);
  const unsigned long h = name_hash(name);
  bucket& b = table[h % cache_size];
  if (!b.name.empty() && b.hash == h && b.name == name) return b.id;
  b.name = name;
  b.hash = h;
  b.id = id;
  id_t found_id = 0;
  if (lookup(name, &found_id)) b.id = found_id;
  return b.id;
}

gid_t lookup_gid(void* data, const char* gname, gid_t gid) {
  return static_cast<gid_t>(
      cached_lookup(data, gname, gid, [](const char* name, id_t* out) {
        struct group grent;
        struct group* result = nullptr;
        const bool ok = run_lookup([&](char* buf, size_t size, bool* found) {
          const int err = getgrnam_r(name, &grent, buf, size, &result);
          *found = result != nullptr;
          return err;
        });
        if (ok) *out = grent.gr_gid;
        return ok;
      }));
}

uid_t lookup_uid(void* data, const char* uname, uid_t uid) {
  return static_cast<uid_t>(
      cached_lookup(data, uname, uid, [](const char* name, id_t* out) {
        struct passwd pwent;
        struct passwd* result = nullptr;
        const bool ok = run_lookup([&](char* buf, size_t size, bool* found) {
          const int err = getpwnam_r(name, &pwent, buf, size, &result);
          *found = result != nullptr;
          return err;
        });
        if (ok) *out = pwent.pw_uid;
        return ok;
      }));
}

void cleanup(void* data) {
  std::unique_ptr<lookup_table> table(static_cast<lookup_table*>(data));
}

}  // namespace

int archive_write_disk_set_standard_lookup(struct archive* a) {
  auto groups = try_make_unique<lookup_table>();
  auto users = try_make_unique<lookup_table>();
  if (!groups || !users) {
    archive_set_error(a, ENOMEM, "Can't allocate uname/gname lookup cache");
    return STATUS_FATAL;
  }
  archive_write_disk_set_group_lookup(a, groups.release(), lookup_gid, cleanup);
  archive_write_disk_set_user_lookup(a, users.release(), lookup_uid, cleanup);
  return STATUS_OK;
}
