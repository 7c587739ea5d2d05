// What is particular to zstd (the round trips, blocking and damage that it
// shares with bzip2 and xz are in filter_bzip2_xz_test): the level and the
// checksum of the frames we write, streams of several kinds the zstd
// program writes (threads, skippable frames), the messages of damaged and
// hostile frames, and the bid.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tessera.h"

#include "test_support.h"

namespace {

using test_support::compress_options;
using test_support::compress_with;
using test_support::decompress_with;
using test_support::have_program;
using test_support::mixed_sample;
using test_support::run_command;

test_support::command_result zstd_program(std::vector<std::string> args,
                                          const std::string& input) {
  args.insert(args.begin(), "zstd");
  args.push_back("-q");
  test_support::command_options o;
  o.input = input;
  return run_command(args, o);
}

// A skippable frame: magic 0x184d2a5X, little-endian size, then the bytes.
std::string skippable_frame(const std::string& body, unsigned variant = 0) {
  std::string f;
  const uint32_t magic = 0x184d2a50 + variant;
  const auto size = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) f += static_cast<char>(magic >> (8 * i));
  for (int i = 0; i < 4; ++i) f += static_cast<char>(size >> (8 * i));
  return f + body;
}

constexpr size_t chunk_sizes[] = {0, 1, 511, 4096};

// What libzstd's own streaming encoder makes of `data` at `level` with a
// checksum, fed the way our compressor feeds it: no size known up front.
std::string reference_frame(const std::string& data, int level) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  std::string out(ZSTD_compressBound(data.size()) + 1024, '\0');
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer i{data.data(), data.size(), 0};
  while (i.pos < i.size)
    EXPECT_FALSE(
        ZSTD_isError(ZSTD_compressStream2(c, &o, &i, ZSTD_e_continue)));
  ZSTD_inBuffer none{nullptr, 0, 0};
  size_t left;
  do {
    left = ZSTD_compressStream2(c, &o, &none, ZSTD_e_end);
    EXPECT_FALSE(ZSTD_isError(left));
  } while (left != 0 && !ZSTD_isError(left));
  ZSTD_freeCCtx(c);
  out.resize(o.pos);
  return out;
}

TEST(ZstdWrite, CompressionLevelsAndTheChecksum) {
  const std::string data = mixed_sample(300000);
  struct level_case {
    const char* options;
    int option_status;
    int level;  // the level the frame must have been made with
  };
  const level_case cases[] = {
      {nullptr, STATUS_OK, 3},
      {"compression-level=1", STATUS_OK, 1},
      {"compression-level=19", STATUS_OK, 19},
      {"zstd:compression-level=12", STATUS_OK, 12},
      {"gzip:compression-level=1", STATUS_OK, 3},  // another module's
      {"compression-level=0", STATUS_WARN, 3},
      {"compression-level=20", STATUS_WARN, 3},
      {"compression-level=-1", STATUS_WARN, 3},
      {"compression-level=5x", STATUS_WARN, 3},
      {"level=3", STATUS_WARN, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options != nullptr ? c.options : "default");
    compress_options o;
    o.options = c.options;
    const auto r = compress_with(archive_write_set_compression_zstd, data, o);
    EXPECT_EQ(r.option_status, c.option_status);
    ASSERT_EQ(r.close_status, STATUS_OK) << r.message;
    EXPECT_TRUE(r.sink.data == reference_frame(data, c.level));
    // The frame header descriptor's bit 2: a content checksum follows.
    ASSERT_GT(r.sink.data.size(), 5u);
    EXPECT_NE(r.sink.data[4] & 0x04, 0);
  }
  // The levels do differ, so the comparisons above say something.
  EXPECT_FALSE(reference_frame(data, 1) == reference_frame(data, 19));
  // The same input and level give the same bytes, however it is handed over.
  compress_options whole;
  whole.piece = 0;
  compress_options small;
  small.piece = 7;
  EXPECT_TRUE(
      compress_with(archive_write_set_compression_zstd, data, whole)
          .sink.data ==
      compress_with(archive_write_set_compression_zstd, data, small).sink.data);
}

TEST(ZstdRead, StreamsMadeByTheZstdProgram) {
  if (!have_program("zstd")) GTEST_SKIP() << "zstd not installed";
  const std::string first = mixed_sample(300000, 5);
  const std::string second = mixed_sample(3000, 6);
  const std::string one = zstd_program({"-c"}, first).out;
  const std::string two = zstd_program({"-19", "-c"}, second).out;
  const std::string threads = zstd_program({"-T2", "-c", "-B65536"}, first).out;
  ASSERT_FALSE(one.empty());
  // zstd -d itself takes every one of these (one frame, several in a row
  // and zero padding are in filter_bzip2_xz_test).
  struct read_case {
    const char* name;
    std::string stream;
    std::string expected;
  };
  const read_case cases[] = {
      {"several threads", threads, first},
      {"a skippable frame first", skippable_frame("note") + two, second},
      {"skippable frames between",
       one + skippable_frame(std::string(70000, 's'), 15) +
           skippable_frame("") + two,
       first + second},
      {"only a skippable frame before the end", one + skippable_frame("x"),
       first},
  };
  for (const auto& rc : cases) {
    const auto check = zstd_program({"-dc"}, rc.stream);
    EXPECT_EQ(check.exit_status, 0) << rc.name << ": " << check.err;
    for (size_t chunk : chunk_sizes) {
      SCOPED_TRACE(testing::Message() << rc.name << ", chunk " << chunk);
      const auto r = decompress_with({archive_read_support_compression_all},
                                     rc.stream, chunk);
      ASSERT_EQ(r.open_status, STATUS_OK) << r.message;
      EXPECT_EQ(r.compression, "zstd/none");
      EXPECT_EQ(r.status, STATUS_OK) << r.message;
      EXPECT_TRUE(r.data == rc.expected) << r.data.size() << " bytes";
    }
  }
}

