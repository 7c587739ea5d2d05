// The zip reader over hand-made archives: record layouts, extra fields, data
// descriptors in their variants, damage of every kind, executable stubs and
// chunk boundaries anywhere.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

#include "test_support.h"

namespace {

using test_support::le16;
using test_support::le32;
using test_support::le64;
using test_support::memory_source;
using test_support::zip_crc32;
using test_support::zip_descriptor;
using test_support::zip_end_record;
using test_support::zip_entry;
using test_support::zip_extra_block;
using test_support::zip_local_fields;
using test_support::zip_local_header;
using test_support::zip_raw_deflate;

// General-purpose flag bit 3 of a zip local header: the CRC and the sizes come after the data, in
// a descriptor.
constexpr uint16_t bit3 = 0x0008;

// One entry as the reader reported it. The strings are copies, so tests can compare them after the
// archive handle is finished.
struct zip_item {
  int status = 0;  // of the header
  std::string header_error;
  std::string path;
  mode_t mode = 0;
  // Kept apart from size because 0 is also a real size: "dir/" has a known size of 0, while
  // "empty-pipe" has none announced.
  bool has_size = false;
  int64_t size = 0;
  int64_t mtime = 0, atime = 0, ctime = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string format;
  std::string data;
  // Stays 0 when the data was not asked for.
  int data_status = 0;  // the status that ended the data
  std::string data_error;
};

struct zip_result {
  std::vector<zip_item> items;
  // The status that ended the header loop, STATUS_EOF for an intact archive. It keeps its initial
  // 0 when the loop stopped at fatal entry data instead, so such a failure has to be looked up in
  // the last item.
  int final_status = 0;
  std::string final_error;
};

// Reads every entry (its data too, unless `read_data` is false) until the
// end or the first failure.
zip_result read_zip_with(archive* a, bool read_data) {
  zip_result out;
  // The bound keeps a reader that never reports an end from hanging the test. The largest archive
  // here has 12 entries.
  for (int guard = 0; guard < 100; ++guard) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a, &e);
    // A header with a warning still describes an entry, so it is recorded like a good one. Any
    // other status, the normal end included, finishes the loop.
    if (r != STATUS_OK && r != STATUS_WARN) {
      out.final_status = r;
      const char* msg = archive_error_string(a);
      out.final_error = msg != nullptr ? msg : "";
      break;
    }
    zip_item it;
    it.status = r;
    if (r == STATUS_WARN) it.header_error = archive_error_string(a);
    const char* path = archive_entry_pathname(e);
    // A null name is recorded as "", because building a std::string from a null pointer is
    // undefined.
    it.path = path != nullptr ? path : "";
    it.mode = archive_entry_mode(e);
    it.has_size = archive_entry_size_is_set(e);
    it.size = archive_entry_size(e);
    it.mtime = archive_entry_mtime(e);
    it.atime = archive_entry_atime(e);
    it.ctime = archive_entry_ctime(e);
    it.uid = archive_entry_uid(e);
    it.gid = archive_entry_gid(e);
    // Asked again for each entry because the text follows the entry: one archive gives "ZIP 2.0
    // (deflation)" and then "ZIP 4.5 (deflation)".
    it.format = archive_format_name(a);
    if (read_data) {
      for (;;) {
        const void* p = nullptr;
        size_t n = 0;
        int64_t offset = 0;
        const int d = archive_read_data_block(a, &p, &n, &offset);
        // The last bytes may arrive together with the end status, so they are kept in that case
        // too. n is reset to 0 for each call, so an end without data appends nothing.
        if (d == STATUS_OK || (d == STATUS_EOF && n > 0)) {
          // Blocks must join without a gap or an overlap: each one has to start exactly where the
          // bytes gathered so far end.
          EXPECT_EQ(offset, static_cast<int64_t>(it.data.size()));
          it.data.append(static_cast<const char*>(p), n);
        }
        // A warning ends the data as well, since that is how a failed CRC or size check arrives.
        // The outer loop then still asks for the next header.
        if (d != STATUS_OK) {
          it.data_status = d;
          if (d != STATUS_EOF) it.data_error = archive_error_string(a);
          break;
        }
      }
    }
    out.items.push_back(it);
    // The damaged item is pushed first so that tests can inspect its status and message. No
    // further header is requested after a fatal error.
    if (it.data_status == STATUS_FATAL) break;
  }
  return out;
}

// Reads an archive held in memory through a fresh handle, with all formats enabled so that format
// detection is exercised too. A chunk of 0 hands the input over whole. With read_data false no
// data is requested, so each next-header call has to get past the previous body by itself.
zip_result read_zip(const std::string& bytes, size_t chunk = 0,
                    bool read_data = true) {
  archive* a = archive_read_new();
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and so cannot be used
  // in a function that returns one.
  EXPECT_EQ(archive_read_support_format_all(a), STATUS_OK);
  memory_source src(bytes, chunk);
  // Skipping seeks where the source can.
  if (!read_data) src.with_skip();
  // Opening is expected to succeed even for input that no format accepts. Such input shows up as
  // the final status of the first header request, which is what the refused stubs below rely on.
  EXPECT_EQ(src.open(a), STATUS_OK);
  zip_result r = read_zip_with(a, read_data);
  archive_read_finish(a);
  return r;
}

