// The POSIX octet-oriented cpio writer ("odc"): a 76-byte header of octal
// digits, the name with its NUL and the body, with no padding anywhere, and
// a "TRAILER!!!" entry at the end. Inode numbers are replaced by small
// synthetic ones: the field has only 18 bits, and readers pair hard links
// by inode number, so a cut-down real number could join unrelated files.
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

cpio_write_state* state_of(archive_write* a) {
  return __archive_write_format_state<cpio_write_state>(a);
}

// Octal digits, most significant first; a value the digits cannot hold
// (or a negative one) becomes the largest they can.
void format_octal(int64_t value, std::span<char> field) {
  const size_t digits = field.size();
  const int64_t max = (int64_t{1} << (3 * digits)) - 1;
  if (value < 0 || value > max) {
    std::fill(field.begin(), field.end(), '7');
    return;
  }
  for (size_t i = digits; i-- > 0; value >>= 3)
    field[i] = static_cast<char>('0' + (value & 7));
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

std::string_view text_or_empty(const char* p) {
  return p ? std::string_view(p) : std::string_view();
}

int archive_write_cpio_header(archive_write* a, archive_entry* entry) {
  cpio_write_state* cpio = state_of(a);
  const std::string_view path = text_or_empty(archive_entry_pathname(entry));
  const int64_t namesize = static_cast<int64_t>(path.size()) + 1;
  if (namesize > odc_max_namesize) {
    archive_set_error(a, ENAMETOOLONG, "Pathname too long");
    return STATUS_FAILED;
  }
  if (archive_entry_filetype(entry) != AE_IFREG)
    archive_entry_set_size(entry, 0);
  const std::string_view link = text_or_empty(archive_entry_symlink(entry));
  const int64_t filesize = link.empty() ? archive_entry_size(entry)
                                        : static_cast<int64_t>(link.size());
  // A size the field cannot hold would be cut to all 7s while the whole
  // body is written: every later entry of the archive would be lost.
  if (filesize < 0 || filesize > odc_max_size) {
    archive_set_error(a, ERANGE, "File is too large for this cpio format");
    return STATUS_FAILED;
  }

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
    format_octal(value, std::span(h.data() + offset, digits));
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
  put(59, 6, namesize);
  put(65, 11, filesize);

  int ret = __archive_write_output(a, h.data(), h.size());
  if (ret != STATUS_OK) return STATUS_FATAL;
  // The name goes out with its NUL.
  ret = __archive_write_output(a, path.empty() ? "" : path.data(),
                               static_cast<size_t>(namesize));
  if (ret != STATUS_OK) return STATUS_FATAL;

  cpio->data_left = archive_entry_size(entry);
  if (!link.empty()) {
    ret = __archive_write_output(a, link.data(), link.size());
    if (ret != STATUS_OK) return ret;
  }
  return __archive_write_note_dropped_metadata(a, entry, "cpio");
}

ssize_t archive_write_cpio_data(archive_write* a, const void* buffer,
                                size_t length) {
  cpio_write_state* cpio = state_of(a);
  const size_t take =
      cpio->data_left <= 0
          ? 0
          : static_cast<size_t>(std::min<uint64_t>(
                length, static_cast<uint64_t>(cpio->data_left)));
  if (take == 0) return 0;
  const int r = __archive_write_output(a, buffer, take);
  cpio->data_left -= static_cast<int64_t>(take);
  if (r != STATUS_OK) return r;
  return static_cast<ssize_t>(take);
}

// A short body is filled with zeros up to the size in its header.
int archive_write_cpio_finish_entry(archive_write* a) {
  cpio_write_state* cpio = state_of(a);
  const int64_t owed = std::max<int64_t>(cpio->data_left, 0);
  cpio->data_left = 0;
  return __archive_write_nulls(a, static_cast<size_t>(owed));
}

// The trailer is an entry of its own: inode 0, one link, nothing else.
int archive_write_cpio_finish(archive_write* a) {
  archive_entry* trailer = archive_entry_new();
  if (trailer == nullptr) {
    archive_set_error(a, ENOMEM, "Can't allocate cpio data");
    return STATUS_FATAL;
  }
  archive_entry_set_nlink(trailer, 1);
  archive_entry_set_pathname(trailer, "TRAILER!!!");
  const int r = archive_write_cpio_header(a, trailer);
  archive_entry_free(trailer);
  return r;
}

constexpr write_format_ops cpio_ops = {
    .name = "cpio",
    .header = archive_write_cpio_header,
    .data = archive_write_cpio_data,
    .end_entry = archive_write_cpio_finish_entry,
    .close = archive_write_cpio_finish,
};

}  // namespace

int archive_write_set_format_cpio(archive* handle) {
  __archive_check_magic(handle, MAGIC_WRITE, STATE_ANY,
                        "archive_write_set_format_cpio");
  archive_write* a = static_cast<archive_write*>(handle);
  __archive_write_reset_format(a);
  auto state = try_make_unique<cpio_write_state>();
  if (!state) {
    archive_set_error(a, ENOMEM, "Can't allocate cpio data");
    return STATUS_FATAL;
  }
  __archive_write_install_format(a, &cpio_ops, std::move(state));
  a->pad_uncompressed = 1;
  a->format_code = FMT_CPIO_ODC;
  a->format_description = "POSIX cpio";
  return STATUS_OK;
}
