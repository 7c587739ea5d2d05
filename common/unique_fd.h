// A move-only owner for a POSIX file descriptor, shared by the library and
// the programs. It depends on nothing but the C library, so both sides can
// include it without breaking their dependency rules: the library never sees
// the front-end support, and the programs never see the library's internals.
#ifndef TESSERA_COMMON_UNIQUE_FD_H_INCLUDED
#define TESSERA_COMMON_UNIQUE_FD_H_INCLUDED

#include <unistd.h>

namespace tessera_common {

// Owns one descriptor (or none, -1) and closes it when destroyed or reset.
// Standard input and a caller's descriptor are never put in one: only what
// its holder opened.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the held descriptor, if any, and takes `fd`. A failure to close
  // is lost here; a holder that must know (the last blocks of an archive may
  // not have reached the disk) calls close() instead.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) (void)::close(fd_);
    fd_ = fd;
  }

  // Closes now and returns what close(2) returned (-1 with errno set).
  // Never retried on EINTR: Linux has released the descriptor by then, and
  // a second close could hit one that another thread has just opened.
  int close() noexcept {
    if (fd_ < 0) return 0;
    return ::close(release());
  }

 private:
  int fd_ = -1;
};

}  // namespace tessera_common

#endif  // TESSERA_COMMON_UNIQUE_FD_H_INCLUDED
