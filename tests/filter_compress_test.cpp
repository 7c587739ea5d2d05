// compress (.Z) in both directions: our streams decode with uncompress and
// gzip, streams from compress and from a classic-style encoder written here
// (non-block mode, narrow widths, clear codes, group padding) decode with
// our reader, and invalid codes and headers fail with a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessera.h"

#include "archive_read_private.h"
#include "test_support.h"

using namespace tessera;

namespace {

using test_support::compress_options;
using test_support::compress_with;
using test_support::decompress_with;
using test_support::have_program;
using test_support::mixed_sample;
using test_support::run_command;
using test_support::temp_dir;

// A compress encoder in the classic shape, independent of the library's:
// a map for the dictionary, codes in groups of eight that a width change or
// a clear code pads to the group's end. `clear_at` emits a clear code once
// the input position reaches it (block mode only).
struct classic_encoder {
  // The low bits of the third header byte, and the ceiling for the dictionary: codes stop at (1 <<
  // max_bits) - 1.
  int max_bits = 16;
  // Sets the 0x80 flag in the header and reserves code 256 as the clear code, so the first
  // dictionary entry is 257 instead of 256.
  bool block_mode = true;
  // An input position, not a count of codes. With npos the test i >= clear_at in encode cannot
  // succeed, so no clear code is written.
  size_t clear_at = std::string::npos;

  std::string out;
  // Bits waiting to be written, least significant first. At most 7 are left over between calls, so
  // adding a code of up to 16 bits fits easily in 32.
  uint32_t acc = 0;
  int acc_bits = 0;
  // Bits written in the current group of eight codes. It goes back to 0 at the end of a group and
  // decides how much padding a width change needs.
  int group_bits = 0;
  int n_bits = 9;
  int max_code = 511;
  // The number the next dictionary entry will get. encode sets it before the first code, since it
  // depends on block_mode.
  int free_code = 0;

  // Writes one code at the current width, then decides whether the next code uses another width.
  // The check comes after the code is written, so the code that triggers the change, a clear code
  // included, still has the old width.
  void output(int code, bool is_clear) {
    acc |= static_cast<uint32_t>(code) << acc_bits;
    acc_bits += n_bits;
    while (acc_bits >= 8) {
      out += static_cast<char>(acc & 0xff);
      acc >>= 8;
      acc_bits -= 8;
    }
    group_bits += n_bits;
    // Eight codes of n_bits bits fill exactly n_bits bytes, for example 72 bits or 9 bytes at
    // width 9. At that point the accumulator is empty too.
    if (group_bits == 8 * n_bits) group_bits = 0;
    if (free_code > max_code || is_clear) {
      if (group_bits > 0) {
        // Whole bytes of this group already written. In non-block mode the 257th code is the first
        // of a new group: group_bits is 9 and acc_bits is 1, so 1 byte is out and 8 follow, the
        // first carrying the leftover bit and the others zero.
        const int written = (group_bits - acc_bits) / 8;
        for (int i = written; i < n_bits; ++i) {
          out += static_cast<char>(acc & 0xff);
          acc = 0;
        }
      }
      acc = 0;
      acc_bits = 0;
      group_bits = 0;
      if (is_clear) {
        n_bits = 9;
      } else {
        ++n_bits;
      }
      // At the widest setting the limit becomes 1 << max_bits, one more than the largest code.
      // encode stops free_code at that value, so it can no longer exceed max_code and the width
      // stays put. After a clear the limit is 511 again.
      max_code =
          n_bits >= max_bits && !is_clear ? 1 << max_bits : (1 << n_bits) - 1;
    }
  }

