// The ISO 9660 reader: CD-ROM file-system images read strictly forward, so
// that pipes and tapes work. It picks the primary tree (with Rock Ridge
// names and attributes when the root announces SUSP) or the Joliet tree,
// reads every directory before it hands out any entry, then hands out the
// files in the order of their extents, skipping forward between them. Hard
// links (records sharing an extent or a Rock Ridge serial), multi-extent
// files, directories Rock Ridge relocated into "rr_moved", continuation
// areas and zisofs-compressed files are put back together on the way.
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_private.h"
#include "archive_read_private.h"
#include "archive_string.h"
#include "archive_utf8.h"

using namespace tessera;

namespace {

using bytes = std::span<const unsigned char>;

// ---- Layout of the image.

// The system area and the descriptor positions are in fixed 2048-byte
// sectors whatever the logical block size says.
constexpr uint64_t sector_size = 2048;
constexpr size_t system_area_size = 32768;
constexpr size_t descriptor_size = 2048;
// The system area plus eight descriptors: what the bid looks at.
constexpr size_t bid_window = system_area_size + 8 * descriptor_size;
constexpr int iso9660_bid_score = 48;

// Volume descriptor fields.
constexpr size_t vd_type = 0;
constexpr size_t vd_id = 1;
constexpr size_t vd_version = 6;
constexpr size_t vd_unused1 = 7;
constexpr size_t vd_unused2 = 72;  // 8 bytes; the partition location there
constexpr size_t vd_volume_space = 80;
constexpr size_t vd_escapes = 88;  // 32 bytes
constexpr size_t vd_block_size = 128;
constexpr size_t vd_l_path_table = 140;
constexpr size_t vd_m_path_table = 148;
constexpr size_t vd_root_record = 156;
constexpr size_t vd_root_location = 158;
constexpr size_t vd_root_size = 166;
constexpr size_t vd_structure_version = 881;
constexpr size_t vd_reserved1 = 882;
constexpr size_t vd_reserved2 = 1395;  // to the end of the descriptor

constexpr unsigned char vd_type_boot = 0;
constexpr unsigned char vd_type_primary = 1;
constexpr unsigned char vd_type_supplementary = 2;
constexpr unsigned char vd_type_partition = 3;
constexpr unsigned char vd_type_terminator = 255;

// Directory record fields.
constexpr size_t dr_length = 0;
constexpr size_t dr_location = 2;
constexpr size_t dr_size = 10;
constexpr size_t dr_date = 18;
constexpr size_t dr_flags = 25;
constexpr size_t dr_name_length = 32;
constexpr size_t dr_name = 33;
constexpr size_t dr_min_length = 34;
static_assert(dr_name + 1 == dr_min_length);
constexpr unsigned char dr_flag_directory = 0x02;
constexpr unsigned char dr_flag_multi_extent = 0x80;

// Joliet identifiers are cut to 103 UCS-2 characters.
constexpr size_t joliet_name_limit = 206;

// Nesting deeper than this is taken as hostile: no file system can hold it,
// and building such a path would cost time quadratic in the depth.
constexpr int path_depth_limit = 1000;

// Continuation areas may chain and be shared between records; a hostile
// image can make them visit one block again and again. Legitimate areas are
// distinct bytes of the image already read, so their total never exceeds
// the position; this budget is twice that, plus slack for the first blocks.
constexpr uint64_t continuation_slack = 65536;

// The largest data block handed out at once.
constexpr int64_t data_block_size = 128 * 1024;

constexpr unsigned char zisofs_magic[8] = {0x37, 0xE4, 0x53, 0x96,
                                           0xC9, 0xDB, 0xD6, 0x07};
constexpr size_t zisofs_header_size = 16;
// zisofs block sizes are 32, 64 or 128 KiB.
constexpr int zisofs_min_log2 = 15;
constexpr int zisofs_max_log2 = 17;

uint32_t le32(bytes b, size_t at) { return archive_le32dec(b.data() + at); }
uint32_t be32(bytes b, size_t at) { return archive_be32dec(b.data() + at); }
uint16_t le16(bytes b, size_t at) { return archive_le16dec(b.data() + at); }

bool all_zero(bytes b) {
  return std::all_of(b.begin(), b.end(),
                     [](unsigned char c) { return c == 0; });
}

// ---- Records.

struct extent_piece {
  uint64_t piece_offset = 0;
  uint64_t piece_size = 0;
  std::unique_ptr<extent_piece> piece_next;
};

struct iso_file {
  std::unique_ptr<iso_file> all_next;  // link in all_files
  iso_file* parent = nullptr;
  iso_file* ready_next = nullptr;
  bool in_ready = false;
  int subdir_count = 0;

  uint64_t extent_offset = 0;
  uint64_t extent_size = 0;

  uint64_t continuation_offset = 0;
  uint64_t continuation_size = 0;
  bool relocated = false;
  uint64_t child_link = 0;

  bool birth_set = false;
  int64_t birthtime = 0;
  int64_t mtime = 0;
  int64_t atime = 0;
  int64_t ctime = 0;
  uint64_t rdev = 0;
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t serial = -1;
  uint32_t link_count = 0;

  archive_string name;
  bool name_open = false;
  archive_string symlink;
  bool symlink_open = false;
  // Whether the next SL component needs a "/" before it: a target split
  // between SL entries after a whole component goes on with a new one.
  bool symlink_needs_separator = false;

  bool zisofs_on = false;
  int zisofs_log2_block = 0;
  uint64_t zisofs_size = 0;

  bool more_extents = false;
  std::unique_ptr<extent_piece> extents;
  extent_piece* extents_last = nullptr;
  bool emitted = false;

  // Long chains would recurse in the default destructor.
  ~iso_file() {
    std::unique_ptr<extent_piece> p = std::move(extents);
    while (p) p = std::move(p->piece_next);
  }

  bool is_directory() const { return (mode & AE_IFMT) == AE_IFDIR; }
  bool is_regular() const { return (mode & AE_IFMT) == AE_IFREG; }
};

// A binary min-heap on a 64-bit key. Insertion moves the new item up while
// its key is smaller than its parent's, so equal keys come out in the order
// they went in as far as the heap allows; removal moves the last item down,
// taking the right child only when it is strictly smaller.
template <typename Item>
class min_heap {
  // Grown with realloc, which suits records of plain fields.
  static_assert(std::is_trivially_copyable_v<Item>);

 public:
  explicit min_heap(size_t initial) : initial_(initial) {}

  bool empty() const { return used_ == 0; }
  const Item& top() const { return items_[0]; }

  void push(const Item& item) {
    if (used_ == capacity_) grow();
    size_t hole = used_++;
    while (hole > 0) {
      const size_t parent = (hole - 1) / 2;
      if (!(item.key < items_[parent].key)) break;
      items_[hole] = items_[parent];
      hole = parent;
    }
    items_[hole] = item;
  }

  Item pop() {
    Item result = items_[0];
    const Item last = items_[--used_];
    size_t hole = 0;
    for (;;) {
      const size_t left = hole * 2 + 1;
      if (left >= used_) break;
      size_t child = left;
      if (left + 1 < used_ && items_[left + 1].key < items_[left].key)
        child = left + 1;
      if (!(items_[child].key < last.key)) break;
      items_[hole] = items_[child];
      hole = child;
    }
    if (used_ > 0) items_[hole] = last;
    return result;
  }

