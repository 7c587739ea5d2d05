/*
 * Runs the line reader over temporary files, standard input, a FIFO and a directory, and checks
 * the warning and exit helpers it reports through. Most reading goes through read_all, which opens
 * a reader, drains it, checks that it stays at its end and frees it. Tests that need the reader
 * half used, or that expect the process to exit, call the reader functions directly. Fatal paths
 * run as death tests, in a child process whose status and stderr are compared.
 */
#include "line_reader.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "err.h"
#include "test_support.h"

namespace {

// Copies each line into its own string before asking for the next, so the result does not depend
// on how long the reader keeps a returned pointer valid.
std::vector<std::string> read_all(const std::string& path, int null_mode) {
  std::vector<std::string> out;
  line_reader_state* lr = orle_line_reader(path.c_str(), null_mode);
  while (const char* line = orle_line_reader_next(lr)) out.emplace_back(line);
  // Once exhausted it stays exhausted.
  EXPECT_EQ(orle_line_reader_next(lr), nullptr);
  orle_line_reader_free(lr);
  return out;
}

struct reader_case {
  const char* label;
  std::string input;
  int null_mode;
  std::vector<std::string> expected;
};

TEST(LineReader, Table) {
  const std::string big(20000, 'x');  // forces the buffer to double twice
  // Inputs with embedded NULs pass an explicit length, because the plain C string constructor
  // would stop at the first one. Mode 0 drops empty lines, while mode 1 keeps empty records: a,
  // NUL, NUL, b, NUL gives "a", "" and "b".
  const reader_case cases[] = {
      {"empty lines skipped", "a\n\n\nb\n", 0, {"a", "b"}},
      {"CR LF", "a\r\nb\r\n\r\nc\r\n", 0, {"a", "b", "c"}},
      {"bare CR", "a\rb\r", 0, {"a", "b"}},
      {"no final LF", "a\nlast", 0, {"a", "last"}},
      {"only newlines", "\n\n\r\n", 0, {}},
      {"empty file", "", 0, {}},
      {"spaces kept", " a b \n", 0, {" a b "}},
      {"NUL records", std::string("a\0\0b\0", 5), 1, {"a", "", "b"}},
      {"LF inside NUL record", std::string("x\ny\0", 4), 1, {"x\ny"}},
      {"NUL final piece", std::string("a\0b", 3), 1, {"a", "b"}},
      {"long line", "s\n" + big + "\nt", 0, {"s", big, "t"}},
      {"long final piece", big, 0, {big}},
      {"exactly 16384", std::string(16384, 'y'), 0, {std::string(16384, 'y')}},
  };
  test_support::temp_dir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir.file("input");
    test_support::write_file(path, c.input);
    EXPECT_EQ(read_all(path, c.null_mode), c.expected);
  }
}

TEST(LineReader, StandardInputIsReadAndLeftOpen) {
  test_support::temp_dir dir;
  const std::string path = dir.file("stdin");
  test_support::write_file(path, "one\ntwo\n");
  // freopen closes the stream's current descriptor, so a duplicate is needed to put the real
  // standard input back afterwards.
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  ASSERT_NE(std::freopen(path.c_str(), "r", stdin), nullptr);

  EXPECT_EQ(read_all("-", 0), (std::vector<std::string>{"one", "two"}));
  // Still open: a descriptor query succeeds and the stream is at its end.
  EXPECT_GE(fileno(stdin), 0);
  EXPECT_NE(std::feof(stdin), 0);

  // Clears the end-of-file flag left by the read, which would otherwise outlive the switch back to
  // the saved descriptor.
  std::clearerr(stdin);
  ASSERT_EQ(dup2(saved, 0), 0);
  close(saved);
}

TEST(LineReader, FreeingEarlyClosesTheFile) {
  test_support::temp_dir dir;
  const std::string path = dir.file("names");
  // Longer than the first read, so the file is still open after one line.
  test_support::write_file(path, "a\n" + std::string(40000, 'b') + "\n");
  line_reader_state* lr = orle_line_reader(path.c_str(), 0);
  ASSERT_STREQ(orle_line_reader_next(lr), "a");
  ASSERT_NE(lr->file, nullptr);
  // The number must be taken now, since lr may not be used once it is freed.
  const int fd = fileno(lr->file);
  orle_line_reader_free(lr);
  // Reset so that the EBADF below can only come from fcntl.
  errno = 0;
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

// An empty handler still interrupts a blocking read, whereas SIG_IGN would discard the signal and
// the default action would end the process.
void ignore_signal(int) {}

// stowel takes SIGUSR1 (a progress request) without SA_RESTART; one that
// arrives while names are awaited from a pipe is not a read error.
TEST(LineReader, SignalWhileWaitingIsNotAReadError) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = ignore_signal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  test_support::temp_dir dir;
  const std::string fifo = dir.file("names");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Taken on the test thread, so the signal hits the thread that waits for input and not the
  // writer.
  const pthread_t reader = pthread_self();
  std::thread writer([&] {
    // Opening a FIFO for writing blocks until the read end is open, so the delay below starts only
    // after that.
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (fd < 0) std::abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(reader, SIGUSR1);
    // The pipe stays empty for a while after the signal, so the reader has to go back to waiting
    // before it gets data.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (write(fd, "a\nb\n", 4) != 4) std::abort();
    close(fd);
  });
  const std::vector<std::string> lines = read_all(fifo, 0);
  writer.join();
  // Restored only after the join, when no further signal can be sent.
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
}

TEST(LineReaderDeathTest, MissingFileIsFatal) {
  orle_progname = "prog";
  EXPECT_EXIT(orle_line_reader("/nonexistent/names", 0),
              testing::ExitedWithCode(1),
              testing::HasSubstr("prog: Couldn't open /nonexistent/names: " +
                                 std::string(std::strerror(ENOENT)) + "\n"));
}

TEST(LineReaderDeathTest, ReadErrorIsFatal) {
  orle_progname = "prog";
  test_support::temp_dir dir;
  // Reading a directory fails with EISDIR after the open succeeded.
  EXPECT_EXIT(
      {
        line_reader_state* lr = orle_line_reader(dir.path().c_str(), 0);
        orle_line_reader_next(lr);
      },
      testing::ExitedWithCode(1),
      testing::HasSubstr("prog: Can't read " + dir.path() + ": " +
                         std::strerror(EISDIR) + "\n"));
}

TEST(Diagnostics, WarnFormat) {
  orle_progname = "prog";
  testing::internal::CaptureStderr();
  // Code 0 prints the message alone; a nonzero code appends a colon and its strerror text.
  orle_warnc(0, "plain %d", 7);
  orle_warnc(ENOENT, "with code %s", "x");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "prog: plain 7\nprog: with code x: " +
                     std::string(std::strerror(ENOENT)) + "\n");
}

TEST(DiagnosticsDeathTest, ErrcExitsWithStatus) {
  orle_progname = "prog";
  EXPECT_EXIT(
      orle_errc(1, EACCES, "bad %s", "thing"), testing::ExitedWithCode(1),
      testing::HasSubstr(
          "prog: bad thing: " + std::string(std::strerror(EACCES)) + "\n"));
  EXPECT_EXIT(orle_errc(3, 0, "three"), testing::ExitedWithCode(3),
              testing::HasSubstr("prog: three\n"));
}

}  // namespace
