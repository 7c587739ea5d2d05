// The compress (.Z) compressor: block-mode LZW with codes of up to 16 bits,
// an open-addressing dictionary, and a clear code whenever the compression
// ratio starts to fall once the dictionary is full.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "tessera.h"

#include "archive_private.h"
#include "archive_write_private.h"

using namespace tessera;

namespace {

// A prime a little above the 65536 codes, probed by double hashing.
constexpr int hash_size = 69001;
constexpr int code_limit = 65536;
constexpr int clear_code = 256;
constexpr int first_width = 9;
constexpr int widest = 16;
constexpr int64_t check_interval = 10000;
constexpr unsigned char lzw_header[3] = {0x1f, 0x9d, 0x90};  // block mode, 16

struct lzw_write_state {
  int64_t bytes_in = 0;
  int64_t bytes_out = sizeof lzw_header;
  int64_t next_check = check_interval;
  int code_width = first_width;
  int width_limit = (1 << first_width) - 1;
  int next_free = clear_code + 1;
  int best_ratio = 0;
  int current_code = 0;
  bool has_input = false;

  // The bit packer: bits not yet output, and the bits used in the current
  // group of eight codes.
  uint32_t bit_buffer = 0;
  int bits_held = 0;
  int bit_position = 0;

  int32_t hash_keys[hash_size];
  uint16_t hash_codes[hash_size] = {};

  compressor_buffer out;