 private:
  void grow() {
    const size_t capacity = capacity_ == 0 ? initial_ : capacity_ * 2;
    if (capacity <= capacity_ ||
        capacity > std::numeric_limits<size_t>::max() / sizeof(Item))
      __archive_errx(1, "Out of memory");
    void* grown = std::realloc(items_.get(), capacity * sizeof(Item));
    if (grown == nullptr) __archive_errx(1, "Out of memory");
    (void)items_.release();
    items_.reset(static_cast<Item*>(grown));
    capacity_ = capacity;
  }

  struct free_delete {
    void operator()(Item* p) const { std::free(p); }
  };
  std::unique_ptr<Item[], free_delete> items_;
  size_t capacity_ = 0;
  size_t used_ = 0;
  size_t initial_;
};

struct file_item {
  uint64_t key = 0;
  iso_file* file = nullptr;
};
using file_heap = min_heap<file_item>;

// A continuation area waiting for its block: the request carries its own
// place, so two CE entries of one record do not overwrite each other.
struct continuation_request {
  uint64_t key = 0;  // byte offset of the block in the image
  iso_file* file = nullptr;
  uint64_t area_offset = 0;
  uint64_t area_size = 0;
};

struct z_stream_delete {
  void operator()(z_stream* s) const {
    inflateEnd(s);
    std::default_delete<z_stream>()(s);
  }
};
using inflate_ptr = std::unique_ptr<z_stream, z_stream_delete>;

struct zisofs_state {
  bool active = false;
  int log2_block = 0;
  uint64_t full_size = 0;
  bool primed = false;
  std::unique_ptr<unsigned char[]> out_buffer;
  size_t out_buffer_size = 0;
  size_t block_bytes = 0;  // 2^log2_block of the current entry
  uint32_t consumed = 0;
  unsigned char header[zisofs_header_size] = {};
  size_t header_have = 0;
  bool header_checked = false;
  std::unique_ptr<unsigned char[]> pointers;
  size_t pointers_capacity = 0;
  size_t pointers_size = 0;
  size_t pointers_have = 0;
  size_t pointer_index = 0;
  uint32_t block_left = 0;
  bool in_block = false;      // a non-empty block is being inflated
  bool stream_ended = false;  // its zlib stream ended before its bytes did
  inflate_ptr inflater;
};

struct root_location {
  uint32_t location = 0;
  uint32_t size = 0;
};

struct iso_reader_state {
  bool joliet_wanted = true;
  bool rockridge_wanted = true;
  archive_string path_text;
  bool rockridge_seen = false;
  bool susp_seen = false;
  int joliet_level = 0;
  unsigned susp_skip = 0;
  iso_file* moved_dir = nullptr;
  file_heap relocated_dirs{1024};
  file_heap child_links{1024};
  min_heap<continuation_request> continuation_queue{16};
  uint64_t continuation_budget_used = 0;
  int64_t last_serial = -1;
  archive_string last_path;
  std::unique_ptr<iso_file> all_files;
  file_heap pending{1024};
  iso_file* ready_first = nullptr;
  iso_file* ready_last = nullptr;
  uint64_t position = 0;
  // While a directory is scanned block by block: where its blocks end. A
  // continuation area must lie at or after it.
  uint64_t directory_end = 0;
  bool tree_ready = false;
  int tree_status = STATUS_OK;
  uint32_t block_size = 0;
  uint64_t volume_bytes = 0;
  uint32_t volume_blocks = 0;
  root_location primary_root;
  root_location joliet_root;
  int64_t data_offset = 0;
  int64_t data_left = 0;
  zisofs_state zisofs;
  extent_piece* current_extent = nullptr;

