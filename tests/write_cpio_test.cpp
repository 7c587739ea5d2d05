/*
 * Checks the exact bytes of the odc and newc cpio writers, the values they refuse or shorten, and
 * what the reader makes of their output. Entries from make_entry go through an in-memory writer,
 * and parse_odc and parse_newc then cut headers out at fixed offsets, octal fields for odc and
 * hexadecimal for newc. Because a header's own sizes tell where the next one starts, a test can
 * walk through several members. The last test adds the link resolver in front of the writers and
 * reads the archives back.
 */
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

#include "test_support.h"

namespace {

using test_support::entry_ptr;
using test_support::memory_source;

// A new entry with one link, as a file on disk has.
entry_ptr make_entry(const std::string& path, mode_t mode, int64_t size = 0) {
  entry_ptr e = test_support::new_entry(path, mode, size);
  archive_entry_set_nlink(e.get(), 1);
  return e;
}

using writer = test_support::memory_writer;

// Pads with zeros to at least the given width. A longer number is not cut, so it cannot match a
// fixed-width field by accident.
std::string octal(uint64_t v, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llo", digits,
                static_cast<unsigned long long>(v));
  return text;
}

// One odc header's fields, cut out of the output at `at`; `next` is where
// the following header starts.
struct odc_header {
  std::string magic, dev, ino, mode, uid, gid, nlink, rdev, mtime, namesize,
      filesize, name;
  size_t next = 0;
};
odc_header parse_odc(const std::string& s, size_t at) {
  odc_header h;
  auto f = [&](size_t off, size_t n) { return s.substr(at + off, n); };
  h.magic = f(0, 6);
  h.dev = f(6, 6);
  h.ino = f(12, 6);
  h.mode = f(18, 6);
  h.uid = f(24, 6);
  h.gid = f(30, 6);
  h.nlink = f(36, 6);
  h.rdev = f(42, 6);
  h.mtime = f(48, 11);
  h.namesize = f(59, 6);
  h.filesize = f(65, 11);
  // namesize is octal and counts the closing NUL, so h.name ends in '\0' and comparisons have to
  // include it.
  const size_t namesize = std::stoul(h.namesize, nullptr, 8);
  h.name = f(76, namesize);
  // odc pads neither name nor body: for "f0" without data the next header starts 76 + 3 bytes
  // further on.
  h.next = at + 76 + namesize + std::stoul(h.filesize, nullptr, 8);
  return h;
}

// A newc header's 13 numbers (ino ... check) and its name.
struct newc_header {
  std::vector<std::string> fields;
  std::string name;
  size_t name_end = 0;  // after the name's NUL, before its padding
};
newc_header parse_newc(const std::string& s, size_t at) {
  newc_header h;
  EXPECT_EQ(s.substr(at, 6), "070701");
  // Six bytes of magic and 13 fields of eight hex digits make up the 110 bytes before the name.
  // Field 11, used below, is namesize.
  for (size_t i = 0; i < 13; ++i)
    h.fields.push_back(s.substr(at + 6 + 8 * i, 8));
  const size_t namesize = std::stoul(h.fields[11], nullptr, 16);
  h.name = s.substr(at + 110, namesize);
  h.name_end = at + 110 + namesize;
  return h;
}
// The values are indexes into newc_header::fields, so their order must follow the header. They are
// unscoped: a local variable called ino, as in the first odc test, hides the enumerator.
enum newc_field {
  ino,
  mode,
  uid,
  gid,
  nlink,
  mtime,
  filesize,
  devmajor,
  devminor,
  rdevmajor,
  rdevminor,
  namesize,
  check
};

TEST(WriteCpio, OdcInodeNumbersAreSyntheticAndSharedByLinks) {
  writer w(archive_write_set_format_cpio);
  // The first three files have one link each and are renumbered 1 to 3. The last two share inode
  // 999 and have a link count of 2, so both are stored as 4.
  const uint64_t inodes[] = {500, 600, 700, 999, 999};
  for (int i = 0; i < 5; ++i) {
    entry_ptr e = make_entry("f" + std::to_string(i), AE_IFREG | 0644);
    archive_entry_set_ino64(e.get(), inodes[i]);
    archive_entry_set_nlink(e.get(), i < 3 ? 1 : 2);
    ASSERT_EQ(w.add(e.get()), STATUS_OK);
  }
  ASSERT_EQ(w.close(), STATUS_OK);
  const char* expected[] = {"000001", "000002", "000003", "000004", "000004"};
  size_t at = 0;
  for (const char* ino : expected) {
    const odc_header h = parse_odc(w.bytes(), at);
    EXPECT_EQ(h.ino, ino);
    at = h.next;
  }
  EXPECT_EQ(parse_odc(w.bytes(), at).ino, "000000");  // the trailer
}

