// The zstd compressor: one Zstandard frame with a content checksum, as the
// zstd program writes by default, blocked into bytes_per_block writes like
// the uncompressed output but for the last block, which is never padded.
//
// Unless one thread is asked for, libzstd's workers compress: it cuts the
// input into jobs whose size follows from the level alone, so any number
// of workers writes the same bytes (no workers at all is another stream,
// the single-threaded one).
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tessera.h"

#include "archive_private.h"
#include "archive_write_private.h"

using namespace tessera;

namespace {

// The levels the zstd program offers without --ultra; 3 is its default.
constexpr int zstd_min_level = 1;
constexpr int zstd_max_level = 19;
constexpr int zstd_default_level = 3;

struct zstd_write_config {
  int compression_level = zstd_default_level;
  int threads = 0;  // the option "threads"
};

struct zstd_cctx_delete {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

struct zstd_write_state {
  std::unique_ptr<ZSTD_CCtx, zstd_cctx_delete> encoder;
  int64_t total_in = 0;
  compressor_buffer out;
  // A sink or the library failed: the stream has a hole, so nothing more is
  // written and the close reports the failure again.
  bool has_failed = false;
};

zstd_write_state* state_of(archive_write* a) {
  return __archive_write_compressor_state<zstd_write_state>(a);
}

int report_library_error(archive_write* a, size_t code) {
  if (ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation)
    archive_set_error(a, ENOMEM, "zstd compression failed: out of memory");
  else
    archive_set_error(a, ERR_GENERIC, "zstd compression failed: %s",
                      ZSTD_getErrorName(code));
  return STATUS_FATAL;
}

// Feeds `in` to the encoder, emitting every full block. With `is_ending`
// the frame is finished: the loop runs until the encoder has flushed its
// epilogue.
int drive(archive_write* a, zstd_write_state& s, ZSTD_inBuffer& in,
          bool is_ending) {
  for (;;) {
    if (s.out.room() == 0 &&
        __archive_compressor_buffer_flush(a, s.out) != STATUS_OK)
      return STATUS_FATAL;
    if (!is_ending && in.pos == in.size) return STATUS_OK;
    ZSTD_outBuffer out{s.out.free_space(), s.out.room(), 0};
    const size_t r = ZSTD_compressStream2(
        s.encoder.get(), &out, &in, is_ending ? ZSTD_e_end : ZSTD_e_continue);
    s.out.used += out.pos;
    if (ZSTD_isError(r)) return report_library_error(a, r);
    if (is_ending && r == 0) return STATUS_OK;
  }
}

int compress_bytes(archive_write* a, zstd_write_state& s, const void* buffer,
                   size_t length) {
  s.total_in += static_cast<int64_t>(length);
  ZSTD_inBuffer in{buffer, length, 0};
  return drive(a, s, in, false);
}

int archive_compressor_zstd_write(archive_write* a, const void* buffer,
                                  size_t length) {
  if (a->sink_write == nullptr) return __archive_write_no_sink(a);
  zstd_write_state& state = *state_of(a);
  if (state.has_failed) return STATUS_FATAL;
  if (compress_bytes(a, state, buffer, length) != STATUS_OK) {
    state.has_failed = true;
    return STATUS_FATAL;
  }
  a->data_offset += static_cast<int64_t>(length);
  return STATUS_OK;
}

int finish_stream(archive_write* a, zstd_write_state& s) {
  for (int64_t pad = __archive_write_uncompressed_padding(a, s.total_in);
       pad > 0;) {
    const size_t n =
        static_cast<size_t>(std::min<int64_t>(pad, a->zero_block_size));
    if (compress_bytes(a, s, a->zero_block.get(), n) != STATUS_OK)
      return STATUS_FATAL;
    pad -= static_cast<int64_t>(n);
  }
  ZSTD_inBuffer none{nullptr, 0, 0};
  if (drive(a, s, none, true) != STATUS_OK) return STATUS_FATAL;
  // "zstd -d" refuses anything after the last frame, zeros too, so the
  // final block ends with the frame's last byte even on a tape or a pipe.
  return __archive_compressor_buffer_finish(a, s.out, false);
}

int archive_compressor_zstd_close(archive_write* a) {
  zstd_write_state* state = state_of(a);
  int ret;
  if (a->sink_write == nullptr) {
    ret = __archive_write_no_sink(a);
  } else if (state->has_failed) {
    // The earlier failure's message may have been cleared since.
    if (a->error_message == nullptr) archive_set_error(a, EIO, "Write error");
    ret = STATUS_FATAL;
  } else {
    ret = finish_stream(a, *state);
  }
  state->encoder.reset();
  return ret;
}

int archive_compressor_zstd_open(archive_write* a) {
  if (a->sink_open != nullptr) {
    const int r = a->sink_open(a, a->sink_data);
    if (r != STATUS_OK) return r;
  }
  auto state = try_make_unique<zstd_write_state>();
  if (state) state->encoder.reset(ZSTD_createCCtx());
  if (!state || !state->encoder) {
    archive_set_error(a, ENOMEM, "Can't allocate data for compression");
    return STATUS_FATAL;
  }
  if (__archive_compressor_buffer_init(a, state->out) != STATUS_OK)
    return STATUS_FATAL;
  const auto* config = __archive_write_compressor_config<zstd_write_config>(a);
  const int level =
      config != nullptr ? config->compression_level : zstd_default_level;
  const int threads = config != nullptr ? config->threads : 0;
  size_t r = ZSTD_CCtx_setParameter(state->encoder.get(),
                                    ZSTD_c_compressionLevel, level);
  if (!ZSTD_isError(r))
    r = ZSTD_CCtx_setParameter(state->encoder.get(), ZSTD_c_checksumFlag, 1);
  if (!ZSTD_isError(r) && threads != 1)
    r = ZSTD_CCtx_setParameter(state->encoder.get(), ZSTD_c_nbWorkers,
                               __archive_compressor_thread_count(threads));
  if (ZSTD_isError(r)) {
    archive_set_error(a, ERR_GENERIC,
                      "Internal error initializing compression library: %s",
                      ZSTD_getErrorName(r));
    return STATUS_FATAL;
  }
  a->compressor_state = std::move(state);
  return STATUS_OK;
}

int archive_compressor_zstd_set_option(archive_write* a, const char* key,
                                       const char* value) {
  auto* config = __archive_write_compressor_config<zstd_write_config>(a);
  if (config != nullptr && value != nullptr && std::strcmp(key, "threads") == 0)
    return __archive_compressor_parse_threads(value, &config->threads);
  if (config == nullptr || std::strcmp(key, "compression-level") != 0 ||
      value == nullptr || value[0] < '0' || value[0] > '9')
    return STATUS_WARN;
  char* end = nullptr;
  const long level = std::strtol(value, &end, 10);
  if (*end != '\0' || level < zstd_min_level || level > zstd_max_level)
    return STATUS_WARN;
  config->compression_level = static_cast<int>(level);
  return STATUS_OK;
}

constexpr write_compressor_ops zstd_ops = {
    .name = "zstd",
    .open = archive_compressor_zstd_open,
    .set_option = archive_compressor_zstd_set_option,
    .write = archive_compressor_zstd_write,
    .close = archive_compressor_zstd_close,
};

}  // namespace

int archive_write_set_compression_zstd(struct archive* handle) {
  __archive_check_magic(handle, MAGIC_WRITE, STATE_NEW,
                        "archive_write_set_compression_zstd");
  return __archive_write_set_compressor<zstd_write_config>(
      static_cast<archive_write*>(handle), &zstd_ops, COMP_ZSTD, "zstd");
}
