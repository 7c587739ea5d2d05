/*
 * Checks the cpio reader through the public archive calls, on archives that test_support builds in
 * memory. Most tests describe members, turn them into bytes with cpio_archive or cpio_entry, and
 * pass the bytes to read_all, which returns the entries with their status, message and data plus
 * the status that ended the walk. The chunk argument repeats the same walk with small source
 * reads, so that headers and padding fall across read boundaries. Three tests drive the archive
 * handle themselves, because they need bodies left unread or only the result of the first header.
 * A handle opened that way has to be finished by the test.
 */
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

#include "test_support.h"

namespace {

using test_support::cpio_archive;
using test_support::cpio_entry;
using test_support::cpio_kind;
using test_support::cpio_member;
using test_support::memory_source;

using test_support::read_entry;
using test_support::read_result;

// The callback registers the cpio format, so the bytes are judged by the cpio bid. The chunk goes
// on to the source unchanged; the tests use 0 beside small sizes such as 1, 3 or 7.
read_result read_all(const std::string& bytes, size_t chunk = 0) {
  return test_support::read_archive(
      bytes, chunk, [](archive* a) { archive_read_support_format_cpio(a); });
}

// What ended the walk: the message of a failed data read, else the
// header's.
std::string first_failure(const read_result& r) {
  // Failures are negative, so a status of 0 or end of data passes. The entries are searched in
  // order, and the earliest failed body wins over the header error that follows from it.
  for (const auto& e : r.entries)
    if (e.data_status < 0) return e.message;
  return r.end_message;
}

// ---- Every variant, at read-ahead boundaries.

struct variant_case {
  cpio_kind kind;
  // The exact code archive_format must report, variant included, not just the cpio family.
  int format;
  const char* description;
};

// Combined with the four chunk sizes below, these five rows give 20 runs of the parameterised
// test.
constexpr variant_case variants[] = {
    {cpio_kind::bin_le, FMT_CPIO_BIN_LE, "cpio (little-endian binary)"},
    {cpio_kind::bin_be, FMT_CPIO_BIN_BE, "cpio (big-endian binary)"},
    {cpio_kind::odc, FMT_CPIO_ODC, "POSIX octet-oriented cpio"},
    {cpio_kind::newc, FMT_CPIO_NEWC, "ASCII cpio (SVR4 with no CRC)"},
    {cpio_kind::crc, FMT_CPIO_CRC, "ASCII cpio (SVR4 with CRC)"},
};

// The two SVR4 ASCII forms store device numbers as separate major and minor fields, while the
// other three hold one packed number. Both sample data and expectations depend on this split.
bool is_newc(cpio_kind k) {
  return k == cpio_kind::newc || k == cpio_kind::crc;
}

// Members whose name and body lengths cover every padding case of every
// variant: name sizes 2 to 8 and bodies of 0 to 5 bytes.
std::vector<cpio_member> sample_members(cpio_kind kind) {
  // Index 0 is a directory, 1 to 6 are regular files and 7 is a character device. The test refers
  // to 0 and 7 by number, so new members belong at the end.
  std::vector<cpio_member> m(8);
  m[0].name = "dir";
  m[0].mode = 040750;
  m[0].nlink = 2;
  m[0].ino = 10;
  // Ids and inode numbers stay below 65536, because the binary headers have just 16 bits for each
  // of them.
  m[0].uid = 1000;
  m[0].gid = 100;
  m[0].mtime = 1234567890;
  const char* names[] = {"a", "ab", "abc", "abcd", "abcde", "abcdef"};
  const char* bodies[] = {"", "1", "12", "123", "1234", "hello"};
  for (int i = 0; i < 6; ++i) {
    // With the prefix and the NUL the name sizes run from 6 to 11, which gives each remainder
    // modulo 4 for the newc padding and both parities for the binary forms.
    m[1 + i].name = std::string("dir/") + names[i];
    m[1 + i].body = bodies[i];
    // The inode numbers 10, 20 to 25 and 40 are distinct, and the link added later has 50. A
    // repeated number on one device could turn a member with several links into a hard link.
    m[1 + i].ino = 20 + i;
    m[1 + i].uid = 1000;
    m[1 + i].gid = 100;
    m[1 + i].mtime = 1000000000 + i;
  }
  m[7].name = "tty";
  m[7].mode = 020620;
  m[7].ino = 40;
  // The same two devices are written in the form the variant can store: 4,1 for the terminal and
  // 8,3 for the directory that holds it.
  if (is_newc(kind)) {
    m[7].rdevmajor = 4;
    m[7].rdevminor = 1;
    m[0].devmajor = 8;
    m[0].devminor = 3;
  } else {
    m[7].rdev = makedev(4, 1);
    m[0].dev = makedev(8, 3);
  }
  return m;
}

class ReadCpioVariants
    : public testing::TestWithParam<std::tuple<variant_case, size_t>> {};

// Compares each delivered entry with the member it was built from. A padding mistake of a single
// byte would make the next header unreadable, so reaching the trailer with the full count already
// proves the sizes.
TEST_P(ReadCpioVariants, FieldsBodiesAndPadding) {
  const auto [v, chunk] = GetParam();
  std::vector<cpio_member> members = sample_members(v.kind);
  // The symbolic link is appended last, which keeps indexes 0 and 7 valid. Its seven-byte target
  // needs one byte of newc padding before the trailer.
  cpio_member link;
  link.name = "link";
  link.mode = 0120777;
  link.body = "target!";
  link.ino = 50;
  members.push_back(link);
  const read_result r = read_all(cpio_archive(v.kind, members), chunk);

  ASSERT_EQ(r.end_status, STATUS_EOF) << r.end_message;
  // This has to be an ASSERT, since the loop and the checks after it index r.entries by member
  // position.
  ASSERT_EQ(r.entries.size(), members.size());
  EXPECT_EQ(r.format, v.format);
  EXPECT_EQ(r.format_name, v.description);
  for (size_t i = 0; i < members.size(); ++i) {
    SCOPED_TRACE(members[i].name);
    const read_entry& e = r.entries[i];
    EXPECT_EQ(e.status, STATUS_OK) << e.message;
    EXPECT_EQ(e.path, members[i].name);
    EXPECT_EQ(e.mode, members[i].mode);
    EXPECT_EQ(e.uid, members[i].uid);
    EXPECT_EQ(e.gid, members[i].gid);
    EXPECT_EQ(e.mtime, members[i].mtime);
    EXPECT_EQ(e.nlink, members[i].nlink);
    EXPECT_EQ(e.ino, members[i].ino);
    if ((members[i].mode & AE_IFMT) == AE_IFLNK) {
      // The body is the link target and is not delivered as data.
      EXPECT_EQ(e.symlink, "target!");
      EXPECT_EQ(e.data_status, 0);
      EXPECT_EQ(e.data, "");
    } else {
      EXPECT_EQ(e.data, members[i].body);
      EXPECT_EQ(e.size, static_cast<int64_t>(members[i].body.size()));
    }
  }
  // Here the split and the packed form must meet: whether the header held 8 and 3 or one number,
  // the entry reports makedev(8, 3).
  EXPECT_EQ(r.entries[0].dev, makedev(8, 3));
  EXPECT_EQ(r.entries[7].rdevmajor, 4u);
  EXPECT_EQ(r.entries[7].rdevminor, 1u);
}

INSTANTIATE_TEST_SUITE_P(All, ReadCpioVariants,
                         testing::Combine(testing::ValuesIn(variants),
                                          testing::Values(size_t{0}, size_t{1},
                                                          size_t{7},
                                                          size_t{511})));

// The little-endian binary filesize keeps its halves in big-endian order.
TEST(ReadCpio, BinaryLittleEndianSizeHalves) {
  cpio_member m;
  m.name = "big";
  // 65538 is 0x00010002, so the high half is 1 and the low half 2. Both halves are non-zero and
  // different, which makes a swap visible.
  m.body = std::string(65538, 'x');
  const std::string bytes = cpio_archive(cpio_kind::bin_le, {m});
  // The filesize follows eight 16-bit fields, the 4-byte mtime and the 2-byte name size, hence
  // offset 22. High half first, each half little-endian, gives 01 00 then 02 00.
  EXPECT_EQ(test_support::hex(bytes.substr(22, 4)), "01000200");
  const read_result r = read_all(bytes);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].size, 65538);
  EXPECT_EQ(r.entries[0].data.size(), 65538u);
}

