// Registers every built-in format reader, in a fixed order: on equal bids
// the earlier one wins.
#include "tessera.h"

#include "archive_private.h"

int archive_read_support_format_all(struct archive* a) {
  archive_read_support_format_empty(a);
  archive_read_support_format_tar(a);
  return STATUS_OK;
}
