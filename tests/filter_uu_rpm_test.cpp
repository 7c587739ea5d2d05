// The text and package wrappers: uuencoded and base64 bodies (made by
// sharutils' uuencode, inside mail messages) and RPM packages (made by a
// small generator here) unwrap to the archive inside, nested with gzip.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessera.h"

#include "archive_read_private.h"
#include "test_support.h"

using namespace tessera;

namespace {

using test_support::compress_with;
using test_support::decompress_with;
using test_support::have_program;
using test_support::mixed_sample;
using test_support::run_command;
using test_support::temp_dir;

// A gzip-compressed ustar archive of two files, made by stowel.
std::string gzip_tar(const temp_dir& dir) {
  // The 100000 random bytes barely compress, so the gzip stream stays long, and they differ on
  // each call. A test must therefore take its expected tar from the same stream it wraps, never
  // from a second call.
  EXPECT_EQ(test_support::run_shell("mkdir -p '" + dir.file("in") +
                                    "' && printf 'alpha\\n' > '" +
                                    dir.file("in/a.txt") +
                                    "' && head -c 100000 "
                                    "/dev/urandom > '" +
                                    dir.file("in/b.bin") + "'")
                .exit_status,
            0);
  // With -C the members are stored as bare a.txt and b.bin, the names the listings below expect.
  const auto made =
      run_command({test_support::stowel_path(), "-czf", dir.file("a.tgz"), "-C",
                   dir.file("in"), "a.txt", "b.bin"});
  EXPECT_EQ(made.exit_status, 0) << made.err;
  return test_support::read_file(dir.file("a.tgz"));
}

// Encodes through the peer program, with the data on its standard input. The lone name argument
// only goes into the begin line, and -m selects base64.
std::string uuencode(const std::string& data, bool base64) {
  test_support::command_options o;
  o.input = data;
  std::vector<std::string> argv = {"uuencode"};
  if (base64) argv.push_back("-m");
  argv.push_back("archive.tgz");
  const auto r = run_command(argv, o);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return r.out;
}

// Puts headers, blank lines and prose before the begin line and a signature after the end line, so
// the reader has to search for the body and leave the rest out.
std::string mail_around(const std::string& body) {
  return "From: someone@example.org\n"
         "Subject: the archive\n"
         "\n"
         "Here it is, as promised.\n\n" +
         body + "\n-- \nSomeone\n";
}

constexpr size_t chunk_sizes[] = {0, 1, 100, 4096};

TEST(UuRead, MailWithAnEncodedGzipTar) {
  if (!have_program("uuencode")) GTEST_SKIP() << "uuencode not installed";
  temp_dir dir;
  const std::string tgz = gzip_tar(dir);
  // The reference comes from the gzip filter alone, so the comparison below isolates what the uu
  // layer adds. The emptiness check keeps two empty results from counting as a match.
  const std::string tar =
      decompress_with({archive_read_support_compression_gzip}, tgz).data;
  ASSERT_FALSE(tar.empty());
  for (bool base64 : {false, true}) {
    const std::string mail = mail_around(uuencode(tgz, base64));
    for (size_t chunk : chunk_sizes) {
      SCOPED_TRACE(testing::Message()
                   << (base64 ? "base64" : "uuencode") << ", chunk " << chunk);
      const auto r =
          decompress_with({archive_read_support_compression_all}, mail, chunk);
      // The name lists the filters from the one nearest the archive back to the raw source: gzip
      // was inside, uu around it, and none stands for the plain input.
      EXPECT_EQ(r.compression, "gzip/uu/none");
      EXPECT_EQ(r.status, STATUS_OK) << r.message;
      EXPECT_TRUE(r.data == tar) << r.data.size() << " bytes";
    }
    // And stowel lists and extracts the archive from the mail.
    const std::string path = dir.file(base64 ? "mail-b64" : "mail-uu");
    ASSERT_TRUE(test_support::write_file(path, mail));
    const auto listed = run_command({test_support::stowel_path(), "-tf", path});
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_EQ(listed.out, "a.txt\nb.bin\n");
    const auto content =
        run_command({test_support::stowel_path(), "-xOf", path, "a.txt"});
    EXPECT_EQ(content.out, "alpha\n");
  }
}

// Hand-made bodies: what each encoding looks like is fixed by the format.
std::string uu_line(const std::string& bytes) {
  // The first character carries the number of decoded bytes: 45 gives 0x20 + 45 = 0x4d, 'M'.
  // Callers pass at most 45 bytes.
  std::string line(1, static_cast<char>(0x20 + bytes.size()));
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // A short last group is filled with zero bytes. The reader drops them by the count at the
    // start of the line.
    unsigned char b[3] = {0, 0, 0};
    for (size_t k = 0; k < 3 && i + k < bytes.size(); ++k)
      b[k] = static_cast<unsigned char>(bytes[i + k]);
    // Three bytes become four 6-bit values. "abc" (0x61 0x62 0x63) gives 24, 22, 9 and 35, which
    // plus 0x20 are '8', '6', ')' and 'C', so the whole line is "#86)C".
    const int v[4] = {b[0] >> 2, (b[0] & 3) << 4 | b[1] >> 4,
                      (b[1] & 15) << 2 | b[2] >> 6, b[2] & 63};
    // Zero is written as a backquote instead of a space, so no encoded line holds blanks.
    for (int x : v) line += static_cast<char>(x == 0 ? '`' : 0x20 + x);
  }
  return line;
}

