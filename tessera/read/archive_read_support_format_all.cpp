// The read direction's list of format readers: archive_read_support_format_all
// registers them in this order, and on equal bids the earlier one wins.
// A new reader is one line here.
#include "tessera.h"

namespace {

constexpr int (*const format_modules[])(struct archive*) = {
    archive_read_support_format_ar,
    archive_read_support_format_cpio,
    archive_read_support_format_empty,
    archive_read_support_format_iso9660,
    archive_read_support_format_mtree,
    archive_read_support_format_tar,
    archive_read_support_format_xar,
    archive_read_support_format_zip,
};

}  // namespace

int archive_read_support_format_all(struct archive* a) {
  for (auto support : format_modules) support(a);
  return STATUS_OK;
}
