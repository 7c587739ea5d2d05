// The ar writers: exact member bytes in both variants, long names, the
// pseudo members passed through, refusals that write nothing, and what the
// reader makes of the result.
#include <gtest/gtest.h>

#include <string>

#include "tessera.h"
#include "tessera_entry.h"

#include "test_support.h"

namespace {

using test_support::ar_header;
using test_support::ar_member;
using test_support::memory_writer;
using test_support::new_entry;

constexpr int64_t mtime = 1700000000;

// Gives members the metadata that expected() spells out as header text, so the two must change
// together. The regular-file type with 0644 becomes "100644" in octal; the IDs are decimal.
test_support::entry_ptr file(const std::string& path, int64_t size) {
  auto e = new_entry(path, AE_IFREG | 0644, size);
  archive_entry_set_mtime(e.get(), mtime, 0);
  archive_entry_set_uid(e.get(), 1000);
  archive_entry_set_gid(e.get(), 100);
  return e;
}

ar_member expected(const std::string& name, const std::string& data) {
  return {.name = name,
          .data = data,
          .mode = "100644",
          .mtime = std::to_string(mtime),
          .uid = "1000",
          .gid = "100"};
}

TEST(WriteAr, MemberBytesInBothVariants) {
  struct variant {
    int (*setter)(archive*);
    const char* field;
  };
  // The directory part of the path is dropped, and the GNU form ends the name with a slash that
  // marks where it stops. Three bytes of data need a newline to bring the member to an even
  // length.
  for (auto [setter, field] :
       {variant{archive_write_set_format_ar_bsd, "hello.c"},
        variant{archive_write_set_format_ar_svr4, "hello.c/"}}) {
    SCOPED_TRACE(field);
    memory_writer w(setter);
    EXPECT_EQ(w.add(file("src/hello.c", 3).get(), "abc"), STATUS_OK);
    EXPECT_EQ(w.close(), STATUS_OK);
    EXPECT_EQ(w.bytes(),
              "!<arch>\n" + ar_header(expected(field, "abc")) + "abc\n");
  }
}

TEST(WriteAr, BsdLongNamesPrecedeTheData) {
  memory_writer w(archive_write_set_format_ar_bsd);
  // One name is longer than the 16-character field, one fills it exactly, and one is short but
  // contains a space, which could be confused with the blanks that pad the field. All three are
  // stored as #1/ and a length.
  const std::string twenty = "twenty_byte_name.o_x";
  const std::string sixteen = "sixteen_chars_.o";
  const std::string blank = "a b.o";
  EXPECT_EQ(w.add(file(twenty, 4).get(), "data"), STATUS_OK);
  // binutils misreads a name that fills the field, so it goes behind #1/.
  EXPECT_EQ(w.add(file(sixteen, 1).get(), "x"), STATUS_OK);
  EXPECT_EQ(w.add(file(blank, 0).get()), STATUS_OK);
  EXPECT_EQ(w.close(), STATUS_OK);
  auto long_member = [](const std::string& name, const std::string& data) {
    // The size in the header covers name and data together, and so does the padding: 20 + 4 is
    // even and gets none, while 16 + 1 and 5 + 0 get a newline.
    ar_member m = expected("#1/" + std::to_string(name.size()), name + data);
    return ar_header(m) + name + data + ((name + data).size() % 2 ? "\n" : "");
  };
  EXPECT_EQ(w.bytes(), "!<arch>\n" + long_member(twenty, "data") +
                           long_member(sixteen, "x") + long_member(blank, ""));

  const auto r = test_support::read_archive(w.bytes());
  ASSERT_EQ(r.entries.size(), 3u);
  // The reader takes the name back off the front of the body, so the data is four bytes again.
  EXPECT_EQ(r.entries[0].path, twenty);
  EXPECT_EQ(r.entries[0].data, "data");
  EXPECT_EQ(r.entries[1].path, sixteen);
  EXPECT_EQ(r.entries[2].path, blank);
}

TEST(WriteAr, GnuLongNamesComeFromThePassedTable) {
  const std::string long_name = "averyveryverylongname.o";
  // "x" + the long name: a table entry that merely ends the same way must
  // not be taken for it.
  const std::string table =
      "x" + long_name + "/\n" + long_name + "/\n" + "second_long_name.o/\n";
  memory_writer w(archive_write_set_format_ar_svr4);
  auto strtab = new_entry("//", AE_IFREG, static_cast<int64_t>(table.size()));
  // The table has to be written before the members that refer to it; without one a name this long
  // is refused, as RefusalsWriteNothing shows.
  EXPECT_EQ(w.add(strtab.get(), table), STATUS_OK);
  EXPECT_EQ(w.add(file("lib/" + long_name, 2).get(), "ab"), STATUS_OK);
  EXPECT_EQ(w.add(file("second_long_name.o", 1).get(), "c"), STATUS_OK);
  EXPECT_EQ(w.close(), STATUS_OK);

  // Beyond name and size the table's header fields are blank, even though its entry was given a
  // file type.
  ar_member tab{.name = "//",
                .data = table,
                .mode = "",
                .mtime = "",
                .uid = "",
                .gid = ""};
  // A long name is stored as a slash and its decimal offset in the table. The first table entry is
  // "x", 23 characters, a slash and a newline, so long_name starts at 26; its own 25 bytes put the
  // next name at 51. The table is 71 bytes in all and therefore gets a padding newline.
  const std::string first_offset = "/" + std::to_string(long_name.size() + 3);
  const std::string second_offset =
      "/" + std::to_string(2 * long_name.size() + 5);
  EXPECT_EQ(w.bytes(), "!<arch>\n" + ar_header(tab) + table +
                           (table.size() % 2 ? "\n" : "") +
                           ar_header(expected(first_offset, "ab")) + "ab" +
                           ar_header(expected(second_offset, "c")) + "c\n");

  const auto r = test_support::read_archive(w.bytes());
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[1].path, long_name);
  EXPECT_EQ(r.entries[2].path, "second_long_name.o");
}

