// The SVR4 cpio writer without checksum ("newc"): a 110-byte header of
// hexadecimal digits, the name with its NUL padded so that header and name
// fill a multiple of 4 bytes, the body padded to 4 bytes, and a
// "TRAILER!!!" entry at the end. Real inode numbers are stored.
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
#include "archive_write_private.h"

using namespace tessera;

namespace {

constexpr size_t newc_header_size = 110;
constexpr size_t newc_field_size = 8;
// Largest value of an 8-digit field: sizes, name sizes, inode numbers.
constexpr int64_t newc_max_field = 0xffffffff;

struct newc_write_state {
  int64_t data_left = 0;  // body bytes the current entry may still accept
  uint32_t pad_left = 0;  // zeros owed after the body
};

newc_write_state* state_of(archive_write* a) {
  return __archive_write_format_state<newc_write_state>(a);
}

// Lower-case hexadecimal digits, most significant first; a value the
// digits cannot hold (or a negative one) becomes the largest they can.
void format_hex(int64_t value, std::span<char> field) {
  constexpr char digits[] = "0123456789abcdef";
  const int64_t max = (int64_t{1} << (4 * field.size())) - 1;
  if (value < 0 || value > max) {
    std::fill(field.begin(), field.end(), 'f');
    return;
  }
  for (size_t i = field.size(); i-- > 0; value >>= 4)
    field[i] = digits[value & 0xf];
}

std::string_view text_or_empty(const char* p) {
  return p ? std::string_view(p) : std::string_view();
}

size_t pad4(uint64_t n) { return static_cast<size_t>((4 - n % 4) % 4); }

int archive_write_newc_header(archive_write* a, archive_entry* entry) {
  newc_write_state* newc = state_of(a);
  const std::string_view path = text_or_empty(archive_entry_pathname(entry));
  const int64_t namesize = static_cast<int64_t>(path.size()) + 1;
  if (namesize > newc_max_field) {
    archive_set_error(a, ENAMETOOLONG, "Pathname too long");
    return STATUS_FAILED;
  }
  if (archive_entry_filetype(entry) != AE_IFREG)
    archive_entry_set_size(entry, 0);
  const std::string_view link = text_or_empty(archive_entry_symlink(entry));
  const int64_t filesize = link.empty() ? archive_entry_size(entry)
                                        : static_cast<int64_t>(link.size());
  // A size the field cannot hold would be cut to all fs while the whole
  // body is written: every later entry of the archive would be lost.
  if (filesize < 0 || filesize > newc_max_field) {
    archive_set_error(a, ERANGE, "File is too large for this cpio format");
    return STATUS_FAILED;
  }

  int result = STATUS_OK;
  const uint64_t ino = archive_entry_ino64(entry);
  if (ino > static_cast<uint64_t>(newc_max_field)) {
    archive_set_error(a, ERANGE, "large inode number truncated");
    result = STATUS_WARN;
  }

  std::array<char, newc_header_size> h;
  auto put = [&h](size_t offset, int64_t value) {
    format_hex(value, std::span(h.data() + offset, newc_field_size));
  };
  const mode_t type = archive_entry_filetype(entry);
  const bool is_device = type == AE_IFBLK || type == AE_IFCHR;
  std::memcpy(h.data(), "070701", 6);
  put(6, static_cast<int64_t>(ino & 0xffffffffu));
  put(14, archive_entry_mode(entry));
  put(22, archive_entry_uid(entry));
  put(30, archive_entry_gid(entry));
  put(38, archive_entry_nlink(entry));
  put(46, archive_entry_mtime(entry));
  put(54, filesize);
  put(62, static_cast<int64_t>(archive_entry_devmajor(entry)));
  put(70, static_cast<int64_t>(archive_entry_devminor(entry)));
  put(78, is_device ? static_cast<int64_t>(archive_entry_rdevmajor(entry)) : 0);
  put(86, is_device ? static_cast<int64_t>(archive_entry_rdevminor(entry)) : 0);
  put(94, namesize);
  put(102, 0);

  if (__archive_write_output(a, h.data(), h.size()) != STATUS_OK)
    return STATUS_FATAL;
  if (__archive_write_output(a, path.empty() ? "" : path.data(),
                             static_cast<size_t>(namesize)) != STATUS_OK)
    return STATUS_FATAL;
  if (__archive_write_nulls(a, pad4(newc_header_size + namesize)) != STATUS_OK)
    return STATUS_FATAL;

  const int64_t size = archive_entry_size(entry);
  newc->data_left = size;
  newc->pad_left = static_cast<uint32_t>(pad4(static_cast<uint64_t>(size)));
  if (!link.empty()) {
    if (__archive_write_output(a, link.data(), link.size()) != STATUS_OK)
      return STATUS_FATAL;
    const int r = __archive_write_nulls(a, pad4(link.size()));
    if (r != STATUS_OK) return r;
  }
  if (result == STATUS_OK)
    result = __archive_write_note_dropped_metadata(a, entry, "cpio");
  return result;
}

ssize_t archive_write_newc_data(archive_write* a, const void* buffer,
                                size_t length) {
  newc_write_state* newc = state_of(a);
  const size_t take =
      newc->data_left <= 0
          ? 0
          : static_cast<size_t>(std::min<uint64_t>(
                length, static_cast<uint64_t>(newc->data_left)));
  if (take == 0) return 0;
  const int r = __archive_write_output(a, buffer, take);
  newc->data_left -= static_cast<int64_t>(take);
  if (r != STATUS_OK) return r;
  return static_cast<ssize_t>(take);
}

// A short body is filled with zeros up to its declared size, then padded.
int archive_write_newc_finish_entry(archive_write* a) {
  newc_write_state* newc = state_of(a);
  const int64_t owed = std::max<int64_t>(newc->data_left, 0) + newc->pad_left;
  newc->data_left = 0;
  newc->pad_left = 0;
  return __archive_write_nulls(a, static_cast<size_t>(owed));
}

// The trailer is an entry of its own: inode 0, one link, nothing else.
int archive_write_newc_finish(archive_write* a) {
  archive_entry* trailer = archive_entry_new();
  if (trailer == nullptr) {
    archive_set_error(a, ENOMEM, "Can't allocate cpio data");
    return STATUS_FATAL;
  }
  archive_entry_set_nlink(trailer, 1);
  archive_entry_set_pathname(trailer, "TRAILER!!!");
  const int r = archive_write_newc_header(a, trailer);
  archive_entry_free(trailer);
  return r;
}

constexpr write_format_ops newc_ops = {
    .name = "cpio",
    .header = archive_write_newc_header,
    .data = archive_write_newc_data,
    .end_entry = archive_write_newc_finish_entry,
    .close = archive_write_newc_finish,
};

}  // namespace

int archive_write_set_format_cpio_newc(archive* handle) {
  __archive_check_magic(handle, MAGIC_WRITE, STATE_ANY,
                        "archive_write_set_format_cpio_newc");
  archive_write* a = static_cast<archive_write*>(handle);
  __archive_write_reset_format(a);
  auto state = try_make_unique<newc_write_state>();
  if (!state) {
    archive_set_error(a, ENOMEM, "Can't allocate cpio data");
    return STATUS_FATAL;
  }
  __archive_write_install_format(a, &newc_ops, std::move(state));
  a->pad_uncompressed = 1;
  a->format_code = FMT_CPIO_NEWC;
  a->format_description = "SVR4 cpio nocrc";
  return STATUS_OK;
}
