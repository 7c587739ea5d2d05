// Registers every built-in decompressor, in a fixed order that leaves one
// kind slot free for an external program.
#include "tessera.h"

#include "archive_private.h"

int archive_read_support_compression_all(struct archive* a) {
  // A kind that cannot register must not stop the others.
  archive_read_support_compression_gzip(a);
  archive_clear_error(a);
  return STATUS_OK;
}
