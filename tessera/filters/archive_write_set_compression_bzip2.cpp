// The bzip2 compressor: libbz2 over everything the format writer produces,
// blocked into bytes_per_block writes like the uncompressed output.
//
// With more than one thread allowed, the stream is cut into pieces of one
// bzip2 block each, which workers compress as streams of their own; their
// blocks are then joined bit by bit into one stream with one combined CRC.
// The cuts fall where one compressor would end its blocks (see
// run_counter), so the bytes never depend on the number of workers and are
// in most cases those of the single-threaded stream.
#include <bzlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tessera.h"

#include "archive_private.h"
#include "archive_string.h"
#include "archive_write_private.h"

using namespace tessera;

namespace {

// The library counts its input in 32-bit units; larger writes go in pieces.
constexpr size_t bzip2_chunk = size_t{1} << 30;
// The library's default: how hard it works on repetitive input before it
// falls back to its slower sort.
constexpr int bzip2_work_factor = 30;

// The stream header ("BZh" and the level) and the magic numbers that open
// a block and end the stream, 48 bits each.
constexpr size_t bzip2_header_size = 4;
constexpr uint64_t bzip2_block_magic = 0x314159265359;
constexpr uint64_t bzip2_end_magic = 0x177245385090;

struct bzip2_write_config {
  int compression_level = 9;  // the block size in units of 100 kB
  int threads = 0;            // the option "threads"
};

// What the workers read while they compress.
struct bzip2_piece_params {
  int level = 9;
};

// The library ends a block once what its first step made of the input
// reaches level * 100000 bytes less 19.
size_t bzip2_block_limit(int level) {
  return static_cast<size_t>(level) * 100000 - 19;
}
// Input that shrinks more than twofold in that step (long runs of one
// byte) would make pieces of many megabytes: a piece also ends at twice the
// block's size, still one block, but cut where one compressor would not.
size_t bzip2_piece_cap(int level) {
  return static_cast<size_t>(level) * 200000;
}

// The library's first step, counted but not done: runs of four to 255
// equal bytes become the four and a count, shorter runs stay, and a run
// counts once it ends. It tells where the library ends a block: once the
// runs ended reach the limit, checked before each byte; the run still open
// then starts the next block.
struct run_counter {
  unsigned run_byte = 256;  // none yet
  int run_length = 0;
  size_t block = 0;  // bytes the block holds, the open run left out
  size_t piece = 0;  // input bytes of the piece so far

  // How many of the `n` bytes at `p` go into the current piece. If it ends
  // after them, sets `*ends` and `*carry` to the bytes at its end that open
  // the next piece, and starts counting that one.
  size_t scan(const unsigned char* p, size_t n, size_t limit, size_t cap,
              bool* ends, size_t* carry) {
    *ends = false;
    *carry = 0;
    const size_t room = std::min(n, cap - piece);
    for (size_t i = 0; i < room; ++i) {
      const unsigned c = p[i];
      if (c != run_byte && run_length == 1) {
        ++block;
        run_byte = c;
      } else if (c != run_byte || run_length == 255) {
        if (run_byte < 256)
          block += run_length < 4 ? static_cast<size_t>(run_length) : 5;
        run_byte = c;
        run_length = 1;
      } else {
        ++run_length;
      }
      if (block >= limit) {
        *ends = true;
        *carry = static_cast<size_t>(run_length);
        block = 0;
        piece = *carry;
        return i + 1;
      }
    }
    piece += room;
    *ends = piece == cap;
    if (*ends) *this = run_counter{};
    return room;
  }
};

// Bits on their way into the output buffer, most significant first, as
// bzip2 writes them.
struct bit_writer {
  uint64_t pending = 0;  // fewer than 8 bits
  int count = 0;

  // Appends the low `n` (at most 32) bits of `value`.
  int put(archive_write* a, compressor_buffer& out, uint32_t value, int n) {
    pending = (pending << n) | (value & ((uint64_t{1} << n) - 1));
    count += n;
    while (count >= 8) {
      count -= 8;
      if (out.room() == 0 &&
          __archive_compressor_buffer_flush(a, out) != STATUS_OK)
        return STATUS_FATAL;
      *out.free_space() = static_cast<unsigned char>(pending >> count);
      ++out.used;
    }
    pending &= (uint64_t{1} << count) - 1;
    return STATUS_OK;
  }
};

struct bzip2_write_state {
  bz_stream compressor{};
  bool is_compressor_ready = false;
  int64_t total_in = 0;
  compressor_buffer out;
  // Pieces compressed by workers instead of the one compressor above.
  bool is_parallel = false;
  bit_writer bits;
  uint32_t combined_crc = 0;
  run_counter runs;
  size_t block_limit = 0;
  size_t piece_cap = 0;
  bzip2_piece_params params;
  compressor_pool pool;  // last: its workers read `params` until joined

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

// A worker's memory for libbz2, kept from piece to piece: every piece asks
// for the same few arrays (7.6 MiB at level 9), which would otherwise be
// fresh pages each time.
struct bzip2_scratch {
  struct area {
    std::unique_ptr<unsigned char[]> bytes;
    size_t size = 0;
    bool is_in_use = false;
  };
  // libbz2 asks for four.
  area areas[8];

