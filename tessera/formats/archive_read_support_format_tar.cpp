// The tar reader: pre-POSIX tar, ustar, old GNU (long names, sparse maps in
// the header and in extension blocks), pax extended and global headers (with
// the GNU sparse maps 0.0, 0.1 and 1.0) and the Solaris ACL header. Each entry
// may be preceded by a chain of special headers; each special header is
// applied after the header behind it has been read, so the first one in the
// archive wins.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_entry_private.h"
#include "archive_private.h"
#include "archive_read_private.h"
#include "archive_string.h"
#include "archive_utf8.h"

using namespace tessera;

namespace {

constexpr int64_t int64_max = std::numeric_limits<int64_t>::max();
constexpr int64_t int64_min = std::numeric_limits<int64_t>::min();

// ---- The 512-byte header block.

constexpr size_t tar_block_size = 512;
using header_block = unsigned char[tar_block_size];

struct field {
  size_t offset;
  size_t width;
};
constexpr field h_name{0, 100};
constexpr field h_mode{100, 8};
constexpr field h_uid{108, 8};
constexpr field h_gid{116, 8};
constexpr field h_size{124, 12};
constexpr field h_mtime{136, 12};
constexpr field h_checksum{148, 8};
constexpr field h_typeflag{156, 1};
constexpr field h_linkname{157, 100};
constexpr field h_magic{257, 6};
constexpr field h_version{263, 2};
constexpr field h_uname{265, 32};
constexpr field h_gname{297, 32};
constexpr field h_devmajor{329, 8};
constexpr field h_devminor{337, 8};
constexpr field h_prefix{345, 155};
// The old GNU layout of bytes 345 and up.
constexpr field gnu_atime{345, 12};
constexpr field gnu_ctime{357, 12};
constexpr field gnu_sparse{386, 4 * 24};
constexpr field gnu_isextended{482, 1};
constexpr field gnu_realsize{483, 12};
// One sparse slot: offset then numbytes, 12 bytes each.
constexpr size_t sparse_slot_width = 24;
constexpr size_t sparse_number_width = 12;
constexpr size_t gnu_header_slots = 4;
// The old GNU sparse extension block.
constexpr size_t ext_slots = 21;
constexpr size_t ext_isextended_offset = 504;

constexpr bool follows(field a, field b) {
  return a.offset + a.width == b.offset;
}
static_assert(follows(h_name, h_mode) && follows(h_mode, h_uid) &&
              follows(h_uid, h_gid) && follows(h_gid, h_size) &&
              follows(h_size, h_mtime) && follows(h_mtime, h_checksum) &&
              follows(h_checksum, h_typeflag) &&
              follows(h_typeflag, h_linkname) && follows(h_linkname, h_magic) &&
              follows(h_magic, h_version) && follows(h_version, h_uname) &&
              follows(h_uname, h_gname) && follows(h_gname, h_devmajor) &&
              follows(h_devmajor, h_devminor) && follows(h_devminor, h_prefix));
static_assert(h_prefix.offset + h_prefix.width == 500);
static_assert(follows(gnu_atime, gnu_ctime));
static_assert(gnu_sparse.width == gnu_header_slots * sparse_slot_width);
static_assert(follows(gnu_sparse, gnu_isextended) &&
              follows(gnu_isextended, gnu_realsize));
static_assert(gnu_realsize.offset + gnu_realsize.width + 17 == tar_block_size);
static_assert(ext_slots * sparse_slot_width == ext_isextended_offset);

// A special header body (long name, pax records, ACL text) is copied into a
// string, so its size is capped.
constexpr int64_t special_body_limit = 1048576;
constexpr int special_depth_limit = 32;
constexpr size_t pax_record_limit = 999999;
constexpr int64_t sparse_map_line_limit = 100;

// ---- Reader state.

struct sparse_chunk {
  std::unique_ptr<sparse_chunk> next;
  int64_t offset = 0;  // logical file offset of the chunk's next byte
  int64_t length = 0;  // bytes of the chunk not yet delivered
};

struct tar_read_state {
  archive_string solaris_acl_body;
  archive_string name_buf;
  archive_string gnu_sparse_name;
  archive_string link_buf;
  archive_string uname_buf;
  archive_string gname_buf;
  archive_string long_link_body;
  archive_string long_name_body;
  archive_string pax_local_body;
  archive_string pax_global_body;
  archive_string line_buf;
  archive_string xattr_name;
  archive_string xattr_value;
  // The current entry's attribute names, so that an attribute stored both
  // in our own record and in GNU tar's is added once; their bytes, against
  // the limits.
  std::unordered_set<std::string> xattr_names;
  size_t xattr_bytes = 0;
  bool xattr_limit_warned = false;
  bool names_are_binary = false;
  // Storage for decoded ACL text; holds wchar_t objects created by memcpy.
  std::unique_ptr<unsigned char[]> wide_buf;
  size_t wide_capacity = 0;  // in wide characters
  int special_depth = 0;
  int64_t data_left = 0;
  int64_t pad_left = 0;
  int64_t logical_size = -1;
  // A sparse size record or the GNU realsize field gave the logical size, so
  // a pax "size" record describes only the stored bytes.
  bool logical_size_is_sparse = false;
  std::unique_ptr<sparse_chunk> chunks;
  sparse_chunk* chunks_tail = nullptr;
  int64_t pending_chunk_offset = -1;
  int64_t pending_chunk_length = -1;
  int sparse_major = 0;
  int sparse_minor = 0;
  bool sparse_map_pending = false;

  tar_read_state() = default;
  tar_read_state(const tar_read_state&) = delete;
  tar_read_state& operator=(const tar_read_state&) = delete;
  ~tar_read_state();
};

// Shared by every tar reading handle of the process, as the identity of an
// entry must not repeat between archives read one after another.
int synthetic_dev = 0;
int synthetic_ino = 0;

void gnu_clear_sparse_list(tar_read_state* t) {
  // Unlinked one node at a time: a hostile map may hold millions of chunks,
  // and a recursive destructor would exhaust the stack.
  std::unique_ptr<sparse_chunk> p = std::move(t->chunks);
  while (p) p = std::move(p->next);
  t->chunks_tail = nullptr;
}

tar_read_state::~tar_read_state() { gnu_clear_sparse_list(this); }

tar_read_state* state_of(archive_read* a) {
  return __archive_read_format_state<tar_read_state>(a);
}

// Appends a data chunk. A chunk with a negative offset or length, or one
// whose end does not fit in 64 bits, cannot describe file data, and one that
// starts before the end of the previous chunk could not be delivered in
// increasing offset order: such chunks are dropped.
void gnu_add_sparse_entry(tar_read_state* t, int64_t offset, int64_t length) {
  if (offset < 0 || length < 0 || offset > int64_max - length) return;
  if (t->chunks_tail &&
      offset < t->chunks_tail->offset + t->chunks_tail->length)
    return;
  auto chunk = try_make_unique<sparse_chunk>();
  if (!chunk) __archive_errx(1, "Out of memory");
  chunk->offset = offset;
  chunk->length = length;
  sparse_chunk* raw = chunk.get();
  if (t->chunks_tail)
    t->chunks_tail->next = std::move(chunk);
  else
    t->chunks = std::move(chunk);
  t->chunks_tail = raw;
}

// ---- Numbers.

// Octal or decimal text: leading blanks and tabs are skipped (they may run on
// past the field, never past `text`), an optional "-", then at most `width`
// digits. Clamps at the largest 64-bit value.
int64_t tar_atol_base(std::span<const unsigned char> text, size_t width,
                      int base) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  const int64_t limit = int64_max / base;
  const int last_digit = static_cast<int>(int64_max % base);
  int64_t value = 0;
  for (size_t digits = 0; i < text.size() && digits < width; ++i, ++digits) {
    const int d = text[i] - '0';
    if (d < 0 || d >= base) break;
    if (value > limit || (value == limit && d > last_digit)) {
      value = int64_max;
      break;
    }
    value = value * base + d;
  }
  return negative ? -value : value;
}

