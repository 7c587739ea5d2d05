// Splits a file, or standard input, into names: one per line (LF or CR), or
// one per NUL-terminated record. Every failure is fatal (exit status 1).
#ifndef TESSERA_FE_LINE_READER_H_INCLUDED
#define TESSERA_FE_LINE_READER_H_INCLUDED

#include <cstddef>
#include <cstdio>

struct line_reader_state {
  std::FILE* file;  // null once the end of input was seen
  char* buffer;
  char* buffer_end;  // end of the valid data
  char* line_start;  // start of the line being assembled
  char* line_end;    // next byte to examine
  char* path;        // owned copy of the name, for messages
  std::size_t buffer_size;
  int null_separated;
};

// Opens `path` ("-" is standard input). The caller owns the result and frees
// it with orle_line_reader_free.
line_reader_state* orle_line_reader(const char* path, int null_separated);
// The next name, NUL-terminated inside the reader's buffer and valid until
// the next call; null at the end of input. Line mode skips empty lines; NUL
// mode returns empty records. A final piece without terminator is returned.
const char* orle_line_reader_next(line_reader_state* reader);
// Frees the reader and closes its file; standard input is never closed.
void orle_line_reader_free(line_reader_state* reader);

#endif  // TESSERA_FE_LINE_READER_H_INCLUDED