// Sizes from 2 GiB up are whole sizes in the binary forms, not negative.
TEST(ReadCpio, BinarySizeAboveTwoGigabytesIsUnsigned) {
  cpio_member m;
  m.name = "huge";
  // Only the header claims this size; no body is built. Bit 31 is set, so a signed 32-bit reading
  // would give -2147483646 instead of 2147483650.
  m.filesize = 0x80000002;
  // cpio_entry adds no trailer, so the input stops right after the member and reading its data has
  // to fail.
  const read_result r = read_all(cpio_entry(cpio_kind::bin_be, m));
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].size, int64_t{0x80000002});
  EXPECT_EQ(r.end_status, STATUS_FATAL);
  EXPECT_EQ(first_failure(r), "Truncated cpio archive");
}

// ---- Resynchronisation.

struct resync_case {
  cpio_kind kind;
  // Placed directly behind the first member, where the reader expects the next header.
  std::string garbage;
};

// The bid looks for the magic number at the very start, so damage can only
// be met between members.
TEST(ReadCpio, GarbageBetweenAsciiMembersIsSkippedWithAWarning) {
  // Pieces of a magic number are the hard part: the scan must not jump
  // over a header that starts right after them. (Garbage that completes a
  // magic number with the header's own first digits is a header as far as
  // anyone can tell, so none of these does.)
  const resync_case cases[] = {
      {cpio_kind::newc, "x"},
      {cpio_kind::newc, "xx"},
      {cpio_kind::newc, "xyz"},
      {cpio_kind::newc, "wxyz"},
      {cpio_kind::newc, "vwxyz"},
      {cpio_kind::newc, "uvwxyz"},
      {cpio_kind::newc, "0707"},
      {cpio_kind::newc, "07070"},
      {cpio_kind::newc, "77777"},
      {cpio_kind::crc, "0000000"},
      {cpio_kind::odc, "x"},
      {cpio_kind::odc, "xx"},
      {cpio_kind::odc, "vwxyz"},
      {cpio_kind::odc, "07070"},
      {cpio_kind::odc, std::string(700, 'q')},
  };
  for (const resync_case& c : cases) {
    // With reads of 3 bytes the six-character magic number never arrives in one piece, so the scan
    // has to look across read boundaries.
    for (const size_t chunk : {size_t{0}, size_t{3}}) {
      SCOPED_TRACE(std::to_string(c.garbage.size()) + " bytes of " +
                   c.garbage.substr(0, 8) + ", chunk " + std::to_string(chunk));
      cpio_member a;
      a.name = "first";
      a.body = "one";
      cpio_member b;
      b.name = "second";
      b.body = "two";
      cpio_member d;
      d.name = "third";
      d.body = "three";
      // Layout: first, garbage, second, third, trailer. The trailer comes from cpio_archive, while
      // the two single entries have none.
      const std::string bytes = cpio_entry(c.kind, a) + c.garbage +
                                cpio_entry(c.kind, b) +
                                cpio_archive(c.kind, {d});
      const read_result r = read_all(bytes, chunk);
      ASSERT_EQ(r.end_status, STATUS_EOF) << r.end_message;
      ASSERT_EQ(r.entries.size(), 3u);
      EXPECT_EQ(r.entries[0].status, STATUS_OK);
      // The warning belongs to the entry found after the gap, and its count must be exact: 700
      // letters must give "Skipped 700 bytes". A count that is too high would mean a header was
      // jumped over.
      EXPECT_EQ(r.entries[1].status, STATUS_WARN);
      EXPECT_EQ(r.entries[1].message, "Skipped " +
                                          std::to_string(c.garbage.size()) +
                                          " bytes before finding valid header");
      EXPECT_EQ(r.entries[2].status, STATUS_OK);
      // The third entry follows without a gap, so the old warning text must not still be attached
      // to it.
      EXPECT_EQ(r.entries[2].message.find("Skipped"), std::string::npos);
      EXPECT_EQ(r.entries[0].data, "one");
      EXPECT_EQ(r.entries[1].data, "two");
      EXPECT_EQ(r.entries[2].data, "three");
    }
  }
}

