// Drives the uudecode filter alone over arbitrary bytes: the bid's line
// scan, begin lines, uuencoded and base64 bodies, and lines that span reads.
#include <cstdint>

#include "tessera.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::drain_filters(
      data, size, [](archive* a) { archive_read_support_compression_uu(a); });
  return 0;
}
