// The ar reader: GNU/SVR4 and BSD names, the long-name table and the
// symbol tables as entries, the header fields, and damaged or hostile
// archives, each read in several chunk sizes.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

#include "test_support.h"

namespace {

using namespace std::string_literals;
using test_support::ar_archive;
using test_support::ar_member;
using test_support::read_archive;
using test_support::read_result;

void ar_only(archive* a) { archive_read_support_format_ar(a); }

// Readers break at read-ahead boundaries: a header split across chunks, a
// name table that straddles them.
class ReadArChunks : public ::testing::TestWithParam<size_t> {
 protected:
  read_result read(const std::vector<ar_member>& members) {
    return read_archive(ar_archive(members), GetParam(), ar_only);
  }
};

const std::string long_name = "averyveryverylongname.o";
// A table as GNU ar writes it: each name ended by "/" and a newline.
const std::string gnu_table = long_name + "/\n" + "another_long_name.o/\n";

TEST_P(ReadArChunks, GnuNamesAndTables) {
  const read_result r = read({
      {.name = "/", .data = std::string(20, 's'), .mode = "0"},
      {.name = "//", .data = gnu_table},
      {.name = "/0", .data = "abc"},
      {.name = "/" + std::to_string(long_name.size() + 2), .data = "xy"},
      {.name = "hello.o/", .data = "hello"},
      {.name = "with blank.o/", .data = ""},
  });
  ASSERT_EQ(r.end_status, STATUS_EOF) << r.end_message;
  ASSERT_EQ(r.entries.size(), 6u);
  EXPECT_EQ(r.format, FMT_AR_GNU);
  // The symbol table is a regular file named "/".
  EXPECT_EQ(r.entries[0].path, "/");
  EXPECT_EQ(r.entries[0].mode & AE_IFMT, AE_IFREG);
  EXPECT_EQ(r.entries[0].data, std::string(20, 's'));
  // The string table is delivered with size 0: its bytes went to the names.
  EXPECT_EQ(r.entries[1].path, "//");
  EXPECT_EQ(r.entries[1].size, 0);
  EXPECT_EQ(r.entries[1].data, "");
  EXPECT_EQ(r.entries[2].path, long_name);
  EXPECT_EQ(r.entries[2].data, "abc");
  EXPECT_EQ(r.entries[3].path, "another_long_name.o");
  EXPECT_EQ(r.entries[3].data, "xy");
  EXPECT_EQ(r.entries[4].path, "hello.o");
  EXPECT_EQ(r.entries[4].data, "hello");
  EXPECT_EQ(r.entries[5].path, "with blank.o");
  for (const auto& e : r.entries) EXPECT_EQ(e.status, STATUS_OK) << e.path;
}

TEST_P(ReadArChunks, BsdNamesAndSymbolTable) {
  const std::string twenty = "twenty_byte_name.o\0\0"s;
  const read_result r = read({
      {.name = "__.SYMDEF", .data = "symbols!"},
      {.name = "#1/20", .data = twenty + std::string(100, 'd')},
      {.name = "short.o", .data = "s"},
  });
  ASSERT_EQ(r.end_status, STATUS_EOF) << r.end_message;
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.format, FMT_AR_BSD);
  EXPECT_EQ(r.entries[0].path, "__.SYMDEF");
  EXPECT_EQ(r.entries[0].data, "symbols!");
  // The name is cut at its NUL padding; the size no longer counts it.
  EXPECT_EQ(r.entries[1].path, "twenty_byte_name.o");
  EXPECT_EQ(r.entries[1].size, 100);
  EXPECT_EQ(r.entries[1].data, std::string(100, 'd'));
  EXPECT_EQ(r.entries[2].path, "short.o");
  EXPECT_EQ(r.entries[2].data, "s");
}

TEST_P(ReadArChunks, HeaderFields) {
  const read_result r = read({{.name = "f.o/",
                               .data = "odd",
                               .mode = "100640",
                               .mtime = " 1234567890",
                               .uid = "\t1001",
                               .gid = "  42"}});
  ASSERT_EQ(r.entries.size(), 1u);
  const auto& e = r.entries[0];
  EXPECT_EQ(e.mtime, 1234567890);
  EXPECT_EQ(e.uid, 1001u);
  EXPECT_EQ(e.gid, 42u);
  EXPECT_EQ(e.mode, static_cast<mode_t>(0100640));
  EXPECT_EQ(e.size, 3);
  EXPECT_EQ(r.end_status, STATUS_EOF);
}

INSTANTIATE_TEST_SUITE_P(Chunks, ReadArChunks,
                         ::testing::Values(0, 1, 7, 60, 61, 512));

// binutils' deterministic mode stores "644": still a regular file.
TEST(ReadAr, ModeWithoutTypeIsARegularFile) {
  const read_result r = read_archive(
      ar_archive({{.name = "d.o/", .data = "d", .mode = "644"}}), 0, ar_only);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].mode, static_cast<mode_t>(AE_IFREG | 0644));
}

TEST(ReadAr, PlainNamesLeaveTheVariantOpen) {
  const read_result r =
      read_archive(ar_archive({{.name = "plain.o", .data = "p"}}), 0, ar_only);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].path, "plain.o");
  EXPECT_EQ(r.format, FMT_AR);
}

TEST(ReadAr, EmptyArchiveAndShortTail) {
  // Only the global header; then a header cut short: both just end.
  EXPECT_EQ(read_archive("!<arch>\n", 0, ar_only).end_status, STATUS_EOF);
  const read_result r =
      read_archive("!<arch>\n" + std::string(59, ' '), 0, ar_only);
  EXPECT_EQ(r.entries.size(), 0u);
  EXPECT_EQ(r.end_status, STATUS_EOF);
}

