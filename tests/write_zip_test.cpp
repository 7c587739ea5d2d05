// The zip writer's records byte by byte: local headers, extra fields,
// descriptors, the central directory and the end record; what it refuses,
// its options, names, times, and a round trip through the reader.
#include <gtest/gtest.h>
#include <time.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

#include "test_support.h"

namespace {

using test_support::entry_ptr;
using test_support::zip_crc32;

// Reads a little-endian 16-bit field. The unsigned char casts stop a byte such as 0xa4 from being
// sign-extended, and at() throws on an archive that is too short instead of reading past its end.
uint16_t u16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s.at(at)) |
                               static_cast<unsigned char>(s.at(at + 1)) << 8);
}
// The high half is widened before the shift, because a 16-bit value promotes to int and one such
// as 0x81a4 shifted by 16 would not fit in it.
uint32_t u32(const std::string& s, size_t at) {
  return u16(s, at) | static_cast<uint32_t>(u16(s, at + 2)) << 16;
}

// Collects the archive's bytes through the write callback. While fail is set it takes nothing and
// returns -1 with an error on the archive; a test may switch it on after the archive has been
// opened.
struct sink {
  std::string bytes;
  bool fail = false;
  static ssize_t write(archive* a, void* self, const void* p, size_t n) {
    auto* s = static_cast<sink*>(self);
    if (s->fail) {
      archive_set_error(a, EIO, "sink refused");
      return -1;
    }
    s->bytes.append(static_cast<const char*>(p), n);
    return static_cast<ssize_t>(n);
  }
};

// One entry to write. The tests use designated initializers, so the order of these fields is the
// order in which they must be named.
struct item {
  std::string name = "";
  mode_t mode = AE_IFREG | 0644;
  std::string data = "";
  // A sentinel below zero keeps a declared size of 0 distinct from no declared size at all.
  int64_t size = -1;          // the declared size; -1: the data's length
  int64_t mtime = 961027200;  // 2000-06-15 00:00:00 UTC
  uid_t uid = 1000;
  gid_t gid = 100;
  const char* hardlink = nullptr;
  const char* symlink = nullptr;
};

class WriteZip : public testing::Test {
 protected:
  // DOS date words carry no time zone. The expected values below are UTC clock times, so the zone
  // is pinned, and tzset makes the C library read the new TZ.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }

  // Writes the items; header statuses go to `statuses`.
  std::string write(const std::vector<item>& items,
                    const char* options = nullptr,
                    std::vector<int>* statuses = nullptr) {
    // The helper returns a value, so it can only use EXPECT macros; gtest's ASSERT macros need a
    // function returning void.
    archive* a = archive_write_new();
    EXPECT_EQ(archive_write_set_format_zip(a), STATUS_OK);
    EXPECT_EQ(archive_format(a), FMT_ZIP);
    if (options != nullptr) {
      EXPECT_EQ(archive_write_set_format_options(a, options), STATUS_OK);
    }
    // Without this the last block could be padded, and end_record finds its record by counting
    // back from the end of the string.
    archive_write_set_bytes_in_last_block(a, 1);
    sink out;
    EXPECT_EQ(archive_write_open(a, &out, nullptr, sink::write, nullptr),
              STATUS_OK);
    for (const item& it : items) {
      entry_ptr e(archive_entry_new());
      archive_entry_copy_pathname(e.get(), it.name.c_str());
      archive_entry_set_mode(e.get(), it.mode);
      archive_entry_set_size(
          e.get(),
          it.size >= 0 ? it.size : static_cast<int64_t>(it.data.size()));
      // The three times differ by one second each, so a swapped field in the timestamp extra shows
      // up.
      archive_entry_set_mtime(e.get(), it.mtime, 0);
      archive_entry_set_atime(e.get(), it.mtime + 1, 0);
      archive_entry_set_ctime(e.get(), it.mtime + 2, 0);
      archive_entry_set_uid(e.get(), it.uid);
      archive_entry_set_gid(e.get(), it.gid);
      if (it.hardlink) archive_entry_copy_hardlink(e.get(), it.hardlink);
      if (it.symlink) archive_entry_copy_symlink(e.get(), it.symlink);
      const int r = archive_write_header(a, e.get());
      if (statuses) statuses->push_back(r);
      // A refused entry gets no data, and the loop goes on, so that tests can check what follows a
      // refusal in the same archive.
      if (r != STATUS_OK) continue;
      if (!it.data.empty()) {
        const ssize_t n = archive_write_data(a, it.data.data(), it.data.size());
        // The writer takes no more than the declared size: ten bytes offered to an entry of size 4
        // should report 4. For data shorter than the declared size, the whole of it is accepted.
        const int64_t accepted = std::min<int64_t>(
            static_cast<int64_t>(it.data.size()),
            it.size >= 0 ? it.size : static_cast<int64_t>(it.data.size()));
        EXPECT_EQ(n, accepted);
      }
    }
    // The end of the archive reaches the sink only on close, so the bytes are complete from here
    // on.
    EXPECT_EQ(archive_write_close(a), STATUS_OK) << archive_error_string(a);
    archive_write_finish(a);
    return out.bytes;
  }
};