int64_t tar_atol8(std::span<const unsigned char> text, size_t width) {
  return tar_atol_base(text, width, 8);
}

int64_t tar_atol10(std::string_view text) {
  return tar_atol_base(
      {reinterpret_cast<const unsigned char*>(text.data()), text.size()},
      text.size(), 10);
}

// Base-256: writers use it when a value does not fit in octal digits. Bit 6
// of the first byte is the sign of a two's-complement number.
int64_t tar_atol256(std::span<const unsigned char> field_bytes) {
  if (field_bytes.empty()) return 0;
  const unsigned char first = field_bytes[0];
  int64_t value = (first & 0x40) ? -64 + (first & 0x3f) : (first & 0x3f);
  for (size_t i = 1; i < field_bytes.size(); ++i) {
    if (value > int64_max / 256) return int64_max;
    if (value < int64_min / 256) return int64_min;
    value = value * 256 + field_bytes[i];
  }
  return value;
}

// A numeric field of the header block, octal or base-256.
int64_t tar_atol(const unsigned char* h, size_t offset, size_t width) {
  const std::span<const unsigned char> rest(h + offset,
                                            tar_block_size - offset);
  if (rest[0] & 0x80) return tar_atol256(rest.first(width));
  return tar_atol8(rest, width);
}
int64_t tar_atol(const unsigned char* h, field f) {
  return tar_atol(h, f.offset, f.width);
}

// A text field up to its first NUL.
std::string_view field_text(const header_block& h, field f) {
  const char* p = reinterpret_cast<const char*>(h + f.offset);
  const void* nul = std::memchr(p, '\0', f.width);
  return {p, nul ? static_cast<size_t>(static_cast<const char*>(nul) - p)
                 : f.width};
}

bool archive_block_is_null(const unsigned char* h) {
  for (size_t i = 0; i < tar_block_size; ++i)
    if (h[i] != 0) return false;
  return true;
}

// The stored sum may have been computed over unsigned or, by some old
// writers, over signed bytes; the checksum field itself counts as blanks.
bool checksum(const unsigned char* h) {
  const int64_t stored = tar_atol(h, h_checksum);
  // Every header is summed, so the loops stay branch-free for the compiler
  // to vectorize: the bytes around the field, then the field as blanks.
  uint32_t unsigned_sum = h_checksum.width * uint32_t{' '};
  int32_t signed_sum = static_cast<int32_t>(h_checksum.width) * ' ';
  const auto add_range = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      unsigned_sum += h[i];
      signed_sum += static_cast<signed char>(h[i]);
    }
  };
  add_range(0, h_checksum.offset);
  add_range(h_checksum.offset + h_checksum.width, tar_block_size);
  const auto low = static_cast<uint32_t>(stored);
  return low == unsigned_sum || low == static_cast<uint32_t>(signed_sum);
}

int64_t padding_for(int64_t n) {
  return (static_cast<int64_t>(tar_block_size) - n % 512) % 512;
}

void set_format(archive_read* a, int code, const char* name) {
  a->format_code = code;
  a->format_description = name;
}

// ---- Bid.

bool is_valid_typeflag(unsigned char c) {
  return c == '\0' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
         (c >= 'a' && c <= 'z');
}

// Peek, never consume: another format may still win the bid.
int archive_read_format_tar_bid(archive_read* a) {
  ssize_t avail = 0;
  const auto* h = static_cast<const unsigned char*>(
      __archive_read_ahead(a, tar_block_size, &avail));
  if (h == nullptr) return -1;
  if (h[0] == 0 && archive_block_is_null(h)) return 10;
  if (!checksum(h)) return 0;
  int bid = 48;
  if (std::memcmp(h + h_magic.offset, "ustar\0", 6) == 0 &&
      std::memcmp(h + h_version.offset, "00", 2) == 0)
    bid += 56;
  else if (std::memcmp(h + h_magic.offset, "ustar ", 6) == 0 &&
           std::memcmp(h + h_version.offset, " \0", 2) == 0)
    bid += 56;
  if (!is_valid_typeflag(h[h_typeflag.offset])) return 0;
  bid += 2;
  const unsigned char m = h[h_mode.offset];
  if (!(m == '\0' || m == ' ' || (m >= '0' && m <= '7') || m == 0xff)) return 0;
  return bid;
}

// ---- Header chain.

int tar_read_header(archive_read* a, tar_read_state* t, archive_entry* entry);

// Copies a special header's body into `as` and consumes it with its padding.
int read_body_to_string(archive_read* a, archive_string* as,
                        const header_block& h) {
  const int64_t size = tar_atol(h, h_size);
  if (size > special_body_limit || size < 0) {
    archive_set_error(a, EINVAL, "Special header too large");
    return STATUS_FATAL;
  }
  if (__archive_string_ensure(as, static_cast<size_t>(size) + 1) == nullptr) {
    archive_set_error(a, ENOMEM, "No memory");
    return STATUS_FATAL;
  }
  as->clear();
  if (size == 0) return STATUS_OK;
  const int64_t padded = size + padding_for(size);
  ssize_t avail = 0;
  const void* p = __archive_read_ahead(a, static_cast<size_t>(padded), &avail);
  if (p == nullptr) {
    // A body cut short is as fatal as a header cut short; say so.
    if (avail >= 0)
      archive_set_error(a, ERR_BAD_FORMAT, "Truncated tar archive");
    return STATUS_FATAL;
  }
  __archive_string_append(as, static_cast<const char*>(p),
                          static_cast<size_t>(size));
  __archive_read_consume(a, padded);
  return STATUS_OK;
}

// Holds a special header's body while the headers behind it are read. A
// header of the same kind further down the chain refills the state's
// buffer, and the first one in the archive must still apply its own body.
// Without nesting the buffer is only lent out and comes back unchanged.
class held_body {
 public:
  explicit held_body(archive_string* slot)
      : slot_(slot), held_(std::move(*slot)) {}
  ~held_body() { *slot_ = std::move(held_); }
  held_body(const held_body&) = delete;
  held_body& operator=(const held_body&) = delete;
  archive_string* get() { return &held_; }

 private:
  archive_string* slot_;
  archive_string held_;
};