// A local header whose sizes follow the data: 0 in the header, or with
// `zip64` the ZIP64 markers and a ZIP64 field of zeros.
zip_local_fields header_before_descriptor(const std::string& name,
                                          uint16_t method, bool zip64) {
  zip_local_fields f;
  f.flags = bit3;
  f.method = method;
  f.name = name;
  if (zip64) {
    // Version 45 stands for 4.5, the version that brought ZIP64, and it appears in the expected
    // format name.
    f.version = 45;
    // All ones in a 32-bit size field means that the real value is in the ZIP64 extra field. That
    // field holds the uncompressed and then the compressed size, 8 bytes each, and both are zero
    // here because they are not known yet.
    f.packed = f.unpacked = 0xffffffffu;
    f.extra = zip_extra_block(0x0001, le64(0) + le64(0));
  }
  return f;
}

// A deflated entry whose CRC and sizes follow the data.
std::string deflated_with_descriptor(const std::string& name,
                                     const std::string& data,
                                     bool zip64 = false,
                                     bool signature = true) {
  // The descriptor needs the compressed length, so the body is built before the record is put
  // together.
  const std::string body = zip_raw_deflate(data);
  return zip_local_header(header_before_descriptor(name, 8, zip64)) + body +
         zip_descriptor(zip_crc32(data), body.size(), data.size(), zip64,
                        signature);
}

// A stored entry written to a pipe: sizes 0 in the header, the real ones
// only in the descriptor.
std::string stored_length_at_end(const std::string& name,
                                 const std::string& data, bool zip64 = false) {
  // Nothing but the descriptor marks where a stored body ends, so the reader has to recognise one
  // whose sizes agree with the bytes passed so far.
  return zip_local_header(header_before_descriptor(name, 0, zip64)) + data +
         zip_descriptor(zip_crc32(data), data.size(), data.size(), zip64);
}

// A stored entry as this library writes it: the length in the header, the
// CRC in a descriptor.
std::string stored_with_descriptor(const std::string& name,
                                   const std::string& data) {
  zip_local_fields f;
  f.flags = bit3;
  f.name = name;
  // The length is in the header, yet with bit 3 set the entry is still expected to report no size;
  // see "ours.bin" in EveryEntryShapeReadsBack.
  f.packed = f.unpacked = static_cast<uint32_t>(data.size());
  return zip_local_header(f) + data +
         zip_descriptor(zip_crc32(data), data.size(), data.size());
}

