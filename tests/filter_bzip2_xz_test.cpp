// bzip2, xz, lzma and zstd in both directions: streams we write are checked
// with bzip2, xz and zstd themselves, streams those tools write are read back
// through the read filter chain, and damaged streams fail with a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tessera.h"

#include "archive_read_private.h"
#include "archive_write_private.h"
#include "test_support.h"

using namespace tessera;

namespace {

using test_support::compress_options;
using test_support::compress_with;
using test_support::decompress_with;
using test_support::have_program;
using test_support::mixed_sample;
using test_support::run_command;
using test_support::run_shell;
using test_support::temp_dir;

// Each row of the codec table pairs our write setter and read support function with an outside
// program, and the tests that loop over it send data through both. compress_with makes a stream in
// memory, which peer and decompress_with decode for comparison with the sample; the read tests
// also start from streams the peer made. Other tests check header bytes and bid values, or run
// stowel and pellam against GNU tar and cpio. A missing program skips the test or just the part
// that needs it.
struct codec {
  const char* name;  // the compression name both directions report
  // Used to tell the lzma row apart where a case does not apply to it.
  int code;
  int (*setter)(archive*);
  int (*support)(archive*);
  const char* program;                  // the peer
  std::vector<std::string> peer_flags;  // added to every peer call
  // The peer refuses zeros after the stream, so the final block is never
  // padded.
  bool ends_unpadded = false;
};

// The xz program serves two rows, and only the peer flags make it treat its input as lzma.
const codec codecs[] = {
    {"bzip2",
     COMP_BZIP2,
     archive_write_set_compression_bzip2,
     archive_read_support_compression_bzip2,
     "bzip2",
     {}},
    {"xz",
     COMP_XZ,
     archive_write_set_compression_xz,
     archive_read_support_compression_xz,
     "xz",
     {}},
    {"lzma",
     COMP_LZMA,
     archive_write_set_compression_lzma,
     archive_read_support_compression_lzma,
     "xz",
     {"--format=lzma"},
     true},
    {"zstd",
     COMP_ZSTD,
     archive_write_set_compression_zstd,
     archive_read_support_compression_zstd,
     "zstd",
     {"-q"},
     true},
};

// Runs the codec's peer on `input` with `flags`; records failures.
test_support::command_result peer(const codec& c,
                                  std::vector<std::string> flags,
                                  const std::string& input) {
  // The codec's own flags go ahead of those for the call, so testing an lzma stream runs xz
  // --format=lzma -t.
  std::vector<std::string> argv = {c.program};
  argv.insert(argv.end(), c.peer_flags.begin(), c.peer_flags.end());
  argv.insert(argv.end(), flags.begin(), flags.end());
  // The data goes in on standard input and no file is named, so the peer works as a filter and its
  // result is in the output of the command. Callers look at exit_status themselves.
  test_support::command_options o;
  o.input = input;
  return run_command(argv, o);
}

constexpr size_t chunk_sizes[] = {0, 1, 511, 4096};

TEST(Bzip2XzWrite, PeersAcceptEveryStreamWeWrite) {
  // Size 0 matters too: with no data at all, the writer must still produce a stream that the peer
  // accepts.
  const size_t sizes[] = {0, 1, 70000, 300000};
  for (const codec& c : codecs) {
    // GTEST_SKIP returns from the whole test, so the rows after a missing program are not tried
    // either.
    if (!have_program(c.program)) GTEST_SKIP() << c.program << " not installed";
    for (size_t size : sizes) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << size << " bytes");
      const std::string data = mixed_sample(size);
      const auto r = compress_with(c.setter, data);
      ASSERT_EQ(r.open_status, STATUS_OK);
      ASSERT_EQ(r.close_status, STATUS_OK) << r.message;
      EXPECT_EQ(r.compression, c.name);
      EXPECT_EQ(r.uncompressed, static_cast<int64_t>(size));
      // The compressed count has to match what reached the sink, so it covers padding as well as
      // the stream.
      EXPECT_EQ(r.compressed, static_cast<int64_t>(r.sink.data.size()));
      const auto tested = peer(c, {"-t"}, r.sink.data);
      EXPECT_EQ(tested.exit_status, 0) << tested.err;
      const auto decoded = peer(c, {"-dc"}, r.sink.data);
      EXPECT_EQ(decoded.exit_status, 0) << decoded.err;
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 300000 bytes of data;
      // only the size is shown.
      EXPECT_TRUE(decoded.out == data) << decoded.out.size() << " bytes";
      // And our own reader gets the same back.
      const auto back = decompress_with({c.support}, r.sink.data, 4096);
      EXPECT_EQ(back.status, STATUS_OK) << back.message;
      // The reader's name has "/none" after the codec, while the writer above reports the codec
      // alone.
      EXPECT_EQ(back.compression, std::string(c.name) + "/none");
      EXPECT_TRUE(back.data == data);
    }
  }
}