TEST(WriteCpio, OdcTrailerBytes) {
  writer w(archive_write_set_format_cpio);
  ASSERT_EQ(w.close(), STATUS_OK);
  // An archive without entries is the trailer alone: 76 header bytes and a name of 11 bytes with
  // its NUL, which is 000013 in octal. The link count is 1 and the other numbers are zero.
  EXPECT_EQ(w.bytes(), std::string("070707") + "000000" + "000000" + "000000" +
                           "000000" + "000000" + "000001" + "000000" +
                           "00000000000" + "000013" + "00000000000" +
                           "TRAILER!!!" + std::string(1, '\0'));
}

TEST(WriteCpio, OdcFields) {
  writer w(archive_write_set_format_cpio);
  entry_ptr e = make_entry("dev/sda1", AE_IFBLK | 0660);
  archive_entry_set_uid(e.get(), 300000);  // beyond 6 octal digits
  archive_entry_set_gid(e.get(), 6);
  archive_entry_set_rdev(e.get(), makedev(8, 1));
  archive_entry_set_dev(e.get(), makedev(0, 23));
  archive_entry_set_mtime(e.get(), 1234567890, 0);
  archive_entry_set_size(e.get(), 99);  // a device has no body
  ASSERT_EQ(w.add(e.get()), STATUS_OK);
  // The writer clears the size in the caller's entry too, so a caller that then copies data by
  // that size sends nothing.
  EXPECT_EQ(archive_entry_size(e.get()), 0);
  const odc_header h = parse_odc(w.bytes(), 0);
  EXPECT_EQ(h.magic, "070707");
  EXPECT_EQ(h.dev, octal(makedev(0, 23), 6));
  EXPECT_EQ(h.mode, "060660");
  // 300000 is 1111740 in octal, one digit too many. The field gets its largest value, and the
  // write above still returned STATUS_OK.
  EXPECT_EQ(h.uid, "777777");
  EXPECT_EQ(h.gid, "000006");
  // odc has a single field for a device number. On Linux makedev(8, 1) is 0x801, stored as 004001.
  EXPECT_EQ(h.rdev, octal(makedev(8, 1), 6));
  EXPECT_EQ(h.mtime, octal(1234567890, 11));
  EXPECT_EQ(h.namesize, "000011");
  EXPECT_EQ(h.filesize, "00000000000");
  EXPECT_EQ(h.name, std::string("dev/sda1") + '\0');
}

TEST(WriteCpio, NewcFieldsAndNamePadding) {
  writer w(archive_write_set_format_cpio_newc);
  entry_ptr dev = make_entry("a", AE_IFBLK | 0660);
  archive_entry_set_rdevmajor(dev.get(), 8);
  archive_entry_set_rdevminor(dev.get(), 1);
  archive_entry_set_devmajor(dev.get(), 254);
  archive_entry_set_devminor(dev.get(), 3);
  archive_entry_set_ino64(dev.get(), 0x12345678);
  archive_entry_set_uid(dev.get(), 1000);
  ASSERT_EQ(w.add(dev.get()), STATUS_OK);
  entry_ptr file = make_entry("ab", AE_IFREG | 0644, 3);
  ASSERT_EQ(w.add(file.get(), "xyz"), STATUS_OK);
  ASSERT_EQ(w.close(), STATUS_OK);
  const std::string& s = w.bytes();

  // "a": namesize 2, 110 + 2 is a multiple of 4, no padding.
  const newc_header h1 = parse_newc(s, 0);
  // Numbers are eight hex digits here: mode 060660 becomes 61b0, uid 1000 becomes 3e8 and major
  // 254 becomes fe. Unlike odc, the inode number is kept as given.
  EXPECT_EQ(h1.fields[ino], "12345678");
  EXPECT_EQ(h1.fields[mode], "000061b0");
  EXPECT_EQ(h1.fields[uid], "000003e8");
  EXPECT_EQ(h1.fields[devmajor], "000000fe");
  EXPECT_EQ(h1.fields[devminor], "00000003");
  EXPECT_EQ(h1.fields[rdevmajor], "00000008");
  EXPECT_EQ(h1.fields[rdevminor], "00000001");
  EXPECT_EQ(h1.fields[filesize], "00000000");
  EXPECT_EQ(h1.fields[check], "00000000");
  EXPECT_EQ(h1.name_end, 112u);

  // "ab": namesize 3, three NULs of padding, then "xyz" and one NUL.
  const newc_header h2 = parse_newc(s, 112);
  EXPECT_EQ(h2.fields[filesize], "00000003");
  EXPECT_EQ(h2.fields[rdevmajor], "00000000");
  EXPECT_EQ(s.substr(h2.name_end, 3), std::string(3, '\0'));
  // Counted from this header's start at 112, the name ends at 113 and is padded to 116; "xyz" ends
  // at 119 and one NUL leads to 120, where the trailer begins.
  EXPECT_EQ(s.substr(112 + 116, 4), std::string("xyz") + '\0');
  const newc_header trailer = parse_newc(s, 112 + 120);
  EXPECT_EQ(trailer.name, std::string("TRAILER!!!") + '\0');
  EXPECT_EQ(trailer.fields[nlink], "00000001");
  EXPECT_EQ(s.size() % 4, 0u);
}

