// Output helpers of stowel: escaped printing, the -w prompt, decimal counts
// and the SIGUSR1 progress lines.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>

#include "err.h"
#include "io.h"
#include "stowel.h"

namespace {

// Printable in the C locale's byte classification, whatever the locale.
bool is_c_printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

// The bidirectional formatting characters. The locale calls them printable,
// but they reorder the text around them on a terminal, so that
// "invoice\u202efdp.exe" would show as "invoiceexe.pdf".
bool is_bidi_control(wchar_t wc) {
  return wc == 0x061c || wc == 0x200e || wc == 0x200f ||
         (wc >= 0x202a && wc <= 0x202e) || (wc >= 0x2066 && wc <= 0x2069);
}

}  // namespace

int stowel_expand_char(char* buffer, int pos, char c) {
  const auto u = static_cast<unsigned char>(c);
  const int start = pos;
  if (is_c_printable(u) && c != '\\') {
    buffer[pos++] = c;
    return pos - start;
  }
  buffer[pos++] = '\\';
  switch (c) {
  case '\a': buffer[pos++] = 'a'; break;
  case '\b': buffer[pos++] = 'b'; break;
  case '\t': buffer[pos++] = 't'; break;
  case '\n': buffer[pos++] = 'n'; break;
  case '\v': buffer[pos++] = 'v'; break;
  case '\f': buffer[pos++] = 'f'; break;
  case '\r': buffer[pos++] = 'r'; break;
  case '\\': buffer[pos++] = '\\'; break;
  default:
    buffer[pos++] = static_cast<char>('0' + ((u >> 6) & 7));
    buffer[pos++] = static_cast<char>('0' + ((u >> 3) & 7));
    buffer[pos++] = static_cast<char>('0' + (u & 7));
    break;
  }
  return pos - start;
}

void safe_fprintf(std::FILE* f, const char* fmt, ...) {
  char local[256];
  owned_text big;
  const char* text = local;

  va_list ap;
  va_start(ap, fmt);
  int length = std::vsnprintf(local, sizeof local, fmt, ap);
  va_end(ap);
  if (length < 0) return;
  if (length >= static_cast<int>(sizeof local)) {
    big.reset(
        static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1)));
    if (big) {
      va_start(ap, fmt);
      std::vsnprintf(big.get(), static_cast<std::size_t>(length) + 1, fmt, ap);
      va_end(ap);
      text = big.get();
    } else {
      length = sizeof local - 1;  // print what fit
    }
  }

  std::mbstate_t state{};
  // Every step adds at most MB_LEN_MAX * 4 bytes; flush well before the end.
  char out[256 + MB_LEN_MAX * 4];
  int pos = 0;
  bool decoding = true;
  std::size_t remaining = static_cast<std::size_t>(length);
  const char* p = text;
  while (*p != '\0') {
    bool handled = false;
    // Printable ASCII in the initial shift state is one character in every
    // locale we run in, and names are mostly that: decode only the rest.
    const auto byte = static_cast<unsigned char>(*p);
    if (decoding && byte >= 0x20 && byte < 0x7f && byte != '\\' &&
        std::mbsinit(&state)) {
      out[pos++] = *p++;
      if (remaining > 0) --remaining;
      handled = true;
    } else if (decoding) {
      wchar_t wc;
      const std::size_t n = std::mbrtowc(&wc, p, remaining, &state);
      if (n != 0 && n != static_cast<std::size_t>(-1) &&
          n != static_cast<std::size_t>(-2)) {
        remaining -= n;
        if (std::iswprint(static_cast<wint_t>(wc)) && wc != L'\\' &&
            !is_bidi_control(wc)) {
          std::memcpy(out + pos, p, n);
          pos += static_cast<int>(n);
        } else {
          for (std::size_t i = 0; i < n; ++i)
            pos += stowel_expand_char(out, pos, p[i]);
        }
        p += n;
        handled = true;
      }
    }
    if (!handled) {
      // After one undecodable sequence, judge every later byte alone.
      pos += stowel_expand_char(out, pos, *p);
      ++p;
      if (remaining > 0) --remaining;
      decoding = false;
    }
    if (pos > 236) {
      out[pos] = '\0';
      std::fprintf(f, "%s", out);
      pos = 0;
    }
  }
  out[pos] = '\0';
  std::fprintf(f, "%s", out);
}