TEST(Bzip2XzWrite, OutputIsBlockedAndPadded) {
  struct block_case {
    int bytes_per_block;
    int bytes_in_last_block;
    bool pad_uncompressed;
  };
  // For codecs that may be padded, a last size of 1 allows any final length, 512 asks for a
  // multiple of 512, and -1 expects a full block. With a block size of 0 the checks on call sizes
  // are skipped.
  const block_case cases[] = {
      {10240, 1, false}, {10240, -1, true}, {512, 512, true}, {0, -1, false}};
  const std::string data = mixed_sample(150000, 3);
  for (const codec& c : codecs) {
    for (const auto& b : cases) {
      SCOPED_TRACE(testing::Message()
                   << c.name << ", block " << b.bytes_per_block << ", last "
                   << b.bytes_in_last_block << ", pad " << b.pad_uncompressed);
      compress_options o;
      o.bytes_per_block = b.bytes_per_block;
      o.bytes_in_last_block = b.bytes_in_last_block;
      o.pad_uncompressed = b.pad_uncompressed;
      const auto r = compress_with(c.setter, data, o);
      ASSERT_EQ(r.close_status, STATUS_OK) << r.message;
      ASSERT_FALSE(r.sink.calls.empty());
      if (b.bytes_per_block > 0) {
        const auto block = static_cast<size_t>(b.bytes_per_block);
        // Only the final call may be short, so the loop stops one before it.
        for (size_t i = 0; i + 1 < r.sink.calls.size(); ++i)
          ASSERT_EQ(r.sink.calls[i], block) << i;
        const size_t last = r.sink.calls.back();
        EXPECT_LE(last, block);
        if (c.ends_unpadded) {
          // A second run with a last size of 1 gives the bare stream. Equal output shows that -1
          // or 512 adds nothing for a codec whose peer refuses trailing zeros.
          compress_options unpadded = o;
          unpadded.bytes_in_last_block = 1;
          EXPECT_TRUE(r.sink.data ==
                      compress_with(c.setter, data, unpadded).sink.data);
        } else if (b.bytes_in_last_block > 0)
          EXPECT_EQ(last % static_cast<size_t>(b.bytes_in_last_block), 0u);
        else
          EXPECT_EQ(last, block);
      }
      // What the sink holds, padding and all, is what a pipe or a tape
      // hands the peer.
      if (have_program(c.program)) {
        // The xz format allows zeros after a stream only in multiples of four bytes. Its streams
        // and the block sizes used here are such multiples, so the padding between them is too.
        const auto tested = peer(c, {"-t"}, r.sink.data);
        EXPECT_EQ(tested.exit_status, 0) << tested.err;
      }
      // Zero bytes after the stream (a padded final block) end it cleanly.
      const auto back = decompress_with({c.support}, r.sink.data, 1000);
      EXPECT_EQ(back.status, STATUS_OK) << back.message;
      std::string expected = data;
      if (b.pad_uncompressed) {
        const size_t block = static_cast<size_t>(b.bytes_per_block);
        // Rounds the data up to whole blocks: 150000 bytes become 153600 with blocks of 10240, and
        // 150016 with blocks of 512. Padded cases need a block size above zero, since it is the
        // divisor.
        expected.resize((data.size() + block - 1) / block * block, '\0');
      }
      EXPECT_TRUE(back.data == expected) << back.data.size() << " bytes";
    }
  }
}

