// The bzip2 compressor: libbz2 over everything the format writer produces,
// blocked into bytes_per_block writes like the uncompressed output.
#include <bzlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "tessera.h"

#include "archive_private.h"
#include "archive_write_private.h"

using namespace tessera;

namespace {

// The library counts its input in 32-bit units; larger writes go in pieces.
constexpr size_t bzip2_chunk = size_t{1} << 30;
// The library's default: how hard it works on repetitive input before it
// falls back to its slower sort.
constexpr int bzip2_work_factor = 30;

struct bzip2_write_config {
  int compression_level = 9;  // the block size in units of 100 kB
};

struct bzip2_write_state {
  bz_stream compressor{};
  bool is_compressor_ready = false;
  int64_t total_in = 0;
  compressor_buffer out;

  bzip2_write_state() = default;
  bzip2_write_state(const bzip2_write_state&) = delete;
  bzip2_write_state& operator=(const bzip2_write_state&) = delete;
  ~bzip2_write_state() {
    if (is_compressor_ready) BZ2_bzCompressEnd(&compressor);
  }
};

bzip2_write_state* state_of(archive_write* a) {
  return __archive_write_compressor_state<bzip2_write_state>(a);
}

// Runs the library over next_in/avail_in, emitting every full block.
int drive(archive_write* a, bzip2_write_state& s, bool is_finishing) {
  for (;;) {
    if (s.out.room() == 0 &&
        __archive_compressor_buffer_flush(a, s.out) != STATUS_OK)
      return STATUS_FATAL;
    if (!is_finishing && s.compressor.avail_in == 0) return STATUS_OK;
    s.compressor.next_out = reinterpret_cast<char*>(s.out.free_space());
    s.compressor.avail_out = static_cast<unsigned>(s.out.room());
    const int r =
        BZ2_bzCompress(&s.compressor, is_finishing ? BZ_FINISH : BZ_RUN);
    s.out.used = s.out.size - s.compressor.avail_out;
    switch (r) {
    case BZ_RUN_OK:
    case BZ_FINISH_OK: break;
    case BZ_STREAM_END: return STATUS_OK;
    default:
      archive_set_error(a, ERR_MISUSE,
                        "Bzip2 compression failed; BZ2_bzCompress() returned "
                        "%d",
                        r);
      return STATUS_FATAL;
    }
  }
}

// Compresses straight from the caller's memory.
int compress_bytes(archive_write* a, bzip2_write_state& s, const void* buffer,
                   size_t length) {
  const auto* p = static_cast<const char*>(buffer);
  s.total_in += static_cast<int64_t>(length);
  while (length > 0) {
    const size_t n = std::min(length, bzip2_chunk);
    s.compressor.next_in = const_cast<char*>(p);  // never written through
    s.compressor.avail_in = static_cast<unsigned>(n);
    const int r = drive(a, s, false);
    if (r != STATUS_OK) return r;
    p += n;
    length -= n;
  }
  return STATUS_OK;
}

int archive_compressor_bzip2_write(archive_write* a, const void* buffer,
                                   size_t length) {
  bzip2_write_state& s = *state_of(a);
  return __archive_compressor_write(
      a, s.out, buffer, length,
      [&](const void* p, size_t n) { return compress_bytes(a, s, p, n); });
}

int finish_stream(archive_write* a, bzip2_write_state& s) {
  if (__archive_compressor_pad(a, s.total_in, [&](const void* p, size_t n) {
        return compress_bytes(a, s, p, n);
      }) != STATUS_OK)
    return STATUS_FATAL;
  s.compressor.next_in = nullptr;
  s.compressor.avail_in = 0;
  if (drive(a, s, true) != STATUS_OK) return STATUS_FATAL;
  return __archive_compressor_buffer_finish(a, s.out);
}

int archive_compressor_bzip2_close(archive_write* a) {
  bzip2_write_state* state = state_of(a);
  int ret = STATUS_OK;
  if (a->sink_write == nullptr) {
    // This path has always said it with a line break.
    archive_set_error(a, ERR_MISUSE,
                      "No write callback is registered?\nThis is probably an "
                      "internal programming error.");
    ret = STATUS_FATAL;
  } else {
    ret = __archive_compressor_close_check(a, state->out);
    if (ret == STATUS_OK) ret = finish_stream(a, *state);
  }
  state->is_compressor_ready = false;
  if (BZ2_bzCompressEnd(&state->compressor) != BZ_OK && ret == STATUS_OK) {
    archive_set_error(a, ERR_MISUSE, "Failed to clean up compressor");
    ret = STATUS_FATAL;
  }
  return ret;
}

void report_init_failure(archive_write* a, int code) {
  archive_set_error(a, ERR_GENERIC,
                    "Internal error initializing compression library");
  switch (code) {
  case BZ_PARAM_ERROR:
    archive_set_error(a, ERR_GENERIC,
                      "Internal error initializing compression library: "
                      "invalid setup parameter");
    break;
  case BZ_MEM_ERROR:
    archive_set_error(a, ENOMEM,
                      "Internal error initializing compression library: "
                      "out of memory");
    break;
  case BZ_CONFIG_ERROR:
    archive_set_error(a, ERR_GENERIC,
                      "Internal error initializing compression library: "
                      "mis-compiled library");
    break;
  default: break;
  }
}

int archive_compressor_bzip2_open(archive_write* a) {
  if (a->sink_open != nullptr) {
    const int r = a->sink_open(a, a->sink_data);
    if (r != STATUS_OK) return r;
  }
  auto state = try_make_unique<bzip2_write_state>();
  if (!state) {
    archive_set_error(a, ENOMEM, "Can't allocate data for compression");
    return STATUS_FATAL;
  }
  if (__archive_compressor_buffer_init(a, state->out) != STATUS_OK)
    return STATUS_FATAL;
  const auto* config = __archive_write_compressor_config<bzip2_write_config>(a);
  const int level = config != nullptr ? config->compression_level : 9;
  const int r =
      BZ2_bzCompressInit(&state->compressor, level, 0, bzip2_work_factor);
  if (r != BZ_OK) {
    report_init_failure(a, r);
    return STATUS_FATAL;
  }
  state->is_compressor_ready = true;
  a->compressor_state = std::move(state);
  return STATUS_OK;
}

int archive_compressor_bzip2_set_option(archive_write* a, const char* key,
                                        const char* value) {
  auto* config = __archive_write_compressor_config<bzip2_write_config>(a);
  if (config == nullptr || std::strcmp(key, "compression-level") != 0 ||
      value == nullptr || value[0] < '0' || value[0] > '9' || value[1] != '\0')
    return STATUS_WARN;
  // The library's smallest block size is level 1.
  config->compression_level = std::max(1, value[0] - '0');
  return STATUS_OK;
}

constexpr write_compressor_ops bzip2_ops = {
    .name = "bzip2",
    .open = archive_compressor_bzip2_open,
    .set_option = archive_compressor_bzip2_set_option,
    .write = archive_compressor_bzip2_write,
    .close = archive_compressor_bzip2_close,
};

}  // namespace

int archive_write_set_compression_bzip2(struct archive* handle) {
  __archive_check_magic(handle, MAGIC_WRITE, STATE_NEW,
                        "archive_write_set_compression_bzip2");
  auto* a = static_cast<archive_write*>(handle);
  auto config = try_make_unique<bzip2_write_config>();
  if (!config) {
    archive_set_error(a, ENOMEM, "Out of memory");
    return STATUS_FATAL;
  }
  __archive_write_install_compressor(a, &bzip2_ops, std::move(config));
  a->compression_id = COMP_BZIP2;
  a->compression_description = "bzip2";
  return STATUS_OK;
}
