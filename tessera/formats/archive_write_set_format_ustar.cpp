// The POSIX ustar writer: one 512-byte header per entry, the body padded to
// 512 bytes, two zero blocks at the end. Its header formatter is shared with
// the pax writer.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_private.h"
#include "archive_string.h"
#include "archive_write_private.h"
#include "archive_write_ustar_private.h"

using namespace tessera;

namespace {

// Signed, so that the padding arithmetic on an entry's int64_t size is not converted to unsigned.
constexpr int64_t ustar_record = 512;

// Carries one entry's byte budget between callbacks: the header sets both counters, each data call
// lowers data_left, and finish_entry pays out what remains and zeroes them. The calls must
// therefore come in that order for every entry.
struct ustar_write_state {
  int64_t data_left = 0;  // body bytes the current entry may still accept
  int64_t pad_left = 0;   // zeros owed after the body
};

// The block every header starts from: digits are written into the leading
// part of each numeric field, so the blank and NUL here stay as terminators
// unless a wider number overwrites them.
constexpr auto make_template() {
  // Value-initialised to zeros, so text fields that are later filled only in part are already
  // NUL-padded.
  std::array<unsigned char, ustar_block_size> t{};
  auto put = [&t](size_t offset, std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i)
      t[offset + i] = static_cast<unsigned char>(text[i]);
  };
  put(ustar_mode_offset, "000000 ");
  put(ustar_uid_offset, "000000 ");
  put(ustar_gid_offset, "000000 ");
  put(ustar_size_offset, "00000000000 ");
  put(ustar_mtime_offset, "00000000000 ");
  put(ustar_checksum_offset, "        ");
  put(ustar_typeflag_offset, "0");
  put(ustar_magic_offset, "ustar");
  put(ustar_version_offset, "00");
  put(ustar_rdevmajor_offset, "000000 ");
  put(ustar_rdevminor_offset, "000000 ");
  return t;
}
constexpr auto header_template = make_template();

using field = std::span<unsigned char>;

// Plain octal, right-aligned with leading zeros. Values that do not fit
// leave the field all "0" (negative) or all "7" (too large) and fail.
bool format_octal(int64_t value, field out) {
  // Tested before the cast, which would turn a negative number into a huge unsigned one and report
  // it as too large.
  if (value < 0) {
    std::fill(out.begin(), out.end(), '0');
    return false;
  }
  uint64_t v = static_cast<uint64_t>(value);
  // Digits are taken from the low end, three bits at a time, and written right to left. In six
  // digits, 420 becomes "000644".
  for (size_t i = out.size(); i-- > 0;) {
    out[i] = static_cast<unsigned char>('0' + (v & 7));
    v >>= 3;
  }
  // Bits left over after the last digit mean the value was too wide: 262144 is 8^6, so six digits
  // leave a 1 here and the field becomes "777777".
  if (v != 0) {
    std::fill(out.begin(), out.end(), '7');
    return false;
  }
  return true;
}

// Big-endian two's complement with the high bit of the first byte set, the
// form readers take for numbers that no octal width holds. Never fails.
void format_256(int64_t value, field out) {
  uint64_t v = static_cast<uint64_t>(value);
  const unsigned char fill = value < 0 ? 0xff : 0x00;
  for (size_t i = out.size(); i-- > 0;) {
    // Only the last eight bytes come from the value; bytes further left repeat the sign. In 12
    // bytes, 8589934592 becomes 80 00 00 00 00 00 00 02 00 00 00 00, and -1 becomes all ff.
    if (out.size() - 1 - i < sizeof v) {
      out[i] = static_cast<unsigned char>(v & 0xff);
      v >>= 8;
    } else {
      out[i] = fill;
    }
  }
  out[0] |= 0x80;
}

// The value must not be negative, since any negative number would pass the comparison. The digit
// test comes first because it keeps the shift below 63 bits, where it would overflow. Six digits
// hold values below 262144, eleven hold values below 8589934592.
bool fits_octal(int64_t value, size_t digits) {
  // 3 bits per digit; 21 digits cover every non-negative 64-bit value.
  return digits * 3 >= 63 || value < (int64_t{1} << (digits * 3));
}

