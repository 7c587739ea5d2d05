// POSIX ACLs to and from the values Linux keeps in system.posix_acl_access
// and system.posix_acl_default.
#include "archive_disk_acl.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_private.h"
#include "archive_string.h"

using namespace tessera;

namespace {

// Converts between an entry's ACL items and the little-endian bytes of a kernel ACL attribute.
// Decoding validates the whole value, then hands each record to the entry as an item. Encoding
// gathers the entry's items in a scratch array, fills gaps from the mode, sorts, merges duplicates
// and writes the bytes out. Translation between ids and names is left to a lookup the caller
// supplies, and each direction has its own tag mapping, where 0 means a tag without a counterpart.
constexpr uint32_t acl_xattr_version = 2;
constexpr size_t acl_header_size = 4;
constexpr size_t acl_record_size = 8;
// The id field of entries that name nobody.
constexpr uint32_t undefined_id = 0xffffffff;

// The kernel's tags, in the order it wants the entries.
constexpr uint16_t k_user_obj = 0x01;
constexpr uint16_t k_user = 0x02;
constexpr uint16_t k_group_obj = 0x04;
constexpr uint16_t k_group = 0x08;
constexpr uint16_t k_mask = 0x10;
constexpr uint16_t k_other = 0x20;

// The decoder refuses the whole value when this gives 0, so a tag added here needs its match in
// kernel_tag to survive a round trip.
int entry_tag(uint16_t tag) {
  switch (tag) {
  case k_user_obj: return ACL_TAG_USER_OBJ;
  case k_user: return ACL_TAG_USER;
  case k_group_obj: return ACL_TAG_GROUP_OBJ;
  case k_group: return ACL_TAG_GROUP;
  case k_mask: return ACL_TAG_MASK;
  case k_other: return ACL_TAG_OTHER;
  default: return 0;
  }
}

uint16_t kernel_tag(int tag) {
  switch (tag) {
  case ACL_TAG_USER_OBJ: return k_user_obj;
  case ACL_TAG_USER: return k_user;
  case ACL_TAG_GROUP_OBJ: return k_group_obj;
  case ACL_TAG_GROUP: return k_group;
  case ACL_TAG_MASK: return k_mask;
  case ACL_TAG_OTHER: return k_other;
  default: return 0;
  }
}

bool is_named(uint16_t tag) { return tag == k_user || tag == k_group; }

struct acl_record {
  uint16_t tag = 0;
  uint16_t perm = 0;
  uint32_t id = undefined_id;
};

// Sorting by the plain tag value works because the kernel's numbers rise in the order it wants:
// owner 0x01, named users 0x02, up to other 0x20.
bool record_before(const acl_record& x, const acl_record& y) {
  if (x.tag != y.tag) return x.tag < y.tag;
  return x.id < y.id;
}

}  // namespace

// Any type but ACL_TYPE_DEFAULT gets the access name. Passing data() on as a C string works
// because both views cover whole string literals, which end in a null byte.
const char* tessera::__archive_posix_acl_xattr_name(int type) {
  return type == ACL_TYPE_DEFAULT ? posix_acl_default_xattr.data()
                                  : posix_acl_access_xattr.data();
}

bool tessera::__archive_posix_acl_decode(archive_entry* entry, int type,
                                         std::span<const unsigned char> value,
                                         acl_name_lookup lookup, void* data) {
  // The size must be the header plus whole records: 28 bytes hold three, 30 are refused. It is
  // tested first, so the version is read only when its four bytes exist. A bare header passes and
  // adds nothing.
  if (value.size() < acl_header_size ||
      (value.size() - acl_header_size) % acl_record_size != 0 ||
      archive_le32dec(value.data()) != acl_xattr_version)
    return false;
  // Check every record before adding any, so a bad value adds nothing.
  for (size_t at = acl_header_size; at < value.size(); at += acl_record_size)
    if (entry_tag(archive_le16dec(value.data() + at)) == 0) return false;
  for (size_t at = acl_header_size; at < value.size(); at += acl_record_size) {
    const uint16_t tag = archive_le16dec(value.data() + at);
    // Only the three rwx bits are kept; higher bits in the field are dropped, not refused.
    const int perms = archive_le16dec(value.data() + at + 2) & 07;
    const uint32_t id = archive_le32dec(value.data() + at + 4);
    if (is_named(tag)) {
      const int t = entry_tag(tag);
      const char* name = lookup != nullptr ? lookup(data, t, id) : nullptr;
      archive_entry_acl_add_entry(entry, type, perms, t, static_cast<int>(id),
                                  name);
    } else {
      // Whatever id the record carries is ignored for a tag that names nobody; the item gets -1.
      archive_entry_acl_add_entry(entry, type, perms, entry_tag(tag), -1,
                                  nullptr);
    }
  }
  return true;
}

