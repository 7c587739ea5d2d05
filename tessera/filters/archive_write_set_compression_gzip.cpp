// The gzip compressor: a fixed 10-byte header, raw deflate from zlib, and the
// CRC-32/length trailer, blocked into bytes_per_block writes like the
// uncompressed output.
//
// With more than one thread allowed, the stream is cut into blocks of
// gzip_block_size that workers deflate side by side, each with the 32 KiB
// before it as its dictionary and ending on a byte boundary (a sync flush),
// so that the pieces join into one ordinary member; the CRCs are combined.
// The cuts fall at fixed offsets, so the bytes never depend on the number
// of workers.
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "tessera.h"

#include "archive_private.h"
#include "archive_string.h"
#include "archive_write_private.h"

using namespace tessera;

namespace {

constexpr size_t gzip_header_size = 10;
constexpr size_t gzip_trailer_size = 8;
// deflate counts its input in 32-bit units; larger writes go in pieces.
constexpr size_t deflate_chunk = size_t{1} << 30;
// The blocks workers deflate, and the window deflate looks back over.
constexpr size_t gzip_block_size = 128 * 1024;
constexpr size_t deflate_window = 32 * 1024;

struct gzip_write_config {
  int compression_level = Z_DEFAULT_COMPRESSION;
  // The header's time: the time of opening, unless the option "timestamp"
  // fixed it (so that the same archive gives the same bytes).
  bool has_timestamp = false;
  uint32_t timestamp = 0;
  int threads = 0;  // the option "threads"
};

// What the workers read while they deflate.
struct gzip_block_params {
  int level = Z_DEFAULT_COMPRESSION;
};

struct gzip_write_state {
  z_stream deflater{};
  bool is_deflater_ready = false;
  int64_t total_in = 0;
  std::unique_ptr<unsigned char[]> out_buffer;
  size_t out_buffer_size = 0;
  uLong crc = 0;
  // A sink or deflate failed: the stream has a hole, so nothing more is
  // written and the close reports the failure again.
  bool has_failed = false;
  // Blocks deflated by workers instead of the one deflater above: the
  // output then goes through `out`.
  bool is_parallel = false;
  compressor_buffer out;
  gzip_block_params params;
  compressor_pool pool;  // last: its workers read `params` until joined

  gzip_write_state() = default;
  gzip_write_state(const gzip_write_state&) = delete;
  gzip_write_state& operator=(const gzip_write_state&) = delete;
  ~gzip_write_state() {
    if (is_deflater_ready) deflateEnd(&deflater);
  }
};

gzip_write_state* state_of(archive_write* a) {
  return __archive_write_compressor_state<gzip_write_state>(a);
}

size_t buffered(const gzip_write_state& s) {
  return s.out_buffer_size - s.deflater.avail_out;
}

// Hands the full output buffer to the sink. Whatever the sink did not take
// moves to the front, and the deflater continues after it.
int flush_full_buffer(archive_write* a, gzip_write_state& s) {
  const ssize_t r =
      __archive_write_sink_once(a, s.out_buffer.get(), s.out_buffer_size);
  if (r < 0) return STATUS_FATAL;
  const size_t left = s.out_buffer_size - static_cast<size_t>(r);
  std::memmove(s.out_buffer.get(), s.out_buffer.get() + r, left);
  s.deflater.next_out = s.out_buffer.get() + left;
  s.deflater.avail_out = static_cast<uInt>(s.out_buffer_size - left);
  return STATUS_OK;
}

// Runs deflate over next_in/avail_in, emitting every full output block.
int drive(archive_write* a, gzip_write_state& s, bool is_finishing) {
  for (;;) {
    if (s.deflater.avail_out == 0 && flush_full_buffer(a, s) != STATUS_OK)
      return STATUS_FATAL;
    if (!is_finishing && s.deflater.avail_in == 0) return STATUS_OK;
    const int r = deflate(&s.deflater, is_finishing ? Z_FINISH : Z_NO_FLUSH);
    if (r == Z_STREAM_END) return STATUS_OK;
    if (r != Z_OK) {
      archive_set_error(a, ERR_GENERIC,
                        "GZip compression failed: deflate() call returned "
                        "status %d",
                        r);
      return STATUS_FATAL;
    }
  }
}

// Deflates straight from the caller's memory; nothing is copied on the way.
int compress_bytes(archive_write* a, gzip_write_state& s, const void* buffer,
                   size_t length) {
  if (s.is_parallel) {
    s.total_in += static_cast<int64_t>(length);
    return s.pool.append(a, buffer, length);
  }
  const auto* p = static_cast<const unsigned char*>(buffer);
  s.crc = crc32_z(s.crc, p, length);
  s.total_in += static_cast<int64_t>(length);
  while (length > 0) {
    const size_t n = std::min(length, deflate_chunk);
    s.deflater.next_in = const_cast<Bytef*>(p);  // zlib never writes input
    s.deflater.avail_in = static_cast<uInt>(n);
    const int r = drive(a, s, false);
    if (r != STATUS_OK) return r;
    p += n;
    length -= n;
  }
  return STATUS_OK;
}

// A worker's deflater, kept from block to block.
struct deflate_scratch {
  z_stream stream{};
  bool is_ready = false;

