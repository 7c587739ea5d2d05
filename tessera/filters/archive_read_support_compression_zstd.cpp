// The zstd read filter: recognises a Zstandard frame (after any skippable
// frames) and decodes every frame of the stream, one after the other, into
// one continuous output, as "zstd -d" does.
#include <zstd.h>
#include <zstd_errors.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tessera.h"

#include "archive_private.h"
#include "archive_read_private.h"
#include "archive_string.h"

using namespace tessera;

namespace {

constexpr size_t zstd_out_block_size = 64 * 1024;
constexpr uint32_t zstd_frame_magic = 0xfd2fb528;
// Skippable frames carry 0x184d2a50 to 0x184d2a5f, then a 4-byte size.
constexpr uint32_t zstd_skippable_magic = 0x184d2a50;
constexpr uint32_t zstd_skippable_mask = 0xfffffff0;
constexpr size_t zstd_skippable_header_size = 8;
// A frame header descriptor's reserved bit, which must be clear.
constexpr unsigned zstd_descriptor_reserved = 0x08;
// The bid looks past at most this many skippable frames, and only while
// they fit this far into the input, before deciding.
constexpr int zstd_bid_max_skippable = 4;
constexpr size_t zstd_bid_lookahead = 1 << 20;
// The 32 bits of the frame magic.
constexpr int zstd_bid = 32;
// A frame decoder needs a window of at most 2^27 bytes, as "zstd -d" allows
// by default: a stream that asks for more is refused rather than allowed
// to take the machine's memory.
constexpr int zstd_window_log_max = 27;

struct zstd_dctx_delete {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

struct zstd_read_state {
  std::unique_ptr<ZSTD_DCtx, zstd_dctx_delete> decoder;
  bool in_frame = false;  // a frame was begun and is not complete yet
  bool at_end = false;
  std::unique_ptr<unsigned char[]> out_block;
  size_t out_block_size = 0;
  // A fault found after some output was decoded is reported on the next
  // read, and again on every read after that.
  bool has_failed = false;
  int error_number = 0;
  char error_text[128] = {};  // empty: the input was cut off
};

enum class frame_start { frame, skippable, none };

frame_start classify(const unsigned char* p) {
  const uint32_t magic = archive_le32dec(p);
  if (magic == zstd_frame_magic) return frame_start::frame;
  if ((magic & zstd_skippable_mask) == zstd_skippable_magic)
    return frame_start::skippable;
  return frame_start::none;
}

// Offset of the first real frame after at most a few skippable frames, or
// -1 when the input does not look like zstd there.
int64_t first_frame_offset(archive_read_filter* upstream) {
  size_t offset = 0;
  for (int skipped = 0; skipped <= zstd_bid_max_skippable; ++skipped) {
    const auto* p =
        static_cast<const unsigned char*>(__archive_read_filter_ahead(
            upstream, offset + zstd_skippable_header_size, nullptr));
    if (p == nullptr) {
      // The smallest frame header: magic, descriptor and one more byte.
      p = static_cast<const unsigned char*>(
          __archive_read_filter_ahead(upstream, offset + 6, nullptr));
      if (p == nullptr) return -1;
    }
    switch (classify(p + offset)) {
    case frame_start::frame:
      if ((p[offset + 4] & zstd_descriptor_reserved) != 0) return -1;
      return static_cast<int64_t>(offset);
    case frame_start::skippable:
      offset += zstd_skippable_header_size + archive_le32dec(p + offset + 4);
      if (offset > zstd_bid_lookahead) return -1;
      break;
    case frame_start::none: return -1;
    }
  }
  return -1;
}

int zstd_bidder_bid(archive_read_filter_bidder*,
                    archive_read_filter* upstream) {
  return first_frame_offset(upstream) >= 0 ? zstd_bid : 0;
}

void remember_cut(zstd_read_state& state) {
  state.has_failed = true;
  state.error_number = ERR_GENERIC;
  state.error_text[0] = '\0';
}

void remember_library_error(zstd_read_state& state, size_t code) {
  state.has_failed = true;
  const bool is_memory =
      ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation;
  state.error_number = is_memory ? ENOMEM : ERR_GENERIC;
  std::snprintf(state.error_text, sizeof state.error_text,
                "zstd decompression failed: %s",
                is_memory ? "out of memory" : ZSTD_getErrorName(code));
}

// The remembered fault as the handle's error. A cut-off input keeps the
// upstream's own message (an I/O error) when there is one.
ssize_t report_failure(archive_read_filter* self,
                       const zstd_read_state& state) {
  if (state.error_text[0] != '\0')
    archive_set_error(self->archive, state.error_number, "%s",
                      state.error_text);
  else if (self->archive->error_message == nullptr)
    archive_set_error(self->archive, ERR_GENERIC, "Truncated zstd input");
  return STATUS_FATAL;
}

// True when the next input bytes begin a frame, skippable or not. Anything
// else after a complete frame (the zero padding of a blocked device, say)
// ends the stream, as it ends a gzip stream.
bool next_is_frame(archive_read_filter* upstream) {
  const auto* p = static_cast<const unsigned char*>(
      __archive_read_filter_ahead(upstream, 4, nullptr));
  return p != nullptr && classify(p) != frame_start::none;
}

// Fills the output block from as many frames as it takes. Input is decoded
// straight from the upstream block and consumed exactly as far as the
// decoder used it.
ssize_t zstd_filter_read(archive_read_filter* self, const void** buff) {
  auto& state = *self->state.as<zstd_read_state>();
  archive_read_filter* upstream = self->upstream;
  if (state.has_failed) return report_failure(self, state);

  ZSTD_outBuffer out{state.out_block.get(), state.out_block_size, 0};
  while (out.pos < out.size && !state.at_end && !state.has_failed) {
    if (!state.in_frame) {
      if (!next_is_frame(upstream)) {
        // A read error where another frame could begin is not the end.
        if (__archive_read_filter_failed(upstream))
          remember_cut(state);
        else
          state.at_end = true;
        break;
      }
      state.in_frame = true;
    }

    ssize_t avail = 0;
    const void* in_bytes = __archive_read_filter_ahead(upstream, 1, &avail);
    if (in_bytes == nullptr && __archive_read_filter_failed(upstream)) {
      remember_cut(state);
      break;
    }
    // At the end of the input the decoder may still hold output of the
    // frame; an empty input lets it flush that, and only a frame that then
    // stays incomplete is cut off.
    const size_t offered = in_bytes != nullptr ? static_cast<size_t>(avail) : 0;
    ZSTD_inBuffer in{in_bytes, offered, 0};
    const size_t before = out.pos;
    const size_t r = ZSTD_decompressStream(state.decoder.get(), &out, &in);
    if (in.pos > 0)
      __archive_read_filter_consume(upstream, static_cast<int64_t>(in.pos));
    if (ZSTD_isError(r)) {
      remember_library_error(state, r);
    } else if (r == 0) {
      state.in_frame = false;
    } else if (offered == 0 && out.pos == before) {
      remember_cut(state);
    }
  }

  // What decoded cleanly goes out first; the next read reports the fault.
  if (out.pos == 0) {
    if (state.has_failed) return report_failure(self, state);
    *buff = nullptr;
    return 0;
  }
  *buff = state.out_block.get();
  return static_cast<ssize_t>(out.pos);
}

int zstd_filter_close(archive_read_filter*) { return STATUS_OK; }

constexpr read_filter_ops zstd_stage_ops = {.read = zstd_filter_read,
                                            .close = zstd_filter_close};

int zstd_bidder_init(archive_read_filter* self) {
  auto state = try_make_unique<zstd_read_state>();
  if (state) {
    state->out_block = try_make_buffer(zstd_out_block_size);
    state->decoder.reset(ZSTD_createDCtx());
  }
  if (!state || !state->out_block || !state->decoder) {
    archive_set_error(self->archive, ENOMEM,
                      "Can't allocate data for zstd decompression");
    return STATUS_FATAL;
  }
  const size_t r = ZSTD_DCtx_setParameter(
      state->decoder.get(), ZSTD_d_windowLogMax, zstd_window_log_max);
  if (ZSTD_isError(r)) {
    archive_set_error(self->archive, ERR_GENERIC,
                      "Internal error initializing zstd decompressor: %s",
                      ZSTD_getErrorName(r));
    return STATUS_FATAL;
  }
  state->out_block_size = zstd_out_block_size;
  self->state = std::move(state);
  self->ops = &zstd_stage_ops;
  return STATUS_OK;
}

constexpr read_filter_kind_ops zstd_kind_ops = {
    .name = "zstd",
    .code = COMP_ZSTD,
    .bid = zstd_bidder_bid,
    .init = zstd_bidder_init,
};

}  // namespace

int archive_read_support_compression_zstd(struct archive* a) {
  return __archive_read_register_filter(a, &zstd_kind_ops);
}