int yes(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, " (y/N)? ");
  std::fflush(stderr);

  // Standard error is the terminal even when standard input is the archive.
  char buf[32];
  // SIGUSR1 (a progress request) interrupts the wait; that is no answer.
  const ssize_t n = orle_read(2, buf, sizeof buf - 1);
  if (n <= 0) return 0;
  buf[n] = '\0';
  const char* p = buf;
  while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
  return *p == 'y' || *p == 'Y';
}

int system_errno(archive* handle) {
  const int e = archive_errno(handle);
  return e > 0 && e != ERR_BAD_FORMAT && e != ERR_MISUSE ? e : 0;
}

const char* tar_i64toa(std::int64_t value) {
  static char buf[24];
  char* p = buf + sizeof buf - 1;
  *p = '\0';
  // Work in unsigned so that the most negative value has a magnitude.
  std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value)
                                      : static_cast<std::uint64_t>(value);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = '-';
  return p;
}

void report_checkpoints(stowel* st, archive* handle, bool is_writing,
                        bool is_mid_line) {
  if (st->checkpoint_every <= 0) return;
  // Records of the archive's block size, counted on the uncompressed
  // stream as GNU tar counts the records it hands its compressor.
  const std::int64_t record =
      st->block_bytes != 0 ? st->block_bytes : stowel_default_block_bytes;
  const std::int64_t records = archive_position_uncompressed(handle) / record;
  while (st->checkpoint_reported + st->checkpoint_every <= records) {
    st->checkpoint_reported += st->checkpoint_every;
    // Off a pending "a name" or "x name" line, as the progress reports.
    if (is_mid_line) std::fprintf(stderr, "\n");
    orle_warnc(0, "%s checkpoint %s", is_writing ? "Write" : "Read",
               tar_i64toa(st->checkpoint_reported));
  }
}

int compression_percent(std::int64_t uncompressed, std::int64_t compressed) {
  // An empty input has no ratio, and output that grew saved nothing.
  if (uncompressed <= 0 || compressed >= uncompressed) return 0;
  return static_cast<int>((uncompressed - compressed) * 100 / uncompressed);
}

void report_read_progress(stowel* st, archive* handle, archive_entry* entry) {
  if (st->verbosity > 0) std::fprintf(stderr, "\n");
  if (handle != nullptr) {
    const std::int64_t c = archive_position_compressed(handle);
    const std::int64_t u = archive_position_uncompressed(handle);
    std::fprintf(stderr, "In: %s bytes, compression %d%%;", tar_i64toa(c),
                 compression_percent(u, c));
    std::fprintf(stderr, "  Out: %d files, %s bytes\n",
                 archive_file_count(handle), tar_i64toa(u));
  }
  if (entry != nullptr) {
    safe_fprintf(stderr, "Current: %s", archive_entry_pathname(entry));
    std::fprintf(stderr, " (%s bytes)\n",
                 tar_i64toa(archive_entry_size(entry)));
  }
}

void report_write(stowel* st, archive* handle, archive_entry* entry,
                  std::int64_t progress) {
  if (st->verbosity > 0) std::fprintf(stderr, "\n");
  const std::int64_t c = archive_position_compressed(handle);
  const std::int64_t u = archive_position_uncompressed(handle);
  std::fprintf(stderr, "In: %d files, %s bytes;", archive_file_count(handle),
               tar_i64toa(u));
  std::fprintf(stderr, " Out: %s bytes, compression %d%%\n", tar_i64toa(c),
               compression_percent(u, c));
  safe_fprintf(stderr, "Current: %s (%s", archive_entry_pathname(entry),
               tar_i64toa(progress));
  std::fprintf(stderr, "/%s bytes)\n", tar_i64toa(archive_entry_size(entry)));
}

owned_text escaped(const char* text) {
  char* out = nullptr;
  std::size_t length = 0;
  std::FILE* f = open_memstream(&out, &length);
  if (f == nullptr) orle_errc(1, errno, "Out of memory");
  safe_fprintf(f, "%s", text != nullptr ? text : "");
  const bool is_written = std::fclose(f) == 0;
  owned_text owned(out);
  if (!is_written || out == nullptr) orle_errc(1, errno, "Out of memory");
  return owned;
}

bool is_later(std::time_t sec, long nsec, std::time_t floor_sec,
              long floor_nsec) {
  if (sec != floor_sec) return sec > floor_sec;
  return nsec > floor_nsec;
}