// The scan can land on the trailer as well as on a member. The trailer is then still the end: no
// entry carries the skip warning, and the walk ends with STATUS_EOF.
TEST(ReadCpio, GarbageBeforeTheTrailerStillEndsTheArchive) {
  cpio_member a;
  a.name = "a";
  cpio_member t;
  t.name = "TRAILER!!!";
  t.mode = 0;
  const read_result r = read_all(cpio_entry(cpio_kind::newc, a) + "junk" +
                                 cpio_entry(cpio_kind::newc, t));
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.end_status, STATUS_EOF);
}

// ---- Links and the end of the archive.

TEST(ReadCpio, HardLinksArePairedByDeviceAndInode) {
  // The mode defaults to a regular file, so only the directory row has to spell it out. Each
  // member, links included, gets a body of its own.
  auto file = [](const char* name, uint64_t ino, unsigned nlink, uint64_t dev,
                 uint32_t mode = 0100644) {
    cpio_member m;
    m.name = name;
    m.ino = ino;
    m.nlink = nlink;
    m.dev = dev;
    m.mode = mode;
    m.body = "data";
    return m;
  };
  const std::vector<cpio_member> members = {
      file("one", 7, 3, 1),          file("two", 7, 3, 1),
      file("other-device", 7, 3, 2), file("three", 7, 3, 1),
      file("four", 7, 3, 1),  // the three links were all seen
      file("single", 8, 1, 1),       file("single-again", 8, 1, 1),
      file("dir", 9, 2, 1, 040755),  file("not-a-link-to-dir", 9, 2, 1),
  };
  const read_result r = read_all(cpio_archive(cpio_kind::odc, members));
  ASSERT_EQ(r.entries.size(), members.size());
  // "two" and "three" point to "one". "other-device" differs in device, "four" comes after the
  // announced three links were used up, the "single" pair has a link count of 1, and a directory
  // is never a link target.
  const char* expected[] = {"", "one", "", "one", "", "", "", "", ""};
  for (size_t i = 0; i < members.size(); ++i) {
    SCOPED_TRACE(members[i].name);
    EXPECT_EQ(r.entries[i].hardlink, expected[i]);
    // A link keeps its own body.
    EXPECT_EQ(r.entries[i].data, "data");
  }
}