acl_encode_result tessera::__archive_posix_acl_encode(
    archive_entry* entry, int type, mode_t mode, acl_id_lookup lookup,
    void* data, archive_string* out, archive_string* which) {
  out->clear();
  const int listed = archive_entry_acl_count(entry, type);
  if (listed == 0) return acl_encode_result::empty;
  // Room for every item plus the owner, group, other and mask entries.
  const size_t room = static_cast<size_t>(listed) + 4;
  std::unique_ptr<acl_record[]> records(new (std::nothrow) acl_record[room]);
  if (!records) return acl_encode_result::no_memory;
  size_t count = 0;
  bool has_user_obj = false, has_group_obj = false, has_other = false;
  bool has_mask = false, has_named = false;
  int group_class = 0;  // what a computed mask must let through

  archive_entry_acl_reset(entry, type);
  int item_type, perms, tag, id;
  const char* name;
  while (count < room &&
         archive_entry_acl_next(entry, type, &item_type, &perms, &tag, &id,
                                &name) == STATUS_OK) {
    // The owner, group and other entries of an access ACL are the mode's.
    if (type == ACL_TYPE_ACCESS &&
        (tag == ACL_TAG_USER_OBJ || tag == ACL_TAG_GROUP_OBJ ||
         tag == ACL_TAG_OTHER))
      continue;
    acl_record r;
    r.tag = kernel_tag(tag);
    // An item whose tag has no kernel form is left out without an error.
    if (r.tag == 0) continue;
    r.perm = static_cast<uint16_t>(perms & 07);
    if (is_named(r.tag)) {
      const int64_t resolved =
          lookup != nullptr ? lookup(data, tag, name, id) : id;
      // The id must fit in 32 bits and differ from 0xffffffff, which marks entries that name
      // nobody. One failure ends the encoding, so no partial ACL is written.
      if (resolved < 0 || resolved >= undefined_id) {
        which->clear();
        if (name != nullptr && *name != '\0')
          archive_strcat(which, name);
        else
          __archive_string_sprintf(which, "%d", id);
        return acl_encode_result::unresolved;
      }
      r.id = static_cast<uint32_t>(resolved);
      has_named = true;
      group_class |= r.perm;
    }
    has_user_obj |= r.tag == k_user_obj;
    has_other |= r.tag == k_other;
    has_mask |= r.tag == k_mask;
    if (r.tag == k_group_obj) {
      has_group_obj = true;
      group_class |= r.perm;
    }
    records[count++] = r;
  }
  const auto from_mode = [&](uint16_t t, int shift) {
    if (count >= room) return;
    records[count++] = {t, static_cast<uint16_t>((mode >> shift) & 07),
                        undefined_id};
  };
  // For an access ACL these flags are still false, as the loop skipped its owner, group and other
  // items, so the mode supplies all three: 0640 gives 6, 4 and 0.
  if (!has_user_obj) from_mode(k_user_obj, 6);
  if (!has_group_obj) {
    from_mode(k_group_obj, 3);
    group_class |= (mode >> 3) & 07;
  }
  if (!has_other) from_mode(k_other, 0);
  // With mode 0640, a named user holding rw and no mask item, the group's 4 joined with 6 gives a
  // mask of 6. A mask among the items is kept as it is.
  if (has_named && !has_mask && count < room)
    records[count++] = {k_mask, static_cast<uint16_t>(group_class),
                        undefined_id};

  std::span<acl_record> all(records.get(), count);
  // The sort must be stable: items with equal tag and id stay in item order, which lets the later
  // one win in the merge below.
  std::stable_sort(all.begin(), all.end(), record_before);
  // One entry per tag and id: a later item replaced an earlier one when
  // both named the same id through different names.
  size_t kept = 0;
  // Compacts in place. `all` views the same array, but kept never passes i, so no unread record is
  // overwritten.
  for (size_t i = 0; i < count; ++i) {
    if (kept > 0 && records[kept - 1].tag == all[i].tag &&
        records[kept - 1].id == all[i].id) {
      records[kept - 1] = all[i];
      continue;
    }
    records[kept++] = all[i];
  }

  if (__archive_string_ensure(out, acl_header_size + kept * acl_record_size) ==
      nullptr)
    return acl_encode_result::no_memory;
  unsigned char* p = reinterpret_cast<unsigned char*>(out->bytes);
  archive_le32enc(p, acl_xattr_version);
  for (size_t i = 0; i < kept; ++i) {
    unsigned char* rec = p + acl_header_size + i * acl_record_size;
    archive_le16enc(rec, records[i].tag);
    archive_le16enc(rec + 2, records[i].perm);
    archive_le32enc(rec + 4, records[i].id);
  }
  // Set by hand because the bytes went straight into the buffer; the value contains zero bytes, so
  // its length cannot be found by scanning.
  out->used = acl_header_size + kept * acl_record_size;
  return acl_encode_result::ok;
}
