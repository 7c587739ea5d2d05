// gzip in both directions: streams we write are checked with gzip itself,
// streams gzip (and hand-built members) make are read back through the
// read filter chain.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_read_private.h"
#include "archive_write_private.h"
#include "test_support.h"

using namespace tessera;

namespace {

using test_support::have_program;
using test_support::memory_source;
using test_support::run_command;
using test_support::temp_dir;

// Text that compresses, followed by bytes that do not.
std::string sample(size_t n, uint32_t seed = 7) {
  std::string s;
  s.reserve(n);
  // One byte more than half, so that odd sizes are covered: for n = 65539 the text takes 32769
  // bytes and the noise must supply 32770. For n = 1 the text is empty and the result is one noise
  // byte.
  const std::string noise = test_support::random_bytes(n / 2 + 1, seed);
  for (size_t i = 0; s.size() < n / 2; ++i)
    s += "line " + std::to_string(i) + " of some fairly repetitive text\n";
  // The loop adds whole lines and may overshoot; the last one is cut.
  s.resize(n / 2);
  s += noise.substr(0, n - s.size());
  return s;
}

// ---- Writing

struct gzip_sink {
  std::string data;
  // The size offered on every call, including a refused one, not the number of bytes taken.
  std::vector<size_t> calls;
  size_t max_per_call = 0;  // 0: take everything
  // Zero-based index of the call that fails. The default -1 matches no call.
  int fail_at_call = -1;

