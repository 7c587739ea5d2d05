// The error record and the reporting getters shared by every handle kind.
#include <cerrno>
#include <cstdarg>

#include "archive_private.h"

using namespace tessera;

// The error numbers are the system's own, so a caller can compare
// archive_errno() with errno values directly.
static_assert(ERR_BAD_FORMAT == EILSEQ, "ERR_BAD_FORMAT must be EILSEQ");
static_assert(ERR_MISUSE == EINVAL, "ERR_MISUSE must be EINVAL");

int archive_errno(struct archive* a) { return a->error_number; }

const char* archive_error_string(struct archive* a) {
  if (a->error_message != nullptr && a->error_message[0] != '\0')
    return a->error_message;
  return "(Empty error message)";
}

void archive_clear_error(struct archive* a) {
  a->error_message = nullptr;
  a->error_buffer.clear();
}

void archive_set_error(struct archive* a, int error_number, const char* fmt,
                       ...) {
  a->error_number = error_number;
  if (fmt == nullptr) {
    a->error_message = nullptr;
    return;
  }
  a->error_buffer.clear();
  va_list ap;
  va_start(ap, fmt);
  __archive_string_vsprintf(&a->error_buffer, fmt, ap);
  va_end(ap);
  a->error_message = a->error_buffer.bytes;
}

void archive_copy_error(struct archive* dest, struct archive* src) {
  dest->error_number = src->error_number;
  // A source without a current message may still hold an old text in its
  // buffer; copying that would bring a stale message back to life.
  if (src->error_message == nullptr) {
    dest->error_message = nullptr;
    dest->error_buffer.clear();
    return;
  }
  __archive_string_copy(&dest->error_buffer, &src->error_buffer);
  dest->error_message = dest->error_buffer.bytes;
}

int archive_format(struct archive* a) { return a->format_code; }
const char* archive_format_name(struct archive* a) {
  return a->format_description;
}
int archive_compression(struct archive* a) { return a->compression_id; }
const char* archive_compression_name(struct archive* a) {
  return a->compression_description;
}
int archive_file_count(struct archive* a) { return a->entry_count; }
int64_t archive_position_compressed(struct archive* a) { return a->raw_offset; }
int64_t archive_position_uncompressed(struct archive* a) {
  return a->data_offset;
}