// 28890 bytes of repetitive text that deflates well: 3000 lines of 6 fixed characters plus 10890
// digits.
const std::string text_data = [] {
  std::string s;
  for (int i = 0; i < 3000; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}();
// Random bytes hardly compress, so a deflated copy stays about as long as the original, and 70000
// bytes is well over deflate's 32 KiB window.
const std::string random_data = test_support::random_bytes(70000, 5);

// A fake descriptor signature inside stored data, with sizes that do not
// match where it stands.
const std::string tricky_data =
    "ab" + std::string("PK\x07\x08", 4) + le32(0) + le32(3) + le32(3) + "cd";

// Every shape of entry the reader handles, read whole and in chunks.
class ZipChunks : public testing::TestWithParam<size_t> {};

// Reads one archive with every shape in a row, so an entry whose end is misjudged also spoils the
// ones after it. Two kinds of source are tried, and the memory source then gets another pass in
// which the data is skipped.
TEST_P(ZipChunks, EveryEntryShapeReadsBack) {
  // In "tricky" the fake signature stands after 2 bytes of data but claims 3. Only the real
  // descriptor, which claims 20 after 20 bytes, may end the entry.
  const std::string zip =
      zip_entry("stored.txt", "hello\n") +
      zip_entry("deflated.txt", text_data, 8) +
      deflated_with_descriptor("desc.bin", random_data) +
      deflated_with_descriptor("nosig.txt", text_data, false, false) +
      deflated_with_descriptor("zip64.txt", text_data, true) +
      stored_length_at_end("pipe.bin", random_data) +
      stored_length_at_end("tricky", tricky_data) +
      stored_length_at_end("empty-pipe", "") +
      stored_length_at_end("pipe64", "sixty-four", true) +
      stored_with_descriptor("ours.bin", random_data) + zip_entry("dir/", "") +
      zip_entry("", "unnamed") + zip_end_record();
  for (bool refill : {false, true}) {
    SCOPED_TRACE(refill ? "refilling source" : "memory source");
    zip_result r;
    if (refill) {
      // Parameter 0, the whole input at once, is run with the memory source only.
      if (GetParam() == 0) continue;
      archive* a = archive_read_new();
      archive_read_support_format_all(a);
      test_support::refilling_source src(zip, GetParam());
      ASSERT_EQ(src.open(a), STATUS_OK);
      r = read_zip_with(a, true);
      archive_read_finish(a);
    } else {
      r = read_zip(zip, GetParam());
    }
    EXPECT_EQ(r.final_status, STATUS_EOF) << r.final_error;
    // What one entry must look like. has_size is false for exactly the entries written with bit 3,
    // whether or not their header held a length.
    struct want {
      const char* path;
      mode_t mode;
      std::string data;
      bool has_size;
      const char* format;
    };
    // In the order of the archive above. A local header stores no permissions, so 0777 is expected
    // throughout, and the trailing slash alone makes "dir/" a directory.
    const want wants[] = {
        {"stored.txt", 0100777, "hello\n", true, "ZIP 2.0 (uncompressed)"},
        {"deflated.txt", 0100777, text_data, true, "ZIP 2.0 (deflation)"},
        {"desc.bin", 0100777, random_data, false, "ZIP 2.0 (deflation)"},
        {"nosig.txt", 0100777, text_data, false, "ZIP 2.0 (deflation)"},
        {"zip64.txt", 0100777, text_data, false, "ZIP 4.5 (deflation)"},
        {"pipe.bin", 0100777, random_data, false, "ZIP 2.0 (uncompressed)"},
        {"tricky", 0100777, tricky_data, false, "ZIP 2.0 (uncompressed)"},
        {"empty-pipe", 0100777, "", false, "ZIP 2.0 (uncompressed)"},
        {"pipe64", 0100777, "sixty-four", false, "ZIP 4.5 (uncompressed)"},
        {"ours.bin", 0100777, random_data, false, "ZIP 2.0 (uncompressed)"},
        {"dir/", 040777, "", true, "ZIP 2.0 (uncompressed)"},
        {"", 0100777, "unnamed", true, "ZIP 2.0 (uncompressed)"},
    };
    // Fatal on a mismatch, because the loop uses the same index for both lists.
    ASSERT_EQ(r.items.size(), std::size(wants));
    for (size_t i = 0; i < r.items.size(); ++i) {
      const zip_item& it = r.items[i];
      SCOPED_TRACE(wants[i].path);
      EXPECT_EQ(it.status, STATUS_OK) << it.header_error;
      EXPECT_EQ(it.path, wants[i].path);
      EXPECT_EQ(it.mode, wants[i].mode);
      EXPECT_EQ(it.data, wants[i].data);
      EXPECT_EQ(it.data_status, STATUS_EOF) << it.data_error;
      EXPECT_EQ(it.has_size, wants[i].has_size);
      if (wants[i].has_size) {
        EXPECT_EQ(it.size, static_cast<int64_t>(wants[i].data.size()));
      }
      EXPECT_EQ(it.format, wants[i].format);
    }

    // Skipping every entry without reading it finds the same headers; the
    // end of a deflated entry is found by its descriptor, so the one
    // without a signature is left out (see below).
    if (refill) continue;
    std::string skippable = zip;
    // Building the entry again gives the same bytes, so its place can be found by searching. If it
    // were not found, erase would throw and the test would fail.
    const std::string nosig =
        deflated_with_descriptor("nosig.txt", text_data, false, false);
    skippable.erase(skippable.find(nosig), nosig.size());
    const zip_result skipped = read_zip(skippable, GetParam(), false);
    EXPECT_EQ(skipped.final_status, STATUS_EOF) << skipped.final_error;
    std::vector<std::string> paths;
    for (const want& w : wants) {
      // Compared as std::string, since != on two char pointers would compare addresses.
      if (std::string(w.path) != "nosig.txt") paths.push_back(w.path);
    }
    ASSERT_EQ(skipped.items.size(), paths.size());
    for (size_t i = 0; i < skipped.items.size(); ++i)
      EXPECT_EQ(skipped.items[i].path, paths[i]);
  }
}

// Skipping deflated data looks for the descriptor instead of inflating:
// descriptor-like bytes inside the data (a zip stored in a zip) are not
// taken for it, and one without a signature cannot be found.
TEST(ReadZip, SkippingFindsTheRealDescriptor) {
  // An archive of stored random entries barely compresses, so the descriptors of its four entries
  // can turn up unchanged inside the outer deflated body. Stopping at one of them would put the
  // next header in the middle of the data.
  std::string inner;
  for (int i = 0; i < 4; ++i) {
    inner += stored_with_descriptor("inner" + std::to_string(i),
                                    test_support::random_bytes(30000, i));
  }
  inner += zip_end_record();
  const std::string zip = deflated_with_descriptor("outer.zip", inner) +
                          zip_entry("next", "n") + zip_end_record();
  // With 1000-byte chunks a signature or descriptor can also be split between two blocks.
  for (size_t chunk : {size_t{0}, size_t{1000}}) {
    const zip_result r = read_zip(zip, chunk, false);
    EXPECT_EQ(r.final_status, STATUS_EOF) << r.final_error;
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(r.items[1].path, "next");
  }
  // Without a signature the search runs through "next" and the end record to the end of the input,
  // so the failure is reported as a truncated body.
  const zip_result nosig =
      read_zip(deflated_with_descriptor("nosig", text_data, false, false) +
                   zip_entry("next", "n") + zip_end_record(),
               0, false);
  EXPECT_EQ(nosig.final_status, STATUS_FATAL);
  EXPECT_EQ(nosig.final_error, "Truncated ZIP file body");
}

// 0 passes the input whole. 1 splits every record at every byte, 7 is shorter than the 30-byte
// fixed part of a local header, and 4096 holds several small records in one block.
INSTANTIATE_TEST_SUITE_P(Chunks, ZipChunks, testing::Values(0, 1, 7, 4096));

// Three inputs that hold no local header: a bare end record, a central directory header (4 + 42 =
// 46 bytes, its fixed length), and the PK00 marker before an end record. Each must be recognised
// as a zip and end normally, not be refused.
TEST(ReadZip, ArchivesWithoutEntriesEndAtOnce) {
  for (const std::string& zip :
       {zip_end_record(), std::string("PK\x01\x02", 4) + std::string(42, '\0'),
        std::string("PK00", 4) + zip_end_record()}) {
    const zip_result r = read_zip(zip);
    EXPECT_EQ(r.final_status, STATUS_EOF) << r.final_error;
    EXPECT_TRUE(r.items.empty());
  }
  // The format is identified even when there is no entry. The name is then a plain "ZIP", since no
  // header has supplied a version or a method.
  archive* a = archive_read_new();
  archive_read_support_format_all(a);
  memory_source src(zip_end_record());
  src.open(a);
  archive_entry* e = nullptr;
  EXPECT_EQ(archive_read_next_header(a, &e), STATUS_EOF);
  EXPECT_EQ(archive_format(a), FMT_ZIP);
  EXPECT_STREQ(archive_format_name(a), "ZIP");
  archive_read_finish(a);
}

TEST(ReadZip, ExtraFieldsSetTimesOwnersAndSizes) {
  // DOS stamps are read as local time, so the expected constant only holds under a fixed zone.
  // tzset makes the C library pick up the change, and the variable is removed at the end because
  // other tests run in the same process.
  setenv("TZ", "UTC", 1);
  tzset();
  // One extra field and what the entry must report for it. A time or id that the field does not
  // supply is expected as 0, except mtime, which falls back to the DOS stamp.
  struct extra_case {
    const char* label;
    std::string extra;
    int64_t mtime, atime, ctime;
    uid_t uid;
    gid_t gid;
    int64_t size;
  };
  // The DOS stamp of every header here: 2000-06-15 00:00:00 UTC.
  const int64_t dos = 961027200;
  // The first byte of a 0x5455 block says which times follow: 1 for mtime, 2 for atime, 4 for
  // ctime. So 7 announces all three, and with 2 the first value is already the atime. Values cut
  // off by the end of the block are left unset. The block longer than the field is cut to 6 bytes:
  // its header promises 4 bytes of ids but only 2 remain, so neither id is used.
  const extra_case cases[] = {
      {"timestamp with all three",
       zip_extra_block(0x5455, "\x07" + le32(1000) + le32(2000) + le32(3000)),
       1000, 2000, 3000, 0, 0, 5},
      {"timestamp cut after mtime",
       zip_extra_block(0x5455, "\x07" + le32(1000)), 1000, 0, 0, 0, 0, 5},
      {"timestamp without mtime", zip_extra_block(0x5455, "\x02" + le32(2000)),
       dos, 2000, 0, 0, 0, 5},
      {"Unix ids", zip_extra_block(0x7855, le16(501) + le16(20)), dos, 0, 0,
       501, 20, 5},
      {"Unix uid only", zip_extra_block(0x7855, le16(501) + "x"), dos, 0, 0,
       501, 0, 5},
      {"unknown block skipped",
       zip_extra_block(0x9999, "abcdef") +
           zip_extra_block(0x7855, le16(7) + le16(8)),
       dos, 0, 0, 7, 8, 5},
      {"block longer than the field",
       zip_extra_block(0x7855, le16(7) + le16(8)).substr(0, 6), dos, 0, 0, 0, 0,
       5},
      {"four bytes are not examined", zip_extra_block(0x5455, ""), dos, 0, 0, 0,
       0, 5},
  };
  for (const extra_case& c : cases) {
    SCOPED_TRACE(c.label);
    zip_local_fields f;
    f.crc = zip_crc32("12345");
    f.packed = f.unpacked = 5;
    f.name = "f";
    f.extra = c.extra;
    const zip_result r =
        read_zip(zip_local_header(f) + "12345" + zip_end_record());
    ASSERT_EQ(r.items.size(), 1u) << r.final_error;
    EXPECT_EQ(r.items[0].mtime, c.mtime);
    EXPECT_EQ(r.items[0].atime, c.atime);
    EXPECT_EQ(r.items[0].ctime, c.ctime);
    EXPECT_EQ(r.items[0].uid, c.uid);
    EXPECT_EQ(r.items[0].gid, c.gid);
    EXPECT_EQ(r.items[0].size, c.size);
    EXPECT_EQ(r.items[0].data, "12345");
  }

  // A 16-byte ZIP64 block replaces both sizes; an 8-byte one only the
  // uncompressed size, so the stored body is read by the header's
  // compressed size.
  for (const bool both : {true, false}) {
    SCOPED_TRACE(both ? "16 bytes" : "8 bytes");
    // The CRC and the body are correct, so a wrong size taken from the ZIP64 block is what would
    // make the checks at the end of the data complain.
    zip_local_fields f;
    f.crc = zip_crc32("12345");
    f.packed = both ? 0xffffffffu : 5;
    f.unpacked = 0xffffffffu;
    f.name = "f";
    f.extra = zip_extra_block(0x0001, both ? le64(5) + le64(5) : le64(5));
    const zip_result r =
        read_zip(zip_local_header(f) + "12345" + zip_end_record());
    ASSERT_EQ(r.items.size(), 1u) << r.final_error;
    EXPECT_EQ(r.items[0].size, 5);
    EXPECT_EQ(r.items[0].data, "12345");
    EXPECT_EQ(r.items[0].data_status, STATUS_EOF) << r.items[0].data_error;
  }
  unsetenv("TZ");
  tzset();
}

TEST(ReadZip, DosTimeIsLocalTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  zip_local_fields f;
  f.name = "t";
  // The date packs the years since 1980 above 4 bits of month and 5 bits of day, so 44 means 2024.
  // A leap day also checks the calendar arithmetic.
  f.dos_date = (44 << 9) | (2 << 5) | 29;          // 2024-02-29
  // Seconds are stored in steps of two, so 58 is kept as 29 and an odd second could not be
  // expressed.
  f.dos_time = (13 << 11) | (45 << 5) | (58 / 2);  // 13:45:58
  const zip_result r = read_zip(zip_local_header(f) + zip_end_record());
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].mtime, 1709214358);
  unsetenv("TZ");
  tzset();
}

