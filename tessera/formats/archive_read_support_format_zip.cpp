// The zip reader: walks the local file headers front to back and never
// looks at the central directory, so it reads from pipes as well as from
// files. Stored entries are handed out in place, deflated ones through zlib;
// sizes and CRC that follow the data in a descriptor are checked once the
// data ends. The first central-directory or end record ends the archive.
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <span>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_private.h"
#include "archive_read_private.h"
#include "archive_string.h"

using namespace tessera;

namespace {

constexpr size_t local_header_size = 30;
constexpr size_t inflate_buffer_bytes = 32768;
constexpr int zip_bid_value = 30;
// An executable stub is searched this far for the first deflated entry.
constexpr size_t sfx_search_limit = 124000;
constexpr size_t sfx_search_step = 4096;

constexpr unsigned flag_length_at_end = 0x0008;  // sizes in a descriptor
constexpr unsigned flag_utf8_name = 0x0800;

constexpr unsigned method_stored = 0;
constexpr unsigned method_deflated = 8;

constexpr uint16_t extra_zip64 = 0x0001;
constexpr uint16_t extra_timestamp = 0x5455;
constexpr uint16_t extra_info_zip_unix = 0x7855;

constexpr const char* compression_names[] = {
    "uncompressed", "shrinking", "reduced-1", "reduced-2", "reduced-3",
    "reduced-4",    "imploded",  "reserved",  "deflation"};

struct inflate_end_delete {
  void operator()(z_stream* s) const {
    inflateEnd(s);
    std::default_delete<z_stream>()(s);
  }
};
using inflate_ptr = std::unique_ptr<z_stream, inflate_end_delete>;

struct zip_reader_state {
  int64_t body_left = 0;  // compressed bytes of the entry not yet consumed
  int64_t body_offset = 0;
  int64_t packed_consumed = 0;
  int64_t unpacked_produced = 0;
  uLong crc_so_far = 0;

  unsigned version_needed = 0;
  unsigned host_system = 0;
  unsigned gp_flags = 0;
  unsigned method = 0;
  const char* method_name = "";
  time_t mtime = 0;
  time_t ctime = 0;
  time_t atime = 0;
  mode_t mode = 0;
  int64_t uid = 0;
  int64_t gid = 0;

  bool inflater_primed = false;
  // The end of the data was reached; the checks are still to be made.
  bool data_ended = false;
  // The checks are made: every further read is the end of the data.
  bool body_finished = false;
  // A ZIP64 field was present: the descriptor holds 64-bit sizes.
  bool has_zip64 = false;
  // A stored entry whose size only its descriptor tells (writers on pipes
  // leave the local sizes 0): the data ends at the descriptor's signature.
  bool length_at_end = false;

  uint32_t crc_expected = 0;
  size_t name_length = 0;
  size_t extra_length = 0;
  int64_t unpacked_size = 0;
  int64_t packed_size = 0;

  std::unique_ptr<unsigned char[]> inflate_buffer;
  size_t inflate_buffer_size = 0;
  inflate_ptr inflater;

  archive_string name;
  char format_label[64] = {};

