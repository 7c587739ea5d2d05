// Drives the ISO 9660 reader alone over arbitrary bytes: every directory,
// Rock Ridge and SUSP entry, continuation area and zisofs body the input
// holds. Every header and all data are read, block by block.
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "tessera.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // zisofs announces sizes up to 4 GiB, and blocks of zeros take no input:
  // data reading stops after a bound so that one input stays fast.
  constexpr int64_t data_limit = 64 << 20;
  int64_t produced = 0;
  fuzz_support::read_all(
      data, size, INT_MAX,
      [](archive* a) { archive_read_support_format_iso9660(a); },
      [&produced](archive* a) {
        produced += fuzz_support::read_data_blocks(a, data_limit - produced);
        if (archive_format(a) == 0) std::abort();
        return produced < data_limit;
      });
  return 0;
}
