// Drives the zip reader alone over arbitrary bytes: local headers, extra
// fields, descriptors found by size or by signature, stubs before the
// archive. Entries are read or skipped by turns (picked by the input's
// length), so both ways to the end of an entry's data are taken.
#include <cstdint>

#include "tessera.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz_support::check;
  const bool skip_some = (size & 1) != 0;
  int index = 0;
  // Every header consumes at least 30 bytes, so the walk ends with the input.
  fuzz_support::read_all(
      data, size, 100000,
      [](archive* a) { archive_read_support_format_zip(a); },
      [&](archive* a) {
        if (!skip_some || index++ % 2 == 0) fuzz_support::read_data_blocks(a);
        check(archive_format(a) == FMT_ZIP);
        return true;
      });
  return 0;
}