TEST(ReadCpio, NewcLinksUseTheSplitDeviceNumber) {
  cpio_member a;
  a.name = "a";
  a.ino = 5;
  a.nlink = 2;
  a.devmajor = 8;
  a.devminor = 1;
  // b and c are copies of a and keep inode 5 and a link count of 2. Only b changes its minor
  // number, so c must pair with a and skip the b in between.
  cpio_member b = a;
  b.name = "b";
  b.devminor = 2;
  cpio_member c = a;
  c.name = "c";
  c.body = "shared";
  const read_result r = read_all(cpio_archive(cpio_kind::newc, {a, b, c}));
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[1].hardlink, "");
  EXPECT_EQ(r.entries[2].hardlink, "a");
  EXPECT_EQ(r.entries[2].data, "shared");
}

TEST(ReadCpio, OnlyAnEntryNamedTrailerEndsTheArchive) {
  cpio_member link;
  link.name = "link";
  link.mode = 0120777;
  link.body = "TRAILER!!!";
  cpio_member after;
  after.name = "after";
  cpio_member odd;  // the name with something behind its NUL is not it
  // The length 12 is needed, because a plain literal would end at the NUL. The path still reads as
  // the trailer name, since it is compared as a C string, but the stored name is longer.
  odd.name = std::string("TRAILER!!!\0x", 12);
  const read_result r =
      read_all(cpio_archive(cpio_kind::newc, {link, odd, after}));
  ASSERT_EQ(r.end_status, STATUS_EOF);
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0].symlink, "TRAILER!!!");
  EXPECT_EQ(r.entries[1].path, "TRAILER!!!");
  EXPECT_EQ(r.entries[2].path, "after");
}

