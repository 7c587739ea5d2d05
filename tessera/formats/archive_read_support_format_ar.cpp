// The ar reader: library archives in the GNU/SVR4 variant (names ended by
// "/", long names in the "//" string table, symbol table "/") and the BSD
// variant (long names in front of the data behind "#1/", symbol table
// "__.SYMDEF"). Pseudo members are handed out as entries like any other.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_private.h"
#include "archive_read_private.h"
#include "archive_string.h"

using namespace tessera;

namespace {

constexpr std::string_view ar_magic = "!<arch>\n";
constexpr size_t ar_header_size = 60;

// Fields of the 60-byte member header.
struct field {
  size_t offset;
  size_t width;
};
constexpr field h_name{0, 16};
constexpr field h_date{16, 12};
constexpr field h_uid{28, 6};
constexpr field h_gid{34, 6};
constexpr field h_mode{40, 8};
constexpr field h_size{48, 10};
constexpr size_t h_fmag = 58;

// A table this large cannot come from a real library and would only serve
// to exhaust memory.
constexpr uint64_t strtab_limit = uint64_t{1} << 32;

struct ar_read_state {
  int64_t data_left = 0;    // member bytes still to deliver
  int64_t body_offset = 0;  // offset of the next byte within the member
  int64_t pad_left = 0;     // 0 or 1: the newline after odd-sized data
  archive_string strtab;    // the GNU long-name table, NULs after each name
  bool have_strtab = false;
  archive_string name;  // the current member's path
};

ar_read_state* state_of(archive_read* a) {
  return __archive_read_format_state<ar_read_state>(a);
}

// Leading blanks and tabs count against the width; digits up to the width;
// the result clamps at the largest unsigned 64-bit value.
uint64_t ar_atol_base(const unsigned char* p, size_t width, unsigned base) {
  constexpr uint64_t limit = std::numeric_limits<uint64_t>::max();
  size_t i = 0;
  while (i < width && (p[i] == ' ' || p[i] == '\t')) ++i;
  uint64_t v = 0;
  for (; i < width; ++i) {
    const unsigned d = static_cast<unsigned>(p[i] - '0');
    if (d >= base) break;
    if (v > (limit - d) / base) return limit;
    v = v * base + d;
  }
  return v;
}

uint64_t ar_atol8(const unsigned char* h, field f) {
  return ar_atol_base(h + f.offset, f.width, 8);
}
uint64_t ar_atol10(const unsigned char* h, field f) {
  return ar_atol_base(h + f.offset, f.width, 10);
}

int64_t clamp_signed(uint64_t v) {
  return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(v);
}

int archive_read_format_ar_bid(archive_read* a) {
  if (a->format_code != 0 &&
      (a->format_code & FMT_FAMILY_MASK) != (FMT_AR & FMT_FAMILY_MASK))
    return 0;
  const void* p = __archive_read_ahead(a, ar_magic.size(), nullptr);
  if (p == nullptr) return -1;
  return std::memcmp(p, ar_magic.data(), ar_magic.size()) == 0 ? 64 : -1;
}

// The numeric fields every member has; the entry's size is the whole data
// length, which the BSD long-name case shortens afterwards.
void ar_parse_common_header(ar_read_state* ar, archive_entry* entry,
                            const unsigned char* h) {
  archive_entry_set_mtime(entry, clamp_signed(ar_atol10(h, h_date)), 0);
  archive_entry_set_uid(entry, static_cast<uid_t>(ar_atol10(h, h_uid)));
  archive_entry_set_gid(entry, static_cast<gid_t>(ar_atol10(h, h_gid)));
  // binutils in its default deterministic mode stores the permissions
  // alone; a member is a regular file all the same.
  mode_t mode = static_cast<mode_t>(ar_atol8(h, h_mode));
  if ((mode & AE_IFMT) == 0) mode |= AE_IFREG;
  archive_entry_set_mode(entry, mode);
  const int64_t size = clamp_signed(ar_atol10(h, h_size));
  archive_entry_set_size(entry, size);
  ar->body_offset = 0;
  ar->pad_left = size % 2;
  ar->data_left = size;
}

// Every name in the table ends with "/" and a newline, which both become
// NULs so that a name is read up to its NUL; GNU ar pads the table to an
// even length with a newline (some writers use a backquote).
bool ar_parse_gnu_filename_table(ar_read_state* ar) {
  char* const t = ar->strtab.bytes;
  const size_t size = ar->strtab.used;
  size_t i = 0;
  for (; i + 1 < size; ++i) {
    if (t[i] == '/') {
      t[i++] = '\0';
      if (t[i] != '\n') return false;
      t[i] = '\0';
    }
  }
  if (i != size && t[i] != '\n' && t[i] != '`') return false;
  t[size - 1] = '\0';
  return true;
}

enum class take_result { ok, truncated, no_memory, failed };

// Appends the next `n` bytes of the stream to `out`, taking them as they
// arrive so that memory follows the data actually present, not the count a
// header claims.
take_result take_bytes(archive_read* a, int64_t n, archive_string* out) {
  while (n > 0) {
    ssize_t avail = 0;
    const void* p = __archive_read_ahead(a, 1, &avail);
    if (p == nullptr)
      return avail < 0 ? take_result::failed : take_result::truncated;
    const size_t take =
        static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(avail)));
    if (__archive_string_ensure(out, out->used + take + 1) == nullptr)
      return take_result::no_memory;
    __archive_string_append(out, static_cast<const char*>(p), take);
    __archive_read_consume(a, static_cast<int64_t>(take));
    n -= static_cast<int64_t>(take);
  }
  return take_result::ok;
}

