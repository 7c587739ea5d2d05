// The gzip read filter: recognises the gzip header and inflates every member
// of a (possibly multi-member) stream into one continuous output.
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "tessera.h"

#include "archive_private.h"
#include "archive_read_private.h"
#include "archive_string.h"

using namespace tessera;

namespace {

constexpr size_t gzip_out_block_size = 64 * 1024;
constexpr size_t gzip_fixed_header_size = 10;
constexpr size_t gzip_trailer_size = 8;
constexpr unsigned gzip_flag_header_crc = 0x02;
constexpr unsigned gzip_flag_extra = 0x04;
constexpr unsigned gzip_flag_name = 0x08;
constexpr unsigned gzip_flag_comment = 0x10;
constexpr unsigned gzip_flags_reserved = 0xe0;
// The 24 bits of the fixed magic and method plus the three reserved bits.
constexpr int gzip_bid = 27;

struct gzip_read_state {
  z_stream inflater{};
  uLong member_crc = 0;      // CRC-32 of the current member's output so far
  uint32_t member_size = 0;  // its length modulo 2^32
  bool in_member = false;
  std::unique_ptr<unsigned char[]> out_block;
  size_t out_block_size = 0;
  int64_t total_out = 0;
  bool at_end = false;
  bool truncated = false;  // reported on the read after the last good bytes
};

// A cut-off member would otherwise fail with no text at all; the upstream's
// own message (an I/O error) is kept when there is one.
ssize_t report_truncated(archive_read_filter* self) {
  if (self->archive->error_message == nullptr)
    archive_set_error(self->archive, ERR_GENERIC, "Truncated gzip input");
  return STATUS_FATAL;
}

// Extends `length` past the next NUL at or after it, peeking further ahead
// as needed. False when the input ends first.
bool skip_past_nul(archive_read_filter* upstream, size_t& length) {
  for (;;) {
    ssize_t avail = 0;
    const auto* p = static_cast<const unsigned char*>(
        __archive_read_filter_ahead(upstream, length + 1, &avail));
    if (p == nullptr) return false;
    const auto end = static_cast<size_t>(avail);
    const void* nul = std::memchr(p + length, 0, end - length);
    if (nul != nullptr) {
      length =
          static_cast<size_t>(static_cast<const unsigned char*>(nul) - p) + 1;
      return true;
    }
    length = end;
  }
}

// Peeks at a gzip member header on `upstream` without consuming it. Returns
// its length, or 0 when the bytes are not a complete gzip header. Zero
// padding or garbage after the last member lands here and ends the stream.
size_t gzip_header_length(archive_read_filter* upstream) {
  const auto* p = static_cast<const unsigned char*>(
      __archive_read_filter_ahead(upstream, gzip_fixed_header_size, nullptr));
  if (p == nullptr) return 0;
  if (p[0] != 0x1f || p[1] != 0x8b || p[2] != 8) return 0;
  const unsigned flags = p[3];
  if ((flags & gzip_flags_reserved) != 0) return 0;

  size_t length = gzip_fixed_header_size;
  if ((flags & gzip_flag_extra) != 0) {
    p = static_cast<const unsigned char*>(
        __archive_read_filter_ahead(upstream, length + 2, nullptr));
    if (p == nullptr) return 0;
    length += 2 + archive_le16dec(p + length);
    if (__archive_read_filter_ahead(upstream, length, nullptr) == nullptr)
      return 0;
  }
  if ((flags & gzip_flag_name) != 0 && !skip_past_nul(upstream, length))
    return 0;
  if ((flags & gzip_flag_comment) != 0 && !skip_past_nul(upstream, length))
    return 0;
  if ((flags & gzip_flag_header_crc) != 0) {
    length += 2;  // skipped, not checked
    if (__archive_read_filter_ahead(upstream, length, nullptr) == nullptr)
      return 0;
  }
  return length;
}

int gzip_bidder_bid(archive_read_filter_bidder*,
                    archive_read_filter* upstream) {
  return gzip_header_length(upstream) != 0 ? gzip_bid : 0;
}

int start_member(archive_read_filter* self, gzip_read_state& state) {
  const int r = inflateInit2(&state.inflater, -15);  // raw deflate
  switch (r) {
  case Z_OK: state.in_member = true; return STATUS_OK;
  case Z_VERSION_ERROR:
    archive_set_error(self->archive, ERR_GENERIC,
                      "Internal error initializing compression library: "
                      "invalid library version");
    break;
  case Z_MEM_ERROR:
    archive_set_error(self->archive, ENOMEM,
                      "Internal error initializing compression library: "
                      "out of memory");
    break;
  case Z_STREAM_ERROR:
    archive_set_error(self->archive, ERR_GENERIC,
                      "Internal error initializing compression library: "
                      "invalid setup parameter");
    break;
  default:
    archive_set_error(self->archive, ERR_GENERIC,
                      "Internal error initializing compression library:  "
                      "Zlib error %d",
                      r);
    break;
  }
  return STATUS_FATAL;
}

// Fills the output block from as many members as it takes. Input is
// inflated straight from the upstream block and consumed exactly as far as
// inflate used it.
ssize_t gzip_filter_read(archive_read_filter* self, const void** buff) {
  auto& state = *self->state.as<gzip_read_state>();
  archive_read_filter* upstream = self->upstream;
  unsigned char* const out = state.out_block.get();
  size_t used = 0;

  if (state.truncated) return report_truncated(self);

  while (used < state.out_block_size && !state.at_end) {
    if (!state.in_member) {
      const size_t header = gzip_header_length(upstream);
      if (header == 0 && __archive_read_filter_failed(upstream)) {
        // A read error where another member could begin is not the end of
        // the stream: whatever follows would be lost without a word.
        state.truncated = true;
        if (used > 0) break;
        return STATUS_FATAL;
      }
      if (header == 0) {
        state.at_end = true;
        break;
      }
      __archive_read_filter_consume(upstream, static_cast<int64_t>(header));
      state.member_crc = crc32(0, nullptr, 0);
      state.member_size = 0;
      state.inflater = z_stream{};
      if (start_member(self, state) != STATUS_OK) return STATUS_FATAL;
    }

    ssize_t avail = 0;
    const void* in = __archive_read_filter_ahead(upstream, 1, &avail);
    if (in == nullptr) {
      // Hand out what was inflated before the cut; the next read fails.
      state.truncated = true;
      if (used > 0) break;
      return report_truncated(self);
    }
    const auto offered = static_cast<uInt>(
        std::min<size_t>(static_cast<size_t>(avail), UINT_MAX));
    state.inflater.next_in = static_cast<Bytef*>(const_cast<void*>(in));
    state.inflater.avail_in = offered;
    state.inflater.next_out = out + used;
    state.inflater.avail_out = static_cast<uInt>(state.out_block_size - used);
    const int r = inflate(&state.inflater, Z_NO_FLUSH);
    __archive_read_filter_consume(upstream, offered - state.inflater.avail_in);
    const size_t before = used;
    used = state.out_block_size - state.inflater.avail_out;
    state.member_crc =
        crc32(state.member_crc, out + before, static_cast<uInt>(used - before));
    state.member_size += static_cast<uint32_t>(used - before);

    if (r == Z_OK) continue;
    if (r != Z_STREAM_END) {
      archive_set_error(self->archive, ERR_GENERIC,
                        "gzip decompression failed");
      return STATUS_FATAL;
    }
    state.in_member = false;
    if (inflateEnd(&state.inflater) != Z_OK) {
      archive_set_error(self->archive, ERR_GENERIC,
                        "Failed to clean up gzip decompressor");
      return STATUS_FATAL;
    }
    const void* trailer =
        __archive_read_filter_ahead(upstream, gzip_trailer_size, nullptr);
    if (trailer == nullptr) {
      state.truncated = true;
      if (used > 0) break;
      return report_truncated(self);
    }
    // Every gzip writer stores the CRC-32 and length of the member; a
    // mismatch means the data is damaged even though inflate accepted it.
    const bool trailer_ok =
        archive_le32dec(trailer) == static_cast<uint32_t>(state.member_crc) &&
        archive_le32dec(static_cast<const unsigned char*>(trailer) + 4) ==
            state.member_size;
    __archive_read_filter_consume(upstream, gzip_trailer_size);
    if (!trailer_ok) {
      // Fail at once, holding back the last block: a reader that stops at
      // the end marker would otherwise never ask again and never hear of it.
      archive_set_error(self->archive, ERR_GENERIC,
                        "gzip data is damaged: CRC or length mismatch");
      return STATUS_FATAL;
    }
  }

  state.total_out += static_cast<int64_t>(used);
  if (used == 0) {
    *buff = nullptr;
    return 0;
  }
  *buff = out;
  return static_cast<ssize_t>(used);
}

int gzip_filter_close(archive_read_filter* self) {
  auto* state = self->state.as<gzip_read_state>();
  if (state == nullptr || !state->in_member) return STATUS_OK;
  state->in_member = false;
  if (inflateEnd(&state->inflater) != Z_OK) {
    archive_set_error(self->archive, ERR_GENERIC,
                      "Failed to clean up gzip compressor");
    return STATUS_FATAL;
  }
  return STATUS_OK;
}

constexpr read_filter_ops gzip_stage_ops = {.read = gzip_filter_read,
                                            .close = gzip_filter_close};

int gzip_bidder_init(archive_read_filter* self) {
  auto state = try_make_unique<gzip_read_state>();
  if (state) state->out_block = try_make_buffer(gzip_out_block_size);
  if (!state || !state->out_block) {
    archive_set_error(self->archive, ENOMEM,
                      "Can't allocate data for gzip decompression");
    return STATUS_FATAL;
  }
  state->out_block_size = gzip_out_block_size;
  self->state = std::move(state);
  self->ops = &gzip_stage_ops;
  return STATUS_OK;
}

constexpr read_filter_kind_ops gzip_kind_ops = {
    .name = "gzip",
    .code = COMP_GZIP,
    .bid = gzip_bidder_bid,
    .init = gzip_bidder_init,
};

}  // namespace

int archive_read_support_compression_gzip(struct archive* a) {
  return __archive_read_register_filter(a, &gzip_kind_ops);
}