  iso_reader_state() = default;
  iso_reader_state(const iso_reader_state&) = delete;
  iso_reader_state& operator=(const iso_reader_state&) = delete;
  ~iso_reader_state() {
    std::unique_ptr<iso_file> p = std::move(all_files);
    while (p) p = std::move(p->all_next);
  }
};

iso_reader_state* state_of(archive_read* a) {
  return __archive_read_format_state<iso_reader_state>(a);
}

void register_file(iso_reader_state* iso, std::unique_ptr<iso_file> file) {
  file->all_next = std::move(iso->all_files);
  iso->all_files = std::move(file);
}

// ---- Dates.

// Days from 1970-01-01 to the given civil date (proleptic Gregorian),
// for any month value: months outside 1-12 carry into the year.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  year += (month - 1) >= 0 ? (month - 1) / 12 : -((12 - month) / 12);
  month = ((month - 1) % 12 + 12) % 12 + 1;
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Seconds since the epoch for broken-down UTC fields. Fields out of range
// (an hour made negative by the zone offset) carry over. Computed without the
// local time zone, which would shift summer dates by its daylight hour.
int64_t time_from_fields(int64_t year, int64_t month, int64_t day, int64_t hour,
                         int64_t minute, int64_t second) {
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
         second;
}

// The zone offset (15-minute units, signed) moves the local fields to UTC;
// offsets outside the legal range are ignored.
void apply_zone(int offset, int64_t* hour, int64_t* minute) {
  if (offset > -48 && offset < 52) {
    *hour -= offset / 4;
    *minute -= (offset % 4) * 15;
  }
}

int64_t isodate7(bytes p) {
  int64_t hour = p[3];
  int64_t minute = p[4];
  apply_zone(static_cast<signed char>(p[6]), &hour, &minute);
  return time_from_fields(1900 + p[0], p[1], p[2], hour, minute, p[5]);
}

int64_t digits(bytes p, size_t at, size_t n) {
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (p[at + i] - '0');
  return v;
}

int64_t isodate17(bytes p) {
  int64_t hour = digits(p, 8, 2);
  int64_t minute = digits(p, 10, 2);
  apply_zone(static_cast<signed char>(p[16]), &hour, &minute);
  return time_from_fields(digits(p, 0, 4), digits(p, 4, 2), digits(p, 6, 2),
                          hour, minute, digits(p, 12, 2));
}

// ---- Volume descriptors.

bool is_cd001(bytes d) {
  return std::memcmp(d.data() + vd_id, "CD001", 5) == 0;
}

// The checks the primary, supplementary and enhanced descriptors share.
bool path_tables_ok(bytes d) {
  const uint32_t volume = le32(d, vd_volume_space);
  if (le16(d, vd_block_size) == 0 || volume <= 20) return false;
  const uint32_t l_table = le32(d, vd_l_path_table);
  const uint32_t m_table = be32(d, vd_m_path_table);
  return l_table > 18 && l_table < volume && m_table > 18 && m_table < volume;
}

bool reserved_ok(bytes d) {
  return d[vd_reserved1] == 0 && all_zero(d.subspan(vd_reserved2)) &&
         d[vd_root_record] == dr_min_length;
}

bool isBootRecord(bytes d) {
  return d[vd_type] == vd_type_boot && d[vd_version] == 1;
}

bool isVolumePartition(iso_reader_state* iso, bytes d) {
  if (d[vd_type] != vd_type_partition || d[vd_version] != 1 ||
      d[vd_unused1] != 0)
    return false;
  const uint32_t location = le32(d, vd_unused2);
  return location > 16 && location < iso->volume_blocks &&
         location == be32(d, vd_unused2 + 4);
}

bool isVDSetTerminator(bytes d) {
  return d[vd_type] == vd_type_terminator && d[vd_version] == 1 &&
         all_zero(d.subspan(vd_unused1));
}

bool isPVD(iso_reader_state* iso, bytes d) {
  if (d[vd_type] != vd_type_primary || d[vd_version] != 1 ||
      d[vd_unused1] != 0 || !all_zero(d.subspan(vd_unused2, 8)) ||
      !all_zero(d.subspan(vd_escapes, 32)) || d[vd_structure_version] != 1 ||
      !path_tables_ok(d) || !reserved_ok(d))
    return false;
  iso->block_size = le16(d, vd_block_size);
  iso->volume_blocks = le32(d, vd_volume_space);
  iso->volume_bytes =
      static_cast<uint64_t>(iso->block_size) * iso->volume_blocks;
  iso->primary_root = {le32(d, vd_root_location), le32(d, vd_root_size)};
  return true;
}

bool isSVD(bytes d) {
  return d[vd_type] == vd_type_supplementary &&
         all_zero(d.subspan(vd_unused2, 8)) && d[vd_structure_version] == 1 &&
         path_tables_ok(d) && reserved_ok(d);
}

bool isEVD(bytes d) {
  return d[vd_type] == vd_type_supplementary && d[vd_version] == 2 &&
         d[vd_unused1] == 0 && all_zero(d.subspan(vd_unused2, 8)) &&
         all_zero(d.subspan(vd_escapes, 32)) && d[vd_structure_version] == 2 &&
         path_tables_ok(d) && reserved_ok(d);
}

bool isJolietSVD(iso_reader_state* iso, bytes d) {
  if (!isSVD(d) || d[vd_escapes] != 0x25 || d[vd_escapes + 1] != 0x2F)
    return false;
  int level = 0;
  switch (d[vd_escapes + 2]) {
  case 0x40: level = 1; break;
  case 0x43: level = 2; break;
  case 0x45: level = 3; break;
  default: return false;
  }
  iso->joliet_level = level;
  iso->block_size = le16(d, vd_block_size);
  iso->volume_blocks = le32(d, vd_volume_space);
  iso->volume_bytes =
      static_cast<uint64_t>(iso->block_size) * iso->volume_blocks;
  iso->joliet_root = {le32(d, vd_root_location), le32(d, vd_root_size)};
  return true;
}

int archive_read_format_iso9660_bid(archive_read* a) {
  iso_reader_state* iso = state_of(a);
  ssize_t avail = 0;
  const auto* p = static_cast<const unsigned char*>(
      __archive_read_ahead(a, bid_window, &avail));
  if (p == nullptr) return -1;
  bytes window(p, static_cast<size_t>(avail));
  size_t at = system_area_size;
  bool terminated = false;
  while (window.size() - at > descriptor_size) {
    bytes d = window.subspan(at, descriptor_size);
    if ((d[vd_type] >= 4 && d[vd_type] <= 254) || !is_cd001(d)) return 0;
    if ((iso->primary_root.location == 0 && isPVD(iso, d)) ||
        (iso->joliet_root.location == 0 && isJolietSVD(iso, d)) ||
        isBootRecord(d) || isEVD(d) || isSVD(d) || isVolumePartition(iso, d)) {
      at += descriptor_size;
      continue;
    }
    if (!isVDSetTerminator(d)) return 0;
    terminated = true;
    break;
  }
  return terminated && iso->primary_root.location > 16 ? iso9660_bid_score : 0;
}

// ---- Options.

int archive_read_format_iso9660_options(archive_read* a, const char* key,
                                        const char* value) {
  iso_reader_state* iso = state_of(a);
  const std::string_view k(key);
  if (k == "joliet") {
    const bool off = value == nullptr || std::strcmp(value, "off") == 0 ||
                     std::strcmp(value, "ignore") == 0 ||
                     std::strcmp(value, "disable") == 0 ||
                     std::strcmp(value, "0") == 0;
    iso->joliet_wanted = !off;
    return STATUS_OK;
  }
  if (k == "rockridge" || k == "Rockridge") {
    iso->rockridge_wanted = value != nullptr;
    return STATUS_OK;
  }
  return STATUS_WARN;
}

// ---- Names.

// The path of `file`: its ancestors' names joined by "/", the root being
// ".". Written back to front into `out` after measuring, so no recursion and
// no temporary strings. False when the tree is implausibly deep.
bool build_pathname(archive_string* out, const iso_file* file) {
  size_t length = file->name.empty() ? 1 : file->name.used;
  int depth = 0;
  for (const iso_file* p = file->parent; p != nullptr && !p->name.empty();
       p = p->parent) {
    if (++depth > path_depth_limit) return false;
    length += p->name.used + 1;
  }
  out->clear();
  if (__archive_string_ensure(out, length + 1) == nullptr)
    __archive_errx(1, "Out of memory");
  size_t at = length;
  out->bytes[at] = '\0';
  auto put = [&](std::string_view v) {
    at -= v.size();
    std::memcpy(out->bytes + at, v.data(), v.size());
  };
  put(file->name.empty() ? std::string_view(".") : file->name.view());
  for (const iso_file* p = file->parent; p != nullptr && !p->name.empty();
       p = p->parent) {
    put("/");
    put(p->name.view());
  }
  out->used = length;
  return true;
}

// ---- SUSP and Rock Ridge.

int register_CE(archive_read* a, iso_reader_state* iso, iso_file* file,
                bytes data) {
  const uint64_t offset =
      static_cast<uint64_t>(le32(data, 0)) * iso->block_size;
  const uint64_t area_offset = le32(data, 8);
  const uint64_t area_size = le32(data, 16);
  file->continuation_offset = area_offset;
  file->continuation_size = area_size;
  // Areas behind the reader cannot be reached any more; one inside a
  // regular file's data would be handed out as data too. An empty file has
  // no data, whatever location its record gives.
  if ((file->is_regular() && file->extent_size != 0 &&
       offset >= file->extent_offset) ||
      offset < std::max(iso->position, iso->directory_end)) {
    archive_set_error(a, ERR_GENERIC,
                      "Invalid location in SUSP \"CE\" extension");
    return STATUS_FATAL;
  }
  iso->continuation_queue.push({offset, file, area_offset, area_size});
  return STATUS_OK;
}

void parse_rockridge_NM1(iso_file* file, bytes data) {
  if (!file->name_open) file->name.clear();
  file->name_open = false;
  if (data.empty()) return;
  switch (data[0]) {
  case 0:
    if (data.size() > 1)
      __archive_strncat(&file->name, data.data() + 1, data.size() - 1);
    break;
  case 1:
    if (data.size() > 1)
      __archive_strncat(&file->name, data.data() + 1, data.size() - 1);
    file->name_open = true;
    break;
  case 2: archive_strcat(&file->name, "."); break;
  case 4: archive_strcat(&file->name, ".."); break;
  default: break;
  }
}

void parse_rockridge_SL1(iso_file* file, bytes data) {
  const bool continues = file->symlink_open && !file->symlink.empty();
  if (!continues) {
    file->symlink.clear();
    file->symlink_needs_separator = false;
  }
  file->symlink_open = false;
  if (data.empty()) return;
  switch (data[0]) {
  case 0: break;
  case 1: file->symlink_open = true; break;
  default: return;
  }
  data = data.subspan(1);
  const char* separator = file->symlink_needs_separator ? "/" : "";
  while (data.size() >= 2) {
    const unsigned char flag = data[0];
    const size_t length = data[1];
    archive_strcat(&file->symlink, separator);
    switch (flag) {
    case 0x00:
    case 0x01:
      if (data.size() - 2 < length) return;
      __archive_strncat(&file->symlink, data.data() + 2, length);
      separator = flag == 0x00 ? "/" : "";
      break;
    case 0x02:
      archive_strcat(&file->symlink, ".");
      separator = "/";
      break;
    case 0x04:
      archive_strcat(&file->symlink, "..");
      separator = "/";
      break;
    case 0x08:
      archive_strcat(&file->symlink, "/");
      separator = "";
      break;
    case 0x10:
      file->symlink.clear();
      archive_strcat(&file->symlink, "ROOT");
      separator = "/";
      break;
    case 0x20:
      archive_strcat(&file->symlink, "hostname");
      separator = "/";
      break;
    default: return;
    }
    file->symlink_needs_separator = separator[0] != '\0';
    if (data.size() - 2 < length) return;
    data = data.subspan(2 + length);
  }
}

void parse_rockridge_TF1(iso_file* file, bytes data) {
  if (data.empty()) return;
  const unsigned char flags = data[0];
  const bool long_form = (flags & 0x80) != 0;
  const size_t stamp = long_form ? 17 : 7;
  data = data.subspan(1);
  auto take = [&](unsigned bit, int64_t* field) {
    if ((flags & bit) == 0 || data.size() < stamp) return false;
    *field = long_form ? isodate17(data) : isodate7(data);
    data = data.subspan(stamp);
    return true;
  };
  if (take(0x01, &file->birthtime)) file->birth_set = true;
  take(0x02, &file->mtime);
  take(0x04, &file->atime);
  take(0x08, &file->ctime);
}

void parse_rockridge_ZF1(iso_file* file, bytes data) {
  if (data.size() != 12 || data[0] != 'p' || data[1] != 'z') return;
  file->zisofs_on = true;
  file->zisofs_log2_block = data[3];
  file->zisofs_size = le32(data, 4);
}

bool signature_letter(unsigned char c) { return c >= 'A' && c <= 'Z'; }

// Walks the SUSP entries of one system use or continuation area. Malformed
// entries end the walk without a word: writers pad areas in varied ways.
int parse_rockridge(archive_read* a, iso_reader_state* iso, iso_file* file,
                    bytes area) {
  while (area.size() >= 4 && signature_letter(area[0]) &&
         signature_letter(area[1]) && area[2] >= 4 && area[2] <= area.size()) {
    const size_t length = area[2];
    const bool v1 = area[3] == 1;
    const bytes data = area.subspan(4, length - 4);
    const std::string_view sig(reinterpret_cast<const char*>(area.data()), 2);
    if (v1) {
      if (sig == "CE") {
        if (data.size() == 24 && register_CE(a, iso, file, data) != STATUS_OK)
          return STATUS_FATAL;
      } else if (sig == "CL") {
        if (data.size() == 8) {
          file->child_link =
              static_cast<uint64_t>(le32(data, 0)) * iso->block_size;
          iso->rockridge_seen = true;
        }
      } else if (sig == "NM") {
        parse_rockridge_NM1(file, data);
        iso->rockridge_seen = true;
      } else if (sig == "PN") {
        if (data.size() == 16) {
          file->rdev =
              static_cast<uint64_t>(le32(data, 0)) << 32 | le32(data, 8);
          iso->rockridge_seen = true;
        }
      } else if (sig == "PX") {
        if (data.size() >= 8) file->mode = le32(data, 0);
        if (data.size() >= 16) file->link_count = le32(data, 8);
        if (data.size() >= 24) file->uid = le32(data, 16);
        if (data.size() >= 32) file->gid = le32(data, 24);
        if (data.size() >= 40) file->serial = le32(data, 32);
        iso->rockridge_seen = true;
      } else if (sig == "RE") {
        file->relocated = true;
        iso->rockridge_seen = true;
      } else if (sig == "SL") {
        parse_rockridge_SL1(file, data);
        iso->rockridge_seen = true;
      } else if (sig == "ST") {
        if (data.empty()) {
          iso->susp_seen = false;
          iso->rockridge_seen = false;
          return STATUS_OK;
        }
      } else if (sig == "TF") {
        parse_rockridge_TF1(file, data);
        iso->rockridge_seen = true;
      } else if (sig == "ZF") {
        parse_rockridge_ZF1(file, data);
      }
    }
    area = area.subspan(length);
  }
  return STATUS_OK;
}

// Parses the continuation areas whose block starts at the current position,
// block after block while requests line up.
int read_CE(archive_read* a, iso_reader_state* iso) {
  auto& queue = iso->continuation_queue;
  for (;;) {
    // Requests for blocks already passed were skipped over; left in the
    // queue they would hide every later one.
    while (!queue.empty() && queue.top().key < iso->position) queue.pop();
    if (queue.empty() || queue.top().key != iso->position) return STATUS_OK;
    const auto* p = static_cast<const unsigned char*>(
        __archive_read_ahead(a, iso->block_size, nullptr));
    if (p == nullptr) {
      archive_set_error(
          a, ERR_GENERIC,
          "Failed to read full block when scanning ISO9660 directory list");
      return STATUS_FATAL;
    }
    const bytes block(p, iso->block_size);
    while (!queue.empty() && queue.top().key == iso->position) {
      const continuation_request request = queue.pop();
      // An area stays inside the block it names.
      if (request.area_offset >= block.size()) continue;
      const size_t size = static_cast<size_t>(std::min<uint64_t>(
          request.area_size, block.size() - request.area_offset));
      iso->continuation_budget_used += size;
      if (iso->continuation_budget_used >
          2 * iso->position + continuation_slack) {
        archive_set_error(a, ERR_GENERIC,
                          "Invalid location in SUSP \"CE\" extension");
        return STATUS_FATAL;
      }
      if (parse_rockridge(
              a, iso, request.file,
              block.subspan(static_cast<size_t>(request.area_offset), size)) !=
          STATUS_OK)
        return STATUS_FATAL;
    }
    __archive_read_consume(a, iso->block_size);
    iso->position += iso->block_size;
  }
}

// ---- Directory records.

// One directory record into a new file record owned by all_files; nullptr
// (message recorded) when the record is malformed.
iso_file* parse_file_info(archive_read* a, iso_reader_state* iso,
                          iso_file* parent, bytes record) {
  const size_t length = record.empty() ? 0 : record[dr_length];
  if (length < dr_min_length || length > record.size()) {
    archive_set_error(a, ERR_GENERIC, "Invalid length of directory record");
    return nullptr;
  }
  record = record.first(length);
  const size_t name_length = record[dr_name_length];
  if (name_length == 0 || name_length > length - dr_name) {
    archive_set_error(a, ERR_GENERIC, "Invalid length of file identifier");
    return nullptr;
  }
  const auto location = static_cast<int32_t>(le32(record, dr_location));
  // An empty extent may sit at the very end: unpadded genisoimage images
  // point their Rock Ridge placeholders there.
  if (location >= 0 && static_cast<uint32_t>(location) >= iso->volume_blocks &&
      le32(record, dr_size) != 0) {
    archive_set_error(a, ERR_GENERIC, "Invalid location of extent of file");
    return nullptr;
  }
  auto owned = try_make_unique<iso_file>();
  if (!owned) {
    archive_set_error(a, ENOMEM, "No memory for file entry");
    return nullptr;
  }
  iso_file* file = owned.get();
  file->parent = parent;
  file->extent_offset =
      static_cast<uint64_t>(static_cast<int64_t>(iso->block_size) * location);
  file->extent_size = le32(record, dr_size);
  file->mtime = file->atime = file->ctime =
      isodate7(record.subspan(dr_date, 7));

  size_t use_start = dr_name + name_length + (name_length % 2 == 0 ? 1 : 0);
  if (use_start > length) use_start = length;
  bytes name = record.subspan(dr_name, name_length);
  if (iso->joliet_level != 0) {
    // Big-endian UCS-2, or UTF-16 from writers that pair surrogates.
    __archive_utf8_append_utf16be(
        &file->name, name.first(std::min(name.size(), joliet_name_limit)));
  } else {
    size_t n = name.size();
    if (n > 2 && name[n - 2] == ';' && name[n - 1] == '1') n -= 2;
    if (n > 1 && name[n - 1] == '.') --n;
    const auto* nul =
        static_cast<const unsigned char*>(std::memchr(name.data(), 0, n));
    if (nul != nullptr) n = static_cast<size_t>(nul - name.data());
    __archive_string_append(&file->name,
                            reinterpret_cast<const char*>(name.data()), n);
  }

  const unsigned char flags = record[dr_flags];
  file->mode =
      (flags & dr_flag_directory) ? (AE_IFDIR | 0700) : (AE_IFREG | 0400);
  file->more_extents = (flags & dr_flag_multi_extent) != 0;
  file->serial = file->extent_size == 0 && location >= 0
                     ? -1
                     : static_cast<int64_t>(static_cast<uint32_t>(location));

  if (iso->rockridge_wanted) {
    bytes area = record.subspan(use_start);
    if (parent == nullptr && area.size() >= 7 && area[0] == 'S' &&
        area[1] == 'P' && area[2] == 7 && area[3] == 1 && area[4] == 0xBE &&
        area[5] == 0xEF) {
      iso->susp_skip = area[6];
      iso->susp_seen = true;
      area = area.subspan(7);
    }
    if (iso->susp_seen) {
      file->name_open = false;
      file->symlink_open = false;
      area = area.subspan(std::min<size_t>(iso->susp_skip, area.size()));
      // Registered first: a failure below leaves it to the state's cleanup,
      // and a queued continuation request may already point at it.
      register_file(iso, std::move(owned));
      if (parse_rockridge(a, iso, file, area) != STATUS_OK) return nullptr;
    } else {
      iso->rockridge_wanted = false;
    }
  }
  if (owned) register_file(iso, std::move(owned));

  file->link_count = 1;
  if (parent != nullptr && (flags & dr_flag_directory) && file->child_link == 0)
    ++parent->subdir_count;
  return file;
}

// ---- The ready queue.

void ready_append(iso_reader_state* iso, iso_file* file) {
  file->ready_next = nullptr;
  file->in_ready = true;
  if (iso->ready_last != nullptr)
    iso->ready_last->ready_next = file;
  else
    iso->ready_first = file;
  iso->ready_last = file;
}

void ready_insert_after(iso_reader_state* iso, iso_file* after,
                        iso_file* file) {
  file->ready_next = after->ready_next;
  file->in_ready = true;
  after->ready_next = file;
  if (iso->ready_last == after) iso->ready_last = file;
}

iso_file* ready_take(iso_reader_state* iso) {
  iso_file* file = iso->ready_first;
  if (file == nullptr) return nullptr;
  iso->ready_first = file->ready_next;
  if (iso->ready_first == nullptr) iso->ready_last = nullptr;
  file->ready_next = nullptr;
  file->in_ready = false;
  return file;
}

// ---- Traversal.

int skip_to(archive_read* a, iso_reader_state* iso, uint64_t offset) {
  if (iso->position >= offset) return STATUS_OK;
  const int64_t r =
      __archive_read_skip(a, static_cast<int64_t>(offset - iso->position));
  if (r < 0) return static_cast<int>(r);
  iso->position = offset;
  return STATUS_OK;
}

bool beyond_media(const iso_reader_state* iso, uint64_t offset, uint64_t size) {
  return offset > iso->volume_bytes || size > iso->volume_bytes - offset;
}

int read_children(archive_read* a, iso_reader_state* iso, iso_file* dir) {
  // Nothing to read, and no reason to move: its location may be anywhere.
  if (dir->extent_size == 0) return STATUS_OK;
  if (iso->position > dir->extent_offset) {
    archive_set_error(a, ERR_GENERIC,
                      "Ignoring out-of-order directory (%s) %jd > %jd",
                      dir->name.c_str(), static_cast<intmax_t>(iso->position),
                      static_cast<intmax_t>(dir->extent_offset));
    return STATUS_WARN;
  }
  if (beyond_media(iso, dir->extent_offset, dir->extent_size)) {
    archive_set_error(a, ERR_GENERIC, "Directory is beyond end-of-media: %s",
                      dir->name.c_str());
    return STATUS_WARN;
  }
  if (const int r = skip_to(a, iso, dir->extent_offset); r != STATUS_OK)
    return r;
  const uint64_t block = iso->block_size;
  const uint64_t step = (dir->extent_size + block - 1) / block * block;
  iso->directory_end = dir->extent_offset + step;
  iso_file* multi = nullptr;
  // One block at a time: memory stays one block whatever size the record
  // claims, and a claim beyond the data ends at the first missing block.
  for (uint64_t done = 0; done < step; done += block) {
    const auto* p = static_cast<const unsigned char*>(
        __archive_read_ahead(a, block, nullptr));
    if (p == nullptr) {
      archive_set_error(
          a, ERR_GENERIC,
          "Failed to read full block when scanning ISO9660 directory list");
      return STATUS_FATAL;
    }
    bytes rest(p, block);
    while (!rest.empty() && rest[0] != 0 && rest[0] <= rest.size()) {
      const bytes record = rest.first(rest[0]);
      rest = rest.subspan(rest[0]);
      if (record.size() > dr_name && record[dr_name_length] == 1 &&
          (record[dr_name] == 0 || record[dr_name] == 1))
        continue;  // "." and ".."
      iso_file* child = parse_file_info(a, iso, dir, record);
      if (child == nullptr) return STATUS_FATAL;
      if (child->child_link != 0) {
        iso->child_links.push({child->child_link, child});
      } else if (child->more_extents || multi != nullptr) {
        const bool opens = multi == nullptr;
        if (opens) multi = child;
        auto piece = try_make_unique<extent_piece>();
        if (!piece) {
          archive_set_error(a, ENOMEM, "No memory for multi extent");
          return STATUS_FATAL;
        }
        piece->piece_offset = child->extent_offset;
        piece->piece_size = child->extent_size;
        extent_piece* raw = piece.get();
        if (multi->extents_last != nullptr)
          multi->extents_last->piece_next = std::move(piece);
        else
          multi->extents = std::move(piece);
        multi->extents_last = raw;
        if (opens) {
          iso->pending.push({child->extent_offset, child});
        } else {
          multi->extent_size += child->extent_size;
          if (!child->more_extents) multi = nullptr;
        }
      } else {
        iso->pending.push({child->extent_offset, child});
      }
    }
    __archive_read_consume(a, static_cast<int64_t>(block));
    iso->position += block;
  }
  iso->directory_end = 0;
  return read_CE(a, iso) == STATUS_OK ? STATUS_OK : STATUS_FATAL;
}

// Whether `dir` is `parent` or one of its ancestors: moving `dir` under
// `parent` would then make a loop of parents.
bool is_ancestor(const iso_file* dir, const iso_file* parent) {
  int depth = 0;
  for (const iso_file* p = parent; p != nullptr; p = p->parent) {
    if (p == dir || ++depth > path_depth_limit) return true;
  }
  return false;
}

// Moves the relocated directory a CL placeholder points at under the
// placeholder's parent.
int relocate_dir(iso_reader_state* iso, iso_file* placeholder) {
  auto& dirs = iso->relocated_dirs;
  while (!dirs.empty() && dirs.top().key < placeholder->child_link)
    ready_append(iso, dirs.pop().file);
  if (dirs.empty()) return 0;
  const file_item item = dirs.pop();
  iso_file* dir = item.file;
  if (item.key != placeholder->child_link) {
    dirs.push(item);
    return 0;
  }
  iso_file* parent = placeholder->parent;
  if (is_ancestor(dir, parent)) {
    // A placeholder inside the directory it names: leave it where it is.
    ready_append(iso, dir);
    return 0;
  }
  if (dir->parent != nullptr) --dir->parent->subdir_count;
  dir->parent = parent;
  ++parent->subdir_count;
  if (parent->in_ready)
    ready_insert_after(iso, parent, dir);
  else
    ready_append(iso, dir);
  return 1;
}

int read_entries(archive_read* a, iso_reader_state* iso) {
  while (!iso->pending.empty()) {
    const file_item item = iso->pending.pop();
    iso_file* file = item.file;
    if (!file->is_directory()) {
      iso->pending.push(item);
      break;
    }
    const int r = read_children(a, iso, file);
    if (r != STATUS_OK) return r;
    const std::string_view name = file->name.view();
    if (iso->rockridge_seen && file->parent != nullptr &&
        file->parent->parent == nullptr && iso->moved_dir == nullptr &&
        (name == "rr_moved" || name == ".rr_moved")) {
      iso->moved_dir = file;
    } else if (file->relocated) {
      iso->relocated_dirs.push({file->extent_offset, file});
    } else {
      ready_append(iso, file);
    }
  }
  // Placeholders are followed also without an "rr_moved": xorriso can
  // relocate into the root itself.
  while (!iso->child_links.empty())
    relocate_dir(iso, iso->child_links.pop().file);
  if (iso_file* moved = iso->moved_dir; moved != nullptr) {
    if (moved->subdir_count == 0) {
      if (moved->parent != nullptr) --moved->parent->subdir_count;
    } else {
      ready_append(iso, moved);
    }
  }
  // Relocated directories no placeholder claimed stay where they are.
  while (!iso->relocated_dirs.empty())
    ready_append(iso, iso->relocated_dirs.pop().file);
  return STATUS_OK;
}

// The next record to hand out: directories from `ready` (each after its
// parent), then files in extent order with hard-link groups gathered.
iso_file* next_cache_entry(iso_reader_state* iso) {
  if (iso->ready_first != nullptr) {
    iso_file* file = ready_take(iso);
    // A directory whose parent comes later waits right behind it. A parent
    // that is not queued at all is never handed out: go on without it.
    while (file->parent != nullptr && !file->parent->emitted &&
           file->parent->in_ready) {
      ready_insert_after(iso, file->parent, file);
      file = ready_take(iso);
    }
    return file;
  }
  if (iso->pending.empty()) return nullptr;
  iso_file* file = iso->pending.pop().file;
  if (!file->is_regular() || file->serial == -1) return file;

  iso_file* empties_first = nullptr;
  iso_file* empties_last = nullptr;
  auto keep = [&](iso_file* f, int* count) {
    if (f->serial == -1) {
      f->ready_next = nullptr;
      if (empties_last != nullptr)
        empties_last->ready_next = f;
      else
        empties_first = f;
      empties_last = f;
    } else {
      ready_append(iso, f);
      ++*count;
    }
  };
  int count = 0;
  const int64_t serial = file->serial;
  while (!iso->pending.empty() && (iso->pending.top().file->serial == -1 ||
                                   iso->pending.top().file->serial == serial)) {
    keep(file, &count);
    file = iso->pending.pop().file;
  }
  // Nothing joined it (the first record met always counts).
  if (count == 0) return file;
  keep(file, &count);
  if (count > 1)
    for (iso_file* f = iso->ready_first; f != nullptr; f = f->ready_next)
      f->link_count = static_cast<uint32_t>(count);
  for (iso_file* e = empties_first; e != nullptr;) {
    iso_file* next = e->ready_next;
    ready_append(iso, e);
    e = next;
  }
  return ready_take(iso);
}

// ---- Setting up the tree.

// Parses the first record of a root directory: the root's own record.
iso_file* read_root(archive_read* a, iso_reader_state* iso,
                    root_location root) {
  const size_t want =
      std::max<size_t>(1, std::min<size_t>(root.size, iso->block_size));
  ssize_t avail = 0;
  const auto* p =
      static_cast<const unsigned char*>(__archive_read_ahead(a, want, &avail));
  if (p == nullptr) {
    archive_set_error(
        a, ERR_GENERIC,
        "Failed to read full block when scanning ISO9660 directory list");
    return nullptr;
  }
  // The root's identifier is the byte 0x00, never a UCS-2 name.
  const int level = iso->joliet_level;
  iso->joliet_level = 0;
  iso_file* root_file = parse_file_info(a, iso, nullptr, bytes(p, want));
  iso->joliet_level = level;
  return root_file;
}

int setup_tree(archive_read* a, iso_reader_state* iso) {
  if (!iso->joliet_wanted) iso->joliet_level = 0;
  bool joliet = iso->joliet_level != 0 &&
                iso->primary_root.location > iso->joliet_root.location;
  root_location root = joliet ? iso->joliet_root : iso->primary_root;
  const int64_t skipped =
      __archive_read_skip(a, static_cast<int64_t>(sector_size * root.location));
  if (skipped < 0) return static_cast<int>(skipped);
  iso->position = static_cast<uint64_t>(skipped);
  iso_file* root_file = read_root(a, iso, root);
  if (root_file == nullptr) return STATUS_FATAL;
  if (!joliet && iso->joliet_level != 0) {
    if (iso->rockridge_seen) {
      iso->joliet_level = 0;  // Rock Ridge names win over Joliet names
    } else {
      const uint64_t target = sector_size * iso->joliet_root.location;
      if (const int r = skip_to(a, iso, target); r != STATUS_OK) return r;
      root_file = read_root(a, iso, iso->joliet_root);
      if (root_file == nullptr) return STATUS_FATAL;
    }
  }
  iso->pending.push({root_file->extent_offset, root_file});
  if (iso->rockridge_seen) {
    a->format_code = FMT_ISO9660_RR;
    a->format_description = "ISO9660 with Rockridge extensions";
  }
  return read_entries(a, iso);
}

// ---- Headers.

void reset_zisofs(zisofs_state* z, const iso_file* file) {
  z->active = file->zisofs_on;
  if (!z->active) return;
  z->primed = false;
  z->header_checked = false;
  z->log2_block = file->zisofs_log2_block;
  z->full_size = file->zisofs_size;
  z->consumed = 0;
  z->header_have = 0;
  z->pointers_have = 0;
  z->block_left = 0;
  z->in_block = false;
  z->stream_ended = false;
}

int archive_read_format_iso9660_read_header(archive_read* a,
                                            archive_entry* entry) {
  iso_reader_state* iso = state_of(a);
  if (a->format_code == 0) {
    a->format_code = FMT_ISO9660;
    a->format_description = "ISO9660";
  }
  if (!iso->tree_ready) {
    iso->tree_ready = true;
    const int r = setup_tree(a, iso);
    if (r == STATUS_FATAL) return r;
    if (r != STATUS_OK) iso->tree_status = r;
  }
  const int status = iso->tree_status;
  iso->tree_status = STATUS_OK;

  // Whatever is decided below, no stale zisofs or extent state may carry
  // over from the previous entry.
  iso->zisofs.active = false;
  iso->current_extent = nullptr;
  iso->data_left = 0;
  iso->data_offset = 0;

  iso_file* file = next_cache_entry(iso);
  if (file == nullptr) return STATUS_EOF;
  if (file->extent_size == 0) file->extent_offset = iso->position;

  // Checked before skipping: a hostile extent must not send the reader past
  // the end of the media, or the whole image would be lost with it.
  bool outside = beyond_media(iso, file->extent_offset, file->extent_size);
  for (const extent_piece* p = file->extents.get(); p != nullptr && !outside;
       p = p->piece_next.get())
    outside = beyond_media(iso, p->piece_offset, p->piece_size);
  if (outside) {
    archive_set_error(a, ERR_GENERIC, "File is beyond end-of-media: %s",
                      file->name.c_str());
    return STATUS_WARN;
  }
  if (const int r = skip_to(a, iso, file->extent_offset); r != STATUS_OK)
    return r;
  iso->data_left = static_cast<int64_t>(file->extent_size);

  archive_entry_set_mode(entry, file->mode);
  archive_entry_set_uid(entry, file->uid);
  archive_entry_set_gid(entry, file->gid);
  archive_entry_set_nlink(entry, file->link_count);
  if (file->birth_set)
    archive_entry_set_birthtime(entry, file->birthtime, 0);
  else
    archive_entry_unset_birthtime(entry);
  archive_entry_set_mtime(entry, file->mtime, 0);
  archive_entry_set_ctime(entry, file->ctime, 0);
  archive_entry_set_atime(entry, file->atime, 0);
  // libisofs (xorriso) stores the whole device number in the low half;
  // mkisofs and genisoimage store the major number in the high half and the
  // minor in the low one.
  if (const uint32_t high = static_cast<uint32_t>(file->rdev >> 32);
      high != 0) {
    archive_entry_set_rdevmajor(entry, high);
    archive_entry_set_rdevminor(entry, static_cast<uint32_t>(file->rdev));
  } else {
    archive_entry_set_rdev(entry, static_cast<dev_t>(file->rdev & 0xffffffffu));
  }
  archive_entry_set_size(entry, iso->data_left);
  if (!build_pathname(&iso->path_text, file)) {
    archive_set_error(a, ERR_GENERIC, "Directory tree is too deep: %s",
                      file->name.c_str());
    return STATUS_FATAL;
  }
  archive_entry_copy_pathname(entry, iso->path_text.c_str());
  if (!file->symlink.empty())
    archive_entry_copy_symlink(entry, file->symlink.c_str());

  if (file->serial != -1 && file->serial == iso->last_serial) {
    archive_entry_copy_hardlink(entry, iso->last_path.c_str());
    archive_entry_unset_size(entry);
    iso->data_left = 0;
    return STATUS_OK;
  }
  if (!file->is_directory() && file->extent_offset < iso->position) {
    archive_set_error(
        a, ERR_GENERIC, "Ignoring out-of-order file @%jx (%s) %jd < %jd",
        static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(file)),
        iso->path_text.c_str(), static_cast<intmax_t>(file->extent_offset),
        static_cast<intmax_t>(iso->position));
    iso->data_left = 0;
    return STATUS_WARN;
  }
  reset_zisofs(&iso->zisofs, file);
  if (iso->zisofs.active)
    archive_entry_set_size(entry, static_cast<int64_t>(iso->zisofs.full_size));
  // Only regular files start a hard-link group: a directory that shares
  // its location with a file must not make the file a link to it.
  if (file->is_regular()) {
    iso->last_serial = file->serial;
    __archive_string_copy(&iso->last_path, &iso->path_text);
  }

