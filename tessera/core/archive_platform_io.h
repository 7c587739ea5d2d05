// Internal: the descriptor calls shared by the read sources, the write sinks
// and the entry-data copier, so that EINTR, short writes and the seeking skip
// are each handled in one place. These helpers never touch a handle: they
// leave errno as the failing call set it, and each caller turns it into its
// own message. Private to the library; never installed.
#ifndef TESSERA_ARCHIVE_PLATFORM_IO_H_INCLUDED
#define TESSERA_ARCHIVE_PLATFORM_IO_H_INCLUDED

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace tessera {

// One read(2) into `buffer`, retried while it is interrupted. Returns the
// count read (0 at end of file), or -1 with errno set.
ssize_t __archive_read_fd(int fd, std::span<unsigned char> buffer);

// One write(2) of `buffer`, retried while it is interrupted. Returns what
// write(2) returned: the count taken (possibly short), or -1 with errno set.
ssize_t __archive_write_fd_once(int fd, std::span<const unsigned char> buffer);

// Writes all of `buffer`, in calls of at most 1 MiB, retrying interrupted
// calls and offering the rest after a short write. True when everything was
// written; false with errno set when a write failed.
bool __archive_write_fd_all(int fd, std::span<const unsigned char> buffer);

// Skips forward over whole `block_size` blocks of `request` bytes by seeking
// `fd`, stopping at the end of the file (seeking past it would succeed and
// hide a truncated archive). Returns the count skipped, which may be 0 (the
// caller reads the rest). Does nothing while `can_skip` is false. A
// descriptor that turns out not to be seekable (ESPIPE) clears `can_skip` and
// returns 0; any other seek failure clears it and returns -1 with errno set.
int64_t __archive_skip_fd_blocks(int fd, size_t block_size, int64_t request,
                                 bool& can_skip);

}  // namespace tessera

#endif  // TESSERA_ARCHIVE_PLATFORM_IO_H_INCLUDED