// Entries alternating between summer and winter time, and fields out of
// range, come out as mktime makes them of the same fields.
TEST(ReadZip, DosTimesFollowDaylightSaving) {
  // Without the zone data the C library would fall back to UTC, and there would be no clock change
  // to test.
  if (access("/usr/share/zoneinfo/Europe/Berlin", R_OK) != 0)
    GTEST_SKIP() << "no tzdata for Europe/Berlin";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  struct stamp {
    uint16_t date, time;
  };
  // The order matters: the last stamp repeats the first after winter and out-of-range ones, so a
  // UTC offset carried over from an earlier entry would show. On 31 March 2024 the clock jumps
  // from 02:00 to 03:00, so 01:59 and 03:01 are only two minutes apart. The out-of-range stamp has
  // month 0, day 0 and 31:63, which mktime normalises to 2023-12-01 08:03.
  const stamp stamps[] = {
      {(44 << 9) | (7 << 5) | 1, (12 << 11)},              // summer
      {(44 << 9) | (7 << 5) | 1, (13 << 11) | (5 << 5)},   // same offset
      {(44 << 9) | (12 << 5) | 24, (12 << 11)},            // winter
      {(44 << 9) | (3 << 5) | 31, (1 << 11) | (59 << 5)},  // before the switch
      {(44 << 9) | (3 << 5) | 31, (3 << 11) | (1 << 5)},   // after it
      {(44 << 9) | (0 << 5) | 0, (31 << 11) | (63 << 5)},  // out of range
      {(44 << 9) | (7 << 5) | 1, (12 << 11)},
  };
  std::string zip;
  for (const stamp& st : stamps) {
    zip_local_fields f;
    f.name = "t";
    f.dos_date = st.date;
    f.dos_time = st.time;
    // The entries have no body, so the headers follow each other directly.
    zip += zip_local_header(f);
  }
  const zip_result r = read_zip(zip + zip_end_record());
  ASSERT_EQ(r.items.size(), std::size(stamps)) << r.final_error;
  for (size_t i = 0; i < std::size(stamps); ++i) {
    SCOPED_TRACE(i);
    // Decodes the stamp separately from the reader. tm_year counts from 1900, so 44 becomes 124.
    // Fields are passed on unchecked, because mktime does the normalising.
    struct tm tm {};
    tm.tm_year = (stamps[i].date >> 9) + 80;
    tm.tm_mon = ((stamps[i].date >> 5) & 15) - 1;
    tm.tm_mday = stamps[i].date & 31;
    tm.tm_hour = stamps[i].time >> 11;
    tm.tm_min = (stamps[i].time >> 5) & 63;
    tm.tm_sec = (stamps[i].time & 31) * 2;
    // -1 lets mktime decide whether summer time applies. With 0 the July stamps would come out an
    // hour late.
    tm.tm_isdst = -1;
    EXPECT_EQ(r.items[i].mtime, mktime(&tm));
  }
  unsetenv("TZ");
  tzset();
}

