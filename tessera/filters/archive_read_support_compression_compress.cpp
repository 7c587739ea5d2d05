// The compress (.Z) read filter: the adaptive LZW code of Unix compress,
// 9- to 16-bit codes packed least significant bit first, with or without
// block mode (clear codes).
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "tessera.h"

#include "archive_private.h"
#include "archive_read_private.h"

using namespace tessera;

namespace {

constexpr size_t lzw_out_block_size = 64 * 1024;
constexpr int lzw_bid = 16;  // the two magic bytes
constexpr unsigned char lzw_magic[2] = {0x1f, 0x9d};
constexpr unsigned lzw_width_mask = 0x1f;
constexpr unsigned lzw_block_mode = 0x80;
// The tables below hold 16-bit codes; a wider header cannot be decoded.
constexpr int lzw_widest = 16;
constexpr int lzw_table_size = 1 << lzw_widest;
constexpr int lzw_clear_code = 256;
constexpr int lzw_first_width = 9;

enum class code_result { ok, end, error };

struct lzw_read_state {
  // Bit input. The bytes at in_next stay unconsumed upstream until they are
  // used up, so the pointer stays valid.
  uint32_t bit_buffer = 0;
  int bits_held = 0;
  const unsigned char* in_next = nullptr;
  size_t in_avail = 0;
  size_t in_taken = 0;  // bytes of the current upstream window used
  int group_bytes = 0;  // bytes read since the current code group began

  bool block_mode = false;
  int max_width = 0;
  int max_codes = 0;
  int code_width = lzw_first_width;
  int width_limit = (1 << lzw_first_width) - 1;
  int next_free = 0;
  int previous_code = -1;
  unsigned char last_first_byte = 0;

  uint16_t prefix[lzw_table_size] = {};
  unsigned char suffix[lzw_table_size] = {};
  unsigned char string_stack[lzw_table_size] = {};
  int stack_top = 0;