// Where the records of a written archive lie.
struct layout {
  size_t cd_offset = 0;
  size_t cd_size = 0;
  uint16_t entries = 0;
};

// Checks the end record and returns what it says about the central directory. It relies on there
// being no archive comment: the record is then exactly 22 bytes and starts at size - 22.
layout end_record(const std::string& zip) {
  const size_t e = zip.size() - 22;
  EXPECT_EQ(u32(zip, e), 0x06054b50u);
  layout l;
  l.entries = u16(zip, e + 10);
  EXPECT_EQ(u16(zip, e + 8), l.entries);
  l.cd_size = u32(zip, e + 12);
  l.cd_offset = u32(zip, e + 16);
  EXPECT_EQ(u16(zip, e + 20), 0);  // no comment
  // The central directory must end where the end record begins, with no gap between them.
  EXPECT_EQ(l.cd_offset + l.cd_size, e);
  return l;
}

TEST_F(WriteZip, AnArchiveWithoutEntriesIsTheEndRecordAlone) {
  const std::string zip = write({});
  // The signature's 4 bytes and 18 zeros make the 22 bytes of an end record whose counts, size and
  // offset are all zero.
  EXPECT_EQ(zip, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

// Walks the whole archive by offsets, each derived from the record before it. With store, the 11
// data bytes run from 60 to 71, the descriptor to 87, the directory entry's records from 87 to
// 162, and the central directory starts there.
TEST_F(WriteZip, RecordsOfAFileAndADirectory) {
  for (const char* method : {"deflate", "store"}) {
    SCOPED_TRACE(method);
    const bool store = std::string(method) == "store";
    const std::string options = std::string("compression=") + method;
    const std::string data = "hello, zip\n";
    const std::string zip =
        write({{.name = "a.txt", .data = data},
               {.name = "dir", .mode = AE_IFDIR | 0755, .size = 9}},
              options.c_str());

    // The file's local header.
    ASSERT_GE(zip.size(), 30u);
    EXPECT_EQ(u32(zip, 0), 0x04034b50u);
    EXPECT_EQ(u16(zip, 4), 20);      // version needed
    EXPECT_EQ(u16(zip, 6), 0x0008);  // sizes in the descriptor
    EXPECT_EQ(u16(zip, 8), store ? 0 : 8);
    // 2000-06-15 00:00:00: time word 0, date word (20 << 9 | 6 << 5 | 15).
    EXPECT_EQ(u16(zip, 10), 0);
    EXPECT_EQ(u16(zip, 12), 20 << 9 | 6 << 5 | 15);
    // The CRC is known only after the data has passed, so the local header holds zero and the
    // descriptor carries the value.
    EXPECT_EQ(u32(zip, 14), 0u);
    // A stored body is as long as its data, so the packed size is known up front; a deflated one
    // is not and is left at zero.
    EXPECT_EQ(u32(zip, 18), store ? data.size() : 0u);
    EXPECT_EQ(u32(zip, 22), data.size());
    EXPECT_EQ(u16(zip, 26), 5);
    // Two extra fields: 4 + 13 for the times and 4 + 4 for the owner, 25 bytes in all.
    EXPECT_EQ(u16(zip, 28), 25);
    EXPECT_EQ(zip.substr(30, 5), "a.txt");
    const size_t x = 35;
    EXPECT_EQ(u16(zip, x), 0x5455);
    // One flag byte and three 4-byte times. The flag value 7 has one bit set for each of
    // modification, access and change time.
    EXPECT_EQ(u16(zip, x + 2), 13);
    EXPECT_EQ(zip[x + 4], 7);
    EXPECT_EQ(u32(zip, x + 5), 961027200u);
    EXPECT_EQ(u32(zip, x + 9), 961027201u);
    EXPECT_EQ(u32(zip, x + 13), 961027202u);
    EXPECT_EQ(u16(zip, x + 17), 0x7855);
    EXPECT_EQ(u16(zip, x + 19), 4);
    EXPECT_EQ(u16(zip, x + 21), 1000);
    EXPECT_EQ(u16(zip, x + 23), 100);

    // Its data and descriptor.
    const size_t body = x + 25;
    const layout l = end_record(zip);
    EXPECT_EQ(l.entries, 2);
    // Taken from the central directory because the local header has zero here when the data is
    // deflated.
    const size_t packed = u32(zip, l.cd_offset + 20);
    if (store) {
      EXPECT_EQ(zip.substr(body, data.size()), data);
      EXPECT_EQ(packed, data.size());
    }
    const size_t d = body + packed;
    EXPECT_EQ(u32(zip, d), 0x08074b50u);
    EXPECT_EQ(u32(zip, d + 4), zip_crc32(data));
    EXPECT_EQ(u32(zip, d + 8), packed);
    EXPECT_EQ(u32(zip, d + 12), data.size());

    // The directory: a slash appended, no data whatever its declared size.
    const size_t dir = d + 16;
    EXPECT_EQ(u32(zip, dir), 0x04034b50u);
    EXPECT_EQ(u32(zip, dir + 22), 0u);
    EXPECT_EQ(u16(zip, dir + 26), 4);
    EXPECT_EQ(zip.substr(dir + 30, 4), "dir/");
    // Header, name and extra fields, then the body: nothing when stored, but two bytes when
    // deflated, since even an empty deflate stream has an end marker.
    const size_t dir_desc = dir + 30 + 4 + 25 + (store ? 0 : 2);
    EXPECT_EQ(u32(zip, dir_desc), 0x08074b50u);
    EXPECT_EQ(u32(zip, dir_desc + 12), 0u);
    EXPECT_EQ(l.cd_offset, dir_desc + 16);

    // The central directory, in the order of writing.
    size_t c = l.cd_offset;
    struct central {
      std::string name;
      uint32_t crc, packed, size, attributes, offset;
    };
    // The attributes hold the Unix mode in the upper 16 bits: 0x81a4 is octal 100644, a regular
    // file, and 0x41ed is octal 040755, a directory.
    const central wants[] = {
        {"a.txt", zip_crc32(data), static_cast<uint32_t>(packed),
         static_cast<uint32_t>(data.size()), 0x81a40000u, 0},
        {"dir/", zip_crc32(""), store ? 0u : 2u, 0, 0x41ed0000u,
         static_cast<uint32_t>(dir)},
    };
    for (const central& w : wants) {
      SCOPED_TRACE(w.name);
      EXPECT_EQ(u32(zip, c), 0x02014b50u);
      EXPECT_EQ(u16(zip, c + 4), 0x0314);
      EXPECT_EQ(u16(zip, c + 6), 20);
      EXPECT_EQ(u16(zip, c + 8), 0x0008);
      EXPECT_EQ(u16(zip, c + 10), store ? 0 : 8);
      EXPECT_EQ(u16(zip, c + 14), 20 << 9 | 6 << 5 | 15);
      EXPECT_EQ(u32(zip, c + 16), w.crc);
      EXPECT_EQ(u32(zip, c + 20), w.packed);
      EXPECT_EQ(u32(zip, c + 24), w.size);
      EXPECT_EQ(u16(zip, c + 28), w.name.size());
      // The central extras are shorter than the local ones: 4 + 5 for the modification time alone
      // and 4 + 0 for an owner field without ids. The flag byte still says 7, as in the local
      // header.
      EXPECT_EQ(u16(zip, c + 30), 13);
      EXPECT_EQ(u16(zip, c + 32), 0);
      EXPECT_EQ(u32(zip, c + 38), w.attributes);
      EXPECT_EQ(u32(zip, c + 42), w.offset);
      EXPECT_EQ(zip.substr(c + 46, w.name.size()), w.name);
      const size_t e = c + 46 + w.name.size();
      EXPECT_EQ(u16(zip, e), 0x5455);
      EXPECT_EQ(u16(zip, e + 2), 5);
      EXPECT_EQ(zip[e + 4], 7);
      EXPECT_EQ(u32(zip, e + 5), 961027200u);
      EXPECT_EQ(u16(zip, e + 9), 0x7855);
      EXPECT_EQ(u16(zip, e + 11), 0);
      // Steps over this record to the next one; after the last, c must meet the end of the
      // directory.
      c = e + 13;
    }
    EXPECT_EQ(c, l.cd_offset + l.cd_size);
  }
}

TEST_F(WriteZip, OnlyFilesAndDirectoriesAreWritten) {
  std::vector<int> statuses;
  // The "hard" item keeps the default regular-file mode, so it is the hardlink target that gets it
  // refused.
  const std::string zip =
      write({{.name = "link", .mode = AE_IFLNK | 0777, .symlink = "target"},
             {.name = "fifo", .mode = AE_IFIFO | 0644},
             {.name = "chr", .mode = AE_IFCHR | 0644},
             {.name = "hard", .size = 0, .hardlink = "a"},
             {.name = "kept", .data = "kept data"}},
            nullptr, &statuses);
  EXPECT_EQ(statuses,
            (std::vector<int>{STATUS_FAILED, STATUS_FAILED, STATUS_FAILED,
                              STATUS_FAILED, STATUS_OK}));
  EXPECT_EQ(end_record(zip).entries, 1);
  // The kept entry's name sits at offset 30, the first local header, so the refused entries left
  // no bytes behind.
  EXPECT_EQ(zip.substr(30, 4), "kept");

  // Done by hand because write() does not hand back the error string, nor does it send data after
  // a refused header. Such data is ignored with a count of 0, not reported as an error.
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  sink out;
  archive_write_open(a, &out, nullptr, sink::write, nullptr);
  entry_ptr e(archive_entry_new());
  archive_entry_copy_pathname(e.get(), "s");
  archive_entry_set_mode(e.get(), AE_IFSOCK | 0644);
  EXPECT_EQ(archive_write_header(a, e.get()), STATUS_FAILED);
  EXPECT_STREQ(archive_error_string(a), "Filetype not supported");
  EXPECT_EQ(archive_write_data(a, "x", 1), 0);
  archive_write_finish(a);
}

// The declared size wins over the data: surplus bytes are dropped and missing ones become zeros.
// The recorded size and CRC must describe the bytes as stored, fill included.
TEST_F(WriteZip, BodiesHoldExactlyTheDeclaredSize) {
  struct size_case {
    const char* label;
    std::string data;
    int64_t size;
    std::string stored;
  };
  const size_case cases[] = {
      {"longer data is cut", "0123456789", 4, "0123"},
      {"shorter data is filled with zeros", "abc", 6,
       std::string("abc\0\0\0", 6)},
  };
  for (const char* method : {"compression=store", "compression=deflate"}) {
    for (const size_case& c : cases) {
      SCOPED_TRACE(std::string(method) + ": " + c.label);
      const std::string zip =
          write({{.name = "f", .data = c.data, .size = c.size}}, method);
      const layout l = end_record(zip);
      EXPECT_EQ(u32(zip, l.cd_offset + 24), c.stored.size());
      EXPECT_EQ(u32(zip, l.cd_offset + 16), zip_crc32(c.stored));

      archive* a = archive_read_new();
      archive_read_support_format_zip(a);
      test_support::memory_source src(zip);
      src.open(a);
      archive_entry* e = nullptr;
      ASSERT_EQ(archive_read_next_header(a, &e), STATUS_OK);
      // Larger than any stored body here, so a body that ran too long would show in the count.
      std::string got(100, '\0');
      const ssize_t n = archive_read_data(a, got.data(), got.size());
      ASSERT_GE(n, 0) << archive_error_string(a);
      got.resize(static_cast<size_t>(n));
      EXPECT_EQ(got, c.stored);
      EXPECT_EQ(archive_read_data(a, got.data(), 1), 0)
          << archive_error_string(a);
      archive_read_finish(a);
    }
  }
}

// No option is given, so this also pins deflate as the default. An empty stream needs 3 header
// bits and a 7-bit end code, which round up to two bytes.
TEST_F(WriteZip, EmptyDeflatedFileIsATwoByteStream) {
  const std::string zip = write({{.name = "empty"}});
  const layout l = end_record(zip);
  EXPECT_EQ(u32(zip, l.cd_offset + 20), 2u);
  EXPECT_EQ(u32(zip, l.cd_offset + 24), 0u);
  const size_t body = 30 + 5 + 25;
  EXPECT_EQ(u32(zip, body + 2), 0x08074b50u);
  EXPECT_EQ(u32(zip, body + 2 + 8), 2u);
}

// The owner field has 16 bits per id and keeps the low ones: 70000 becomes 4464 and 65537 becomes
// 1. The entry is still written with STATUS_OK.
TEST_F(WriteZip, OwnersAreCutTo16Bits) {
  const std::string zip = write({{.name = "f", .uid = 70000, .gid = 65537}});
  EXPECT_EQ(u16(zip, 30 + 1 + 21), 70000 % 65536);
  EXPECT_EQ(u16(zip, 30 + 1 + 23), 1);
}

TEST_F(WriteZip, CompressionOption) {
  struct option_case {
    const char* options;
    int status;
  };
  // An unknown value, a missing value, a negated key and an unknown key all give a warning rather
  // than a failure.
  const option_case cases[] = {
      {"compression=store", STATUS_OK},   {"compression=deflate", STATUS_OK},
      {"compression=bzip2", STATUS_WARN}, {"compression", STATUS_WARN},
      {"!compression", STATUS_WARN},      {"zip:level=3", STATUS_WARN},
  };
  for (const option_case& c : cases) {
    SCOPED_TRACE(c.options);
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    EXPECT_EQ(archive_write_set_format_options(a, c.options), c.status);
    archive_write_finish(a);
  }
}

// A DOS date stores the year as 7 bits counted from 1980, so it spans 1980 to 2107, and its time
// counts seconds in twos. Times outside the span take the nearest end of it.
TEST_F(WriteZip, TimesOutsideDosYearsAreClamped) {
  struct time_case {
    int64_t mtime;
    uint16_t time_word, date_word;
  };
  const time_case cases[] = {
      {0, 0, 0 << 9 | 1 << 5 | 1},          // 1970: 1980-01-01
      {315532799, 0, 0 << 9 | 1 << 5 | 1},  // 1979-12-31 23:59:59
      {1709214359, 13 << 11 | 45 << 5 | 29, 44 << 9 | 2 << 5 | 29},
      {int64_t{5000000000}, 23 << 11 | 59 << 5 | 29,  // 2128: 2107-12-31
       127 << 9 | 12 << 5 | 31},
  };
  for (const time_case& c : cases) {
    SCOPED_TRACE(c.mtime);
    const std::string zip = write({{.name = "t", .mtime = c.mtime}});
    EXPECT_EQ(u16(zip, 10), c.time_word);
    EXPECT_EQ(u16(zip, 12), c.date_word);
  }
}

TEST_F(WriteZip, NamesInUtf8AreFlagged) {
  const char* old = std::setlocale(LC_ALL, nullptr);
  // Copied, because the string setlocale returns may be overwritten by the next call.
  const std::string saved = old != nullptr ? old : "C";
  if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr)
    GTEST_SKIP() << "no C.UTF-8 locale";
  const std::string name = "caf\xc3\xa9.txt";
  const std::string zip = write({{.name = name}, {.name = "plain"}});
  // Restored before the checks, so later tests do not run in the changed locale.
  std::setlocale(LC_ALL, saved.c_str());
  // Bit 11 (0x0800) marks a UTF-8 name, on top of the descriptor bit 0x0008. The plain ASCII name
  // written in the same locale must not get it.
  EXPECT_EQ(u16(zip, 6), 0x0808);
  EXPECT_EQ(zip.substr(30, name.size()), name);
  const layout l = end_record(zip);
  EXPECT_EQ(u16(zip, l.cd_offset + 8), 0x0808);
  // The first entry takes 30 + 9 + 25 bytes, a two-byte empty deflate stream and a 16-byte
  // descriptor, so the second starts at 82.
  const size_t second = 30 + name.size() + 25 + 2 + 16;
  EXPECT_EQ(zip.substr(second + 30, 5), "plain");
  EXPECT_EQ(u16(zip, second + 6), 0x0008);
}

// The name length field has 16 bits, so 70000 bytes cannot be expressed; an empty name is refused
// too. Neither refusal stops the next entry from being written.
TEST_F(WriteZip, NamesAZipHeaderCannotHoldAreRefused) {
  std::vector<int> statuses;
  const std::string zip =
      write({{.name = ""}, {.name = std::string(70000, 'n')}, {.name = "ok"}},
            nullptr, &statuses);
  EXPECT_EQ(statuses,
            (std::vector<int>{STATUS_FAILED, STATUS_FAILED, STATUS_OK}));
  EXPECT_EQ(end_record(zip).entries, 1);
}

TEST_F(WriteZip, ReadsBackThroughTheReader) {
  // Random bytes barely compress while the numbered rows compress well, so deflate meets both
  // kinds of input.
  const std::string big = test_support::random_bytes(300000, 4);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "row " + std::to_string(i) + "\n";
  for (const char* method : {"compression=store", "compression=deflate"}) {
    SCOPED_TRACE(method);
    const std::string zip = write({{.name = "big.bin", .data = big},
                                   {.name = "text.txt", .data = text},
                                   {.name = "d", .mode = AE_IFDIR | 0700},
                                   {.name = "d/empty"}},
                                  method);
    archive* a = archive_read_new();
    archive_read_support_format_all(a);
    test_support::memory_source src(zip, 1000);
    src.open(a);
    struct want {
      const char* name;
      mode_t type;
      const std::string* data;
    };
    const std::string none;
    const want wants[] = {{"big.bin", AE_IFREG, &big},
                          {"text.txt", AE_IFREG, &text},
                          {"d/", AE_IFDIR, &none},
                          {"d/empty", AE_IFREG, &none}};
    for (const want& w : wants) {
      archive_entry* e = nullptr;
      ASSERT_EQ(archive_read_next_header(a, &e), STATUS_OK)
          << archive_error_string(a);
      EXPECT_STREQ(archive_entry_pathname(e), w.name);
      EXPECT_EQ(archive_entry_filetype(e), w.type);
      EXPECT_EQ(archive_entry_mtime(e), 961027200);
      EXPECT_EQ(archive_entry_uid(e), 1000u);
      // Checked after each header, as the name reports the compression method as well as the
      // format.
      EXPECT_STREQ(archive_format_name(a),
                   std::string(method) == "compression=store"
                       ? "ZIP 2.0 (uncompressed)"
                       : "ZIP 2.0 (deflation)");
      std::string got;
      char buf[8192];
      ssize_t n = 0;
      // The loop ends on both end of data and error; the check after it tells 0 from a negative
      // status.
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
      EXPECT_EQ(n, 0) << archive_error_string(a);
      EXPECT_EQ(got, *w.data);
    }
    archive_entry* e = nullptr;
    EXPECT_EQ(archive_read_next_header(a, &e), STATUS_EOF);
    archive_read_finish(a);
  }
}

TEST_F(WriteZip, SinkFailureIsFatal) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // Turns off blocking so the header goes straight to the sink. With a block buffer, these few
  // bytes could wait there and the failure would surface only later.
  archive_write_set_bytes_per_block(a, 0);
  sink out;
  archive_write_open(a, &out, nullptr, sink::write, nullptr);
  // Set after the open, so the header is the first write to fail.
  out.fail = true;
  entry_ptr e(archive_entry_new());
  archive_entry_copy_pathname(e.get(), "f");
  archive_entry_set_mode(e.get(), AE_IFREG | 0644);
  archive_entry_set_size(e.get(), 3);
  EXPECT_EQ(archive_write_header(a, e.get()), STATUS_FATAL);
  // Close after a fatal error must report something worse than a warning; the exact status is left
  // open.
  EXPECT_LT(archive_write_close(a), STATUS_WARN);
  archive_write_finish(a);
}

// Both ways of choosing the format must lead to the same code and name, already before the archive
// is opened.
TEST_F(WriteZip, SelectedByNameAndCode) {
  for (int by_name : {0, 1}) {
    archive* a = archive_write_new();
    EXPECT_EQ(by_name ? archive_write_set_format_by_name(a, "zip")
                      : archive_write_set_format(a, FMT_ZIP),
              STATUS_OK);
    EXPECT_EQ(archive_format(a), FMT_ZIP);
    EXPECT_STREQ(archive_format_name(a), "ZIP");
    archive_write_finish(a);
  }
}

}  // namespace
