// The cpio writers. POSIX octet-oriented cpio ("odc"): a 76-byte header of
// octal digits, the name with its NUL and the body, with no padding
// anywhere; inode numbers are replaced by small synthetic ones, because the
// field has only 18 bits and readers pair hard links by inode number, so a
// cut-down real number could join unrelated files. SVR4 cpio without
// checksum ("newc"): a 110-byte header of hexadecimal digits, the name
// padded so that header and name fill a multiple of 4 bytes, the body
// padded to 4 bytes, real inode numbers. Both end with a "TRAILER!!!" entry.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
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

constexpr size_t odc_header_size = 76;
constexpr int64_t odc_max_ino = 0777777;
// Largest value of the 11-digit size field.
constexpr int64_t odc_max_size = 077777777777;
// Largest name size of the 6-digit field, NUL included.
constexpr int64_t odc_max_namesize = 0777777;

constexpr size_t newc_header_size = 110;
constexpr size_t newc_field_size = 8;
// Largest value of an 8-digit field: sizes, name sizes, inode numbers.
constexpr int64_t newc_max_field = 0xffffffff;

// One slot of the inode map; `number` 0 marks a free slot (synthetic
// numbers start at 1).
struct ino_slot {
  dev_t dev;
  uint64_t ino;
  uint32_t number;
};

struct calloc_delete {
  void operator()(void* p) const { std::free(p); }
};

// Open addressing over (device, inode), so that archiving many linked files
// stays linear; growth failure is reported, not fatal.
class ino_map {
 public:
  // The number given to (dev, ino), or 0 when none was.
  uint32_t find(dev_t dev, uint64_t ino) const {
    if (capacity_ == 0) return 0;
    for (size_t i = slot_of(dev, ino);; i = (i + 1) & (capacity_ - 1)) {
      const ino_slot& s = slots_[i];
      if (s.number == 0) return 0;
      if (s.dev == dev && s.ino == ino) return s.number;
    }
  }
  // False when the table could not grow.
  bool insert(dev_t dev, uint64_t ino, uint32_t number) {
    if ((count_ + 1) * 2 > capacity_ && !grow()) return false;
    place(dev, ino, number);
    ++count_;
    return true;
  }

 private:
  size_t slot_of(dev_t dev, uint64_t ino) const {
    const uint64_t h =
        (ino ^ (static_cast<uint64_t>(dev) << 32)) * 0x9e3779b97f4a7c15ull;
    return static_cast<size_t>(h >> 20) & (capacity_ - 1);
  }
  void place(dev_t dev, uint64_t ino, uint32_t number) {
    size_t i = slot_of(dev, ino);
    while (slots_[i].number != 0) i = (i + 1) & (capacity_ - 1);
    slots_[i] = ino_slot{dev, ino, number};
  }
  bool grow() {
    // 512 slots first, doubled from then on.
    const size_t capacity = capacity_ < 512 ? 512 : capacity_ * 2;
    std::unique_ptr<ino_slot[], calloc_delete> old(std::move(slots_));
    const size_t old_capacity = capacity_;
    slots_.reset(
        static_cast<ino_slot*>(std::calloc(capacity, sizeof(ino_slot))));
    if (!slots_) {
      slots_ = std::move(old);
      return false;
    }
    capacity_ = capacity;
    for (size_t i = 0; i < old_capacity; ++i)
      if (old[i].number != 0) place(old[i].dev, old[i].ino, old[i].number);
    return true;
  }

  std::unique_ptr<ino_slot[], calloc_delete> slots_;
  size_t capacity_ = 0;  // a power of two, or 0
  size_t count_ = 0;
};

struct cpio_write_state {
  int64_t data_left = 0;  // body bytes the current entry may still accept
  ino_map map;
  int64_t last_ino = 0;  // last synthetic number handed out
};

struct newc_write_state {
  int64_t data_left = 0;  // body bytes the current entry may still accept
  uint32_t pad_left = 0;  // zeros owed after the body
};