  // Stands in for a client's write callback. It may take fewer bytes than offered, in which case
  // the caller has to offer the rest again, or fail with an error message that the tests look for
  // later.
  static ssize_t write_cb(archive* a, void* self, const void* p, size_t n) {
    auto* s = static_cast<gzip_sink*>(self);
    if (static_cast<int>(s->calls.size()) == s->fail_at_call) {
      // The refused call is recorded too, so a test can compare the count later and see whether
      // the sink was called again after the failure.
      s->calls.push_back(n);
      archive_set_error(a, EIO, "Test sink failed");
      return -1;
    }
    s->calls.push_back(n);
    const size_t taken = s->max_per_call ? std::min(n, s->max_per_call) : n;
    s->data.append(static_cast<const char*>(p), taken);
    return static_cast<ssize_t>(taken);
  }
};

using write_handle = test_support::write_handle_ptr;

struct gzip_write_options {
  const char* level = nullptr;  // compression-level value; nullptr: default
  int bytes_per_block = 10240;
  int bytes_in_last_block = 1;
  bool pad_uncompressed = false;
  size_t piece = 0;  // hand the data over in pieces of this size; 0: at once
};

// Compresses `data` with our compressor, emitting it the way a format writer
// does. Returns the open/close status through the out-parameters.
gzip_sink write_gzip(const std::string& data, const gzip_write_options& o,
                     int* open_result = nullptr, int* close_result = nullptr,
                     gzip_sink sink = {}) {
  // The sink is a by-value parameter whose address is the callback's client data, so it has to
  // stay in place until the close below. It is returned only after that, because closing still
  // writes the final block.
  write_handle a(archive_write_new());
  EXPECT_EQ(archive_write_set_compression_gzip(a.get()), STATUS_OK);
  if (o.level) {
    const std::string option = std::string("compression-level=") + o.level;
    // The compressor must be chosen before this call, since the option is meant for it.
    EXPECT_EQ(archive_write_set_compressor_options(a.get(), option.c_str()),
              STATUS_OK);
  }
  EXPECT_EQ(archive_write_set_bytes_per_block(a.get(), o.bytes_per_block),
            STATUS_OK);
  archive_write_set_bytes_in_last_block(a.get(), o.bytes_in_last_block);
  // No format is set here, so the test reaches into the private structure to set the padding flag
  // and to push raw bytes through the output function, as a format writer would.
  auto* w = static_cast<archive_write*>(a.get());
  w->pad_uncompressed = o.pad_uncompressed ? 1 : 0;
  const int r =
      archive_write_open(a.get(), &sink, nullptr, gzip_sink::write_cb, nullptr);
  if (open_result) *open_result = r;
  if (r == STATUS_OK) {
    EXPECT_EQ(archive_compression(a.get()), COMP_GZIP);
    EXPECT_STREQ(archive_compression_name(a.get()), "gzip");
    size_t done = 0;
    while (done < data.size()) {
      const size_t n =
          o.piece ? std::min(o.piece, data.size() - done) : data.size() - done;
      // After a failed write done stays short of the data size, which also skips the position
      // check below.
      if (__archive_write_output(w, data.data() + done, n) != STATUS_OK) break;
      done += n;
    }
    if (done == data.size()) {
      EXPECT_EQ(archive_position_uncompressed(a.get()),
                static_cast<int64_t>(data.size()));
    }
  }
  // Runs even when the open failed, so that a caller can check what the close returns in that
  // case.
  const int c = archive_write_close(a.get());
  if (close_result) *close_result = c;
  if (c == STATUS_OK) {
    // The position must match what the sink really took, padding of the last block included.
    EXPECT_EQ(archive_position_compressed(a.get()),
              static_cast<int64_t>(sink.data.size()));
  }
  return sink;
}

// gzip -t and gzip -dc on a stream; records failures.
void expect_gzip_accepts(const std::string& stream,
                         const std::string& expected) {
  // The directory lasts as long as this helper. A failed ASSERT leaves just the helper and not the
  // calling test, though the test is still marked as failed.
  temp_dir dir;
  const std::string path = dir.file("s.gz");
  ASSERT_TRUE(test_support::write_file(path, stream));
  // The -t run checks the stream's structure, CRC and length; the -dc run then lets the content be
  // compared.
  const auto tested = run_command({"gzip", "-t", path});
  EXPECT_EQ(tested.exit_status, 0) << tested.err;
  const auto decoded = run_command({"gzip", "-dc", path});
  EXPECT_EQ(decoded.exit_status, 0) << decoded.err;
  EXPECT_TRUE(decoded.out == expected)
      << "decoded " << decoded.out.size() << " bytes, expected "
      << expected.size();
}

TEST(GzipWrite, GzipAcceptsEveryStreamWeWrite) {
  if (!have_program("gzip")) GTEST_SKIP() << "gzip not installed";
  // Sizes cover nothing, a single byte, exactly one default block of 10240 and a little more than
  // 64 KiB.
  const size_t sizes[] = {0, 1, 1000, 10240, 65536 + 3, 300000};
  const char* levels[] = {nullptr, "0", "1", "6", "9"};
  for (size_t size : sizes) {
    const std::string data = sample(size);
    for (const char* level : levels) {
      SCOPED_TRACE(testing::Message() << "size " << size << " level "
                                      << (level ? level : "default"));
      gzip_write_options o;
      o.level = level;
      // An odd piece size that divides none of the larger sizes, so writes do not line up with
      // block edges.
      o.piece = 4093;
      int open_result = 0, close_result = 0;
      const gzip_sink sink = write_gzip(data, o, &open_result, &close_result);
      ASSERT_EQ(open_result, STATUS_OK);
      ASSERT_EQ(close_result, STATUS_OK);
      expect_gzip_accepts(sink.data, data);
    }
  }
}

TEST(GzipWrite, HeaderIsFixed) {
  const std::time_t before = std::time(nullptr);
  const gzip_sink sink = write_gzip("abc", {});
  const std::time_t after = std::time(nullptr);
  // Ten bytes of header and eight of trailer are the least a member can have, before any deflate
  // data.
  ASSERT_GE(sink.data.size(), 18u);
  const auto* p = reinterpret_cast<const unsigned char*>(sink.data.data());
  EXPECT_EQ(p[0], 0x1f);
  EXPECT_EQ(p[1], 0x8b);
  EXPECT_EQ(p[2], 8);
  EXPECT_EQ(p[3], 0);  // no name, comment or extra field
  // Little-endian. The last byte is widened to unsigned first, because shifting it by 24 as an int
  // could run into the sign bit.
  const uint32_t mtime = p[4] | p[5] << 8 | p[6] << 16 | uint32_t{p[7]} << 24;
  // The header holds whole seconds taken at some point during the write, so it is checked against
  // the clock before and after instead of one exact value.
  EXPECT_GE(mtime, static_cast<uint32_t>(before));
  EXPECT_LE(mtime, static_cast<uint32_t>(after));
  EXPECT_EQ(p[8], 0);
  EXPECT_EQ(p[9], 3);  // Unix
  // Trailer: CRC-32 and length of the uncompressed data.
  const size_t t = sink.data.size() - 8;
  const uint32_t crc =
      p[t] | p[t + 1] << 8 | p[t + 2] << 16 | uint32_t{p[t + 3]} << 24;
  EXPECT_EQ(crc, crc32(0, reinterpret_cast<const Bytef*>("abc"), 3));
  // The length field is little-endian, so its lowest byte holds the 3 for "abc".
  EXPECT_EQ(p[t + 4], 3);
}

TEST(GzipWrite, OutputIsBlocked) {
  struct block_case {
    const char* name;
    int bytes_per_block;
    int bytes_in_last_block;
  };
  const block_case cases[] = {
      {"final block trimmed", 10240, 1},
      {"final block padded", 10240, -1},
      {"final block padded with 0", 10240, 0},
      {"final block rounded to 512", 10240, 512},
      {"small blocks", 512, 512},
      {"smallest legal block", 10, 1},
  };
  // Random data hardly shrinks, so 50000 bytes still fill several blocks of 10240 and there is
  // more than one sink call to check.
  const std::string data = test_support::random_bytes(50000, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gzip_write_options o;
    o.bytes_per_block = c.bytes_per_block;
    o.bytes_in_last_block = c.bytes_in_last_block;
    const gzip_sink sink = write_gzip(data, o);
    ASSERT_GE(sink.calls.size(), 2u);
    const auto block = static_cast<size_t>(c.bytes_per_block);
    // Every call but the last must carry a full block, whatever the rule for the last one.
    for (size_t i = 0; i + 1 < sink.calls.size(); ++i)
      ASSERT_EQ(sink.calls[i], block) << i;
    const size_t last = sink.calls.back();
    EXPECT_LE(last, block);
    // Zero and negative values both ask for a full final block.
    if (c.bytes_in_last_block <= 0) {
      EXPECT_EQ(last, block);
    } else {
      // With 1 this holds for any size; with 512 the final block must be a multiple of 512, though
      // it may be shorter than the block size.
      EXPECT_EQ(last % static_cast<size_t>(c.bytes_in_last_block), 0u);
    }
    if (have_program("gzip")) expect_gzip_accepts(sink.data, data);
  }
}

TEST(GzipWrite, FinalBlockHoldsExactlyTheRest) {
  // With bytes_in_last_block 1 nothing follows the trailer; with a full
  // block only zeros do.
  const std::string data = sample(30000);
  gzip_write_options trimmed;
  const gzip_sink exact = write_gzip(data, trimmed);
  gzip_write_options padded;
  padded.bytes_in_last_block = -1;
  const gzip_sink full = write_gzip(data, padded);
  ASSERT_EQ(full.data.size() % 10240, 0u);
  ASSERT_GE(full.data.size(), exact.data.size());
  // Same stream apart from the header time, which may tick between the two.
  EXPECT_EQ(full.data.substr(10, exact.data.size() - 10),
            exact.data.substr(10));
  EXPECT_EQ(full.data.substr(exact.data.size()),
            std::string(full.data.size() - exact.data.size(), '\0'));
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer, which it also
  // checks; 15 is the largest window.
  ASSERT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
  // Ten bytes of slack, so that a stream decoding to more than expected shows up in total_out
  // instead of simply filling the buffer.
  std::string out(data.size() + 10, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(exact.data.data()));
  z.avail_in = static_cast<uInt>(exact.data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u);  // the trailer is the last byte
  EXPECT_EQ(z.total_out, data.size());
  inflateEnd(&z);
}

TEST(GzipWrite, CompressionLevel) {
  const std::string data = sample(100000);
  gzip_write_options stored;
  stored.level = "0";
  const std::string s0 = write_gzip(data, stored).data;
  // Level 0 deflate is stored blocks: BTYPE 00 in the first block header.
  ASSERT_GT(s0.size(), 10u);
  // Byte 10 is the first after the fixed header. Its lowest bit marks the final block and the next
  // two hold the block type.
  EXPECT_EQ((static_cast<unsigned char>(s0[10]) >> 1) & 3, 0);
  // Stored blocks add their own headers to data that is not shrunk, so the stream is larger than
  // its input.
  EXPECT_GT(s0.size(), data.size());
  gzip_write_options fast, best;
  fast.level = "1";
  best.level = "9";
  const std::string s1 = write_gzip(data, fast).data;
  const std::string s9 = write_gzip(data, best).data;
  EXPECT_NE((static_cast<unsigned char>(s1[10]) >> 1) & 3, 0);
  EXPECT_LT(s9.size(), s0.size());
  // Equality is allowed, since half of the sample is noise that no level can shrink.
  EXPECT_LE(s9.size(), s1.size());

  // The combined setter with a module prefix reaches the compressor too.
  write_handle a(archive_write_new());
  ASSERT_EQ(archive_write_set_compression_gzip(a.get()), STATUS_OK);
  EXPECT_EQ(archive_write_set_options(a.get(), "gzip:compression-level=0"),
            STATUS_OK);
  archive_write_set_bytes_in_last_block(a.get(), 1);
  gzip_sink sink;
  ASSERT_EQ(
      archive_write_open(a.get(), &sink, nullptr, gzip_sink::write_cb, nullptr),
      STATUS_OK);
  ASSERT_EQ(__archive_write_output(static_cast<archive_write*>(a.get()),
                                   data.data(), data.size()),
            STATUS_OK);
  ASSERT_EQ(archive_write_close(a.get()), STATUS_OK);
  // Only the sizes are compared: the two headers may carry different times. Equal size shows that
  // level 0 took effect, as the default level would shrink the text half.
  EXPECT_EQ(sink.data.size(), s0.size());
}

// timestamp=SECONDS fixes the header's time, so that the same input gives
// the same stream whenever it is written.
TEST(GzipWrite, TimestampOption) {
  struct timestamp_case {
    const char* options;
    int option_status;
    uint32_t header_time;  // 1 for "the time of opening"
  };
  // 4294967295 is the largest value the 32-bit field can hold; one more, or a negative number, is
  // accepted but stored as 0. Text that is not a number, an empty value or a negated option gives
  // a warning and leaves the time of opening in place.
  const timestamp_case cases[] = {
      {"timestamp=1234567890", STATUS_OK, 1234567890},
      {"gzip:timestamp=0", STATUS_OK, 0},
      {"timestamp=4294967295", STATUS_OK, 4294967295u},
      {"timestamp=4294967296", STATUS_OK, 0},  // does not fit: none
      {"timestamp=-5", STATUS_OK, 0},
      {"timestamp=12x", STATUS_WARN, 1},
      {"timestamp=", STATUS_WARN, 1},
      {"!timestamp", STATUS_WARN, 1},
      {"xz:timestamp=7", STATUS_OK, 1},  // another module's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    test_support::compress_options o;
    // The options are passed on as written, so the cases cover both the bare name and the form
    // with a module prefix.
    o.options = c.options;
    const std::time_t before = std::time(nullptr);
    const auto r = test_support::compress_with(
        archive_write_set_compression_gzip, "same input", o);
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(r.option_status, c.option_status);
    ASSERT_GE(r.sink.data.size(), 18u);
    const auto* p = reinterpret_cast<const unsigned char*>(r.sink.data.data());
    const uint32_t mtime = p[4] | p[5] << 8 | p[6] << 16 | uint32_t{p[7]} << 24;
    // Here 1 is a marker, not a time: the value has to lie between the two clock readings.
    if (c.header_time == 1) {
      EXPECT_GE(mtime, static_cast<uint32_t>(before));
      EXPECT_LE(mtime, static_cast<uint32_t>(after));
    } else {
      EXPECT_EQ(mtime, c.header_time);
    }
  }
}

TEST(GzipWrite, PadsUncompressedDataWhenTheFormatAsks) {
  for (int block : {512, 10240}) {
    SCOPED_TRACE(block);
    gzip_write_options o;
    o.bytes_per_block = block;
    o.pad_uncompressed = true;
    const std::string data = sample(700);
    const gzip_sink sink = write_gzip(data, o);
    // Rounds 700 up to a whole number of blocks: 1024 for blocks of 512, and 10240 for blocks of
    // 10240.
    const size_t padded = (700 + block - 1) / block * block;
    const std::string expected = data + std::string(padded - 700, '\0');
    if (have_program("gzip")) expect_gzip_accepts(sink.data, expected);
    // The trailer's length counts the padding.
    const auto* p = reinterpret_cast<const unsigned char*>(sink.data.data());
    const size_t t = sink.data.size() - 4;
    // The low three bytes of the length are enough for these sizes, as both are far below 2 to the
    // 24th.
    EXPECT_EQ(p[t] | p[t + 1] << 8 | p[t + 2] << 16, static_cast<int>(padded));
  }
}

TEST(GzipWrite, OpenRefusesBlocksTooSmallForTheHeader) {
  gzip_write_options o;
  o.bytes_per_block = 5;
  write_handle a(archive_write_new());
  ASSERT_EQ(archive_write_set_compression_gzip(a.get()), STATUS_OK);
  ASSERT_EQ(archive_write_set_bytes_per_block(a.get(), 5), STATUS_OK);
  gzip_sink sink;
  // The fixed header needs ten bytes in one block, so a block of 5 is refused at open, before
  // anything is written.
  EXPECT_EQ(
      archive_write_open(a.get(), &sink, nullptr, gzip_sink::write_cb, nullptr),
      STATUS_FATAL);
  EXPECT_EQ(archive_errno(a.get()), ERR_MISUSE);
  EXPECT_STREQ(archive_error_string(a.get()),
               "GZip compressor requires a minimum 10 byte block size");
  // After a failed open there is nothing to finish, so the close succeeds and the sink stays
  // untouched.
  EXPECT_EQ(archive_write_close(a.get()), STATUS_OK);
  EXPECT_TRUE(sink.calls.empty());
}

TEST(GzipWrite, ShortAndFailingSinks) {
  const std::string data = test_support::random_bytes(100000, 11);
  {
    gzip_sink short_sink;
    // Takes at most 999 bytes of each block offered, so the writer must come back with the rest
    // until the block is done. A lost or repeated piece would break the CRC that gzip checks.
    short_sink.max_per_call = 999;
    int close_result = 0;
    const gzip_sink got =
        write_gzip(data, {}, nullptr, &close_result, short_sink);
    EXPECT_EQ(close_result, STATUS_OK);
    if (have_program("gzip")) expect_gzip_accepts(got.data, data);
  }
  // Once at the very first block, and once after three blocks have already been accepted.
  for (int fail_at : {0, 3}) {
    SCOPED_TRACE(fail_at);
    write_handle a(archive_write_new());
    ASSERT_EQ(archive_write_set_compression_gzip(a.get()), STATUS_OK);
    // One thread: its output reaches the sink while the data is written
    // (workers' blocks are tested in filter_threads_test).
    ASSERT_EQ(archive_write_set_compressor_options(a.get(), "threads=1"),
              STATUS_OK);
    gzip_sink sink;
    sink.fail_at_call = fail_at;
    ASSERT_EQ(archive_write_open(a.get(), &sink, nullptr, gzip_sink::write_cb,
                                 nullptr),
              STATUS_OK);
    auto* w = static_cast<archive_write*>(a.get());
    int r = STATUS_OK;
    // Stops at the first failure. The data is exactly ten pieces of 10000 bytes, so no piece reads
    // past its end.
    for (size_t done = 0; done < data.size() && r == STATUS_OK; done += 10000)
      r = __archive_write_output(w, data.data() + done, 10000);
    EXPECT_EQ(r, STATUS_FATAL);
    EXPECT_STREQ(archive_error_string(a.get()), "Test sink failed");
    // Nothing more reaches the sink, and the close does not claim success.
    const size_t calls = sink.calls.size();
    // The failure is lasting: another write fails as well, and so does the close, while the count
    // of sink calls stays as it was.
    EXPECT_EQ(__archive_write_output(w, data.data(), 10), STATUS_FATAL);
    EXPECT_EQ(archive_write_close(a.get()), STATUS_FATAL);
    EXPECT_EQ(sink.calls.size(), calls);
  }
  {
    // No sink write callback at all.
    write_handle a(archive_write_new());
    ASSERT_EQ(archive_write_set_compression_gzip(a.get()), STATUS_OK);
    // Opening without callbacks is allowed; the missing write callback is reported at the first
    // output.
    ASSERT_EQ(archive_write_open(a.get(), nullptr, nullptr, nullptr, nullptr),
              STATUS_OK);
    EXPECT_EQ(
        __archive_write_output(static_cast<archive_write*>(a.get()), "x", 1),
        STATUS_FATAL);
    EXPECT_STREQ(
        archive_error_string(a.get()),
        "No write callback is registered?  This is probably an internal "
        "programming error.");
    EXPECT_EQ(archive_write_close(a.get()), STATUS_FATAL);
  }
}

TEST(GzipWrite, UstarThroughGzipIsReadByTar) {
  if (!have_program("tar") || !have_program("gzip"))
    GTEST_SKIP() << "GNU tar or gzip not installed";
  temp_dir dir;
  const std::string path = dir.file("a.tar.gz");
  write_handle a(archive_write_new());
  ASSERT_EQ(archive_write_set_format_ustar(a.get()), STATUS_OK);
  ASSERT_EQ(archive_write_set_compression_gzip(a.get()), STATUS_OK);
  // The format and the compressor are both chosen before this open.
  ASSERT_EQ(archive_write_open_filename(a.get(), path.c_str()), STATUS_OK);
  const std::string body = sample(20000);
  archive_entry* e = archive_entry_new();
  archive_entry_copy_pathname(e, "dir/file.txt");
  archive_entry_set_mode(e, AE_IFREG | 0644);
  archive_entry_set_size(e, static_cast<int64_t>(body.size()));
  archive_entry_set_mtime(e, 1700000000, 0);
  ASSERT_EQ(archive_write_header(a.get(), e), STATUS_OK);
  archive_entry_free(e);
  // The return value is the number of bytes taken, which must be the whole body because the entry
  // declared exactly that size.
  ASSERT_EQ(archive_write_data(a.get(), body.data(), body.size()),
            static_cast<ssize_t>(body.size()));
  // The close writes the end of the tar archive and the gzip trailer, so the file cannot be read
  // back before it.
  ASSERT_EQ(archive_write_close(a.get()), STATUS_OK);

  const auto extracted = run_command({"tar", "-xzOf", path, "dir/file.txt"});
  EXPECT_EQ(extracted.exit_status, 0) << extracted.err;
  EXPECT_TRUE(extracted.out == body);
  // The tar stream inside is padded to whole 10240-byte blocks.
  const auto raw = run_command({"gzip", "-dc", path});
  EXPECT_EQ(raw.exit_status, 0);
  EXPECT_EQ(raw.out.size() % 10240, 0u);
  // Zero is a multiple of 10240 too, so an empty result has to be ruled out separately.
  EXPECT_GT(raw.out.size(), 0u);
}

// ---- Reading

struct read_result {
  // The open and the later reading are kept apart, because damage early in a stream can fail the
  // open itself.
  int open_status = STATUS_OK;
  int status = STATUS_OK;  // STATUS_OK at a clean end, else the failure
  std::string compression;
  std::string data;
  std::string message;
};

// Opens a reading handle with only the gzip filter and drains the top of
// the filter chain.
read_result read_gzip(const std::string& stream, size_t chunk,
                      size_t fail_after = std::string::npos) {
  read_result out;
  archive* a = archive_read_new();
  EXPECT_EQ(archive_read_support_compression_gzip(a), STATUS_OK);
  memory_source source(stream, chunk);
  // Makes the source report an error after this many bytes instead of a normal end of input.
  if (fail_after != std::string::npos) source.fail_after(fail_after);
  out.open_status = source.open(a);
  if (out.open_status == STATUS_OK) {
    out.compression = archive_compression_name(a);
    auto* r = static_cast<archive_read*>(a);
    for (;;) {
      ssize_t avail = 0;
      // Asks for at least one byte and gets all that is ready in avail. A null pointer with avail
      // 0 is a clean end; with a negative avail it is an error.
      const void* p = __archive_read_ahead(r, 1, &avail);
      if (p == nullptr) {
        if (avail < 0) out.status = STATUS_FATAL;
        break;
      }
      out.data.append(static_cast<const char*>(p), static_cast<size_t>(avail));
      // Consuming exactly what was copied moves the filter on; without it the same bytes would
      // come back on the next turn.
      __archive_read_consume(r, avail);
    }
  }
  // Copied into a string before the handle is released, since the text belongs to the handle.
  out.message = archive_error_string(a);
  archive_read_finish(a);
  return out;
}

// A gzip member built by hand around zlib's raw deflate, so that every
// header field can be chosen.
struct member_fields {
  // Bits of the flag byte: 2 for a header CRC, 4 for the extra field, 8 for the name and 0x10 for
  // the comment. A field's text is written just when its bit is set.
  unsigned flags = 0;
  std::string extra;
  std::string name;
  std::string comment;
};

std::string raw_deflate(const std::string& data, int level = 6) {
  z_stream z{};
  // Negative window bits give bare deflate data with no zlib header or checksum, so make_member
  // can add its own gzip wrapping.
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  // deflateBound gives an upper limit for the compressed size, so the single call with Z_FINISH
  // below has room to end the stream.
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void put_le32(std::string& s, uint32_t v) {
  // Shifts instead of copying memory, so the byte order is the same on every machine.
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
}

std::string make_member(const std::string& data, const member_fields& f = {}) {
  std::string m = "\x1f\x8b\x08";
  m += static_cast<char>(f.flags);
  put_le32(m, 1700000000);
  // Added as a single character: as a string literal it would count as empty and the byte would be
  // lost.
  m += '\0';
  m += '\3';
  // The format fixes the order of the optional fields: extra, name, comment, header CRC. The
  // reader has to skip them in the same order to find the deflate data.
  if (f.flags & 4) {
    // The extra field has a two-byte little-endian length in front: 1000 is written as e8 03. The
    // name and the comment have no length and end with a NUL instead.
    m += static_cast<char>(f.extra.size() & 0xff);
    m += static_cast<char>(f.extra.size() >> 8);
    m += f.extra;
  }
  if (f.flags & 8) m += f.name + '\0';
  if (f.flags & 0x10) m += f.comment + '\0';
  if (f.flags & 2) m += "\xab\xcd";  // header CRC: skipped, not checked
  m += raw_deflate(data);
  // The CRC and the length both cover the uncompressed data, in that order.
  put_le32(m, static_cast<uint32_t>(
                  crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                        static_cast<uInt>(data.size()))));
  put_le32(m, static_cast<uint32_t>(data.size()));
  return m;
}

// Small chunks split the header, the optional fields and the trailer across reads, so the filter
// has to gather them again.
constexpr size_t chunk_sizes[] = {0, 1, 7, 511, 4096};

TEST(GzipRead, HandBuiltStreams) {
  const std::string a = sample(5000, 1);
  const std::string b = sample(70000, 2);  // spans more than one output block
  member_fields named;
  named.flags = 8;
  named.name = std::string(300, 'n');
  member_fields everything;
  everything.flags = 2 | 4 | 8 | 0x10;
  everything.extra = std::string(1000, 'x');
  everything.name = "file.txt";
  everything.comment = std::string(700, 'c');
  struct read_case {
    const char* name;
    std::string stream;
    std::string expected;
  };
  // Members in a row decode as one stream. Once a whole member has been read, bytes that do not
  // start a valid header end the stream without an error: zero padding, garbage, or a header with
  // the reserved flag 0x20.
  const read_case cases[] = {
      {"plain member", make_member(a), a},
      {"empty member", make_member(""), ""},
      {"300-byte name", make_member(a, named), a},
      {"extra field, name, comment and header CRC", make_member(b, everything),
       b},
      {"two members in a row", make_member(a) + make_member(b), a + b},
      {"three members, one empty",
       make_member(a) + make_member("") + make_member(a), a + a},
      {"followed by 512 zero bytes", make_member(a) + std::string(512, '\0'),
       a},
      {"followed by garbage", make_member(b) + "this is not gzip", b},
      {"followed by a broken header", make_member(a) + "\x1f\x8b\x08\x20rest",
       a},
  };
  for (const auto& c : cases) {
    for (size_t chunk : chunk_sizes) {
      SCOPED_TRACE(testing::Message() << c.name << ", chunk " << chunk);
      const read_result r = read_gzip(c.stream, chunk);
      ASSERT_EQ(r.open_status, STATUS_OK);
      EXPECT_EQ(r.compression, "gzip");
      EXPECT_EQ(r.status, STATUS_OK) << r.message;
      EXPECT_TRUE(r.data == c.expected)
          << r.data.size() << " bytes, expected " << c.expected.size();
    }
  }
}

TEST(GzipRead, NotRecognised) {
  const std::string a = sample(1000);
  // Each stream here breaks one rule of the header, so the filter must not claim it and the bytes
  // must come through unchanged under the name "none".
  std::string reserved = make_member(a);
  reserved[3] = 0x20;  // a reserved flag bit
  std::string no_nul = make_member(a);
  no_nul[3] = 8;  // a name that never ends
  // Keeps the ten fixed bytes and follows them with 50 letters and no NUL, so the end of the name
  // is never found.
  no_nul = no_nul.substr(0, 10) + std::string(50, 'n');
  std::string wrong_method = make_member(a);
  wrong_method[2] = 7;
  // The five-byte case needs an explicit length because its bytes include NULs; it is a correct
  // start of a header that stops too early.
  const std::string cases[] = {
      reserved,
      no_nul,
      wrong_method,
      std::string("\x1f\x8b\x08\x00\x00", 5),
      std::string(512, '\0'),
  };
  for (const auto& stream : cases) {
    SCOPED_TRACE(testing::PrintToString(stream.substr(0, 12)));
    const read_result r = read_gzip(stream, 0);
    ASSERT_EQ(r.open_status, STATUS_OK);
    EXPECT_EQ(r.compression, "none");
    EXPECT_TRUE(r.data == stream);
  }
}

TEST(GzipRead, DamagedStreamsFail) {
  // Larger than one output block, so that some damage shows only after the
  // first block was delivered (and some already while opening).
  const std::string a = sample(300000);
  const std::string good = make_member(a);
  std::string bad_crc = good;
  // The trailer is the last eight bytes, the CRC first, so this is the CRC's third byte.
  bad_crc[bad_crc.size() - 6] ^= 0x55;
  std::string bad_length = good;
  // The third byte of the length. The CRC stays correct, so it is the length check that has to
  // catch this one.
  bad_length[bad_length.size() - 2] ^= 0x01;
  std::string bad_block = make_member("");
  // Placed right after the ten header bytes, 0xff reads as a final block of type 3, which deflate
  // does not allow.
  bad_block =
      bad_block.substr(0, 10) + "\xff\xff\xff\xff" + bad_block.substr(10);
  struct damage_case {
    const char* name;
    std::string stream;
    std::string message;
    size_t delivered;  // at least this much arrives before the failure
    size_t fail_after = std::string::npos;  // the source fails after this
  };
  // The source's own message has to reach the caller, instead of being replaced by one about the
  // gzip data.
  const std::string source_failed =
      "Test source failed after " + std::to_string(good.size()) + " bytes";
  // Data before the damage must still arrive: the late cuts deliver at least 65536 bytes, and a
  // read error behind a complete member comes after all 300000. A minimum of 0 promises nothing,
  // as with a cut after 100 bytes or a wrong trailer.
  const damage_case cases[] = {
      {"invalid deflate block", bad_block, "gzip decompression failed", 0},
      {"cut early in the deflate data", good.substr(0, 100),
       "Truncated gzip input", 0},
      {"cut late in the deflate data", good.substr(0, good.size() * 3 / 4),
       "Truncated gzip input", 65536},
      {"trailer missing", good.substr(0, good.size() - 8),
       "Truncated gzip input", 65536},
      {"trailer cut short", good.substr(0, good.size() - 3),
       "Truncated gzip input", 65536},
      {"corrupt trailer CRC", bad_crc,
       "gzip data is damaged: CRC or length mismatch", 0},
      {"corrupt trailer length", bad_length,
       "gzip data is damaged: CRC or length mismatch", 0},
      {"second member cut", good + good.substr(0, 40), "Truncated gzip input",
       65536},
      // A read error where the next member could begin is no end of stream:
      // the entries of the members behind it would silently go missing.
      {"read error after a whole member", good + good, source_failed, a.size(),
       good.size()},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{4096}}) {
      SCOPED_TRACE(testing::Message() << c.name << ", chunk " << chunk);
      const read_result r = read_gzip(c.stream, chunk, c.fail_after);
      // Damage in the first output block already fails the open.
      if (r.open_status == STATUS_OK) {
        EXPECT_EQ(r.compression, "gzip");
        EXPECT_EQ(r.status, STATUS_FATAL);
      } else {
        EXPECT_EQ(r.open_status, STATUS_FATAL);
      }
      // The text must be the same whether the failure came at open or later, and whatever the
      // chunk size.
      EXPECT_EQ(r.message, c.message);
      // Whatever was decoded before the damage is the start of the data.
      EXPECT_GE(r.data.size(), c.delivered);
      // The doubled sample covers the cases with a second member. Comparing just the delivered
      // length shows that no wrong bytes came before the error.
      EXPECT_TRUE(r.data == (a + a).substr(0, r.data.size()));
    }
  }
}