// Fields shared by the three variants, and the entry type from the typeflag.
int header_common(archive_read* a, tar_read_state* t, archive_entry* entry,
                  const header_block& h) {
  const unsigned char typeflag = h[h_typeflag.offset];
  archive_strcpy(&t->link_buf, field_text(h, h_linkname));
  archive_entry_set_mode(entry, static_cast<mode_t>(tar_atol(h, h_mode)));
  archive_entry_set_uid(entry, static_cast<uid_t>(tar_atol(h, h_uid)));
  archive_entry_set_gid(entry, static_cast<gid_t>(tar_atol(h, h_gid)));
  t->data_left = tar_atol(h, h_size);
  t->logical_size = t->data_left;
  archive_entry_set_size(entry, t->data_left);
  archive_entry_set_mtime(entry, static_cast<time_t>(tar_atol(h, h_mtime)), 0);

  bool has_no_body = false;
  switch (typeflag) {
  case '1': {
    archive_entry_copy_hardlink(entry, t->link_buf.c_str());
    if (t->data_left <= 0) break;
    archive_entry_set_filetype(entry, AE_IFREG);
    // A pax hard link may carry data; GNU and old tar never do; in ustar
    // the size is believed only when no header follows directly.
    bool ignore_size = false;
    if (a->format_code == FMT_TAR_PAX) {
      ignore_size = false;
    } else if (a->format_code == FMT_TAR || a->format_code == FMT_TAR_GNU) {
      ignore_size = true;
    } else {
      ignore_size = archive_read_format_tar_bid(a) > 50;
    }
    if (ignore_size) {
      archive_entry_set_size(entry, 0);
      t->data_left = 0;
    }
    break;
  }
  case '2':
    archive_entry_copy_symlink(entry, t->link_buf.c_str());
    archive_entry_set_filetype(entry, AE_IFLNK);
    has_no_body = true;
    break;
  case '3':
    archive_entry_set_filetype(entry, AE_IFCHR);
    has_no_body = true;
    break;
  case '4':
    archive_entry_set_filetype(entry, AE_IFBLK);
    has_no_body = true;
    break;
  case '5':
    archive_entry_set_filetype(entry, AE_IFDIR);
    has_no_body = true;
    break;
  case '6':
    archive_entry_set_filetype(entry, AE_IFIFO);
    has_no_body = true;
    break;
  case 'D':
    // A GNU incremental dump directory: its body lists the contents.
    archive_entry_set_filetype(entry, AE_IFDIR);
    break;
  case 'M':
    // A GNU multi-volume continuation: the mode says what it is.
    break;
  default: archive_entry_set_filetype(entry, AE_IFREG); break;
  }
  if (has_no_body) {
    archive_entry_set_size(entry, 0);
    t->data_left = 0;
  }
  t->pad_left = padding_for(t->data_left);
  return STATUS_OK;
}

int header_old_tar(archive_read* a, tar_read_state* t, archive_entry* entry,
                   const header_block& h) {
  archive_strcpy(&t->name_buf, field_text(h, h_name));
  archive_entry_copy_pathname(entry, t->name_buf.c_str());
  return header_common(a, t, entry, h);
}

void copy_owner_names(tar_read_state* t, archive_entry* entry,
                      const header_block& h) {
  archive_strcpy(&t->uname_buf, field_text(h, h_uname));
  archive_entry_copy_uname(entry, t->uname_buf.c_str());
  archive_strcpy(&t->gname_buf, field_text(h, h_gname));
  archive_entry_copy_gname(entry, t->gname_buf.c_str());
}

bool is_device(const header_block& h) {
  return h[h_typeflag.offset] == '3' || h[h_typeflag.offset] == '4';
}

int header_ustar(archive_read* a, tar_read_state* t, archive_entry* entry,
                 const header_block& h) {
  const std::string_view prefix = field_text(h, h_prefix);
  t->name_buf.clear();
  if (!prefix.empty()) {
    archive_strcat(&t->name_buf, prefix);
    if (prefix.back() != '/') __archive_strappend_char(&t->name_buf, '/');
  }
  archive_strcat(&t->name_buf, field_text(h, h_name));
  archive_entry_copy_pathname(entry, t->name_buf.c_str());
  const int err = header_common(a, t, entry, h);
  copy_owner_names(t, entry, h);
  if (is_device(h)) {
    archive_entry_set_rdevmajor(
        entry, static_cast<unsigned long>(tar_atol(h, h_devmajor)));
    archive_entry_set_rdevminor(
        entry, static_cast<unsigned long>(tar_atol(h, h_devminor)));
  }
  return err;
}

// Appends one chunk per slot until a slot whose first byte is NUL. The
// numbers may spill their leading blanks into the rest of `block`.
void gnu_sparse_old_parse(tar_read_state* t,
                          std::span<const unsigned char> block,
                          size_t first_slot, size_t slots) {
  for (size_t i = 0; i < slots; ++i) {
    const size_t at = first_slot + i * sparse_slot_width;
    if (block[at] == 0) break;
    const int64_t offset = tar_atol(block.data(), at, sparse_number_width);
    const int64_t length =
        tar_atol(block.data(), at + sparse_number_width, sparse_number_width);
    gnu_add_sparse_entry(t, offset, length);
  }
}

int gnu_sparse_old_read(archive_read* a, tar_read_state* t,
                        const header_block& h) {
  gnu_sparse_old_parse(t, {h, tar_block_size}, gnu_sparse.offset,
                       gnu_header_slots);
  if (h[gnu_isextended.offset] == 0) return STATUS_OK;
  for (;;) {
    ssize_t avail = 0;
    const auto* p = static_cast<const unsigned char*>(
        __archive_read_ahead(a, tar_block_size, &avail));
    if (p == nullptr) {
      if (avail >= 0)
        archive_set_error(
            a, ERR_BAD_FORMAT,
            "Truncated tar archive detected while reading sparse file data");
      return STATUS_FATAL;
    }
    header_block ext;
    std::memcpy(ext, p, tar_block_size);
    __archive_read_consume(a, tar_block_size);
    gnu_sparse_old_parse(t, {ext, tar_block_size}, 0, ext_slots);
    if (ext[ext_isextended_offset] == 0) return STATUS_OK;
  }
}

int header_gnutar(archive_read* a, tar_read_state* t, archive_entry* entry,
                  const header_block& h) {
  int err = header_common(a, t, entry, h);
  // The old GNU layout has no prefix: bytes 345 and up are times and sparse
  // slots.
  archive_strcpy(&t->name_buf, field_text(h, h_name));
  archive_entry_copy_pathname(entry, t->name_buf.c_str());
  copy_owner_names(t, entry, h);
  if (is_device(h)) {
    archive_entry_set_rdevmajor(
        entry, static_cast<unsigned long>(tar_atol(h, h_devmajor)));
    archive_entry_set_rdevminor(
        entry, static_cast<unsigned long>(tar_atol(h, h_devminor)));
  } else {
    archive_entry_set_rdev(entry, 0);
  }
  // GNU tar fills these only for incremental dumps; an empty field means
  // the time was not stored, not the epoch.
  if (h[gnu_atime.offset] != 0)
    archive_entry_set_atime(entry, static_cast<time_t>(tar_atol(h, gnu_atime)),
                            0);
  if (h[gnu_ctime.offset] != 0)
    archive_entry_set_ctime(entry, static_cast<time_t>(tar_atol(h, gnu_ctime)),
                            0);
  // Only a sparse entry has a realsize and a map there: other writers keep
  // other numbers in those bytes, and GNU tar and Python read them only for
  // typeflag 'S'. Believing them would pad a plain file with zeros.
  if (h[h_typeflag.offset] != 'S') return err;
  if (h[gnu_realsize.offset] != 0) {
    t->logical_size = tar_atol(h, gnu_realsize);
    t->logical_size_is_sparse = true;
    archive_entry_set_size(entry, t->logical_size);
  }
  if (h[gnu_sparse.offset] != 0) {
    const int r = gnu_sparse_old_read(a, t, h);
    if (r != STATUS_OK) err = r;
  }
  return err;
}

