// The cpio reader: old binary headers in either byte order, the POSIX
// octet-oriented form ("odc") and the SVR4 forms without and with checksum
// ("newc", "crc"). Damaged ASCII archives are resynchronised on the next
// plausible header; hard links are paired by device and inode number.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_private.h"
#include "archive_read_private.h"
#include "archive_string.h"

using namespace tessera;

namespace {

constexpr size_t odc_header_size = 76;
constexpr size_t newc_header_size = 110;
constexpr size_t bin_header_size = 26;

// Field offsets and widths of the odc header.
constexpr size_t odc_dev_offset = 6, odc_dev_size = 6;
constexpr size_t odc_ino_offset = 12, odc_ino_size = 6;
constexpr size_t odc_mode_offset = 18, odc_mode_size = 6;
constexpr size_t odc_uid_offset = 24, odc_uid_size = 6;
constexpr size_t odc_gid_offset = 30, odc_gid_size = 6;
constexpr size_t odc_nlink_offset = 36, odc_nlink_size = 6;
constexpr size_t odc_rdev_offset = 42, odc_rdev_size = 6;
constexpr size_t odc_mtime_offset = 48, odc_mtime_size = 11;
constexpr size_t odc_namesize_offset = 59, odc_namesize_size = 6;
constexpr size_t odc_filesize_offset = 65, odc_filesize_size = 11;
static_assert(odc_filesize_offset + odc_filesize_size == odc_header_size);

// Field offsets of the newc header; every number is 8 hex digits.
constexpr size_t newc_field_size = 8;
constexpr size_t newc_ino_offset = 6;
constexpr size_t newc_mode_offset = 14;
constexpr size_t newc_uid_offset = 22;
constexpr size_t newc_gid_offset = 30;
constexpr size_t newc_nlink_offset = 38;
constexpr size_t newc_mtime_offset = 46;
constexpr size_t newc_filesize_offset = 54;
constexpr size_t newc_devmajor_offset = 62;
constexpr size_t newc_devminor_offset = 70;
constexpr size_t newc_rdevmajor_offset = 78;
constexpr size_t newc_rdevminor_offset = 86;
constexpr size_t newc_namesize_offset = 94;
constexpr size_t newc_check_offset = 102;
static_assert(newc_check_offset + newc_field_size == newc_header_size);

// Word offsets of the binary header (13 16-bit words).
constexpr size_t bin_dev_word = 1, bin_ino_word = 2, bin_mode_word = 3;
constexpr size_t bin_uid_word = 4, bin_gid_word = 5, bin_nlink_word = 6;
constexpr size_t bin_rdev_word = 7, bin_mtime_word = 8, bin_namesize_word = 10;
constexpr size_t bin_filesize_word = 11;
constexpr unsigned bin_magic = 070707;

// Names and link targets are read whole into the read-ahead window, so a
// header may not claim more than this: the newc name-size field alone could
// ask for 4 GiB of memory. Real names are far below it.
constexpr int64_t name_size_limit = 1 << 20;
constexpr int64_t link_target_limit = 1 << 20;

constexpr std::string_view trailer_name = "TRAILER!!!";

struct cpio_read_state;
// A header reader: consumes one header, fills the entry and the body
// counters, and hands back the name length and name padding.
using header_reader = int (*)(archive_read* a, cpio_read_state* cpio,
                              archive_entry* entry, int64_t* name_length,
                              int64_t* name_pad);

struct link_key {
  dev_t dev;
  uint64_t ino;
  bool operator==(const link_key&) const = default;
};
struct link_key_hash {
  size_t operator()(const link_key& k) const {
    return std::hash<uint64_t>()(k.ino * 0x9e3779b97f4a7c15ull ^
                                 static_cast<uint64_t>(k.dev));
  }
};
// A file with more links still to come, and the first name it had.
struct cpio_link {
  int64_t links_pending = 0;
  archive_string name;
};

struct cpio_read_state {
  header_reader read_variant = nullptr;
  // Keyed by device and inode, so pairing stays constant time however many
  // linked files an archive holds.
  std::unordered_map<link_key, cpio_link, link_key_hash> links;
  archive_string name_buf;
  archive_string link_buf;
  int64_t data_left = 0;    // body bytes still to deliver
  int64_t body_offset = 0;  // offset of the next body byte in the file
  int64_t pad_left = 0;     // body padding still to skip
};

cpio_read_state* state_of(archive_read* a) {
  return __archive_read_format_state<cpio_read_state>(a);
}

const unsigned char* ahead(archive_read* a, size_t min, ssize_t* avail) {
  return static_cast<const unsigned char*>(__archive_read_ahead(a, min, avail));
}

// Every failure to find bytes a header promised: a read error keeps the
// filter's own message.
int truncated(archive_read* a, ssize_t avail) {
  if (avail >= 0)
    archive_set_error(a, ERR_BAD_FORMAT, "Truncated cpio archive");
  return STATUS_FATAL;
}

bool is_octal(std::span<const unsigned char> p) {
  return std::all_of(p.begin(), p.end(),
                     [](unsigned char c) { return c >= '0' && c <= '7'; });
}

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hex(std::span<const unsigned char> p) {
  return std::all_of(p.begin(), p.end(),
                     [](unsigned char c) { return hex_digit(c) >= 0; });
}

// Digits from the start of the field up to its width; the first other byte
// ends the number. At most 11 octal or 8 hex digits, so nothing overflows.
int64_t atol8(const unsigned char* p, size_t width) {
  int64_t v = 0;
  for (size_t i = 0; i < width && p[i] >= '0' && p[i] <= '7'; ++i)
    v = v * 8 + (p[i] - '0');
  return v;
}

int64_t atol16(const unsigned char* p, size_t width) {
  int64_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    const int d = hex_digit(p[i]);
    if (d < 0) break;
    v = v * 16 + d;
  }
  return v;
}

