// The read direction's list of decompressors, in the order
// archive_read_support_compression_all registers them (on equal bids the
// earlier one wins). It leaves one kind slot free for an external program.
// A new decompressor is one line here.
#include "tessera.h"

namespace {

constexpr int (*const filter_modules[])(struct archive*) = {
    archive_read_support_compression_bzip2,
    archive_read_support_compression_compress,
    archive_read_support_compression_gzip,
    archive_read_support_compression_lzma,
    archive_read_support_compression_xz,
    archive_read_support_compression_uu,
    archive_read_support_compression_rpm,
    archive_read_support_compression_zstd,
};

}  // namespace

int archive_read_support_compression_all(struct archive* a) {
  // A kind that cannot register must not stop the others.
  for (auto support : filter_modules) support(a);
  archive_clear_error(a);
  return STATUS_OK;
}