  iso->current_extent = file->extents.get();
  if (iso->current_extent != nullptr)
    iso->data_left = static_cast<int64_t>(iso->current_extent->piece_size);
  if (file->is_directory()) {
    archive_entry_set_nlink(
        entry, 2 + static_cast<unsigned>(std::max(0, file->subdir_count)));
    iso->data_left = 0;
    file->emitted = true;
  }
  return status;
}

// ---- Data.

// Moves to the next extent of a multi-extent file once the current one is
// used up. STATUS_EOF when there is none, STATUS_WARN when it lies behind.
int next_extent(archive_read* a, iso_reader_state* iso) {
  if (iso->current_extent != nullptr)
    iso->current_extent = iso->current_extent->piece_next.get();
  extent_piece* piece = iso->current_extent;
  if (piece == nullptr) return STATUS_EOF;
  if (iso->position > piece->piece_offset) {
    archive_set_error(
        a, ERR_GENERIC, "Ignoring out-of-order file (%s) %jd < %jd",
        iso->path_text.c_str(), static_cast<intmax_t>(piece->piece_offset),
        static_cast<intmax_t>(iso->position));
    return STATUS_WARN;
  }
  if (const int r = skip_to(a, iso, piece->piece_offset); r != STATUS_OK)
    return r;
  iso->data_left = static_cast<int64_t>(piece->piece_size);
  return STATUS_OK;
}