// A 4-byte binary number: two 16-bit halves, the more significant first,
// each in the archive's byte order.
uint32_t le4(const unsigned char* p) {
  return (uint32_t{archive_le16dec(p)} << 16) | archive_le16dec(p + 2);
}
uint32_t be4(const unsigned char* p) {
  return (uint32_t{archive_be16dec(p)} << 16) | archive_be16dec(p + 2);
}

bool is_odc_header(const unsigned char* p) {
  return std::memcmp(p, "070707", 6) == 0 &&
         is_octal(std::span(p, odc_header_size));
}

bool is_newc_header(const unsigned char* p) {
  return std::memcmp(p, "07070", 5) == 0 && (p[5] == '1' || p[5] == '2') &&
         is_hex(std::span(p, newc_header_size));
}

// How far to move the scan at p: 0 means "a header may start exactly here".
// The step looks only at p[5], the last magic byte of a header at p, and is
// never longer than the distance to the next position whose magic could put
// that byte there, so no header is jumped over.
size_t odc_step(unsigned char c) {
  // "070707": a '0' in position 5 belongs to a header 1, 3 or 5 bytes on,
  // a '7' to one here or 2 or 4 bytes on.
  if (c == '0') return 1;
  if (c == '7') return 0;
  return 6;
}

size_t newc_step(unsigned char c) {
  // "07070x": a '0' belongs to a header 1, 3 or 5 bytes on, a '7' to one 2
  // or 4 bytes on, the final '1' or '2' to one here.
  if (c == '0') return 1;
  if (c == '1' || c == '2') return 0;
  if (c == '7') return 2;
  return 6;
}

// Finds the next header of `length` bytes, skipping damaged bytes before
// it. STATUS_WARN (error number 0, with the count) when bytes were skipped.
int find_header(archive_read* a, size_t length,
                bool (*is_header)(const unsigned char*),
                size_t (*step)(unsigned char), size_t test_step) {
  int64_t skipped = 0;
  for (;;) {
    ssize_t avail = 0;
    const unsigned char* h = ahead(a, length, &avail);
    if (h == nullptr) return truncated(a, avail);
    const unsigned char* p = h;
    const unsigned char* const end = h + avail;
    bool found = false;
    while (static_cast<size_t>(end - p) >= length) {
      const size_t s = step(p[5]);
      if (s == 0) {
        if (is_header(p)) {
          found = true;
          break;
        }
        p += test_step;
      } else {
        p += s;
      }
    }
    const int64_t scanned = p - h;
    if (scanned > 0) __archive_read_consume(a, scanned);
    skipped += scanned;
    if (found) break;
  }
  if (skipped == 0) return STATUS_OK;
  archive_set_error(a, 0, "Skipped %jd bytes before finding valid header",
                    static_cast<intmax_t>(skipped));
  return STATUS_WARN;
}

int find_odc_header(archive_read* a) {
  return find_header(a, odc_header_size, is_odc_header, odc_step, 2);
}

int find_newc_header(archive_read* a) {
  return find_header(a, newc_header_size, is_newc_header, newc_step, 2);
}

// Body sizes in the ASCII forms cannot be negative or overflow: 11 octal or
// 8 hex digits are far below 2^63.
void set_body(cpio_read_state* cpio, archive_entry* entry, int64_t size,
              int64_t pad) {
  archive_entry_set_size(entry, size);
  cpio->data_left = size;
  cpio->pad_left = pad;
}

