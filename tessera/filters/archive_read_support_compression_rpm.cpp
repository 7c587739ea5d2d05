// The RPM read filter: strips the lead, the signature header and the main
// header of a package, so that bidding goes on to find the payload's
// compression and the cpio archive inside. The headers are measured, never
// interpreted.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "tessera.h"

#include "archive_private.h"
#include "archive_read_private.h"
#include "archive_string.h"

using namespace tessera;

namespace {

// Walks a package as a state machine kept in rpm_read_state: the lead, then header, header_data
// and padding in turn until sixteen bytes turn up that do not open a header, then payload for
// good. The bidder only peeks, and init attaches a fresh state without consuming input, so the
// first read starts at the lead. One read call goes through upstream blocks until it has payload
// to return, the end or an error. Phase and position outlive each block, so a piece may be split
// anywhere.
constexpr int rpm_bid = 56;
constexpr int64_t rpm_lead_size = 96;
constexpr size_t rpm_header_intro = 16;
constexpr unsigned char rpm_lead_magic[4] = {0xed, 0xab, 0xee, 0xdb};
constexpr unsigned char rpm_header_magic[4] = {0x8e, 0xad, 0xe8, 0x01};

enum class rpm_phase { lead, header, header_data, padding, payload };

struct rpm_read_state {
  int64_t bytes_seen = 0;  // upstream bytes walked past
  // Counts from the first byte of the 16-byte intro, so it already stands at 16 when header_data
  // begins.
  int64_t header_pos = 0;  // progress through the current header
  int64_t header_len = 0;  // 16 + 16 * entries + data size
  rpm_phase phase = rpm_phase::lead;
  bool first_header = false;  // the next header must be the signature
  // Held here because the intro may arrive in pieces, and because these bytes are handed out as
  // the first payload block when they turn out not to be a header.
  unsigned char header_bytes[rpm_header_intro] = {};
};

int rpm_bidder_bid(archive_read_filter_bidder*, archive_read_filter* upstream) {
  const auto* p = static_cast<const unsigned char*>(
      __archive_read_filter_ahead(upstream, 8, nullptr));
  if (p == nullptr) return 0;
  if (std::memcmp(p, rpm_lead_magic, sizeof rpm_lead_magic) != 0) return 0;
  // Major version 3 or 4; a binary (0) or source (1) package.
  if (p[4] != 3 && p[4] != 4) return 0;
  // Bytes 6 and 7 must read 0,0 or 0,1; the minor version in p[5] is not looked at.
  if (p[6] != 0 || p[7] > 1) return 0;
  return rpm_bid;
}

ssize_t rpm_filter_read(archive_read_filter* self, const void** buff) {
  auto& s = *self->state.as<rpm_read_state>();
  archive_read_filter* upstream = self->upstream;
  for (;;) {
    ssize_t avail = 0;
    const auto* p = static_cast<const unsigned char*>(
        __archive_read_filter_ahead(upstream, 1, &avail));
    if (p == nullptr) {
      // A negative avail is an upstream failure, passed on without setting a message here.
      if (avail < 0) return STATUS_FATAL;
      if (s.phase == rpm_phase::payload) {
        *buff = nullptr;
        return 0;
      }
      // A package cut before its payload would otherwise read as an empty
      // archive.
      archive_set_error(self->archive, ERR_GENERIC, "Truncated rpm header");
      return STATUS_FATAL;
    }
    const auto n = static_cast<size_t>(avail);
    if (s.phase == rpm_phase::payload) {
      __archive_read_filter_consume(upstream, avail);
      s.bytes_seen += avail;
      *buff = p;
      return avail;
    }

    size_t i = 0;
    while (i < n && s.phase != rpm_phase::payload) {
      switch (s.phase) {
      case rpm_phase::lead: {
        // With blocks of 60 and 100 bytes, the first pass takes 60 and the second 36, leaving 64
        // for the header case.
        const auto take = static_cast<size_t>(std::min<int64_t>(
            rpm_lead_size - s.bytes_seen, static_cast<int64_t>(n - i)));
        i += take;
        s.bytes_seen += static_cast<int64_t>(take);
        if (s.bytes_seen == rpm_lead_size) {
          s.phase = rpm_phase::header;
          s.first_header = true;
          s.header_pos = 0;
        }
        break;
      }
      case rpm_phase::header: {
        const size_t take = std::min(
            rpm_header_intro - static_cast<size_t>(s.header_pos), n - i);
        std::memcpy(s.header_bytes + s.header_pos, p + i, take);
        i += take;
        s.bytes_seen += static_cast<int64_t>(take);
        s.header_pos += static_cast<int64_t>(take);
        if (s.header_pos < static_cast<int64_t>(rpm_header_intro)) break;
        if (std::memcmp(s.header_bytes, rpm_header_magic,
                        sizeof rpm_header_magic) == 0) {
          const int64_t entries = archive_be32dec(s.header_bytes + 8);
          const int64_t data = archive_be32dec(s.header_bytes + 12);
          // 5 entries and 100 data bytes give 16 + 80 + 100 = 196, of which 180 are still to be
          // skipped. The 64-bit sum cannot overflow, even with both 32-bit fields at their
          // maximum.
          s.header_len =
              static_cast<int64_t>(rpm_header_intro) + 16 * entries + data;
          s.phase = rpm_phase::header_data;
          s.first_header = false;
          break;
        }
        // Only the header right after the lead must carry the magic; later, its absence marks the
        // payload.
        if (s.first_header) {
          archive_set_error(self->archive, ERR_BAD_FORMAT,
                            "Unrecoginized rpm header");
          return STATUS_FATAL;
        }
        // No third header: these 16 bytes begin the payload.
        __archive_read_filter_consume(upstream, static_cast<int64_t>(i));
        // Later calls pass upstream blocks straight through, continuing after these 16 bytes.
        s.phase = rpm_phase::payload;
        *buff = s.header_bytes;
        return static_cast<ssize_t>(rpm_header_intro);
      }
      case rpm_phase::header_data: {
        const auto take = static_cast<size_t>(std::min<int64_t>(
            s.header_len - s.header_pos, static_cast<int64_t>(n - i)));
        i += take;
        s.bytes_seen += static_cast<int64_t>(take);
        s.header_pos += static_cast<int64_t>(take);
        // A header without entries or data gets here with a take of 0 and moves on at once.
        if (s.header_pos == s.header_len) s.phase = rpm_phase::padding;
        break;
      }
      case rpm_phase::padding:
        // Padding is found by content, not computed from alignment; the first nonzero byte stays
        // for the header case.
        while (i < n && p[i] == 0) {
          ++i;
          ++s.bytes_seen;
        }
        if (i < n) {
          s.phase = rpm_phase::header;
          s.header_pos = 0;
        }
        break;
      case rpm_phase::payload: break;
      }
    }
    // The whole block has been walked here, so i equals n.
    __archive_read_filter_consume(upstream, static_cast<int64_t>(i));
  }
}

int rpm_filter_close(archive_read_filter*) { return STATUS_OK; }

constexpr read_filter_ops rpm_stage_ops = {.read = rpm_filter_read,
                                           .close = rpm_filter_close};

int rpm_bidder_init(archive_read_filter* self) {
  auto state = try_make_unique<rpm_read_state>();
  if (!state) {
    archive_set_error(self->archive, ENOMEM, "Can't allocate data for rpm");
    return STATUS_FATAL;
  }
  self->state = std::move(state);
  self->ops = &rpm_stage_ops;
  return STATUS_OK;
}

constexpr read_filter_kind_ops rpm_kind_ops = {
    .name = "rpm",
    .code = COMP_RPM,
    .bid = rpm_bidder_bid,
    .init = rpm_bidder_init,
};

}  // namespace

int archive_read_support_compression_rpm(struct archive* a) {
  const int r = __archive_read_register_filter(a, &rpm_kind_ops);
  archive_clear_error(a);
  return r;
}