// Takes `n` bytes of the current extent.
void take(archive_read* a, iso_reader_state* iso, size_t n) {
  __archive_read_consume(a, static_cast<int64_t>(n));
  iso->position += n;
  iso->data_left -= static_cast<int64_t>(n);
}

int zisofs_fail(archive_read* a, int error, const char* message) {
  archive_set_error(a, error, "%s", message);
  return STATUS_FATAL;
}

// Compressed bytes of the file at the current position: a pointer with
// *avail bytes (at most what is left of the file), or nullptr after
// recording why there are none.
const unsigned char* zisofs_input(archive_read* a, iso_reader_state* iso,
                                  size_t* avail, int* status) {
  while (iso->data_left <= 0) {
    const int r = next_extent(a, iso);
    if (r == STATUS_EOF) break;
    if (r != STATUS_OK) {
      *status = r;
      return nullptr;
    }
  }
  ssize_t got = 0;
  const auto* p =
      iso->data_left > 0
          ? static_cast<const unsigned char*>(__archive_read_ahead(a, 1, &got))
          : nullptr;
  if (p == nullptr) {
    *status = zisofs_fail(a, ERR_BAD_FORMAT, "Truncated zisofs file body");
    return nullptr;
  }
  *avail = static_cast<size_t>(std::min<int64_t>(got, iso->data_left));
  return p;
}