int header_odc(archive_read* a, cpio_read_state* cpio, archive_entry* entry,
               int64_t* name_length, int64_t* name_pad) {
  a->format_code = FMT_CPIO_ODC;
  a->format_description = "POSIX octet-oriented cpio";
  const int r = find_odc_header(a);
  if (r < STATUS_WARN) return r;
  ssize_t avail = 0;
  const unsigned char* h = ahead(a, odc_header_size, &avail);
  if (h == nullptr) return truncated(a, avail);
  archive_entry_set_dev(
      entry, static_cast<dev_t>(atol8(h + odc_dev_offset, odc_dev_size)));
  archive_entry_set_ino64(
      entry, static_cast<uint64_t>(atol8(h + odc_ino_offset, odc_ino_size)));
  archive_entry_set_mode(
      entry, static_cast<mode_t>(atol8(h + odc_mode_offset, odc_mode_size)));
  archive_entry_set_uid(
      entry, static_cast<uid_t>(atol8(h + odc_uid_offset, odc_uid_size)));
  archive_entry_set_gid(
      entry, static_cast<gid_t>(atol8(h + odc_gid_offset, odc_gid_size)));
  archive_entry_set_nlink(entry, static_cast<unsigned>(atol8(
                                     h + odc_nlink_offset, odc_nlink_size)));
  archive_entry_set_rdev(
      entry, static_cast<dev_t>(atol8(h + odc_rdev_offset, odc_rdev_size)));
  archive_entry_set_mtime(
      entry, static_cast<time_t>(atol8(h + odc_mtime_offset, odc_mtime_size)),
      0);
  *name_length = atol8(h + odc_namesize_offset, odc_namesize_size);
  *name_pad = 0;
  set_body(cpio, entry, atol8(h + odc_filesize_offset, odc_filesize_size), 0);
  __archive_read_consume(a, odc_header_size);
  return r;
}

int header_newc(archive_read* a, cpio_read_state* cpio, archive_entry* entry,
                int64_t* name_length, int64_t* name_pad) {
  const int r = find_newc_header(a);
  if (r < STATUS_WARN) return r;
  ssize_t avail = 0;
  const unsigned char* h = ahead(a, newc_header_size, &avail);
  if (h == nullptr) return truncated(a, avail);
  if (h[5] == '1') {
    a->format_code = FMT_CPIO_NEWC;
    a->format_description = "ASCII cpio (SVR4 with no CRC)";
  } else {
    a->format_code = FMT_CPIO_CRC;
    a->format_description = "ASCII cpio (SVR4 with CRC)";
  }
  auto field = [h](size_t offset) {
    return atol16(h + offset, newc_field_size);
  };
  archive_entry_set_devmajor(
      entry, static_cast<unsigned long>(field(newc_devmajor_offset)));
  archive_entry_set_devminor(
      entry, static_cast<unsigned long>(field(newc_devminor_offset)));
  archive_entry_set_ino64(entry, static_cast<uint64_t>(field(newc_ino_offset)));
  archive_entry_set_mode(entry, static_cast<mode_t>(field(newc_mode_offset)));
  archive_entry_set_uid(entry, static_cast<uid_t>(field(newc_uid_offset)));
  archive_entry_set_gid(entry, static_cast<gid_t>(field(newc_gid_offset)));
  archive_entry_set_nlink(entry,
                          static_cast<unsigned>(field(newc_nlink_offset)));
  archive_entry_set_rdevmajor(
      entry, static_cast<unsigned long>(field(newc_rdevmajor_offset)));
  archive_entry_set_rdevminor(
      entry, static_cast<unsigned long>(field(newc_rdevminor_offset)));
  archive_entry_set_mtime(entry, static_cast<time_t>(field(newc_mtime_offset)),
                          0);
  *name_length = field(newc_namesize_offset);
  // Header plus name plus padding is a multiple of 4.
  *name_pad = (2 - *name_length) & 3;
  const int64_t size = field(newc_filesize_offset);
  set_body(cpio, entry, size, (4 - size % 4) % 4);
  __archive_read_consume(a, newc_header_size);
  return r;
}