// Cuts the data into lines of 45 bytes, so 200 bytes make four full lines and one of 20. Empty
// data still gives a begin line, a zero-length line and an end line.
std::string uu_body(const std::string& data, const std::string& eol = "\n") {
  std::string out = "begin 644 data.bin" + eol;
  for (size_t i = 0; i < data.size(); i += 45)
    out += uu_line(data.substr(i, 45)) + eol;
  // The lone backquote is a line whose count is zero, which closes the body before "end".
  return out + "`" + eol + "end" + eol;
}

// per_line has to be a multiple of 3, or padding would appear at the end of lines inside the body.
// The default 57 gives lines of 76 characters, and 3000 gives lines of 4000.
std::string base64_body(const std::string& data, size_t per_line = 57) {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "begin-base64 600 data.bin\n";
  for (size_t i = 0; i < data.size(); i += per_line) {
    const std::string part = data.substr(i, per_line);
    for (size_t k = 0; k < part.size(); k += 3) {
      uint32_t v = 0;
      // n input bytes give n + 1 characters and the rest is '='. For the single byte "a", v is
      // 0x610000, the first two values are 24 and 16, and the output is "YQ==".
      const size_t n = std::min<size_t>(3, part.size() - k);
      for (size_t j = 0; j < 3; ++j)
        v = v << 8 | (j < n ? static_cast<unsigned char>(part[k + j]) : 0);
      for (size_t j = 0; j < 4; ++j)
        out += j <= n ? alphabet[(v >> (18 - 6 * j)) & 63] : '=';
    }
    out += "\n";
  }
  return out + "====\n";
}

TEST(UuRead, Bids) {
  const std::string data = mixed_sample(200);
  struct bid_case {
    const char* name;
    std::string stream;
    int bid;
  };
  // A body on the first line bids 50, one after other text 30, and a single base64 line closed by
  // "====" 60; 30 bytes fit on one such line. Zero means the filter declines. In the last case 'M'
  // announces 45 bytes, which need 60 characters, but only three follow.
  const bid_case cases[] = {
      {"uuencode first", uu_body(data), 50},
      {"uuencode after text", "Hello\nthere\n" + uu_body(data), 30},
      {"base64, one line and ====", base64_body(data.substr(0, 30)), 60},
      {"base64, several lines", base64_body(data), 50},
      {"base64 after text", "x\n" + base64_body(data), 30},
      {"no begin line", "just some text\nand more\n", 0},
      {"begin line without a mode", "begin data.bin\n" + uu_line("abc") + "\n",
       0},
      {"begin line only", "begin 644 x\n", 0},
      {"binary before", std::string("\x01\x02\n", 3) + uu_body(data), 0},
      {"body line too short", "begin 644 x\nMabc\n`\nend\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        test_support::filter_bid(archive_read_support_compression_uu, c.stream),
        c.bid);
  }
}

TEST(UuRead, HandMadeBodies) {
  const std::string a = mixed_sample(5000, 1);
  const std::string big = mixed_sample(300000, 2);  // several output blocks
  std::string unterminated = base64_body(a);
  // Five characters are "====" and its LF, the sixth is the LF of the last body line.
  unterminated.resize(unterminated.size() - 6);  // no "====", no last LF
  struct body_case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // For two files in one text the expected data is a + a: the bodies are joined and the line
  // between them is dropped.
  const body_case cases[] = {
      {"uuencode", uu_body(a), a},
      {"CR LF line ends", uu_body(a, "\r\n"), a},
      {"base64", base64_body(a), a},
      {"base64, long lines", base64_body(big, 3000), big},
      {"two files in one text", uu_body(a) + "between\n" + base64_body(a),
       a + a},
      {"more than one output block", "text first\n" + uu_body(big), big},
      {"base64 cut before its end line", unterminated, a},
  };
  for (const auto& c : cases) {
    for (size_t chunk : chunk_sizes) {
      SCOPED_TRACE(testing::Message() << c.name << ", chunk " << chunk);
      const auto r =
          decompress_with({archive_read_support_compression_uu}, c.text, chunk);
      EXPECT_EQ(r.compression, "uu/none");
      EXPECT_EQ(r.status, STATUS_OK) << r.message;
      EXPECT_TRUE(r.data == c.expected)
          << r.data.size() << " bytes, expected " << c.expected.size();
    }
  }
}