// Strict: exactly `digits` octal digits. Otherwise the fewest octal digits
// from `digits` up to `widest` that hold the value, else base-256 over
// `widest` bytes.
bool format_number(int64_t value, unsigned char* p, size_t digits,
                   size_t widest, bool strict) {
  // No widening here, so the template's terminators behind the digits survive.
  if (strict) return format_octal(value, field(p, digits));
  // Negative values go straight to base-256, because fits_octal would accept them.
  if (value >= 0) {
    // Each extra digit takes over one terminator byte. With 6 and 8 as limits, 262143 keeps both
    // terminators, 262144 needs seven digits and overwrites the blank, 2097152 needs eight and
    // overwrites the NUL too, and 16777216 falls through to base-256.
    for (size_t w = digits; w <= widest; ++w) {
      if (fits_octal(value, w)) return format_octal(value, field(p, w));
    }
  }
  format_256(value, field(p, widest));
  return true;
}

// Clamps instead of casting, so that an enormous device number is still reported as too large and
// does not turn negative.
int64_t as_signed(uint64_t v) {
  return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                              : static_cast<int64_t>(v);
}

// Does no bounds check and writes no terminator: callers limit the length to the field, and the
// zeros from the template follow the text. The empty case is skipped because its data pointer may
// be null, which memcpy does not allow.
void copy_text(unsigned char* dest, std::string_view text) {
  if (!text.empty()) std::memcpy(dest, text.data(), text.size());
}

// Building a string_view from a null pointer is undefined, so a missing string becomes an empty
// view.
std::string_view text_or_empty(const char* p) {
  return p ? std::string_view(p) : std::string_view();
}

ustar_write_state* state_of(archive_write* a) {
  return __archive_write_format_state<ustar_write_state>(a);
}

// Only regular files carry a body; a directory's name ends in "/".
int prepare_entry(archive_write* a, archive_entry* entry) {
  // The size is changed in the entry itself, so the header's size field and the body budget both
  // read the same zero.
  if (archive_entry_hardlink(entry) != nullptr ||
      archive_entry_symlink(entry) != nullptr ||
      archive_entry_filetype(entry) != AE_IFREG) {
    archive_entry_set_size(entry, 0);
  }
  if (archive_entry_filetype(entry) == AE_IFDIR) {
    const std::string_view path = text_or_empty(archive_entry_pathname(entry));
    // An empty path is left alone; adding a slash would turn it into the root directory.
    if (!path.empty() && path.back() != '/') {
      archive_string name;
      // Two bytes beyond the path: the slash and the closing NUL. "dir" asks for 5.
      if (__archive_string_ensure(&name, path.size() + 2) == nullptr) {
        archive_set_error(a, ENOMEM, "Can't allocate ustar data");
        return STATUS_FATAL;
      }
      archive_strcat(&name, path);
      __archive_strappend_char(&name, '/');
      archive_entry_copy_pathname(entry, name.c_str());
    }
  }
  return STATUS_OK;
}

int archive_write_ustar_header(archive_write* a, archive_entry* entry) {
  ustar_write_state* ustar = state_of(a);
  // Must run before the header is formatted and the size is read, as it may change both the
  // entry's name and its size.
  int ret = prepare_entry(a, entry);
  if (ret != STATUS_OK) return ret;

  std::array<unsigned char, ustar_block_size> block;
  // -1 lets the entry's own type choose the type flag; 1 asks for strict octal, so a number too
  // wide for its field fails the entry.
  ret = __archive_write_format_header_ustar(a, block, entry, -1, 1);
  // The counters have not been touched yet. They are zero from the start or from the previous
  // finish_entry, so a refused entry accepts no body and owes no padding.
  if (ret < STATUS_WARN) return ret;  // nothing of this entry is written
  const int r = __archive_write_output(a, block.data(), block.size());
  if (r < STATUS_WARN) return r;

  const int64_t size = std::max<int64_t>(archive_entry_size(entry), 0);
  ustar->data_left = size;
  // The outer remainder turns a full 512 into 0 for sizes that are already a multiple. 700 leaves
  // 188 in its last block and owes 324; 1024 owes nothing.
  ustar->pad_left = (ustar_record - size % ustar_record) % ustar_record;
  // Lower status codes are more severe, so the minimum keeps the worse of the two results.
  ret = std::min(ret, r);
  if (ret == STATUS_OK)
    ret = __archive_write_note_dropped_metadata(a, entry, "ustar");
  return ret;
}

ssize_t archive_write_ustar_data(archive_write* a, const void* buffer,
                                 size_t length) {
  ustar_write_state* ustar = state_of(a);
  // Bytes beyond the declared size are dropped: the header has been written.
  const size_t take =
      ustar->data_left <= 0
          ? 0
          : static_cast<size_t>(std::min<uint64_t>(
                length, static_cast<uint64_t>(ustar->data_left)));
  // Reached for an empty write and once the declared size is used up. With a size of 10, two
  // writes of 8 take 8 and then 2, and a third returns 0 here.
  if (take == 0) return 0;
  const int r = __archive_write_output(a, buffer, take);
  // Counted before the result is checked, so bytes from a failed write are not owed again as zeros
  // when the entry is finished.
  ustar->data_left -= static_cast<int64_t>(take);
  if (r != STATUS_OK) return r;
  return static_cast<ssize_t>(take);
}

