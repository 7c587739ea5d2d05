// Client source over an open descriptor. Regular files skip by seeking in
// whole blocks; anything else is read and discarded by the chain. The
// descriptor is never closed here: it belongs to the caller.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "tessera.h"
#include "archive_private.h"
#include "archive_read_private.h"

namespace {

// Used when the caller passes a block size of 0, which could read nothing.
constexpr size_t default_block_size = 10240;

struct fd_source {
  size_t block_size = 0;
  bool can_skip = false;
  std::unique_ptr<unsigned char[]> block;
  int fd = -1;
};

ssize_t fd_source_read(archive* a, void* client_data, const void** buffer) {
  auto* s = static_cast<fd_source*>(client_data);
  *buffer = s->block.get();
  for (;;) {
    const ssize_t r = ::read(s->fd, s->block.get(), s->block_size);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    archive_set_error(a, errno, "Error reading fd %d", s->fd);
    return r;
  }
}

int64_t fd_source_skip(archive* a, void* client_data, int64_t request) {
  auto* s = static_cast<fd_source*>(client_data);
  if (!s->can_skip || request <= 0) return 0;
  const int64_t block = static_cast<int64_t>(s->block_size);
  int64_t distance = request / block * block;
  if (distance == 0) return 0;
  const off_t old = ::lseek(s->fd, 0, SEEK_CUR);
  struct stat st;
  if (old >= 0 && ::fstat(s->fd, &st) == 0) {
    // Seeking past the end succeeds silently; stop at the end of the file so
    // that a truncated archive is noticed when the rest is read.
    const int64_t left = st.st_size > old ? st.st_size - old : 0;
    if (distance > left) distance = left / block * block;
    if (distance == 0) return 0;
  }
  const off_t now = old < 0 ? old : ::lseek(s->fd, distance, SEEK_CUR);
  if (now >= 0) return now - old;
  s->can_skip = false;
  if (errno == ESPIPE) return 0;  // not seekable after all: read instead
  archive_set_error(a, errno, "Error seeking");
  return -1;
}

int fd_source_close(archive*, void* client_data) {
  std::unique_ptr<fd_source> s(static_cast<fd_source*>(client_data));
  return STATUS_OK;
}

}  // namespace

int archive_read_open_fd(struct archive* handle, int fd, size_t block_size) {
  archive_clear_error(handle);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    archive_set_error(handle, errno, "Can't stat fd %d", fd);
    return STATUS_FATAL;
  }
  if (block_size == 0) block_size = default_block_size;
  auto s = try_make_unique<fd_source>();
  if (s) s->block = try_make_buffer(block_size);
  if (!s || !s->block) {
    archive_set_error(handle, ENOMEM, "No memory");
    return STATUS_FATAL;
  }
  s->block_size = block_size;
  s->fd = fd;
  if (S_ISREG(st.st_mode)) {
    // The archive itself must never be overwritten by extraction.
    __archive_check_magic(handle, MAGIC_READ, STATE_NEW, "archive_read_open");
    auto* a = static_cast<archive_read*>(handle);
    a->skip_dev = st.st_dev;
    a->skip_ino = static_cast<int64_t>(st.st_ino);
    s->can_skip = true;
  }
  // The closer frees the state on every path out of the open.
  return archive_read_open2(handle, s.release(), nullptr, fd_source_read,
                            fd_source_skip, fd_source_close);
}