// Digits of `bits` bits each (3: octal, 4: lower-case hexadecimal), most
// significant first; a value the digits cannot hold (or a negative one)
// becomes the largest they can.
void format_digits(int64_t value, std::span<char> field, int bits) {
  constexpr char digits[] = "0123456789abcdef";
  const int64_t max = (int64_t{1} << (bits * field.size())) - 1;
  if (value < 0 || value > max) {
    std::fill(field.begin(), field.end(), digits[max & ((1 << bits) - 1)]);
    return;
  }
  for (size_t i = field.size(); i-- > 0; value >>= bits)
    field[i] = digits[value & ((1 << bits) - 1)];
}

std::string_view text_or_empty(const char* p) {
  return p ? std::string_view(p) : std::string_view();
}

size_t pad4(uint64_t n) { return static_cast<size_t>((4 - n % 4) % 4); }

// What both headers store of an entry's name and body.
struct entry_texts {
  std::string_view path;
  std::string_view link;  // a symbolic link's target: its body
  int64_t namesize = 0;   // NUL included
  int64_t filesize = 0;
};

// Only regular files carry data (the caller's entry changes to say so). A
// size or name the fields cannot hold is refused: it would be cut to all
// 7s or fs while the whole body is written, and every later entry of the
// archive would be lost.
int prepare_entry(archive_write* a, archive_entry* entry, int64_t max_namesize,
                  int64_t max_size, entry_texts* out) {
  out->path = text_or_empty(archive_entry_pathname(entry));
  out->namesize = static_cast<int64_t>(out->path.size()) + 1;
  if (out->namesize > max_namesize) {
    archive_set_error(a, ENAMETOOLONG, "Pathname too long");
    return STATUS_FAILED;
  }
  if (archive_entry_filetype(entry) != AE_IFREG)
    archive_entry_set_size(entry, 0);
  out->link = text_or_empty(archive_entry_symlink(entry));
  out->filesize = out->link.empty() ? archive_entry_size(entry)
                                    : static_cast<int64_t>(out->link.size());
  if (out->filesize < 0 || out->filesize > max_size) {
    archive_set_error(a, ERANGE, "File is too large for this cpio format");
    return STATUS_FAILED;
  }
  return STATUS_OK;
}

// The name with its NUL, after the header.
int write_name(archive_write* a, const entry_texts& t) {
  return __archive_write_output(a, t.path.empty() ? "" : t.path.data(),
                                static_cast<size_t>(t.namesize));
}

// Takes what the current body may still hold; bytes beyond its declared
// size are dropped, the header having been written.
ssize_t write_body(archive_write* a, int64_t* data_left, const void* buffer,
                   size_t length) {
  const size_t take = *data_left <= 0
                          ? 0
                          : static_cast<size_t>(std::min<uint64_t>(
                                length, static_cast<uint64_t>(*data_left)));
  if (take == 0) return 0;
  const int r = __archive_write_output(a, buffer, take);
  *data_left -= static_cast<int64_t>(take);
  if (r != STATUS_OK) return r;
  return static_cast<ssize_t>(take);
}

// The trailer is an entry of its own: inode 0, one link, nothing else.
int write_trailer(archive_write* a,
                  int (*header)(archive_write*, archive_entry*)) {
  archive_entry* trailer = archive_entry_new();
  if (trailer == nullptr) {
    archive_set_error(a, ENOMEM, "Can't allocate cpio data");
    return STATUS_FATAL;
  }
  archive_entry_set_nlink(trailer, 1);
  archive_entry_set_pathname(trailer, "TRAILER!!!");
  const int r = header(a, trailer);
  archive_entry_free(trailer);
  return r;
}

// ---- odc.

cpio_write_state* odc_state(archive_write* a) {
  return __archive_write_format_state<cpio_write_state>(a);
}

