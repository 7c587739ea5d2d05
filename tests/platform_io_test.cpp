// The descriptor helpers of the library and of the programs: the seeking
// skip over whole blocks that stops at the end of the file, reads and writes
// that survive interrupting signals and short transfers, and the descriptor
// owner both sides share.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "archive_platform_io.h"
#include "io.h"
#include "test_support.h"
#include "unique_fd.h"

using namespace tessera;

namespace {

using test_support::random_bytes;
using test_support::temp_dir;
using test_support::write_file;

std::atomic<int> signals_caught{0};
void count_signal(int) { ++signals_caught; }

// Installs a SIGUSR1 handler without SA_RESTART, so that a blocked read or
// write returns EINTR (or a short count) instead of being restarted by the
// kernel; restores the old disposition when destroyed.
class interrupting_signal {
 public:
  interrupting_signal() {
    struct sigaction sa = {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGUSR1, &sa, &saved_);
  }
  ~interrupting_signal() { ::sigaction(SIGUSR1, &saved_, nullptr); }

 private:
  struct sigaction saved_ = {};
};

// Ignores SIGPIPE while alive, so a write to a closed pipe fails with EPIPE.
class sigpipe_ignored {
 public:
  sigpipe_ignored() { saved_ = ::signal(SIGPIPE, SIG_IGN); }
  ~sigpipe_ignored() { ::signal(SIGPIPE, saved_); }

 private:
  void (*saved_)(int);
};

struct pipe_fds {
  int read_end = -1;
  int write_end = -1;
  pipe_fds() {
    int fds[2];
    if (::pipe(fds) == 0) {
      read_end = fds[0];
      write_end = fds[1];
    }
  }
  ~pipe_fds() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
};

std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

struct skip_case {
  int64_t file_size;
  size_t block_size;
  int64_t start;
  int64_t request;
  int64_t skipped;
};
constexpr skip_case skip_cases[] = {
    {25000, 10240, 0, 25000, 20480},  // whole blocks only; the rest is read
    {25000, 10240, 0, 10239, 0},      // less than a block: nothing to seek
    {25000, 512, 0, 100000, 24576},   // stops at the last whole block
    {25000, 512, 24800, 1024, 0},     // less than a block left
    {1000, 512, 2000, 1024, 0},       // already past the end
    {25000, 512, 512, 1024, 1024},    // from the middle
    {25000, 512, 0, 0, 0},            // nothing asked
    {25000, 512, 0, -512, 0},         // never backwards
};

TEST(PlatformIo, SkipSeeksWholeBlocksAndStopsAtTheEnd) {
  temp_dir dir;
  for (const auto& c : skip_cases) {
    SCOPED_TRACE("size " + std::to_string(c.file_size) + " block " +
                 std::to_string(c.block_size) + " at " +
                 std::to_string(c.start) + " request " +
                 std::to_string(c.request));
    const std::string path = dir.file("f");
    ASSERT_TRUE(
        write_file(path, std::string(static_cast<size_t>(c.file_size), 'x')));
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, c.start, SEEK_SET), c.start);
    bool can_skip = true;
    EXPECT_EQ(__archive_skip_fd_blocks(fd, c.block_size, c.request, can_skip),
              c.skipped);
    EXPECT_TRUE(can_skip);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), c.start + c.skipped);
    ::close(fd);
  }
}

TEST(PlatformIo, SkipLeavesTheDescriptorAloneOnceTurnedOff) {
  temp_dir dir;
  const std::string path = dir.file("f");
  ASSERT_TRUE(write_file(path, std::string(4096, 'x')));
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  bool can_skip = false;
  EXPECT_EQ(__archive_skip_fd_blocks(fd, 512, 2048, can_skip), 0);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  ::close(fd);
}

TEST(PlatformIo, SkipOnAPipeTurnsItselfOffWithoutAnError) {
  pipe_fds p;
  ASSERT_GE(p.read_end, 0);
  bool can_skip = true;
  errno = 0;
  EXPECT_EQ(__archive_skip_fd_blocks(p.read_end, 512, 2048, can_skip), 0);
  EXPECT_FALSE(can_skip);
  EXPECT_EQ(errno, ESPIPE);
}