TEST(WriteCpio, SymbolicLinkTargetIsTheBody) {
  for (auto setter :
       {archive_write_set_format_cpio, archive_write_set_format_cpio_newc}) {
    writer w(setter);
    entry_ptr e = make_entry("l", AE_IFLNK | 0777);
    archive_entry_copy_symlink(e.get(), "abc");
    ASSERT_EQ(archive_write_header(w.handle(), e.get()), STATUS_OK);
    // The target was already stored as the body, so there is no room for data: the call accepts 0
    // bytes and reports no error.
    EXPECT_EQ(archive_write_data(w.handle(), "zzz", 3), 0);
    ASSERT_EQ(archive_write_finish_entry(w.handle()), STATUS_OK);
    // The output is examined before close(), so no trailer follows. odc ends right after the
    // target, while newc pads it from 115 to 116.
    const std::string& s = w.bytes();
    if (setter == archive_write_set_format_cpio) {
      EXPECT_EQ(parse_odc(s, 0).filesize, "00000000003");
      EXPECT_EQ(s.substr(76 + 2), "abc");
    } else {
      EXPECT_EQ(parse_newc(s, 0).fields[filesize], "00000003");
      EXPECT_EQ(s.substr(112), std::string("abc") + '\0');
    }
  }
}

// A short body is filled up to the size in its header.
TEST(WriteCpio, ShortBodyIsFilledWithZeros) {
  writer w(archive_write_set_format_cpio_newc);
  entry_ptr e = make_entry("a", AE_IFREG | 0644, 5);
  ASSERT_EQ(archive_write_header(w.handle(), e.get()), STATUS_OK);
  // Five bytes are declared, so five of the eight offered are taken and the rest is dropped.
  EXPECT_EQ(archive_write_data(w.handle(), "12345678", 8), 5);
  ASSERT_EQ(archive_write_finish_entry(w.handle()), STATUS_OK);
  entry_ptr f = make_entry("b", AE_IFREG | 0644, 5);
  ASSERT_EQ(archive_write_header(w.handle(), f.get()), STATUS_OK);
  EXPECT_EQ(archive_write_data(w.handle(), "12", 2), 2);
  // Finishing the short entry returns STATUS_OK, where the ar writers return STATUS_WARN for the
  // same case.
  ASSERT_EQ(archive_write_finish_entry(w.handle()), STATUS_OK);
  EXPECT_EQ(w.bytes().substr(112, 8),
            std::string("12345") + std::string(3, '\0'));
  // The first member takes 112 + 5 bytes, padded to 120, so the second body starts at 120 + 112.
  // Its two bytes are followed by three zeros up to the declared size and three more of padding.
  EXPECT_EQ(w.bytes().substr(120 + 112, 8),
            std::string("12") + std::string(6, '\0'));
}