TEST(Bzip2XzWrite, CompressionLevels) {
  const std::string data = mixed_sample(20000);
  // bzip2 records its level in the header: "BZh" and the digit.
  struct level_case {
    const char* options;
    int option_status;
    char header_digit;
  };
  // Level 0 is raised to 1, while a level out of range or an unknown key gives a warning and
  // leaves the default of 9. A key may carry the module's name as a prefix.
  const level_case bzip2_cases[] = {
      {nullptr, STATUS_OK, '9'},
      {"compression-level=1", STATUS_OK, '1'},
      {"compression-level=0", STATUS_OK, '1'},
      {"bzip2:compression-level=4", STATUS_OK, '4'},
      {"compression-level=10", STATUS_WARN, '9'},
      {"level=3", STATUS_WARN, '9'},
  };
  for (const auto& l : bzip2_cases) {
    SCOPED_TRACE(l.options ? l.options : "default");
    compress_options o;
    o.options = l.options;
    const auto r = compress_with(archive_write_set_compression_bzip2, data, o);
    EXPECT_EQ(r.option_status, l.option_status);
    // Checked with ASSERT because the header digit is read by index below.
    ASSERT_GT(r.sink.data.size(), 4u);
    EXPECT_EQ(r.sink.data.substr(0, 3), "BZh");
    EXPECT_EQ(r.sink.data[3], l.header_digit);
  }
  // The lzma alone header holds the dictionary size of the preset: 1 MiB
  // for level 1, 8 MiB for level 6 (and for anything above it).
  struct lzma_case {
    const char* options;
    int option_status;
    uint32_t dictionary;
  };
  // Level 9 still expects 8 MiB, the same as the default, and a value that is not a number warns
  // and changes nothing.
  const lzma_case lzma_cases[] = {
      {nullptr, STATUS_OK, 8u << 20},
      {"compression-level=1", STATUS_OK, 1u << 20},
      {"lzma:compression-level=9", STATUS_OK, 8u << 20},
      {"compression-level=x", STATUS_WARN, 8u << 20},
  };
  for (const auto& l : lzma_cases) {
    SCOPED_TRACE(l.options ? l.options : "default");
    compress_options o;
    o.options = l.options;
    const auto r = compress_with(archive_write_set_compression_lzma, data, o);
    EXPECT_EQ(r.option_status, l.option_status);
    // The header takes 13 bytes: one for the properties, four for the dictionary size and eight
    // for the uncompressed size.
    ASSERT_GT(r.sink.data.size(), 13u);
    const auto* p = reinterpret_cast<const unsigned char*>(r.sink.data.data());
    // The properties byte packs three settings as (pb * 5 + lp) * 9 + lc. The usual pb 2, lp 0 and
    // lc 3 give 93, which is 0x5d.
    EXPECT_EQ(p[0], 0x5d);
    EXPECT_EQ(archive_le32dec(p + 1), l.dictionary);
    // All bits set mean that the length is not known, so a decoder has to rely on the end marker
    // in the stream.
    EXPECT_EQ(r.sink.data.substr(5, 8), std::string(8, '\xff'));  // unknown
  }
  // Options for one module do not reach the other.
  compress_options o;
  o.options = "xz:compression-level=1";
  const auto other = compress_with(archive_write_set_compression_lzma, data, o);
  ASSERT_GT(other.sink.data.size(), 13u);
  // Had the xz option been taken up here, the dictionary would be 1 MiB as for level 1 above.
  EXPECT_EQ(archive_le32dec(other.sink.data.data() + 1), 8u << 20);
}

