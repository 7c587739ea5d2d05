// Internal: POSIX ACLs in the form Linux keeps them, the values of the
// extended attributes system.posix_acl_access and system.posix_acl_default.
// Our own layer over that documented byte layout, so the disk reader and
// writer need no ACL library: a little-endian 32-bit version (2), then one
// 8-byte record per ACL entry (16-bit tag, 16-bit permissions, 32-bit id).
// Private to the disk subsystem; never installed.
#ifndef TESSERA_ARCHIVE_DISK_ACL_H_INCLUDED
#define TESSERA_ARCHIVE_DISK_ACL_H_INCLUDED

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "tessera_entry.h"

#include "archive_string.h"

namespace tessera {

inline constexpr std::string_view posix_acl_access_xattr =
    "system.posix_acl_access";
inline constexpr std::string_view posix_acl_default_xattr =
    "system.posix_acl_default";

// The attribute that holds an ACL of `type` (ACL_TYPE_ACCESS or
// ACL_TYPE_DEFAULT).
const char* __archive_posix_acl_xattr_name(int type);

// The name of a named user (ACL_TAG_USER) or group (ACL_TAG_GROUP) with
// `id`, or none; the text must live until the next call.
using acl_name_lookup = const char* (*)(void* data, int tag, uint32_t id);

// Adds the entries of a kernel ACL value to `entry` as items of `type`
// (access entries for the owner, group and others fold into the mode, as
// with any access item). False, with nothing added, when the value is not
// a well-formed version 2 ACL.
bool __archive_posix_acl_decode(archive_entry* entry, int type,
                                std::span<const unsigned char> value,
                                acl_name_lookup lookup, void* data);

// The id of a named user or group of an ACL item: its name looked up (the
// item's id when the name is unknown), or -1 when neither gives an id.
using acl_id_lookup = int64_t (*)(void* data, int tag, const char* name,
                                  int id);

enum class acl_encode_result { empty, ok, unresolved, no_memory };

// Builds into `out` the kernel value of the entry's ACL of `type`, with the
// owner, group and other entries of an access ACL taken from `mode` (and of
// a default ACL that lacks them as well), entries in the order the kernel
// checks, named ones by increasing id, and a mask computed as the union of
// the group class where named entries need one and the items give none.
// `empty` when the entry has no items of that type; `unresolved` (with the
// item's name or id in `which`) when a named item has no id.
acl_encode_result __archive_posix_acl_encode(archive_entry* entry, int type,
                                             mode_t mode, acl_id_lookup lookup,
                                             void* data, archive_string* out,
                                             archive_string* which);

}  // namespace tessera

#endif  // TESSERA_ARCHIVE_DISK_ACL_H_INCLUDED