  // LZW: ent is the code of the longest match so far, and it is written when the next byte no
  // longer extends it. The width and bit counters are not reset here, so use a fresh encoder for
  // each stream.
  std::string encode(const std::string& in) {
    out = "\x1f\x9d";
    // For example 16 | 0x80 gives 0x90, and 12 bits without block mode gives 0x0c.
    out += static_cast<char>(max_bits | (block_mode ? 0x80 : 0));
    const int first = block_mode ? 257 : 256;
    free_code = first;
    max_code = 511;
    if (in.empty()) return out;
    // Maps a prefix code and the byte after it to the code of the longer string. Prefix codes fit
    // in 16 bits, so the shifted key needs at most 24.
    std::unordered_map<uint32_t, int> dict;
    int ent = static_cast<unsigned char>(in[0]);
    bool cleared = false;
    for (size_t i = 1; i < in.size(); ++i) {
      const int c = static_cast<unsigned char>(in[i]);
      const uint32_t key = static_cast<uint32_t>(ent) << 8 | c;
      auto it = dict.find(key);
      if (it != dict.end()) {
        ent = it->second;
        continue;
      }
      // Must come before free_code grows: output compares free_code as it was before this step's
      // entry, and that decides at which code the width changes.
      output(ent, false);
      ent = c;
      // A full dictionary is kept as it is; encoding goes on with the entries it has.
      if (free_code < (1 << max_bits)) dict[key] = free_code++;
      // Happens once, at the first code written at or after clear_at. The entry just added is
      // thrown away with the rest, while ent holds the single byte c, so the first code after the
      // clear is a plain byte that needs no dictionary.
      if (block_mode && !cleared && i >= clear_at) {
        cleared = true;
        dict.clear();
        free_code = first;
        output(256, true);
      }
    }
    // The last match is still pending when the input ends.
    output(ent, false);
    // Fewer than 8 bits can be left, so one byte with zero bits on top completes the stream.
    if (acc_bits > 0) out += static_cast<char>(acc & 0xff);
    return out;
  }
};

// The unit must not be empty, or the loop would not end. The result is cut to exactly n bytes,
// even in the middle of a unit.
std::string repeated(const std::string& unit, size_t n) {
  std::string s;
  while (s.size() < n) s += unit;
  s.resize(n);
  return s;
}

struct sample_case {
  const char* name;
  std::string data;
};

// The two repeated inputs make the encoder use an entry in the very next code after defining it,
// which a decoder must handle before its own entry is complete. The empty case must still give a
// valid header.
std::vector<sample_case> samples() {
  return {
      {"empty", ""},
      {"one byte", "x"},
      {"255 bytes", mixed_sample(255)},
      {"256 bytes", mixed_sample(256)},
      {"70000 bytes", mixed_sample(70000)},
      // Text then noise: the dictionary fills at 16 bits and the falling
      // ratio makes the writer clear it.
      {"1000000 bytes", mixed_sample(1000000)},
      {"ab repeated", repeated("ab", 100000)},
      {"one byte repeated", std::string(300000, 'z')},
      {"noise", test_support::random_bytes(400000, 9)},
  };
}

// The decoded result must not depend on how the input is cut up. Size 1 puts the header and every
// code across chunk edges, and 511 is no multiple of the code group sizes in bytes, except for
// none at widths 9 to 13.
constexpr size_t chunk_sizes[] = {0, 1, 511, 4096};

test_support::command_result run_with_input(std::vector<std::string> argv,
                                            const std::string& input) {
  test_support::command_options o;
  o.input = input;
  return run_command(argv, o);
}

TEST(CompressWrite, RoundTripsAndPeersDecode) {
  // Looked up once for all samples. A missing program drops its own check but leaves the round
  // trip through our reader in place.
  const bool has_uncompress = have_program("uncompress");
  const bool has_gzip = have_program("gzip");
  for (const auto& s : samples()) {
    SCOPED_TRACE(s.name);
    const auto r =
        compress_with(archive_write_set_compression_compress, s.data);
    ASSERT_EQ(r.open_status, STATUS_OK);
    ASSERT_EQ(r.close_status, STATUS_OK) << r.message;
    EXPECT_EQ(r.compression, "compress");
    EXPECT_EQ(r.uncompressed, static_cast<int64_t>(s.data.size()));
    ASSERT_GE(r.sink.data.size(), 3u);
    // 0x90 is the block mode flag 0x80 plus a maximum width of 16 bits. Even the empty input gets
    // these three bytes.
    EXPECT_EQ(r.sink.data.substr(0, 3), "\x1f\x9d\x90");
    const auto back = decompress_with(
        {archive_read_support_compression_compress}, r.sink.data, 4096);
    EXPECT_EQ(back.compression, "compress (.Z)/none");
    EXPECT_EQ(back.status, STATUS_OK) << back.message;
    EXPECT_TRUE(back.data == s.data) << back.data.size() << " bytes";
    if (has_uncompress) {
      const auto peer = run_with_input({"uncompress", "-c"}, r.sink.data);
      EXPECT_EQ(peer.exit_status, 0) << peer.err;
      EXPECT_TRUE(peer.out == s.data) << peer.out.size() << " bytes";
    }
    // The empty stream is just the header; it is judged by uncompress and by our reader, not by
    // gzip.
    if (has_gzip && !s.data.empty()) {
      const auto peer = run_with_input({"gzip", "-dc"}, r.sink.data);
      EXPECT_EQ(peer.exit_status, 0) << peer.err;
      EXPECT_TRUE(peer.out == s.data) << peer.out.size() << " bytes";
    }
  }
}

TEST(CompressWrite, BlockingPaddingAndLimits) {
  const std::string data = mixed_sample(50000);
  compress_options o;
  o.bytes_per_block = 512;
  o.bytes_in_last_block = -1;
  // Rounds the data itself up to whole blocks before compression: 50000 bytes become 98 blocks of
  // 512, or 50176 bytes.
  o.pad_uncompressed = true;
  const auto r = compress_with(archive_write_set_compression_compress, data, o);
  ASSERT_EQ(r.close_status, STATUS_OK) << r.message;
  for (size_t n : r.sink.calls) EXPECT_EQ(n, 512u);
  const auto back = decompress_with({archive_read_support_compression_compress},
                                    r.sink.data, 100);
  EXPECT_EQ(back.status, STATUS_OK) << back.message;
  // The data padded to whole blocks, then the zero bytes of the padded
  // final block, which decode as NUL bytes (the format has no end marker).
  ASSERT_GE(back.data.size(), 50176u);
  EXPECT_TRUE(back.data.substr(0, data.size()) == data);
  EXPECT_EQ(back.data.substr(data.size()),
            std::string(back.data.size() - data.size(), '\0'));

  // The header takes three bytes, and a block of exactly three is refused. The refusal comes at
  // open, before the sink has been called.
  compress_options tiny;
  tiny.bytes_per_block = 3;
  const auto refused =
      compress_with(archive_write_set_compression_compress, data, tiny);
  EXPECT_EQ(refused.open_status, STATUS_FATAL);
  EXPECT_EQ(refused.message, "Can't write Compress header as single block");
  EXPECT_TRUE(refused.sink.calls.empty());

  // One byte more than the refused size is enough, and the stream still decodes in full.
  compress_options smallest;
  smallest.bytes_per_block = 4;
  const auto four =
      compress_with(archive_write_set_compression_compress, data, smallest);
  EXPECT_EQ(four.close_status, STATUS_OK) << four.message;
  EXPECT_TRUE(decompress_with({archive_read_support_compression_compress},
                              four.sink.data)
                  .data == data);

  const auto thousand = compress_with(archive_write_set_compression_compress,
                                      std::string(1000, 'q'));
  // Counts the bytes handed in, not the much smaller compressed output.
  EXPECT_EQ(thousand.uncompressed, 1000);

  compress_options with_option;
  // This compressor does not take a compression level, so the option gives a warning.
  with_option.options = "compression-level=9";
  EXPECT_EQ(
      compress_with(archive_write_set_compression_compress, data, with_option)
          .option_status,
      STATUS_WARN);

  // The first block handed to the sink fails. The error must show up in the write and again in the
  // close, and the single recorded call proves that the close does not try the sink again.
  test_support::capture_sink failing;
  failing.fail_at_call = 0;
  const auto failed = compress_with(archive_write_set_compression_compress,
                                    mixed_sample(100000), {}, failing);
  EXPECT_EQ(failed.write_status, STATUS_FATAL);
  EXPECT_EQ(failed.close_status, STATUS_FATAL);
  EXPECT_EQ(failed.sink.calls.size(), 1u);
}

TEST(CompressRead, StreamsMadeByCompress) {
  if (!have_program("compress")) GTEST_SKIP() << "compress not installed";
  const std::string data = mixed_sample(600000, 12);
  // compress -b 9 writes streams that neither it nor gzip can read back.
  for (const char* bits : {"16", "12", "10"}) {
    SCOPED_TRACE(bits);
    // -f: compress refuses to write output that does not shrink otherwise.
    const auto made =
        run_with_input({"compress", "-f", "-c", "-b", bits}, data);
    ASSERT_EQ(made.exit_status, 0) << made.err;
    for (size_t chunk : chunk_sizes) {
      SCOPED_TRACE(chunk);
      // With every filter enabled, the reader has to pick compress from the stream's own bytes.
      const auto r = decompress_with({archive_read_support_compression_all},
                                     made.out, chunk);
      EXPECT_EQ(r.compression, "compress (.Z)/none");
      EXPECT_EQ(r.status, STATUS_OK) << r.message;
      EXPECT_TRUE(r.data == data) << r.data.size() << " bytes";
    }
  }
}

TEST(CompressRead, ClassicEncoderStreams) {
  // Long enough to pass through the widths up to 16 bits, with a repetitive tail that yields long
  // matches.
  const std::string data = mixed_sample(300000, 13) + repeated("ab", 20000);
  struct classic_case {
    const char* name;
    int max_bits;
    bool block_mode;
    size_t clear_at;
  };
  const classic_case cases[] = {
      // Without block mode 257 codes go out at 9 bits, so the group is cut
      // short and padded when the width grows.
      {"non-block mode, 16 bits", 16, false, std::string::npos},
      {"non-block mode, 12 bits", 12, false, std::string::npos},
      {"non-block mode, 10 bits", 10, false, std::string::npos},
      {"block mode, 16 bits", 16, true, std::string::npos},
      {"block mode, clear code at 9 bits", 16, true, 300},
      {"block mode, clear code at 13 bits", 16, true, 20000},
      {"block mode, clear code at 16 bits", 16, true, 250000},
      {"block mode, 10 bits, clear code", 10, true, 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new encoder for each case, because encode does not reset the width and the bit state left
    // by an earlier run.
    classic_encoder e;
    e.max_bits = c.max_bits;
    e.block_mode = c.block_mode;
    e.clear_at = c.clear_at;
    const std::string stream = e.encode(data);
    if (have_program("gzip")) {
      // gzip's decoder is the independent judge of the crafted stream.
      const auto peer = run_with_input({"gzip", "-dc"}, stream);
      EXPECT_EQ(peer.exit_status, 0) << peer.err;
      EXPECT_TRUE(peer.out == data) << peer.out.size() << " bytes";
    }
    for (size_t chunk : chunk_sizes) {
      SCOPED_TRACE(chunk);
      const auto r = decompress_with(
          {archive_read_support_compression_compress}, stream, chunk);
      EXPECT_EQ(r.status, STATUS_OK) << r.message;
      EXPECT_TRUE(r.data == data) << r.data.size() << " bytes";
    }
  }
}

TEST(CompressRead, InvalidStreamsFailWithAMessage) {
  // Nine-bit codes, least significant bit first.
  auto codes9 = [](std::string header, std::vector<int> codes) {
    uint32_t acc = 0;
    int bits = 0;
    for (int code : codes) {
      acc |= static_cast<uint32_t>(code) << bits;
      bits += 9;
      while (bits >= 8) {
        header += static_cast<char>(acc & 0xff);
        acc >>= 8;
        bits -= 8;
      }
    }
    // Flushes the last partial byte, zero-filled. For the codes 257 and 'a' the bytes are 01 c3
    // 00: the first holds the low 8 bits of 257, the second its top bit and the low 7 bits of 97,
    // the third the 2 bits left.
    if (bits > 0) header += static_cast<char>(acc);
    return header;
  };
  const std::string block = "\x1f\x9d\x90";
  struct invalid_case {
    const char* name;
    std::string stream;
    std::string message;
  };
  // After 'a' and 'b' the decoder knows 257 and could accept 258 as the entry being defined, but
  // not 300. In the clear case 'a', 256 and six zeros fill a group of eight, so 257 is the first
  // code after the clear, when the dictionary is empty. The width is the low five bits of the
  // third byte: 0x91 gives 17, 0x9f 31 and 0x88 8.
  const invalid_case cases[] = {
      {"code beyond the next free one", codes9(block, {'a', 'b', 300}),
       "Invalid compressed data"},
      {"a dictionary code first", codes9(block, {257, 'a'}),
       "Invalid compressed data"},
      {"a dictionary code after a clear",
       codes9(block, {'a', 256, 0, 0, 0, 0, 0, 0, 257}),
       "Invalid compressed data"},
      {"width 17 declared", "\x1f\x9d\x91" + std::string(100, 'x'),
       "Invalid compressed data: the header declares 17-bit codes, only 9 to "
       "16 are supported"},
      {"width 31 declared", "\x1f\x9d\x9f" + std::string(100, 'x'),
       "Invalid compressed data: the header declares 31-bit codes, only 9 to "
       "16 are supported"},
      {"width 8 declared", "\x1f\x9d\x88" + std::string(100, 'x'),
       "Invalid compressed data: the header declares 8-bit codes, only 9 to "
       "16 are supported"},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(testing::Message() << c.name << ", chunk " << chunk);
      const auto r = decompress_with(
          {archive_read_support_compression_compress}, c.stream, chunk);
      // The failure may show at open or at a later read, depending on how much is decoded while
      // opening. Both count, but the message must be the same.
      EXPECT_TRUE(r.open_status == STATUS_FATAL || r.status == STATUS_FATAL);
      EXPECT_EQ(r.message, c.message);
    }
  }
  // The two letters ab repeated use the code being defined right now.
  const std::string ab = codes9(block, {'a', 'b', 257, 259, 258, 260});
  const auto r =
      decompress_with({archive_read_support_compression_compress}, ab, 1);
  EXPECT_EQ(r.status, STATUS_OK) << r.message;
  EXPECT_EQ(r.data, "ababababaabab");
  // The format has no end marker: a stream cut at a code boundary ends
  // there, and a read error is still an error.
  const std::string good =
      compress_with(archive_write_set_compression_compress, mixed_sample(90000))
          .sink.data;
  // The source fails halfway through the stream. This must not be taken for the plain end of input
  // that finishes a compress stream.
  const auto failed = decompress_with(
      {archive_read_support_compression_compress}, good, 100, good.size() / 2);
  EXPECT_TRUE(failed.open_status != STATUS_OK || failed.status == STATUS_FATAL);
  EXPECT_NE(failed.message, "");
}

TEST(CompressStowel, GnuTarAndStowelReadEachOther) {
  if (!have_program("tar") || !have_program("compress"))
    GTEST_SKIP() << "GNU tar or compress not installed";
  temp_dir dir;
  const std::string body = mixed_sample(200000, 2);
  ASSERT_TRUE(test_support::write_file(dir.file("f.txt"), body));
  const std::string stowel = test_support::stowel_path();
  const auto made = run_command(
      {stowel, "-cZf", dir.file("ours.tar.Z"), "-C", dir.path(), "f.txt"});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  const auto theirs_read =
      run_command({"tar", "-xZOf", dir.file("ours.tar.Z"), "f.txt"});
  EXPECT_EQ(theirs_read.exit_status, 0) << theirs_read.err;
  EXPECT_TRUE(theirs_read.out == body);

  ASSERT_EQ(run_command({"tar", "-cZf", dir.file("theirs.tar.Z"), "-C",
                         dir.path(), "f.txt"})
                .exit_status,
            0);
  // No Z in the flags here: the compression has to be recognised from the file itself.
  const auto ours_read =
      run_command({stowel, "-xOf", dir.file("theirs.tar.Z"), "f.txt"});
  EXPECT_EQ(ours_read.exit_status, 0) << ours_read.err;
  EXPECT_TRUE(ours_read.out == body);
  const auto listed = run_command({stowel, "-tvf", dir.file("theirs.tar.Z")});
  EXPECT_NE(listed.out.find("f.txt"), std::string::npos);
}

}  // namespace