TEST(Bzip2XzWrite, FailingSinkAndMissingCallback) {
  // Random bytes hardly shrink, so the output is long enough to need more than one sink call.
  const std::string data = test_support::random_bytes(200000, 5);
  for (const codec& c : codecs) {
    SCOPED_TRACE(c.name);
    test_support::capture_sink sink;
    // Calls count from 0, so the first write succeeds and the second one fails.
    sink.fail_at_call = 1;
    // bzip2 holds a whole 900 kB block back, so its failure comes at close.
    const auto r = compress_with(c.setter, data, {}, sink);
    EXPECT_EQ(r.close_status, STATUS_FATAL);
    EXPECT_EQ(r.message, "Test sink failed");
    EXPECT_EQ(r.sink.calls.size(), 2u);  // nothing after the failed call

    archive* a = archive_write_new();
    ASSERT_EQ(c.setter(a), STATUS_OK);
    // Opening without callbacks is accepted; the error comes only when output is first written.
    ASSERT_EQ(archive_write_open(a, nullptr, nullptr, nullptr, nullptr),
              STATUS_OK);
    // The cast to the private type lets the test push one byte straight to the output, with no
    // entry or compressed data needed.
    EXPECT_EQ(__archive_write_output(static_cast<archive_write*>(a), "x", 1),
              STATUS_FATAL);
    EXPECT_NE(std::strstr(archive_error_string(a), "No write callback"),
              nullptr);
    // The failure stays with the handle, so closing reports it again. The raw pointer still has to
    // be given to archive_write_finish.
    EXPECT_EQ(archive_write_close(a), STATUS_FATAL);
    archive_write_finish(a);
  }
}

TEST(Bzip2XzRead, StreamsMadeByThePeers) {
  const std::string first = mixed_sample(100000, 5);
  const std::string second = mixed_sample(3000, 6);
  for (const codec& c : codecs) {
    if (!have_program(c.program)) GTEST_SKIP() << c.program << " not installed";
    const std::string one = peer(c, {"-c"}, first).out;
    // The second stream uses level 1, so in the joined case the two headers can differ (BZh9 and
    // then BZh1 for bzip2) and the reader must take up the second one afresh.
    const std::string two = peer(c, {"-1", "-c"}, second).out;
    const std::string empty = peer(c, {"-c"}, "").out;
    // The exit status of the peer calls is not checked above, so this catches a peer that produced
    // nothing.
    ASSERT_FALSE(one.empty());
    struct read_case {
      const char* name;
      std::string stream;
      std::string expected;
      bool lzma_too;  // lzma alone has no concatenation
    };
    // The joined streams must come back as one run of data, and the 10240 zeros must be neither
    // decoded nor reported as damage.
    const read_case cases[] = {
        {"one stream", one, first, true},
        {"empty input", empty, "", true},
        {"two streams in a row", one + two, first + second, false},
        {"followed by zero blocks", one + std::string(10240, '\0'), first,
         true},
    };
    for (const auto& rc : cases) {
      if (!rc.lzma_too && c.code == COMP_LZMA) continue;
      for (size_t chunk : chunk_sizes) {
        SCOPED_TRACE(testing::Message()
                     << c.name << ", " << rc.name << ", chunk " << chunk);
        const auto r = decompress_with({c.support}, rc.stream, chunk);
        ASSERT_EQ(r.open_status, STATUS_OK) << r.message;
        EXPECT_EQ(r.compression, std::string(c.name) + "/none");
        EXPECT_EQ(r.status, STATUS_OK) << r.message;
        EXPECT_TRUE(r.data == rc.expected) << r.data.size() << " bytes";
      }
    }
  }
}

