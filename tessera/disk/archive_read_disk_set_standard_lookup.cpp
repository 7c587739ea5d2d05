// Id-to-name lookups for the disk reader over the system user and group
// databases. A tree holds few owners, so a small direct-mapped cache spares
// almost every database query; ids without a name are cached too.
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "tessera.h"

#include "archive_private.h"

using namespace tessera;

namespace {

// Answers id-to-name queries for a disk-reading handle. Setup gives the handle one cache for users
// and one for groups, each with a callback. The callbacks go through lookup_name, which answers
// from a slot or runs a helper that queries the system using the cache's growable work buffer.
// Once installed, a cache belongs to the handle, and a returned name stays valid only until its
// slot is refilled or the cache is deleted.
constexpr size_t slot_count = 127;
constexpr size_t first_buffer_size = 256;

enum class slot_state { empty, named, no_name };

struct name_slot {
  id_t id = 0;
  slot_state state = slot_state::empty;
  std::string name;
};

struct name_cache {
  archive* owner = nullptr;  // errors are recorded on it
  std::unique_ptr<unsigned char[]> buffer;
  size_t buffer_size = 0;
  int probes = 0;
  int hits = 0;
  name_slot slots[slot_count];
};

// Makes sure the work buffer exists; false when it cannot be allocated.
bool ensure_buffer(name_cache* cache) {
  if (cache->buffer) return true;
  cache->buffer = try_make_buffer(first_buffer_size);
  if (!cache->buffer) return false;
  cache->buffer_size = first_buffer_size;
  return true;
}

// The old contents are dropped, not copied, since the query is run again from the start.
bool grow_buffer(name_cache* cache) {
  const size_t size = cache->buffer_size * 2;
  auto bigger = try_make_buffer(size);
  if (!bigger) return false;
  cache->buffer = std::move(bigger);
  cache->buffer_size = size;
  return true;
}

// Calls `query(buffer, size, &found_name)` until the buffer is big enough.
// Returns true with `*out` set when the id has a name.
template <typename Query>
bool database_name(name_cache* cache, id_t id, const char* what, Query query,
                   std::string* out) {
  if (!ensure_buffer(cache)) return false;
  for (;;) {
    const char* found = nullptr;
    const int err = query(reinterpret_cast<char*>(cache->buffer.get()),
                          cache->buffer_size, &found);
    // ERANGE means the buffer was too small for the record, so the size doubles, 256 to 512 to
    // 1024, until the query fits or memory runs out.
    if (err == ERANGE) {
      if (!grow_buffer(cache)) return false;
      continue;
    }
    if (err != 0) {
      archive_set_error(cache->owner, err, "Can't lookup %s for id %d", what,
                        static_cast<int>(id));
      return false;
    }
    if (found == nullptr) return false;
    // The found name points into the work buffer, which the next query overwrites, so it must be
    // copied.
    out->assign(found);
    return true;
  }
}

bool lookup_uname_helper(name_cache* cache, id_t id, std::string* out) {
  return database_name(
      cache, id, "user",
      [id](char* buf, size_t size, const char** found) {
        struct passwd pwent;
        struct passwd* result = nullptr;
        const int err =
            getpwuid_r(static_cast<uid_t>(id), &pwent, buf, size, &result);
        // Success with a null result means the id has no entry; *found then stays null.
        if (err == 0 && result != nullptr) *found = result->pw_name;
        return err;
      },
      out);
}

bool lookup_gname_helper(name_cache* cache, id_t id, std::string* out) {
  return database_name(
      cache, id, "group",
      [id](char* buf, size_t size, const char** found) {
        struct group grent;
        struct group* result = nullptr;
        const int err =
            getgrgid_r(static_cast<gid_t>(id), &grent, buf, size, &result);
        if (err == 0 && result != nullptr) *found = result->gr_name;
        return err;
      },
      out);
}

const char* lookup_name(name_cache* cache, id_t id,
                        bool (*helper)(name_cache*, id_t, std::string*)) {
  ++cache->probes;
  // Ids that differ by a multiple of 127 share a slot: 1000 and 1127 both land in slot 111 and
  // evict each other.
  name_slot& slot = cache->slots[id % slot_count];
  // The state must be tested too, since an unused slot holds id 0 and would otherwise pass for a
  // cached answer for root.
  if (slot.state != slot_state::empty && slot.id == id) {
    ++cache->hits;
    return slot.state == slot_state::named ? slot.name.c_str() : nullptr;
  }
  slot.state = slot_state::empty;
  slot.name.clear();
  slot.id = id;
  if (helper(cache, id, &slot.name)) {
    slot.state = slot_state::named;
    return slot.name.c_str();
  }
  // Any false from the helper ends here, so the id is not queried again while it holds the slot.
  slot.name.clear();
  slot.state = slot_state::no_name;
  return nullptr;
}

const char* lookup_uname(void* data, uid_t uid) {
  return lookup_name(static_cast<name_cache*>(data), uid, lookup_uname_helper);
}

const char* lookup_gname(void* data, gid_t gid) {
  return lookup_name(static_cast<name_cache*>(data), gid, lookup_gname_helper);
}

void cleanup(void* data) {
  std::unique_ptr<name_cache> cache(static_cast<name_cache*>(data));
}

}  // namespace

int archive_read_disk_set_standard_lookup(struct archive* a) {
  auto users = try_make_unique<name_cache>();
  auto groups = try_make_unique<name_cache>();
  // If only one allocation succeeded, its unique_ptr frees it, and the handle keeps the lookups it
  // had.
  if (!users || !groups) {
    archive_set_error(a, ENOMEM, "Can't allocate uname/gname lookup cache");
    return STATUS_FATAL;
  }
  users->owner = a;
  groups->owner = a;
  // Ownership passes to the handle, which runs cleanup when the lookup is replaced or the handle
  // finished. Each cleanup deletes its own cache, so the two lookups must not share one.
  archive_read_disk_set_gname_lookup(a, groups.release(), lookup_gname,
                                     cleanup);
  archive_read_disk_set_uname_lookup(a, users.release(), lookup_uname, cleanup);
  return STATUS_OK;
}
