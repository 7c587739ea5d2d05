// Internal: the ustar header formatter, shared by the ustar and pax writers
// (the pax writer builds the ustar block that follows each extended header
// with it), and the layout of the 512-byte tar header block. Private to the
// library; never installed.
#ifndef TESSERA_ARCHIVE_WRITE_USTAR_PRIVATE_H_INCLUDED
#define TESSERA_ARCHIVE_WRITE_USTAR_PRIVATE_H_INCLUDED

#include <cstddef>
#include <span>
#include <string_view>

#include "tessera_entry.h"

namespace tessera {

struct archive_write;

// Field offsets and widths of the header block.
constexpr size_t ustar_block_size = 512;
constexpr size_t ustar_name_offset = 0, ustar_name_size = 100;
constexpr size_t ustar_mode_offset = 100, ustar_mode_size = 8;
constexpr size_t ustar_uid_offset = 108, ustar_uid_size = 8;
constexpr size_t ustar_gid_offset = 116, ustar_gid_size = 8;
constexpr size_t ustar_size_offset = 124, ustar_size_size = 12;
constexpr size_t ustar_mtime_offset = 136, ustar_mtime_size = 12;
constexpr size_t ustar_checksum_offset = 148, ustar_checksum_size = 8;
constexpr size_t ustar_typeflag_offset = 156;
constexpr size_t ustar_linkname_offset = 157, ustar_linkname_size = 100;
constexpr size_t ustar_magic_offset = 257, ustar_magic_size = 6;
constexpr size_t ustar_version_offset = 263, ustar_version_size = 2;
constexpr size_t ustar_uname_offset = 265, ustar_uname_size = 32;
constexpr size_t ustar_gname_offset = 297, ustar_gname_size = 32;
constexpr size_t ustar_rdevmajor_offset = 329, ustar_rdevmajor_size = 8;
constexpr size_t ustar_rdevminor_offset = 337, ustar_rdevminor_size = 8;
constexpr size_t ustar_prefix_offset = 345, ustar_prefix_size = 155;
constexpr size_t ustar_padding_offset = 500, ustar_padding_size = 12;

static_assert(ustar_name_offset + ustar_name_size == ustar_mode_offset);
static_assert(ustar_mode_offset + ustar_mode_size == ustar_uid_offset);
static_assert(ustar_uid_offset + ustar_uid_size == ustar_gid_offset);
static_assert(ustar_gid_offset + ustar_gid_size == ustar_size_offset);
static_assert(ustar_size_offset + ustar_size_size == ustar_mtime_offset);
static_assert(ustar_mtime_offset + ustar_mtime_size == ustar_checksum_offset);
static_assert(ustar_checksum_offset + ustar_checksum_size ==
              ustar_typeflag_offset);
static_assert(ustar_typeflag_offset + 1 == ustar_linkname_offset);
static_assert(ustar_linkname_offset + ustar_linkname_size ==
              ustar_magic_offset);
static_assert(ustar_magic_offset + ustar_magic_size == ustar_version_offset);
static_assert(ustar_version_offset + ustar_version_size == ustar_uname_offset);
static_assert(ustar_uname_offset + ustar_uname_size == ustar_gname_offset);
static_assert(ustar_gname_offset + ustar_gname_size == ustar_rdevmajor_offset);
static_assert(ustar_rdevmajor_offset + ustar_rdevmajor_size ==
              ustar_rdevminor_offset);
static_assert(ustar_rdevminor_offset + ustar_rdevminor_size ==
              ustar_prefix_offset);
static_assert(ustar_prefix_offset + ustar_prefix_size == ustar_padding_offset);
static_assert(ustar_padding_offset + ustar_padding_size == ustar_block_size);

// Where a path longer than ustar_name_size splits into prefix and name: the
// index of the slash that is dropped between them, or npos when the path
// cannot be split. Takes the slash that leaves the longest name; an absolute
// path keeps its leading slash in the prefix.
constexpr size_t ustar_split_position(std::string_view path) {
  if (path.size() <= ustar_name_size) return std::string_view::npos;
  size_t slash = path.find('/', path.size() - (ustar_name_size + 1));
  if (slash == 0) slash = path.find('/', 1);
  if (slash == std::string_view::npos || slash + 1 == path.size() ||
      slash > ustar_prefix_size) {
    return std::string_view::npos;
  }
  return slash;
}

// Whether `path` fits a ustar header: whole in the name field, or split.
constexpr bool ustar_path_fits(std::string_view path) {
  return path.size() <= ustar_name_size ||
         ustar_split_position(path) != std::string_view::npos;
}

// Fills `block` with the ustar header of `entry`. `typeflag` is the byte to
// store as the typeflag, or -1 to derive it from the entry. With `strict`
// non-zero every number must fit its plain octal field with the field's
// terminator kept; with 0, numbers may overwrite the terminators and fall
// back to base-256 (negative or very large values), which the pax writer
// uses under its extended headers.
//
// Returns STATUS_OK, or STATUS_FAILED with the error number and message of
// the last problem found recorded on the handle; the block is still fully
// formatted and checksummed then, except for a socket (typeflag and checksum
// left unset). The entry is only read (its getters may cache text forms).
int __archive_write_format_header_ustar(
    archive_write* a, std::span<unsigned char, ustar_block_size> block,
    archive_entry* entry, int typeflag, int strict);

}  // namespace tessera

#endif  // TESSERA_ARCHIVE_WRITE_USTAR_PRIVATE_H_INCLUDED
