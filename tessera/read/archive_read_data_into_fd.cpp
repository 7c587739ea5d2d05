// Copies the rest of an entry's data to a descriptor, leaving the entry's
// holes as holes by seeking over them.
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "tessera.h"

#include "archive_platform_io.h"
#include "archive_private.h"
#include "archive_read_private.h"

using namespace tessera;

namespace {

// A pipe or terminal cannot hold a hole: spell it out as zeros.
bool write_zeros(int fd, int64_t n) {
  static const unsigned char zeros[16384] = {};
  while (n > 0) {
    const size_t k = static_cast<size_t>(
        std::min<int64_t>(n, static_cast<int64_t>(sizeof zeros)));
    if (!__archive_write_fd_all(fd, {zeros, k})) return false;
    n -= static_cast<int64_t>(k);
  }
  return true;
}

}  // namespace

int archive_read_data_into_fd(struct archive* a, int fd) {
  __archive_check_magic(a, MAGIC_READ, STATE_DATA, "archive_read_data_into_fd");
  int64_t output = 0;
  for (;;) {
    const void* buffer = nullptr;
    size_t size = 0;
    int64_t offset = 0;
    const int r = archive_read_data_block(a, &buffer, &size, &offset);
    if (r == STATUS_EOF) return STATUS_OK;
    if (r != STATUS_OK) return r;
    if (offset < output) {
      // Writing it would land the block at the wrong place in the file.
      archive_set_error(a, ERR_BAD_FORMAT,
                        "Encountered out-of-order sparse blocks");
      return STATUS_RETRY;
    }
    if (offset > output) {
      const off_t pos = ::lseek(fd, offset - output, SEEK_CUR);
      if (pos < 0 && errno == ESPIPE) {
        // Only a hole before data is spelled out, as a file never gets its
        // trailing hole either.
        if (size > 0) {
          if (!write_zeros(fd, offset - output)) {
            archive_set_error(a, errno, "Write error");
            return STATUS_FATAL;
          }
          output = offset;
        }
      } else if (pos != offset) {
        archive_set_error(a, errno, "Seek error");
        return STATUS_FATAL;
      } else {
        output = pos;
      }
    }
    if (!__archive_write_fd_all(
            fd, {static_cast<const unsigned char*>(buffer), size})) {
      archive_set_error(a, errno, "Write error");
      return STATUS_FATAL;
    }
    output += static_cast<int64_t>(size);
  }
}
