// The descriptor loops behind every read source, write sink and data copy.
#include "archive_platform_io.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <span>

using namespace tessera;

namespace {

// Each write call of __archive_write_fd_all hands over at most this much.
constexpr size_t max_write = 1048576;

}  // namespace

ssize_t tessera::__archive_read_fd(int fd, std::span<unsigned char> buffer) {
  for (;;) {
    const ssize_t r = ::read(fd, buffer.data(), buffer.size());
    if (r >= 0 || errno != EINTR) return r;
  }
}

ssize_t tessera::__archive_write_fd_once(
    int fd, std::span<const unsigned char> buffer) {
  ssize_t r;
  do {
    r = ::write(fd, buffer.data(), buffer.size());
  } while (r < 0 && errno == EINTR);
  return r;
}

bool tessera::__archive_write_fd_all(int fd,
                                     std::span<const unsigned char> buffer) {
  while (!buffer.empty()) {
    const ssize_t w =
        ::write(fd, buffer.data(), std::min(buffer.size(), max_write));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    buffer = buffer.subspan(static_cast<size_t>(w));
  }
  return true;
}

int64_t tessera::__archive_skip_fd_blocks(int fd, size_t block_size,
                                          int64_t request, bool& can_skip) {
  if (!can_skip || request <= 0) return 0;
  const int64_t block = static_cast<int64_t>(block_size);
  int64_t distance = request / block * block;
  if (distance == 0) return 0;
  const off_t old = ::lseek(fd, 0, SEEK_CUR);
  struct stat st;
  if (old >= 0 && ::fstat(fd, &st) == 0) {
    // Seeking past the end succeeds silently; stop at the end of the file so
    // that a truncated archive is noticed when the rest is read.
    const int64_t left = st.st_size > old ? st.st_size - old : 0;
    if (distance > left) distance = left / block * block;
    if (distance == 0) return 0;
  }
  const off_t now = old < 0 ? old : ::lseek(fd, distance, SEEK_CUR);
  if (now >= 0) return now - old;
  can_skip = false;
  if (errno == ESPIPE) return 0;  // not seekable after all: read instead
  return -1;
}
