// Drives the xar reader alone over arbitrary bytes: the header, the TOC walk
// through libxml2, and every entry's extended attributes and contents.
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "tessera.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz_support::check;
  fuzz_support::read_all(
      data, size, 100000,
      [](archive* a) { archive_read_support_format_xar(a); },
      [](archive* a) {
        int64_t last_end = 0;
        for (;;) {
          const void* buf = nullptr;
          size_t len = 0;
          int64_t offset = 0;
          const int d = archive_read_data_block(a, &buf, &len, &offset);
          check(fuzz_support::is_status(d));
          if (d != STATUS_OK) break;
          // Pieces come in increasing offset order.
          check(offset >= last_end);
          check(len == 0 || buf != nullptr);
          last_end = offset + static_cast<int64_t>(len);
        }
        check(archive_format(a) == FMT_XAR);
        return true;
      });
  return 0;
}