  std::unique_ptr<unsigned char[]> out_block;
  bool at_end = false;
};

int compress_bidder_bid(archive_read_filter_bidder*,
                        archive_read_filter* upstream) {
  const void* p =
      __archive_read_filter_ahead(upstream, sizeof lzw_magic, nullptr);
  return p != nullptr && std::memcmp(p, lzw_magic, sizeof lzw_magic) == 0
             ? lzw_bid
             : 0;
}

// Takes the next input byte into the bit buffer. Consumes the previous
// upstream window only when it is used up and a new one is needed.
code_result take_byte(archive_read_filter* self, lzw_read_state& s) {
  if (s.in_avail == 0) {
    archive_read_filter* upstream = self->upstream;
    if (s.in_taken > 0) {
      __archive_read_filter_consume(upstream, static_cast<int64_t>(s.in_taken));
      s.in_taken = 0;
    }
    ssize_t avail = 0;
    const void* p = __archive_read_filter_ahead(upstream, 1, &avail);
    if (p == nullptr) return avail < 0 ? code_result::error : code_result::end;
    s.in_next = static_cast<const unsigned char*>(p);
    s.in_avail = static_cast<size_t>(avail);
  }
  s.bit_buffer |= static_cast<uint32_t>(*s.in_next++) << s.bits_held;
  s.bits_held += 8;
  --s.in_avail;
  ++s.in_taken;
  ++s.group_bytes;
  return code_result::ok;
}

code_result read_bits(archive_read_filter* self, lzw_read_state& s, int n,
                      int* value) {
  while (s.bits_held < n) {
    const code_result r = take_byte(self, s);
    if (r != code_result::ok) return r;
  }
  *value = static_cast<int>(s.bit_buffer & ((uint32_t{1} << n) - 1));
  s.bit_buffer >>= n;
  s.bits_held -= n;
  return code_result::ok;
}

// Encoders write codes in groups of eight, a group of width w filling w
// bytes; a clear code or a change of width pads the group with zero bytes.
// The end of the input inside the padding is a normal end.
code_result skip_group_rest(archive_read_filter* self, lzw_read_state& s) {
  s.bit_buffer = 0;
  s.bits_held = 0;
  int skip = (s.code_width - s.group_bytes % s.code_width) % s.code_width;
  while (skip-- > 0) {
    const code_result r = take_byte(self, s);
    if (r != code_result::ok) return r;
    s.bit_buffer = 0;
    s.bits_held = 0;
  }
  s.bit_buffer = 0;
  s.bits_held = 0;
  s.group_bytes = 0;
  return code_result::ok;
}

// The first width always ends at code 511, even with 9-bit codes at most:
// the classic encoders then go on at 10 bits with a full dictionary.
void reset_width(lzw_read_state& s) {
  s.code_width = lzw_first_width;
  s.width_limit = (1 << lzw_first_width) - 1;
}

void grow_width(lzw_read_state& s) {
  ++s.code_width;
  s.width_limit =
      s.code_width >= s.max_width ? s.max_codes : (1 << s.code_width) - 1;
}

code_result invalid(archive_read_filter* self) {
  archive_set_error(self->archive, ERR_GENERIC, "Invalid compressed data");
  return code_result::error;
}

// Decodes one code onto the string stack.
code_result next_code(archive_read_filter* self, lzw_read_state& s) {
  int code = 0;
  for (;;) {
    const code_result r = read_bits(self, s, s.code_width, &code);
    if (r != code_result::ok) return r;
    if (!s.block_mode || code != lzw_clear_code) break;
    const code_result skipped = skip_group_rest(self, s);
    if (skipped != code_result::ok) return skipped;
    reset_width(s);
    s.next_free = lzw_clear_code + 1;
    s.previous_code = -1;
  }

  // Only a code that is already defined, or the one being defined right
  // now, can appear; the first code of a dictionary must be a byte.
  if (code > s.next_free || (s.previous_code < 0 && code > 255))
    return invalid(self);
  int walk = code;
  if (code == s.next_free) {
    s.string_stack[s.stack_top++] = s.last_first_byte;
    walk = s.previous_code;
  }
  // Every entry's prefix is an older code, so the walk ends; the bound
  // guards the stack all the same.
  while (walk > 255) {
    if (s.stack_top >= lzw_table_size) return invalid(self);
    s.string_stack[s.stack_top++] = s.suffix[walk];
    walk = s.prefix[walk];
  }
  if (s.stack_top >= lzw_table_size) return invalid(self);
  s.last_first_byte = static_cast<unsigned char>(walk);
  s.string_stack[s.stack_top++] = s.last_first_byte;

  if (s.next_free < s.max_codes && s.previous_code >= 0) {
    s.prefix[s.next_free] = static_cast<uint16_t>(s.previous_code);
    s.suffix[s.next_free] = s.last_first_byte;
    ++s.next_free;
  }
  s.previous_code = code;
  if (s.next_free > s.width_limit) {
    // The codes of the old width end with their group.
    const code_result skipped = skip_group_rest(self, s);
    grow_width(s);
    if (skipped == code_result::error) return skipped;
    if (skipped == code_result::end) s.at_end = true;
  }
  return code_result::ok;
}

ssize_t compress_filter_read(archive_read_filter* self, const void** buff) {
  auto& s = *self->state.as<lzw_read_state>();
  unsigned char* const out = s.out_block.get();
  size_t used = 0;
  for (;;) {
    // Strings sit on the stack last byte first.
    while (s.stack_top > 0 && used < lzw_out_block_size)
      out[used++] = s.string_stack[--s.stack_top];
    if (used == lzw_out_block_size || s.at_end) break;
    const code_result r = next_code(self, s);
    if (r == code_result::error) return STATUS_FATAL;
    if (r == code_result::end) s.at_end = true;
  }
  if (used == 0) {
    *buff = nullptr;
    return 0;
  }
  *buff = out;
  return static_cast<ssize_t>(used);
}

int compress_filter_close(archive_read_filter*) { return STATUS_OK; }

constexpr read_filter_ops compress_stage_ops = {.read = compress_filter_read,
                                                .close = compress_filter_close};

int compress_bidder_init(archive_read_filter* self) {
  self->name = "compress (.Z)";
  auto state = try_make_unique<lzw_read_state>();
  if (state) state->out_block = try_make_buffer(lzw_out_block_size);
  if (!state || !state->out_block) {
    archive_set_error(self->archive, ENOMEM,
                      "Can't allocate data for %s decompression", self->name);
    return STATUS_FATAL;
  }
  const auto* header = static_cast<const unsigned char*>(
      __archive_read_filter_ahead(self->upstream, 3, nullptr));
  if (header == nullptr) {
    archive_set_error(self->archive, ERR_GENERIC, "Truncated compress header");
    return STATUS_FATAL;
  }
  const unsigned flags = header[2];
  const int width = static_cast<int>(flags & lzw_width_mask);
  // Wider codes would overrun the 16-bit tables; narrower ones than the
  // first width would make the width grow without end.
  if (width > lzw_widest || width < lzw_first_width) {
    archive_set_error(self->archive, ERR_GENERIC,
                      "Invalid compressed data: the header declares %d-bit "
                      "codes, only %d to %d are supported",
                      width, lzw_first_width, lzw_widest);
    return STATUS_FATAL;
  }
  // The code groups start after the header.
  __archive_read_filter_consume(self->upstream, 3);
  lzw_read_state& s = *state;
  s.max_width = width;
  s.max_codes = 1 << width;
  s.block_mode = (flags & lzw_block_mode) != 0;
  s.next_free = s.block_mode ? lzw_clear_code + 1 : lzw_clear_code;
  reset_width(s);
  for (int i = 0; i < 256; ++i) s.suffix[i] = static_cast<unsigned char>(i);
  self->state = std::move(state);
  self->ops = &compress_stage_ops;
  return STATUS_OK;
}

int compress_bidder_release(archive_read_filter_bidder*) { return STATUS_OK; }

constexpr read_filter_kind_ops compress_kind_ops = {
    .name = "compress",
    .code = COMP_COMPRESS,
    .bid = compress_bidder_bid,
    .init = compress_bidder_init,
    .release = compress_bidder_release,
};

}  // namespace

int archive_read_support_compression_compress(struct archive* a) {
  return __archive_read_register_filter(a, &compress_kind_ops);
}