int header_bin(archive_read* a, cpio_read_state* cpio, archive_entry* entry,
               int64_t* name_length, int64_t* name_pad, bool little_endian) {
  if (little_endian) {
    a->format_code = FMT_CPIO_BIN_LE;
    a->format_description = "cpio (little-endian binary)";
  } else {
    a->format_code = FMT_CPIO_BIN_BE;
    a->format_description = "cpio (big-endian binary)";
  }
  ssize_t avail = 0;
  const unsigned char* h = ahead(a, bin_header_size, &avail);
  if (h == nullptr) return truncated(a, avail);
  auto word = [h, little_endian](size_t i) -> unsigned {
    return little_endian ? archive_le16dec(h + 2 * i)
                         : archive_be16dec(h + 2 * i);
  };
  auto dword = [h, little_endian](size_t i) {
    return little_endian ? le4(h + 2 * i) : be4(h + 2 * i);
  };
  // The binary form has no resynchronisation: bytes where the next header
  // belongs that are not one mean the archive is damaged, and reading them
  // as a header would make up entries.
  if (word(0) != bin_magic) {
    archive_set_error(a, ERR_BAD_FORMAT, "Bad magic in binary cpio header");
    return STATUS_FATAL;
  }
  archive_entry_set_dev(entry, static_cast<dev_t>(word(bin_dev_word)));
  archive_entry_set_ino64(entry, word(bin_ino_word));
  archive_entry_set_mode(entry, static_cast<mode_t>(word(bin_mode_word)));
  archive_entry_set_uid(entry, static_cast<uid_t>(word(bin_uid_word)));
  archive_entry_set_gid(entry, static_cast<gid_t>(word(bin_gid_word)));
  archive_entry_set_nlink(entry, word(bin_nlink_word));
  archive_entry_set_rdev(entry, static_cast<dev_t>(word(bin_rdev_word)));
  archive_entry_set_mtime(entry, static_cast<time_t>(dword(bin_mtime_word)), 0);
  *name_length = word(bin_namesize_word);
  *name_pad = *name_length % 2;
  // Unsigned: writers store sizes up to 4 GiB - 1 here.
  const int64_t size = dword(bin_filesize_word);
  set_body(cpio, entry, size, size % 2);
  __archive_read_consume(a, bin_header_size);
  return STATUS_OK;
}

int header_bin_le(archive_read* a, cpio_read_state* cpio, archive_entry* entry,
                  int64_t* name_length, int64_t* name_pad) {
  return header_bin(a, cpio, entry, name_length, name_pad, true);
}

int header_bin_be(archive_read* a, cpio_read_state* cpio, archive_entry* entry,
                  int64_t* name_length, int64_t* name_pad) {
  return header_bin(a, cpio, entry, name_length, name_pad, false);
}

// Peek, never consume: another format may still win the bid.
int archive_read_format_cpio_bid(archive_read* a) {
  cpio_read_state* cpio = state_of(a);
  const unsigned char* p = ahead(a, 6, nullptr);
  if (p == nullptr) return -1;
  if (std::memcmp(p, "070707", 6) == 0) {
    cpio->read_variant = header_odc;
    return 48;
  }
  if (std::memcmp(p, "070701", 6) == 0 || std::memcmp(p, "070702", 6) == 0) {
    cpio->read_variant = header_newc;
    return 48;
  }
  if (p[0] == 0x71 && p[1] == 0xc7) {
    cpio->read_variant = header_bin_be;
    return 16;
  }
  if (p[0] == 0xc7 && p[1] == 0x71) {
    cpio->read_variant = header_bin_le;
    return 16;
  }
  return -20;
}

// Gives later links of a file the first link's name as their hard-link
// target. Directories cannot be hard links: an archive whose inode field
// was cut short may repeat a directory's number for a linked file.
void record_hardlink(cpio_read_state* cpio, archive_entry* entry) {
  if (archive_entry_nlink(entry) < 2 ||
      archive_entry_filetype(entry) == AE_IFDIR)
    return;
  const link_key key{archive_entry_dev(entry), archive_entry_ino64(entry)};
  if (auto it = cpio->links.find(key); it != cpio->links.end()) {
    archive_entry_copy_hardlink(entry, it->second.name.c_str());
    if (--it->second.links_pending <= 0) cpio->links.erase(it);
    return;
  }
  cpio_link link;
  link.links_pending = int64_t{archive_entry_nlink(entry)} - 1;
  archive_strcpy(&link.name, archive_entry_pathname(entry));
  cpio->links.emplace(key, std::move(link));
}

// Malformed headers stop the reading: without a trustworthy name size or
// body size nothing says where the next entry starts.
int malformed(archive_read* a, const char* what) {
  archive_set_error(a, ERR_BAD_FORMAT, "Rejecting malformed cpio archive: %s",
                    what);
  return STATUS_FATAL;
}