  static void* allocate(void* self, int items, int size) {
    auto* s = static_cast<bzip2_scratch*>(self);
    const size_t n = static_cast<size_t>(items) * static_cast<size_t>(size);
    area* unused = nullptr;
    for (area& r : s->areas) {
      if (!r.is_in_use && r.size == n && r.bytes) {
        r.is_in_use = true;
        return r.bytes.get();
      }
      if (!r.is_in_use && unused == nullptr) unused = &r;
    }
    if (unused == nullptr) return nullptr;
    unused->bytes = try_make_buffer(n);
    unused->size = unused->bytes ? n : 0;
    unused->is_in_use = unused->bytes != nullptr;
    return unused->bytes.get();
  }

  static void release(void* self, void* p) {
    for (area& r : static_cast<bzip2_scratch*>(self)->areas)
      if (r.bytes.get() == p) r.is_in_use = false;
  }
};

// Compresses one piece as a stream of its own and finds its one block:
// from the end of the header to the end-of-stream magic, whose bit
// position the padding of the last byte hides (check: the block's CRC).
void compress_piece(const void* params, module_state& scratch,
                    compressor_job& job) {
  job.bit_length = 0;
  if (job.length == 0) return;  // no block at all
  if (!scratch) {
    auto fresh = try_make_unique<bzip2_scratch>();
    if (!fresh) {
      job.fail(ENOMEM, "Can't allocate data for compression");
      return;
    }
    scratch = std::move(fresh);
  }
  const int level = static_cast<const bzip2_piece_params*>(params)->level;
  const size_t need = job.length + job.length / 100 + 600;
  if (job.output_size < need) {
    job.output = try_make_buffer(need);
    job.output_size = job.output ? need : 0;
    if (!job.output) {
      job.fail(ENOMEM, "Can't allocate data for compression buffer");
      return;
    }
  }
  bz_stream z{};
  z.bzalloc = bzip2_scratch::allocate;
  z.bzfree = bzip2_scratch::release;
  z.opaque = scratch.as<bzip2_scratch>();
  int r = BZ2_bzCompressInit(&z, level, 0, bzip2_work_factor);
  if (r != BZ_OK) {
    job.fail(r == BZ_MEM_ERROR ? ENOMEM : ERR_GENERIC,
             "Internal error initializing compression library");
    return;
  }
  z.next_in = reinterpret_cast<char*>(job.input.get());
  z.avail_in = static_cast<unsigned>(job.length);
  z.next_out = reinterpret_cast<char*>(job.output.get());
  z.avail_out = static_cast<unsigned>(job.output_size);
  do {
    r = BZ2_bzCompress(&z, BZ_FINISH);
  } while (r == BZ_FINISH_OK && z.avail_out > 0);
  job.output_length = job.output_size - z.avail_out;
  BZ2_bzCompressEnd(&z);
  if (r != BZ_STREAM_END) {
    char text[sizeof job.message];
    std::snprintf(text, sizeof text,
                  "Bzip2 compression failed; BZ2_bzCompress() returned %d", r);
    job.fail(ERR_MISUSE, text);
    return;
  }
  const unsigned char* p = job.output.get();
  const size_t n = job.output_length;
  // Header, block magic and CRC, ..., end magic and CRC: 18 bytes at least.
  if (n >= 18 &&
      (archive_be64dec(p + 2) & 0xffffffffffff) == bzip2_block_magic) {
    job.check = archive_be32dec(p + 10);
    const auto bit_at = [&](uint64_t pos, int width) {
      uint64_t v = 0;
      for (int i = 0; i < width; ++i, ++pos)
        v = (v << 1) | ((p[pos / 8] >> (7 - pos % 8)) & 1);
      return v;
    };
    for (uint64_t pad = 0; pad < 8; ++pad) {
      const uint64_t end = n * 8 - 80 - pad;
      if (bit_at(end, 48) == bzip2_end_magic &&
          bit_at(end + 48, 32) == job.check &&
          bit_at(end + 80, static_cast<int>(pad)) == 0) {
        job.bit_length = end;
        return;
      }
    }
  }
  job.fail(ERR_MISUSE,
           "Bzip2 compression failed: a piece filled more than "
           "one block");
}

// Joins a piece's block to the stream, in stream order.
int emit_piece(archive_write* a, void* context, compressor_job& job) {
  auto& s = *static_cast<bzip2_write_state*>(context);
  if (job.length == 0) return STATUS_OK;
  s.combined_crc = ((s.combined_crc << 1) | (s.combined_crc >> 31)) ^ job.check;
  const unsigned char* p = job.output.get();
  const uint64_t whole = job.bit_length / 8;
  for (uint64_t i = bzip2_header_size; i < whole; ++i)
    if (s.bits.put(a, s.out, p[i], 8) != STATUS_OK) return STATUS_FATAL;
  const int rest = static_cast<int>(job.bit_length % 8);
  if (rest > 0 &&
      s.bits.put(a, s.out, p[whole] >> (8 - rest), rest) != STATUS_OK)
    return STATUS_FATAL;
  return STATUS_OK;
}

// The end of the joined stream: magic, combined CRC, padding to a byte.
int finish_pieces(archive_write* a, bzip2_write_state& s) {
  if (s.pool.finish(a) != STATUS_OK) return STATUS_FATAL;
  bit_writer& w = s.bits;
  if (w.put(a, s.out, static_cast<uint32_t>(bzip2_end_magic >> 24), 24) !=
          STATUS_OK ||
      w.put(a, s.out, static_cast<uint32_t>(bzip2_end_magic & 0xffffff), 24) !=
          STATUS_OK ||
      w.put(a, s.out, s.combined_crc, 32) != STATUS_OK ||
      (w.count > 0 && w.put(a, s.out, 0, 8 - w.count) != STATUS_OK))
    return STATUS_FATAL;
  return __archive_compressor_buffer_finish(a, s.out);
}

// Compresses straight from the caller's memory.
int compress_bytes(archive_write* a, bzip2_write_state& s, const void* buffer,
                   size_t length) {
  s.total_in += static_cast<int64_t>(length);
  if (s.is_parallel) {
    const auto* from = static_cast<const unsigned char*>(buffer);
    while (length > 0) {
      bool ends = false;
      size_t carry = 0;
      const size_t n =
          s.runs.scan(from, length, s.block_limit, s.piece_cap, &ends, &carry);
      if (s.pool.append(a, from, n) != STATUS_OK ||
          (ends && s.pool.end_block(a, carry) != STATUS_OK))
        return STATUS_FATAL;
      from += n;
      length -= n;
    }
    return STATUS_OK;
  }
  const auto* p = static_cast<const char*>(buffer);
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
  if (s.is_parallel) return finish_pieces(a, s);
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
  const bool was_ready = state->is_compressor_ready;
  state->is_compressor_ready = false;
  if (was_ready && BZ2_bzCompressEnd(&state->compressor) != BZ_OK &&
      ret == STATUS_OK) {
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
  const int threads = config != nullptr ? config->threads : 0;
  if (threads != 1) {
    state->is_parallel = true;
    unsigned char* header = state->out.data.get();
    header[0] = 'B';
    header[1] = 'Z';
    header[2] = 'h';
    header[3] = static_cast<unsigned char>('0' + level);
    state->out.used = bzip2_header_size;
    state->params.level = level;
    state->block_limit = bzip2_block_limit(level);
    state->piece_cap = bzip2_piece_cap(level);
    // One processor: the same pieces, compressed by the calling thread.
    const int workers = __archive_compressor_thread_count(threads);
    bzip2_write_state* s = state.get();
    // Room for the open run a piece passes on: the pool never cuts itself.
    if (s->pool.start(a, workers > 1 ? workers : 0, s->piece_cap + 256, 0,
                      compress_piece, &s->params, emit_piece, s) != STATUS_OK)
      return STATUS_FATAL;
    a->compressor_state = std::move(state);
    return STATUS_OK;
  }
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
  if (config != nullptr && value != nullptr && std::strcmp(key, "threads") == 0)
    return __archive_compressor_parse_threads(value, &config->threads);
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
  return __archive_write_set_compressor<bzip2_write_config>(
      static_cast<archive_write*>(handle), &bzip2_ops, COMP_BZIP2, "bzip2");
}
