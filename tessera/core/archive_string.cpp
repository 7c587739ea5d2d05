// The growable byte string, its small formatter, the wide-character
// encoders and decoder, and the unaligned byte-order helpers.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "archive_private.h"
#include "archive_utf8.h"

using namespace tessera;

namespace {

// Text grows through a single path here: the appending functions and the formatter end up in
// __archive_string_append, which makes room, adds the bytes and puts a NUL after them. Room comes
// from __archive_string_ensure, which reports a failed allocation by returning null; ensure_or_die
// turns that null into the end of the process. Null from the wide-character conversions therefore
// means text that could not be converted, not a lack of memory. The byte-order helpers at the end
// share nothing with the string and work on plain memory at any alignment.
constexpr size_t min_capacity = 32;
constexpr size_t doubling_limit = 8192;
constexpr size_t format_reserve = 64;
constexpr size_t local_buffer_size = 256;

[[noreturn]] void out_of_memory() { __archive_errx(1, "Out of memory"); }

// Every growing operation except ensure itself ends the process on failure.
void ensure_or_die(archive_string* s, size_t size) {
  if (__archive_string_ensure(s, size) == nullptr) out_of_memory();
}

// Appends the digits of `v` in `base`, most significant first.
void append_unsigned(archive_string* s, uintmax_t v, unsigned base) {
  static constexpr char digits[] = "0123456789abcdef";
  // One char per bit of the widest integer, enough even for base 2, so no base can overrun it.
  char buf[sizeof(uintmax_t) * CHAR_BIT];
  size_t n = 0;
  // Digits come out lowest first and are then written back to front: 13 in base 8 stores '5', then
  // '1', and appends "15". Testing after the first pass makes 0 print as "0" rather than as
  // nothing.
  do {
    buf[n++] = digits[v % base];
    v /= base;
  } while (v != 0);
  while (n > 0) __archive_strappend_char(s, buf[--n]);
}

// The integer type to fetch from the argument list: int, long or intmax_t, or the unsigned type of
// the same width.
enum class length_modifier { none, l, j };

}  // namespace

// The result may have more room than `size`, but no terminator is written and `used` stays as it
// was. When realloc fails the old content survives; when the growth sum would overflow, the string
// is freed first.
archive_string* tessera::__archive_string_ensure(archive_string* s,
                                                 size_t size) {
  // The null test matters for a size of 0: a string without a buffer still gets one.
  if (s->bytes != nullptr && s->capacity >= size) return s;
  size_t new_capacity = s->capacity;
  if (new_capacity < min_capacity) {
    new_capacity = min_capacity;
  } else if (new_capacity < doubling_limit) {
    new_capacity *= 2;
  } else {
    // Tests the sum before making it, since a wrapped capacity would shrink the buffer. From 8192
    // on, growth is by a quarter: 8192 becomes 10240.
    if (new_capacity > SIZE_MAX - new_capacity / 4) {
      __archive_string_free(s);
      return nullptr;
    }
    new_capacity += new_capacity / 4;
  }
  // One growth step may fall short of a large request: from 0, a request for 300 first gives 32
  // and is then raised to 300.
  if (new_capacity < size) new_capacity = size;
  void* p = std::realloc(s->bytes, new_capacity);
  if (p == nullptr) return nullptr;
  s->bytes = static_cast<char*>(p);
  s->capacity = new_capacity;
  return s;
}

archive_string* tessera::__archive_string_append(archive_string* s,
                                                 const char* p, size_t n) {
  // Keeps used + n + 1 below from wrapping around, which would reserve too little and let the copy
  // run past the buffer.
  if (n > SIZE_MAX - s->used - 1) out_of_memory();
  // The source may lie inside this very string; growing moves the buffer.
  const bool is_inside = p != nullptr && s->bytes != nullptr && p >= s->bytes &&
                         p < s->bytes + s->capacity;
  // An offset stays valid when realloc moves the buffer, whereas `p` would be left pointing into
  // freed memory.
  const size_t offset = is_inside ? static_cast<size_t>(p - s->bytes) : 0;
  ensure_or_die(s, s->used + n + 1);
  if (is_inside) p = s->bytes + offset;
  // With n of 0, `p` may be null, and null must not reach memmove.
  if (n > 0) std::memmove(s->bytes + s->used, p, n);
  s->used += n;
  s->bytes[s->used] = '\0';
  return s;
}

// Suits fixed-width fields that may lack a terminator: the count is tested before the byte is
// read, so nothing past `n` is touched, and the text ends at the first NUL if one comes sooner.
archive_string* tessera::__archive_strncat(archive_string* s, const void* p,
                                           size_t n) {
  const char* text = static_cast<const char*>(p);
  size_t length = 0;
  while (length < n && text[length] != '\0') ++length;
  return __archive_string_append(s, text, length);
}

archive_string* tessera::__archive_strappend_char(archive_string* s, char c) {
  return __archive_string_append(s, &c, 1);
}

