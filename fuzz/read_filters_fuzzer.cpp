// Drives the whole read pipeline, every decompression filter and every
// format registered, over arbitrary bytes. Every header and all data are
// read through archive_read_data, which also fills holes.
#include <cstdint>

#include "tessera.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz_support::check;
  // Hostile sparse maps can describe huge holes; stop filling after a bound.
  int64_t produced = 0;
  fuzz_support::read_all(
      data, size, 10000,
      [](archive* a) {
        archive_read_support_compression_all(a);
        archive_read_support_format_all(a);
      },
      [&produced](archive* a) {
        char buf[4096];
        for (;;) {
          const ssize_t n = archive_read_data(a, buf, sizeof buf);
          check(n <= static_cast<ssize_t>(sizeof buf));
          if (n <= 0) {
            check(n == 0 || fuzz_support::is_status(static_cast<int>(n)));
            break;
          }
          produced += n;
          if (produced > (64 << 20)) break;
        }
        return produced <= (64 << 20);
      });
  return 0;
}