int header_longname(archive_read* a, tar_read_state* t, archive_entry* entry,
                    const header_block& h) {
  int err = read_body_to_string(a, &t->long_name_body, h);
  if (err != STATUS_OK) return err;
  held_body body(&t->long_name_body);
  err = tar_read_header(a, t, entry);
  if (err != STATUS_OK && err != STATUS_WARN) return err;
  archive_entry_copy_pathname(entry, body.get()->c_str());
  // A warning from behind (a malformed pax record, a chain too deep for the
  // entry's own header to be read) still concerns this entry.
  return err;
}

int header_longlink(archive_read* a, tar_read_state* t, archive_entry* entry,
                    const header_block& h) {
  int err = read_body_to_string(a, &t->long_link_body, h);
  if (err != STATUS_OK) return err;
  held_body body(&t->long_link_body);
  err = tar_read_header(a, t, entry);
  if (err != STATUS_OK && err != STATUS_WARN) return err;
  archive_entry_copy_link(entry, body.get()->c_str());
  return err;
}

// A GNU volume label describes the tape, not a file.
int header_volume(archive_read* a, tar_read_state* t, archive_entry* entry) {
  return tar_read_header(a, t, entry);
}

// ---- Pax records.

// Pax time: seconds, then up to nine fraction digits. A negative time is
// the value it spells, as GNU tar and Python write and read it: -1.5 is
// -2 seconds plus 500000000 nanoseconds, since nanoseconds never go below 0.
void pax_time(const char* p, int64_t* seconds, long* nanoseconds) {
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  int64_t s = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const int d = *p - '0';
    if (s > (int64_max - d) / 10) {
      s = int64_max;
      while (*p >= '0' && *p <= '9') ++p;
      break;
    }
    s = s * 10 + d;
  }
  long ns = 0;
  if (*p == '.') {
    ++p;
    for (long weight = 100000000; weight > 0 && *p >= '0' && *p <= '9';
         weight /= 10, ++p)
      ns += (*p - '0') * weight;
  }
  if (negative && ns > 0) {
    *seconds = -s - 1;
    *nanoseconds = 1000000000 - ns;
    return;
  }
  *seconds = negative ? -s : s;
  *nanoseconds = ns;
}

// Decodes UTF-8 ACL text into the state's wide buffer; nullptr when the text
// is not valid UTF-8 or the buffer cannot grow.
const wchar_t* utf8_decode(tar_read_state* t, std::string_view src) {
  if (src.size() >= t->wide_capacity) {
    size_t capacity = t->wide_capacity == 0 ? 1024 : t->wide_capacity;
    while (capacity <= src.size() + 1) capacity *= 2;
    auto buf = try_make_buffer(capacity * sizeof(wchar_t));
    if (!buf) return nullptr;
    t->wide_buf = std::move(buf);
    t->wide_capacity = capacity;
  }
  // The buffer came from new[] (suitably aligned for wchar_t), and the
  // codec creates the characters it writes.
  auto* out = reinterpret_cast<wchar_t*>(t->wide_buf.get());
  if (__archive_utf8_to_wide(src, out, utf8_bad_continuation::question_mark) <
      0)
    return nullptr;
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes of an attribute name; false when the string cannot grow.
bool url_decode(archive_string* out, std::string_view in) {
  if (__archive_string_ensure(out, in.size() + 1) == nullptr) return false;
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 &&
        hex_value(in[i + 2]) >= 0) {
      __archive_strappend_char(
          out,
          static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      __archive_strappend_char(out, in[i]);
    }
  }
  return true;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64; bytes outside the alphabet are skipped and "=" or "_"
// ends the data. False when the string cannot grow.
bool base64_decode(archive_string* out, std::string_view in) {
  if (__archive_string_ensure(out, in.size() + 1) == nullptr) return false;
  out->clear();
  uint32_t group = 0;
  int symbols = 0;
  for (const char c : in) {
    if (c == '=' || c == '_') break;
    const int v = base64_value(c);
    if (v < 0) continue;
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++symbols == 4) {
      __archive_strappend_char(out, static_cast<char>(group >> 16));
      __archive_strappend_char(out, static_cast<char>(group >> 8));
      __archive_strappend_char(out, static_cast<char>(group));
      group = 0;
      symbols = 0;
    }
  }
  if (symbols == 3) {
    __archive_strappend_char(out, static_cast<char>(group >> 10));
    __archive_strappend_char(out, static_cast<char>(group >> 2));
  } else if (symbols == 2) {
    __archive_strappend_char(out, static_cast<char>(group >> 4));
  }
  return true;
}

// Adds the decoded attribute in t->xattr_name and t->xattr_value, once per
// name and entry. Names and values come from the archive: a name with a
// NUL would reach the disk cut short, and the count and bytes per entry are
// capped beyond what a file system keeps for one file.
int add_xattr(archive_read* a, tar_read_state* t, archive_entry* entry) {
  const std::string_view name = t->xattr_name.view();
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    archive_set_error(a, ERR_GENERIC,
                      "Ignoring extended attribute with a malformed name");
    return STATUS_WARN;
  }
  const size_t bytes = name.size() + t->xattr_value.used;
  if (t->xattr_names.size() >= xattr_count_limit ||
      bytes > xattr_bytes_limit - t->xattr_bytes) {
    if (t->xattr_limit_warned) return STATUS_OK;
    t->xattr_limit_warned = true;
    archive_set_error(a, ERR_GENERIC,
                      "Too many extended attributes; the rest are ignored");
    return STATUS_WARN;
  }
  if (!t->xattr_names.emplace(name).second) return STATUS_OK;
  t->xattr_bytes += bytes;
  archive_entry_xattr_add_entry(entry, t->xattr_name.c_str(),
                                t->xattr_value.c_str(), t->xattr_value.used);
  return STATUS_OK;
}

// Our own form: the name with %XX escapes, the value in base64.
int pax_attribute_xattr(archive_read* a, tar_read_state* t,
                        archive_entry* entry, std::string_view name,
                        std::string_view value) {
  if (!url_decode(&t->xattr_name, name)) return STATUS_OK;
  if (!base64_decode(&t->xattr_value, value)) return STATUS_OK;
  return add_xattr(a, t, entry);
}

// GNU tar's form: the name with "%" and "=" (which would end the keyword)
// escaped as %25 and %3D and nothing else, the value as raw bytes to the
// end of the record.
int pax_attribute_schily_xattr(archive_read* a, tar_read_state* t,
                               archive_entry* entry, std::string_view name,
                               std::string_view value) {
  if (__archive_string_ensure(&t->xattr_name, name.size() + 1) == nullptr)
    return STATUS_OK;
  t->xattr_name.clear();
  for (size_t i = 0; i < name.size(); ++i) {
    const std::string_view rest = name.substr(i);
    if (rest.starts_with("%25") || rest.starts_with("%3D") ||
        rest.starts_with("%3d")) {
      __archive_strappend_char(&t->xattr_name, rest[1] == '2' ? '%' : '=');
      i += 2;
    } else {
      __archive_strappend_char(&t->xattr_name, name[i]);
    }
  }
  t->xattr_value.clear();
  if (__archive_string_append(&t->xattr_value, value.data(), value.size()) ==
      nullptr)
    return STATUS_OK;
  return add_xattr(a, t, entry);
}