TEST(Bzip2XzRead, DamagedStreamsFailWithAMessage) {
  const std::string data = mixed_sample(300000, 8);
  for (const codec& c : codecs) {
    SCOPED_TRACE(c.name);
    const std::string good = compress_with(c.setter, data).sink.data;
    std::string flipped = good;
    // Flips a single bit in the middle of the stream and keeps its length, unlike the three
    // truncated cases.
    flipped[flipped.size() / 2] ^= 0x20;
    const std::string cases[] = {good.substr(0, good.size() / 2),
                                 good.substr(0, good.size() - 1),
                                 good.substr(0, 40), flipped};
    for (const std::string& stream : cases) {
      for (size_t chunk : {size_t{0}, size_t{1000}}) {
        SCOPED_TRACE(testing::Message()
                     << stream.size() << " bytes, chunk " << chunk);
        const auto r = decompress_with({c.support}, stream, chunk);
        // Damage in the first block already fails the open.
        if (r.open_status == STATUS_OK) {
          EXPECT_EQ(r.status, STATUS_FATAL);
        }
        // Required on both paths, whether the open failed or a later read did.
        EXPECT_NE(r.message, "");
        // What was decoded before a truncation must be a true beginning of the data. The flipped
        // stream is exempt, as wrong bytes may come out before the decoder notices.
        EXPECT_TRUE(r.data == data.substr(0, r.data.size()) ||
                    stream == flipped);
      }
    }
    // A read error is no end of stream.
    const auto r = decompress_with({c.support}, good, 0, good.size() / 2);
    // Reading breaks off halfway through a good stream. Taken for the end of input, this would
    // pass shortened data off as complete.
    EXPECT_TRUE(r.open_status != STATUS_OK || r.status == STATUS_FATAL);
    EXPECT_NE(r.message, "");
  }
}

TEST(Bzip2XzRead, Bids) {
  const std::string data = mixed_sample(5000);
  const std::string ours_lzma =
      compress_with(archive_write_set_compression_lzma, data).sink.data;
  const std::string ours_xz =
      compress_with(archive_write_set_compression_xz, data).sink.data;
  const std::string ours_bzip2 =
      compress_with(archive_write_set_compression_bzip2, data).sink.data;
  auto lzma_header = [](unsigned char props, uint32_t dict, bool unknown) {
    std::string h(1, static_cast<char>(props));
    // Writes the dictionary size with the lowest byte first: 1 << 16 becomes 00 00 01 00.
    for (int i = 0; i < 4; ++i) h += static_cast<char>(dict >> (8 * i));
    // The length 8 is given because the literal holds zero bytes, which would otherwise cut it
    // short. The known size it encodes is 16.
    h +=
        unknown ? std::string(8, '\xff') : std::string("\x10\0\0\0\0\0\0\0", 8);
    // The two extra bytes make 15 in all. They are needed because a stream of exactly 13 bytes
    // bids 0, as a case below shows.
    return h + "xx";
  };
  std::string too_big = ours_lzma;
  // 0xe1 is 225, the first value past the largest valid properties byte: (4 * 5 + 4) * 9 + 8 is
  // 224.
  too_big[0] = '\xe1';
  struct bid_case {
    const char* name;
    int (*support)(archive*);
    std::string stream;
    int bid;
  };
  // Among the lzma rows, an unknown size is worth 64 more than a known one (104 against 40), and
  // properties of 0x5d are worth 8 more than others (40 against 32). The 3 MiB dictionary is
  // accepted only along with an unknown size. The cut xz case has five of the six magic bytes, and
  // the last bzip2 case spoils only the final byte of the block magic.
  const bid_case cases[] = {
      {"our lzma", archive_read_support_compression_lzma, ours_lzma, 104},
      {"properties 0xe1", archive_read_support_compression_lzma, too_big, 0},
      {"lzma, known size", archive_read_support_compression_lzma,
       lzma_header(0x5d, 1u << 16, false), 40},
      {"lzma, other properties", archive_read_support_compression_lzma,
       lzma_header(0x40, 1u << 20, true), 96},
      {"lzma, plain properties", archive_read_support_compression_lzma,
       lzma_header(0x00, 1u << 12, false), 32},
      {"lzma, 3 MiB dictionary", archive_read_support_compression_lzma,
       lzma_header(0x5d, 3u << 20, true), 104},
      {"lzma, 3 MiB dictionary, known size",
       archive_read_support_compression_lzma,
       lzma_header(0x5d, 3u << 20, false), 0},
      {"lzma, 13 bytes", archive_read_support_compression_lzma,
       ours_lzma.substr(0, 13), 0},
      {"xz", archive_read_support_compression_xz, ours_xz, 48},
      {"xz magic cut", archive_read_support_compression_xz,
       ours_xz.substr(0, 5), 0},
      {"bzip2", archive_read_support_compression_bzip2, ours_bzip2, 77},
      {"empty bzip2 stream", archive_read_support_compression_bzip2,
       std::string("BZh9\x17\x72\x45\x38\x50\x90\0\0\0\0", 14), 77},
      {"bzip2 level 0", archive_read_support_compression_bzip2,
       "BZh0" + ours_bzip2.substr(4), 0},
      {"bzip2 without block magic", archive_read_support_compression_bzip2,
       "BZh91AY&SX" + ours_bzip2.substr(10), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test_support::filter_bid(c.support, c.stream), c.bid);
  }
}

