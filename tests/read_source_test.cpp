// The ready-made read sources (descriptor, file name, standard input) and
// copying entry data to a descriptor with holes.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_private.h"
#include "archive_read_private.h"
#include "test_support.h"

using namespace tessera;

namespace {

using test_support::random_bytes;
using test_support::read_file;
using test_support::temp_dir;
using test_support::write_file;

using handle_ptr = test_support::read_handle_ptr;

handle_ptr new_handle() { return handle_ptr(archive_read_new()); }
// The downcast is unchecked, so pass only handles made by archive_read_new(). It gives the tests
// access to internal fields and to the __archive_read_* calls.
archive_read* as_read(archive* a) { return static_cast<archive_read*>(a); }

// Everything left in the chain, through read-ahead and consume.
std::string drain(archive* a) {
  std::string got;
  for (;;) {
    ssize_t avail = 0;
    // Asking for a minimum of one byte returns whatever is buffered, with its full length in
    // avail. A null result with avail 0 is the normal end of data; a negative avail is an error,
    // which the expectation below reports with the archive's message.
    const void* p = __archive_read_ahead(as_read(a), 1, &avail);
    if (p == nullptr) {
      EXPECT_EQ(avail, 0) << archive_error_string(a);
      return got;
    }
    got.append(static_cast<const char*>(p), static_cast<size_t>(avail));
    // Consuming exactly what was appended keeps the loop moving; without it the next call would
    // return the same bytes again.
    __archive_read_consume(as_read(a), avail);
  }
}

// F_GETFD changes nothing and fails with EBADF when the number is not an open descriptor.
bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The directory iterator holds a descriptor of its own while it runs, and that one is counted too.
// The absolute number therefore means little; compare two calls, where the extra one cancels out.
int open_fd_count() {
  int n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end;
       !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

// Keeps a replacement on descriptor 0 for the lifetime of the object.
class stdin_replaced {
 public:
  // Takes ownership of fd: it is closed once descriptor 0 refers to the same open file, so the
  // caller must not close it again.
  explicit stdin_replaced(int fd) : saved_(::dup(0)) {
    ::dup2(fd, 0);
    ::close(fd);
  }
  // Restores the original standard input. A handle reading descriptor 0 must be destroyed before
  // this object, so tests declare the guard ahead of the handle.
  ~stdin_replaced() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Writes `data` into a pipe's write end from another thread and records
// what the writes ended with.
class pipe_writer {
 public:
  // The thread starts inside the initializer list and uses the other members at once. This works
  // because thread_ is declared last, so data_, written_ and error_ are already initialized when
  // run() begins.
  pipe_writer(int fd, std::string data)
      : data_(std::move(data)), thread_([this, fd] { run(fd); }) {}
  // Destroying a std::thread that is still joinable terminates the process, hence the join. It
  // blocks until every byte is written or a write fails, so something has to read the pipe or
  // close its read end.
  ~pipe_writer() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // written_ and error_ are plain members changed by the thread without a lock. Read them only
  // after join(), which makes the final values visible to the caller.
  size_t written() const { return written_; }
  int error() const { return error_; }

 private:
  // Runs on the writer thread and owns fd. A short write just advances written_ and the loop sends
  // the rest; closing fd at the end is what lets the reader see end of file. A write to a pipe
  // without readers gives EPIPE here only if SIGPIPE is ignored, as the tests that look for it
  // arrange.
  void run(int fd) {
    while (written_ < data_.size()) {
      const ssize_t w =
          ::write(fd, data_.data() + written_, data_.size() - written_);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        error_ = errno;
        break;
      }
      written_ += static_cast<size_t>(w);
    }
    ::close(fd);
  }

  std::string data_;
  size_t written_ = 0;
  int error_ = 0;
  // Must stay the last member, because the thread reads the ones above as soon as it is
  // constructed.
  std::thread thread_;
};

TEST(ReadSourceFd, ReadsEverythingAndLeavesTheDescriptorOpen) {
  temp_dir dir;
  const std::string data = random_bytes(30000, 21);
  ASSERT_TRUE(write_file(dir.file("f"), data));
  const int fd = ::open(dir.file("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  {
    // The inner scope destroys the handle before the descriptor is checked, so the check covers
    // closing as well as reading.
    handle_ptr a = new_handle();
    ASSERT_EQ(archive_read_open_fd(a.get(), fd, 10240), STATUS_OK);
    // For a regular file the open call records device and inode, the pair that identifies the
    // input file itself.
    EXPECT_EQ(as_read(a.get())->skip_dev, st.st_dev);
    EXPECT_EQ(as_read(a.get())->skip_ino, static_cast<int64_t>(st.st_ino));
    EXPECT_EQ(drain(a.get()), data);
    EXPECT_EQ(archive_position_compressed(a.get()), 30000);
  }
  EXPECT_TRUE(fd_is_open(fd));
  ::close(fd);
}

TEST(ReadSourceFd, UnusableDescriptorIsReported) {
  handle_ptr a = new_handle();
  EXPECT_EQ(archive_read_open_fd(a.get(), 987, 10240), STATUS_FATAL);
  EXPECT_EQ(archive_errno(a.get()), EBADF);
  EXPECT_STREQ(archive_error_string(a.get()), "Can't stat fd 987");
  // A failed open leaves the handle in its initial state rather than half opened.
  EXPECT_EQ(as_read(a.get())->handle_state, STATE_NEW);
}

TEST(ReadSourceFd, PipeIsReadNotSeeked) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string data = random_bytes(100000, 22);
  // 100000 bytes exceed the usual 64 KiB pipe capacity on Linux, so writing them from this thread
  // before reading would block forever.
  pipe_writer writer(fds[1], data);
  handle_ptr a = new_handle();
  ASSERT_EQ(archive_read_open_fd(a.get(), fds[0], 10240), STATUS_OK);
  EXPECT_EQ(as_read(a.get())->skip_ino, 0);  // only regular files are marked
  // A pipe cannot seek, so the 50000 bytes have to be read and thrown away. The drain below must
  // then start exactly at offset 50000, and the compressed position still counts all 100000 bytes.
  EXPECT_EQ(__archive_read_skip(as_read(a.get()), 50000), 50000);
  EXPECT_EQ(drain(a.get()), data.substr(50000));
  EXPECT_EQ(archive_position_compressed(a.get()), 100000);
  a.reset();
  writer.join();
  EXPECT_EQ(writer.error(), 0);
  ::close(fds[0]);
}

TEST(ReadSourceFilename, SkipOnARegularFileSeeksWholeBlocks) {
  // 25000 bytes with 10240-byte blocks: a seek of 20480, then a read of
  // whole blocks up to 64 KiB (here the 39520 bytes left of the file), of
  // which 4520 are discarded.
  temp_dir dir;
  const std::string data = random_bytes(60000, 23);
  ASSERT_TRUE(write_file(dir.file("f"), data));
  handle_ptr a = new_handle();
  ASSERT_EQ(archive_read_open_filename(a.get(), dir.file("f").c_str(), 10240),
            STATUS_OK);
  archive_read* ar = as_read(a.get());
  EXPECT_EQ(__archive_read_skip(ar, 25000), 25000);
  // The compressed position covers both the bytes seeked over and those read: 20480 + 39520 =
  // 60000. The uncompressed position counts only what was skipped for the caller, 25000.
  EXPECT_EQ(archive_position_compressed(a.get()), 60000);
  EXPECT_EQ(archive_position_uncompressed(a.get()), 25000);
  EXPECT_EQ(ar->chain_top->buffer.upstream_bytes, 39520);  // one read
  ssize_t avail = 0;
  const void* p = __archive_read_ahead(ar, 1, &avail);
  ASSERT_NE(p, nullptr);
  // What remains of the single read after the discard: 39520 - 4520 = 35000 bytes, the same as
  // 60000 - 25000.
  EXPECT_EQ(avail, 60000 - 25000);
  EXPECT_EQ(std::memcmp(p, data.data() + 25000, static_cast<size_t>(avail)), 0);
}

// A regular file is read in whole blocks of up to 64 KiB at a time; the
// block size the caller gave still cuts the reads (no read ends inside a
// block but the file's last).
TEST(ReadSourceFilename, RegularFilesAreReadSeveralBlocksAtATime) {
  temp_dir dir;
  const std::string data = random_bytes(200000, 29);
  ASSERT_TRUE(write_file(dir.file("f"), data));
  for (const size_t block : {size_t{512}, size_t{10240}, size_t{65536},
                             size_t{100000}}) {
    SCOPED_TRACE(block);
    handle_ptr a = new_handle();
    ASSERT_EQ(archive_read_open_filename(a.get(), dir.file("f").c_str(), block),
              STATUS_OK);
    archive_read* ar = as_read(a.get());
    ssize_t avail = 0;
    // Nothing is consumed after this first look, so the loop below gets the same bytes again and
    // still collects the file from offset 0.
    ASSERT_NE(__archive_read_ahead(ar, 1, &avail), nullptr);
    // Integer division rounds 64 KiB down to whole blocks: 512 gives 65536, 10240 gives 6 * 10240
    // = 61440. A block of 65536 or more is read one at a time, so 100000 gives 100000.
    const size_t expected = block >= 65536 ? block : 65536 / block * block;
    EXPECT_EQ(static_cast<size_t>(avail), expected);
    std::string got;
    for (;;) {
      const void* p = __archive_read_ahead(ar, 1, &avail);
      // End and error both leave the loop here; an error would show up as missing bytes in the
      // comparison below.
      if (p == nullptr) break;
      got.append(static_cast<const char*>(p), static_cast<size_t>(avail));
      __archive_read_consume(ar, avail);
    }
    EXPECT_TRUE(got == data);
  }
}

TEST(ReadSourceFilename, SkipOverATerabyteOfHoleIsASeek) {
  // Reading a terabyte would take hours; seeking takes no time.
  temp_dir dir;
  const std::string path = dir.file("huge");
  // The shift is done on an int64_t because 1 << 40 would overflow an int.
  const int64_t size = int64_t{1} << 40;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  if (::ftruncate(fd, size) != 0) {
    ::close(fd);
    GTEST_SKIP() << "this file system cannot hold a sparse 1 TiB file";
  }
  // Only these last four bytes are real data; everything before them is hole left by ftruncate.
  ASSERT_EQ(::pwrite(fd, "MARK", 4, size - 4), 4);
  ::close(fd);
  handle_ptr a = new_handle();
  ASSERT_EQ(archive_read_open_filename(a.get(), path.c_str(), 10240),
            STATUS_OK);
  archive_read* ar = as_read(a.get());
  // The target is not on a block boundary. The file is 107374182 blocks of 10240 bytes plus 4096,
  // so with whole-block seeks 4092 bytes are left to read and discard before the marker.
  EXPECT_EQ(__archive_read_skip(ar, size - 4), size - 4);
  const void* p = __archive_read_ahead(ar, 4, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, "MARK", 4), 0);
}

TEST(ReadSourceFilename, SkipPastTheEndOfARegularFileIsTruncation) {
  // Seeking beyond the end succeeds on its own; the source must not let a
  // cut-off archive look like a complete skip.
  temp_dir dir;
  ASSERT_TRUE(write_file(dir.file("f"), random_bytes(30000, 24)));
  handle_ptr a = new_handle();
  ASSERT_EQ(archive_read_open_filename(a.get(), dir.file("f").c_str(), 10240),
            STATUS_OK);
  // The skip is all or nothing: coming up short is fatal, and the message gives the full request
  // next to what the file really held.
  EXPECT_EQ(__archive_read_skip(as_read(a.get()), 100000), STATUS_FATAL);
  EXPECT_STREQ(archive_error_string(a.get()),
               "Truncated input file (needed 100000 bytes, only 30000 "
               "available)");
}

TEST(ReadSourceFilename, ErrorsNameTheFile) {
  temp_dir dir;
  const std::string missing = dir.file("missing");
  handle_ptr a = new_handle();
  EXPECT_EQ(archive_read_open_filename(a.get(), missing.c_str(), 10240),
            STATUS_FATAL);
  EXPECT_EQ(archive_errno(a.get()), ENOENT);
  EXPECT_EQ(std::string(archive_error_string(a.get())),
            "Failed to open '" + missing + "'");

  // A directory opens but cannot be read.
  handle_ptr b = new_handle();
  ASSERT_EQ(archive_read_open_filename(b.get(), dir.path().c_str(), 10240),
            STATUS_OK);
  ssize_t avail = 0;
  EXPECT_EQ(__archive_read_ahead(as_read(b.get()), 1, &avail), nullptr);
  // On failure avail carries the negative status, which is how a caller tells a read error from
  // the end of data, where avail is 0.
  EXPECT_EQ(avail, STATUS_FATAL);
  EXPECT_EQ(archive_errno(b.get()), EISDIR);
  EXPECT_EQ(std::string(archive_error_string(b.get())),
            "Error reading '" + dir.path() + "'");
}

TEST(ReadSourceFilename, NamedFileIsClosedAtTheEnd) {
  temp_dir dir;
  ASSERT_TRUE(write_file(dir.file("f"), "contents"));
  // Baseline taken before the handle exists. The open handle should add exactly one descriptor,
  // and destroying it should bring the count back.
  const int before = open_fd_count();
  {
    handle_ptr a = new_handle();
    ASSERT_EQ(archive_read_open_file(a.get(), dir.file("f").c_str(), 512),
              STATUS_OK);
    EXPECT_EQ(open_fd_count(), before + 1);
    EXPECT_EQ(drain(a.get()), "contents");
  }
  EXPECT_EQ(open_fd_count(), before);
}

TEST(ReadSourceFilename, EmptyNameReadsStandardInputAndLeavesItOpen) {
  temp_dir dir;
  const std::string data = random_bytes(5000, 25);
  ASSERT_TRUE(write_file(dir.file("in"), data));
  // The cast gives both list elements the type const char*; a bare nullptr would keep the list's
  // element type from being deduced.
  for (const char* name : {"", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(name ? "empty name" : "no name");
    const int fd = ::open(dir.file("in").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Each pass opens the file afresh and installs it on descriptor 0, since the previous pass
    // read its descriptor to the end.
    stdin_replaced guard(fd);
    {
      handle_ptr a = new_handle();
      ASSERT_EQ(archive_read_open_filename(a.get(), name, 1024), STATUS_OK);
      EXPECT_EQ(drain(a.get()), data);
    }
    // The guard is still in place here, so this tests the replacement that the handle was reading,
    // not the original standard input.
    EXPECT_TRUE(fd_is_open(0));
  }
}

TEST(ReadSourceFilename, StandardInputReadErrorsSayStdin) {
  temp_dir dir;
  // A directory can be opened for reading but read() on it fails, which gives a reliable read
  // error on descriptor 0.
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  stdin_replaced guard(fd);
  handle_ptr a = new_handle();
  ASSERT_EQ(archive_read_open_filename(a.get(), "", 1024), STATUS_OK);
  ssize_t avail = 0;
  EXPECT_EQ(__archive_read_ahead(as_read(a.get()), 1, &avail), nullptr);
  EXPECT_EQ(avail, STATUS_FATAL);
  EXPECT_STREQ(archive_error_string(a.get()), "Error reading stdin");
}

TEST(ReadSourceFilename, PipeIsDrainedAtClose) {
  // The writer must finish without a broken pipe although only one byte
  // was wanted.
  struct sigaction ignore {
  }, old{};
  // With the signal ignored, a write to a closed pipe returns EPIPE and lands in the writer's
  // error() instead of killing the test process.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  temp_dir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string data = random_bytes(300000, 26);
  std::unique_ptr<pipe_writer> writer;
  // Opening a FIFO for writing blocks until someone opens it for reading, so this must run beside
  // the archive open below, which in turn waits for the writer.
  std::thread opener([&] {
    const int wfd = ::open(fifo.c_str(), O_WRONLY);
    if (wfd >= 0) writer = std::make_unique<pipe_writer>(wfd, data);
  });
  {
    handle_ptr a = new_handle();
    ASSERT_EQ(archive_read_open_filename(a.get(), fifo.c_str(), 10240),
              STATUS_OK);
    const void* p = __archive_read_ahead(as_read(a.get()), 1, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*static_cast<const char*>(p), data[0]);
    // The join comes before `writer` is touched on this thread, because the opener thread assigns
    // it. It cannot hang: the byte just read proves that the write end was opened.
    opener.join();
  }
  ASSERT_NE(writer, nullptr);
  writer->join();
  EXPECT_EQ(writer->error(), 0);
  // Just one byte was asked for, yet the whole 300000 must have been accepted: destroying the
  // handle read the rest instead of closing the pipe on a blocked writer.
  EXPECT_EQ(writer->written(), data.size());
  ::sigaction(SIGPIPE, &old, nullptr);
}

// ---- Copying entry data to a descriptor.

using test_support::block_list;
using test_support::register_block_list;

// Opens a handle over a given list of (offset, data) blocks and advances to the first entry, so a
// test can copy the data straight away. Member order matters: members are destroyed in reverse, so
// the handle goes before the list and the source it was given.
struct sparse_fixture {
  block_list list;
  test_support::memory_source src{"x"};
  handle_ptr a = new_handle();

  explicit sparse_fixture(std::vector<std::pair<int64_t, std::string>> blocks) {
    list.blocks = std::move(blocks);
    // EXPECT is used throughout because gtest's ASSERT macros return a value-less result and do
    // not compile in a constructor.
    EXPECT_EQ(register_block_list(a.get(), &list), STATUS_OK);
    EXPECT_EQ(src.open(a.get()), STATUS_OK);
    archive_entry* e = nullptr;
    EXPECT_EQ(archive_read_next_header(a.get(), &e), STATUS_OK);
  }
};

constexpr int64_t mib = 1 << 20;

// The layout is "head" at 0, a hole up to 1 MiB, data from 1 to 4 MiB, a hole up to 5 MiB, then
// "tail". The empty block at 8 MiB carries only an offset.
std::vector<std::pair<int64_t, std::string>> sparse_blocks() {
  return {{0, "head"},
          {mib, std::string(3 * mib, 'm')},  // more than one write's worth
          {5 * mib, "tail"},
          {8 * mib, ""}};  // a trailing hole, which is not written
}

// The same layout as flat bytes. The first gap is mib - 4 because "head" takes four bytes of it,
// and the total is 5 MiB + 4, with nothing for the hole after "tail".
std::string sparse_expected() {
  return "head" + std::string(mib - 4, '\0') + std::string(3 * mib, 'm') +
         std::string(mib, '\0') + "tail";
}

TEST(ReadDataIntoFd, HolesBecomeHolesExceptATrailingOne) {
  temp_dir dir;
  const std::string path = dir.file("out");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  sparse_fixture f(sparse_blocks());
  EXPECT_EQ(archive_read_data_into_fd(f.a.get(), fd), STATUS_OK);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  // The output ends right after "tail". Extending it for the trailing hole would give 8 MiB.
  EXPECT_EQ(st.st_size, 5 * mib + 4);
  const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
  // File systems without hole support either fail the lseek or report the end of the file as the
  // first hole; the position is checked only when a real hole is found.
  if (hole >= 0 && hole < st.st_size) {
    EXPECT_LT(hole, mib);  // the gap was seeked over, not written
  }
  ::close(fd);
  EXPECT_TRUE(read_file(path) == sparse_expected());
}

TEST(ReadDataIntoFd, PipeGetsTheHolesAsZeros) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string got;
  // The expected output is over 5 MiB, far more than a pipe holds, so it has to be read while the
  // copy is running.
  std::thread reader([&] {
    char buf[65536];
    ssize_t r;
    while ((r = ::read(fds[0], buf, sizeof buf)) > 0)
      got.append(buf, static_cast<size_t>(r));
  });
  sparse_fixture f(sparse_blocks());
  EXPECT_EQ(archive_read_data_into_fd(f.a.get(), fds[1]), STATUS_OK);
  ::close(fds[1]);
  // The write end must be closed before this join: read() returns 0 only when no writer is left,
  // and the reader thread would otherwise never stop.
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(got == sparse_expected());
}

TEST(ReadDataIntoFd, WriteErrorIsFatal) {
  temp_dir dir;
  ASSERT_TRUE(write_file(dir.file("ro"), ""));
  const int fd = ::open(dir.file("ro").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The entry itself is valid; the failure comes from writing to a descriptor opened read-only,
  // for which write() sets EBADF.
  sparse_fixture f({{0, "data"}});
  EXPECT_EQ(archive_read_data_into_fd(f.a.get(), fd), STATUS_FATAL);
  EXPECT_EQ(archive_errno(f.a.get()), EBADF);
  EXPECT_STREQ(archive_error_string(f.a.get()), "Write error");
  ::close(fd);
}

TEST(ReadDataIntoFd, OutOfOrderBlocksAreRejected) {
  temp_dir dir;
  const int fd =
      ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // The second block starts at 0, behind the end of the first at 105. The copy only moves forward,
  // so it reports the block instead of going back.
  sparse_fixture f({{100, "later"}, {0, "earlier"}});
  EXPECT_EQ(archive_read_data_into_fd(f.a.get(), fd), STATUS_RETRY);
  EXPECT_STREQ(archive_error_string(f.a.get()),
               "Encountered out-of-order sparse blocks");
  ::close(fd);
}

// ---- Whole pipeline over a peer-made gzip stream.

TEST(ReadSourceInterop, EmptyGzipStreamIsAnEmptyArchive) {
  if (!test_support::have_program("gzip")) GTEST_SKIP() << "gzip not installed";
  struct input_case {
    std::string data;
    int result;
    // Null marks the case that should end as an empty archive; otherwise it is the exact error
    // text expected from reading the first header.
    const char* message;
  };
  const input_case cases[] = {
      {"", STATUS_EOF, nullptr},
      {random_bytes(5000, 27), STATUS_FATAL, "Unrecognized archive format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.size());
    temp_dir dir;
    ASSERT_TRUE(write_file(dir.file("in"), c.data));
    test_support::command_options in_dir;
    in_dir.cwd = dir.path();
    const auto gz = test_support::run_shell("gzip -c < in > in.gz", in_dir);
    ASSERT_EQ(gz.exit_status, 0) << gz.err;
    handle_ptr a = new_handle();
    ASSERT_EQ(archive_read_support_compression_all(a.get()), STATUS_OK);
    ASSERT_EQ(archive_read_support_format_all(a.get()), STATUS_OK);
    ASSERT_EQ(
        archive_read_open_filename(a.get(), dir.file("in.gz").c_str(), 10240),
        STATUS_OK);
    // The gzip layer is recognized in both cases, even with no content inside, so the differing
    // results come from the format step that follows.
    EXPECT_STREQ(archive_compression_name(a.get()), "gzip");
    archive_entry* e = nullptr;
    EXPECT_EQ(archive_read_next_header(a.get(), &e), c.result);
    if (c.message != nullptr) {
      EXPECT_STREQ(archive_error_string(a.get()), c.message);
    } else {
      EXPECT_STREQ(archive_format_name(a.get()), "Empty file");
    }
  }
}

}  // namespace

namespace {

// ---- Peer-made tar archives through the whole pipeline.

struct tar_fixture {
  temp_dir dir;
  std::string a_data = "hello";
  // Large enough that skipping this entry crosses many 512-byte records and several read blocks.
  std::string b_data = random_bytes(100000, 28);
  std::string c_data = random_bytes(3000, 29);

  // Returns false (with the reason in *why) when GNU tar is missing or fails.
  bool make(const std::string& flags, const std::string& name,
            std::string* why) {
    if (!test_support::have_program("tar")) {
      *why = "GNU tar not installed";
      return false;
    }
    write_file(dir.file("a"), a_data);
    write_file(dir.file("b"), b_data);
    write_file(dir.file("c"), c_data);
    test_support::command_options in_dir;
    in_dir.cwd = dir.path();
    // Running in the directory with relative names makes the entry names plain "a", "b" and "c".
    // The ustar format with such short names uses one 512-byte header per file, which the position
    // checks rely on.
    const auto r = test_support::run_command(
        {"tar", "--format=ustar", flags, name, "a", "b", "c"}, in_dir);
    *why = r.err;
    return r.exit_status == 0;
  }
};

// Reads the three entries, skipping b's data, and copies c's to a file.
void read_tar_entries(archive* a, const tar_fixture& f) {
  // A failed ASSERT here leaves only this helper, not the calling test, so the caller's cleanup
  // still runs.
  archive_entry* e = nullptr;
  ASSERT_EQ(archive_read_next_header(a, &e), STATUS_OK)
      << archive_error_string(a);
  EXPECT_STREQ(archive_entry_pathname(e), "a");
  EXPECT_EQ(archive_read_header_position(a), 0);
  ASSERT_EQ(archive_read_next_header(a, &e), STATUS_OK)
      << archive_error_string(a);
  EXPECT_STREQ(archive_entry_pathname(e), "b");
  // One 512-byte header plus the five data bytes padded to 512 gives 1024.
  EXPECT_EQ(archive_read_header_position(a), 1024);  // after a 5-byte file
  ASSERT_EQ(archive_read_next_header(a, &e), STATUS_OK)
      << archive_error_string(a);
  EXPECT_STREQ(archive_entry_pathname(e), "c");
  // b's header starts at 1024 and takes 512; its 100000 bytes round up to 196 records, 100352
  // bytes. That puts c's header at 101888, although b's data was never asked for.
  EXPECT_EQ(archive_read_header_position(a),
            1024 + 512 + (100000 + 511) / 512 * 512);
  const std::string out = f.dir.file("c.out");
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(archive_read_data_into_fd(a, fd), STATUS_OK);
  ::close(fd);
  EXPECT_TRUE(read_file(out) == f.c_data);
  EXPECT_EQ(archive_read_next_header(a, &e), STATUS_EOF);
}

TEST(ReadSourceInterop, GnuTarArchiveFromAFile) {
  tar_fixture f;
  std::string why;
  if (!f.make("-cf", "t.tar", &why)) GTEST_SKIP() << why;
  handle_ptr a = new_handle();
  ASSERT_EQ(archive_read_support_compression_all(a.get()), STATUS_OK);
  ASSERT_EQ(archive_read_support_format_all(a.get()), STATUS_OK);
  ASSERT_EQ(
      archive_read_open_filename(a.get(), f.dir.file("t.tar").c_str(), 10240),
      STATUS_OK);
  EXPECT_STREQ(archive_compression_name(a.get()), "none");
  read_tar_entries(a.get(), f);
}

TEST(ReadSourceInterop, GnuTarGzipFromStandardInputPipe) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  tar_fixture f;
  std::string why;
  if (!f.make("-czf", "t.tgz", &why)) GTEST_SKIP() << why;
  // Trailing bytes after the archive must be drained too.
  const std::string data =
      read_file(f.dir.file("t.tgz")) + std::string(200000, '\0');
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pipe_writer writer(fds[1], data);
  {
    // The guard takes over the read end, which is why the test never closes fds[0]. It is declared
    // before the handle so that the handle drains the pipe first; in the other order the writer
    // could meet a pipe with no reader.
    stdin_replaced guard(fds[0]);
    handle_ptr a = new_handle();
    ASSERT_EQ(archive_read_support_compression_all(a.get()), STATUS_OK);
    ASSERT_EQ(archive_read_support_format_all(a.get()), STATUS_OK);
    ASSERT_EQ(archive_read_open_filename(a.get(), nullptr, 10240), STATUS_OK);
    EXPECT_STREQ(archive_compression_name(a.get()), "gzip");
    read_tar_entries(a.get(), f);
  }
  writer.join();
  EXPECT_EQ(writer.error(), 0);
  // Every byte went through, including the 200000 zeros that lie beyond the end of the gzip stream
  // and hold no entry.
  EXPECT_EQ(writer.written(), data.size());
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