// Reads the header and the block pointers; they may arrive in pieces.
int zisofs_prime(archive_read* a, iso_reader_state* iso) {
  zisofs_state& z = iso->zisofs;
  if (z.log2_block < zisofs_min_log2 || z.log2_block > zisofs_max_log2)
    return zisofs_fail(a, ERR_BAD_FORMAT, "Illegal zisofs file body");
  z.block_bytes = size_t{1} << z.log2_block;
  const uint64_t blocks = (z.full_size + z.block_bytes - 1) >> z.log2_block;
  const size_t table = static_cast<size_t>(4 * (blocks + 1));
  if (z.pointers_capacity < table) {
    const size_t capacity = (table / 1024 + 1) * 1024;
    z.pointers = try_make_buffer(capacity);
    if (!z.pointers) {
      z.pointers_capacity = 0;
      return zisofs_fail(a, ENOMEM, "No memory for zisofs decompression");
    }
    z.pointers_capacity = capacity;
  }
  z.pointers_size = table;
  if (z.out_buffer_size < z.block_bytes) {
    z.out_buffer = try_make_buffer(z.block_bytes);
    if (!z.out_buffer) {
      z.out_buffer_size = 0;
      return zisofs_fail(a, ENOMEM, "No memory for zisofs decompression");
    }
    z.out_buffer_size = z.block_bytes;
  }
  while (z.pointers_have < z.pointers_size) {
    size_t avail = 0;
    int status = STATUS_OK;
    const unsigned char* p = zisofs_input(a, iso, &avail, &status);
    if (p == nullptr) return status;
    size_t used = 0;
    if (z.header_have < zisofs_header_size) {
      used = std::min(avail, zisofs_header_size - z.header_have);
      std::memcpy(z.header + z.header_have, p, used);
      z.header_have += used;
    }
    if (z.header_have == zisofs_header_size && !z.header_checked) {
      const bytes h(z.header, zisofs_header_size);
      if (std::memcmp(z.header, zisofs_magic, sizeof zisofs_magic) != 0 ||
          le32(h, 8) != z.full_size || h[12] != 4 || h[13] != z.log2_block)
        return zisofs_fail(a, ERR_BAD_FORMAT, "Illegal zisofs file body");
      z.header_checked = true;
    }
    if (z.header_checked) {
      const size_t n =
          std::min(avail - used, z.pointers_size - z.pointers_have);
      std::memcpy(z.pointers.get() + z.pointers_have, p + used, n);
      z.pointers_have += n;
      used += n;
    }
    take(a, iso, used);
    z.consumed += static_cast<uint32_t>(used);
  }
  z.pointer_index = 0;
  z.block_left = 0;
  z.in_block = false;
  z.primed = true;
  return STATUS_OK;
}

