// The compressors with worker threads (gzip, bzip2, xz, zstd): the peers
// accept their streams, the bytes do not depend on the number of threads
// or on how the data arrives, threads=1 keeps the single-threaded stream,
// and failures in a worker or the sink reach the handle without a hang.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "tessera.h"

#include "archive_write_private.h"
#include "test_support.h"

using namespace tessera;

// ---- Allocation failures on demand, in worker threads only.
//
// Every form of operator new and delete goes through malloc and free, so
// the sanitizer sees one kind of allocation; while armed, the nothrow forms
// the library uses fail on any thread but the test's own.
namespace {
std::atomic<bool> fail_worker_allocations{false};
std::thread::id test_thread;

void* allocate(std::size_t n, bool may_fail) {
  if (may_fail && fail_worker_allocations.load() &&
      std::this_thread::get_id() != test_thread)
    return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}
}  // namespace

void* operator new(std::size_t n) {
  void* p = allocate(n, false);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) {
  void* p = allocate(n, false);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n, true);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n, true);
}
// Not inlined: GCC at -O2 would see free() meet a pointer from operator
// new and warn of a mismatch that the pairs above rule out.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p,
                                       const std::nothrow_t&) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p,
                                         const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace {

using test_support::have_program;
using test_support::run_command;
using test_support::run_shell;
using test_support::temp_dir;

struct codec {
  const char* name;
  int (*setter)(archive*);
  const char* level;     // a level that keeps the test quick
  const char* test_cmd;  // the peer that tests a file
  const char* peer_decode;
};

// xz at level 1 cuts 3 MiB blocks, so a few MiB make several of them.
const codec codecs[] = {
    {"gzip", archive_write_set_compression_gzip, "6", "gzip", "gzip -dc"},
    {"bzip2", archive_write_set_compression_bzip2, "9", "bzip2", "bzip2 -dc"},
    {"xz", archive_write_set_compression_xz, "1", "xz", "xz -dc"},
    {"zstd", archive_write_set_compression_zstd, "1", "zstd", "zstd -qdc"},
};

// Text that compresses, with stretches of noise, runs and zeros.
std::string sample(size_t n) {
  std::string s;
  s.reserve(n + 4096);
  for (size_t i = 0; s.size() < n; ++i) {
    s += "entry " + std::to_string(i * 7919 % 100003) +
         " of a tree that repeats itself\n";
    if (i % 5000 == 0) s += test_support::random_bytes(20000, uint32_t(i));
    if (i % 7000 == 0) s.append(9000, static_cast<char>('a' + i % 26));
  }
  s.resize(n);
  return s;
}

struct sink {
  std::string data;
  int calls = 0;
  int fail_at_call = -1;
  int calls_after_failure = 0;

  static ssize_t write_cb(archive* a, void* self, const void* p, size_t n) {
    auto* s = static_cast<sink*>(self);
    if (s->fail_at_call >= 0 && s->calls >= s->fail_at_call) {
      if (s->calls++ > s->fail_at_call) ++s->calls_after_failure;
      archive_set_error(a, EIO, "Test sink failed");
      return -1;
    }
    ++s->calls;
    s->data.append(static_cast<const char*>(p), n);
    return static_cast<ssize_t>(n);
  }
};

struct written {
  std::string bytes;
  int write_result = STATUS_OK;  // the first failed write, or OK
  int close_result = STATUS_OK;
  int error_number = 0;
  std::string error;
  int calls_after_failure = 0;
};

// Compresses `data` with `options`, handing it over in pieces of `piece`
// bytes as a format writer would; stops writing at the first failure.
written compress(const codec& c, const std::string& options,
                 const std::string& data, size_t piece, sink out = {}) {
  written w;
  test_support::write_handle_ptr a(archive_write_new());
  EXPECT_EQ(c.setter(a.get()), STATUS_OK);
  EXPECT_EQ(archive_write_set_compressor_options(a.get(), options.c_str()),
            STATUS_OK)
      << options;
  archive_write_set_bytes_in_last_block(a.get(), 1);
  EXPECT_EQ(archive_write_open(a.get(), &out, nullptr, sink::write_cb, nullptr),
            STATUS_OK);
  auto* h = static_cast<archive_write*>(a.get());
  for (size_t done = 0; done < data.size(); done += piece) {
    const size_t n = std::min(piece, data.size() - done);
    w.write_result = __archive_write_output(h, data.data() + done, n);
    if (w.write_result != STATUS_OK) break;
  }
  w.close_result = archive_write_close(a.get());
  w.error_number = archive_errno(a.get());
  if (archive_error_string(a.get()) != nullptr)
    w.error = archive_error_string(a.get());
  w.bytes = out.data;
  w.calls_after_failure = out.calls_after_failure;
  return w;
}

// gzip's header holds the time of opening unless fixed: two streams made
// a second apart would differ there alone.
std::string with_level(const codec& c, const std::string& more) {
  const std::string time_stamp =
      std::string(c.name) == "gzip" ? "timestamp=1000000000," : "";
  return time_stamp + "compression-level=" + c.level + "," + more;
}

// The peer tests the stream and decodes it to `expected`.
void expect_peer_accepts(const codec& c, const std::string& stream,
                         const std::string& expected) {
  if (!have_program(c.test_cmd)) {
    ADD_FAILURE() << c.test_cmd << " is not installed";
    return;
  }
  temp_dir dir;
  const std::string path = dir.file("stream");
  ASSERT_TRUE(test_support::write_file(path, stream));
  const auto t = run_command({c.test_cmd, "-t", path});
  EXPECT_EQ(t.exit_status, 0) << t.err;
  const auto d = run_shell(std::string(c.peer_decode) + " < " + path);
  EXPECT_EQ(d.exit_status, 0) << d.err;
  EXPECT_TRUE(d.out == expected)
      << "decoded " << d.out.size() << " bytes, expected " << expected.size();
}

TEST(ThreadedWrite, PeersAcceptAndTheBytesDoNotDependOnTheThreads) {
  const std::string data = sample(7 << 20);
  for (const codec& c : codecs) {
    SCOPED_TRACE(c.name);
    const written two = compress(c, with_level(c, "threads=2"), data, 4093);
    const written four = compress(c, with_level(c, "threads=4"), data, 1 << 20);
    ASSERT_EQ(two.close_result, STATUS_OK) << two.error;
    ASSERT_EQ(four.close_result, STATUS_OK) << four.error;
    EXPECT_TRUE(two.bytes == four.bytes)
        << two.bytes.size() << " bytes against " << four.bytes.size();
    expect_peer_accepts(c, four.bytes, data);
  }
}

// threads=1 is the stream of one compressor over the whole input, as the
// same libraries make it through Python (zlib, bz2, lzma) and the zstd
// program in its single-threaded mode.
TEST(ThreadedWrite, OneThreadKeepsTheSingleStream) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 is not installed";
  const std::string data = sample(2 << 20);
  temp_dir dir;
  const std::string input = dir.file("input");
  ASSERT_TRUE(test_support::write_file(input, data));
  struct reference {
    const char* codec_name;
    std::string script;  // prints the expected stream on standard output
    size_t skip_front, skip_back;  // our gzip framing: header and trailer
  };
  const std::string py = "python3 -c \"import sys,zlib,bz2,lzma; d=open('" +
                         input + "','rb').read(); sys.stdout.buffer.write(";
  const reference refs[] = {
      {"gzip",
       py + "(lambda c: c.compress(d)+c.flush())(zlib.compressobj(6, "
            "zlib.DEFLATED, -15, 8)))\"",
       10, 8},
      {"bzip2", py + "bz2.compress(d, 9))\"", 0, 0},
      {"xz",
       py + "lzma.compress(d, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64, "
            "preset=1))\"",
       0, 0},
      {"zstd", "zstd -q -1 --single-thread -c < " + input, 0, 0},
  };
  for (const reference& ref : refs) {
    SCOPED_TRACE(ref.codec_name);
    const codec& c = *std::find_if(
        std::begin(codecs), std::end(codecs),
        [&](const codec& k) { return std::string(k.name) == ref.codec_name; });
    if (std::string(c.name) == "zstd" && !have_program("zstd")) continue;
    const auto expected = run_shell(ref.script);
    ASSERT_EQ(expected.exit_status, 0) << expected.err;
    const written one = compress(c, with_level(c, "threads=1"), data, 10240);
    ASSERT_EQ(one.close_result, STATUS_OK) << one.error;
    ASSERT_GT(one.bytes.size(), ref.skip_front + ref.skip_back);
    EXPECT_TRUE(
        one.bytes.substr(ref.skip_front, one.bytes.size() - ref.skip_front -
                                             ref.skip_back) == expected.out)
        << one.bytes.size() << " bytes against " << expected.out.size();
  }
}