TEST(Bzip2XzRead, AllDecompressorsPickTheRightOne) {
  const std::string data = mixed_sample(40000, 4);
  for (const codec& c : codecs) {
    SCOPED_TRACE(c.name);
    const std::string stream = compress_with(c.setter, data).sink.data;
    // With all decompressors registered at once, the bids alone choose the filter, so the reported
    // name shows which one won.
    const auto r =
        decompress_with({archive_read_support_compression_all}, stream, 777);
    EXPECT_EQ(r.compression, std::string(c.name) + "/none");
    EXPECT_EQ(r.status, STATUS_OK) << r.message;
    EXPECT_TRUE(r.data == data);
  }
}

// Puts listings in a fixed order, since the order of a directory's entries in an archive is not
// fixed. Each line keeps its newline so that the lines can simply be joined again; text after the
// last newline is dropped.
std::string sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos;
       start = nl + 1)
    lines.push_back(text.substr(start, nl + 1 - start));
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

// stowel -j/-J/--lzma against GNU tar in both directions.
TEST(Bzip2XzStowel, GnuTarReadsOurArchivesAndWeReadItsArchives) {
  if (!have_program("tar")) GTEST_SKIP() << "GNU tar not installed";
  temp_dir dir;
  // Builds a directory with a tiny text file and a 50000-byte file of zeros, which compresses very
  // well.
  ASSERT_EQ(
      run_shell("mkdir -p '" + dir.path() + "/src/d' && printf hello > '" +
                dir.path() + "/src/d/a.txt' && head -c 50000 /dev/zero > '" +
                dir.path() + "/src/d/zeros'")
          .exit_status,
      0);
  const std::string stowel = test_support::stowel_path();
  struct option_case {
    const char* ours;
    const char* tars;
    const char* program;
  };
  // Our -y is compared with tar's -j, since both stand for bzip2.
  const option_case cases[] = {{"-j", "-j", "bzip2"},
                               {"-y", "-j", "bzip2"},
                               {"-J", "-J", "xz"},
                               {"--lzma", "--lzma", "lzma"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ours);
    // Goes on to the next case rather than skipping the test, so one missing compressor does not
    // hide the others.
    if (!have_program(c.program)) continue;
    // The option is part of the file name, which keeps the archives of the different cases apart.
    const std::string ours = dir.file(std::string("ours") + c.ours);
    const std::string theirs = dir.file(std::string("theirs") + c.ours);
    const auto made = run_command(
        {stowel, "-c", c.ours, "-f", ours, "-C", dir.file("src"), "d"});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    const auto listed = run_command({"tar", c.tars, "-tf", ours});
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_EQ(sorted_lines(listed.out), "d/\nd/a.txt\nd/zeros\n");
    const auto content = run_command({"tar", c.tars, "-xOf", ours, "d/a.txt"});
    EXPECT_EQ(content.out, "hello");

    ASSERT_EQ(
        run_command({"tar", c.tars, "-cf", theirs, "-C", dir.file("src"), "d"})
            .exit_status,
        0);
    // No compression option is given here, so stowel has to recognise the compression from the
    // archive itself.
    const auto ours_list = run_command({stowel, "-tf", theirs});
    EXPECT_EQ(ours_list.exit_status, 0) << ours_list.err;
    EXPECT_EQ(sorted_lines(ours_list.out), "d/\nd/a.txt\nd/zeros\n");
    const auto ours_x = run_command({stowel, "-xOf", theirs, "d/a.txt"});
    EXPECT_EQ(ours_x.out, "hello");
  }
}

}  // namespace