int zisofs_start_block(archive_read* a, zisofs_state& z) {
  if (z.pointer_index + 4 >= z.pointers_size)
    return zisofs_fail(a, ERR_BAD_FORMAT, "Illegal zisofs block pointers");
  const bytes table(z.pointers.get(), z.pointers_size);
  const uint32_t start = le32(table, z.pointer_index);
  const uint32_t end = le32(table, z.pointer_index + 4);
  if (start != z.consumed)
    return zisofs_fail(a, ERR_BAD_FORMAT,
                       "Illegal zisofs block pointers(cannot seek)");
  if (end < start)
    return zisofs_fail(a, ERR_BAD_FORMAT, "Illegal zisofs block pointers");
  z.block_left = end - start;
  z.pointer_index += 4;
  z.stream_ended = false;
  if (z.inflater) {
    if (inflateReset(z.inflater.get()) != Z_OK)
      return zisofs_fail(a, ERR_GENERIC,
                         "Can't initialize zisofs decompression.");
  } else {
    auto stream = try_make_unique<z_stream>();
    if (!stream || inflateInit(stream.get()) != Z_OK)
      return zisofs_fail(a, ERR_GENERIC,
                         "Can't initialize zisofs decompression.");
    z.inflater.reset(stream.release());
  }
  z.in_block = z.block_left > 0;
  return STATUS_OK;
}