void tessera::__archive_string_copy(archive_string* dest,
                                    const archive_string* src) {
  // Two different strings own separate buffers, so with this case gone the memcpy below cannot
  // overlap.
  if (dest == src) return;
  if (src->used == 0) {
    dest->clear();  // No buffer is allocated just to hold nothing.
    return;
  }
  ensure_or_die(dest, src->used + 1);
  std::memcpy(dest->bytes, src->bytes, src->used);
  dest->used = src->used;
  dest->bytes[dest->used] = '\0';
}

void tessera::__archive_string_concat(archive_string* dest,
                                      const archive_string* src) {
  // Skipping an empty source avoids allocating for `dest`. Passing the same string twice works,
  // because the append copes with a source inside its own buffer: "ab" becomes "abab".
  if (src->used > 0) __archive_string_append(dest, src->bytes, src->used);
}

void tessera::__archive_string_free(archive_string* s) {
  std::free(s->bytes);
  // Clearing the fields leaves a valid empty string, so it can be appended to or freed again.
  s->bytes = nullptr;
  s->used = 0;
  s->capacity = 0;
}

void tessera::__archive_string_sprintf(archive_string* s, const char* fmt,
                                       ...) {
  va_list ap;
  va_start(ap, fmt);
  __archive_string_vsprintf(s, fmt, ap);
  va_end(ap);
}

void tessera::__archive_string_vsprintf(archive_string* s, const char* fmt,
                                        va_list ap) {
  // Guarantees a buffer before the direct terminator writes below, which an empty or null format
  // reaches without any append. The size is the total capacity, not room beyond the present
  // content.
  ensure_or_die(s, format_reserve);
  if (fmt == nullptr) {
    // Terminate after the existing content rather than at the start of the
    // buffer, which would leave `used` counting bytes hidden behind a NUL.
    s->bytes[s->used] = '\0';
    return;
  }
  for (const char* p = fmt; *p != '\0'; ++p) {
    if (*p != '%') {
      __archive_strappend_char(s, *p);
      continue;
    }
    // At most one modifier is read, and no flags, width or precision. "%5d" is therefore copied
    // out as plain text and takes no argument, so a later conversion would fetch the one meant for
    // it.
    const char* conversion = p + 1;
    length_modifier modifier = length_modifier::none;
    if (*conversion == 'j') {
      modifier = length_modifier::j;
      ++conversion;
    } else if (*conversion == 'l') {
      modifier = length_modifier::l;
      ++conversion;
    }
    switch (*conversion) {
    case '%': __archive_strappend_char(s, '%'); break;
    case 'c':
      // A char passed through "..." is promoted to int, so it must be fetched as int.
      __archive_strappend_char(s, static_cast<char>(va_arg(ap, int)));
      break;
    case 'd': {
      intmax_t v;
      // The type fetched must match the type passed; a wrong width would also misplace the
      // arguments after it.
      if (modifier == length_modifier::j) {
        v = va_arg(ap, intmax_t);
      } else if (modifier == length_modifier::l) {
        v = va_arg(ap, long);
      } else {
        v = va_arg(ap, int);
      }
      // Negate in unsigned arithmetic so the most negative value survives.
      uintmax_t magnitude = static_cast<uintmax_t>(v);
      if (v < 0) {
        __archive_strappend_char(s, '-');
        // With 64 bits, -5 was cast to 2^64 - 5, and subtracting that from 0 gives 5.
        magnitude = 0 - magnitude;
      }
      append_unsigned(s, magnitude, 10);
      break;
    }
    case 'o':
    case 'u':
    case 'x':
    case 'X': {
      uintmax_t v;
      if (modifier == length_modifier::j) {
        v = va_arg(ap, uintmax_t);
      } else if (modifier == length_modifier::l) {
        v = va_arg(ap, unsigned long);
      } else {
        v = va_arg(ap, unsigned int);
      }
      // 'X' shares base 16 with 'x' and prints lowercase digits too.
      const unsigned base =
          *conversion == 'o' ? 8 : (*conversion == 'u' ? 10 : 16);
      append_unsigned(s, v, base);
      break;
    }
    case 's': {
      const char* text = va_arg(ap, const char*);
      if (text == nullptr) text = "(null)";
      __archive_string_append(s, text, std::strlen(text));
      break;
    }
    default:
      // Not a conversion: keep the "%" and read on from the next character
      // as plain text.
      __archive_strappend_char(s, '%');
      // `p` still points at the "%", so the loop goes on with the character after it. For a "%"
      // that ends the format, that is the NUL, and the loop stops there.
      continue;
    }
    // Moves to the conversion letter, past any modifier; the loop's own increment then steps over
    // it.
    p = conversion;
  }
  // An empty format still leaves a terminated string.
  s->bytes[s->used] = '\0';
}

archive_string* tessera::__archive_strappend_w_utf8(archive_string* s,
                                                    const wchar_t* w) {
  // Null here does not mean that nothing was added: the rest of the text is in `s` already.
  return __archive_utf8_append_wide(s, w, utf8_limit::four_bytes) ? s : nullptr;
}