namespace {

// pellam -o with each compression, read by GNU cpio through the peer's
// decompressor, and GNU cpio's archives compressed by the peers, read by
// pellam -it.
TEST(CompressionPellam, GnuCpioAndPellamReadEachOther) {
  if (!have_program("cpio")) GTEST_SKIP() << "GNU cpio not installed";
  temp_dir dir;
  ASSERT_TRUE(test_support::write_file(dir.file("f.txt"), mixed_sample(30000)));
  struct pellam_case {
    const char* option;
    std::vector<std::string> decompress;
    std::vector<std::string> compress;
  };
  const pellam_case cases[] = {
      {"-j", {"bzip2", "-dc"}, {"bzip2", "-c"}},
      {"-y", {"bzip2", "-dc"}, {"bzip2", "-c"}},
      {"-J", {"xz", "-dc"}, {"xz", "-c"}},
      {"--lzma", {"xz", "--format=lzma", "-dc"}, {"xz", "--format=lzma", "-c"}},
      {"-Z", {"uncompress", "-c"}, {"compress", "-c"}},
      {"-z", {"gzip", "-dc"}, {"gzip", "-c"}},
      {"--zstd", {"zstd", "-dcq"}, {"zstd", "-cq"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    // The first word of each command is its program, and both directions are needed for a case to
    // run.
    if (!have_program(c.decompress[0]) || !have_program(c.compress[0]))
      continue;
    test_support::command_options in_dir;
    // Both pellam -o and cpio -o take file names from standard input, relative to the working
    // directory, so this one set of options serves both.
    in_dir.cwd = dir.path();
    in_dir.input = "f.txt\n";
    // A regular file: its final block holds just the stream. (On standard
    // output the last block is padded with zeros, which xz refuses after an
    // lzma stream.)
    const std::string archive = dir.file(std::string("out") + c.option);
    const auto ours = run_command(
        {test_support::pellam_path(), "-o", c.option, "-F", archive}, in_dir);
    ASSERT_EQ(ours.exit_status, 0) << ours.err;
    // One options object carries each stage's output into the next: archive, decompressed archive,
    // listing, and then the same the other way round. Separate commands instead of a shell pipe
    // let each exit status be checked.
    test_support::command_options piped;
    piped.input = test_support::read_file(archive);
    const auto raw = run_command(c.decompress, piped);
    ASSERT_EQ(raw.exit_status, 0) << raw.err;
    piped.input = raw.out;
    const auto listed = run_command({"cpio", "-it", "--quiet"}, piped);
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_EQ(listed.out, "f.txt\n");

    // cpio writes a plain archive first and the peer compresses it in a step of its own, so pellam
    // is tested on a stream that none of our code produced.
    const auto made =
        run_command({"cpio", "-o", "-H", "newc", "--quiet"}, in_dir);
    ASSERT_EQ(made.exit_status, 0) << made.err;
    piped.input = made.out;
    const auto packed = run_command(c.compress, piped);
    ASSERT_EQ(packed.exit_status, 0) << packed.err;
    piped.input = packed.out;
    // Only -it is passed, so pellam must detect the compression as well as the archive format, and
    // from a pipe at that.
    const auto back = run_command({test_support::pellam_path(), "-it"}, piped);
    EXPECT_EQ(back.exit_status, 0) << back.err;
    EXPECT_EQ(back.out, "f.txt\n");
  }
}

}  // namespace