// bzip2's pieces end where one compressor ends its blocks, an open run of
// equal bytes passed on to the next, so the threaded stream is the single
// one. Runs of every length around the block ends show it; where runs
// shrink the input more than twofold (zeros) pieces end at a cap instead,
// with a stream the peer still accepts.
TEST(ThreadedWrite, Bzip2BlocksEndWhereTheLibraryEndsThem) {
  // Noise between the runs keeps the input from shrinking twofold.
  std::string runs;
  uint32_t seed = 7;
  while (runs.size() < (3 << 20)) {
    seed = seed * 1103515245 + 12345;
    runs += test_support::random_bytes(300, seed);
    runs.append(1 + (seed >> 8) % 300, static_cast<char>(seed >> 24));
  }
  const codec& bzip2 = codecs[1];
  for (const char* level : {"1", "9"}) {
    SCOPED_TRACE(level);
    const std::string options = std::string("compression-level=") + level;
    const written one = compress(bzip2, options + ",threads=1", runs, 65536);
    const written three = compress(bzip2, options + ",threads=3", runs, 4099);
    ASSERT_EQ(three.close_result, STATUS_OK) << three.error;
    EXPECT_TRUE(one.bytes == three.bytes)
        << one.bytes.size() << " bytes against " << three.bytes.size();
  }
  const std::string zeros(12 << 20, '\0');
  const written two =
      compress(bzip2, "compression-level=1,threads=2", zeros, 1 << 20);
  const written four =
      compress(bzip2, "compression-level=1,threads=4", zeros, 77777);
  ASSERT_EQ(four.close_result, STATUS_OK) << four.error;
  EXPECT_TRUE(two.bytes == four.bytes);
  expect_peer_accepts(bzip2, four.bytes, zeros);
}