// "GNU.sparse.map": offset,length pairs separated by commas.
int gnu_sparse_01_parse(tar_read_state* t, const char* p) {
  int64_t offset = -1;
  int64_t value = 0;
  for (;; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      const int d = c - '0';
      value = value > (int64_max - d) / 10 ? int64_max : value * 10 + d;
    } else if (c == ',' || c == '\0') {
      if (offset < 0) {
        offset = value;
      } else {
        gnu_add_sparse_entry(t, offset, value);
        offset = -1;
      }
      value = 0;
      if (c == '\0') return STATUS_OK;
    } else {
      return STATUS_WARN;
    }
  }
}

int clamp_to_int(int64_t v) {
  if (v > std::numeric_limits<int>::max())
    return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min())
    return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

void set_logical_size(tar_read_state* t, archive_entry* entry, int64_t size) {
  t->logical_size = size;
  t->logical_size_is_sparse = true;
  archive_entry_set_size(entry, size);
}

void add_pending_chunk(tar_read_state* t) {
  if (t->pending_chunk_offset != -1 && t->pending_chunk_length != -1) {
    gnu_add_sparse_entry(t, t->pending_chunk_offset, t->pending_chunk_length);
    t->pending_chunk_offset = -1;
    t->pending_chunk_length = -1;
  }
}

// Applies one record. Names are only kept here and applied after the last
// record, so that "hdrcharset" may come after them.
// `value` ends at the record's first NUL, `raw` at its newline.
int pax_attribute(archive_read* a, tar_read_state* t, archive_entry* entry,
                  std::string_view key, const char* value,
                  std::string_view raw) {
  const std::string_view v(value);
  int64_t sec = 0;
  long nsec = 0;
  if (key.starts_with("GNU.sparse.")) {
    const std::string_view k = key.substr(11);
    if (k == "numblocks") {
      t->pending_chunk_offset = -1;
      t->pending_chunk_length = -1;
      t->sparse_major = 0;
      t->sparse_minor = 0;
    } else if (k == "offset") {
      t->pending_chunk_offset = tar_atol10(v);
      add_pending_chunk(t);
    } else if (k == "numbytes") {
      t->pending_chunk_length = tar_atol10(v);
      add_pending_chunk(t);
    } else if (k == "size" || k == "realsize") {
      set_logical_size(t, entry, tar_atol10(v));
    } else if (k == "map") {
      t->sparse_major = 0;
      t->sparse_minor = 1;
      return gnu_sparse_01_parse(t, value);
    } else if (k == "major") {
      t->sparse_major = clamp_to_int(tar_atol10(v));
      t->sparse_map_pending = true;
    } else if (k == "minor") {
      t->sparse_minor = clamp_to_int(tar_atol10(v));
      t->sparse_map_pending = true;
    } else if (k == "name") {
      archive_strcpy(&t->gnu_sparse_name, v);
    }
  } else if (key.starts_with("SCHILY.")) {
    const std::string_view k = key.substr(7);
    if (k == "acl.access" || k == "acl.default") {
      // The rest of the entry stands, but an ACL lost must not go unsaid.
      const wchar_t* w = utf8_decode(t, v);
      if (w == nullptr ||
          __archive_entry_acl_parse_w(
              entry, w,
              k == "acl.access" ? ACL_TYPE_ACCESS : ACL_TYPE_DEFAULT) !=
              STATUS_OK) {
        archive_set_error(
            a, ERR_GENERIC, "Ignoring malformed ACL in %s",
            k == "acl.access" ? "SCHILY.acl.access" : "SCHILY.acl.default");
        return STATUS_WARN;
      }
    } else if (k.starts_with("xattr.") && k.size() > 6) {
      return pax_attribute_schily_xattr(a, t, entry, k.substr(6), raw);
    } else if (k == "devmajor") {
      archive_entry_set_rdevmajor(entry,
                                  static_cast<unsigned long>(tar_atol10(v)));
    } else if (k == "devminor") {
      archive_entry_set_rdevminor(entry,
                                  static_cast<unsigned long>(tar_atol10(v)));
    } else if (k == "dev") {
      archive_entry_set_dev(entry, static_cast<dev_t>(tar_atol10(v)));
    } else if (k == "ino") {
      archive_entry_set_ino64(entry, static_cast<uint64_t>(tar_atol10(v)));
    } else if (k == "nlink") {
      archive_entry_set_nlink(entry, static_cast<unsigned int>(tar_atol10(v)));
    } else if (k == "fflags") {
      archive_entry_copy_fflags_text(entry, value);
    } else if (k == "realsize") {
      set_logical_size(t, entry, tar_atol10(v));
    }
  } else if (key.starts_with("TESSERA.")) {
    const std::string_view k = key.substr(8);
    if (k == "creationtime") {
      pax_time(value, &sec, &nsec);
      archive_entry_set_birthtime(entry, static_cast<time_t>(sec), nsec);
    } else if (k.starts_with("xattr.") && k.size() > 6) {
      return pax_attribute_xattr(a, t, entry, k.substr(6), v);
    }
  } else if (key == "atime") {
    pax_time(value, &sec, &nsec);
    archive_entry_set_atime(entry, static_cast<time_t>(sec), nsec);
  } else if (key == "ctime") {
    pax_time(value, &sec, &nsec);
    archive_entry_set_ctime(entry, static_cast<time_t>(sec), nsec);
  } else if (key == "mtime") {
    pax_time(value, &sec, &nsec);
    archive_entry_set_mtime(entry, static_cast<time_t>(sec), nsec);
  } else if (key == "gid") {
    archive_entry_set_gid(entry, static_cast<gid_t>(tar_atol10(v)));
  } else if (key == "uid") {
    archive_entry_set_uid(entry, static_cast<uid_t>(tar_atol10(v)));
  } else if (key == "gname") {
    archive_strcpy(&t->gname_buf, v);
  } else if (key == "uname") {
    archive_strcpy(&t->uname_buf, v);
  } else if (key == "linkpath") {
    archive_strcpy(&t->link_buf, v);
  } else if (key == "path") {
    archive_strcpy(&t->name_buf, v);
  } else if (key == "hdrcharset") {
    if (v == "BINARY")
      t->names_are_binary = true;
    else if (v == "ISO-IR 10646 2000 UTF-8")
      t->names_are_binary = false;
  } else if (key == "size") {
    // The stored bytes. It is also the file's size unless a sparse map
    // gave the logical size.
    t->data_left = tar_atol10(v);
    if (!t->logical_size_is_sparse) {
      t->logical_size = t->data_left;
      archive_entry_set_size(entry, t->data_left);
    }
  }
  // "charset", "comment" and unknown keywords are ignored.
  return STATUS_OK;
}