// Records the message for a failed take_bytes (a read error has its own).
int take_failed(archive_read* a, take_result r, const char* no_memory) {
  if (r == take_result::no_memory)
    archive_set_error(a, ENOMEM, "%s", no_memory);
  else if (r == take_result::truncated)
    archive_set_error(a, ERR_GENERIC, "Truncated input file");
  return STATUS_FATAL;
}

int read_string_table(archive_read* a, ar_read_state* ar, archive_entry* entry,
                      const unsigned char* h) {
  ar_parse_common_header(ar, entry, h);
  archive_entry_copy_pathname(entry, "//");
  archive_entry_set_filetype(entry, AE_IFREG);
  const uint64_t size = ar_atol10(h, h_size);
  if (size == 0) {
    archive_set_error(a, EINVAL, "Invalid string table");
    return STATUS_WARN;
  }
  if (size >= strtab_limit) {
    archive_set_error(a, ERR_GENERIC, "Filename table too large");
    return STATUS_FATAL;
  }
  if (ar->have_strtab) {
    archive_set_error(a, EINVAL, "More than one string tables exist");
    return STATUS_WARN;
  }
  ar->strtab.clear();
  const take_result r = take_bytes(a, static_cast<int64_t>(size), &ar->strtab);
  if (r != take_result::ok)
    return take_failed(a, r, "Can't allocate filename table buffer");
  archive_entry_set_size(entry, 0);
  ar->data_left = 0;
  if (!ar_parse_gnu_filename_table(ar)) {
    ar->strtab.clear();
    archive_set_error(a, EINVAL, "Invalid string table");
    return STATUS_WARN;
  }
  ar->have_strtab = true;
  return STATUS_OK;
}