// Sizes and names the fields cannot hold are refused: the writers would
// otherwise store a cut-down size and lose every later entry.
TEST(WriteCpio, WhatTheFieldsCannotHoldIsRefused) {
  struct refuse_case {
    int (*setter)(archive*);
    std::string name;
    int64_t size;
    int error;
    const char* message;
  };
  // Each limit comes from a field's width. The odc size has 11 octal digits, so 077777777777 is
  // its maximum; the newc size has eight hex digits, so 1 << 32 is one too many. The name length
  // has six octal digits and includes the NUL: 0777777 letters need 01000000, while 0777776 still
  // fit. A negative size gets the same error as one that is too large.
  const refuse_case cases[] = {
      {archive_write_set_format_cpio, "big", int64_t{077777777777} + 1, ERANGE,
       "File is too large for this cpio format"},
      {archive_write_set_format_cpio_newc, "big", int64_t{1} << 32, ERANGE,
       "File is too large for this cpio format"},
      {archive_write_set_format_cpio, "negative", -1, ERANGE,
       "File is too large for this cpio format"},
      {archive_write_set_format_cpio, std::string(0777777, 'n'), 0,
       ENAMETOOLONG, "Pathname too long"},
  };
  for (const refuse_case& c : cases) {
    // One name is 262143 characters long, so the trace shows just its beginning.
    SCOPED_TRACE(c.name.substr(0, 10));
    writer w(c.setter);
    entry_ptr e = make_entry(c.name, AE_IFREG | 0644, c.size);
    EXPECT_EQ(archive_write_header(w.handle(), e.get()), STATUS_FAILED);
    EXPECT_EQ(archive_errno(w.handle()), c.error);
    EXPECT_STREQ(archive_error_string(w.handle()), c.message);
    EXPECT_EQ(w.bytes().size(), 0u);
    // The archive goes on.
    entry_ptr next = make_entry("next", AE_IFREG | 0644, 1);
    EXPECT_EQ(w.add(next.get(), "x"), STATUS_OK);
    EXPECT_EQ(w.close(), STATUS_OK);
  }
  // The largest name the odc field holds is still taken.
  writer w(archive_write_set_format_cpio);
  entry_ptr e = make_entry(std::string(0777776, 'n'), AE_IFREG | 0644);
  EXPECT_EQ(w.add(e.get()), STATUS_OK);
}

TEST(WriteCpio, NewcWarnsAboutInodeNumbersBeyond32Bits) {
  writer w(archive_write_set_format_cpio_newc);
  entry_ptr e = make_entry("a", AE_IFREG | 0644);
  archive_entry_set_ino64(e.get(), 0x1234567890ull);
  // This is a warning, not a refusal: the header is written with the low 32 bits of the number, so
  // 0x1234567890 is stored as 34567890.
  EXPECT_EQ(archive_write_header(w.handle(), e.get()), STATUS_WARN);
  EXPECT_EQ(archive_errno(w.handle()), ERANGE);
  EXPECT_STREQ(archive_error_string(w.handle()),
               "large inode number truncated");
  EXPECT_EQ(parse_newc(w.bytes(), 0).fields[ino], "34567890");
}

// Counting sink: the bytes are not needed, only that they were taken.
ssize_t discard(archive*, void*, const void*, size_t n) {
  return static_cast<ssize_t>(n);
}

TEST(WriteCpio, OdcRunsOutOfInodeNumbers) {
  archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_cpio(a), STATUS_OK);
  ASSERT_EQ(archive_write_open(a, nullptr, nullptr, discard, nullptr),
            STATUS_OK);
  entry_ptr e = make_entry("f", AE_IFREG | 0644);
  archive_entry_set_ino64(e.get(), 1);
  // With a link count of 1 each header takes a new number, although the entry's own inode number
  // stays the same. Six octal digits hold 0777777 numbers besides zero, and the loop uses them
  // all. The next header is fatal, since a repeated number would make unrelated files look like
  // links.
  for (int i = 0; i < 0777777; ++i)
    ASSERT_EQ(archive_write_header(a, e.get()), STATUS_OK);
  EXPECT_EQ(archive_write_header(a, e.get()), STATUS_FATAL);
  EXPECT_EQ(archive_errno(a), ERANGE);
  EXPECT_STREQ(archive_error_string(a), "Too many files for this cpio format");
  archive_write_finish(a);
}