// Left to choose, one processor gives the same bytes as many: an archive
// does not depend on the machine that made it.
TEST(ThreadedWrite, TheDefaultOnOneProcessorIsTheThreadedStream) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  const std::string data = sample(3 << 20);
  for (const codec& c : codecs) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(__archive_compressor_thread_count(0), 1);
    const written alone = compress(c, with_level(c, ""), data, 65536);
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    const written three = compress(c, with_level(c, "threads=3"), data, 65536);
    ASSERT_EQ(alone.close_result, STATUS_OK) << alone.error;
    EXPECT_TRUE(alone.bytes == three.bytes)
        << alone.bytes.size() << " bytes against " << three.bytes.size();
  }
}

TEST(ThreadedWrite, TheThreadsOption) {
  struct option_case {
    const char* value;
    int result;
  };
  constexpr option_case cases[] = {
      {"threads=0", STATUS_OK},    {"threads=1", STATUS_OK},
      {"threads=64", STATUS_OK},   {"threads=65", STATUS_WARN},
      {"threads=-2", STATUS_WARN}, {"threads=2x", STATUS_WARN},
      {"threads=", STATUS_WARN},   {"!threads", STATUS_WARN},
  };
  for (const codec& c : codecs) {
    for (const option_case& o : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + o.value);
      test_support::write_handle_ptr a(archive_write_new());
      ASSERT_EQ(c.setter(a.get()), STATUS_OK);
      EXPECT_EQ(archive_write_set_compressor_options(a.get(), o.value),
                o.result);
    }
  }
  // The lzma alone format takes the option and stays one stream.
  test_support::write_handle_ptr a(archive_write_new());
  ASSERT_EQ(archive_write_set_compression_lzma(a.get()), STATUS_OK);
  EXPECT_EQ(archive_write_set_compressor_options(a.get(), "lzma:threads=4"),
            STATUS_OK);
  EXPECT_EQ(__archive_compressor_thread_count(5), 5);
  const int automatic = __archive_compressor_thread_count(0);
  EXPECT_GE(automatic, 1);
  EXPECT_LE(automatic, 8);
}

