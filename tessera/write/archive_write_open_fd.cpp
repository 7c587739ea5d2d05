// Write sink on a descriptor the caller owns (standard output, a tape, an
// archive being appended to). The descriptor stays open after close.
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "tessera.h"

#include "archive_platform_io.h"
#include "archive_private.h"
#include "archive_write_private.h"

using namespace tessera;

namespace {

struct fd_sink {
  int fd = -1;
};

int fd_sink_open(archive* a, void* client_data) {
  const auto* sink = static_cast<fd_sink*>(client_data);
  struct stat st;
  if (fstat(sink->fd, &st) != 0) {
    archive_set_error(a, errno, "Couldn't stat fd %d", sink->fd);
    return STATUS_FATAL;
  }
  if (S_ISREG(st.st_mode)) {
    archive_write_set_skip_file(a, st.st_dev, static_cast<uint64_t>(st.st_ino));
    static_cast<archive_write*>(a)->sink_merges_blocks = true;
  }
  if (archive_write_get_bytes_in_last_block(a) >= 0) return STATUS_OK;
  // Tapes and pipes get whole blocks; so does standard output, whatever it
  // is redirected to, as tar peers do. Files end after their last byte.
  const bool is_padded = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ||
                         S_ISFIFO(st.st_mode) || sink->fd == 1;
  archive_write_set_bytes_in_last_block(a, is_padded ? 0 : 1);
  return STATUS_OK;
}

ssize_t fd_sink_write(archive* a, void* client_data, const void* buffer,
                      size_t length) {
  const auto* sink = static_cast<fd_sink*>(client_data);
  const ssize_t r = __archive_write_fd_once(
      sink->fd, {static_cast<const unsigned char*>(buffer), length});
  if (r > 0) return r;
  archive_set_error(a, r < 0 ? errno : EIO, "Write error");
  return -1;
}

int fd_sink_close(archive*, void* client_data) {
  std::unique_ptr<fd_sink> sink(static_cast<fd_sink*>(client_data));
  return STATUS_OK;
}

}  // namespace

int archive_write_open_fd(struct archive* a, int fd) {
  auto sink = try_make_unique<fd_sink>();
  if (!sink) {
    archive_set_error(a, ENOMEM, "No memory");
    return STATUS_FATAL;
  }
  sink->fd = fd;
  // From here the close callback owns the state, also when opening fails.
  return archive_write_open(a, sink.release(), fd_sink_open, fd_sink_write,
                            fd_sink_close);
}
