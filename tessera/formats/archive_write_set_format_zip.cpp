// The zip writer: one forward pass. Each entry's CRC and compressed size go
// into a data descriptor after its data, so nothing written is ever
// rewritten; the central directory is written at the end from a compact
// record per entry. Entries of 4 GiB or more, and offsets beyond 4 GiB, get
// ZIP64 records.
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_private.h"
#include "archive_string.h"
#include "archive_write_private.h"

using namespace tessera;

namespace {

constexpr uint32_t sig_local = 0x04034b50;
constexpr uint32_t sig_central = 0x02014b50;
constexpr uint32_t sig_end = 0x06054b50;
constexpr uint32_t sig_descriptor = 0x08074b50;
constexpr uint32_t sig_zip64_end = 0x06064b50;
constexpr uint32_t sig_zip64_locator = 0x07064b50;

constexpr size_t local_header_size = 30;
constexpr size_t central_header_size = 46;
constexpr size_t end_record_size = 22;
constexpr size_t zip64_end_record_size = 56;
constexpr size_t zip64_locator_size = 20;
constexpr size_t local_extra_size = 25;    // timestamp (17) + Unix ids (8)
constexpr size_t central_extra_size = 13;  // timestamp (9) + Unix ids (4)
constexpr size_t zip64_local_extra_size = 20;

constexpr uint16_t version_20 = 20;
constexpr uint16_t version_zip64 = 45;
constexpr uint16_t made_by_unix = 3 << 8;

constexpr uint16_t flag_length_at_end = 0x0008;
constexpr uint16_t flag_utf8_name = 0x0800;

constexpr int method_store = 0;
constexpr int method_deflate = 8;

// 32-bit fields hold this when the value is in a ZIP64 field instead.
constexpr uint32_t zip64_marker = 0xffffffffu;
constexpr uint16_t zip64_count_marker = 0xffffu;

constexpr size_t out_buffer_bytes = 65536;
// deflate counts its input in 32-bit units; larger writes go in pieces.
constexpr size_t deflate_chunk = size_t{1} << 30;
constexpr size_t name_limit = 0xffff;
constexpr size_t nodes_per_chunk = 512;

struct deflate_end_delete {
  void operator()(z_stream* s) const {
    deflateEnd(s);
    std::default_delete<z_stream>()(s);
  }
};
using deflate_ptr = std::unique_ptr<z_stream, deflate_end_delete>;

// What the central directory needs of one entry.
struct zip_cd_node {
  int64_t local_offset = 0;
  int64_t packed_size = 0;
  int64_t size = 0;
  uint32_t crc = 0;
  uint32_t dos_time = 0;
  uint32_t mtime = 0;
  uint32_t mode = 0;
  size_t name_offset = 0;  // in zip_write_state::names
  uint16_t name_length = 0;
  uint16_t flags = 0;
  int method = method_deflate;
  bool is_zip64 = false;  // ZIP64 local field and a 64-bit descriptor
};

// Nodes are kept in fixed blocks, so that a million entries neither move
// nor cost an allocation each.
struct node_chunk {
  std::unique_ptr<node_chunk> next;
  size_t used = 0;
  zip_cd_node nodes[nodes_per_chunk];
};

struct zip_write_state {
  unsigned char descriptor[24] = {};
  std::unique_ptr<node_chunk> cd_first;
  node_chunk* cd_last = nullptr;
  int64_t entries = 0;
  archive_string names;  // every entry's stored name, back to back

  int64_t written = 0;  // bytes handed to the output: the next offset
  int64_t body_left = 0;
  int method = method_deflate;
  zip_cd_node* current = nullptr;  // the entry whose data is being written

  deflate_ptr deflater;
  size_t out_size = out_buffer_bytes;
  std::unique_ptr<unsigned char[]> out_buffer;