TEST(ReadZip, NamesFlaggedUtf8AndNamesCutAtNul) {
  zip_local_fields f;
  f.name = "caf\xc3\xa9.txt";
  // Flag bit 11 marks the name as UTF-8; the two bytes c3 a9 are one accented letter and must come
  // back unchanged.
  f.flags = 0x0800;
  zip_local_fields g;
  // The explicit length keeps all 12 bytes, NUL included. Without it the constructor would stop at
  // "short" and the test would prove nothing.
  g.name = std::string("short\0hidden", 12);
  const zip_result r =
      read_zip(zip_local_header(f) + zip_local_header(g) + zip_end_record());
  ASSERT_EQ(r.items.size(), 2u) << r.final_error;
  EXPECT_EQ(r.items[0].path, "caf\xc3\xa9.txt");
  EXPECT_EQ(r.items[1].path, "short");
}

// Sizes and CRC are checked at the end of the data; a difference is a
// warning, and the next entry is still read.
TEST(ReadZip, ChecksWarnAndReadingGoesOn) {
  const std::string body = zip_raw_deflate(text_data);
  const uint32_t crc = zip_crc32(text_data);
  zip_local_fields f;
  f.flags = bit3;
  f.method = 8;
  f.name = "x";
  struct check_case {
    const char* label;
    std::string descriptor;
    std::string message;
  };
  // The message gives the CRC computed from the data first and the one claimed by the descriptor
  // second.
  char bad_crc[80];
  std::snprintf(bad_crc, sizeof bad_crc, "ZIP bad CRC: 0x%lx should be 0x%lx",
                static_cast<unsigned long>(crc),
                static_cast<unsigned long>(crc ^ 1));
  // Skipping finds the descriptor by its compressed size, so only the other
  // two can be skipped.
  const check_case cases[] = {
      {"bad CRC", zip_descriptor(crc ^ 1, body.size(), text_data.size()),
       bad_crc},
      {"compressed size",
       zip_descriptor(crc, body.size() + 1, text_data.size()),
       "ZIP compressed data is wrong size"},
      {"uncompressed size",
       zip_descriptor(crc, body.size(), text_data.size() - 1),
       "ZIP uncompressed data is wrong size"},
  };
  for (const check_case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each descriptor is wrong in one value only, so the message expected for it is not hidden by
    // another check.
    const std::string zip = zip_local_header(f) + body + c.descriptor +
                            zip_entry("next", "after") + zip_end_record();
    zip_result r = read_zip(zip);
    ASSERT_EQ(r.items.size(), 2u) << r.final_error;
    EXPECT_EQ(r.items[0].data_status, STATUS_WARN);
    EXPECT_EQ(r.items[0].data_error, c.message);
    // Every byte was handed out before the warning.
    EXPECT_EQ(r.items[0].data, text_data);
    EXPECT_EQ(r.items[1].path, "next");
    EXPECT_EQ(r.items[1].data, "after");
    EXPECT_EQ(r.final_status, STATUS_EOF);

    // A skipped entry is not checked, explicitly or by the next header
    // request.
    if (std::string(c.label) == "compressed size") continue;
    // Either the caller skips the data, or it simply asks for the next header and leaves the
    // skipping to the reader. Both must reach "next" without a warning.
    for (const bool explicit_skip : {true, false}) {
      archive* a = archive_read_new();
      archive_read_support_format_zip(a);
      memory_source src(zip);
      src.open(a);
      archive_entry* e = nullptr;
      ASSERT_EQ(archive_read_next_header(a, &e), STATUS_OK);
      if (explicit_skip) {
        EXPECT_EQ(archive_read_data_skip(a), STATUS_OK);
      }
      ASSERT_EQ(archive_read_next_header(a, &e), STATUS_OK);
      EXPECT_STREQ(archive_entry_pathname(e), "next");
      archive_read_finish(a);
    }
  }

  // A stored entry whose header CRC is wrong.
  std::string stored = zip_entry("s", "stored data");
  // Byte 14 is the low byte of the header's CRC, after the signature (4) and the version, flags,
  // method, time and date (2 each).
  stored[14] ^= 0x55;
  const zip_result r = read_zip(stored + zip_end_record());
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].data_status, STATUS_WARN);
  // rfind with position 0 tests for a prefix, so the two CRC values are not compared.
  EXPECT_EQ(r.items[0].data_error.rfind("ZIP bad CRC: ", 0), 0u);
  EXPECT_EQ(r.final_status, STATUS_EOF);
}

