// Internal: the growable byte string used for all variable-length text, its
// small printf-style formatter, wide/UTF-8/multibyte conversions and the
// unaligned byte-order helpers.
#ifndef TESSERA_ARCHIVE_STRING_H_INCLUDED
#define TESSERA_ARCHIVE_STRING_H_INCLUDED

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string_view>

namespace tessera {

// An all-zero record is a valid empty string. After any append or copy the
// content is followed by a NUL byte. The string owns its buffer: it frees it
// when destroyed and hands it over when moved; copies are explicit
// (__archive_string_copy), because a copy may fail for lack of memory.
struct archive_string {
  char* bytes = nullptr;
  size_t used = 0;
  size_t capacity = 0;

  archive_string() = default;
  archive_string(const archive_string&) = delete;
  archive_string& operator=(const archive_string&) = delete;
  archive_string(archive_string&& other) noexcept
      : bytes(other.bytes), used(other.used), capacity(other.capacity) {
    other.bytes = nullptr;
    other.used = 0;
    other.capacity = 0;
  }
  archive_string& operator=(archive_string&& other) noexcept {
    if (this != &other) {
      std::free(bytes);
      bytes = other.bytes;
      used = other.used;
      capacity = other.capacity;
      other.bytes = nullptr;
      other.used = 0;
      other.capacity = 0;
    }
    return *this;
  }
  ~archive_string() { std::free(bytes); }

  std::string_view view() const { return {bytes ? bytes : "", used}; }
  const char* c_str() const { return bytes ? bytes : ""; }
  bool empty() const { return used == 0; }
  // Emptying keeps the buffer; later appends reuse it.
  void clear() {
    used = 0;
    if (bytes) bytes[0] = '\0';
  }
};

// Grows the buffer to at least `size` bytes; nullptr on failure (the only
// growing operation that reports instead of ending the process).
archive_string* __archive_string_ensure(archive_string* s, size_t size);
archive_string* __archive_string_append(archive_string* s, const char* p,
                                        size_t n);
archive_string* __archive_strncat(archive_string* s, const void* p, size_t n);
archive_string* __archive_strappend_char(archive_string* s, char c);
void __archive_string_copy(archive_string* dest, const archive_string* src);
void __archive_string_concat(archive_string* dest, const archive_string* src);
void __archive_string_free(archive_string* s);
void __archive_string_sprintf(archive_string* s, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
void __archive_string_vsprintf(archive_string* s, const char* fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));
// nullptr when a character could not be encoded ("?" appended in its place).
archive_string* __archive_strappend_w_utf8(archive_string* s, const wchar_t* w);
// nullptr when the locale cannot represent a character (conversion stops).
archive_string* __archive_strappend_w_mbs(archive_string* s, const wchar_t* w);
// A new wide string the caller frees with free(); nullptr for invalid UTF-8.
wchar_t* __archive_string_utf8_w(const archive_string* s);

// Convenience forms over string_view.
inline archive_string* archive_strcat(archive_string* s, std::string_view v) {
  return __archive_string_append(s, v.data(), v.size());
}
inline void archive_strcpy(archive_string* s, std::string_view v) {
  s->clear();
  __archive_string_append(s, v.data(), v.size());
}

uint16_t archive_be16dec(const void* p);
uint32_t archive_be32dec(const void* p);
uint64_t archive_be64dec(const void* p);
uint16_t archive_le16dec(const void* p);
uint32_t archive_le32dec(const void* p);
uint64_t archive_le64dec(const void* p);
void archive_be16enc(void* p, uint16_t v);
void archive_be32enc(void* p, uint32_t v);
void archive_be64enc(void* p, uint64_t v);
void archive_le16enc(void* p, uint16_t v);
void archive_le32enc(void* p, uint32_t v);
void archive_le64enc(void* p, uint64_t v);

}  // namespace tessera

#endif  // TESSERA_ARCHIVE_STRING_H_INCLUDED
