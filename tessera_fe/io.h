// Descriptor I/O for the programs, with interrupted calls and short
// transfers handled in one place. A signal (stowel's SIGUSR1 progress
// request) may cut any wait short; pipes and terminals take and give fewer
// bytes than asked. These functions leave errno as the failing call set it,
// so the caller prints its own message with the system's text.
#ifndef TESSERA_FE_IO_H_INCLUDED
#define TESSERA_FE_IO_H_INCLUDED

#include <sys/types.h>

#include <cstddef>

// One read(2) of at most `size` bytes, retried while it is interrupted.
// Returns the count read (0 at end of file) or -1 with errno set.
ssize_t orle_read(int fd, void* buffer, std::size_t size);

// Writes all `size` bytes, retrying interrupted calls and offering the rest
// after a short write. True when everything was written; false with errno
// set when a write failed (EIO for a write that took nothing).
bool orle_write_all(int fd, const void* data, std::size_t size);

#endif  // TESSERA_FE_IO_H_INCLUDED