// A short body is filled with zeros up to its declared size, then padded.
int archive_write_ustar_finish_entry(archive_write* a) {
  ustar_write_state* ustar = state_of(a);
  // With a declared size of 700 and only 100 bytes written, 600 missing bytes plus 324 of padding
  // give 924 zeros, which ends the body on a 512-byte boundary at 1024.
  const int64_t owed = std::max<int64_t>(ustar->data_left, 0) + ustar->pad_left;
  // Cleared before the output call, so nothing stays owed even if that call fails.
  ustar->data_left = 0;
  ustar->pad_left = 0;
  return __archive_write_nulls(a, static_cast<size_t>(owed));
}

int archive_write_ustar_finish(archive_write* a) {
  return __archive_write_nulls(a, 2 * ustar_block_size);
}

// Has static lifetime, so the pointer given to the handle at installation stays valid.
constexpr write_format_ops ustar_ops = {
    .name = "ustar",
    .header = archive_write_ustar_header,
    .data = archive_write_ustar_data,
    .end_entry = archive_write_ustar_finish_entry,
    .close = archive_write_ustar_finish,
};

}  // namespace

// Formats into the caller's block and writes no output. A typeflag below zero means it is derived
// from the entry; any other value is used as given. Most failures only mark the result and let
// formatting continue, so the block still receives its remaining fields and a checksum along with
// STATUS_FAILED. An unsupported socket is the exception and returns early.
int tessera::__archive_write_format_header_ustar(
    archive_write* a, std::span<unsigned char, ustar_block_size> block,
    archive_entry* entry, int typeflag, int strict) {
  int ret = STATUS_OK;
  auto fail = [a, &ret](int number, const char* message) {
    archive_set_error(a, number, "%s", message);
    ret = STATUS_FAILED;
  };
  unsigned char* const h = block.data();
  // Must come before any field is written: it overwrites the whole block, so the caller may pass
  // it uninitialised.
  std::memcpy(h, header_template.data(), ustar_block_size);

  const std::string_view path = text_or_empty(archive_entry_pathname(entry));
  // A name of exactly the field's size fills it completely, with no NUL after it.
  if (path.size() <= ustar_name_size) {
    copy_text(h + ustar_name_offset, path);
  } else {
    // The slash at the split is stored in neither field, since readers put it back between prefix
    // and name. When no split fits, both fields stay zero.
    const size_t slash = ustar_split_position(path);
    if (slash == std::string_view::npos) {
      fail(ENAMETOOLONG, "Pathname too long");
    } else {
      copy_text(h + ustar_prefix_offset, path.substr(0, slash));
      copy_text(h + ustar_name_offset, path.substr(slash + 1));
    }
  }

  const char* hardlink = archive_entry_hardlink(entry);
  // A hard link target takes precedence over a symlink target, as the header has room for one link
  // name.
  const std::string_view link =
      text_or_empty(hardlink ? hardlink : archive_entry_symlink(entry));
  // Setting the flag here skips the switch on file type below, where a hard link to a regular file
  // would be marked '0'.
  if (hardlink != nullptr) typeflag = typeflag < 0 ? '1' : typeflag;
  if (link.size() > ustar_linkname_size) {
    fail(ENAMETOOLONG, "Link contents too long");
    copy_text(h + ustar_linkname_offset, link.substr(0, ustar_linkname_size));
  } else {
    copy_text(h + ustar_linkname_offset, link);
  }

  const std::string_view uname = text_or_empty(archive_entry_uname(entry));
  if (uname.size() > ustar_uname_size) {
    fail(ERR_GENERIC, "Username too long");
    copy_text(h + ustar_uname_offset, uname.substr(0, ustar_uname_size));
  } else {
    copy_text(h + ustar_uname_offset, uname);
  }
  const std::string_view gname = text_or_empty(archive_entry_gname(entry));
  if (gname.size() > ustar_gname_size) {
    fail(ERR_GENERIC, "Group name too long");
    copy_text(h + ustar_gname_offset, gname.substr(0, ustar_gname_size));
  } else {
    copy_text(h + ustar_gname_offset, gname);
  }

  const bool is_strict = strict != 0;
  // The mask leaves at most 4095, which four octal digits hold, so the mode fits in either
  // strictness.
  if (!format_number(archive_entry_mode(entry) & 07777, h + ustar_mode_offset,
                     6, 8, is_strict))
    fail(ERANGE, "Numeric mode too large");
  if (!format_number(archive_entry_uid(entry), h + ustar_uid_offset, 6, 8,
                     is_strict))
    fail(ERANGE, "Numeric user ID too large");
  if (!format_number(archive_entry_gid(entry), h + ustar_gid_offset, 6, 8,
                     is_strict))
    fail(ERANGE, "Numeric group ID too large");
  // Eleven digits reach 8589934591, one byte short of 8 GiB. Without strict, a twelfth digit
  // replaces the trailing blank, and base-256 takes over from 68719476736.
  if (!format_number(archive_entry_size(entry), h + ustar_size_offset, 11, 12,
                     is_strict))
    fail(ERANGE, "File size out of range");
  if (!format_number(archive_entry_mtime(entry), h + ustar_mtime_offset, 11, 11,
                     is_strict))
    fail(ERANGE, "File modification time too large");

  const mode_t type = archive_entry_filetype(entry);
  // Other types keep the template's zero digits in both device fields.
  if (type == AE_IFBLK || type == AE_IFCHR) {
    if (!format_number(as_signed(archive_entry_rdevmajor(entry)),
                       h + ustar_rdevmajor_offset, 6, 8, is_strict))
      fail(ERANGE, "Major device number too large");
    if (!format_number(as_signed(archive_entry_rdevminor(entry)),
                       h + ustar_rdevminor_offset, 6, 8, is_strict))
      fail(ERANGE, "Minor device number too large");
  }

  // A flag that was passed in is not compared with the file type, so the type errors below apply
  // only to derived flags.
  if (typeflag >= 0) {
    h[ustar_typeflag_offset] = static_cast<unsigned char>(typeflag);
  } else {
    switch (type) {
    case AE_IFIFO: h[ustar_typeflag_offset] = '6'; break;
    case AE_IFCHR: h[ustar_typeflag_offset] = '3'; break;
    case AE_IFDIR: h[ustar_typeflag_offset] = '5'; break;
    case AE_IFBLK: h[ustar_typeflag_offset] = '4'; break;
    case AE_IFREG: h[ustar_typeflag_offset] = '0'; break;
    case AE_IFLNK: h[ustar_typeflag_offset] = '2'; break;
    case AE_IFSOCK:
      archive_set_error(a, ERR_BAD_FORMAT, "tar format cannot archive socket");
      // Leaves before the checksum is computed, so the block is not a usable header.
      return STATUS_FAILED;
    default:
      archive_set_error(a, ERR_BAD_FORMAT,
                        "tar format cannot archive this (mode=0%lo)",
                        static_cast<unsigned long>(archive_entry_mode(entry)));
      // The type flag keeps the template's '0' and the checksum is still filled in; only the
      // status reports the failure.
      ret = STATUS_FAILED;
      break;
    }
  }

  // The checksum field counts as eight blanks, which the template holds.
  unsigned sum = 0;
  // Must follow every other field write, as a later change would make the sum wrong. It is at most
  // 512 * 255 = 130560, which always fits in six octal digits, so the result of format_octal needs
  // no check.
  for (size_t i = 0; i < ustar_block_size; ++i) sum += h[i];
  format_octal(sum, field(h + ustar_checksum_offset, 6));
  // The field ends as six digits, this NUL and the template's last blank.
  h[ustar_checksum_offset + 6] = '\0';
  return ret;
}

int archive_write_set_format_ustar(archive* handle) {
  __archive_check_magic(handle, MAGIC_WRITE, STATE_ANY,
                        "archive_write_set_format_ustar");
  archive_write* a = static_cast<archive_write*>(handle);
  // Drops the previously set format before the new one is installed, so this also happens when the
  // allocation below fails.
  __archive_write_reset_format(a);
  auto state = try_make_unique<ustar_write_state>();
  if (!state) {
    archive_set_error(a, ENOMEM, "Can't allocate ustar data");
    return STATUS_FATAL;
  }
  // Ownership of the state passes to the handle, from which state_of fetches it in the header,
  // data and finish_entry callbacks.
  __archive_write_install_format(a, &ustar_ops, std::move(state));
  a->pad_uncompressed = 1;
  a->format_code = FMT_TAR_USTAR;
  a->format_description = "POSIX ustar";
  return STATUS_OK;
}