TEST(PlatformIo, SkipOnAClosedDescriptorFailsWithErrno) {
  pipe_fds p;
  ASSERT_GE(p.read_end, 0);
  const int fd = p.read_end;
  ::close(fd);
  p.read_end = -1;
  bool can_skip = true;
  EXPECT_EQ(__archive_skip_fd_blocks(fd, 512, 2048, can_skip), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(can_skip);
}

// The library's loops and the programs' loops promise the same: every test
// below runs over both.
struct io_functions {
  const char* name;
  ssize_t (*read_once)(int fd, std::span<unsigned char> buffer);
  bool (*write_all)(int fd, std::span<const unsigned char> data);
};

ssize_t program_read(int fd, std::span<unsigned char> buffer) {
  return orle_read(fd, buffer.data(), buffer.size());
}
bool program_write_all(int fd, std::span<const unsigned char> data) {
  return orle_write_all(fd, data.data(), data.size());
}

constexpr io_functions io_variants[] = {
    {"library", __archive_read_fd, __archive_write_fd_all},
    {"programs", program_read, program_write_all},
};

class RetryingIo : public ::testing::TestWithParam<io_functions> {};

INSTANTIATE_TEST_SUITE_P(BothSides, RetryingIo,
                         ::testing::ValuesIn(io_variants),
                         [](const ::testing::TestParamInfo<io_functions>& i) {
                           return std::string(i.param.name);
                         });

TEST_P(RetryingIo, ReadRetriesWhenASignalInterruptsIt) {
  interrupting_signal handler;
  pipe_fds p;
  ASSERT_GE(p.read_end, 0);
  unsigned char buf[64];
  ssize_t got = -2;
  int read_errno = 0;
  std::atomic<bool> is_done{false};
  std::thread reader([&] {
    got = GetParam().read_once(p.read_end, std::span(buf));
    read_errno = errno;
    is_done = true;
  });
  // The reader blocks on the empty pipe; every signal interrupts that read.
  const int before = signals_caught;
  for (int i = 0; i < 20; ++i) {
    ::pthread_kill(reader.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(is_done);
  ASSERT_EQ(::write(p.write_end, "hello", 5), 5);
  reader.join();
  EXPECT_GT(signals_caught, before);
  ASSERT_EQ(got, 5) << "errno " << read_errno;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
}

TEST_P(RetryingIo, ReadReportsEndOfFileAndErrors) {
  pipe_fds p;
  ASSERT_GE(p.read_end, 0);
  ::close(p.write_end);
  p.write_end = -1;
  unsigned char buf[16];
  EXPECT_EQ(GetParam().read_once(p.read_end, std::span(buf)), 0);
  EXPECT_EQ(GetParam().read_once(-1, std::span(buf)), -1);
  EXPECT_EQ(errno, EBADF);
}

// A writer blocked on a full pipe, interrupted again and again while the
// reader drains it slowly, sees EINTR and short counts; all of the data must
// still arrive once, in order.
TEST_P(RetryingIo, WriteAllSurvivesSignalsAndShortWrites) {
  interrupting_signal handler;
  pipe_fds p;
  ASSERT_GE(p.read_end, 0);
  const std::string data = random_bytes(3 * 1048576 + 12345, 7);
  bool is_written = false;
  int write_errno = 0;
  std::atomic<bool> is_done{false};
  std::thread writer([&] {
    is_written = GetParam().write_all(p.write_end, bytes_of(data));
    write_errno = errno;
    ::close(p.write_end);
    is_done = true;
  });
  std::string got;
  char buf[8192];
  for (int n = 0;; ++n) {
    if (!is_done) ::pthread_kill(writer.native_handle(), SIGUSR1);
    const ssize_t r = ::read(p.read_end, buf, n % 2 == 0 ? 100 : sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    ASSERT_GE(r, 0);
    if (r == 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  writer.join();
  p.write_end = -1;
  EXPECT_TRUE(is_written) << "errno " << write_errno;
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// A pipe whose reader is gone, with SIGPIPE ignored: writes fail with EPIPE.
struct broken_pipe {
  sigpipe_ignored ignored;
  pipe_fds p;
  broken_pipe() {
    ::close(p.read_end);
    p.read_end = -1;
  }
};

TEST_P(RetryingIo, WriteAllReportsTheFailingCallsErrno) {
  broken_pipe broken;
  ASSERT_GE(broken.p.write_end, 0);
  const std::string data(100, 'x');
  EXPECT_FALSE(GetParam().write_all(broken.p.write_end, bytes_of(data)));
  EXPECT_EQ(errno, EPIPE);
  EXPECT_FALSE(GetParam().write_all(-1, bytes_of(data)));
  EXPECT_EQ(errno, EBADF);
  // Nothing to write is not a failure, whatever the descriptor.
  EXPECT_TRUE(GetParam().write_all(-1, {}));
}

TEST(PlatformIo, WriteOnceReportsTheFailingCallsErrno) {
  broken_pipe broken;
  ASSERT_GE(broken.p.write_end, 0);
  const std::string data(100, 'x');
  EXPECT_EQ(__archive_write_fd_once(broken.p.write_end, bytes_of(data)), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST(PlatformIo, WriteOnceReturnsTheCountTaken) {
  pipe_fds p;
  ASSERT_GE(p.read_end, 0);
  const std::string data = random_bytes(1000, 3);
  EXPECT_EQ(__archive_write_fd_once(p.write_end, bytes_of(data)), 1000);
  char buf[1000];
  ASSERT_EQ(::read(p.read_end, buf, sizeof buf), 1000);
  EXPECT_EQ(std::string(buf, sizeof buf), data);
}

// Whether `fd` names an open descriptor of this process.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhatItHoldsExactlyOnce) {
  using tessera_common::unique_fd;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    unique_fd a(fds[0]);
    unique_fd b(fds[1]);
    EXPECT_TRUE(a && b);
    unique_fd moved(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(moved.get(), fds[0]);
    // Taking another descriptor closes the one held before.
    moved = std::move(b);
    EXPECT_FALSE(is_open(fds[0]));
    EXPECT_TRUE(is_open(fds[1]));
    EXPECT_EQ(moved.get(), fds[1]);
  }
  EXPECT_FALSE(is_open(fds[1]));

  ASSERT_EQ(::pipe(fds), 0);
  unique_fd kept(fds[0]);
  EXPECT_EQ(kept.release(), fds[0]);
  EXPECT_FALSE(kept);
  EXPECT_TRUE(is_open(fds[0]));
  unique_fd closing(fds[1]);
  EXPECT_EQ(closing.close(), 0);
  EXPECT_FALSE(closing);
  EXPECT_FALSE(is_open(fds[1]));
  EXPECT_EQ(closing.close(), 0);  // nothing left to close
  ::close(fds[0]);
}

}  // namespace
