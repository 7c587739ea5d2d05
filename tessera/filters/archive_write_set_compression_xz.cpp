// The xz and lzma compressors: one liblzma encoder whose container follows
// the compression code chosen on the handle (an xz stream with a CRC-64
// check, or an lzma alone stream), blocked into bytes_per_block writes.
//
// Unless one thread is asked for, xz streams come from liblzma's threaded
// encoder: it cuts the input into blocks of three dictionaries each and
// writes the same bytes whatever number of threads it runs, so only the
// memory limit below decides how many it gets. The lzma alone format has
// no blocks and always takes one thread.
#include <lzma.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "tessera.h"

#include "archive_private.h"
#include "archive_write_private.h"

using namespace tessera;

namespace {

// Levels above 6 need dictionaries of 16 MiB to 64 MiB (and several times
// that to encode); the compressor stays at 6, the xz default.
constexpr int lzma_max_level = 6;
// What the threaded encoder may take: threads are dropped until its own
// estimate fits (at level 6 each takes some 165 MiB, so six fit).
constexpr uint64_t xz_threads_memory_limit = uint64_t{1} << 30;

struct lzma_write_config {
  int compression_level = lzma_max_level;
  int threads = 0;  // the option "threads"
};

struct lzma_write_state {
  lzma_stream encoder = LZMA_STREAM_INIT;
  bool is_encoder_ready = false;
  int64_t total_in = 0;
  lzma_options_lzma lzma_options{};
  lzma_filter filter_chain[2]{};
  compressor_buffer out;

