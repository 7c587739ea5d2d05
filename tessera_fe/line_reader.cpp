#include "line_reader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "err.h"

namespace {

// Doubles the buffer, keeping the three positions at the same offsets.
void grow_buffer(line_reader_state* lr) {
  const std::size_t new_size = lr->buffer_size * 2;
  if (new_size <= lr->buffer_size)
    orle_errc(1, ENOMEM, "Line too long in %s", lr->path);
  const auto start = lr->line_start - lr->buffer;
  const auto end = lr->line_end - lr->buffer;
  const auto valid = lr->buffer_end - lr->buffer;
  char* grown = static_cast<char*>(std::realloc(lr->buffer, new_size));
  if (grown == nullptr) orle_errc(1, ENOMEM, "Line too long in %s", lr->path);
  lr->buffer = grown;
  lr->buffer_size = new_size;
  lr->line_start = grown + start;
  lr->line_end = grown + end;
  lr->buffer_end = grown + valid;
}

}  // namespace

line_reader_state* orle_line_reader(const char* path, int null_separated) {
  // calloc/free rather than new: the record is a plain C-style struct that
  // the caller releases through orle_line_reader_free.
  auto* lr = static_cast<line_reader_state*>(
      std::calloc(1, sizeof(line_reader_state)));
  if (lr == nullptr) orle_errc(1, ENOMEM, "Can't open %s", path);
  lr->null_separated = null_separated;
  lr->path = strdup(path);
  if (lr->path == nullptr) orle_errc(1, ENOMEM, "Can't open %s", path);
  if (std::strcmp(path, "-") == 0) {
    lr->file = stdin;
  } else {
    lr->file = std::fopen(path, "r");
  }
  if (lr->file == nullptr) orle_errc(1, errno, "Couldn't open %s", path);
  lr->buffer_size = 8192;
  lr->buffer = static_cast<char*>(std::malloc(lr->buffer_size));
  if (lr->buffer == nullptr) orle_errc(1, ENOMEM, "Can't read %s", path);
  lr->buffer_end = lr->line_start = lr->line_end = lr->buffer;
  return lr;
}

const char* orle_line_reader_next(line_reader_state* lr) {
  for (;;) {
    while (lr->line_end < lr->buffer_end) {
      const char c = *lr->line_end;
      if (lr->null_separated) {
        if (c == '\0') {
          const char* line = lr->line_start;
          lr->line_start = lr->line_end = lr->line_end + 1;
          return line;
        }
      } else if (c == '\n' || c == '\r') {
        *lr->line_end = '\0';
        const char* line = lr->line_start;
        lr->line_start = lr->line_end = lr->line_end + 1;
        // Empty lines (and the LF of a CR LF pair) name nothing.
        if (*line != '\0') return line;
        continue;
      }
      ++lr->line_end;
    }

    if (lr->file == nullptr) {
      if (lr->line_end > lr->line_start) {
        // The terminator needs one byte past the piece.
        if (lr->line_end == lr->buffer + lr->buffer_size) grow_buffer(lr);
        *lr->line_end = '\0';
        const char* line = lr->line_start;
        lr->line_start = lr->line_end = lr->line_end + 1;
        return line;
      }
      return nullptr;
    }

    if (lr->line_start > lr->buffer) {
      const std::size_t keep =
          static_cast<std::size_t>(lr->buffer_end - lr->line_start);
      const std::size_t shift =
          static_cast<std::size_t>(lr->line_start - lr->buffer);
      std::memmove(lr->buffer, lr->line_start, keep);
      lr->line_start -= shift;
      lr->line_end -= shift;
      lr->buffer_end -= shift;
    } else {
      grow_buffer(lr);
    }

    for (;;) {
      const std::size_t room = static_cast<std::size_t>(
          lr->buffer + lr->buffer_size - lr->buffer_end);
      const std::size_t got = std::fread(lr->buffer_end, 1, room, lr->file);
      const int read_errno = errno;
      lr->buffer_end += got;
      if (!std::ferror(lr->file)) break;
      if (read_errno != EINTR)
        orle_errc(1, read_errno, "Can't read %s", lr->path);
      // A signal (stowel's progress request) cut the wait short: hand out
      // what arrived, or wait again.
      std::clearerr(lr->file);
      if (got > 0) break;
    }
    if (std::feof(lr->file)) {
      if (lr->file != stdin) std::fclose(lr->file);
      lr->file = nullptr;
    }
  }
}

void orle_line_reader_free(line_reader_state* lr) {
  if (lr == nullptr) return;
  // A caller that stops early must not leak the descriptor; standard input
  // stays open for whoever reads it next.
  if (lr->file != nullptr && lr->file != stdin) std::fclose(lr->file);
  std::free(lr->buffer);
  std::free(lr->path);
  std::free(lr);
}