TEST(GzipRead, StreamsMadeByGzip) {
  if (!have_program("gzip")) GTEST_SKIP() << "gzip not installed";
  temp_dir dir;
  const std::string first = sample(100000, 5);
  const std::string second = sample(3000, 6);
  ASSERT_TRUE(test_support::write_file(dir.file("first.txt"), first));
  ASSERT_TRUE(test_support::write_file(dir.file("second.txt"), second));
  struct peer_case {
    const char* name;
    std::string script;  // writes the stream to standard output
    std::string expected;
  };
  // The path is quoted because it becomes part of a shell command line.
  const std::string d = "'" + dir.path() + "'";
  const peer_case cases[] = {
      // From a named file gzip records the name (the name flag).
      {"named file", "gzip -c " + d + "/first.txt", first},
      {"from a pipe, fastest", "gzip -1 -c < " + d + "/first.txt", first},
      {"best, no name", "gzip -9 -n -c < " + d + "/second.txt", second},
      {"concatenated members",
       "gzip -c " + d + "/first.txt; gzip -c " + d + "/second.txt",
       first + second},
      {"empty input", "gzip -c < /dev/null", ""},
      {"with trailing zeros",
       "gzip -c " + d + "/second.txt; head -c 10240 /dev/zero", second},
      {"with trailing garbage", "gzip -c " + d + "/second.txt; echo garbage",
       second},
  };
  // The shell joins the output of its commands, so "gzip; gzip" gives two members in a row and
  // "gzip; head" gives a member followed by zeros.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto made = test_support::run_shell(c.script);
    ASSERT_EQ(made.exit_status, 0) << made.err;
    for (size_t chunk : chunk_sizes) {
      SCOPED_TRACE(chunk);
      const read_result r = read_gzip(made.out, chunk);
      ASSERT_EQ(r.open_status, STATUS_OK);
      EXPECT_EQ(r.compression, "gzip");
      EXPECT_EQ(r.status, STATUS_OK) << r.message;
      EXPECT_TRUE(r.data == c.expected)
          << r.data.size() << " bytes, expected " << c.expected.size();
    }
  }
}

TEST(GzipRead, RoundTripThroughOurOwnWriter) {
  // Nothing, one byte, exactly 64 KiB and an odd size well above it.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{200001}}) {
    SCOPED_TRACE(size);
    const std::string data = sample(size, 9);
    gzip_write_options o;
    o.bytes_in_last_block = -1;  // full final block: zero padding follows
    const std::string stream = write_gzip(data, o).data;
    const read_result r = read_gzip(stream, 1000);
    EXPECT_EQ(r.status, STATUS_OK) << r.message;
    // Equality also shows that the zero padding behind the trailer was neither decoded as data nor
    // treated as damage.
    EXPECT_TRUE(r.data == data);
  }
}

}  // namespace
