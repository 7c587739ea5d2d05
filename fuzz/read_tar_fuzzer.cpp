// Drives the tar reader alone over arbitrary bytes. Every header and all
// data are read, block by block.
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "tessera.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz_support::check;
  // Every header consumes input, so the walk ends with the input.
  fuzz_support::read_all(
      data, size, INT_MAX,
      [](archive* a) { archive_read_support_format_tar(a); },
      [](archive* a) {
        fuzz_support::read_data_blocks(a);
        if (archive_format(a) == 0) std::abort();
        return true;
      });
  return 0;
}
