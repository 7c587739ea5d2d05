// Client source over a named file, or standard input for an empty name.
// Regular files skip by seeking in whole blocks. Pipes are drained at close
// so that the program writing into them does not die of a broken pipe.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "tessera.h"

#include "archive_platform_io.h"
#include "archive_private.h"
#include "archive_read_private.h"
#include "unique_fd.h"

using namespace tessera;
using tessera_common::unique_fd;

namespace {

// Used when the caller passes a block size of 0, which could read nothing.
constexpr size_t default_block_size = 10240;
// A regular file has no records to keep to: it is read in whole blocks of
// about this much at a time, saving system calls. Skips stay block-aligned.
constexpr size_t regular_file_read_size = 65536;

struct file_source {
  int fd = -1;      // what is read: standard input or `owned`
  unique_fd owned;  // a named file's descriptor; standard input is not ours
  size_t block_size = 0;
  size_t read_size = 0;  // bytes per read: one block or several
  std::unique_ptr<unsigned char[]> block;
  mode_t file_mode = 0;
  bool can_skip = false;
  archive_string name;  // empty for standard input

  bool is_stdin() const { return name.empty(); }
};

ssize_t file_source_read(archive* a, void* client_data, const void** buffer) {
  auto* s = static_cast<file_source*>(client_data);
  *buffer = s->block.get();
  const ssize_t r = __archive_read_fd(s->fd, {s->block.get(), s->read_size});
  if (r >= 0) return r;
  if (s->is_stdin()) {
    archive_set_error(a, errno, "Error reading stdin");
  } else {
    archive_set_error(a, errno, "Error reading '%s'", s->name.c_str());
  }
  return r;
}

int64_t file_source_skip(archive* a, void* client_data, int64_t request) {
  auto* s = static_cast<file_source*>(client_data);
  const int64_t r =
      __archive_skip_fd_blocks(s->fd, s->block_size, request, s->can_skip);
  if (r >= 0) return r;
  if (s->is_stdin()) {
    archive_set_error(a, errno, "Error seeking in stdin");
  } else {
    archive_set_error(a, errno, "Error seeking in '%s'", s->name.c_str());
  }
  return r;
}

int file_source_close(archive*, void* client_data) {
  std::unique_ptr<file_source> s(static_cast<file_source*>(client_data));
  if (!S_ISREG(s->file_mode) && !S_ISCHR(s->file_mode) &&
      !S_ISBLK(s->file_mode)) {
    while (__archive_read_fd(s->fd, {s->block.get(), s->block_size}) > 0) {
    }
  }
  return STATUS_OK;
}

}  // namespace

int archive_read_open_filename(struct archive* handle, const char* name,
                               size_t block_size) {
  archive_clear_error(handle);
  const bool use_stdin = name == nullptr || *name == '\0';
  unique_fd owned;
  if (!use_stdin) {
    owned.reset(::open(name, O_RDONLY | O_CLOEXEC));
    if (!owned) {
      archive_set_error(handle, errno, "Failed to open '%s'", name);
      return STATUS_FATAL;
    }
  }
  const int fd = use_stdin ? 0 : owned.get();
  const char* shown = use_stdin ? "" : name;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    archive_set_error(handle, errno, "Can't stat '%s'", shown);
    return STATUS_FATAL;
  }
  if (block_size == 0) block_size = default_block_size;
  size_t read_size = block_size;
  if (S_ISREG(st.st_mode) && block_size < regular_file_read_size)
    read_size = regular_file_read_size / block_size * block_size;
  auto s = try_make_unique<file_source>();
  if (s) s->block = try_make_buffer(read_size);
  if (!s || !s->block ||
      (!use_stdin && archive_strcat(&s->name, name) == nullptr)) {
    archive_set_error(handle, ENOMEM, "No memory");
    return STATUS_FATAL;
  }
  s->fd = fd;
  s->owned = std::move(owned);
  s->block_size = block_size;
  s->read_size = read_size;
  s->file_mode = st.st_mode;
  if (S_ISREG(st.st_mode)) {
    // The archive itself must never be overwritten by extraction.
    __archive_check_magic(handle, MAGIC_READ, STATE_NEW, "archive_read_open");
    auto* a = static_cast<archive_read*>(handle);
    a->skip_dev = st.st_dev;
    a->skip_ino = static_cast<int64_t>(st.st_ino);
    s->can_skip = true;
  }
  // The closer frees the state (and closes a named file) on every path out.
  return archive_read_open2(handle, s.release(), nullptr, file_source_read,
                            file_source_skip, file_source_close);
}

int archive_read_open_file(struct archive* a, const char* name,
                           size_t block_size) {
  return archive_read_open_filename(a, name, block_size);
}
