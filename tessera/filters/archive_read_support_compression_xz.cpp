// The xz and lzma read filters: two kinds with their own bids over one
// liblzma decoder. xz has a magic; the headerless lzma alone format is
// recognised by the plausibility of its 13-byte header.
#include <lzma.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "tessera.h"

#include "archive_private.h"
#include "archive_read_private.h"
#include "archive_string.h"

using namespace tessera;

namespace {

constexpr size_t lzma_out_block_size = 64 * 1024;
// Decoding needs at most this much memory; a stream that asks for more is
// refused rather than allowed to exhaust the machine.
constexpr uint64_t lzma_memory_limit = 0x40000000;
constexpr unsigned char xz_magic[6] = {0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00};
constexpr int xz_bid = 48;                     // the 48 bits of the magic
constexpr unsigned lzma_max_properties = 224;  // (pb * 5 + lp) * 9 + lc

struct lzma_read_state {
  lzma_stream decoder = LZMA_STREAM_INIT;
  bool is_decoder_ready = false;
  bool at_end = false;
  std::unique_ptr<unsigned char[]> out_block;
  size_t out_block_size = 0;
  int64_t total_out = 0;

  lzma_read_state() = default;
  lzma_read_state(const lzma_read_state&) = delete;
  lzma_read_state& operator=(const lzma_read_state&) = delete;
  ~lzma_read_state() {
    if (is_decoder_ready) lzma_end(&decoder);
  }
};

int xz_bidder_bid(archive_read_filter_bidder*, archive_read_filter* upstream) {
  const void* p =
      __archive_read_filter_ahead(upstream, sizeof xz_magic, nullptr);
  return p != nullptr && std::memcmp(p, xz_magic, sizeof xz_magic) == 0 ? xz_bid
                                                                        : 0;
}

bool is_power_of_two_between(uint32_t v, int low_bit, int high_bit) {
  for (int bit = low_bit; bit <= high_bit; ++bit)
    if (v == uint32_t{1} << bit) return true;
  return false;
}

// Without a magic the bid rests on what lzma encoders write: the usual
// properties byte, an unknown size and a dictionary size of a round value.
int lzma_bidder_bid(archive_read_filter_bidder*,
                    archive_read_filter* upstream) {
  const auto* p = static_cast<const unsigned char*>(
      __archive_read_filter_ahead(upstream, 14, nullptr));
  if (p == nullptr) return 0;
  if (p[0] > lzma_max_properties) return 0;
  int score = 0;
  if (p[0] == 0x5d || p[0] == 0x5e) score += 8;
  bool size_unknown = true;
  for (int i = 5; i < 13; ++i)
    if (p[i] != 0xff) size_unknown = false;
  if (size_unknown) score += 64;
  const uint32_t dictionary = archive_le32dec(p + 1);
  if (is_power_of_two_between(dictionary, 12, 27)) return score + 32;
  if (dictionary >= 0x300000 && dictionary <= 0x3f00000 &&
      dictionary % 0x100000 == 0 && score == 72)
    return 104;
  return 0;
}

// Records the message for a liblzma result other than success and returns
// STATUS_FATAL.
ssize_t report_decode_error(archive_read_filter* self, lzma_ret r) {
  archive* a = self->archive;
  switch (r) {
  case LZMA_MEM_ERROR:
    archive_set_error(a, ENOMEM, "Lzma library error: Cannot allocate memory");
    break;
  case LZMA_MEMLIMIT_ERROR:
    archive_set_error(a, ENOMEM, "Lzma library error: Out of memory");
    break;
  case LZMA_FORMAT_ERROR:
    archive_set_error(a, ERR_GENERIC,
                      "Lzma library error: format not recognized");
    break;
  case LZMA_OPTIONS_ERROR:
    archive_set_error(a, ERR_GENERIC, "Lzma library error: Invalid options");
    break;
  case LZMA_DATA_ERROR:
    archive_set_error(a, ERR_GENERIC,
                      "Lzma library error: Corrupted input data");
    break;
  case LZMA_BUF_ERROR:
    archive_set_error(a, ERR_GENERIC,
                      "Lzma library error:  No progress is possible");
    break;
  default:
    archive_set_error(a, ERR_GENERIC,
                      "Lzma decompression failed:  Unknown error");
    break;
  }
  return STATUS_FATAL;
}

ssize_t lzma_filter_read(archive_read_filter* self, const void** buff) {
  auto& state = *self->state.as<lzma_read_state>();
  archive_read_filter* upstream = self->upstream;
  unsigned char* const out = state.out_block.get();
  state.decoder.next_out = out;
  state.decoder.avail_out = state.out_block_size;

  while (state.decoder.avail_out > 0 && !state.at_end) {
    ssize_t avail = 0;
    const void* in = __archive_read_filter_ahead(upstream, 1, &avail);
    if (in == nullptr && avail < 0) return STATUS_FATAL;
    // At the end of the input the finish action lets the decoder tell a
    // complete stream from a cut one.
    const size_t offered = in != nullptr ? static_cast<size_t>(avail) : 0;
    state.decoder.next_in = static_cast<const uint8_t*>(in);
    state.decoder.avail_in = offered;
    const lzma_ret r =
        lzma_code(&state.decoder, offered > 0 ? LZMA_RUN : LZMA_FINISH);
    if (offered > 0)
      __archive_read_filter_consume(
          upstream, static_cast<int64_t>(offered - state.decoder.avail_in));
    if (r == LZMA_STREAM_END) {
      state.at_end = true;
    } else if (r != LZMA_OK) {
      return report_decode_error(self, r);
    }
  }

  const size_t used = state.out_block_size - state.decoder.avail_out;
  state.total_out += static_cast<int64_t>(used);
  if (used == 0) {
    *buff = nullptr;
    return 0;
  }
  *buff = out;
  return static_cast<ssize_t>(used);
}

int lzma_filter_close(archive_read_filter*) { return STATUS_OK; }

constexpr read_filter_ops lzma_stage_ops = {.read = lzma_filter_read,
                                            .close = lzma_filter_close};

int init_decoder(archive_read_filter* self, bool is_xz) {
  auto state = try_make_unique<lzma_read_state>();
  if (state) state->out_block = try_make_buffer(lzma_out_block_size);
  if (!state || !state->out_block) {
    archive_set_error(self->archive, ENOMEM,
                      "Can't allocate data for xz decompression");
    return STATUS_FATAL;
  }
  state->out_block_size = lzma_out_block_size;
  // Several xz streams in a row decode as one, as xz itself does.
  const lzma_ret r =
      is_xz ? lzma_stream_decoder(&state->decoder, lzma_memory_limit,
                                  LZMA_CONCATENATED)
            : lzma_alone_decoder(&state->decoder, lzma_memory_limit);
  switch (r) {
  case LZMA_OK: break;
  case LZMA_MEM_ERROR:
    archive_set_error(self->archive, ENOMEM,
                      "Internal error initializing compression library: "
                      "Cannot allocate memory");
    return STATUS_FATAL;
  case LZMA_OPTIONS_ERROR:
    archive_set_error(self->archive, ERR_GENERIC,
                      "Internal error initializing compression library: "
                      "Invalid or unsupported options");
    return STATUS_FATAL;
  default:
    archive_set_error(self->archive, ERR_GENERIC,
                      "Internal error initializing lzma library");
    return STATUS_FATAL;
  }
  state->is_decoder_ready = true;
  self->state = std::move(state);
  self->ops = &lzma_stage_ops;
  return STATUS_OK;
}

int xz_bidder_init(archive_read_filter* self) {
  return init_decoder(self, true);
}
int lzma_bidder_init(archive_read_filter* self) {
  return init_decoder(self, false);
}

constexpr read_filter_kind_ops xz_kind_ops = {
    .name = "xz",
    .code = COMP_XZ,
    .bid = xz_bidder_bid,
    .init = xz_bidder_init,
};
constexpr read_filter_kind_ops lzma_kind_ops = {
    .name = "lzma",
    .code = COMP_LZMA,
    .bid = lzma_bidder_bid,
    .init = lzma_bidder_init,
};

}  // namespace

int archive_read_support_compression_xz(struct archive* a) {
  const int r = __archive_read_register_filter(a, &xz_kind_ops);
  archive_clear_error(a);
  return r;
}

int archive_read_support_compression_lzma(struct archive* a) {
  const int r = __archive_read_register_filter(a, &lzma_kind_ops);
  archive_clear_error(a);
  return r;
}