int malformed_pax(archive_read* a, const char* message) {
  archive_set_error(a, ERR_GENERIC, "%s", message);
  return STATUS_WARN;
}

// Applies a name kept from the records, raw or converted from UTF-8.
int apply_pax_name(archive_read* a, tar_read_state* t, archive_entry* entry,
                   const archive_string& name,
                   void (*copy)(archive_entry*, const char*),
                   int (*update)(archive_entry*, const char*),
                   const char* message) {
  if (name.empty()) return STATUS_OK;
  if (t->names_are_binary) {
    copy(entry, name.c_str());
    return STATUS_OK;
  }
  if (update(entry, name.c_str()) == 0) {
    archive_set_error(a, ERR_BAD_FORMAT, "%s", message);
    return STATUS_WARN;
  }
  return STATUS_OK;
}

// The record loop over an extended header body (modified in place).
int pax_header(archive_read* a, tar_read_state* t, archive_entry* entry,
               archive_string* body) {
  t->names_are_binary = false;
  t->gname_buf.clear();
  t->link_buf.clear();
  t->name_buf.clear();
  t->gnu_sparse_name.clear();
  t->uname_buf.clear();

  char* p = body->bytes;
  size_t remaining = body->used;
  int err = STATUS_OK;
  while (remaining > 0) {
    size_t length = 0;
    size_t blank = 0;
    for (;; ++blank) {
      if (blank >= remaining)
        return malformed_pax(a, "Ignoring malformed pax extended attributes");
      const char c = p[blank];
      if (c == ' ') break;
      if (c < '0' || c > '9')
        return malformed_pax(a, "Ignoring malformed pax extended attributes");
      length = length * 10 + static_cast<size_t>(c - '0');
      if (length > pax_record_limit)
        return malformed_pax(a, "Rejecting pax extended attribute > 1MB");
    }
    // The length must cover its own digits and the blank, and end in a newline.
    if (length > remaining || length == 0 || p[length - 1] != '\n' ||
        blank + 1 > length - 1)
      return malformed_pax(a, "Ignoring malformed pax extended attribute");
    p[length - 1] = '\0';
    char* key = p + blank + 1;
    char* eq = static_cast<char*>(
        std::memchr(key, '=', static_cast<size_t>(p + length - 1 - key)));
    if (eq == nullptr)
      return malformed_pax(a, "Invalid pax extended attributes");
    // An empty keyword names nothing; treat it like any malformed record.
    if (eq == key)
      return malformed_pax(a, "Ignoring malformed pax extended attribute");
    *eq = '\0';
    const int r = pax_attribute(
        a, t, entry, std::string_view(key, static_cast<size_t>(eq - key)),
        eq + 1,
        std::string_view(eq + 1, static_cast<size_t>(p + length - 1 - eq - 1)));
    err = std::min(err, r);
    p += length;
    remaining -= length;
  }

  err = std::min(
      err, apply_pax_name(
               a, t, entry, t->gname_buf, archive_entry_copy_gname,
               archive_entry_update_gname_utf8,
               "Gname in pax header can't be converted to current locale."));
  err = std::min(
      err, apply_pax_name(
               a, t, entry, t->link_buf, archive_entry_copy_link,
               archive_entry_update_link_utf8,
               "Linkname in pax header can't be converted to current locale."));
  const archive_string& path =
      t->gnu_sparse_name.empty() ? t->name_buf : t->gnu_sparse_name;
  err = std::min(
      err, apply_pax_name(
               a, t, entry, path, archive_entry_copy_pathname,
               archive_entry_update_pathname_utf8,
               "Pathname in pax header can't be converted to current locale."));
  err = std::min(
      err, apply_pax_name(
               a, t, entry, t->uname_buf, archive_entry_copy_uname,
               archive_entry_update_uname_utf8,
               "Uname in pax header can't be converted to current locale."));
  return err;
}

int header_pax_extensions(archive_read* a, tar_read_state* t,
                          archive_entry* entry, const header_block& h) {
  int err = read_body_to_string(a, &t->pax_local_body, h);
  if (err != STATUS_OK) return err;
  held_body body(&t->pax_local_body);
  err = tar_read_header(a, t, entry);
  if (err != STATUS_OK && err != STATUS_WARN) return err;
  const int r = pax_header(a, t, entry, body.get());
  // A "size" record may have changed the body length.
  t->pad_left = padding_for(t->data_left);
  return std::min(err, r);
}

// Global records are kept but not applied to any entry.
int header_pax_global(archive_read* a, tar_read_state* t, archive_entry* entry,
                      const header_block& h) {
  const int err = read_body_to_string(a, &t->pax_global_body, h);
  if (err != STATUS_OK) return err;
  return tar_read_header(a, t, entry);
}

int malformed_acl(archive_read* a, const char* message) {
  archive_set_error(a, ERR_GENERIC, "%s", message);
  return STATUS_WARN;
}

// Body: an octal kind-and-count, a NUL, the ACL text, a NUL.
int header_Solaris_ACL(archive_read* a, tar_read_state* t, archive_entry* entry,
                       const header_block& h) {
  int err = read_body_to_string(a, &t->solaris_acl_body, h);
  if (err != STATUS_OK) return err;
  held_body body(&t->solaris_acl_body);
  err = tar_read_header(a, t, entry);
  if (err != STATUS_OK && err != STATUS_WARN) return err;

  const char* p = body.get()->c_str();
  const size_t size = body.get()->used;
  size_t i = 0;
  int64_t type = 0;
  for (; i < size && p[i] != '\0'; ++i) {
    if (p[i] < '0' || p[i] > '7')
      return malformed_acl(a,
                           "Malformed Solaris ACL attribute (invalid digit)");
    type = type * 8 + (p[i] - '0');
    if (type > 077777777)
      return malformed_acl(a,
                           "Malformed Solaris ACL attribute (count too large)");
  }
  switch (type & ~static_cast<int64_t>(0777777)) {
  case 01000000: break;
  case 03000000: return malformed_acl(a, "Solaris NFSv4 ACLs not supported");
  default:
    archive_set_error(a, ERR_GENERIC,
                      "Malformed Solaris ACL attribute (unsupported type %o)",
                      static_cast<unsigned>(type));
    return STATUS_WARN;
  }
  ++i;
  if (i >= size)
    return malformed_acl(a, "Malformed Solaris ACL attribute (body overflow)");
  const size_t text_length = strnlen(p + i, size - i);
  const wchar_t* w = utf8_decode(t, {p + i, text_length});
  if (w == nullptr)
    return malformed_acl(a, "Malformed Solaris ACL attribute (unparsable)");
  const int r = __archive_entry_acl_parse_w(entry, w, ACL_TYPE_ACCESS);
  if (r != STATUS_OK) {
    archive_set_error(a, ERR_GENERIC,
                      "Malformed Solaris ACL attribute (unparsable)");
    return std::min(err, r);
  }
  return err;
}

