// Client source over an open descriptor. Regular files skip by seeking in
// whole blocks; anything else is read and discarded by the chain. The
// descriptor is never closed here: it belongs to the caller.
#include <errno.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>

#include "tessera.h"

#include "archive_platform_io.h"
#include "archive_private.h"
#include "archive_read_private.h"

using namespace tessera;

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
  const ssize_t r = __archive_read_fd(s->fd, {s->block.get(), s->block_size});
  if (r < 0) archive_set_error(a, errno, "Error reading fd %d", s->fd);
  return r;
}

int64_t fd_source_skip(archive* a, void* client_data, int64_t request) {
  auto* s = static_cast<fd_source*>(client_data);
  const int64_t r =
      __archive_skip_fd_blocks(s->fd, s->block_size, request, s->can_skip);
  if (r < 0) archive_set_error(a, errno, "Error seeking");
  return r;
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
