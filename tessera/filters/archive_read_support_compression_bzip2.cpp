// The bzip2 read filter: recognises the stream header and decodes every
// stream of a concatenation (as parallel compressors write them) into one
// continuous output.
#include <bzlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "tessera.h"

#include "archive_private.h"
#include "archive_read_private.h"

using namespace tessera;

namespace {

constexpr size_t bzip2_out_block_size = 64 * 1024;
constexpr size_t bzip2_header_size = 14;
// "BZh", a level digit, then a block magic or the end-of-stream magic.
constexpr int bzip2_bid = 77;
constexpr unsigned char block_magic[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
constexpr unsigned char end_magic[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};

struct bzip2_read_state {
  bz_stream decompressor{};
  bool in_stream = false;
  bool at_end = false;
  bool truncated = false;  // reported on the read after the last good bytes
  std::unique_ptr<unsigned char[]> out_block;
  size_t out_block_size = 0;

  bzip2_read_state() = default;
  bzip2_read_state(const bzip2_read_state&) = delete;
  bzip2_read_state& operator=(const bzip2_read_state&) = delete;
  ~bzip2_read_state() {
    if (in_stream) BZ2_bzDecompressEnd(&decompressor);
  }
};

// Peeks, never consumes: the bid and the start of every further stream.
bool has_bzip2_header(archive_read_filter* upstream) {
  const auto* p = static_cast<const unsigned char*>(
      __archive_read_filter_ahead(upstream, bzip2_header_size, nullptr));
  if (p == nullptr) return false;
  if (p[0] != 'B' || p[1] != 'Z' || p[2] != 'h') return false;
  if (p[3] < '1' || p[3] > '9') return false;
  return std::memcmp(p + 4, block_magic, 6) == 0 ||
         std::memcmp(p + 4, end_magic, 6) == 0;
}

int bzip2_bidder_bid(archive_read_filter_bidder*,
                     archive_read_filter* upstream) {
  return has_bzip2_header(upstream) ? bzip2_bid : 0;
}

// A cut-off stream would otherwise fail without a word; an upstream
// message (an I/O error) is kept when there is one.
ssize_t report_truncated(archive_read_filter* self) {
  if (self->archive->error_message == nullptr)
    archive_set_error(self->archive, ERR_GENERIC, "Truncated bzip2 input");
  return STATUS_FATAL;
}

int start_stream(archive_read_filter* self, bzip2_read_state& state) {
  state.decompressor = bz_stream{};
  int r = BZ2_bzDecompressInit(&state.decompressor, 0, 0);
  if (r == BZ_MEM_ERROR) {
    // The small-memory decoder needs about a third of the memory.
    state.decompressor = bz_stream{};
    r = BZ2_bzDecompressInit(&state.decompressor, 0, 1);
  }
  if (r == BZ_OK) {
    state.in_stream = true;
    return STATUS_OK;
  }
  const char* detail = "";
  int code = ERR_GENERIC;
  switch (r) {
  case BZ_CONFIG_ERROR: detail = "mis-compiled library"; break;
  case BZ_MEM_ERROR:
    detail = "out of memory";
    code = ENOMEM;
    break;
  case BZ_PARAM_ERROR: detail = "invalid setup parameter"; break;
  default: break;
  }
  archive_set_error(self->archive, code,
                    "Internal error initializing decompressor%s%s",
                    detail[0] != '\0' ? ": " : "", detail);
  return STATUS_FATAL;
}

int end_stream(archive_read_filter* self, bzip2_read_state& state) {
  state.in_stream = false;
  if (BZ2_bzDecompressEnd(&state.decompressor) != BZ_OK) {
    archive_set_error(self->archive, ERR_GENERIC,
                      "Failed to clean up decompressor");
    return STATUS_FATAL;
  }
  return STATUS_OK;
}

// Decodes straight from the upstream block and consumes exactly what the
// library used, so no input is copied.
ssize_t bzip2_filter_read(archive_read_filter* self, const void** buff) {
  auto& state = *self->state.as<bzip2_read_state>();
  archive_read_filter* upstream = self->upstream;
  unsigned char* const out = state.out_block.get();
  size_t used = 0;

  if (state.truncated) return report_truncated(self);

  while (used < state.out_block_size && !state.at_end) {
    if (!state.in_stream) {
      if (!has_bzip2_header(upstream)) {
        if (__archive_read_filter_failed(upstream)) {
          // A read error where another stream could begin is no end.
          state.truncated = true;
          if (used > 0) break;
          return STATUS_FATAL;
        }
        state.at_end = true;  // end of input, zero padding or garbage
        break;
      }
      if (start_stream(self, state) != STATUS_OK) return STATUS_FATAL;
    }

    ssize_t avail = 0;
    const void* in = __archive_read_filter_ahead(upstream, 1, &avail);
    if (in == nullptr) {
      state.truncated = true;
      if (used > 0) break;
      return report_truncated(self);
    }
    const auto offered = static_cast<unsigned>(
        std::min<size_t>(static_cast<size_t>(avail), UINT_MAX));
    // The library never writes through next_in.
    state.decompressor.next_in = static_cast<char*>(const_cast<void*>(in));
    state.decompressor.avail_in = offered;
    state.decompressor.next_out = reinterpret_cast<char*>(out + used);
    state.decompressor.avail_out =
        static_cast<unsigned>(state.out_block_size - used);
    const int r = BZ2_bzDecompress(&state.decompressor);
    __archive_read_filter_consume(upstream,
                                  offered - state.decompressor.avail_in);
    used = state.out_block_size - state.decompressor.avail_out;

    if (r == BZ_OK) continue;
    if (r != BZ_STREAM_END) {
      archive_set_error(self->archive, ERR_GENERIC,
                        "bzip decompression failed");
      return STATUS_FATAL;
    }
    if (end_stream(self, state) != STATUS_OK) return STATUS_FATAL;
  }

  if (used == 0) {
    *buff = nullptr;
    return 0;
  }
  *buff = out;
  return static_cast<ssize_t>(used);
}

int bzip2_filter_close(archive_read_filter* self) {
  auto* state = self->state.as<bzip2_read_state>();
  if (state == nullptr || !state->in_stream) return STATUS_OK;
  return end_stream(self, *state);
}

constexpr read_filter_ops bzip2_stage_ops = {.read = bzip2_filter_read,
                                             .close = bzip2_filter_close};

int bzip2_bidder_init(archive_read_filter* self) {
  auto state = try_make_unique<bzip2_read_state>();
  if (state) state->out_block = try_make_buffer(bzip2_out_block_size);
  if (!state || !state->out_block) {
    archive_set_error(self->archive, ENOMEM,
                      "Can't allocate data for bzip2 decompression");
    return STATUS_FATAL;
  }
  state->out_block_size = bzip2_out_block_size;
  self->state = std::move(state);
  self->ops = &bzip2_stage_ops;
  return STATUS_OK;
}

int bzip2_bidder_release(archive_read_filter_bidder*) { return STATUS_OK; }

constexpr read_filter_kind_ops bzip2_kind_ops = {
    .name = "bzip2",
    .code = COMP_BZIP2,
    .bid = bzip2_bidder_bid,
    .init = bzip2_bidder_init,
    .release = bzip2_bidder_release,
};

}  // namespace

int archive_read_support_compression_bzip2(struct archive* a) {
  return __archive_read_register_filter(a, &bzip2_kind_ops);
}
