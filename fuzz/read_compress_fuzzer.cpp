// Drives the compress (.Z) decoder alone over arbitrary bytes, draining the
// whole decoded stream from the top of the chain: codes, clear codes, width
// changes and group padding are all the input decides.
#include <cstdint>

#include "tessera.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::drain_filters(data, size, [](archive* a) {
    archive_read_support_compression_compress(a);
  });
  return 0;
}
