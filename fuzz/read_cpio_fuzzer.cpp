// Drives the cpio reader alone over arbitrary bytes: the binary, odc, newc
// and crc headers, the resynchronisation scan, hard-link pairing and every
// entry's data.
#include <cstdint>

#include "tessera.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz_support::check;
  // Every header consumes at least its 26 bytes, so the walk ends with the
  // input.
  fuzz_support::read_all(
      data, size, 100000,
      [](archive* a) { archive_read_support_format_cpio(a); },
      [](archive* a) {
        fuzz_support::read_data_blocks(a);
        check((archive_format(a) & FMT_FAMILY_MASK) == FMT_CPIO);
        return true;
      });
  return 0;
}