// A deflate stream that ends before the header's compressed size: the rest
// is skipped, so the next header is where the header said.
TEST(ReadZip, DeflateEndingEarlyKeepsTheNextHeader) {
  const std::string body = zip_raw_deflate("short");
  zip_local_fields f;
  f.method = 8;
  f.name = "padded";
  f.crc = zip_crc32("short");
  // The header claims 7 bytes more than the deflate stream uses, exactly the length of "garbage".
  // If they were not passed over, the reader would look for the next header at "garb".
  f.packed = static_cast<uint32_t>(body.size() + 7);
  f.unpacked = 5;
  const std::string zip = zip_local_header(f) + body + "garbage" +
                          zip_entry("next", "n") + zip_end_record();
  const zip_result r = read_zip(zip);
  ASSERT_EQ(r.items.size(), 2u) << r.final_error;
  EXPECT_EQ(r.items[0].data, "short");
  EXPECT_EQ(r.items[0].data_status, STATUS_WARN);
  EXPECT_EQ(r.items[0].data_error, "ZIP compressed data is wrong size");
  EXPECT_EQ(r.items[1].data, "n");
  EXPECT_EQ(r.final_status, STATUS_EOF);
}

// Damage that leaves nothing to read from: fatal, always with a message.
TEST(ReadZip, DamageIsFatalWithAMessage) {
  const std::string deflated = deflated_with_descriptor("d", text_data);
  std::string corrupt = deflated;
  // The body starts at offset 31, after the 30-byte fixed header and the one-letter name. 7 is
  // binary 111: the low bit marks a final block and the next two give the type. zlib rejects it
  // with Z_DATA_ERROR, the -3 in the message.
  corrupt[30 + 1] = '\x07';  // a final block of the reserved type 3
  const std::string stored = zip_entry("s", random_data);
  // Method 6 with bit 3 has neither a known length nor a decoder to find the end, so it must be
  // fatal. With a known size the same method only warns, as the next test shows.
  zip_local_fields bad_method;
  bad_method.method = 6;
  bad_method.flags = bit3;
  bad_method.name = "imploded";
  struct damage {
    const char* label;
    std::string zip;
    // Selects where the failure must appear: in the final status of the header loop, or in the
    // data status of the first item.
    bool header_fails;  // or the first entry's data
    std::string message;
  };
  // The cuts are chosen by record layout. 20 bytes end inside the fixed header, and 30 bytes end
  // just before the name. The pipe entry has 34 bytes of header and data, so cutting at 40 leaves
  // 6 bytes of its descriptor. The unknown signature bytes are printed as signed values, so 0xff
  // appears as -1.
  const damage cases[] = {
      {"corrupt deflate data", corrupt, false, "ZIP decompression failed (-3)"},
      {"deflate cut short", deflated.substr(0, 200), false,
       "Truncated ZIP file body"},
      {"stored cut short", stored.substr(0, 1000), false,
       "Truncated ZIP file data"},
      {"descriptor cut short", deflated.substr(0, deflated.size() - 3), false,
       "Truncated ZIP end-of-file record"},
      {"pipe entry without descriptor",
       stored_length_at_end("p", "abc").substr(0, 40), false,
       "Truncated ZIP file data"},
      {"header cut short", stored.substr(0, 20), true,
       "Truncated ZIP file header"},
      {"name cut short", stored.substr(0, 30), true,
       "Truncated ZIP file header"},
      {"no central directory", stored, true, "Truncated ZIP file header"},
      {"not PK after an entry", stored + "XXXX", true, "Bad ZIP file"},
      {"descriptor at a header position", zip_descriptor(0, 0, 0), true,
       "Bad ZIP file: Unexpected end-of-entry record"},
      {"unknown signature",
       stored + std::string("PK\x09\x0a", 4) + std::string(30, '\0'), true,
       "Damaged ZIP file or unsupported format variant (9,10)"},
      {"unknown signature, high bytes",
       stored + std::string("PK\x03\xff", 4) + std::string(30, '\0'), true,
       "Damaged ZIP file or unsupported format variant (3,-1)"},
      {"split marker before garbage", std::string("PK00XXXX", 8), true,
       "Bad ZIP file"},
      {"imploded with a descriptor", zip_local_header(bad_method) + "xyz",
       false, "Unsupported ZIP compression method (imploded)"},
  };
  for (const damage& c : cases) {
    SCOPED_TRACE(c.label);
    const zip_result r = read_zip(c.zip);
    if (c.header_fails) {
      // Entries before the damage are read whole.
      EXPECT_EQ(r.final_status, STATUS_FATAL);
      EXPECT_EQ(r.final_error, c.message);
      for (const zip_item& it : r.items) EXPECT_EQ(it.data_status, STATUS_EOF);
    } else {
      ASSERT_FALSE(r.items.empty()) << r.final_error;
      EXPECT_EQ(r.items[0].data_status, STATUS_FATAL);
      EXPECT_EQ(r.items[0].data_error, c.message);
    }
  }
}