  lzma_write_state() = default;
  lzma_write_state(const lzma_write_state&) = delete;
  lzma_write_state& operator=(const lzma_write_state&) = delete;
  ~lzma_write_state() {
    if (is_encoder_ready) lzma_end(&encoder);
  }
};

lzma_write_state* state_of(archive_write* a) {
  return __archive_write_compressor_state<lzma_write_state>(a);
}

// Runs the encoder over next_in/avail_in, emitting every full block.
int drive(archive_write* a, lzma_write_state& s, bool is_finishing) {
  for (;;) {
    if (s.out.room() == 0 &&
        __archive_compressor_buffer_flush(a, s.out) != STATUS_OK)
      return STATUS_FATAL;
    if (!is_finishing && s.encoder.avail_in == 0) return STATUS_OK;
    s.encoder.next_out = s.out.free_space();
    s.encoder.avail_out = s.out.room();
    const lzma_ret r =
        lzma_code(&s.encoder, is_finishing ? LZMA_FINISH : LZMA_RUN);
    s.out.used = s.out.size - s.encoder.avail_out;
    switch (r) {
    case LZMA_OK: break;
    case LZMA_STREAM_END:
      if (is_finishing) return STATUS_OK;
      archive_set_error(a, ERR_GENERIC, "lzma compression data error");
      return STATUS_FATAL;
    case LZMA_MEMLIMIT_ERROR: {
      constexpr uint64_t mib = uint64_t{1} << 20;
      archive_set_error(
          a, ENOMEM, "lzma compression error: %ju MiB would have been needed",
          static_cast<uintmax_t>((lzma_memusage(&s.encoder) + mib - 1) / mib));
      return STATUS_FATAL;
    }
    default:
      archive_set_error(a, ERR_GENERIC,
                        "lzma compression failed: lzma_code() call returned "
                        "status %d",
                        static_cast<int>(r));
      return STATUS_FATAL;
    }
  }
}

int compress_bytes(archive_write* a, lzma_write_state& s, const void* buffer,
                   size_t length) {
  s.total_in += static_cast<int64_t>(length);
  s.encoder.next_in = static_cast<const uint8_t*>(buffer);
  s.encoder.avail_in = length;
  return drive(a, s, false);
}

int archive_compressor_xz_write(archive_write* a, const void* buffer,
                                size_t length) {
  lzma_write_state& s = *state_of(a);
  return __archive_compressor_write(
      a, s.out, buffer, length,
      [&](const void* p, size_t n) { return compress_bytes(a, s, p, n); });
}

int finish_stream(archive_write* a, lzma_write_state& s) {
  if (__archive_compressor_pad(a, s.total_in, [&](const void* p, size_t n) {
        return compress_bytes(a, s, p, n);
      }) != STATUS_OK)
    return STATUS_FATAL;
  s.encoder.next_in = nullptr;
  s.encoder.avail_in = 0;
  if (drive(a, s, true) != STATUS_OK) return STATUS_FATAL;
  // An xz stream may be followed by zeros (stream padding); the lzma alone
  // format has no room for them, and xz refuses such a file as corrupt, so
  // its final block ends with its last byte even on a tape or a pipe.
  return __archive_compressor_buffer_finish(a, s.out,
                                            a->compression_id == COMP_XZ);
}

int archive_compressor_xz_close(archive_write* a) {
  lzma_write_state* state = state_of(a);
  int ret = __archive_compressor_close_check(a, state->out);
  if (ret == STATUS_OK) ret = finish_stream(a, *state);
  state->is_encoder_ready = false;
  lzma_end(&state->encoder);
  return ret;
}

int archive_compressor_xz_open(archive_write* a) {
  if (a->sink_open != nullptr) {
    const int r = a->sink_open(a, a->sink_data);
    if (r != STATUS_OK) return r;
  }
  auto state = try_make_unique<lzma_write_state>();
  if (!state) {
    archive_set_error(a, ENOMEM, "Can't allocate data for compression");
    return STATUS_FATAL;
  }
  if (__archive_compressor_buffer_init(a, state->out) != STATUS_OK)
    return STATUS_FATAL;
  const auto* config = __archive_write_compressor_config<lzma_write_config>(a);
  const int level =
      config != nullptr ? config->compression_level : lzma_max_level;
  if (lzma_lzma_preset(&state->lzma_options, static_cast<uint32_t>(level))) {
    archive_set_error(a, ERR_GENERIC,
                      "Internal error initializing compression library");
    return STATUS_FATAL;
  }
  state->filter_chain[0].id = LZMA_FILTER_LZMA2;
  state->filter_chain[0].options = &state->lzma_options;
  state->filter_chain[1].id = LZMA_VLI_UNKNOWN;
  state->filter_chain[1].options = nullptr;
  const int threads = config != nullptr ? config->threads : 0;
  lzma_ret r;
  if (a->compression_id != COMP_XZ) {
    r = lzma_alone_encoder(&state->encoder, &state->lzma_options);
  } else if (threads == 1) {
    r = lzma_stream_encoder(&state->encoder, state->filter_chain,
                            LZMA_CHECK_CRC64);
  } else {
    lzma_mt mt{};
    mt.threads =
        static_cast<uint32_t>(__archive_compressor_thread_count(threads));
    mt.filters = state->filter_chain;
    mt.check = LZMA_CHECK_CRC64;
    while (mt.threads > 1 &&
           lzma_stream_encoder_mt_memusage(&mt) > xz_threads_memory_limit)
      --mt.threads;
    r = lzma_stream_encoder_mt(&state->encoder, &mt);
  }
  if (r != LZMA_OK) {
    if (r == LZMA_MEM_ERROR)
      archive_set_error(a, ENOMEM,
                        "Internal error initializing compression library: "
                        "Cannot allocate memory");
    else
      archive_set_error(a, ERR_GENERIC,
                        "Internal error initializing compression library: "
                        "It's a bug in liblzma");
    return STATUS_FATAL;
  }
  state->is_encoder_ready = true;
  a->compressor_state = std::move(state);
  return STATUS_OK;
}

int archive_compressor_xz_set_option(archive_write* a, const char* key,
                                     const char* value) {
  auto* config = __archive_write_compressor_config<lzma_write_config>(a);
  // Accepted by the lzma alone format too, which has one thread only.
  if (config != nullptr && value != nullptr && std::strcmp(key, "threads") == 0)
    return __archive_compressor_parse_threads(value, &config->threads);
  if (config == nullptr || std::strcmp(key, "compression-level") != 0 ||
      value == nullptr || value[0] < '0' || value[0] > '9' || value[1] != '\0')
    return STATUS_WARN;
  config->compression_level = std::min(lzma_max_level, value[0] - '0');
  return STATUS_OK;
}

// One record per module name, so that "xz:" and "lzma:" options each reach
// the compressor they name.
constexpr write_compressor_ops xz_ops = {
    .name = "xz",
    .open = archive_compressor_xz_open,
    .set_option = archive_compressor_xz_set_option,
    .write = archive_compressor_xz_write,
    .close = archive_compressor_xz_close,
};
constexpr write_compressor_ops lzma_ops = {
    .name = "lzma",
    .open = archive_compressor_xz_open,
    .set_option = archive_compressor_xz_set_option,
    .write = archive_compressor_xz_write,
    .close = archive_compressor_xz_close,
};

}  // namespace

int archive_write_set_compression_xz(struct archive* handle) {
  __archive_check_magic(handle, MAGIC_WRITE, STATE_NEW,
                        "archive_write_set_compression_xz");
  return __archive_write_set_compressor<lzma_write_config>(
      static_cast<archive_write*>(handle), &xz_ops, COMP_XZ, "xz");
}

int archive_write_set_compression_lzma(struct archive* handle) {
  __archive_check_magic(handle, MAGIC_WRITE, STATE_NEW,
                        "archive_write_set_compression_lzma");
  return __archive_write_set_compressor<lzma_write_config>(
      static_cast<archive_write*>(handle), &lzma_ops, COMP_LZMA, "lzma");
}