int archive_read_format_cpio_read_header(archive_read* a,
                                         archive_entry* entry) {
  cpio_read_state* cpio = state_of(a);
  int64_t name_length = 0;
  int64_t name_pad = 0;
  const int r = cpio->read_variant(a, cpio, entry, &name_length, &name_pad);
  if (r < STATUS_WARN) return r;

  if (name_length == 0) return malformed(a, "empty name");
  if (name_length > name_size_limit) return malformed(a, "name too long");
  ssize_t avail = 0;
  const size_t name_bytes = static_cast<size_t>(name_length + name_pad);
  const unsigned char* p = ahead(a, name_bytes, &avail);
  if (p == nullptr) return truncated(a, avail);
  const size_t length = static_cast<size_t>(name_length);
  const void* nul = std::memchr(p, '\0', length);
  if (nul == nullptr) return malformed(a, "name is not NUL-terminated");
  const size_t text_length =
      static_cast<size_t>(static_cast<const unsigned char*>(nul) - p);
  archive_strcpy(
      &cpio->name_buf,
      std::string_view(reinterpret_cast<const char*>(p), text_length));
  __archive_read_consume(a, static_cast<int64_t>(name_bytes));
  archive_entry_copy_pathname(entry, cpio->name_buf.c_str());
  cpio->body_offset = 0;

  if (archive_entry_filetype(entry) == AE_IFLNK) {
    // The body is the link target, not data.
    if (cpio->data_left > link_target_limit)
      return malformed(a, "symbolic link target too long");
    const size_t target = static_cast<size_t>(cpio->data_left);
    if (target > 0) {
      const unsigned char* t = ahead(a, target, &avail);
      if (t == nullptr) return truncated(a, avail);
      const void* end = std::memchr(t, '\0', target);
      const size_t n =
          end == nullptr
              ? target
              : static_cast<size_t>(static_cast<const unsigned char*>(end) - t);
      archive_strcpy(&cpio->link_buf,
                     std::string_view(reinterpret_cast<const char*>(t), n));
      __archive_read_consume(a, static_cast<int64_t>(target));
    } else {
      cpio->link_buf.clear();
    }
    archive_entry_copy_symlink(entry, cpio->link_buf.c_str());
    cpio->data_left = 0;
  }

  if (name_length == static_cast<int64_t>(trailer_name.size() + 1) &&
      cpio->name_buf.view() == trailer_name) {
    archive_clear_error(a);
    return STATUS_EOF;
  }
  record_hardlink(cpio, entry);
  return r;
}

// Bodies are handed out as pointers into the read-ahead window.
int archive_read_format_cpio_read_data(archive_read* a, const void** buff,
                                       size_t* size, int64_t* offset) {
  cpio_read_state* cpio = state_of(a);
  if (cpio->data_left > 0) {
    ssize_t avail = 0;
    const unsigned char* p = ahead(a, 1, &avail);
    if (p == nullptr) return truncated(a, avail);
    const int64_t n = std::min<int64_t>(avail, cpio->data_left);
    *buff = p;
    *size = static_cast<size_t>(n);
    *offset = cpio->body_offset;
    cpio->body_offset += n;
    cpio->data_left -= n;
    __archive_read_consume(a, n);
    return STATUS_OK;
  }
  if (cpio->pad_left > 0) {
    if (__archive_read_skip(a, cpio->pad_left) < 0) return STATUS_FATAL;
    cpio->pad_left = 0;
  }
  *buff = nullptr;
  *size = 0;
  *offset = cpio->body_offset;
  return STATUS_EOF;
}

// Skips the rest of the body in one request, so a seekable source seeks.
int archive_read_format_cpio_skip(archive_read* a) {
  cpio_read_state* cpio = state_of(a);
  const int64_t request = cpio->data_left + cpio->pad_left;
  if (request > 0 && __archive_read_skip(a, request) < 0) return STATUS_FATAL;
  cpio->body_offset += cpio->data_left;
  cpio->data_left = 0;
  cpio->pad_left = 0;
  return STATUS_OK;
}

constexpr read_format_ops cpio_ops = {
    .name = "cpio",
    .bid = archive_read_format_cpio_bid,
    .read_header = archive_read_format_cpio_read_header,
    .read_data = archive_read_format_cpio_read_data,
    .skip_data = archive_read_format_cpio_skip,
};

}  // namespace

int archive_read_support_format_cpio(archive* handle) {
  auto state = try_make_unique<cpio_read_state>();
  if (!state) {
    archive_set_error(handle, ENOMEM, "Can't allocate cpio data");
    return STATUS_FATAL;
  }
  // Registered already: the slot keeps its own state.
  __archive_read_register_format(handle, &cpio_ops, std::move(state));
  return STATUS_OK;
}
