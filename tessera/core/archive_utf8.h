// Internal: the one UTF-8 codec of the library. Formats that meet UTF-8
// (pax, zip, ISO 9660 Joliet names, xar, mtree) and the entry's text forms
// all convert through it. Where two of them have always read or written
// UTF-8 differently, the difference is a named variant here, so each keeps
// what its archives and peers expect.
#ifndef TESSERA_ARCHIVE_UTF8_H_INCLUDED
#define TESSERA_ARCHIVE_UTF8_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "archive_string.h"

namespace tessera {

// What decoding does with a lead byte whose next byte is not a continuation
// byte (10xxxxxx).
enum class utf8_bad_continuation {
  reject,  // the whole text is invalid (the entry's text forms)
  // The lead byte alone reads as "?" and decoding goes on after it, as the
  // pax and Solaris ACL texts of tar archives are read.
  question_mark,
};

// The largest code point encoding writes as a sequence.
enum class utf8_limit {
  // Four bytes at most (0x1FFFFF); a larger one is written as "?" and the
  // conversion reports it (the entry's text forms).
  four_bytes,
  // One to six bytes (up to 0x7FFFFFFF), as pax headers have always been
  // written; negative wide values are left out.
  six_bytes,
};

// One decoded sequence: its code point and the bytes it took. A length of 0
// means the input is invalid there: an unknown lead byte, a sequence cut off
// by the end, or a bad continuation byte under `reject`.
struct utf8_sequence {
  uint32_t code_point = 0;
  size_t length = 0;
};

// Decodes the sequence at the front of `in`, which is not empty. Overlong
// forms and surrogate code points are taken as they are.
utf8_sequence __archive_utf8_decode(std::string_view in,
                                    utf8_bad_continuation mode);

// Appends the UTF-8 form of `code_point`. False when it is beyond `limit`
// ("?" is appended instead under four_bytes).
bool __archive_utf8_append(archive_string* s, uint32_t code_point,
                           utf8_limit limit);

// Appends the UTF-8 form of a wide text. A high surrogate followed by a low
// one is joined into one code point; unpaired surrogates are written like any
// other value. False when some character was beyond `limit`; the rest of the
// text is still appended.
bool __archive_utf8_append_wide(archive_string* s, std::wstring_view text,
                                utf8_limit limit);

// Appends the UTF-8 form of big-endian 16-bit units (an odd last byte is
// ignored), joining surrogate pairs, with the four-byte limit. False as
// above.
bool __archive_utf8_append_utf16be(archive_string* s,
                                   std::span<const unsigned char> units);

// Decodes `in` up to its end or a NUL into `out`, which has room for
// in.size() + 1 characters, and terminates it. Returns the number of
// characters, or -1 when `in` is invalid (then `out` holds no text).
ptrdiff_t __archive_utf8_to_wide(std::string_view in, wchar_t* out,
                                 utf8_bad_continuation mode);

}  // namespace tessera

#endif  // TESSERA_ARCHIVE_UTF8_H_INCLUDED