// Numbers start at 1 in archive order; all links of one file share one.
// -1 when the map cannot grow.
int64_t synthesize_ino_value(cpio_write_state* cpio, archive_entry* entry) {
  const uint64_t ino = archive_entry_ino64(entry);
  if (ino == 0) return 0;
  if (archive_entry_nlink(entry) < 2) return ++cpio->last_ino;
  // Keyed by device as well: equal inode numbers on two file systems are
  // two files.
  const dev_t dev = archive_entry_dev(entry);
  if (const uint32_t n = cpio->map.find(dev, ino); n != 0) return n;
  const int64_t number = cpio->last_ino + 1;
  // Numbers beyond the field are refused by the caller before any reach
  // the map, so they fit its 32 bits.
  if (number > odc_max_ino) return number;
  if (!cpio->map.insert(dev, ino, static_cast<uint32_t>(number))) return -1;
  cpio->last_ino = number;
  return number;
}

int archive_write_cpio_header(archive_write* a, archive_entry* entry) {
  cpio_write_state* cpio = odc_state(a);
  entry_texts t;
  int ret = prepare_entry(a, entry, odc_max_namesize, odc_max_size, &t);
  if (ret != STATUS_OK) return ret;
  const int64_t ino = synthesize_ino_value(cpio, entry);
  if (ino < 0) {
    archive_set_error(a, ENOMEM, "No memory for ino translation table");
    return STATUS_FATAL;
  }
  if (ino > odc_max_ino) {
    archive_set_error(a, ERANGE, "Too many files for this cpio format");
    return STATUS_FATAL;
  }

  std::array<char, odc_header_size> h;
  auto put = [&h](size_t offset, size_t digits, int64_t value) {
    format_digits(value, std::span(h.data() + offset, digits), 3);
  };
  std::memcpy(h.data(), "070707", 6);
  put(6, 6, static_cast<int64_t>(archive_entry_dev(entry)));
  put(12, 6, ino);
  put(18, 6, archive_entry_mode(entry));
  put(24, 6, archive_entry_uid(entry));
  put(30, 6, archive_entry_gid(entry));
  put(36, 6, archive_entry_nlink(entry));
  const mode_t type = archive_entry_filetype(entry);
  put(42, 6,
      type == AE_IFBLK || type == AE_IFCHR
          ? static_cast<int64_t>(archive_entry_rdev(entry))
          : 0);
  put(48, 11, archive_entry_mtime(entry));
  put(59, 6, t.namesize);
  put(65, 11, t.filesize);

  if (__archive_write_output(a, h.data(), h.size()) != STATUS_OK ||
      write_name(a, t) != STATUS_OK)
    return STATUS_FATAL;
  cpio->data_left = archive_entry_size(entry);
  if (!t.link.empty()) {
    ret = __archive_write_output(a, t.link.data(), t.link.size());
    if (ret != STATUS_OK) return ret;
  }
  return __archive_write_note_dropped_metadata(a, entry, "cpio");
}

ssize_t archive_write_cpio_data(archive_write* a, const void* buffer,
                                size_t length) {
  return write_body(a, &odc_state(a)->data_left, buffer, length);
}

// A short body is filled with zeros up to the size in its header.
int archive_write_cpio_finish_entry(archive_write* a) {
  cpio_write_state* cpio = odc_state(a);
  const int64_t owed = std::max<int64_t>(cpio->data_left, 0);
  cpio->data_left = 0;
  return __archive_write_nulls(a, static_cast<size_t>(owed));
}

int archive_write_cpio_finish(archive_write* a) {
  return write_trailer(a, archive_write_cpio_header);
}

constexpr write_format_ops cpio_ops = {
    .name = "cpio",
    .header = archive_write_cpio_header,
    .data = archive_write_cpio_data,
    .end_entry = archive_write_cpio_finish_entry,
    .close = archive_write_cpio_finish,
};

// ---- newc.

newc_write_state* newc_state(archive_write* a) {
  return __archive_write_format_state<newc_write_state>(a);
}