  deflate_scratch() = default;
  deflate_scratch(const deflate_scratch&) = delete;
  deflate_scratch& operator=(const deflate_scratch&) = delete;
  ~deflate_scratch() {
    if (is_ready) deflateEnd(&stream);
  }
};

// Makes room for at least `need` output bytes, keeping what is there.
bool reserve_output(compressor_job& job, size_t need) {
  if (job.output_size >= need) return true;
  auto bigger = try_make_buffer(need);
  if (!bigger) return false;
  if (job.output_length > 0)
    std::memcpy(bigger.get(), job.output.get(), job.output_length);
  job.output = std::move(bigger);
  job.output_size = need;
  return true;
}

// Deflates one block after its dictionary; every block but the last ends
// with a sync flush, which leaves the stream on a byte boundary.
void deflate_block(const void* params, module_state& scratch,
                   compressor_job& job) {
  if (!scratch) {
    auto d = try_make_unique<deflate_scratch>();
    if (!d) {
      job.fail(ENOMEM, "Can't allocate data for compression");
      return;
    }
    const int level = static_cast<const gzip_block_params*>(params)->level;
    const int r =
        deflateInit2(&d->stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (r != Z_OK) {
      job.fail(r == Z_MEM_ERROR ? ENOMEM : ERR_GENERIC,
               "Internal error initializing compression library");
      return;
    }
    d->is_ready = true;
    scratch = std::move(d);
  }
  z_stream& z = scratch.as<deflate_scratch>()->stream;
  const unsigned char* block = job.input.get() + job.prefix;
  job.check = static_cast<uint32_t>(crc32_z(0, block, job.length));
  job.output_length = 0;
  if (deflateReset(&z) != Z_OK ||
      (job.prefix > 0 &&
       deflateSetDictionary(&z, job.input.get(),
                            static_cast<uInt>(job.prefix)) != Z_OK)) {
    job.fail(ERR_GENERIC,
             "GZip compression failed: deflate() call returned "
             "status -2");
    return;
  }
  // A sync flush adds at most a few bytes to the bound.
  if (!reserve_output(job, deflateBound(&z, job.length) + 16)) {
    job.fail(ENOMEM, "Can't allocate data for compression buffer");
    return;
  }
  z.next_in = const_cast<Bytef*>(block);  // zlib never writes input
  z.avail_in = static_cast<uInt>(job.length);
  const int flush = job.is_last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    z.next_out = job.output.get() + job.output_length;
    z.avail_out = static_cast<uInt>(job.output_size - job.output_length);
    const int r = deflate(&z, flush);
    job.output_length = job.output_size - z.avail_out;
    if (r == Z_STREAM_END) return;
    if (r != Z_OK) {
      char text[sizeof job.message];
      std::snprintf(text, sizeof text,
                    "GZip compression failed: deflate() call returned "
                    "status %d",
                    r);
      job.fail(ERR_GENERIC, text);
      return;
    }
    if (!job.is_last && z.avail_in == 0 && z.avail_out > 0) return;
    if (z.avail_out == 0 && !reserve_output(job, 2 * job.output_size)) {
      job.fail(ENOMEM, "Can't allocate data for compression buffer");
      return;
    }
  }
}

// Joins a deflated block to the member, in stream order.
int emit_block(archive_write* a, void* context, compressor_job& job) {
  auto& s = *static_cast<gzip_write_state*>(context);
  s.crc = crc32_combine(s.crc, job.check, static_cast<z_off_t>(job.length));
  return __archive_compressor_buffer_append(a, s.out, job.output.get(),
                                            job.output_length);
}

int archive_compressor_gzip_write(archive_write* a, const void* buffer,
                                  size_t length) {
  if (a->sink_write == nullptr) return __archive_write_no_sink(a);
  gzip_write_state& state = *state_of(a);
  if (state.has_failed) return STATUS_FATAL;
  const int r = compress_bytes(a, state, buffer, length);
  if (r != STATUS_OK) {
    state.has_failed = true;
    return r;
  }
  a->data_offset += static_cast<int64_t>(length);
  return STATUS_OK;
}

int finish_stream(archive_write* a, gzip_write_state& s) {
  if (a->pad_uncompressed) {
    const auto block = static_cast<int64_t>(a->bytes_per_block);
    while (s.total_in % block != 0) {
      const size_t n = static_cast<size_t>(
          std::min<int64_t>(a->zero_block_size, block - s.total_in % block));
      const int r = compress_bytes(a, s, a->zero_block.get(), n);
      if (r != STATUS_OK) return r;
    }
  }
  unsigned char trailer[gzip_trailer_size];
  if (s.is_parallel) {
    if (s.pool.finish(a) != STATUS_OK) return STATUS_FATAL;
    archive_le32enc(trailer, static_cast<uint32_t>(s.crc));
    archive_le32enc(trailer + 4, static_cast<uint32_t>(s.total_in));
    if (__archive_compressor_buffer_append(a, s.out, trailer, sizeof trailer) !=
        STATUS_OK)
      return STATUS_FATAL;
    return __archive_compressor_buffer_finish(a, s.out);
  }
  s.deflater.next_in = nullptr;
  s.deflater.avail_in = 0;
  if (drive(a, s, true) != STATUS_OK) return STATUS_FATAL;

  archive_le32enc(trailer, static_cast<uint32_t>(s.crc));
  archive_le32enc(trailer + 4, static_cast<uint32_t>(s.total_in));
  size_t done = 0;
  while (done < gzip_trailer_size) {
    if (s.deflater.avail_out == 0 && flush_full_buffer(a, s) != STATUS_OK)
      return STATUS_FATAL;
    const size_t n =
        std::min<size_t>(gzip_trailer_size - done, s.deflater.avail_out);
    std::memcpy(s.deflater.next_out, trailer + done, n);
    s.deflater.next_out += n;
    s.deflater.avail_out -= static_cast<uInt>(n);
    done += n;
  }

  const size_t used = buffered(s);
  if (used == 0) return STATUS_OK;
  const size_t target = __archive_write_final_block_length(a, used);
  std::memset(s.out_buffer.get() + used, 0, target - used);
  return __archive_write_sink_all(a, s.out_buffer.get(), target);
}

int archive_compressor_gzip_close(archive_write* a) {
  gzip_write_state* state = state_of(a);

  int ret = STATUS_OK;
  if (a->sink_write == nullptr) {
    ret = __archive_write_no_sink(a);
  } else if (state->has_failed) {
    // The earlier failure's message may have been cleared since.
    if (a->error_message == nullptr) archive_set_error(a, EIO, "Write error");
    ret = STATUS_FATAL;
  } else {
    ret = finish_stream(a, *state);
  }
  const bool was_ready = state->is_deflater_ready;
  state->is_deflater_ready = false;
  if (was_ready && deflateEnd(&state->deflater) != Z_OK && ret == STATUS_OK) {
    archive_set_error(a, ERR_GENERIC, "Failed to clean up compressor");
    ret = STATUS_FATAL;
  }
  return ret;
}

void report_init_failure(archive_write* a, int zlib_code) {
  archive_set_error(a, ERR_GENERIC,
                    "Internal error initializing compression library");
  switch (zlib_code) {
  case Z_STREAM_ERROR:
    archive_set_error(a, ERR_GENERIC,
                      "Internal error initializing compression library: "
                      "invalid setup parameter");
    break;
  case Z_MEM_ERROR:
    archive_set_error(a, ENOMEM,
                      "Internal error initializing compression library");
    break;
  case Z_VERSION_ERROR:
    archive_set_error(a, ERR_GENERIC,
                      "Internal error initializing compression library: "
                      "invalid library version");
    break;
  default: break;
  }
}

int archive_compressor_gzip_open(archive_write* a) {
  if (a->sink_open != nullptr) {
    const int r = a->sink_open(a, a->sink_data);
    if (r != STATUS_OK) return r;
  }
  if (a->bytes_per_block < static_cast<int>(gzip_header_size)) {
    archive_set_error(a, ERR_MISUSE,
                      "GZip compressor requires a minimum 10 byte block size");
    return STATUS_FATAL;
  }
  auto state = try_make_unique<gzip_write_state>();
  if (!state) {
    archive_set_error(a, ENOMEM, "Can't allocate data for compression");
    return STATUS_FATAL;
  }
  const auto* config = __archive_write_compressor_config<gzip_write_config>(a);
  const int level =
      config != nullptr ? config->compression_level : Z_DEFAULT_COMPRESSION;
  const int threads = config != nullptr ? config->threads : 0;
  state->is_parallel = threads != 1;
  unsigned char* header = nullptr;
  if (state->is_parallel) {
    if (__archive_compressor_buffer_init(a, state->out) != STATUS_OK)
      return STATUS_FATAL;
    header = state->out.data.get();
    state->out.used = gzip_header_size;
  } else {
    state->out_buffer_size = static_cast<size_t>(a->bytes_per_block);
    state->out_buffer = try_make_buffer(state->out_buffer_size);
    if (!state->out_buffer) {
      archive_set_error(a, ENOMEM,
                        "Can't allocate data for compression buffer");
      return STATUS_FATAL;
    }
    header = state->out_buffer.get();
  }
  header[0] = 0x1f;
  header[1] = 0x8b;
  header[2] = 8;  // deflate
  header[3] = 0;  // no name, comment or extra field
  archive_le32enc(header + 4, config != nullptr && config->has_timestamp
                                  ? config->timestamp
                                  : static_cast<uint32_t>(std::time(nullptr)));
  header[8] = 0;
  header[9] = 3;  // Unix
  state->crc = crc32(0, nullptr, 0);

  if (state->is_parallel) {
    // One processor: the same blocks, deflated by the calling thread.
    const int workers = __archive_compressor_thread_count(threads);
    state->params.level = level;
    gzip_write_state* s = state.get();
    if (s->pool.start(a, workers > 1 ? workers : 0, gzip_block_size,
                      deflate_window, deflate_block, &s->params, emit_block,
                      s) != STATUS_OK)
      return STATUS_FATAL;
    a->compressor_state = std::move(state);
    return STATUS_OK;
  }
  state->deflater.next_out = header + gzip_header_size;
  state->deflater.avail_out =
      static_cast<uInt>(state->out_buffer_size - gzip_header_size);
  // Raw deflate (negative window bits): the gzip framing is ours.
  const int r = deflateInit2(&state->deflater, level, Z_DEFLATED, -15, 8,
                             Z_DEFAULT_STRATEGY);
  if (r != Z_OK) {
    report_init_failure(a, r);
    return STATUS_FATAL;
  }
  state->is_deflater_ready = true;
  a->compressor_state = std::move(state);
  return STATUS_OK;
}

int archive_compressor_gzip_set_option(archive_write* a, const char* key,
                                       const char* value) {
  auto* config = __archive_write_compressor_config<gzip_write_config>(a);
  if (config == nullptr || value == nullptr) return STATUS_WARN;
  if (std::strcmp(key, "timestamp") == 0) {
    // Seconds since the epoch; the field holds 32 bits, and a time it
    // cannot hold is written as 0, "no time stamp".
    char* end = nullptr;
    errno = 0;
    const long long t = std::strtoll(value, &end, 10);
    if (end == value || *end != '\0' || errno != 0) return STATUS_WARN;
    config->has_timestamp = true;
    config->timestamp =
        t >= 0 && t <= UINT32_MAX ? static_cast<uint32_t>(t) : 0;
    return STATUS_OK;
  }
  if (std::strcmp(key, "threads") == 0)
    return __archive_compressor_parse_threads(value, &config->threads);
  if (std::strcmp(key, "compression-level") != 0 || value[0] < '0' ||
      value[0] > '9' || value[1] != '\0')
    return STATUS_WARN;
  config->compression_level = value[0] - '0';
  return STATUS_OK;
}

constexpr write_compressor_ops gzip_ops = {
    .name = "gzip",
    .open = archive_compressor_gzip_open,
    .set_option = archive_compressor_gzip_set_option,
    .write = archive_compressor_gzip_write,
    .close = archive_compressor_gzip_close,
};

}  // namespace

int archive_write_set_compression_gzip(struct archive* handle) {
  __archive_check_magic(handle, MAGIC_WRITE, STATE_NEW,
                        "archive_write_set_compression_gzip");
  return __archive_write_set_compressor<gzip_write_config>(
      static_cast<archive_write*>(handle), &gzip_ops, COMP_GZIP, "gzip");
}
