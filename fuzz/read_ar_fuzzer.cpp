// Drives the ar reader alone over arbitrary bytes: member headers, the GNU
// long-name table and BSD names, and every member's data.
#include <cstdint>

#include "tessera.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz_support::check;
  // Every header consumes 60 bytes, so the walk ends with the input.
  fuzz_support::read_all(
      data, size, 100000, [](archive* a) { archive_read_support_format_ar(a); },
      [](archive* a) {
        fuzz_support::read_data_blocks(a);
        check((archive_format(a) & FMT_FAMILY_MASK) == FMT_AR);
        return true;
      });
  return 0;
}
