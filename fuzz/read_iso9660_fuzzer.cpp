// Drives the ISO 9660 reader alone over arbitrary bytes: every directory,
// Rock Ridge and SUSP entry, continuation area and zisofs body the input
// holds. Every header and all data are read, block by block.
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "tessera.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz_support::check;
  // zisofs announces sizes up to 4 GiB, and blocks of zeros take no input:
  // stop reading data after a bound so that one input stays fast.
  int64_t produced = 0;
  fuzz_support::read_all(
      data, size, INT_MAX,
      [](archive* a) { archive_read_support_format_iso9660(a); },
      [&produced](archive* a) {
        int64_t last_end = 0;
        for (;;) {
          const void* buf = nullptr;
          size_t len = 0;
          int64_t offset = 0;
          const int d = archive_read_data_block(a, &buf, &len, &offset);
          check(fuzz_support::is_status(d));
          if (d != STATUS_OK) break;
          // Blocks come in increasing offset order.
          check(offset >= last_end);
          check(len == 0 || buf != nullptr);
          last_end = offset + static_cast<int64_t>(len);
          produced += static_cast<int64_t>(len);
          if (produced > (64 << 20)) return false;
        }
        if (archive_format(a) == 0) std::abort();
        return true;
      });
  return 0;
}
