/*
 * Checks helpers that escape text for the terminal, print numbers, ask yes/no questions and report
 * progress. Tables pair inputs with the exact output expected. safe_text collects formatted text
 * in memory, while the prompt tests put one end of a socket pair on descriptor 2, so that question
 * and answer travel through the same descriptor. Locale, descriptor 2 and signal handling belong
 * to the whole process, so code that changes them saves the old setting first.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tessera_entry.h"

#include "stowel.h"

namespace {

struct expand_case {
  unsigned char byte;
  const char* text;
};

// Backslash is doubled, control characters with a C letter escape use it, and other unprintable
// bytes become three octal digits: 0x1b is 27, written \033.
constexpr expand_case expand_cases[] = {
    {'a', "a"},      {' ', " "},      {'~', "~"},      {'\\', "\\\\"},
    {'\a', "\\a"},   {'\b', "\\b"},   {'\t', "\\t"},   {'\n', "\\n"},
    {'\v', "\\v"},   {'\f', "\\f"},   {'\r', "\\r"},   {0x01, "\\001"},
    {0x1b, "\\033"}, {0x7f, "\\177"}, {0x80, "\\200"}, {0xff, "\\377"},
};

TEST(Util, ExpandChar) {
  for (const auto& c : expand_cases) {
    SCOPED_TRACE(c.text);
    char buf[8] = {};
    // Writing starts at offset 2 and the result counts just the characters added, so buf + 2 with
    // length n is the escape alone. Where char is signed the cast makes bytes from 0x80 up
    // negative, and they must still come out as \200 to \377.
    const int n = stowel_expand_char(buf, 2, static_cast<char>(c.byte));
    EXPECT_EQ(std::string(buf + 2, static_cast<std::size_t>(n)), c.text);
  }
}

// Captures what safe_fprintf writes.
template <typename... Args>
std::string safe_text(const char* fmt, Args... args) {
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* f = open_memstream(&data, &size);
  safe_fprintf(f, fmt, args...);
  // data and size are valid once the stream is flushed or closed, so the copy has to wait for
  // fclose. The buffer was allocated with malloc and is the caller's to free.
  std::fclose(f);
  std::string out(data, size);
  std::free(data);
  return out;
}

class locale_guard {
 public:
  explicit locale_guard(const char* name) {
    // A null name asks for the current locale without changing it. The next setlocale call may
    // overwrite the returned string, so it is copied first. A failed change leaves the locale as
    // it was.
    old_ = std::setlocale(LC_CTYPE, nullptr);
    ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
  }
  ~locale_guard() { std::setlocale(LC_CTYPE, old_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_;
};

TEST(Util, SafeFprintfInCLocale) {
  locale_guard loc("C");
  EXPECT_EQ(safe_text("%s", "a\nb"), "a\\nb");
  EXPECT_EQ(safe_text("x %s y", "t\tb\\s\x01"), "x t\\tb\\\\s\\001 y");
  EXPECT_EQ(safe_text("%d files", 3), "3 files");
  EXPECT_EQ(safe_text("%s", "caf\xc3\xa9"), "caf\\303\\251");
}

TEST(Util, SafeFprintfInUtf8Locale) {
  locale_guard loc("C.UTF-8");
  if (!loc.ok()) GTEST_SKIP() << "no C.UTF-8 locale";
  EXPECT_EQ(safe_text("%s", "caf\xc3\xa9 \xe2\x82\xac"),
            "caf\xc3\xa9 \xe2\x82\xac");
  // After the first undecodable byte every non-ASCII byte is escaped.
  EXPECT_EQ(safe_text("%s", "\xc3\xa9\xff\xc3\xa9"), "\xc3\xa9\\377\\303\\251");
  EXPECT_EQ(safe_text("%s", "a\nb"), "a\\nb");
}

// The bidirectional formatting characters reorder what a terminal shows
// around them ("invoice\u202efdp.exe" would read "invoiceexe.pdf"), so they
// are escaped byte by byte like other unprintable characters; their
// printable neighbours are not.
TEST(Util, SafeFprintfEscapesBidiControls) {
  locale_guard loc("C.UTF-8");
  if (!loc.ok()) GTEST_SKIP() << "no C.UTF-8 locale";
  struct {
    const char* utf8;
    const char* shown;
  } cases[] = {
      {"\xd8\x9c", "\\330\\234"},           // U+061C arabic letter mark
      {"\xe2\x80\x8e", "\\342\\200\\216"},  // U+200E left-to-right mark
      {"\xe2\x80\x8f", "\\342\\200\\217"},  // U+200F
      {"\xe2\x80\xaa", "\\342\\200\\252"},  // U+202A embedding
      {"\xe2\x80\xae", "\\342\\200\\256"},  // U+202E right-to-left override
      {"\xe2\x81\xa6", "\\342\\201\\246"},  // U+2066 isolate
      {"\xe2\x81\xa9", "\\342\\201\\251"},  // U+2069 pop isolate
      {"\xe2\x80\x90", "\xe2\x80\x90"},     // U+2010 hyphen
      {"\xe2\x81\xb0", "\xe2\x81\xb0"},     // U+2070 superscript zero
      {"\xd8\xa7", "\xd8\xa7"},             // U+0627 alef
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string name = std::string("invoice") + c.utf8 + "fdp.exe";
    EXPECT_EQ(safe_text("%s", name.c_str()),
              std::string("invoice") + c.shown + "fdp.exe");
  }
  // Decoding goes on after an escaped control: it was a valid sequence.
  EXPECT_EQ(safe_text("%s", "\xe2\x80\xae\xc3\xa9"), "\\342\\200\\256\xc3\xa9");
}

TEST(Util, SafeFprintfLongText) {
  locale_guard loc("C");
  std::string in, want;
  for (int i = 0; i < 300; ++i) {
    in += "ab\n";
    want += "ab\\n";
  }
  EXPECT_EQ(safe_text("%s", in.c_str()), want);
  const std::string plain(1000, 'z');
  EXPECT_EQ(safe_text("%s!", plain.c_str()), plain + "!");
}

struct i64_case {
  std::int64_t value;
  const char* text;
};

// INT64_MIN is the edge case: its magnitude, 9223372036854775808, does not fit in int64_t, so a
// conversion that simply negates the value would overflow.
constexpr i64_case i64_cases[] = {
    {0, "0"},
    {-5, "-5"},
    {7, "7"},
    {1234567890123, "1234567890123"},
    {INT64_MAX, "9223372036854775807"},
    {INT64_MIN, "-9223372036854775808"},
};

TEST(Util, I64toa) {
  for (const auto& c : i64_cases) EXPECT_STREQ(tar_i64toa(c.value), c.text);
}

// Answers the prompt through a socket standing in for the terminal on
// descriptor 2; returns yes()'s result and what was printed.
int ask(const std::string& answer, bool close_input, std::string* prompt) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
  // Flushing before each swap of descriptor 2 keeps earlier stderr text out of the socket and the
  // prompt out of the real stderr.
  std::fflush(stderr);
  const int saved = dup(2);
  dup2(sv[0], 2);
  // The answer is queued in the socket before yes() runs, so a single thread can play both sides.
  if (!answer.empty() && write(sv[1], answer.data(), answer.size()) !=
                             static_cast<ssize_t>(answer.size()))
    return -1;
  // Shutting down just the sending side gives yes() an end of file after the queued bytes, while
  // sv[1] can still receive the prompt.
  if (close_input) shutdown(sv[1], SHUT_WR);
  const int r = yes("Extract %s", "file");
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  // Descriptor 2 no longer refers to sv[0], so this closes the last copy, and the read below ends
  // instead of waiting if nothing was printed.
  close(sv[0]);
  char buf[256];
  const ssize_t n = read(sv[1], buf, sizeof buf);
  close(sv[1]);
  prompt->assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  return r;
}

TEST(Util, YesPrompt) {
  struct yes_case {
    const char* answer;
    bool eof;
    int expected;
  };
  // Leading blanks are skipped and the first letter decides, in either case. An empty line,
  // another letter or end of input counts as no.
  const yes_case cases[] = {
      {"y\n", false, 1},     {"Y\n", false, 1}, {"yes\n", false, 1},
      {"  \ty\n", false, 1}, {"\n", false, 0},  {"n\n", false, 0},
      {"N\n", false, 0},     {"x\n", false, 0}, {"", true, 0},
      {" ", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    std::string prompt;
    EXPECT_EQ(ask(c.answer, c.eof, &prompt), c.expected);
    EXPECT_EQ(prompt, "Extract file (y/N)? ");
  }
}

// SIGUSR1 asks for a progress report; arriving while the question waits
// for its answer, it must not count as "no".
TEST(Util, YesPromptSurvivesProgressSignal) {
  // sa_flags stays zero, so without SA_RESTART the signal makes a waiting read fail with EINTR,
  // which yes() has to survive.
  struct sigaction sa {
  }, old{};
  sa.sa_handler = siginfo_handler;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::fflush(stderr);
  const int saved = dup(2);
  dup2(sv[0], 2);
  // The signal is aimed at the thread inside yes(); sent to the whole process, it could be
  // delivered to the answering thread instead.
  const pthread_t asker = pthread_self();
  std::thread answerer([&] {
    // This pause gives yes() time to start waiting; the second lets the handler run before the
    // answer arrives. A failed write aborts because yes() would otherwise wait forever.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(asker, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (write(sv[1], "y\n", 2) != 2) std::abort();
  });
  const int r = yes("Extract %s", "file");
  answerer.join();
  dup2(saved, 2);
  close(saved);
  close(sv[0]);
  close(sv[1]);
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(need_report(), 1);  // the report request is still pending
}

TEST(Util, CompressionPercent) {
  EXPECT_EQ(compression_percent(1000, 250), 75);
  EXPECT_EQ(compression_percent(1000, 1000), 0);
  EXPECT_EQ(compression_percent(1000, 2000), 0);  // output grew
  EXPECT_EQ(compression_percent(0, 0), 0);        // nothing read yet
  // 2 * 100 / 3 is 66.67, and the fraction is dropped.
  EXPECT_EQ(compression_percent(3, 1), 66);
}

TEST(Util, ProgressReports) {
  archive_entry* e = archive_entry_new();
  ASSERT_NE(e, nullptr);
  archive_entry_copy_pathname(e, "dir/f\\ile");
  archive_entry_set_size(e, 4096);
  archive* r = archive_read_new();
  archive* w = archive_write_new();
  ASSERT_NE(r, nullptr);
  ASSERT_NE(w, nullptr);

  stowel st{};
  testing::internal::CaptureStderr();
  report_read_progress(&st, r, e);
  report_read_progress(&st, nullptr, nullptr);
  st.verbosity = 1;
  report_write(&st, w, e, 1024);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "In: 0 bytes, compression 0%;  Out: 0 files, 0 bytes\n"
            "Current: dir/f\\\\ile (4096 bytes)\n"
            "\n"
            "In: 0 files, 0 bytes; Out: 0 bytes, compression 0%\n"
            "Current: dir/f\\\\ile (1024/4096 bytes)\n");
  archive_read_finish(r);
  archive_write_finish(w);
  archive_entry_free(e);
}

}  // namespace