TEST(ReadZip, UnsupportedMethodWithKnownSizeCanBeSkipped) {
  zip_local_fields f;
  f.method = 6;
  f.name = "imploded";
  // The known length of 3 is what lets the reader step over "xyz" and go on after the warning.
  f.packed = f.unpacked = 3;
  const std::string zip =
      zip_local_header(f) + "xyz" + zip_entry("next", "ok") + zip_end_record();
  const zip_result r = read_zip(zip);
  ASSERT_EQ(r.items.size(), 2u) << r.final_error;
  EXPECT_EQ(r.items[0].format, "ZIP 2.0 (imploded)");
  EXPECT_EQ(r.items[0].data_status, STATUS_WARN);
  EXPECT_EQ(r.items[0].data_error,
            "Unsupported ZIP compression method (imploded)");
  EXPECT_EQ(r.items[1].data, "ok");

  f.method = 12;  // beyond the table
  const zip_result unnamed =
      read_zip(zip_local_header(f) + "xyz" + zip_end_record());
  ASSERT_EQ(unnamed.items.size(), 1u);
  // The backslash keeps the compiler from reading the two question marks and the parenthesis as a
  // trigraph.
  EXPECT_EQ(unnamed.items[0].format, "ZIP 2.0 (?\?)");
}

// A directory's data is never handed on, but skipping it still finds the
// end of a descriptor-terminated body.
TEST(ReadZip, DirectoryWithDataIsSkippedWhole) {
  const std::string zip = deflated_with_descriptor("dir/", text_data) +
                          zip_entry("after", "a") + zip_end_record();
  const zip_result r = read_zip(zip, 100);
  ASSERT_EQ(r.items.size(), 2u) << r.final_error;
  EXPECT_EQ(r.items[0].mode, 040777u);
  EXPECT_EQ(r.items[1].data, "a");
  EXPECT_EQ(r.final_status, STATUS_EOF);
}

