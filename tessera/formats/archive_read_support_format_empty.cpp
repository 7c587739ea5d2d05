// The "empty" format: an input of zero bytes, after any decompression, is an
// archive with no entries rather than an unrecognised one.
#include "tessera.h"
#include "tessera_entry.h"

#include "archive_private.h"
#include "archive_read_private.h"

using namespace tessera;

namespace {

int archive_read_format_empty_bid(archive_read* a) {
  ssize_t avail = 0;
  const void* p = __archive_read_ahead(a, 1, &avail);
  // Any byte at all, or a read error, means this is not an empty input.
  return (p == nullptr && avail == 0) ? 1 : -1;
}

int archive_read_format_empty_read_header(archive_read* a, archive_entry*) {
  a->format_code = FMT_EMPTY;
  a->format_description = "Empty file";
  return STATUS_EOF;
}

int archive_read_format_empty_read_data(archive_read*, const void** buff,
                                        size_t* size, int64_t* offset) {
  *buff = nullptr;
  *size = 0;
  *offset = 0;
  return STATUS_EOF;
}

constexpr read_format_ops empty_ops = {
    .bid = archive_read_format_empty_bid,
    .read_header = archive_read_format_empty_read_header,
    .read_data = archive_read_format_empty_read_data,
};

}  // namespace

int archive_read_support_format_empty(struct archive* a) {
  return __archive_read_register_format(a, &empty_ops);
}