// Skipping an unread body seeks when the source can.
TEST(ReadCpio, UnreadBodiesAreSkipped) {
  cpio_member big;
  big.name = "big";
  big.body = std::string(1 << 20, 'b');
  cpio_member small;
  small.name = "small";
  const std::string bytes = cpio_archive(cpio_kind::newc, {big, small});
  archive* a = archive_read_new();
  archive_read_support_format_cpio(a);
  memory_source src(bytes, 4096);
  src.with_skip();
  ASSERT_EQ(src.open(a), STATUS_OK);
  archive_entry* e = nullptr;
  ASSERT_EQ(archive_read_next_header(a, &e), STATUS_OK);
  ASSERT_EQ(archive_read_next_header(a, &e), STATUS_OK);
  EXPECT_STREQ(archive_entry_pathname(e), "small");
  EXPECT_EQ(archive_read_next_header(a, &e), STATUS_EOF);
  // Reading the body instead of seeking would take over 1048576 bytes. The limit of 65536 leaves
  // room for headers and read-ahead in 4096-byte reads.
  EXPECT_LT(src.bytes_read(), size_t{64 * 1024});
  archive_read_finish(a);
}

// ---- Hostile headers.

struct hostile_case {
  const char* label;
  std::string bytes;
  // Tells a damaged header (0) from a good header whose body or successor is damaged (1).
  size_t entries;  // delivered before the failure
  const char* message;
};

std::vector<hostile_case> hostile_cases() {
  cpio_member ok;
  ok.name = "ok";
  ok.body = "fine";
  std::vector<hostile_case> cases;
  // A valid odc header has 76 characters, so the 40 kept below end inside it.
  const std::string odc = cpio_archive(cpio_kind::odc, {ok});
  cases.push_back(
      {"header cut short", odc.substr(0, 40), 0, "Truncated cpio archive"});
  cases.push_back({"no trailer", cpio_entry(cpio_kind::odc, ok), 1,
                   "Truncated cpio archive"});
  {
    cpio_member m = ok;
    // The 110-byte header and a 50-byte name need 160 bytes, but the input is cut to at most 120.
    m.namesize = 50;
    cases.push_back({"name beyond the input",
                     cpio_entry(cpio_kind::newc, m).substr(0, 120), 0,
                     "Truncated cpio archive"});
  }
  {
    cpio_member m = ok;
    // The header itself is intact, so the entry is delivered and the failure shows when its data
    // is read.
    m.filesize = 100;
    cases.push_back({"body cut short", cpio_entry(cpio_kind::newc, m), 1,
                     "Truncated cpio archive"});
  }
  {
    cpio_member m = ok;
    m.name_has_nul = false;
    cases.push_back({"name without NUL", cpio_archive(cpio_kind::odc, {m}), 0,
                     "Rejecting malformed cpio archive: name is not "
                     "NUL-terminated"});
  }
  {
    cpio_member m = ok;
    m.namesize = 0;
    cases.push_back({"empty name", cpio_archive(cpio_kind::bin_le, {m}), 0,
                     "Rejecting malformed cpio archive: empty name"});
  }
  {
    cpio_member m = ok;
    // The expected message speaks of length, not of truncation: the size has to be refused before
    // the reader tries to collect that many bytes.
    m.namesize = 0xffffffff;
    cases.push_back({"4 GiB name", cpio_archive(cpio_kind::newc, {m}), 0,
                     "Rejecting malformed cpio archive: name too long"});
  }
  {
    cpio_member m;
    m.name = "link";
    m.mode = 0120777;
    // The target is read together with the header, so an absurd size costs the entry itself and
    // the count stays 0.
    m.filesize = 0x7fffffff;
    cases.push_back({"2 GiB link target", cpio_archive(cpio_kind::newc, {m}), 0,
                     "Rejecting malformed cpio archive: symbolic link target "
                     "too long"});
  }
  {
    cpio_member m;
    m.name = "link";
    m.mode = 0120777;
    // Small enough to pass the length limit of the case above, so here the missing bytes are what
    // is reported.
    m.filesize = 4000;
    cases.push_back({"link target beyond the input",
                     cpio_entry(cpio_kind::odc, m), 0,
                     "Truncated cpio archive"});
  }
  // The binary forms do not search for the next header as the ASCII forms do. Damage between
  // members ends the walk at once.
  cases.push_back({"garbage between binary members",
                   cpio_entry(cpio_kind::bin_be, ok) + "garbage!" +
                       cpio_archive(cpio_kind::bin_be, {ok}),
                   1, "Bad magic in binary cpio header"});
  // The ASCII scan finds no magic number in 5000 bytes and must stop at the end of the input.
  cases.push_back({"nothing but garbage after a header",
                   cpio_entry(cpio_kind::newc, ok) + std::string(5000, 'z'), 1,
                   "Truncated cpio archive"});
  {
    cpio_member m = ok;
    // The trailer is present but lies within the claimed body, so it counts as data and the body
    // then runs out.
    m.filesize = 0xffffffff;
    cases.push_back({"4 GiB body in a small archive",
                     cpio_archive(cpio_kind::newc, {m}), 1,
                     "Truncated cpio archive"});
  }
  return cases;
}