// Characters are encoded into a local buffer and appended in runs. On failure the runs already
// appended stay in `s`, while the bytes still pending are dropped.
archive_string* tessera::__archive_strappend_w_mbs(archive_string* s,
                                                   const wchar_t* w) {
  char buf[local_buffer_size] = {};
  size_t pending = 0;
  const size_t max_length = MB_CUR_MAX;
  // One state serves the whole text, because in a stateful encoding the bytes of a character can
  // depend on those before it.
  std::mbstate_t state{};
  for (const wchar_t* p = w; *p != L'\0'; ++p) {
    // wcrtomb may write up to MB_CUR_MAX bytes and is not told the space left. With a maximum of
    // 6, the flush comes once 251 bytes are pending.
    if (local_buffer_size - pending < max_length) {
      __archive_string_append(s, buf, pending);
      pending = 0;
    }
    const size_t n = std::wcrtomb(buf + pending, *p, &state);
    if (n == static_cast<size_t>(-1)) return nullptr;
    pending += n;
  }
  __archive_string_append(s, buf, pending);
  return s;
}

wchar_t* tessera::__archive_string_utf8_w(const archive_string* s) {
  // Ensures that the byte count for used + 1 characters fits in size_t.
  if (s->used > SIZE_MAX / sizeof(wchar_t) - 1) out_of_memory();
  // Each decoded character takes at least one byte of input, so `used` characters and a terminator
  // are enough. A NUL inside the string ends the conversion early.
  auto* out =
      static_cast<wchar_t*>(std::malloc((s->used + 1) * sizeof(wchar_t)));
  if (out == nullptr) out_of_memory();
  if (__archive_utf8_to_wide(s->view(), out, utf8_bad_continuation::reject) <
      0) {
    std::free(out);
    return nullptr;
  }
  return out;
}

uint16_t tessera::archive_be16dec(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
uint32_t tessera::archive_be32dec(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  // Each byte is widened before its shift: as a promoted int, a byte of 0x80 or more shifted by 24
  // would reach the sign bit.
  return (static_cast<uint32_t>(b[0]) << 24) |
         (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | b[3];
}
uint64_t tessera::archive_be64dec(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  // The first four bytes are the high half; the little-endian form takes its high half from the
  // last four.
  return (static_cast<uint64_t>(archive_be32dec(b)) << 32) |
         archive_be32dec(b + 4);
}
uint16_t tessera::archive_le16dec(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return static_cast<uint16_t>((b[1] << 8) | b[0]);
}
uint32_t tessera::archive_le32dec(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return (static_cast<uint32_t>(b[3]) << 24) |
         (static_cast<uint32_t>(b[2]) << 16) |
         (static_cast<uint32_t>(b[1]) << 8) | b[0];
}
uint64_t tessera::archive_le64dec(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return (static_cast<uint64_t>(archive_le32dec(b + 4)) << 32) |
         archive_le32dec(b);
}
void tessera::archive_be16enc(void* p, uint16_t v) {
  auto* b = static_cast<unsigned char*>(p);
  // The cast keeps the low eight bits, so 0x1234 is stored as 0x12, 0x34 here and as 0x34, 0x12 by
  // the little-endian form.
  b[0] = static_cast<unsigned char>(v >> 8);
  b[1] = static_cast<unsigned char>(v);
}
void tessera::archive_be32enc(void* p, uint32_t v) {
  auto* b = static_cast<unsigned char*>(p);
  b[0] = static_cast<unsigned char>(v >> 24);
  b[1] = static_cast<unsigned char>(v >> 16);
  b[2] = static_cast<unsigned char>(v >> 8);
  b[3] = static_cast<unsigned char>(v);
}
void tessera::archive_be64enc(void* p, uint64_t v) {
  auto* b = static_cast<unsigned char*>(p);
  archive_be32enc(b, static_cast<uint32_t>(v >> 32));
  archive_be32enc(b + 4, static_cast<uint32_t>(v));
}
void tessera::archive_le16enc(void* p, uint16_t v) {
  auto* b = static_cast<unsigned char*>(p);
  b[0] = static_cast<unsigned char>(v);
  b[1] = static_cast<unsigned char>(v >> 8);
}
void tessera::archive_le32enc(void* p, uint32_t v) {
  auto* b = static_cast<unsigned char*>(p);
  b[0] = static_cast<unsigned char>(v);
  b[1] = static_cast<unsigned char>(v >> 8);
  b[2] = static_cast<unsigned char>(v >> 16);
  b[3] = static_cast<unsigned char>(v >> 24);
}
void tessera::archive_le64enc(void* p, uint64_t v) {
  auto* b = static_cast<unsigned char*>(p);
  archive_le32enc(b, static_cast<uint32_t>(v));
  archive_le32enc(b + 4, static_cast<uint32_t>(v >> 32));
}