TEST(WriteAr, SymbolTablesPassThrough) {
  for (const char* name : {"/", "__.SYMDEF"}) {
    SCOPED_TRACE(name);
    memory_writer w(archive_write_set_format_ar_svr4);
    // Symbol tables carry mode 0, which no regular file has.
    auto sym = new_entry(name, 0, 4);
    // Both names count as pseudo members, so they pass without the regular-file type that is
    // demanded of other entries.
    EXPECT_EQ(w.add(sym.get(), std::string(4, '\0')), STATUS_OK);
    EXPECT_EQ(w.close(), STATUS_OK);
    const auto r = test_support::read_archive(w.bytes());
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].path, name);
    EXPECT_EQ(r.entries[0].size, 4);
  }
}

// Every refusal writes nothing of the member and says so with
// STATUS_FAILED; the next one goes on.
TEST(WriteAr, RefusalsWriteNothing) {
  struct refusal {
    const char* what;
    int (*setter)(archive*);
    test_support::entry_ptr entry;
    int number;
    const char* message;
  };
  // Takes the entry by value and hands it back, so a table row can alter one attribute inside its
  // own initializer.
  auto with = [](test_support::entry_ptr e, auto change) {
    change(e.get());
    return e;
  };
  // The numeric rows exceed a field by one digit: the ID 1000000 has seven for six places, the
  // size 10000000000 eleven for ten. "dir/" fails like the empty name because nothing follows its
  // last slash.
  refusal cases[] = {
      {"empty name", archive_write_set_format_ar_bsd, file("", 0), EINVAL,
       "Invalid filename"},
      {"directory path", archive_write_set_format_ar_bsd, file("dir/", 0),
       EINVAL, "Invalid filename"},
      {"long GNU name without a table", archive_write_set_format_ar_svr4,
       file("twenty_byte_name.o_x", 0), EINVAL, "Can't find string table"},
      {"directory", archive_write_set_format_ar_bsd,
       new_entry("d", AE_IFDIR | 0755), EINVAL,
       "Regular file required for non-pseudo member"},
      {"negative time", archive_write_set_format_ar_bsd,
       with(file("t.o", 0),
            [](archive_entry* e) { archive_entry_set_mtime(e, -1, 0); }),
       ERANGE, "File modification time too large"},
      {"uid too wide", archive_write_set_format_ar_svr4,
       with(file("u.o", 0),
            [](archive_entry* e) { archive_entry_set_uid(e, 1000000); }),
       ERANGE, "Numeric user ID too large"},
      {"gid too wide", archive_write_set_format_ar_svr4,
       with(file("g.o", 0),
            [](archive_entry* e) { archive_entry_set_gid(e, 1000000); }),
       ERANGE, "Numeric group ID too large"},
      {"size too wide", archive_write_set_format_ar_bsd,
       file("s.o", 10000000000), ERANGE, "File size out of range"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    memory_writer w(c.setter);
    EXPECT_EQ(w.add(c.entry.get(), "ignored"), STATUS_FAILED);
    EXPECT_EQ(archive_errno(w.handle()), c.number);
    EXPECT_STREQ(archive_error_string(w.handle()), c.message);
    EXPECT_EQ(w.add(file("ok.o", 2).get(), "ok"), STATUS_OK);
    EXPECT_EQ(w.close(), STATUS_OK);
    const bool is_gnu = c.setter == archive_write_set_format_ar_svr4;
    // Comparing the whole archive shows that neither a header nor the text "ignored" was left in
    // front of ok.o.
    EXPECT_EQ(w.bytes(),
              "!<arch>\n" +
                  ar_header(expected(is_gnu ? "ok.o/" : "ok.o", "ok")) + "ok");
  }
}

TEST(WriteAr, ShortMemberIsFilledAndReported) {
  memory_writer w(archive_write_set_format_ar_bsd);
  EXPECT_EQ(w.add(file("short.o", 5).get(), "ab"), STATUS_OK);
  // Three of the five declared bytes are missing when the entry is finished, so zeros fill the gap
  // and the warning tells of it. Without the filling the next header would sit at the wrong offset
  // for a reader.
  EXPECT_EQ(archive_write_finish_entry(w.handle()), STATUS_WARN);
  EXPECT_STREQ(archive_error_string(w.handle()),
               "Entry remaining bytes larger than 0");
  EXPECT_EQ(w.add(file("next.o", 1).get(), "n"), STATUS_OK);
  EXPECT_EQ(w.close(), STATUS_OK);
  const auto r = test_support::read_archive(w.bytes());
  ASSERT_EQ(r.entries.size(), 2u);
  // The explicit length is needed because a plain literal would end at its first NUL.
  EXPECT_EQ(r.entries[0].data, std::string("ab\0\0\0", 5));
  EXPECT_EQ(r.entries[1].path, "next.o");
  EXPECT_EQ(r.entries[1].data, "n");
}

TEST(WriteAr, DataBeyondTheSizeIsDropped) {
  memory_writer w(archive_write_set_format_ar_bsd);
  ASSERT_EQ(archive_write_header(w.handle(), file("a.o", 2).get()), STATUS_OK);
  // The result is the number of bytes accepted: two of the four fit, and once the declared size is
  // used up it is 0, not an error code.
  EXPECT_EQ(archive_write_data(w.handle(), "abcd", 4), 2);
  EXPECT_EQ(archive_write_data(w.handle(), "e", 1), 0);
  EXPECT_EQ(w.close(), STATUS_OK);
  EXPECT_EQ(w.bytes(), "!<arch>\n" + ar_header(expected("a.o", "ab")) + "ab");
}

TEST(WriteAr, EmptyArchiveIsTheGlobalHeader) {
  for (auto setter :
       {archive_write_set_format_ar_bsd, archive_write_set_format_ar_svr4}) {
    memory_writer w(setter);
    // Closing without a member still has to write the eight-byte magic, or the output would not be
    // an ar archive.
    EXPECT_EQ(w.close(), STATUS_OK);
    EXPECT_EQ(w.bytes(), "!<arch>\n");
  }
}

TEST(WriteAr, SelectedByName) {
  struct row {
    const char* name;
    int code;
    const char* description;
  };
  // Plain "ar" means the BSD form. Code and description are available as soon as the format is
  // chosen, before the archive is opened.
  for (const row& r :
       {row{"ar", FMT_AR_BSD, "ar (BSD)"}, row{"arbsd", FMT_AR_BSD, "ar (BSD)"},
        row{"argnu", FMT_AR_GNU, "ar (GNU/SVR4)"},
        row{"arsvr4", FMT_AR_GNU, "ar (GNU/SVR4)"}}) {
    SCOPED_TRACE(r.name);
    archive* a = archive_write_new();
    EXPECT_EQ(archive_write_set_format_by_name(a, r.name), STATUS_OK);
    EXPECT_EQ(archive_format(a), r.code);
    EXPECT_STREQ(archive_format_name(a), r.description);
    archive_write_finish(a);
  }
  // The code selector knows no ar writer.
  archive* a = archive_write_new();
  EXPECT_EQ(archive_write_set_format(a, FMT_AR_BSD), STATUS_FATAL);
  archive_write_finish(a);
}

}  // namespace