  // The local time zone's offset from UTC that the last DOS time had.
  int64_t utc_offset = 0;
  bool has_utc_offset = false;
};

zip_reader_state* state_of(archive_read* a) {
  return __archive_read_format_state<zip_reader_state>(a);
}

bool is_signature(const unsigned char* p, unsigned char third,
                  unsigned char fourth) {
  return p[0] == 'P' && p[1] == 'K' && p[2] == third && p[3] == fourth;
}

// An ahead that found nothing: the chain's own message stands after a read
// error, otherwise `message` says what was cut short.
int truncated(archive_read* a, ssize_t avail, int number, const char* message) {
  if (avail >= 0) archive_set_error(a, number, "%s", message);
  return STATUS_FATAL;
}

int archive_read_format_zip_bid(archive_read* a) {
  const auto* p =
      static_cast<const unsigned char*>(__archive_read_ahead(a, 4, nullptr));
  if (p == nullptr) return -1;
  if (p[0] == 'P' && p[1] == 'K') {
    if ((p[2] == 0x01 && p[3] == 0x02) || (p[2] == 0x03 && p[3] == 0x04) ||
        (p[2] == 0x05 && p[3] == 0x06) || (p[2] == 0x07 && p[3] == 0x08) ||
        (p[2] == '0' && p[3] == '0'))
      return zip_bid_value;
  }
  if (p[0] == 'M' && p[1] == 'Z') {
    // A self-extracting archive: the stub is followed by the first entry,
    // which such tools always deflate.
    size_t offset = 0;
    while (offset < sfx_search_limit) {
      ssize_t avail = 0;
      const auto* h = static_cast<const unsigned char*>(
          __archive_read_ahead(a, offset + sfx_search_step, &avail));
      if (h == nullptr) break;
      const auto end = static_cast<size_t>(avail);
      size_t q = offset;
      for (; q + 9 < end; ++q) {
        if (is_signature(h + q, 0x03, 0x04) && h[q + 8] == 8 && h[q + 9] == 0)
          return zip_bid_value;
      }
      offset = q;
    }
  }
  return 0;
}

// Consumes the executable stub up to the first local file header. The scan
// steps by what the byte at p[3] allows, the way a "PK\3\4" search can skip.
int skip_sfx(archive_read* a) {
  for (;;) {
    ssize_t avail = 0;
    const auto* p =
        static_cast<const unsigned char*>(__archive_read_ahead(a, 5, &avail));
    if (p == nullptr)
      return truncated(a, avail, ERR_BAD_FORMAT, "Bad ZIP file");
    const unsigned char* const end = p + avail;
    const unsigned char* q = p;
    while (q + 4 < end) {
      switch (q[3]) {
      case 'K': q += 2; break;
      case 0x03: q += 1; break;
      case 0x04:
        if (is_signature(q, 0x03, 0x04)) {
          __archive_read_consume(a, q - p);
          return STATUS_OK;
        }
        q += 4;
        break;
      case 'P': q += 3; break;
      default: q += 4; break;
      }
    }
    __archive_read_consume(a, q - p);
  }
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// DOS time and date words, read as local time. mktime rereads the time
// zone file on every call, a system call per entry; the offset found last
// is tried first and kept when localtime_r confirms it, which only a change
// of offset (daylight saving) sends back to mktime.
time_t zip_time(const unsigned char* p, zip_reader_state& z) {
  const unsigned time_word = archive_le16dec(p);
  const unsigned date_word = archive_le16dec(p + 2);
  struct tm tm {};
  tm.tm_year = static_cast<int>((date_word >> 9) & 0x7f) + 80;
  tm.tm_mon = static_cast<int>((date_word >> 5) & 0x0f) - 1;
  tm.tm_mday = static_cast<int>(date_word & 0x1f);
  tm.tm_hour = static_cast<int>((time_word >> 11) & 0x1f);
  tm.tm_min = static_cast<int>((time_word >> 5) & 0x3f);
  tm.tm_sec = static_cast<int>((time_word << 1) & 0x3e);
  tm.tm_isdst = -1;
  const bool in_range = tm.tm_mon >= 0 && tm.tm_mon < 12 && tm.tm_mday >= 1 &&
                        tm.tm_hour < 24 && tm.tm_min < 60 && tm.tm_sec < 60;
  const int64_t as_utc =
      days_from_civil(1900 + tm.tm_year, static_cast<unsigned>(tm.tm_mon + 1),
                      static_cast<unsigned>(tm.tm_mday)) *
          86400 +
      tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  if (in_range && z.has_utc_offset) {
    const auto guess = static_cast<time_t>(as_utc - z.utc_offset);
    struct tm check {};
    if (localtime_r(&guess, &check) != nullptr && check.tm_year == tm.tm_year &&
        check.tm_mon == tm.tm_mon && check.tm_mday == tm.tm_mday &&
        check.tm_hour == tm.tm_hour && check.tm_min == tm.tm_min &&
        check.tm_sec == tm.tm_sec)
      return guess;
  }
  const time_t t = mktime(&tm);
  if (in_range && t != static_cast<time_t>(-1)) {
    z.utc_offset = as_utc - static_cast<int64_t>(t);
    z.has_utc_offset = true;
  }
  return t;
}

// A 64-bit size from a ZIP64 field; values no signed size can hold are
// ignored like any other malformed field.
void take_zip64_size(const unsigned char* p, int64_t& size) {
  const uint64_t v = archive_le64dec(p);
  if (v <= static_cast<uint64_t>(INT64_MAX)) size = static_cast<int64_t>(v);
}

// Applies the extra fields this reader knows; every other block is skipped
// by its size, and malformed blocks are never reported.
void process_extra(std::span<const unsigned char> extra, zip_reader_state& z) {
  size_t offset = 0;
  while (offset + 4 < extra.size()) {
    const unsigned id = archive_le16dec(extra.data() + offset);
    size_t d = archive_le16dec(extra.data() + offset + 2);
    offset += 4;
    if (offset + d > extra.size()) break;
    const unsigned char* p = extra.data() + offset;
    switch (id) {
    case extra_zip64:
      z.has_zip64 = true;
      if (d >= 8) take_zip64_size(p, z.unpacked_size);
      if (d >= 16) take_zip64_size(p + 8, z.packed_size);
      break;
    case extra_timestamp: {
      if (d < 1) break;
      const unsigned flags = p[0];
      size_t pos = 1;
      size_t left = d - 1;
      time_t* const targets[] = {&z.mtime, &z.atime, &z.ctime};
      for (unsigned bit = 0; bit < 3; ++bit) {
        if ((flags & (1u << bit)) == 0) continue;
        if (left < 4) break;
        *targets[bit] = static_cast<time_t>(archive_le32dec(p + pos));
        pos += 4;
        left -= 4;
      }
      break;
    }
    case extra_info_zip_unix:
      if (d >= 2) z.uid = archive_le16dec(p);
      if (d >= 4) z.gid = archive_le16dec(p + 2);
      break;
    default: break;
    }
    offset += d;
  }
}

int zip_read_file_header(archive_read* a, archive_entry* entry,
                         zip_reader_state& z) {
  ssize_t avail = 0;
  const auto* h = static_cast<const unsigned char*>(
      __archive_read_ahead(a, local_header_size, &avail));
  if (h == nullptr)
    return truncated(a, avail, ERR_BAD_FORMAT, "Truncated ZIP file header");
  z.version_needed = h[4];
  z.host_system = h[5];
  z.gp_flags = archive_le16dec(h + 6);
  z.method = archive_le16dec(h + 8);
  z.method_name = z.method < std::size(compression_names)
                      ? compression_names[z.method]
                      : "??";
  z.mtime = zip_time(h + 10, z);
  z.ctime = 0;
  z.atime = 0;
  z.mode = 0;
  z.uid = 0;
  z.gid = 0;
  z.crc_expected = archive_le32dec(h + 14);
  z.packed_size = archive_le32dec(h + 18);
  z.unpacked_size = archive_le32dec(h + 22);
  z.name_length = archive_le16dec(h + 26);
  z.extra_length = archive_le16dec(h + 28);
  __archive_read_consume(a, local_header_size);

  z.name.clear();
  if (z.name_length > 0) {
    const auto* p = static_cast<const unsigned char*>(
        __archive_read_ahead(a, z.name_length, &avail));
    if (p == nullptr)
      return truncated(a, avail, ERR_BAD_FORMAT, "Truncated ZIP file header");
    const void* nul = std::memchr(p, 0, z.name_length);
    const size_t used =
        nul == nullptr
            ? z.name_length
            : static_cast<size_t>(static_cast<const unsigned char*>(nul) - p);
    __archive_string_append(&z.name, reinterpret_cast<const char*>(p), used);
    __archive_read_consume(a, z.name_length);
  }
  // Bit 11 says the name is UTF-8; otherwise it is taken as the local
  // system's bytes, which is what Info-ZIP on Unix stores.
  if ((z.gp_flags & flag_utf8_name) != 0)
    archive_entry_update_pathname_utf8(entry, z.name.c_str());
  else
    archive_entry_copy_pathname(entry, z.name.c_str());
  // The local header carries no mode; only the name tells a directory.
  z.mode = (!z.name.empty() && z.name.view().back() == '/') ? (AE_IFDIR | 0777)
                                                            : (AE_IFREG | 0777);

  if (z.extra_length > 0) {
    const auto* p = static_cast<const unsigned char*>(
        __archive_read_ahead(a, z.extra_length, &avail));
    if (p == nullptr)
      return truncated(a, avail, ERR_BAD_FORMAT, "Truncated ZIP file header");
    process_extra({p, z.extra_length}, z);
    __archive_read_consume(a, z.extra_length);
  }

  archive_entry_set_mode(entry, z.mode);
  archive_entry_set_uid(entry, z.uid);
  archive_entry_set_gid(entry, z.gid);
  archive_entry_set_mtime(entry, z.mtime, 0);
  archive_entry_set_ctime(entry, z.ctime, 0);
  archive_entry_set_atime(entry, z.atime, 0);
  const bool sizes_follow = (z.gp_flags & flag_length_at_end) != 0;
  if (!sizes_follow) archive_entry_set_size(entry, z.unpacked_size);

  z.body_left = z.packed_size;
  z.body_offset = 0;
  if (!sizes_follow && z.body_left < 1) {
    z.data_ended = true;
    z.body_finished = true;
  }
  z.length_at_end =
      sizes_follow && z.method == method_stored && z.packed_size == 0;

  std::snprintf(z.format_label, sizeof z.format_label, "ZIP %u.%u (%s)",
                z.version_needed / 10, z.version_needed % 10, z.method_name);
  a->format_description = z.format_label;
  return STATUS_OK;
}

// The four bytes at a header position, in *p.
int next_signature(archive_read* a, const unsigned char** p) {
  ssize_t avail = 0;
  *p = static_cast<const unsigned char*>(__archive_read_ahead(a, 4, &avail));
  if (*p == nullptr)
    return truncated(a, avail, ERR_BAD_FORMAT, "Truncated ZIP file header");
  return STATUS_OK;
}

int bad_zip_file(archive_read* a) {
  archive_set_error(a, ERR_BAD_FORMAT, "Bad ZIP file");
  return STATUS_FATAL;
}

int archive_read_format_zip_read_header(archive_read* a, archive_entry* entry) {
  zip_reader_state& z = *state_of(a);
  a->format_code = FMT_ZIP;
  if (a->format_description == nullptr) a->format_description = "ZIP";

  z.inflater_primed = false;
  z.data_ended = false;
  z.body_finished = false;
  z.has_zip64 = false;
  z.length_at_end = false;
  z.unpacked_produced = 0;
  z.packed_consumed = 0;
  z.crc_so_far = crc32(0, nullptr, 0);

  const unsigned char* p = nullptr;
  int r = next_signature(a, &p);
  if (r != STATUS_OK) return r;
  if (p[0] == 'M' && p[1] == 'Z') {
    r = skip_sfx(a);
    if (r == STATUS_OK) r = next_signature(a, &p);
    if (r != STATUS_OK) return r;
  }
  if (p[0] != 'P' || p[1] != 'K') return bad_zip_file(a);
  if (p[2] == '0' && p[3] == '0') {
    // The marker of a split archive that was never split.
    __archive_read_consume(a, 4);
    r = next_signature(a, &p);
    if (r != STATUS_OK) return r;
    if (p[0] != 'P' || p[1] != 'K') return bad_zip_file(a);
  }
  if ((p[2] == 0x01 && p[3] == 0x02) || (p[2] == 0x05 && p[3] == 0x06))
    return STATUS_EOF;  // the central directory: every entry has been read
  if (p[2] == 0x03 && p[3] == 0x04) return zip_read_file_header(a, entry, z);
  if (p[2] == 0x07 && p[3] == 0x08) {
    archive_set_error(a, ERR_GENERIC,
                      "Bad ZIP file: Unexpected end-of-entry record");
    return STATUS_FATAL;
  }
  archive_set_error(a, ERR_BAD_FORMAT,
                    "Damaged ZIP file or unsupported format variant (%d,%d)",
                    static_cast<int>(static_cast<signed char>(p[2])),
                    static_cast<int>(static_cast<signed char>(p[3])));
  return STATUS_FATAL;
}

void hand_out(zip_reader_state& z, const void* block, size_t size,
              const void** buff, size_t* out_size, int64_t* offset) {
  *buff = block;
  *out_size = size;
  *offset = z.body_offset;
  z.body_offset += static_cast<int64_t>(size);
  z.unpacked_produced += static_cast<int64_t>(size);
}

// The length of the descriptor that starts at `p` (at least four bytes),
// which may lack its signature.
size_t descriptor_length(const zip_reader_state& z, const unsigned char* p) {
  const size_t sizes = z.has_zip64 ? 16 : 8;
  return (is_signature(p, 0x07, 0x08) ? 8 : 4) + sizes;
}

// Stored data whose end only the descriptor marks: the data runs up to a
// descriptor signature whose sizes both equal the bytes before it. Bytes
// that a descriptor could still start at stay for the next call.
int zip_read_data_length_at_end(archive_read* a, zip_reader_state& z,
                                const void** buff, size_t* size,
                                int64_t* offset) {
  const size_t desc = z.has_zip64 ? 24 : 16;
  ssize_t avail = 0;
  const auto* p =
      static_cast<const unsigned char*>(__archive_read_ahead(a, desc, &avail));
  if (p == nullptr)
    return truncated(a, avail, ERR_BAD_FORMAT, "Truncated ZIP file data");
  const size_t scan_end = static_cast<size_t>(avail) - desc + 1;
  size_t n = 0;
  for (; n < scan_end; ++n) {
    const unsigned char* q = p + n;
    if (q[0] != 'P' || !is_signature(q, 0x07, 0x08)) continue;
    const uint64_t length = static_cast<uint64_t>(z.body_offset) + n;
    const uint64_t packed =
        z.has_zip64 ? archive_le64dec(q + 8) : archive_le32dec(q + 8);
    const uint64_t unpacked =
        z.has_zip64 ? archive_le64dec(q + 16) : archive_le32dec(q + 12);
    const uint64_t want = z.has_zip64 ? length : (length & 0xffffffffu);
    if (packed == want && unpacked == want) break;
  }
  if (n == 0) {
    // The descriptor is next: the data is complete.
    z.data_ended = true;
    hand_out(z, nullptr, 0, buff, size, offset);
    return STATUS_OK;
  }
  __archive_read_consume(a, static_cast<int64_t>(n));
  z.packed_consumed += static_cast<int64_t>(n);
  hand_out(z, p, n, buff, size, offset);
  return STATUS_OK;
}

int zip_read_data_none(archive_read* a, zip_reader_state& z, const void** buff,
                       size_t* size, int64_t* offset) {
  if (z.length_at_end)
    return zip_read_data_length_at_end(a, z, buff, size, offset);
  if (z.body_left <= 0) {
    z.data_ended = true;
    hand_out(z, nullptr, 0, buff, size, offset);
    return STATUS_OK;
  }
  ssize_t avail = 0;
  const void* p = __archive_read_ahead(a, 1, &avail);
  if (p == nullptr)
    return truncated(a, avail, ERR_BAD_FORMAT, "Truncated ZIP file data");
  const int64_t n = std::min<int64_t>(avail, z.body_left);
  __archive_read_consume(a, n);
  z.body_left -= n;
  z.packed_consumed += n;
  hand_out(z, p, static_cast<size_t>(n), buff, size, offset);
  return STATUS_OK;
}

int zip_read_data_deflate(archive_read* a, zip_reader_state& z,
                          const void** buff, size_t* size, int64_t* offset) {
  if (!z.inflate_buffer) {
    z.inflate_buffer = try_make_buffer(inflate_buffer_bytes);
    if (!z.inflate_buffer) {
      archive_set_error(a, ENOMEM, "No memory for ZIP decompression");
      return STATUS_FATAL;
    }
    z.inflate_buffer_size = inflate_buffer_bytes;
  }
  if (!z.inflater_primed) {
    // One stream serves every entry; a reset is far cheaper than a new one.
    bool ready = false;
    if (z.inflater) {
      ready = inflateReset(z.inflater.get()) == Z_OK;
    } else if (auto fresh = try_make_unique<z_stream>()) {
      if (inflateInit2(fresh.get(), -15) == Z_OK) {
        z.inflater.reset(fresh.release());
        ready = true;
      }
    }
    if (!ready) {
      archive_set_error(a, ERR_GENERIC, "Can't initialize ZIP decompression.");
      return STATUS_FATAL;
    }
    z.inflater_primed = true;
  }

  ssize_t avail = 0;
  const void* p = __archive_read_ahead(a, 1, &avail);
  if (p == nullptr)
    return truncated(a, avail, ERR_BAD_FORMAT, "Truncated ZIP file body");
  z_stream& s = *z.inflater;
  s.next_in = static_cast<Bytef*>(const_cast<void*>(p));  // never written
  s.avail_in = static_cast<uInt>(std::min<ssize_t>(avail, UINT_MAX));
  s.next_out = z.inflate_buffer.get();
  s.avail_out = static_cast<uInt>(z.inflate_buffer_size);
  s.total_in = 0;
  s.total_out = 0;
  const int r = inflate(&s, Z_NO_FLUSH);
  switch (r) {
  case Z_OK: break;
  case Z_STREAM_END: z.data_ended = true; break;
  case Z_MEM_ERROR:
    archive_set_error(a, ENOMEM, "Out of memory for ZIP decompression");
    return STATUS_FATAL;
  default:
    archive_set_error(a, ERR_GENERIC, "ZIP decompression failed (%d)", r);
    return STATUS_FATAL;
  }
  const auto used = static_cast<int64_t>(s.total_in);
  __archive_read_consume(a, used);
  z.body_left -= used;
  z.packed_consumed += used;
  hand_out(z, z.inflate_buffer.get(), s.total_out, buff, size, offset);
  return STATUS_OK;
}

// Takes the CRC and sizes from the descriptor that follows the data.
int read_descriptor(archive_read* a, zip_reader_state& z) {
  ssize_t avail = 0;
  const auto* p =
      static_cast<const unsigned char*>(__archive_read_ahead(a, 4, &avail));
  if (p == nullptr)
    return truncated(a, avail, ERR_BAD_FORMAT,
                     "Truncated ZIP end-of-file record");
  const size_t length = descriptor_length(z, p);
  p = static_cast<const unsigned char*>(
      __archive_read_ahead(a, length, &avail));
  if (p == nullptr)
    return truncated(a, avail, ERR_BAD_FORMAT,
                     "Truncated ZIP end-of-file record");
  const unsigned char* fields = p + length - (z.has_zip64 ? 20 : 12);
  z.crc_expected = archive_le32dec(fields);
  if (z.has_zip64) {
    z.packed_size = static_cast<int64_t>(archive_le64dec(fields + 4));
    z.unpacked_size = static_cast<int64_t>(archive_le64dec(fields + 12));
  } else {
    z.packed_size = archive_le32dec(fields + 4);
    z.unpacked_size = archive_le32dec(fields + 8);
  }
  __archive_read_consume(a, static_cast<int64_t>(length));
  return STATUS_OK;
}

// Reads the descriptor when the sizes follow the data, then compares sizes
// and CRC; the first difference is reported.
int check_entry_end(archive_read* a, zip_reader_state& z) {
  if ((z.gp_flags & flag_length_at_end) != 0) {
    const int r = read_descriptor(a, z);
    if (r != STATUS_OK) return r;
  } else if (z.body_left > 0) {
    // The deflate stream ended before the size the header gave: the next
    // header starts where the header said.
    if (__archive_read_skip(a, z.body_left) < 0) return STATUS_FATAL;
  }
  // 32-bit records can only speak for the low 32 bits of what was read.
  const uint64_t mask = z.has_zip64 ? UINT64_MAX : 0xffffffffu;
  if ((static_cast<uint64_t>(z.packed_size) & mask) !=
      (static_cast<uint64_t>(z.packed_consumed) & mask)) {
    archive_set_error(a, ERR_GENERIC, "ZIP compressed data is wrong size");
    return STATUS_WARN;
  }
  if ((static_cast<uint64_t>(z.unpacked_size) & mask) !=
      (static_cast<uint64_t>(z.unpacked_produced) & mask)) {
    archive_set_error(a, ERR_GENERIC, "ZIP uncompressed data is wrong size");
    return STATUS_WARN;
  }
  if (z.crc_expected != z.crc_so_far) {
    archive_set_error(a, ERR_GENERIC, "ZIP bad CRC: 0x%lx should be 0x%lx",
                      static_cast<unsigned long>(z.crc_so_far),
                      static_cast<unsigned long>(z.crc_expected));
    return STATUS_WARN;
  }
  return STATUS_OK;
}

// The next block whatever the entry's type. The checks run on the call after
// the last bytes were handed out, so that the last block is delivered (and
// stays valid: reading the descriptor may refill the buffer it lies in).
int read_entry_block(archive_read* a, zip_reader_state& z, const void** buff,
                     size_t* size, int64_t* offset) {
  *buff = nullptr;
  *size = 0;
  if (z.body_finished) {
    *offset = z.unpacked_produced;
    return STATUS_EOF;
  }
  if (!z.data_ended) {
    int r;
    switch (z.method) {
    case method_stored: r = zip_read_data_none(a, z, buff, size, offset); break;
    case method_deflated:
      r = zip_read_data_deflate(a, z, buff, size, offset);
      break;
    default:
      *offset = 0;
      archive_set_error(a, ERR_BAD_FORMAT,
                        "Unsupported ZIP compression method (%s)",
                        z.method_name);
      // Without a size in the header the end of the data cannot be found.
      return (z.gp_flags & flag_length_at_end) != 0 ? STATUS_FATAL
                                                    : STATUS_WARN;
    }
    if (r != STATUS_OK) return r;
    if (*size > 0) {
      z.crc_so_far =
          crc32_z(z.crc_so_far, static_cast<const Bytef*>(*buff), *size);
      return STATUS_OK;
    }
    if (!z.data_ended) return STATUS_OK;
  }
  z.body_finished = true;
  *offset = z.unpacked_produced;
  const int r = check_entry_end(a, z);
  return r == STATUS_OK ? STATUS_EOF : r;
}

int archive_read_format_zip_read_data(archive_read* a, const void** buff,
                                      size_t* size, int64_t* offset) {
  zip_reader_state& z = *state_of(a);
  const int r = read_entry_block(a, z, buff, size, offset);
  // Only regular files have data to hand on; the block stays in place.
  if (r == STATUS_OK && (z.mode & AE_IFMT) != AE_IFREG) return STATUS_EOF;
  return r;
}

bool starts_a_record(const unsigned char* p) {
  return p[0] == 'P' && p[1] == 'K' &&
         ((p[2] == 0x03 && p[3] == 0x04) || (p[2] == 0x01 && p[3] == 0x02) ||
          (p[2] == 0x05 && p[3] == 0x06) || (p[2] == 0x06 && p[3] == 0x06));
}

// Skips deflated data whose length only its descriptor gives without
// inflating it: the data ends at a descriptor signature whose compressed
// size equals the bytes before it and which the next record's signature
// follows. Ten times faster than inflating, which is what listing costs.
// A descriptor without signature cannot be found this way.
int skip_to_descriptor(archive_read* a, zip_reader_state& z) {
  static constexpr unsigned char marker[] = {'P', 'K', 0x07, 0x08};
  const size_t desc = z.has_zip64 ? 24 : 16;
  const size_t window = desc + 4;
  const uint64_t mask = z.has_zip64 ? UINT64_MAX : 0xffffffffu;
  for (;;) {
    ssize_t avail = 0;
    const auto* p = static_cast<const unsigned char*>(
        __archive_read_ahead(a, window, &avail));
    if (p == nullptr)
      return truncated(a, avail, ERR_BAD_FORMAT, "Truncated ZIP file body");
    const size_t scan_end = static_cast<size_t>(avail) - window + 1;
    size_t n = 0;
    while (n < scan_end) {
      const void* hit = memmem(p + n, scan_end - n + 3, marker, sizeof marker);
      if (hit == nullptr) {
        n = scan_end;
        break;
      }
      n = static_cast<size_t>(static_cast<const unsigned char*>(hit) - p);
      if (n >= scan_end) break;
      const unsigned char* q = p + n;
      const uint64_t packed =
          z.has_zip64 ? archive_le64dec(q + 8) : archive_le32dec(q + 8);
      const uint64_t length = static_cast<uint64_t>(z.packed_consumed) + n;
      if (packed == (length & mask) && starts_a_record(q + desc)) {
        __archive_read_consume(a, static_cast<int64_t>(n));
        z.packed_consumed += static_cast<int64_t>(n);
        z.data_ended = true;
        z.body_finished = true;
        return read_descriptor(a, z);
      }
      ++n;
    }
    __archive_read_consume(a, static_cast<int64_t>(n));
    z.packed_consumed += static_cast<int64_t>(n);
  }
}

int archive_read_format_zip_read_data_skip(archive_read* a) {
  zip_reader_state& z = *state_of(a);
  if (z.body_finished) return STATUS_OK;
  const bool sizes_follow = (z.gp_flags & flag_length_at_end) != 0;
  if (sizes_follow && z.method == method_stored && !z.length_at_end &&
      !z.data_ended) {
    // The header gave the stored length after all: seek past the data,
    // then take the descriptor.
    if (z.body_left > 0 && __archive_read_skip(a, z.body_left) < 0)
      return STATUS_FATAL;
    z.body_left = 0;
    z.data_ended = true;
    z.body_finished = true;
    return read_descriptor(a, z);
  }
  if (sizes_follow && z.method == method_deflated && !z.data_ended)
    return skip_to_descriptor(a, z);
  if (z.data_ended || z.length_at_end || sizes_follow) {
    // The end of the data is found only by reading up to it. What the
    // checks find is not reported: skipped entries are not checked, and a
    // warning from the skip inside the next header request would pass for
    // the next entry's own.
    const void* buff = nullptr;
    size_t size = 0;
    int64_t offset = 0;
    int r;
    do {
      r = read_entry_block(a, z, &buff, &size, &offset);
    } while (r == STATUS_OK);
    return r == STATUS_WARN && z.body_finished ? STATUS_OK : r;
  }
  // The header gave the size; skipped entries are not checked.
  if (z.body_left > 0 && __archive_read_skip(a, z.body_left) < 0)
    return STATUS_FATAL;
  z.body_left = 0;
  z.data_ended = true;
  z.body_finished = true;
  return STATUS_OK;
}

constexpr read_format_ops zip_ops = {
    .name = "zip",
    .bid = archive_read_format_zip_bid,
    .read_header = archive_read_format_zip_read_header,
    .read_data = archive_read_format_zip_read_data,
    .skip_data = archive_read_format_zip_read_data_skip,
};

}  // namespace

int archive_read_support_format_zip(archive* handle) {
  auto state = try_make_unique<zip_reader_state>();
  if (!state) {
    archive_set_error(handle, ENOMEM, "Can't allocate zip data");
    return STATUS_FATAL;
  }
  // Registered already: the slot keeps its own state.
  __archive_read_register_format(handle, &zip_ops, std::move(state));
  return STATUS_OK;
}