int archive_read_format_ar_read_header(archive_read* a, archive_entry* entry) {
  ar_read_state* ar = state_of(a);
  if (a->data_offset == 0) {
    if (__archive_read_ahead(a, ar_magic.size(), nullptr) == nullptr)
      return STATUS_EOF;
    __archive_read_consume(a, static_cast<int64_t>(ar_magic.size()));
    a->format_code = FMT_AR;
  }

  const void* p = __archive_read_ahead(a, ar_header_size, nullptr);
  if (p == nullptr) return STATUS_EOF;
  unsigned char h[ar_header_size];
  std::memcpy(h, p, ar_header_size);
  __archive_read_consume(a, static_cast<int64_t>(ar_header_size));
  ar->data_left = 0;
  ar->pad_left = 0;
  ar->body_offset = 0;

  // Without the signature the member boundaries are lost: whatever follows
  // would be read as headers 60 bytes at a time.
  if (h[h_fmag] != '`' || h[h_fmag + 1] != '\n') {
    archive_set_error(a, EINVAL, "Incorrect file header signature");
    return STATUS_FATAL;
  }

  std::string_view name(reinterpret_cast<const char*>(h + h_name.offset),
                        h_name.width);
  if (a->format_code == FMT_AR) {
    if (name.starts_with("#1/"))
      a->format_code = FMT_AR_BSD;
    else if (name.find('/') != std::string_view::npos)
      a->format_code = FMT_AR_GNU;
    else if (name.starts_with("__.SYMDEF"))
      a->format_code = FMT_AR_BSD;
  }
  a->format_description = a->format_code == FMT_AR_GNU   ? "ar (GNU/SVR4)"
                          : a->format_code == FMT_AR_BSD ? "ar (BSD)"
                                                         : "ar";

  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  if (!name.starts_with("/") && name.ends_with("/")) name.remove_suffix(1);

  if (name == "//") return read_string_table(a, ar, entry, h);

  if (name.size() >= 2 && name[0] == '/' && name[1] >= '0' && name[1] <= '9') {
    ar_parse_common_header(ar, entry, h);
    const uint64_t offset = ar_atol_base(h + 1, h_name.width - 1, 10);
    if (!ar->have_strtab || offset >= ar->strtab.used) {
      archive_set_error(a, EINVAL, "Can't find long filename for entry");
      archive_strcpy(&ar->name, name);
      archive_entry_copy_pathname(entry, ar->name.c_str());
      return STATUS_WARN;
    }
    archive_entry_copy_pathname(entry, ar->strtab.bytes + offset);
    return STATUS_OK;
  }

  if (name.starts_with("#1/")) {
    ar_parse_common_header(ar, entry, h);
    const uint64_t n = ar_atol_base(h + 3, h_name.width - 3, 10);
    if (n > static_cast<uint64_t>(ar->data_left)) {
      archive_set_error(a, ERR_GENERIC, "Bad input file size");
      return STATUS_FATAL;
    }
    ar->data_left -= static_cast<int64_t>(n);
    archive_entry_set_size(entry, ar->data_left);
    ar->name.clear();
    const take_result r = take_bytes(a, static_cast<int64_t>(n), &ar->name);
    if (r != take_result::ok)
      return take_failed(a, r, "Can't allocate fname buffer");
    // The name is padded with NULs up to the length the marker gives.
    archive_entry_copy_pathname(entry, ar->name.c_str());
    return STATUS_OK;
  }

  archive_strcpy(&ar->name, name);
  ar_parse_common_header(ar, entry, h);
  archive_entry_copy_pathname(entry, ar->name.c_str());
  if (name == "/") archive_entry_set_filetype(entry, AE_IFREG);
  return STATUS_OK;
}

int archive_read_format_ar_read_data(archive_read* a, const void** buff,
                                     size_t* size, int64_t* offset) {
  ar_read_state* ar = state_of(a);
  *buff = nullptr;
  *size = 0;
  *offset = ar->body_offset;
  if (ar->data_left > 0) {
    ssize_t avail = 0;
    const void* p = __archive_read_ahead(a, 1, &avail);
    if (p == nullptr) {
      if (avail >= 0) archive_set_error(a, ERR_GENERIC, "Truncated ar archive");
      return STATUS_FATAL;
    }
    const int64_t n = std::min<int64_t>(avail, ar->data_left);
    *buff = p;
    *size = static_cast<size_t>(n);
    ar->body_offset += n;
    ar->data_left -= n;
    __archive_read_consume(a, n);
    return STATUS_OK;
  }
  if (ar->pad_left > 0) {
    // A last member may lack its padding: its data is whole and nothing
    // follows, so that is the end of the archive rather than damage.
    ssize_t avail = 0;
    if (__archive_read_ahead(a, static_cast<size_t>(ar->pad_left), &avail) !=
        nullptr) {
      __archive_read_consume(a, ar->pad_left);
    } else if (avail < 0) {
      return STATUS_FATAL;
    }
    ar->pad_left = 0;
  }
  return STATUS_EOF;
}

int archive_read_format_ar_skip(archive_read* a) {
  ar_read_state* ar = state_of(a);
  if (ar->data_left > 0 && __archive_read_skip(a, ar->data_left) < 0)
    return STATUS_FATAL;
  if (ar->pad_left > 0 && __archive_read_skip_lenient(a, ar->pad_left) < 0)
    return STATUS_FATAL;
  ar->data_left = 0;
  ar->pad_left = 0;
  return STATUS_OK;
}

constexpr read_format_ops ar_ops = {
    .name = "ar",
    .bid = archive_read_format_ar_bid,
    .read_header = archive_read_format_ar_read_header,
    .read_data = archive_read_format_ar_read_data,
    .skip_data = archive_read_format_ar_skip,
};

}  // namespace

int archive_read_support_format_ar(archive* handle) {
  auto state = try_make_unique<ar_read_state>();
  if (!state) {
    archive_set_error(handle, ENOMEM, "Can't allocate ar data");
    return STATUS_FATAL;
  }
  return __archive_read_register_format(handle, &ar_ops, std::move(state));
}
