// Write sink on a named file, created or truncated when the handle opens and
// closed when it closes. An empty name means standard output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "tessera.h"

#include "archive_platform_io.h"
#include "archive_private.h"
#include "archive_string.h"
#include "archive_write_private.h"
#include "unique_fd.h"

using namespace tessera;
using tessera_common::unique_fd;

namespace {

struct file_sink {
  unique_fd fd;
  archive_string name;
};

int file_sink_open(archive* a, void* client_data) {
  auto* sink = static_cast<file_sink*>(client_data);
  sink->fd.reset(
      open(sink->name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!sink->fd) {
    archive_set_error(a, errno, "Failed to open '%s'", sink->name.c_str());
    return STATUS_FATAL;
  }
  struct stat st;
  if (fstat(sink->fd.get(), &st) != 0) {
    archive_set_error(a, errno, "Couldn't stat '%s'", sink->name.c_str());
    return STATUS_FATAL;
  }
  // Tapes and pipes get whole blocks; files end after their last byte.
  if (archive_write_get_bytes_in_last_block(a) < 0) {
    const bool is_padded =
        S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode);
    archive_write_set_bytes_in_last_block(a, is_padded ? 0 : 1);
  }
  if (S_ISREG(st.st_mode)) {
    archive_write_set_skip_file(a, st.st_dev, static_cast<uint64_t>(st.st_ino));
    static_cast<archive_write*>(a)->sink_merges_blocks = true;
  }
  return STATUS_OK;
}

ssize_t file_sink_write(archive* a, void* client_data, const void* buffer,
                        size_t length) {
  const auto* sink = static_cast<file_sink*>(client_data);
  const ssize_t r = __archive_write_fd_once(
      sink->fd.get(), {static_cast<const unsigned char*>(buffer), length});
  if (r > 0) return r;
  archive_set_error(a, r < 0 ? errno : EIO, "Write error");
  return -1;
}

int file_sink_close(archive* a, void* client_data) {
  std::unique_ptr<file_sink> sink(static_cast<file_sink*>(client_data));
  // A failed close can mean the last blocks never reached the file (NFS,
  // quota); that must not pass for success. After EINTR there is nothing
  // left to retry: the descriptor is released all the same.
  if (sink->fd.close() != 0 && errno != EINTR) {
    archive_set_error(a, errno, "Failed to close '%s'", sink->name.c_str());
    return STATUS_FATAL;
  }
  return STATUS_OK;
}

}  // namespace

int archive_write_open_filename(struct archive* a, const char* name) {
  if (name == nullptr || name[0] == '\0') return archive_write_open_fd(a, 1);
  auto sink = try_make_unique<file_sink>();
  if (!sink || __archive_string_ensure(&sink->name, 1) == nullptr) {
    archive_set_error(a, ENOMEM, "No memory");
    return STATUS_FATAL;
  }
  archive_strcpy(&sink->name, name);
  // From here the close callback owns the state, also when opening fails.
  return archive_write_open(a, sink.release(), file_sink_open, file_sink_write,
                            file_sink_close);
}

int archive_write_open_file(struct archive* a, const char* name) {
  return archive_write_open_filename(a, name);
}