TEST(ReadAr, SkippingOddMembersKeepsTheNextHeader) {
  const std::string data = ar_archive({{.name = "a/", .data = "123"},
                                       {.name = "b/", .data = "4567"},
                                       {.name = "c/", .data = "8"}});
  for (bool seekable : {false, true}) {
    SCOPED_TRACE(seekable);
    archive* a = archive_read_new();
    archive_read_support_format_ar(a);
    test_support::memory_source src(data, 5);
    src.with_skip(seekable);
    ASSERT_EQ(src.open(a), STATUS_OK);
    std::vector<std::string> names;
    archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == STATUS_OK)
      names.push_back(archive_entry_pathname(e));
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
    archive_read_finish(a);
  }
}

// Damaged and hostile archives: each ends with the status and message it
// must, and nothing claims more memory than the input holds.
struct hostile_case {
  const char* what;
  std::vector<ar_member> members;
  std::string tail;  // raw bytes after the members
  size_t entries;    // entries delivered
  int last_status;   // of the last delivered entry (or -1: none)
  const char* entry_message;
  int end_status;
  const char* end_message;
};

TEST(ReadAr, HostileArchives) {
  const hostile_case cases[] = {
      {"data beyond the archive",
       {{.name = "big.o/", .data = "short", .size = 9999999999, .pad = false}},
       "",
       1,
       STATUS_OK,
       "",
       STATUS_FATAL,
       "Truncated ar archive"},
      {"BSD name longer than the member",
       {{.name = "#1/50", .data = "abc"}},
       "",
       0,
       -1,
       "",
       STATUS_FATAL,
       "Bad input file size"},
      {"BSD name cut short",
       {{.name = "#1/40", .data = "", .size = 100}},
       "name",
       0,
       -1,
       "",
       STATUS_FATAL,
       "Truncated input file"},
      {"BSD name of ten gigabytes in a small input",
       {{.name = "#1/9999999999", .data = "", .size = 9999999999}},
       std::string(1000, 'n'),
       0,
       -1,
       "",
       STATUS_FATAL,
       "Truncated input file"},
      {"empty string table",
       {{.name = "//", .data = ""}, {.name = "/0", .data = "x"}},
       "",
       2,
       STATUS_WARN,
       "Can't find long filename for entry",
       STATUS_EOF,
       ""},
      {"string table too large",
       {{.name = "//", .data = "", .size = 4294967296}},
       "",
       0,
       -1,
       "",
       STATUS_FATAL,
       "Filename table too large"},
      {"string table cut short",
       {{.name = "//", .data = "", .size = 100000}},
       "abc/\n",
       0,
       -1,
       "",
       STATUS_FATAL,
       "Truncated input file"},
      {"string table name without its newline",
       {{.name = "//", .data = "name.o/x"}, {.name = "/0", .data = "x"}},
       "",
       2,
       STATUS_WARN,
       "Can't find long filename for entry",
       STATUS_EOF,
       ""},
      {"offset past the table",
       {{.name = "//", .data = std::string(28, 'n') + "/\n"},
        {.name = "/99", .data = "x"}},
       "",
       2,
       STATUS_WARN,
       "Can't find long filename for entry",
       STATUS_EOF,
       ""},
      {"two string tables",
       {{.name = "//", .data = "a.o/\n"}, {.name = "//", .data = "b.o/\n"}},
       "",
       2,
       STATUS_WARN,
       "More than one string tables exist",
       STATUS_EOF,
       ""},
      {"header signature damaged",
       {{.name = "a.o/", .data = "ab", .fmag = "xx"}},
       "",
       0,
       -1,
       "",
       STATUS_FATAL,
       "Incorrect file header signature"},
      {"last odd member without its padding",
       {{.name = "a.o/", .data = "abc", .pad = false}},
       "",
       1,
       STATUS_OK,
       "",
       STATUS_EOF,
       ""},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{61}}) {
      SCOPED_TRACE(std::string(c.what) + " / chunk " + std::to_string(chunk));
      const read_result r =
          read_archive(ar_archive(c.members) + c.tail, chunk, ar_only);
      ASSERT_EQ(r.entries.size(), c.entries);
      if (c.entries > 0) {
        const auto& last = r.entries.back();
        EXPECT_EQ(last.status, c.last_status);
        if (c.entry_message[0] != '\0') {
          // A failed data read leaves its message beside the entry's.
          EXPECT_EQ(last.message, c.entry_message);
        }
      }
      EXPECT_EQ(r.end_status, c.end_status);
      if (c.end_message[0] != '\0') {
        // Data errors end the walk at the next header; the entry keeps the
        // data error's message.
        const std::string seen =
            r.end_message == c.end_message || r.entries.empty()
                ? r.end_message
                : r.entries.back().message;
        EXPECT_EQ(seen, c.end_message);
      }
    }
  }
}

// The short name stays in use when the long one cannot be found.
TEST(ReadAr, MissingLongNameKeepsTheShortName) {
  const read_result r = read_archive(
      ar_archive({{.name = "//", .data = std::string(28, 'n') + "/\n"},
                  {.name = "/99", .data = "x"}}),
      0, ar_only);
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[1].path, "/99");
  EXPECT_EQ(r.entries[1].data, "x");
}

TEST(ReadAr, BidsOnlyOnTheGlobalHeader) {
  EXPECT_EQ(read_archive("!<arch>\n", 0).format, FMT_AR);
  const read_result r = read_archive("!<arch>x" + std::string(100, ' '), 0);
  EXPECT_EQ(r.end_status, STATUS_FATAL);
  EXPECT_EQ(r.end_message, "Unrecognized archive format");
}

}  // namespace