// Reads and consumes one header block into `h`. STATUS_OK for a header
// whose checksum holds, STATUS_EOF at the end of the archive (no data left,
// or a zero block), STATUS_RETRY for a damaged block, STATUS_FATAL when the
// data stops inside a block, or the source's own failure.
int read_header_block(archive_read* a, header_block& h) {
  ssize_t avail = 0;
  const void* p = __archive_read_ahead(a, tar_block_size, &avail);
  if (p == nullptr) {
    if (avail < 0) return static_cast<int>(avail);
    if (__archive_read_ahead(a, 1, &avail) == nullptr) {
      if (avail < 0) return static_cast<int>(avail);
      // An archive may stop at a block boundary without an end marker.
      return STATUS_EOF;
    }
    archive_set_error(a, ERR_BAD_FORMAT, "Truncated tar archive");
    return STATUS_FATAL;
  }
  // The block is parsed after later reads, so it is kept here.
  std::memcpy(h, p, tar_block_size);
  __archive_read_consume(a, tar_block_size);

  if (h[0] == 0 && archive_block_is_null(h)) {
    // The end marker is two zero blocks; swallow the second one if present.
    if (__archive_read_ahead(a, tar_block_size, nullptr) != nullptr)
      __archive_read_consume(a, tar_block_size);
    archive_clear_error(a);
    a->error_number = 0;
    if (a->format_description == nullptr) set_format(a, FMT_TAR, "tar");
    return STATUS_EOF;
  }
  if (!checksum(h)) {
    archive_set_error(a, EINVAL, "Damaged tar archive");
    return STATUS_RETRY;  // the block is consumed: a retry scans forward
  }
  return STATUS_OK;
}

bool is_special_with_body(unsigned char typeflag) {
  switch (typeflag) {
  case 'A':
  case 'K':
  case 'L':
  case 'X':
  case 'g':
  case 'x': return true;
  default: return false;
  }
}

// An entry's own header: GNU, ustar or pre-POSIX by its magic.
int header_plain(archive_read* a, tar_read_state* t, archive_entry* entry,
                 const header_block& h) {
  if (std::memcmp(h + h_magic.offset, "ustar  \0", 8) == 0) {
    set_format(a, FMT_TAR_GNU, "GNU tar format");
    return header_gnutar(a, t, entry, h);
  }
  if (std::memcmp(h + h_magic.offset, "ustar", 5) == 0) {
    if (a->format_code != FMT_TAR_PAX)
      set_format(a, FMT_TAR_USTAR, "POSIX ustar format");
    return header_ustar(a, t, entry, h);
  }
  set_format(a, FMT_TAR, "tar (non-POSIX)");
  return header_old_tar(a, t, entry, h);
}

// The chain goes on beyond the nesting limit: the special headers still in
// it are passed over, bodies and all, without being applied, and the entry's
// own header behind them is read. Stopping at the limit instead would leave
// the next read inside a body or the entry's data, where a header hidden
// there would be taken for an entry that other readers never show. Every
// pass consumes at least one block, so the loop ends with the input.
int header_beyond_limit(archive_read* a, tar_read_state* t,
                        archive_entry* entry, header_block& h) {
  for (;;) {
    const unsigned char typeflag = h[h_typeflag.offset];
    if (is_special_with_body(typeflag)) {
      const int64_t size = tar_atol(h, h_size);
      if (size > special_body_limit || size < 0) {
        archive_set_error(a, EINVAL, "Special header too large");
        return STATUS_FATAL;
      }
      if (size > 0 && __archive_read_skip(a, size + padding_for(size)) < 0)
        return STATUS_FATAL;
    } else if (typeflag != 'V') {
      break;
    }
    const int r = read_header_block(a, h);
    if (r == STATUS_EOF) {
      archive_set_error(a, EINVAL, "Damaged tar archive");
      return STATUS_FATAL;
    }
    if (r != STATUS_OK) return STATUS_FATAL;
  }
  const int r = header_plain(a, t, entry, h);
  if (r != STATUS_OK && r != STATUS_WARN) return STATUS_FATAL;
  archive_set_error(a, EINVAL, "Too many special headers");
  return STATUS_WARN;
}

// One header block; special headers recurse into the block that follows.
int tar_read_header(archive_read* a, tar_read_state* t, archive_entry* entry) {
  header_block h;
  const int got = read_header_block(a, h);
  if (got != STATUS_OK) return got;
  if (t->special_depth >= special_depth_limit)
    return header_beyond_limit(a, t, entry, h);
  ++t->special_depth;

  int err = STATUS_OK;
  switch (h[h_typeflag.offset]) {
  case 'A':
    set_format(a, FMT_TAR_PAX, "Solaris tar");
    err = header_Solaris_ACL(a, t, entry, h);
    break;
  case 'K': err = header_longlink(a, t, entry, h); break;
  case 'L': err = header_longname(a, t, entry, h); break;
  case 'V': err = header_volume(a, t, entry); break;
  case 'X':
    set_format(a, FMT_TAR_PAX, "POSIX pax interchange format (Sun variant)");
    err = header_pax_extensions(a, t, entry, h);
    break;
  case 'g':
    set_format(a, FMT_TAR_PAX, "POSIX pax interchange format");
    err = header_pax_global(a, t, entry, h);
    break;
  case 'x':
    set_format(a, FMT_TAR_PAX, "POSIX pax interchange format");
    err = header_pax_extensions(a, t, entry, h);
    break;
  default: err = header_plain(a, t, entry, h); break;
  }
  --t->special_depth;
  if (err == STATUS_OK || err == STATUS_WARN) return err;
  // A volume label describes the tape, not an entry: a labelled volume with
  // no files in it is an empty archive.
  if (err == STATUS_EOF && h[h_typeflag.offset] == 'V') return STATUS_EOF;
  if (err == STATUS_EOF) {
    archive_set_error(a, EINVAL, "Damaged tar archive");
    return STATUS_FATAL;
  }
  return STATUS_FATAL;
}

int archive_read_format_tar_read_header(archive_read* a, archive_entry* entry) {
  tar_read_state* t = state_of(a);

  archive_entry_set_dev(entry, static_cast<dev_t>(synthetic_dev + 1));
  ++synthetic_ino;
  archive_entry_set_ino(entry, static_cast<unsigned long>(synthetic_ino));
  if (synthetic_ino >= 0xffff) {
    ++synthetic_dev;
    synthetic_ino = 0;
  }

  gnu_clear_sparse_list(t);
  t->xattr_names.clear();
  t->xattr_bytes = 0;
  t->xattr_limit_warned = false;
  t->logical_size = -1;
  t->logical_size_is_sparse = false;
  t->data_left = 0;
  t->pad_left = 0;
  // A sparse version belongs to the entry that announced it.
  t->sparse_map_pending = false;
  t->sparse_major = 0;
  t->sparse_minor = 0;
  t->pending_chunk_offset = -1;
  t->pending_chunk_length = -1;

  int err = tar_read_header(a, t, entry);
  if (!t->chunks) gnu_add_sparse_entry(t, 0, t->data_left);
  if ((err == STATUS_OK || err == STATUS_WARN) &&
      (t->data_left < 0 ||
       t->data_left > int64_max - static_cast<int64_t>(tar_block_size))) {
    // Neither a negative body nor one whose padding overflows can be skipped.
    archive_set_error(a, ERR_BAD_FORMAT, "Invalid tar entry size");
    return STATUS_FATAL;
  }
  // An entry delivered with a warning is delivered all the same: its name
  // still decides that it is a directory.
  if ((err == STATUS_OK || err == STATUS_WARN) &&
      archive_entry_filetype(entry) == AE_IFREG) {
    const char* name = archive_entry_pathname(entry);
    if (name != nullptr && name[0] != '\0' &&
        name[std::strlen(name) - 1] == '/')
      archive_entry_set_filetype(entry, AE_IFDIR);
  }
  return err;
}