TEST(ReadZip, ExecutableStubIsSkipped) {
  // "MZ" is how a DOS or Windows executable starts. The random bytes after it push the first entry
  // more than 20000 bytes into the input, so finding it in 1000-byte chunks takes many blocks.
  const std::string stub = "MZ" + test_support::random_bytes(20000, 9);
  const std::string body = zip_entry("first", text_data, 8) +
                           zip_entry("second", "2") + zip_end_record();
  for (size_t chunk : {size_t{0}, size_t{1000}}) {
    const zip_result r = read_zip(stub + body, chunk);
    ASSERT_EQ(r.items.size(), 2u) << r.final_error;
    EXPECT_EQ(r.items[0].data, text_data);
    EXPECT_EQ(r.items[1].data, "2");
    EXPECT_EQ(r.final_status, STATUS_EOF);
  }

  // The bid looks for a deflated first entry only, in files of 4 KiB or
  // more.
  struct bid_case {
    const char* label;
    std::string input;
  };
  // Each input misses one condition: a deflated first entry, a length of 4 KiB, or an archive
  // behind the stub. None may be taken for a zip.
  const bid_case refused[] = {
      {"stored first entry", stub + zip_entry("first", "s") + zip_end_record()},
      {"shorter than 4 KiB", "MZ" + std::string(100, 'x') +
                                 zip_entry("first", "small", 8) +
                                 zip_end_record()},
      {"stub without archive", "MZ" + test_support::random_bytes(9000, 2)},
  };
  for (const bid_case& c : refused) {
    SCOPED_TRACE(c.label);
    const zip_result r = read_zip(c.input);
    EXPECT_EQ(r.final_status, STATUS_FATAL);
    EXPECT_EQ(r.final_error, "Unrecognized archive format");
  }
}

// Every entry must start from fresh inflate state. Anything left over from the previous stream
// would spoil the second or third copy of the same text.
TEST(ReadZip, TwoDeflatedEntriesShareOneInflater) {
  std::string zip;
  for (int i = 0; i < 3; ++i)
    zip += deflated_with_descriptor("f" + std::to_string(i), text_data);
  const zip_result r = read_zip(zip + zip_end_record());
  ASSERT_EQ(r.items.size(), 3u) << r.final_error;
  for (const zip_item& it : r.items) {
    EXPECT_EQ(it.data, text_data);
    EXPECT_EQ(it.data_status, STATUS_EOF);
  }
}

TEST(ReadZip, ReadErrorsKeepTheSourceMessage) {
  const std::string zip =
      zip_entry("a", random_data) + zip_entry("b", "b") + zip_end_record();
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  // 2000 bytes is past the header of "a" but well inside its 70000 bytes of data, so the header
  // succeeds and the failure comes while reading data.
  test_support::failing_source src(zip, 2000, 512);
  ASSERT_EQ(src.open(a), STATUS_OK);
  archive_entry* e = nullptr;
  ASSERT_EQ(archive_read_next_header(a, &e), STATUS_OK);
  char buf[4096];
  ssize_t n = 0;
  // The blocks read before the failure are dropped. A negative count is the status that ended the
  // loop.
  while ((n = archive_read_data(a, buf, sizeof buf)) > 0) {
  }
  EXPECT_EQ(n, STATUS_FATAL);
  EXPECT_EQ(std::string(archive_error_string(a)),
            "Test source failed after 2000 bytes");
  archive_read_finish(a);
}

// The size of an entry with a descriptor is known only after its data:
// extraction must copy the data all the same.
TEST(ReadZip, EntriesWithoutSizeAreExtractedWhole) {
  test_support::temp_dir dir;
  // The entry names are full paths inside the temporary directory, so extraction writes there and
  // not into the working directory.
  const std::string path = dir.file("out.txt");
  const std::string zip = deflated_with_descriptor(path, text_data) +
                          stored_length_at_end(path + ".2", "stored") +
                          zip_end_record();
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  memory_source src(zip, 512);
  ASSERT_EQ(src.open(a), STATUS_OK);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == STATUS_OK) {
    EXPECT_FALSE(archive_entry_size_is_set(e));
    EXPECT_EQ(archive_read_extract(a, e, 0), STATUS_OK)
        << archive_error_string(a);
  }
  archive_read_finish(a);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both copies of the text.
  EXPECT_TRUE(test_support::read_file(path) == text_data);
  EXPECT_EQ(test_support::read_file(path + ".2"), "stored");
}

}  // namespace