  void clear_dictionary() {
    std::fill(std::begin(hash_keys), std::end(hash_keys), -1);
  }
};

lzw_write_state* state_of(archive_write* a) {
  return __archive_write_compressor_state<lzw_write_state>(a);
}

int put_byte(archive_write* a, lzw_write_state& s, unsigned char byte) {
  s.out.data[s.out.used++] = byte;
  ++s.bytes_out;
  if (s.out.room() == 0) return __archive_compressor_buffer_flush(a, s.out);
  return STATUS_OK;
}

// Packs one code least significant bit first. A clear code or a change of
// width ends the group of eight codes early, padded with zero bytes, as the
// classic decoders expect.
int emit(archive_write* a, lzw_write_state& s, int code) {
  const int w = s.code_width;
  s.bit_buffer |= static_cast<uint32_t>(code) << s.bits_held;
  s.bits_held += w;
  while (s.bits_held >= 8) {
    if (put_byte(a, s, static_cast<unsigned char>(s.bit_buffer)) != STATUS_OK)
      return STATUS_FATAL;
    s.bit_buffer >>= 8;
    s.bits_held -= 8;
  }
  s.bit_position += w;
  if (s.bit_position == 8 * w) s.bit_position = 0;

  if (code != clear_code && s.next_free <= s.width_limit) return STATUS_OK;
  if (s.bit_position > 0) {
    // The partial byte, then zeros to the group's w bytes.
    const int done = (s.bit_position - s.bits_held) / 8;
    for (int i = done; i < w; ++i) {
      if (put_byte(a, s, static_cast<unsigned char>(s.bit_buffer)) != STATUS_OK)
        return STATUS_FATAL;
      s.bit_buffer = 0;
    }
  }
  s.bit_buffer = 0;
  s.bits_held = 0;
  s.bit_position = 0;
  if (code == clear_code) {
    s.code_width = first_width;
    s.width_limit = (1 << first_width) - 1;
  } else {
    ++s.code_width;
    s.width_limit =
        s.code_width == widest ? code_limit : (1 << s.code_width) - 1;
  }
  return STATUS_OK;
}

// Once the dictionary is full, starts a new one when the ratio of input to
// output stops improving.
int check_ratio(archive_write* a, lzw_write_state& s) {
  s.next_check = s.bytes_in + check_interval;
  int ratio;
  if (s.bytes_in <= 0x7fffff) {
    ratio = static_cast<int>(s.bytes_in * 256 / s.bytes_out);
  } else {
    const int64_t out = s.bytes_out / 256;
    ratio =
        out == 0
            ? 0x7fffffff
            : static_cast<int>(std::min<int64_t>(s.bytes_in / out, 0x7fffffff));
  }
  if (ratio > s.best_ratio) {
    s.best_ratio = ratio;
    return STATUS_OK;
  }
  s.best_ratio = 0;
  s.clear_dictionary();
  s.next_free = clear_code + 1;
  return emit(a, s, clear_code);
}

int compress_bytes(archive_write* a, lzw_write_state& s, const void* buffer,
                   size_t length) {
  const auto* p = static_cast<const unsigned char*>(buffer);
  const auto* end = p + length;
  if (p == end) return STATUS_OK;
  if (!s.has_input) {
    s.has_input = true;
    s.current_code = *p++;
    ++s.bytes_in;
  }
  int current = s.current_code;
  for (; p < end; ++p) {
    const int c = *p;
    ++s.bytes_in;
    const int32_t key = (c << 16) + current;
    int index = (c << 8) ^ current;
    if (s.hash_keys[index] == key) {
      current = s.hash_codes[index];
      continue;
    }
    if (s.hash_keys[index] >= 0) {
      const int step = index == 0 ? 1 : hash_size - index;
      do {
        index -= step;
        if (index < 0) index += hash_size;
      } while (s.hash_keys[index] != key && s.hash_keys[index] >= 0);
      if (s.hash_keys[index] == key) {
        current = s.hash_codes[index];
        continue;
      }
    }
    if (emit(a, s, current) != STATUS_OK) return STATUS_FATAL;
    current = c;
    if (s.next_free < code_limit) {
      s.hash_keys[index] = key;
      s.hash_codes[index] = static_cast<uint16_t>(s.next_free++);
    } else if (s.bytes_in >= s.next_check) {
      if (check_ratio(a, s) != STATUS_OK) return STATUS_FATAL;
    }
  }
  s.current_code = current;
  return STATUS_OK;
}

int archive_compressor_compress_write(archive_write* a, const void* buffer,
                                      size_t length) {
  lzw_write_state& s = *state_of(a);
  return __archive_compressor_write(
      a, s.out, buffer, length,
      [&](const void* p, size_t n) { return compress_bytes(a, s, p, n); });
}

int finish_stream(archive_write* a, lzw_write_state& s) {
  if (__archive_compressor_pad(a, s.bytes_in, [&](const void* p, size_t n) {
        return compress_bytes(a, s, p, n);
      }) != STATUS_OK)
    return STATUS_FATAL;
  // An empty input is the bare header: there is no code to flush.
  if (s.has_input) {
    if (emit(a, s, s.current_code) != STATUS_OK) return STATUS_FATAL;
    if (s.bits_held > 0 &&
        put_byte(a, s, static_cast<unsigned char>(s.bit_buffer)) != STATUS_OK)
      return STATUS_FATAL;
  }
  return __archive_compressor_buffer_finish(a, s.out);
}

int archive_compressor_compress_close(archive_write* a) {
  lzw_write_state& s = *state_of(a);
  const int r = __archive_compressor_close_check(a, s.out);
  return r == STATUS_OK ? finish_stream(a, s) : r;
}

int archive_compressor_compress_open(archive_write* a) {
  // The header and at least one code byte must fit in one block.
  if (a->bytes_per_block < static_cast<int>(sizeof lzw_header) + 1) {
    archive_set_error(a, ERR_MISUSE,
                      "Can't write Compress header as single block");
    return STATUS_FATAL;
  }
  if (a->sink_open != nullptr) {
    const int r = a->sink_open(a, a->sink_data);
    if (r != STATUS_OK) return r;
  }
  auto state = try_make_unique<lzw_write_state>();
  if (!state) {
    archive_set_error(a, ENOMEM, "Can't allocate data for compression");
    return STATUS_FATAL;
  }
  if (__archive_compressor_buffer_init(a, state->out) != STATUS_OK)
    return STATUS_FATAL;
  state->clear_dictionary();
  std::memcpy(state->out.data.get(), lzw_header, sizeof lzw_header);
  state->out.used = sizeof lzw_header;
  a->compressor_state = std::move(state);
  return STATUS_OK;
}

constexpr write_compressor_ops compress_ops = {
    .name = "compress",
    .open = archive_compressor_compress_open,
    .write = archive_compressor_compress_write,
    .close = archive_compressor_compress_close,
};

}  // namespace

int archive_write_set_compression_compress(struct archive* handle) {
  __archive_check_magic(handle, MAGIC_WRITE, STATE_NEW,
                        "archive_write_set_compression_compress");
  auto* a = static_cast<archive_write*>(handle);
  __archive_write_install_compressor(a, &compress_ops, module_state{});
  a->compression_id = COMP_COMPRESS;
  a->compression_description = "compress";
  return STATUS_OK;
}