// ---- GNU sparse 1.0: the map at the start of the body.

// A line of at most `limit` bytes, newline included, copied into line_buf.
int64_t readline(archive_read* a, tar_read_state* t, const char** start,
                 int64_t limit) {
  t->line_buf.clear();
  int64_t total = 0;
  for (;;) {
    ssize_t avail = 0;
    const char* p =
        static_cast<const char*>(__archive_read_ahead(a, 1, &avail));
    if (p == nullptr) {
      if (avail >= 0)
        archive_set_error(a, ERR_BAD_FORMAT, "Truncated tar archive");
      return STATUS_FATAL;
    }
    // Look no further than the limit allows.
    const int64_t room = limit - total;
    const size_t scan = static_cast<size_t>(
        std::min<int64_t>(avail, room + 1 > 0 ? room + 1 : 0));
    const void* nl = std::memchr(p, '\n', scan);
    const int64_t take = nl ? static_cast<const char*>(nl) - p + 1 : avail;
    if (take > room) {
      archive_set_error(a, ERR_BAD_FORMAT, "Line too long");
      return STATUS_FATAL;
    }
    if (__archive_string_ensure(
            &t->line_buf, static_cast<size_t>(total + take) + 1) == nullptr) {
      archive_set_error(a, ENOMEM, "Can't allocate working buffer");
      return STATUS_FATAL;
    }
    __archive_string_append(&t->line_buf, p, static_cast<size_t>(take));
    __archive_read_consume(a, take);
    total += take;
    if (nl) {
      *start = t->line_buf.c_str();
      return total;
    }
  }
}

// One decimal number on its own line, skipping "#" comment lines; negative
// on failure.
int64_t gnu_sparse_10_atol(archive_read* a, tar_read_state* t,
                           int64_t* remaining) {
  const char* line = nullptr;
  int64_t length = 0;
  do {
    length = readline(a, t, &line, std::min(*remaining, sparse_map_line_limit));
    if (length < 0) return length;
    *remaining -= length;
  } while (line[0] == '#');
  int64_t value = 0;
  int64_t i = 0;
  for (; i < length && line[i] != '\n'; ++i) {
    if (line[i] < '0' || line[i] > '9') return STATUS_WARN;
    const int d = line[i] - '0';
    value = value > (int64_max - d) / 10 ? int64_max : value * 10 + d;
  }
  if (i == length) return STATUS_WARN;
  return value;
}

int64_t malformed_sparse_map(archive_read* a) {
  archive_set_error(a, ERR_BAD_FORMAT, "Malformed GNU sparse map");
  return STATUS_FATAL;
}

// A fatal read keeps its own message; a malformed line gets one.
int64_t map_failure(archive_read* a, int64_t r) {
  return r == STATUS_FATAL ? r : malformed_sparse_map(a);
}

// Reads the map, replaces the chunk list with it and returns the body bytes
// it occupied (padding included).
int64_t gnu_sparse_10_read(archive_read* a, tar_read_state* t) {
  gnu_clear_sparse_list(t);
  int64_t remaining = t->data_left;
  const int64_t entries = gnu_sparse_10_atol(a, t, &remaining);
  if (entries < 0) return map_failure(a, entries);
  // Every chunk takes at least two lines of the body, which bounds the loop.
  for (int64_t i = 0; i < entries; ++i) {
    const int64_t offset = gnu_sparse_10_atol(a, t, &remaining);
    if (offset < 0) return map_failure(a, offset);
    const int64_t length = gnu_sparse_10_atol(a, t, &remaining);
    if (length < 0) return map_failure(a, length);
    gnu_add_sparse_entry(t, offset, length);
  }
  int64_t used = t->data_left - remaining;
  const int64_t pad = padding_for(used);
  // The padding must lie inside the body, or the next header would be lost.
  if (pad > remaining) return malformed_sparse_map(a);
  if (pad > 0 && __archive_read_skip(a, pad) < 0) return STATUS_FATAL;
  return used + pad;
}

// ---- Data.

int archive_read_format_tar_read_data(archive_read* a, const void** buff,
                                      size_t* size, int64_t* offset) {
  tar_read_state* t = state_of(a);
  if (t->sparse_map_pending) {
    if (t->sparse_major == 1 && t->sparse_minor == 0) {
      t->sparse_map_pending = false;
      const int64_t used = gnu_sparse_10_read(a, t);
      if (used < 0) return static_cast<int>(used);
      t->data_left -= used;
    } else {
      *buff = nullptr;
      *size = 0;
      *offset = 0;
      archive_set_error(a, ERR_GENERIC, "Unrecognized GNU sparse file format");
      return STATUS_WARN;
    }
  }
  while (t->chunks && t->chunks->length == 0) {
    std::unique_ptr<sparse_chunk> next = std::move(t->chunks->next);
    t->chunks = std::move(next);
  }
  if (!t->chunks) t->chunks_tail = nullptr;
  if (!t->chunks || t->data_left == 0) {
    if (t->pad_left > 0 && __archive_read_skip(a, t->pad_left) < 0)
      return STATUS_FATAL;
    t->pad_left = 0;
    *buff = nullptr;
    *size = 0;
    *offset = t->logical_size;
    return STATUS_EOF;
  }
  ssize_t avail = 0;
  const void* p = __archive_read_ahead(a, 1, &avail);
  if (p == nullptr) {
    if (avail >= 0) archive_set_error(a, ERR_GENERIC, "Truncated tar archive");
    return STATUS_FATAL;
  }
  sparse_chunk* chunk = t->chunks.get();
  const int64_t n =
      std::min({static_cast<int64_t>(avail), t->data_left, chunk->length});
  *buff = p;
  *size = static_cast<size_t>(n);
  *offset = chunk->offset;
  chunk->length -= n;
  chunk->offset += n;
  t->data_left -= n;
  __archive_read_consume(a, n);
  return STATUS_OK;
}

int archive_read_format_tar_skip(archive_read* a) {
  tar_read_state* t = state_of(a);
  const int64_t request = t->data_left + t->pad_left;
  if (request > 0 && __archive_read_skip(a, request) < 0) return STATUS_FATAL;
  t->data_left = 0;
  t->pad_left = 0;
  gnu_clear_sparse_list(t);
  return STATUS_OK;
}

constexpr read_format_ops tar_ops = {
    .name = "tar",
    .bid = archive_read_format_tar_bid,
    .read_header = archive_read_format_tar_read_header,
    .read_data = archive_read_format_tar_read_data,
    .skip_data = archive_read_format_tar_skip,
};

}  // namespace

int archive_read_support_format_tar(archive* handle) {
  auto state = try_make_unique<tar_read_state>();
  if (!state) {
    archive_set_error(handle, ENOMEM, "Can't allocate tar data");
    return STATUS_FATAL;
  }
  // Registered already (as gnutar, say): the slot keeps its own state.
  __archive_read_register_format(handle, &tar_ops, std::move(state));
  return STATUS_OK;
}

int archive_read_support_format_gnutar(archive* handle) {
  return archive_read_support_format_tar(handle);
}