  zip_write_state() = default;
  zip_write_state(const zip_write_state&) = delete;
  zip_write_state& operator=(const zip_write_state&) = delete;
  ~zip_write_state() {
    // Front to back: a long chain must not recurse through destructors.
    while (cd_first) cd_first = std::move(cd_first->next);
  }
};

zip_write_state* state_of(archive_write* a) {
  return __archive_write_format_state<zip_write_state>(a);
}

// DOS time and date of `t` in local time, time word in the low half.
// Times outside the years DOS dates can hold are clamped to the nearest end
// rather than wrapped into another century.
uint32_t dos_time(time_t t) {
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return (1u << 5 | 1u) << 16;
  if (tm.tm_year < 80) return (1u << 5 | 1u) << 16;  // 1980-01-01 00:00:00
  if (tm.tm_year > 207) {                            // 2107-12-31 23:59:58
    return (127u << 9 | 12u << 5 | 31u) << 16 | (23u << 11 | 59u << 5 | 29u);
  }
  const uint32_t date = (static_cast<uint32_t>(tm.tm_year - 80) & 0x7f) << 9 |
                        (static_cast<uint32_t>(tm.tm_mon + 1) & 0x0f) << 5 |
                        (static_cast<uint32_t>(tm.tm_mday) & 0x1f);
  const uint32_t time = (static_cast<uint32_t>(tm.tm_hour) & 0x1f) << 11 |
                        (static_cast<uint32_t>(tm.tm_min) & 0x3f) << 5 |
                        (static_cast<uint32_t>(tm.tm_sec / 2) & 0x1f);
  return date << 16 | time;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80;
  });
}

// The name as stored: ASCII as it is; any other name in UTF-8 (flagged),
// when the locale can decode it, else its bytes unchanged. A directory's name
// ends in "/".
bool zip_entry_name(archive_entry* entry, archive_string& out, bool& is_utf8) {
  const char* native = archive_entry_pathname(entry);
  const std::string_view path = native != nullptr ? native : "";
  out.clear();
  is_utf8 = false;
  if (!is_ascii(path)) {
    const wchar_t* wide = archive_entry_pathname_w(entry);
    if (wide != nullptr && __archive_strappend_w_utf8(&out, wide) != nullptr) {
      is_utf8 = true;
    } else {
      out.clear();
    }
  }
  if (!is_utf8 && __archive_string_ensure(&out, path.size() + 2) == nullptr)
    return false;
  if (!is_utf8) archive_strcat(&out, path);
  if (archive_entry_filetype(entry) == AE_IFDIR &&
      (out.empty() || out.view().back() != '/'))
    __archive_strappend_char(&out, '/');
  return true;
}

// The most a raw deflate stream of `n` input bytes can take (zlib's bound).
uint64_t deflate_bound(uint64_t n) {
  return n + (n >> 12) + (n >> 14) + (n >> 25) + 13;
}

int output(archive_write* a, zip_write_state& z, const void* p, size_t n) {
  const int r = __archive_write_output(a, p, n);
  if (r == STATUS_OK) z.written += static_cast<int64_t>(n);
  return r;
}

zip_cd_node* new_node(zip_write_state& z) {
  if (z.cd_last == nullptr || z.cd_last->used == nodes_per_chunk) {
    auto chunk = try_make_unique<node_chunk>();
    if (!chunk) return nullptr;
    node_chunk* raw = chunk.get();
    if (z.cd_last == nullptr)
      z.cd_first = std::move(chunk);
    else
      z.cd_last->next = std::move(chunk);
    z.cd_last = raw;
  }
  return &z.cd_last->nodes[z.cd_last->used++];
}

int archive_write_zip_options(archive_write* a, const char* key,
                              const char* value) {
  zip_write_state& z = *state_of(a);
  if (std::strcmp(key, "compression") == 0 && value != nullptr) {
    if (std::strcmp(value, "deflate") == 0) {
      z.method = method_deflate;
      return STATUS_OK;
    }
    if (std::strcmp(value, "store") == 0) {
      z.method = method_store;
      return STATUS_OK;
    }
  }
  return STATUS_WARN;
}