// A worker that cannot get memory: the failure comes back as the handle's
// error, nothing hangs, and nothing more reaches the sink.
TEST(ThreadedWrite, AWorkerThatFailsReachesTheHandle) {
  test_thread = std::this_thread::get_id();
  const std::string data = sample(4 << 20);
  for (const codec& c : codecs) {
    // xz and zstd threads belong to their libraries, which allocate with
    // malloc: only our own workers can be made to fail here.
    if (std::string(c.name) != "gzip" && std::string(c.name) != "bzip2")
      continue;
    SCOPED_TRACE(c.name);
    fail_worker_allocations = true;
    const written w = compress(c, with_level(c, "threads=3"), data, 100000);
    fail_worker_allocations = false;
    EXPECT_EQ(w.close_result, STATUS_FATAL);
    EXPECT_EQ(w.error_number, ENOMEM);
    EXPECT_EQ(w.error.rfind("Can't allocate data for compression", 0), 0u)
        << w.error;
    // The header may have gone out, never a whole stream.
    EXPECT_LT(w.bytes.size(), 1000u);
  }
}

// A sink that fails (a full disk) with workers busy: the sink's message,
// a fatal close, no further sink call, no hang.
TEST(ThreadedWrite, AFailingSinkStopsTheWorkers) {
  const std::string data = sample(5 << 20);
  for (const codec& c : codecs) {
    for (int fail_at : {0, 5}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(fail_at));
      sink out;
      out.fail_at_call = fail_at;
      const written w =
          compress(c, with_level(c, "threads=4"), data, 32768, out);
      EXPECT_EQ(w.close_result, STATUS_FATAL);
      EXPECT_EQ(w.error_number, EIO) << w.error;
      EXPECT_EQ(w.calls_after_failure, 0);
      EXPECT_LE(w.bytes.size(), static_cast<size_t>(fail_at) * 10240);
    }
  }
}

// ---- The programs.

struct program_case {
  const char* option;    // the compression option
  const char* test_cmd;  // the peer that tests the archive
  const char* decode;    // the peer's decoder, standard input to output
};
constexpr program_case program_cases[] = {
    {"-z", "gzip", "gzip -dc"},
    {"-j", "bzip2", "bzip2 -dc"},
    {"-J", "xz", "xz -dc"},
    {"--zstd", "zstd", "zstd -qdc"},
};

// A tree of a few MiB: enough for blocks on several threads.
void make_tree(const temp_dir& dir) {
  ASSERT_EQ(mkdir(dir.file("tree").c_str(), 0755), 0);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(test_support::write_file(
        dir.file("tree/f" + std::to_string(i)),
        sample((1 << 20) + static_cast<size_t>(i) * 77777)));
}