TEST(UuRead, DamagedBodiesFail) {
  const std::string a = mixed_sample(3000, 3);
  std::string high_byte = uu_body(a);
  high_byte[200] = '\x80';
  std::string short_line = uu_body(a);
  // The third line: the bid checks only the first line of the body.
  const size_t third_end = short_line.find(
      '\n', short_line.find('\n', short_line.find('\n') + 1) + 1);
  // Ten characters go from the end of the second body line while its 'M' stays, so 50 characters
  // stand where the count calls for 60.
  short_line.replace(third_end - 10, 10, "");
  std::string bad_end = uu_body(a);
  bad_end.replace(bad_end.size() - 4, 3, "END");
  std::string bad_base64 = base64_body(a);
  bad_base64[200] = '*';  // past the first body line, which the bid checks
  const std::string cases[] = {high_byte, short_line, bad_end, bad_base64};
  for (const auto& text : cases) {
    for (size_t chunk : {size_t{0}, size_t{7}}) {
      SCOPED_TRACE(testing::Message()
                   << text.substr(0, 60) << ", chunk " << chunk);
      const auto r =
          decompress_with({archive_read_support_compression_uu}, text, chunk);
      // The damage may show while opening or only while reading, so either status will do, but the
      // message must be the same.
      EXPECT_TRUE(r.open_status == STATUS_FATAL || r.status == STATUS_FATAL);
      EXPECT_EQ(r.message, "Insufficient compressed data");
    }
  }
}

// ---- RPM

struct rpm_fields {
  int major = 3;
  int type = 0;                // binary
  int signature_padding = -1;  // zero bytes after the signature; -1: to 8
  bool has_signature = true;
};

// Most significant byte first, as the header's counts are stored: be32(37) gives 00 00 00 25.
std::string be32(uint32_t v) {
  std::string s;
  for (int i = 3; i >= 0; --i) s += static_cast<char>(v >> (8 * i));
  return s;
}

// A header section: its 16-byte intro, n index entries and d data bytes.
std::string rpm_header(uint32_t entries, uint32_t data_size) {
  std::string h = "\x8e\xad\xe8\x01";
  h += std::string(4, '\0');
  // These two counts are what gives the section its length: 16 + 16 * entries + data_size. The
  // signature below, with 3 entries and 37 data bytes, is 101 bytes long.
  h += be32(entries) + be32(data_size);
  for (uint32_t i = 0; i < entries; ++i)
    h += be32(1000 + i) + be32(6) + be32(i) + be32(1);  // tag type offset count
  h += std::string(data_size, 'd');
  return h;
}

// Lays out a 96-byte lead, the signature section with its zero padding, the main header section,
// then the payload directly after it.
std::string make_rpm(const std::string& payload, const rpm_fields& f = {}) {
  std::string lead = "\xed\xab\xee\xdb";
  lead += static_cast<char>(f.major);
  // Zero bytes are added as single characters or as strings with an explicit length, since a plain
  // literal would end at its first zero.
  lead += '\0';
  lead += '\0';
  lead += static_cast<char>(f.type);
  lead += std::string("\0\x01", 2);  // architecture
  std::string name = "tessera-test-1.0-1";
  // Fills the name field to its fixed 66 bytes, which the fields after it rely on for their
  // offsets.
  name.resize(66, '\0');
  lead += name;
  lead += std::string("\0\x01", 2);  // operating system
  lead += std::string("\0\x05", 2);  // signature type: a header
  lead += std::string(16, '\0');
  EXPECT_EQ(lead.size(), 96u);
  std::string out = lead;
  if (f.has_signature) {
    const std::string signature = rpm_header(3, 37);
    out += signature;
    // A signature of 101 bytes leaves 5 over a multiple of 8 and gets 3 zeros. The outer % 8 turns
    // a padding of 8 into none when the size already fits.
    const size_t pad = f.signature_padding >= 0
                           ? static_cast<size_t>(f.signature_padding)
                           : (8 - signature.size() % 8) % 8;
    out += std::string(pad, '\0');
  }
  out += rpm_header(5, 120);
  return out + payload;
}