// Hands out the decompressed data of a zisofs file one block (or part of a
// block) per call. The data end exactly at the size the file announced:
// blocks of zeros need no input, so they are produced also after the last
// compressed byte, and the last block is cut to what the size leaves.
int zisofs_read_data(archive_read* a, iso_reader_state* iso, const void** buff,
                     size_t* size, int64_t* offset) {
  zisofs_state& z = iso->zisofs;
  *buff = nullptr;
  *size = 0;
  *offset = iso->data_offset;
  const uint64_t produced_so_far = static_cast<uint64_t>(iso->data_offset);
  if (produced_so_far >= z.full_size) return STATUS_EOF;
  if (!z.primed) {
    if (const int r = zisofs_prime(a, iso); r != STATUS_OK) return r;
  }
  if (!z.in_block) {
    if (const int r = zisofs_start_block(a, z); r != STATUS_OK) return r;
  }
  const size_t room = static_cast<size_t>(
      std::min<uint64_t>(z.full_size - produced_so_far, z.block_bytes));
  size_t produced = 0;
  if (!z.in_block) {
    std::memset(z.out_buffer.get(), 0, room);
    produced = room;
  } else {
    size_t avail = 0;
    int status = STATUS_OK;
    const unsigned char* p = zisofs_input(a, iso, &avail, &status);
    if (p == nullptr) return status;
    const size_t offered = std::min<size_t>(avail, z.block_left);
    size_t used = offered;
    if (!z.stream_ended) {
      z_stream* s = z.inflater.get();
      s->next_in = const_cast<Bytef*>(p);
      s->avail_in = static_cast<uInt>(offered);
      s->next_out = z.out_buffer.get();
      s->avail_out = static_cast<uInt>(z.block_bytes);
      const int r = inflate(s, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END) {
        archive_set_error(a, ERR_GENERIC, "zisofs decompression failed (%d)",
                          r);
        return STATUS_FATAL;
      }
      // Bytes after the end of a block's stream are dropped, not inflated
      // again and again.
      if (r == Z_STREAM_END) z.stream_ended = true;
      used = offered - s->avail_in;
      produced = std::min(z.block_bytes - s->avail_out, room);
    }
    z.block_left -= static_cast<uint32_t>(used);
    if (z.block_left == 0) z.in_block = false;
    take(a, iso, used);
    z.consumed += static_cast<uint32_t>(used);
  }
  *buff = z.out_buffer.get();
  *size = produced;
  iso->data_offset += static_cast<int64_t>(produced);
  return STATUS_OK;
}

int archive_read_format_iso9660_read_data(archive_read* a, const void** buff,
                                          size_t* size, int64_t* offset) {
  iso_reader_state* iso = state_of(a);
  if (iso->zisofs.active) return zisofs_read_data(a, iso, buff, size, offset);
  *buff = nullptr;
  *size = 0;
  *offset = iso->data_offset;
  while (iso->data_left <= 0) {
    const int r = next_extent(a, iso);
    if (r != STATUS_OK) return r;
  }
  // Blocks of up to data_block_size, even from a source that reads less at
  // a time: one copy here saves a write per source block on extraction.
  ssize_t avail = 0;
  const size_t want =
      static_cast<size_t>(std::min<int64_t>(iso->data_left, data_block_size));
  const void* p = __archive_read_ahead(a, want, &avail);
  if (p == nullptr && avail > 0) p = __archive_read_ahead(a, 1, &avail);
  if (p == nullptr) {
    if (avail == 0) archive_set_error(a, ERR_GENERIC, "Truncated input file");
    return STATUS_FATAL;
  }
  const auto n = static_cast<size_t>(std::min<int64_t>(avail, iso->data_left));
  *buff = p;
  *size = n;
  iso->data_offset += static_cast<int64_t>(n);
  take(a, iso, n);
  return STATUS_OK;
}

// The next header call skips forward to the next extent.
int archive_read_format_iso9660_read_data_skip(archive_read*) {
  return STATUS_OK;
}

int archive_read_format_iso9660_cleanup(archive_read* a) {
  iso_reader_state* iso = state_of(a);
  if (iso == nullptr || !iso->zisofs.inflater) return STATUS_OK;
  z_stream* stream = iso->zisofs.inflater.release();
  const int r = inflateEnd(stream);
  std::default_delete<z_stream>()(stream);
  if (r != Z_OK) {
    archive_set_error(a, ERR_GENERIC, "Failed to clean up zlib decompressor");
    return STATUS_FATAL;
  }
  return STATUS_OK;
}

constexpr read_format_ops iso9660_ops = {
    .name = "iso9660",
    .bid = archive_read_format_iso9660_bid,
    .set_option = archive_read_format_iso9660_options,
    .read_header = archive_read_format_iso9660_read_header,
    .read_data = archive_read_format_iso9660_read_data,
    .skip_data = archive_read_format_iso9660_read_data_skip,
    .cleanup = archive_read_format_iso9660_cleanup,
};

}  // namespace

int archive_read_support_format_iso9660(archive* handle) {
  auto state = try_make_unique<iso_reader_state>();
  if (!state) {
    archive_set_error(handle, ENOMEM, "Can't allocate iso9660 data");
    return STATUS_FATAL;
  }
  // Registered already: STATUS_WARN, and the slot keeps its own state.
  return __archive_read_register_format(handle, &iso9660_ops, std::move(state));
}