// Both writers are reached by name and by code.
TEST(WriteCpio, SelectionByNameAndCode) {
  struct select_case {
    const char* name;
    int code;
    int format;
    const char* description;
  };
  // "cpio" and FMT_CPIO are general choices that lead to odc, and archive_format reports the
  // concrete variant, not the code that was passed.
  const select_case cases[] = {
      {"cpio", FMT_CPIO, FMT_CPIO_ODC, "POSIX cpio"},
      {"odc", FMT_CPIO_ODC, FMT_CPIO_ODC, "POSIX cpio"},
      {"newc", FMT_CPIO_NEWC, FMT_CPIO_NEWC, "SVR4 cpio nocrc"},
  };
  for (const select_case& c : cases) {
    SCOPED_TRACE(c.name);
    archive* a = archive_write_new();
    ASSERT_EQ(archive_write_set_format_by_name(a, c.name), STATUS_OK);
    EXPECT_EQ(archive_format(a), c.format);
    EXPECT_STREQ(archive_format_name(a), c.description);
    ASSERT_EQ(archive_write_set_format(a, c.code), STATUS_OK);
    EXPECT_EQ(archive_format(a), c.format);
    archive_write_finish(a);
  }
  archive* a = archive_write_new();
  EXPECT_EQ(archive_write_set_format(a, FMT_CPIO_BIN_LE), STATUS_FATAL);
  EXPECT_EQ(archive_write_set_format_by_name(a, "crc"), STATUS_FATAL);
  archive_write_finish(a);
}

// What the writers produce reads back through the reader, links included:
// odc stores every link with its data, newc (through the link resolver)
// only the last.
TEST(WriteCpio, RoundTripWithHardLinks) {
  for (auto setter :
       {archive_write_set_format_cpio, archive_write_set_format_cpio_newc}) {
    writer w(setter);
    link_resolver* resolver = archive_entry_linkresolver_new();
    // The strategy depends on the format code, so the writer must have its format before this
    // call.
    archive_entry_linkresolver_set_strategy(resolver,
                                            archive_format(w.handle()));
    auto write_through = [&](entry_ptr in) {
      // The resolver works on raw pointers and may keep an entry, replace it or return two at
      // once. Ownership is therefore released first, and whatever comes back is wrapped again,
      // with null meaning that there is nothing to write in that place.
      archive_entry* e = in.release();
      archive_entry* spare = nullptr;
      archive_entry_linkify(resolver, &e, &spare);
      for (archive_entry* out : {e, spare}) {
        if (out == nullptr) continue;
        entry_ptr owned(out);
        // The size is read after linkify, because the resolver can set it to zero for a link whose
        // data is stored with a later one. The body then has to be empty as well.
        const std::string data(static_cast<size_t>(archive_entry_size(out)),
                               'd');
        EXPECT_EQ(w.add(out, data), STATUS_OK);
      }
    };
    entry_ptr dir = make_entry("dir", AE_IFDIR | 0755);
    // A directory usually has more than one link without being a hard link, so it must come
    // through at once and unchanged.
    archive_entry_set_nlink(dir.get(), 2);
    archive_entry_set_ino64(dir.get(), 1);
    write_through(std::move(dir));
    for (const char* name : {"dir/one", "dir/two"}) {
      entry_ptr f = make_entry(name, AE_IFREG | 0600, 6);
      archive_entry_set_ino64(f.get(), 42);
      archive_entry_set_nlink(f.get(), 2);
      archive_entry_set_mtime(f.get(), 1700000000, 0);
      write_through(std::move(f));
    }
    // Both links of inode 42 have been passed in, which matches the link count of 2, so no entry
    // is still held back when the resolver goes.
    archive_entry_linkresolver_free(resolver);
    ASSERT_EQ(w.close(), STATUS_OK);

    archive* r = archive_read_new();
    archive_read_support_format_all(r);
    memory_source src(w.bytes(), 100);
    ASSERT_EQ(src.open(r), STATUS_OK);
    archive_entry* e = nullptr;
    std::vector<std::string> seen;
    // A warning ends the loop as well as the end of the archive does; the list compared below
    // would then be too short.
    while (archive_read_next_header(r, &e) == STATUS_OK) {
      std::string line = archive_entry_pathname(e);
      line += " " + std::to_string(archive_entry_size(e));
      if (archive_entry_hardlink(e))
        line += std::string(" -> ") + archive_entry_hardlink(e);
      EXPECT_EQ(archive_entry_mtime(e),
                archive_entry_filetype(e) == AE_IFREG ? 1700000000 : 0);
      seen.push_back(line);
    }
    // In odc both links carry all six bytes. In newc "dir/one" shows size 0 because the data
    // follows with "dir/two". Either way the reader reports the second name as a link to the
    // first, which it recognises by the shared inode number.
    if (setter == archive_write_set_format_cpio)
      EXPECT_EQ(seen, (std::vector<std::string>{"dir 0", "dir/one 6",
                                                "dir/two 6 -> dir/one"}));
    else
      EXPECT_EQ(seen, (std::vector<std::string>{"dir 0", "dir/one 0",
                                                "dir/two 6 -> dir/one"}));
    archive_read_finish(r);
  }
}

}  // namespace
