// The library's UTF-8 codec.
#include "archive_utf8.h"

#include <cwchar>

using namespace tessera;

namespace {

// Code points are buffered locally and appended in runs, so a long name
// grows the string a few times instead of once per character.
constexpr size_t run_size = 256;
// Space is checked once per code point, not per byte. At most 239 bytes are held when a sequence
// of up to six begins, so 245 of the 256 is the highest fill.
constexpr size_t run_flush_mark = 240;

// Bytes reach the target only on a flush, the last one coming from the destructor. The target must
// outlive this object and does not show the full text until it is gone. With nothing buffered the
// target is left untouched.
struct run_buffer {
  archive_string* s;
  char bytes[run_size];
  size_t used = 0;

  explicit run_buffer(archive_string* target) : s(target) {}
  ~run_buffer() { flush(); }
  run_buffer(const run_buffer&) = delete;
  run_buffer& operator=(const run_buffer&) = delete;

  void flush() {
    if (used > 0) __archive_string_append(s, bytes, used);
    used = 0;
  }
  // Has no bounds check of its own; it relies on reserve() having been called for the current code
  // point.
  void put(char c) { bytes[used++] = c; }
  // Room for the longest sequence first.
  void reserve() {
    if (used >= run_flush_mark) flush();
  }
};

// Writes one code point; false when it is beyond the limit.
bool encode(run_buffer& out, uint32_t c, utf8_limit limit) {
  out.reserve();
  auto cont = [&](int shift) {
    // Builds a continuation byte from the six bits at `shift`. For 0x20AC the lead is 0xE2, then
    // shift 6 gives 0x82 and shift 0 gives 0xAC.
    out.put(static_cast<char>(0x80 | ((c >> shift) & 0x3F)));
  };
  if (c < 0x80) {
    out.put(static_cast<char>(c));
  } else if (c < 0x800) {
    out.put(static_cast<char>(0xC0 | (c >> 6)));
    cont(0);
  } else if (c <= 0xFFFF) {
    out.put(static_cast<char>(0xE0 | (c >> 12)));
    cont(6);
    cont(0);
  } else if (c <= 0x1FFFFF) {
    out.put(static_cast<char>(0xF0 | (c >> 18)));
    cont(12);
    cont(6);
    cont(0);
  } else if (limit == utf8_limit::four_bytes || c > 0x7FFFFFFF) {
    // This test comes before the longer forms, so they are reached only under six_bytes. A value
    // above 0x7FFFFFFF under that limit writes nothing and just returns false.
    if (limit == utf8_limit::four_bytes) out.put('?');
    return false;
  } else if (c <= 0x3FFFFFF) {
    out.put(static_cast<char>(0xF8 | (c >> 24)));
    cont(18);
    cont(12);
    cont(6);
    cont(0);
  } else {
    // Five continuation bytes carry 30 bits, which leaves only bit 30 for the lead byte.
    out.put(static_cast<char>(0xFC | ((c >> 30) & 0x01)));
    cont(24);
    cont(18);
    cont(12);
    cont(6);
    cont(0);
  }
  return true;
}

bool is_high_surrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
uint32_t join_surrogates(uint32_t high, uint32_t low) {
  // Each half carries ten bits, offset by 0x10000: 0xD83D and 0xDE00 give 61 * 1024 + 512 +
  // 0x10000 = 0x1F600. Both ranges must be checked first, or the subtractions wrap.
  return (high - 0xD800) * 1024 + (low - 0xDC00) + 0x10000;
}

}  // namespace

utf8_sequence tessera::__archive_utf8_decode(std::string_view in,
                                             utf8_bad_continuation mode) {
  const auto lead = static_cast<unsigned char>(in[0]);
  size_t need;
  uint32_t c;
  if (lead < 0x80) return {lead, 1};
  // The high bits of the lead byte give the number of bytes to follow, and its remaining bits
  // start the value.
  if ((lead & 0xE0) == 0xC0) {
    need = 1;
    c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    need = 2;
    c = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    need = 3;
    c = lead & 0x07;
  } else {
    // A stray continuation byte or a lead of 0xF8 and above is invalid in both modes, so the five
    // and six byte forms that encode can write are not read here.
    return {};
  }
  // A sequence cut off by the end is invalid in either mode.
  if (in.size() < need + 1) return {};
  for (size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(in[i]);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so 0xC3 followed by 'A' reads as "?" and then "A".
      if (mode == utf8_bad_continuation::question_mark) return {'?', 1};
      return {};
    }
    // For 0xE2 0x82 0xAC the value goes from 0x02 to 0x82 to 0x20AC.
    c = (c << 6) | (b & 0x3F);
  }
  return {c, need + 1};
}

bool tessera::__archive_utf8_append(archive_string* s, uint32_t code_point,
                                    utf8_limit limit) {
  run_buffer out(s);
  return encode(out, code_point, limit);
}

bool tessera::__archive_utf8_append_wide(archive_string* s,
                                         std::wstring_view text,
                                         utf8_limit limit) {
  run_buffer out(s);
  bool is_ok = true;
  for (size_t i = 0; i < text.size(); ++i) {
    // Skipped values do not make the result false. Under four_bytes a negative value goes on as a
    // huge unsigned one, which encode writes as "?" and reports.
    if (limit == utf8_limit::six_bytes && text[i] < 0) continue;
    uint32_t c = static_cast<uint32_t>(text[i]);
    if (is_high_surrogate(c) && i + 1 < text.size() &&
        is_low_surrogate(static_cast<uint32_t>(text[i + 1]))) {
      // The increment consumes the low surrogate, which would otherwise be encoded again by
      // itself.
      c = join_surrogates(c, static_cast<uint32_t>(text[++i]));
    }
    if (!encode(out, c, limit)) is_ok = false;
  }
  return is_ok;
}

bool tessera::__archive_utf8_append_utf16be(
    archive_string* s, std::span<const unsigned char> units) {
  run_buffer out(s);
  bool is_ok = true;
  // Rounding down drops an odd last byte and keeps both reads in `unit` within the span.
  const size_t count = units.size() / 2;
  auto unit = [&](size_t i) {
    return static_cast<uint32_t>((units[2 * i] << 8) | units[2 * i + 1]);
  };
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = unit(i);
    if (is_high_surrogate(c) && i + 1 < count && is_low_surrogate(unit(i + 1)))
      c = join_surrogates(c, unit(++i));
    if (!encode(out, c, utf8_limit::four_bytes)) is_ok = false;
  }
  return is_ok;
}

ptrdiff_t tessera::__archive_utf8_to_wide(std::string_view in, wchar_t* out,
                                          utf8_bad_continuation mode) {
  ptrdiff_t count = 0;
  while (!in.empty() && in[0] != '\0') {
    const utf8_sequence seq = __archive_utf8_decode(in, mode);
    if (seq.length == 0) {
      // Characters decoded before the fault are already in `out`; this hides them so that it reads
      // as empty.
      out[0] = L'\0';
      return -1;
    }
    // Each pass consumes at least one byte and stores one character, so `count` cannot exceed
    // in.size() and the terminator still fits.
    out[count++] = static_cast<wchar_t>(seq.code_point);
    in.remove_prefix(seq.length);
  }
  out[count] = L'\0';
  return count;
}
