// Drives the xar reader alone over arbitrary bytes: the header, the TOC walk
// through libxml2, and every entry's extended attributes and contents.
#include <cstdint>

#include "tessera.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz_support::check;
  fuzz_support::read_all(
      data, size, 100000,
      [](archive* a) { archive_read_support_format_xar(a); },
      [](archive* a) {
        fuzz_support::read_data_blocks(a);
        check(archive_format(a) == FMT_XAR);
        return true;
      });
  return 0;
}