// A deflater for the next entry: made once, reset for every later entry.
bool prime_deflater(zip_write_state& z) {
  if (z.deflater) {
    if (deflateReset(z.deflater.get()) != Z_OK) return false;
  } else {
    auto fresh = try_make_unique<z_stream>();
    if (!fresh || deflateInit2(fresh.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED,
                               -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return false;
    z.deflater.reset(fresh.release());
  }
  z.deflater->next_out = z.out_buffer.get();
  z.deflater->avail_out = static_cast<uInt>(z.out_size);
  return true;
}

int archive_write_zip_header(archive_write* a, archive_entry* entry) {
  zip_write_state& z = *state_of(a);
  z.current = nullptr;
  z.body_left = 0;
  const mode_t type = archive_entry_filetype(entry);
  // A hard link would be an empty file here: zip has no link entries.
  if ((type != AE_IFREG && type != AE_IFDIR) ||
      archive_entry_hardlink(entry) != nullptr) {
    archive_set_error(a, ERR_GENERIC, "Filetype not supported");
    return STATUS_FAILED;
  }
  archive_string name;
  bool is_utf8 = false;
  if (!zip_entry_name(entry, name, is_utf8)) {
    archive_set_error(a, ENOMEM, "Can't allocate zip header data");
    return STATUS_FATAL;
  }
  // Refused before anything is written, so the archive stays whole.
  if (name.empty()) {
    archive_set_error(a, ERR_GENERIC, "Pathname cannot be empty");
    return STATUS_FAILED;
  }
  if (name.used > name_limit) {
    archive_set_error(a, ENAMETOOLONG, "Pathname too long");
    return STATUS_FAILED;
  }
  if (type == AE_IFDIR) archive_entry_set_size(entry, 0);
  const int64_t size = std::max<int64_t>(archive_entry_size(entry), 0);

  zip_cd_node* node = new_node(z);
  if (node == nullptr ||
      __archive_string_ensure(&z.names, z.names.used + name.used + 1) ==
          nullptr) {
    if (node != nullptr) --z.cd_last->used;
    archive_set_error(a, ENOMEM, "Can't allocate zip header data");
    return STATUS_FATAL;
  }
  node->name_offset = z.names.used;
  archive_strcat(&z.names, name.view());
  node->name_length = static_cast<uint16_t>(name.used);
  node->local_offset = z.written;
  node->size = size;
  node->packed_size = 0;
  node->crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
  node->method = z.method;
  node->flags = flag_length_at_end | (is_utf8 ? flag_utf8_name : 0);
  node->mode = static_cast<uint32_t>(archive_entry_mode(entry));
  node->mtime = static_cast<uint32_t>(archive_entry_mtime(entry));
  node->dos_time = dos_time(archive_entry_mtime(entry));
  const uint64_t largest = z.method == method_deflate
                               ? deflate_bound(static_cast<uint64_t>(size))
                               : static_cast<uint64_t>(size);
  node->is_zip64 = largest >= zip64_marker;
  ++z.entries;

  if (z.method == method_deflate && !prime_deflater(z)) {
    archive_set_error(a, ENOMEM, "Can't init deflate compressor");
    return STATUS_FATAL;
  }

  unsigned char
      h[local_header_size + local_extra_size + zip64_local_extra_size];
  const uint32_t size32 =
      node->is_zip64 ? zip64_marker : static_cast<uint32_t>(size);
  archive_le32enc(h, sig_local);
  archive_le16enc(h + 4, node->is_zip64 ? version_zip64 : version_20);
  archive_le16enc(h + 6, node->flags);
  archive_le16enc(h + 8, static_cast<uint16_t>(z.method));
  archive_le32enc(h + 10, node->dos_time);
  archive_le32enc(h + 14, 0);  // CRC: in the descriptor
  // A stored entry's length is known now; a reader needs it to find the end.
  archive_le32enc(h + 18, z.method == method_store ? size32
                          : node->is_zip64         ? zip64_marker
                                                   : 0);
  archive_le32enc(h + 22, size32);
  archive_le16enc(h + 26, node->name_length);
  const size_t extra =
      local_extra_size + (node->is_zip64 ? zip64_local_extra_size : 0);
  archive_le16enc(h + 28, static_cast<uint16_t>(extra));

  unsigned char* e = h + local_header_size;
  archive_le16enc(e, 0x5455);
  archive_le16enc(e + 2, 13);
  e[4] = 7;  // mtime, atime and ctime follow
  archive_le32enc(e + 5, node->mtime);
  archive_le32enc(e + 9, static_cast<uint32_t>(archive_entry_atime(entry)));
  archive_le32enc(e + 13, static_cast<uint32_t>(archive_entry_ctime(entry)));
  archive_le16enc(e + 17, 0x7855);
  archive_le16enc(e + 19, 4);
  archive_le16enc(e + 21, static_cast<uint16_t>(archive_entry_uid(entry)));
  archive_le16enc(e + 23, static_cast<uint16_t>(archive_entry_gid(entry)));
  if (node->is_zip64) {
    unsigned char* x = e + local_extra_size;
    archive_le16enc(x, 0x0001);
    archive_le16enc(x + 2, 16);
    archive_le64enc(x + 4, static_cast<uint64_t>(size));
    archive_le64enc(x + 12,
                    z.method == method_store ? static_cast<uint64_t>(size) : 0);
  }

  if (output(a, z, h, local_header_size) != STATUS_OK ||
      output(a, z, name.bytes, name.used) != STATUS_OK ||
      output(a, z, e, extra) != STATUS_OK)
    return STATUS_FATAL;
  z.current = node;
  z.body_left = size;
  return STATUS_OK;
}

// Writes the deflater's full output buffer and makes it free again.
int flush_out_buffer(archive_write* a, zip_write_state& z, size_t n) {
  const int r = output(a, z, z.out_buffer.get(), n);
  if (r != STATUS_OK) return r;
  z.current->packed_size += static_cast<int64_t>(n);
  z.deflater->next_out = z.out_buffer.get();
  z.deflater->avail_out = static_cast<uInt>(z.out_size);
  return STATUS_OK;
}

int deflate_bytes(archive_write* a, zip_write_state& z, const unsigned char* p,
                  size_t length) {
  z_stream& s = *z.deflater;
  while (length > 0) {
    const size_t n = std::min(length, deflate_chunk);
    s.next_in = const_cast<Bytef*>(p);  // zlib never writes its input
    s.avail_in = static_cast<uInt>(n);
    while (s.avail_in > 0) {
      if (deflate(&s, Z_NO_FLUSH) == Z_STREAM_ERROR) return STATUS_FATAL;
      if (s.avail_out == 0) {
        const int r = flush_out_buffer(a, z, z.out_size);
        if (r != STATUS_OK) return r;
      }
    }
    p += n;
    length -= n;
  }
  return STATUS_OK;
}

ssize_t archive_write_zip_data(archive_write* a, const void* buffer,
                               size_t length) {
  zip_write_state& z = *state_of(a);
  if (z.current == nullptr || z.body_left <= 0) return 0;
  // Bytes beyond the declared size are dropped: the header has been written.
  const size_t s = static_cast<size_t>(
      std::min<uint64_t>(length, static_cast<uint64_t>(z.body_left)));
  if (s == 0) return 0;
  const auto* p = static_cast<const unsigned char*>(buffer);
  if (z.current->method == method_store) {
    const int r = output(a, z, p, s);
    if (r != STATUS_OK) return r;
    z.current->packed_size += static_cast<int64_t>(s);
  } else if (z.current->method == method_deflate) {
    const int r = deflate_bytes(a, z, p, s);
    if (r != STATUS_OK) return r;
  } else {
    archive_set_error(a, ERR_GENERIC, "Invalid ZIP compression type");
    return STATUS_FATAL;
  }
  z.body_left -= static_cast<int64_t>(s);
  z.current->crc = static_cast<uint32_t>(crc32_z(z.current->crc, p, s));
  return static_cast<ssize_t>(s);
}

int archive_write_zip_finish_entry(archive_write* a) {
  zip_write_state& z = *state_of(a);
  zip_cd_node* node = z.current;
  if (node == nullptr) return STATUS_OK;  // the header was refused
  // A body shorter than declared is filled with zeros, so that the sizes
  // the local header already gave stay true.
  while (z.body_left > 0) {
    const size_t n =
        static_cast<size_t>(std::min<int64_t>(z.body_left, a->zero_block_size));
    const ssize_t r = archive_write_zip_data(a, a->zero_block.get(), n);
    if (r <= 0) return r < 0 ? static_cast<int>(r) : STATUS_FATAL;
  }
  if (node->method == method_deflate) {
    z_stream& s = *z.deflater;
    s.next_in = nullptr;
    s.avail_in = 0;
    for (;;) {
      const int r = deflate(&s, Z_FINISH);
      if (r != Z_OK && r != Z_STREAM_END) return STATUS_FATAL;
      const size_t produced = z.out_size - s.avail_out;
      if (produced > 0) {
        const int w = flush_out_buffer(a, z, produced);
        if (w != STATUS_OK) return w;
      }
      if (r == Z_STREAM_END) break;
    }
  }
  unsigned char* d = z.descriptor;
  archive_le32enc(d, sig_descriptor);
  archive_le32enc(d + 4, node->crc);
  size_t length = 16;
  if (node->is_zip64) {
    archive_le64enc(d + 8, static_cast<uint64_t>(node->packed_size));
    archive_le64enc(d + 16, static_cast<uint64_t>(node->size));
    length = 24;
  } else {
    archive_le32enc(d + 8, static_cast<uint32_t>(node->packed_size));
    archive_le32enc(d + 12, static_cast<uint32_t>(node->size));
  }
  z.current = nullptr;
  return output(a, z, d, length) == STATUS_OK ? STATUS_OK : STATUS_FATAL;
}

int write_central_header(archive_write* a, zip_write_state& z,
                         const zip_cd_node& n) {
  // Every value a 32-bit field cannot hold moves to the ZIP64 field, in
  // this order; an entry written with ZIP64 sizes keeps both there.
  const bool big_sizes =
      n.is_zip64 || n.size >= zip64_marker || n.packed_size >= zip64_marker;
  const bool big_offset = n.local_offset >= zip64_marker;
  unsigned char x[4 + 24];
  size_t x_len = 0;
  if (big_sizes || big_offset) {
    x_len = 4;
    if (big_sizes) {
      archive_le64enc(x + x_len, static_cast<uint64_t>(n.size));
      archive_le64enc(x + x_len + 8, static_cast<uint64_t>(n.packed_size));
      x_len += 16;
    }
    if (big_offset) {
      archive_le64enc(x + x_len, static_cast<uint64_t>(n.local_offset));
      x_len += 8;
    }
    archive_le16enc(x, 0x0001);
    archive_le16enc(x + 2, static_cast<uint16_t>(x_len - 4));
  }
  const uint16_t needed = x_len > 0 ? version_zip64 : version_20;

  unsigned char h[central_header_size];
  archive_le32enc(h, sig_central);
  archive_le16enc(h + 4, made_by_unix | needed);
  archive_le16enc(h + 6, needed);
  archive_le16enc(h + 8, n.flags);
  archive_le16enc(h + 10, static_cast<uint16_t>(n.method));
  archive_le32enc(h + 12, n.dos_time);
  archive_le32enc(h + 16, n.crc);
  archive_le32enc(
      h + 20, big_sizes ? zip64_marker : static_cast<uint32_t>(n.packed_size));
  archive_le32enc(h + 24,
                  big_sizes ? zip64_marker : static_cast<uint32_t>(n.size));
  archive_le16enc(h + 28, n.name_length);
  archive_le16enc(h + 30, static_cast<uint16_t>(central_extra_size + x_len));
  archive_le16enc(h + 32, 0);  // comment length
  archive_le16enc(h + 34, 0);  // disk number
  archive_le16enc(h + 36, 0);  // internal attributes
  archive_le32enc(h + 38, n.mode << 16);
  archive_le32enc(h + 42, big_offset ? zip64_marker
                                     : static_cast<uint32_t>(n.local_offset));

  unsigned char e[central_extra_size];
  archive_le16enc(e, 0x5455);
  archive_le16enc(e + 2, 5);
  e[4] = 7;  // the local field has all three times; here only mtime
  archive_le32enc(e + 5, n.mtime);
  archive_le16enc(e + 9, 0x7855);
  archive_le16enc(e + 11, 0);

  if (output(a, z, h, sizeof h) != STATUS_OK ||
      output(a, z, z.names.bytes + n.name_offset, n.name_length) != STATUS_OK ||
      output(a, z, e, sizeof e) != STATUS_OK ||
      (x_len > 0 && output(a, z, x, x_len) != STATUS_OK))
    return STATUS_FATAL;
  return STATUS_OK;
}

int archive_write_zip_finish(archive_write* a) {
  zip_write_state& z = *state_of(a);
  const int64_t cd_offset = z.written;
  for (node_chunk* c = z.cd_first.get(); c != nullptr; c = c->next.get()) {
    for (size_t i = 0; i < c->used; ++i) {
      if (write_central_header(a, z, c->nodes[i]) != STATUS_OK)
        return STATUS_FATAL;
    }
  }
  const int64_t cd_size = z.written - cd_offset;
  const bool needs_zip64 = z.entries >= zip64_count_marker ||
                           cd_size >= zip64_marker || cd_offset >= zip64_marker;
  if (needs_zip64) {
    const int64_t record_offset = z.written;
    unsigned char r[zip64_end_record_size + zip64_locator_size];
    archive_le32enc(r, sig_zip64_end);
    archive_le64enc(r + 4, zip64_end_record_size - 12);
    archive_le16enc(r + 12, made_by_unix | version_zip64);
    archive_le16enc(r + 14, version_zip64);
    archive_le32enc(r + 16, 0);  // this disk
    archive_le32enc(r + 20, 0);  // disk of the central directory
    archive_le64enc(r + 24, static_cast<uint64_t>(z.entries));
    archive_le64enc(r + 32, static_cast<uint64_t>(z.entries));
    archive_le64enc(r + 40, static_cast<uint64_t>(cd_size));
    archive_le64enc(r + 48, static_cast<uint64_t>(cd_offset));
    unsigned char* l = r + zip64_end_record_size;
    archive_le32enc(l, sig_zip64_locator);
    archive_le32enc(l + 4, 0);
    archive_le64enc(l + 8, static_cast<uint64_t>(record_offset));
    archive_le32enc(l + 16, 1);  // total disks
    if (output(a, z, r, sizeof r) != STATUS_OK) return STATUS_FATAL;
  }
  const auto count =
      static_cast<uint16_t>(std::min<int64_t>(z.entries, zip64_count_marker));
  unsigned char end[end_record_size];
  archive_le32enc(end, sig_end);
  archive_le16enc(end + 4, 0);
  archive_le16enc(end + 6, 0);
  archive_le16enc(end + 8, count);
  archive_le16enc(end + 10, count);
  archive_le32enc(end + 12, static_cast<uint32_t>(
                                std::min<int64_t>(cd_size, zip64_marker)));
  archive_le32enc(end + 16, static_cast<uint32_t>(
                                std::min<int64_t>(cd_offset, zip64_marker)));
  archive_le16enc(end + 20, 0);  // comment length
  return output(a, z, end, sizeof end) == STATUS_OK ? STATUS_OK : STATUS_FATAL;
}

constexpr write_format_ops zip_ops = {
    .name = "zip",
    .set_option = archive_write_zip_options,
    .header = archive_write_zip_header,
    .data = archive_write_zip_data,
    .end_entry = archive_write_zip_finish_entry,
    .close = archive_write_zip_finish,
};

}  // namespace

int archive_write_set_format_zip(archive* handle) {
  __archive_check_magic(handle, MAGIC_WRITE, STATE_ANY,
                        "archive_write_set_format_zip");
  archive_write* a = static_cast<archive_write*>(handle);
  __archive_write_reset_format(a);
  auto state = try_make_unique<zip_write_state>();
  if (!state) {
    archive_set_error(a, ENOMEM, "Can't allocate zip data");
    return STATUS_FATAL;
  }
  state->out_buffer = try_make_buffer(out_buffer_bytes);
  if (!state->out_buffer) {
    archive_set_error(a, ENOMEM, "Can't allocate compression buffer");
    return STATUS_FATAL;
  }
  archive_le32enc(state->descriptor, sig_descriptor);
  __archive_write_install_format(a, &zip_ops, std::move(state));
  // A zip archive ends with its end record: readers look for it at the very
  // end, and 7-Zip warns about padding behind it. Unless the caller asked
  // for whole blocks, the last one is not padded, on pipes and standard
  // output too.
  if (archive_write_get_bytes_in_last_block(a) < 0)
    archive_write_set_bytes_in_last_block(a, 1);
  a->pad_uncompressed = 0;
  a->format_code = FMT_ZIP;
  a->format_description = "ZIP";
  return STATUS_OK;
}