int archive_write_newc_header(archive_write* a, archive_entry* entry) {
  newc_write_state* newc = newc_state(a);
  entry_texts t;
  int result = prepare_entry(a, entry, newc_max_field, newc_max_field, &t);
  if (result != STATUS_OK) return result;
  const uint64_t ino = archive_entry_ino64(entry);
  if (ino > static_cast<uint64_t>(newc_max_field)) {
    archive_set_error(a, ERANGE, "large inode number truncated");
    result = STATUS_WARN;
  }

  std::array<char, newc_header_size> h;
  auto put = [&h](size_t offset, int64_t value) {
    format_digits(value, std::span(h.data() + offset, newc_field_size), 4);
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
  put(54, t.filesize);
  put(62, static_cast<int64_t>(archive_entry_devmajor(entry)));
  put(70, static_cast<int64_t>(archive_entry_devminor(entry)));
  put(78, is_device ? static_cast<int64_t>(archive_entry_rdevmajor(entry)) : 0);
  put(86, is_device ? static_cast<int64_t>(archive_entry_rdevminor(entry)) : 0);
  put(94, t.namesize);
  put(102, 0);

  if (__archive_write_output(a, h.data(), h.size()) != STATUS_OK ||
      write_name(a, t) != STATUS_OK ||
      __archive_write_nulls(a, pad4(newc_header_size + t.namesize)) !=
          STATUS_OK)
    return STATUS_FATAL;
  const int64_t size = archive_entry_size(entry);
  newc->data_left = size;
  newc->pad_left = static_cast<uint32_t>(pad4(static_cast<uint64_t>(size)));
  if (!t.link.empty()) {
    if (__archive_write_output(a, t.link.data(), t.link.size()) != STATUS_OK)
      return STATUS_FATAL;
    const int r = __archive_write_nulls(a, pad4(t.link.size()));
    if (r != STATUS_OK) return r;
  }
  if (result == STATUS_OK)
    result = __archive_write_note_dropped_metadata(a, entry, "cpio");
  return result;
}

ssize_t archive_write_newc_data(archive_write* a, const void* buffer,
                                size_t length) {
  return write_body(a, &newc_state(a)->data_left, buffer, length);
}

// A short body is filled with zeros up to its declared size, then padded.
int archive_write_newc_finish_entry(archive_write* a) {
  newc_write_state* newc = newc_state(a);
  const int64_t owed = std::max<int64_t>(newc->data_left, 0) + newc->pad_left;
  newc->data_left = 0;
  newc->pad_left = 0;
  return __archive_write_nulls(a, static_cast<size_t>(owed));
}

int archive_write_newc_finish(archive_write* a) {
  return write_trailer(a, archive_write_newc_header);
}

constexpr write_format_ops newc_ops = {
    .name = "cpio",
    .header = archive_write_newc_header,
    .data = archive_write_newc_data,
    .end_entry = archive_write_newc_finish_entry,
    .close = archive_write_newc_finish,
};

// Installs one of the two writers with a fresh state of type T.
template <typename T>
int install(archive* handle, const char* function, const write_format_ops* ops,
            int code, const char* description) {
  __archive_check_magic(handle, MAGIC_WRITE, STATE_ANY, function);
  archive_write* a = static_cast<archive_write*>(handle);
  __archive_write_reset_format(a);
  auto state = try_make_unique<T>();
  if (!state) {
    archive_set_error(a, ENOMEM, "Can't allocate cpio data");
    return STATUS_FATAL;
  }
  __archive_write_install_format(a, ops, std::move(state));
  a->pad_uncompressed = 1;
  a->format_code = code;
  a->format_description = description;
  return STATUS_OK;
}

}  // namespace

int archive_write_set_format_cpio(archive* handle) {
  return install<cpio_write_state>(handle, "archive_write_set_format_cpio",
                                   &cpio_ops, FMT_CPIO_ODC, "POSIX cpio");
}

int archive_write_set_format_cpio_newc(archive* handle) {
  return install<newc_write_state>(handle, "archive_write_set_format_cpio_newc",
                                   &newc_ops, FMT_CPIO_NEWC, "SVR4 cpio nocrc");
}