// stowel --threads: the archive tests clean and decodes to exactly the tar
// stream stowel writes uncompressed; 2 and 4 threads give the same bytes,
// and GNU tar lists it.
TEST(ThreadedPrograms, StowelThreads) {
  temp_dir dir;
  make_tree(dir);
  test_support::command_options in_dir;
  in_dir.cwd = dir.path();
  const std::string stowel = test_support::stowel_path();
  const std::vector<std::string> fixed = {"--mtime=@1000000000", "--sort=name",
                                          "--owner=0", "--group=0",
                                          "--numeric-owner"};
  std::vector<std::string> plain_argv{stowel, "-c", "-f", "-"};
  plain_argv.insert(plain_argv.end(), fixed.begin(), fixed.end());
  plain_argv.push_back("tree");
  const auto plain = run_command(plain_argv, in_dir);
  ASSERT_EQ(plain.exit_status, 0) << plain.err;
  for (const program_case& p : program_cases) {
    SCOPED_TRACE(p.option);
    if (!have_program(p.test_cmd)) {
      ADD_FAILURE() << p.test_cmd << " is not installed";
      continue;
    }
    std::string archives[2];
    for (int k = 0; k < 2; ++k) {
      const std::string name = dir.file("a" + std::to_string(k));
      std::vector<std::string> argv{
          stowel, "-c", p.option, k == 0 ? "--threads=2" : "--threads=4",
          "-f",   name};
      argv.insert(argv.end(), fixed.begin(), fixed.end());
      argv.push_back("tree");
      const auto r = run_command(argv, in_dir);
      ASSERT_EQ(r.exit_status, 0) << r.err;
      archives[k] = test_support::read_file(name);
    }
    EXPECT_TRUE(archives[0] == archives[1]);
    const std::string name = dir.file("a1");
    EXPECT_EQ(run_command({p.test_cmd, "-t", name}).exit_status, 0);
    const auto decoded = run_shell(std::string(p.decode) + " < " + name);
    EXPECT_TRUE(decoded.out == plain.out)
        << decoded.out.size() << " bytes against " << plain.out.size();
    // GNU tar and stowel itself read it back.
    for (const std::string& lister : {std::string("tar"), stowel}) {
      const auto listed = run_command({lister, "-tf", name});
      EXPECT_EQ(listed.exit_status, 0) << listed.err;
      EXPECT_EQ(listed.out, "tree/\ntree/f0\ntree/f1\ntree/f2\n") << lister;
    }
  }
  const auto bad =
      run_command({stowel, "-czf", "x.tgz", "--threads=65", "tree"}, in_dir);
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_EQ(bad.err, "stowel: --threads value is not a number from 0 to 64\n");
}

// pellam --threads: copy-out compressed on several threads is read back by
// GNU cpio through the peer's decoder, with the same bytes for 2 and 3.
TEST(ThreadedPrograms, PellamThreads) {
  if (!have_program("cpio")) GTEST_SKIP() << "cpio is not installed";
  temp_dir dir;
  make_tree(dir);
  test_support::command_options in_dir;
  in_dir.cwd = dir.path();
  in_dir.input = "tree/f0\ntree/f1\ntree/f2\n";
  for (const program_case& p : program_cases) {
    SCOPED_TRACE(p.option);
    if (!have_program(p.test_cmd)) continue;
    std::string out[2];
    for (int k = 0; k < 2; ++k) {
      const auto r =
          run_command({test_support::pellam_path(), "-o", "--quiet", p.option,
                       k == 0 ? "--threads=2" : "--threads=3"},
                      in_dir);
      ASSERT_EQ(r.exit_status, 0) << r.err;
      out[k] = r.out;
      // pellam's gzip header holds the time of the run.
      if (out[k].size() > 8 && out[k][0] == '\x1f')
        out[k].replace(4, 4, 4, '\0');
    }
    EXPECT_TRUE(out[0] == out[1]);
    const std::string name = dir.file("c");
    ASSERT_TRUE(test_support::write_file(name, out[0]));
    const auto listed = run_shell(std::string(p.decode) + " < " + name +
                                  " | cpio -it 2>/dev/null");
    EXPECT_EQ(listed.out, "tree/f0\ntree/f1\ntree/f2\n");
  }
}

}  // namespace