TEST(RpmRead, PackagesUnwrapToTheirPayload) {
  temp_dir dir;
  const std::string tgz = gzip_tar(dir);
  const std::string tar =
      decompress_with({archive_read_support_compression_gzip}, tgz).data;
  for (int major : {3, 4}) {
    // Only 3 zeros would align this signature, yet every count from 0 to 7 must work: the reader
    // has to find the main header wherever the zeros stop.
    for (int pad = 0; pad < 8; ++pad) {
      rpm_fields f;
      f.major = major;
      f.signature_padding = pad;
      // Alternates between the two accepted types, 0 and 1.
      f.type = pad % 2;
      const std::string rpm = make_rpm(tgz, f);
      for (size_t chunk : {size_t{0}, size_t{1}, size_t{50}}) {
        SCOPED_TRACE(testing::Message() << "major " << major << ", padding "
                                        << pad << ", chunk " << chunk);
        const auto r =
            decompress_with({archive_read_support_compression_all}, rpm, chunk);
        EXPECT_EQ(r.compression, "gzip/rpm/none");
        EXPECT_EQ(r.status, STATUS_OK) << r.message;
        EXPECT_TRUE(r.data == tar);
      }
    }
  }
  // A payload that does not start with a header-like byte run is handed
  // out from its first byte.
  const std::string text = "plain payload, not compressed at all";
  const auto plain = decompress_with({archive_read_support_compression_rpm},
                                     make_rpm(text), 3);
  EXPECT_EQ(plain.compression, "rpm/none");
  EXPECT_EQ(plain.data, text);

  // stowel lists and extracts the package's archive.
  const std::string path = dir.file("pkg.rpm");
  ASSERT_TRUE(test_support::write_file(path, make_rpm(tgz)));
  if (have_program("7zz")) {
    // 7-Zip judges the generated package independently.
    const auto judged = run_command({"7zz", "l", path});
    EXPECT_EQ(judged.exit_status, 0) << judged.out << judged.err;
  }
  // The verbose listing has more than names on each line, so the names are searched for and the
  // text is not compared whole.
  const auto listed = run_command({test_support::stowel_path(), "-tvf", path});
  EXPECT_EQ(listed.exit_status, 0) << listed.err;
  EXPECT_NE(listed.out.find("a.txt"), std::string::npos);
  EXPECT_NE(listed.out.find("b.bin"), std::string::npos);
  const auto content =
      run_command({test_support::stowel_path(), "-xOf", path, "a.txt"});
  EXPECT_EQ(content.out, "alpha\n");
}

TEST(RpmRead, NotRecognisedOrDamaged) {
  const std::string payload = mixed_sample(2000);
  rpm_fields old_major;
  old_major.major = 2;
  rpm_fields bad_type;
  bad_type.type = 2;
  // A major of 2 or a type of 2 keeps the filter from bidding, so the package comes out unchanged,
  // lead included.
  for (const auto& f : {old_major, bad_type}) {
    const std::string rpm = make_rpm(payload, f);
    const auto r = decompress_with({archive_read_support_compression_rpm}, rpm);
    EXPECT_EQ(r.compression, "none");
    EXPECT_TRUE(r.data == rpm);
  }
  std::string garbled = make_rpm(payload);
  // Index 96 is the first byte after the lead, where the signature section's magic starts.
  garbled[96] = 'x';
  const std::string full = make_rpm(payload);
  struct damage_case {
    const char* name;
    std::string stream;
    std::string message;
  };
  // The full package has its signature at 96, padding at 197, main header at 200 and payload at
  // 416, so a cut at 400 loses the last 16 header bytes. Messages are compared whole, so their
  // spelling must match the library's.
  const damage_case cases[] = {
      {"no signature header",
       std::string("\xed\xab\xee\xdb\x03\0\0\0", 8) + std::string(88, 'L') +
           payload,
       "Unrecoginized rpm header"},
      {"garbled signature header", garbled, "Unrecoginized rpm header"},
      {"cut in the lead", full.substr(0, 50), "Truncated rpm header"},
      {"cut in the main header", full.substr(0, 400), "Truncated rpm header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r =
        decompress_with({archive_read_support_compression_rpm}, c.stream, 7);
    EXPECT_TRUE(r.open_status == STATUS_FATAL || r.status == STATUS_FATAL);
    EXPECT_EQ(r.message, c.message);
  }
}

}  // namespace