TEST(ZstdRead, DamagedStreamsFailWithAMessage) {
  const std::string data = mixed_sample(300000, 8);
  const std::string good =
      compress_with(archive_write_set_compression_zstd, data).sink.data;
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x20;
  std::string bad_checksum = good;
  bad_checksum.back() ^= 0x01;
  struct damage_case {
    const char* name;
    std::string stream;
    const char* message;  // the start of the message
  };
  const damage_case cases[] = {
      {"cut in half", good.substr(0, good.size() / 2), "Truncated zstd input"},
      {"last byte missing", good.substr(0, good.size() - 1),
       "Truncated zstd input"},
      {"header only", good.substr(0, 8), "Truncated zstd input"},
      {"a byte flipped", flipped, "zstd decompression failed: "},
      {"wrong checksum", bad_checksum, "zstd decompression failed: "},
      {"a cut frame after a whole one", good + good.substr(0, 100),
       "Truncated zstd input"},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{0}, size_t{1000}}) {
      SCOPED_TRACE(testing::Message() << c.name << ", chunk " << chunk);
      const auto r = decompress_with({archive_read_support_compression_zstd},
                                     c.stream, chunk);
      // Damage in the first block already fails the open.
      if (r.open_status == STATUS_OK) {
        EXPECT_EQ(r.status, STATUS_FATAL);
      }
      EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << r.message;
      // What came out before the fault is the data's beginning.
      const std::string& expected = data + data;
      EXPECT_TRUE(r.data == expected.substr(0, r.data.size()) ||
                  c.stream == flipped);
    }
  }
  // A read error is no end of the stream, and its own message stands.
  const auto r = decompress_with({archive_read_support_compression_zstd}, good,
                                 0, good.size() / 2);
  EXPECT_TRUE(r.open_status == STATUS_FATAL || r.status == STATUS_FATAL);
  EXPECT_EQ(r.message.rfind("Test source failed", 0), 0u) << r.message;
}

TEST(ZstdRead, AFrameThatWantsAHugeWindowIsRefused) {
  // Magic, a descriptor without single-segment flag, and a window
  // descriptor of 2^31 bytes, then a raw block of one byte.
  std::string frame("\x28\xb5\x2f\xfd\x00", 5);
  frame += static_cast<char>((31 - 10) << 3);
  frame += std::string("\x09\x00\x00", 3);  // last raw block, 1 byte
  frame += 'x';
  const auto r =
      decompress_with({archive_read_support_compression_zstd}, frame, 0);
  EXPECT_EQ(r.open_status, STATUS_FATAL);
  EXPECT_EQ(r.message.rfind("zstd decompression failed: ", 0), 0u) << r.message;
  EXPECT_EQ(r.data, "");
}

TEST(ZstdRead, Bids) {
  const std::string ours =
      compress_with(archive_write_set_compression_zstd, mixed_sample(5000))
          .sink.data;
  std::string reserved = ours;
  reserved[4] = static_cast<char>(reserved[4] | 0x08);
  test_support::tar_member member;
  member.name = "a";
  member.data = "x";
  std::string five_skippable;
  for (int i = 0; i < 5; ++i) five_skippable += skippable_frame("x");
  struct bid_case {
    const char* name;
    std::string stream;
    int bid;
  };
  const bid_case cases[] = {
      {"our frame", ours, 32},
      {"after a skippable frame", skippable_frame("abc", 7) + ours, 32},
      {"after four skippable frames",
       skippable_frame("") + skippable_frame("") + skippable_frame("") +
           skippable_frame("") + ours,
       32},
      {"after five skippable frames", five_skippable + ours, 0},
      {"a skippable frame alone", skippable_frame("abc"), 0},
      {"skippable frame too long to look past",
       skippable_frame(std::string(1 << 20, 'x')) + ours, 0},
      {"reserved bit set", reserved, 0},
      {"magic cut", ours.substr(0, 5), 0},
      {"tar data", test_support::tar_archive({member}), 0},
      {"random bytes", test_support::random_bytes(100), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test_support::filter_bid(archive_read_support_compression_zstd,
                                       c.stream),
              c.bid);
  }
}

}  // namespace