TEST(ReadCpio, HostileHeadersFailWithAMessage) {
  for (const hostile_case& c : hostile_cases()) {
    // A chunk of 1 makes the input end in a separate read for each byte, and 64 is shorter than an
    // odc or newc header.
    for (const size_t chunk : {size_t{0}, size_t{1}, size_t{64}}) {
      SCOPED_TRACE(std::string(c.label) + ", chunk " + std::to_string(chunk));
      const read_result r = read_all(c.bytes, chunk);
      EXPECT_EQ(r.entries.size(), c.entries);
      EXPECT_EQ(r.end_status, STATUS_FATAL);
      EXPECT_EQ(first_failure(r), c.message);
    }
  }
}

// A seekable source skips an unread body too large for the input; the
// truncation is still reported.
TEST(ReadCpio, SkippingPastTheEndFails) {
  cpio_member m;
  m.name = "claims-a-lot";
  m.filesize = 0xfffffff0;
  const std::string bytes = cpio_archive(cpio_kind::newc, {m});
  archive* a = archive_read_new();
  archive_read_support_format_cpio(a);
  memory_source src(bytes);
  src.with_skip();
  ASSERT_EQ(src.open(a), STATUS_OK);
  archive_entry* e = nullptr;
  ASSERT_EQ(archive_read_next_header(a, &e), STATUS_OK);
  EXPECT_EQ(archive_read_next_header(a, &e), STATUS_FATAL);
  EXPECT_NE(std::string(archive_error_string(a)).find("Truncated input file"),
            std::string::npos);
  archive_read_finish(a);
}

// The bid needs the first six bytes and names the variant.
TEST(ReadCpio, BidsOnTheMagicNumber) {
  // Archives without members consist of the trailer alone, so a recognised input ends at the first
  // header call. The refused inputs are a near miss of the magic number, one that is a byte short,
  // and zeros.
  struct bid_case {
    std::string bytes;
    bool is_cpio;
  };
  const bid_case cases[] = {
      {cpio_archive(cpio_kind::odc, {}), true},
      {cpio_archive(cpio_kind::crc, {}), true},
      {cpio_archive(cpio_kind::bin_le, {}), true},
      {"070703" + std::string(200, '0'), false},
      {"07070", false},
      {std::string(512, '\0'), false},
  };
  for (const bid_case& c : cases) {
    SCOPED_TRACE(test_support::hex(c.bytes.substr(0, 6)));
    archive* a = archive_read_new();
    archive_read_support_format_cpio(a);
    memory_source src(c.bytes);
    ASSERT_EQ(src.open(a), STATUS_OK);
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a, &e);
    if (c.is_cpio) {
      EXPECT_EQ(r, STATUS_EOF) << archive_error_string(a);
      // The mask removes the variant bits, so one comparison serves odc, crc and binary.
      EXPECT_EQ(archive_format(a) & FMT_FAMILY_MASK, FMT_CPIO);
    } else {
      EXPECT_EQ(r, STATUS_FATAL);
    }
    archive_read_finish(a);
  }
}

}  // namespace
