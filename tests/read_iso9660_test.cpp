// The ISO 9660 reader over images built by hand byte by byte: descriptor
// recognition, the choice of tree, names, dates, Rock Ridge and SUSP
// entries, continuation areas, hard links, multi-extent files, relocated
// directories, zisofs, and hostile images that must end with an error
// rather than a crash, a hang or a huge allocation.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

#include "test_support.h"

namespace {

using test_support::iso_both32;
using test_support::iso_date7;
using test_support::iso_directory_record;
using test_support::iso_image;
using test_support::iso_rr_nm;
using test_support::iso_rr_px;
using test_support::iso_sector;
using test_support::iso_susp;
using test_support::iso_susp_ce;
using test_support::iso_susp_sp;
using test_support::memory_source;
using test_support::zisofs_body;

// File flag bits of a directory record: this one marks a directory.
constexpr uint8_t dir_flag = 0x02;
// Marks a record whose file goes on in the next record of the same name.
constexpr uint8_t more_flag = 0x80;
// 2020-01-02 03:04:05 UTC, the builder's default recording date.
constexpr int64_t default_time = 1577934245;

// ISO 9660 names a directory itself with a single zero byte and its parent with a single one byte.
// The count constructor is needed, since the literal "\0" would give an empty string.
const std::string dot(1, '\0');
const std::string dotdot(1, '\1');

// A copy of what the reader reported for one entry. The strings are copied because read_iso closes
// the archive before it returns.
struct iso_entry {
  int status = 0;
  std::string path;
  std::string symlink;
  std::string hardlink;
  mode_t mode = 0;
  int64_t size = -1;  // -1: not set
  unsigned nlink = 0;
  int64_t uid = 0;
  int64_t gid = 0;
  int64_t mtime = 0;
  int64_t atime = 0;
  int64_t ctime = 0;
  bool birth_set = false;
  int64_t birthtime = 0;
  dev_t rdev = 0;
  std::string data;
  // Replaced by whatever status ends the data loop; STATUS_EOF means that the body was read to its
  // end.
  int data_status = STATUS_EOF;
  std::string error;  // the warning that came with the header, if any
};

struct read_result {
  std::vector<iso_entry> entries;
  int end_status = STATUS_OK;  // what ended the walk (STATUS_EOF normally)
  std::string end_error;
  int format = 0;
  std::string format_name;

  // Returns the first entry with that path, or null. The pointer refers into entries, so it is
  // valid only as long as the result lives unchanged.
  const iso_entry* find(const std::string& path) const {
    for (const auto& e : entries)
      if (e.path == path) return &e;
    return nullptr;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.path);
    return out;
  }
};

// Reads every entry and all its data, as archive_read_data_block hands it
// out, from a source that delivers `chunk` bytes per read.
read_result read_iso(const std::string& image, size_t chunk = 0,
                     const char* options = nullptr, bool can_skip = false) {
  // Register, set options, open, walk, finish: the options have to follow the registration,
  // because they are addressed to the format.
  read_result out;
  archive* a = archive_read_new();
  archive_read_support_format_iso9660(a);
  if (options != nullptr) {
    EXPECT_EQ(archive_read_set_format_options(a, options), STATUS_OK);
  }
  memory_source src(image, chunk);
  src.with_skip(can_skip);
  EXPECT_EQ(src.open(a), STATUS_OK);
  // The limit turns an endless walk into a test failure: end_status then stays STATUS_OK, which
  // matches neither STATUS_EOF nor STATUS_FATAL.
  for (int i = 0; i < 5000; ++i) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a, &e);
    // A warning still comes with a usable entry, so it is recorded and the walk goes on. Any other
    // status ends it.
    if (r != STATUS_OK && r != STATUS_WARN) {
      out.end_status = r;
      out.end_error = archive_error_string(a);
      break;
    }
    iso_entry x;
    x.status = r;
    // Taken before the data is read, because a later failure replaces the archive's error text.
    if (r == STATUS_WARN) x.error = archive_error_string(a);
    // The getter may return null, from which a std::string must not be built.
    x.path = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    x.symlink = archive_entry_symlink(e) ? archive_entry_symlink(e) : "";
    x.hardlink = archive_entry_hardlink(e) ? archive_entry_hardlink(e) : "";
    x.mode = archive_entry_mode(e);
    x.size = archive_entry_size_is_set(e) ? archive_entry_size(e) : -1;
    x.nlink = archive_entry_nlink(e);
    x.uid = archive_entry_uid(e);
    x.gid = archive_entry_gid(e);
    x.mtime = archive_entry_mtime(e);
    x.atime = archive_entry_atime(e);
    x.ctime = archive_entry_ctime(e);
    x.birth_set = archive_entry_birthtime_is_set(e) != 0;
    x.birthtime = archive_entry_birthtime(e);
    x.rdev = archive_entry_rdev(e);
    // A second limit, for a body that never reports its end.
    for (int blocks = 0; blocks < 100000; ++blocks) {
      const void* p = nullptr;
      size_t size = 0;
      int64_t offset = 0;
      const int d = archive_read_data_block(a, &p, &size, &offset);
      if (d != STATUS_OK) {
        x.data_status = d;
        // A failed read overwrites the header's warning in the same field, so a test sees the last
        // message of the entry.
        if (d != STATUS_EOF) x.error = archive_error_string(a);
        break;
      }
      // Blocks arrive in order and without holes.
      EXPECT_EQ(offset, static_cast<int64_t>(x.data.size())) << x.path;
      x.data.append(static_cast<const char*>(p), size);
    }
    out.entries.push_back(x);
  }
  // Asked after the walk, when the reader has seen the tree and knows whether Rock Ridge is in
  // use.
  out.format = archive_format(a);
  if (archive_format_name(a) != nullptr)
    out.format_name = archive_format_name(a);
  archive_read_finish(a);
  return out;
}

std::string filled(size_t n, char c) { return std::string(n, c); }

// A patterned payload, so that a byte from the wrong place shows.
std::string pattern(size_t n, int seed) {
  // The letters step by 7 and repeat after 26 bytes. A sector of 2048 bytes is 78 repeats and 20
  // bytes, so neighbouring sectors start with different letters and a swapped one is noticed.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

// ---- Recognition.

TEST(ReadIso9660, BidNeedsDescriptorsAndATerminator) {
  // 24 sectors are 49152 bytes, the system area of 16 and eight descriptors. This is the smallest
  // image the reader accepts, so the case cut to 49151 bytes is short by one.
  const std::string good =
      iso_image(24)
          .primary(21)
          .put(21, iso_directory_record(21, 2048, dir_flag, dot))
          .bytes();
  struct bid_case {
    const char* what;
    std::function<std::string()> make;
    bool recognised;
  };
  const bid_case cases[] = {
      {"a valid image", [&] { return good; }, true},
      {"shorter than the system area and eight descriptors",
       [&] { return good.substr(0, 49151); }, false},
      {"no set terminator",
       [&] {
         // The primary descriptor is in sector 16 and the terminator follows in 17. The
         // replacement has the same length, so nothing else moves.
         std::string s = good;
         s.replace(17 * iso_sector, iso_sector, std::string(iso_sector, '\0'));
         return s;
       },
       false},
      {"a damaged standard identifier",
       [&] {
         // Byte 0 of a descriptor is its type, and the identifier "CD001" starts at byte 1.
         std::string s = good;
         s[16 * iso_sector + 1] = 'X';
         return s;
       },
       false},
      {"a root inside the system area",
       [&] { return iso_image(24).primary(16).bytes(); }, false},
      {"a reserved field that is not zero",
       [&] {
         // Offset 1500 lies in the reserved tail of the primary descriptor, which must be zero.
         std::string s = good;
         s[16 * iso_sector + 1500] = 1;
         return s;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const read_result r = read_iso(c.make());
    if (c.recognised) {
      EXPECT_EQ(r.end_status, STATUS_EOF);
      EXPECT_EQ(r.format, FMT_ISO9660);
      EXPECT_EQ(r.format_name, "ISO9660");
    } else {
      // Without a bid there is no format to read with, so the first header call fails and no entry
      // comes out.
      EXPECT_EQ(r.end_status, STATUS_FATAL);
      EXPECT_EQ(r.end_error, "Unrecognized archive format");
      EXPECT_TRUE(r.entries.empty());
    }
  }
}

// The second registration is refused with a warning rather than an error, so a caller that
// registers twice can go on.
TEST(ReadIso9660, RegisteringTwiceKeepsOneSlot) {
  archive* a = archive_read_new();
  EXPECT_EQ(archive_read_support_format_iso9660(a), STATUS_OK);
  EXPECT_EQ(archive_read_support_format_iso9660(a), STATUS_WARN);
  archive_read_finish(a);
}

// ---- A plain tree.

// The root at 21 holds README.TXT;1, NOEXT.;1, KEEP.;2 and the directory
// DIR (22), which holds INNER.DAT;1 and the directory DEEP (23). File data
// from sector 24 on.
std::string plain_tree() {
  // Builds an image where directory order and extent order differ, which lets the caller tell the
  // two apart.
  iso_image img(40);
  img.primary(21);
  // NOEXT at 27 is listed before README.TXT at 24. README.TXT has 5000 bytes and takes up three
  // sectors, 24 to 26, so the next file starts right behind it.
  img.put_directory(21, {
                            iso_directory_record(21, 2048, dir_flag, dot),
                            iso_directory_record(21, 2048, dir_flag, dotdot),
                            iso_directory_record(27, 3, 0, "NOEXT.;1"),
                            iso_directory_record(24, 5000, 0, "README.TXT;1"),
                            iso_directory_record(22, 2048, dir_flag, "DIR"),
                            iso_directory_record(28, 4, 0, "KEEP.;2"),
                        });
  img.put_directory(22, {
                            iso_directory_record(22, 2048, dir_flag, dot),
                            iso_directory_record(21, 2048, dir_flag, dotdot),
                            iso_directory_record(23, 2048, dir_flag, "DEEP"),
                            iso_directory_record(29, 2, 0, "INNER.DAT;1"),
                        });
  img.put_directory(23, {
                            iso_directory_record(23, 2048, dir_flag, dot),
                            iso_directory_record(22, 2048, dir_flag, dotdot),
                        });
  img.put(24, pattern(5000, 1));
  img.put(27, "abc");
  img.put(28, "keep");
  img.put(29, "in");
  return img.bytes();
}

class ReadIso9660Chunks : public ::testing::TestWithParam<size_t> {};

// The tree is read once as a stream and once with a source that can skip, and the result must be
// the same. Files come out by extent because a stream cannot go back.
TEST_P(ReadIso9660Chunks, PlainTreeDirectoriesFirstThenFilesInExtentOrder) {
  for (const bool can_skip : {false, true}) {
    SCOPED_TRACE(can_skip ? "seekable" : "streamed");
    const read_result r = read_iso(plain_tree(), GetParam(), nullptr, can_skip);
    ASSERT_EQ(r.end_status, STATUS_EOF) << r.end_error;
    // The files follow at extents 24, 27, 28 and 29. The version ";1" is dropped and so is the dot
    // left at the end of "NOEXT.", while ";2" leaves the name "KEEP.;2" as it is.
    const std::vector<std::string> expected = {
        ".",     "DIR",     "DIR/DEEP",     "README.TXT",
        "NOEXT", "KEEP.;2", "DIR/INNER.DAT"};
    EXPECT_EQ(r.paths(), expected);
    const iso_entry* root = r.find(".");
    ASSERT_NE(root, nullptr);
    // Plain ISO 9660 records hold no permissions, so the reader supplies fixed ones: 0700 for
    // directories and 0400 for files.
    EXPECT_EQ(root->mode, static_cast<mode_t>(AE_IFDIR | 0700));
    EXPECT_EQ(root->nlink, 3u);  // 2 + the one subdirectory DIR
    EXPECT_EQ(r.find("DIR")->nlink, 3u);
    EXPECT_EQ(r.find("DIR/DEEP")->nlink, 2u);
    const iso_entry* readme = r.find("README.TXT");
    EXPECT_EQ(readme->mode, static_cast<mode_t>(AE_IFREG | 0400));
    EXPECT_EQ(readme->size, 5000);
    // Comparing inside EXPECT_TRUE keeps 5000 bytes of pattern out of a failure message.
    EXPECT_TRUE(readme->data == pattern(5000, 1));
    EXPECT_EQ(readme->nlink, 1u);
    EXPECT_EQ(readme->mtime, default_time);
    EXPECT_EQ(readme->atime, default_time);
    EXPECT_EQ(readme->ctime, default_time);
    EXPECT_FALSE(readme->birth_set);
    EXPECT_EQ(r.find("NOEXT")->data, "abc");
    EXPECT_EQ(r.find("KEEP.;2")->data, "keep");
    EXPECT_EQ(r.find("DIR/INNER.DAT")->data, "in");
    EXPECT_TRUE(root->data.empty());
  }
}

// 2048 is exactly one sector, 2049 shifts the read boundary by a byte with each read, and 10240
// delivers five sectors together.
INSTANTIATE_TEST_SUITE_P(Sizes, ReadIso9660Chunks,
                         ::testing::Values(0, 1, 511, 2048, 2049, 10240));

// The last argument of iso_date7 counts quarter hours east of Greenwich. The offset is subtracted
// to get UTC: 4 is one hour and takes off 3600 seconds, 1 takes off 900, and -8 adds 7200.
TEST(ReadIso9660, RecordingDatesApplyTheZoneOffset) {
  struct date_case {
    std::string date;
    int64_t expected;
  };
  // The values 52 and -48 are treated as no offset at all, not clamped. In the row for 2019, 00:30
  // less two hours is 22:30 of the day before, 5400 seconds before the new year.
  const date_case cases[] = {
      {iso_date7(2020, 1, 2, 3, 4, 5, 0), default_time},
      // One hour east of Greenwich: the same clock reading is an hour earlier.
      {iso_date7(2020, 1, 2, 3, 4, 5, 4), default_time - 3600},
      {iso_date7(2020, 1, 2, 3, 4, 5, -8), default_time + 7200},
      {iso_date7(2020, 1, 2, 3, 4, 5, 1), default_time - 900},
      {iso_date7(2020, 1, 2, 3, 4, 5, 52), default_time},       // out of range
      {iso_date7(2020, 1, 2, 3, 4, 5, -48), default_time},      // out of range
      {iso_date7(2020, 1, 1, 0, 30, 0, 8), 1577836800 - 5400},  // into 2019
      {iso_date7(2024, 7, 1, 12, 0, 0), 1719835200},  // summer: no zone shift
      {iso_date7(1960, 3, 1, 0, 0, 0), -310435200},   // before the epoch
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Each date gets an image of its own with a single file, so a wrong result can only come from
    // that record.
    iso_image img(30);
    img.primary(21);
    img.put_directory(21, {iso_directory_record(21, 2048, dir_flag, dot),
                           iso_directory_record(22, 1, 0, "F;1", "", c.date)});
    img.put(22, "x");
    const read_result r = read_iso(img.bytes());
    ASSERT_EQ(r.end_status, STATUS_EOF) << r.end_error;
    ASSERT_NE(r.find("F"), nullptr);
    EXPECT_EQ(r.find("F")->mtime, c.expected);
  }
}

// ---- Joliet and the choice of tree.

std::string ucs2(const std::u16string& s) {
  // Writes each UTF-16 unit with its high byte first, as Joliet stores names: U+00DC becomes 00
  // DC. A character beyond U+FFFF is already two units in the input and gives four bytes.
  std::string out;
  for (char16_t c : s) {
    out += static_cast<char>(c >> 8);
    out += static_cast<char>(c & 0xff);
  }
  return out;
}

// A primary tree at 21 (with Rock Ridge when asked) and a Joliet tree at
// 22, both naming the one file at 23.
std::string dual_tree(bool rock_ridge, const std::u16string& joliet_name) {
  // Both trees describe the same four bytes in sector 23, so the data is right whichever tree is
  // read, and the file name alone shows the reader's choice.
  iso_image img(30);
  img.primary(21).joliet(22);
  // Rock Ridge counts as present when the root's own record carries it.
  const std::string sp =
      rock_ridge ? iso_susp_sp() + iso_rr_px(AE_IFDIR | 0755, 2, 0, 0) : "";
  // Without Rock Ridge the entry is empty and the record is a plain ISO 9660 one.
  const std::string nm = rock_ridge ? iso_rr_nm("rock ridge name") : "";
  img.put_directory(21, {iso_directory_record(21, 2048, dir_flag, dot, sp),
                         iso_directory_record(21, 2048, dir_flag, dotdot),
                         iso_directory_record(23, 4, 0, "ISONAME.TXT;1", nm)});
  img.put_directory(22, {iso_directory_record(22, 2048, dir_flag, dot),
                         iso_directory_record(22, 2048, dir_flag, dotdot),
                         iso_directory_record(23, 4, 0, ucs2(joliet_name))});
  img.put(23, "data");
  return img.bytes();
}

// Rock Ridge is preferred to Joliet, and Joliet to the plain names. Each option removes one
// candidate, and the next in line must be used.
TEST(ReadIso9660, TreeChoiceJolietRockRidgeAndOptions) {
  // The name mixes characters of two, three and four UTF-8 bytes. The last one needs a surrogate
  // pair, which must be joined into one character.
  const std::u16string unicode =
      u"\u00dcnic\u00f6de \u65e5\u672c \U0001F600.txt";
  // The literal is split after \xb6 because a hex escape takes in as many hex digits as follow,
  // and the "de" of the name would be read as part of it.
  const std::string unicode_utf8 =
      "\xc3\x9cnic\xc3\xb6"
      "de \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80.txt";
  struct choice_case {
    const char* what;
    bool rock_ridge;
    const char* options;
    std::string name;
    int format;
  };
  const choice_case cases[] = {
      {"Joliet only: UTF-8 names from the Joliet tree", false, nullptr,
       unicode_utf8, FMT_ISO9660},
      {"Joliet and Rock Ridge: Rock Ridge names", true, nullptr,
       "rock ridge name", FMT_ISO9660_RR},
      {"Joliet switched off: ISO 9660 names", false, "joliet=off",
       "ISONAME.TXT", FMT_ISO9660},
      {"Joliet negated", false, "!joliet", "ISONAME.TXT", FMT_ISO9660},
      {"Rock Ridge switched off: Joliet wins again", true, "!rockridge",
       unicode_utf8, FMT_ISO9660},
      {"both off", true, "!rockridge,joliet=disable", "ISONAME.TXT",
       FMT_ISO9660},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const read_result r =
        read_iso(dual_tree(c.rock_ridge, unicode), 0, c.options);
    ASSERT_EQ(r.end_status, STATUS_EOF) << r.end_error;
    // The root and one file: if both trees were walked, the file would appear twice.
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].path, ".");
    EXPECT_EQ(r.entries[1].path, c.name);
    EXPECT_EQ(r.entries[1].data, "data");
    EXPECT_EQ(r.format, c.format);
  }
}

TEST(ReadIso9660, LongJolietNamesAreCutTo103Characters) {
  // 110 characters are 220 bytes. With the 33 fixed bytes this still fits a directory record,
  // whose length is a single byte, so the cut to 103 is the reader's own.
  const std::u16string name(110, u'j');
  const read_result r = read_iso(dual_tree(false, name));
  ASSERT_EQ(r.end_status, STATUS_EOF) << r.end_error;
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[1].path, std::string(103, 'j'));
}

// ---- Rock Ridge.

std::string sl(uint8_t flags,
               const std::vector<std::pair<uint8_t, std::string>>& parts) {
  // An SL entry starts with its own flags, where 1 says that the target goes on in the next SL
  // entry. The components follow.
  std::string data(1, static_cast<char>(flags));
  for (const auto& [flag, text] : parts) {
    // Component flags: 0x01 goes on in the next component, 0x02 is ".", 0x04 is ".." and 0x08 is
    // the root. The last three carry no text.
    data += static_cast<char>(flag);
    data += static_cast<char>(text.size());
    data += text;
  }
  return iso_susp("SL", data);
}

// The flags tell which stamps are present and in which form, so the caller must pass matching
// stamps in the order of the bits: creation, modification, access, attribute change. Bit 0x80
// selects the 17-byte form.
std::string tf(uint8_t flags, const std::vector<std::string>& stamps) {
  std::string data(1, static_cast<char>(flags));
  for (const auto& s : stamps) data += s;
  return iso_susp("TF", data);
}

// Sixteen digits from year to hundredths, then the zone as one signed byte in quarter hours. The
// constructor copies 16 characters, so a shorter text must not be passed.
std::string date17(const char* digits16, int zone) {
  return std::string(digits16, 16) + static_cast<char>(zone);
}

TEST(ReadIso9660, RockRidgeEntries) {
  iso_image img(40);
  img.primary(21);
  // The SP entry in the root's own record is what makes the reader look at the system use areas of
  // the image.
  const std::string root_su =
      iso_susp_sp() + iso_rr_px(AE_IFDIR | 0755, 3, 0, 0);
  // The three dates differ in the year alone, so a mix-up of the stamps shows as a whole year.
  const std::string d1 = iso_date7(2001, 2, 3, 4, 5, 6);
  const std::string d2 = iso_date7(2002, 2, 3, 4, 5, 6);
  const std::string d3 = iso_date7(2003, 2, 3, 4, 5, 6);
  // Links and devices have no data, so their records give location 0 and size 0. An NM flag of 1
  // joins the name with the next NM entry, and 0x0E announces modification, access and attribute
  // change, without creation.
  img.put_directory(
      21,
      {
          iso_directory_record(21, 2048, dir_flag, dot, root_su),
          iso_directory_record(21, 2048, dir_flag, dotdot),
          // A name in two NM entries, PX without a serial number.
          iso_directory_record(30, 5, 0, "SPLIT.;1",
                               iso_rr_nm("first-", 1) + iso_rr_nm("second") +
                                   iso_rr_px(AE_IFREG | 0640, 7, 1001, 1002) +
                                   tf(0x0E, {d1, d2, d3})),
          iso_directory_record(0, 0, 0, "REL.;1",
                               iso_rr_nm("rel") +
                                   iso_rr_px(AE_IFLNK | 0777, 1, 0, 0) +
                                   sl(0, {{0, "usr"}, {0, "lib"}})),
          iso_directory_record(0, 0, 0, "ABS.;1",
                               iso_rr_nm("abs") +
                                   iso_rr_px(AE_IFLNK | 0777, 1, 0, 0) +
                                   sl(0, {{0x08, ""}, {0, "tmp"}})),
          // A target split between two SL entries after a whole component,
          // as xorriso writes long targets, and one split inside a
          // component.
          iso_directory_record(
              0, 0, 0, "SPLITSL.;1",
              iso_rr_nm("splitsl") + iso_rr_px(AE_IFLNK | 0777, 1, 0, 0) +
                  sl(1, {{0, "a"}, {0, "b"}}) + sl(0, {{0, "c"}, {0x04, ""}})),
          iso_directory_record(
              0, 0, 0, "MIDSL.;1",
              iso_rr_nm("midsl") + iso_rr_px(AE_IFLNK | 0777, 1, 0, 0) +
                  sl(1, {{0x02, ""}, {0x01, "lo"}}) + sl(0, {{0, "ng"}})),
          // A device with PX including a serial, PN, and long-form times
          // with creation.
          iso_directory_record(
              0, 0, 0, "DEV.;1",
              iso_rr_nm("dev") + iso_rr_px(AE_IFCHR | 0600, 1, 5, 6, 4242) +
                  iso_susp("PN", iso_both32(0) + iso_both32(0x0103)) +
                  tf(0x83, {date17("1999010203040500", 0),
                            date17("2000123123595900", -4)})),
          // genisoimage's form: the major number in the high half.
          iso_directory_record(
              0, 0, 0, "BLK.;1",
              iso_rr_nm("blk") + iso_rr_px(AE_IFBLK | 0600, 1, 0, 0) +
                  iso_susp("PN", iso_both32(8) + iso_both32(17))),
      });
  img.put(30, "hello");
  const read_result r = read_iso(img.bytes());
  ASSERT_EQ(r.end_status, STATUS_EOF) << r.end_error;
  EXPECT_EQ(r.format, FMT_ISO9660_RR);
  EXPECT_EQ(r.format_name, "ISO9660 with Rockridge extensions");
  ASSERT_NE(r.find("."), nullptr);
  EXPECT_EQ(r.find(".")->mode, static_cast<mode_t>(AE_IFDIR | 0755));

  const iso_entry* split = r.find("first-second");
  ASSERT_NE(split, nullptr);
  EXPECT_EQ(split->mode, static_cast<mode_t>(AE_IFREG | 0640));
  EXPECT_EQ(split->uid, 1001);
  EXPECT_EQ(split->gid, 1002);
  EXPECT_EQ(split->nlink, 1u);          // the PX link count is replaced
  EXPECT_EQ(split->mtime, 981173106);   // 2001-02-03 04:05:06
  EXPECT_EQ(split->atime, 1012709106);  // 2002-02-03 04:05:06
  EXPECT_EQ(split->ctime, 1044245106);  // 2003-02-03 04:05:06
  EXPECT_EQ(split->data, "hello");

  ASSERT_NE(r.find("rel"), nullptr);
  EXPECT_EQ(r.find("rel")->symlink, "usr/lib");
  EXPECT_EQ(r.find("rel")->mode, static_cast<mode_t>(AE_IFLNK | 0777));
  // The root component already supplies the slash, so none is added before "tmp".
  EXPECT_EQ(r.find("abs")->symlink, "/tmp");
  // The continued SL entry ended after the whole component "b", so a slash goes between "b" and
  // "c". The last component has the flag 0x04 and becomes "..".
  EXPECT_EQ(r.find("splitsl")->symlink, "a/b/c/..");
  // Here "lo" carries the component flag 0x01, so "ng" is added without a slash.
  EXPECT_EQ(r.find("midsl")->symlink, "./long");

  const iso_entry* dev = r.find("dev");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->mode, static_cast<mode_t>(AE_IFCHR | 0600));
  // With a zero high half, the low half is taken as the complete device number.
  EXPECT_EQ(dev->rdev, static_cast<dev_t>(0x0103));
  ASSERT_NE(r.find("blk"), nullptr);
  // With a high half that is not zero, 8 and 17 are major and minor and are combined into one
  // number.
  EXPECT_EQ(major(r.find("blk")->rdev), 8u);
  EXPECT_EQ(minor(r.find("blk")->rdev), 17u);
  EXPECT_TRUE(dev->birth_set);
  EXPECT_EQ(dev->birthtime, 915246245);  // 1999-01-02 03:04:05, January
  // 2000-12-31 23:59:59 at one hour west of Greenwich.
  EXPECT_EQ(dev->mtime, 978307199 + 3600);
}

// The records have valid NM and PX entries, but the root has no SP entry to announce them. They
// must have no effect.
TEST(ReadIso9660, RootWithoutSpSwitchesRockRidgeOff) {
  iso_image img(30);
  img.primary(21);
  img.put_directory(
      21, {iso_directory_record(21, 2048, dir_flag, dot),
           iso_directory_record(21, 2048, dir_flag, dotdot),
           iso_directory_record(
               22, 1, 0, "ISO.;1",
               iso_rr_nm("ignored") + iso_rr_px(AE_IFREG | 0666, 1, 9, 9))});
  img.put(22, "z");
  const read_result r = read_iso(img.bytes());
  ASSERT_EQ(r.end_status, STATUS_EOF) << r.end_error;
  EXPECT_EQ(r.format, FMT_ISO9660);
  ASSERT_NE(r.find("ISO"), nullptr);
  // Had PX been used, the mode would be 0666 and the owner 9.
  EXPECT_EQ(r.find("ISO")->mode, static_cast<mode_t>(AE_IFREG | 0400));
  EXPECT_EQ(r.find("ISO")->uid, 0);
}

TEST(ReadIso9660, ContinuationAreasCarryNamesAndLinks) {
  iso_image img(40);
  img.primary(21);
  // Two records continue in the block after the directory, one of them in
  // a chain of two areas; the root's area runs past the end of its block
  // and is read only up to there.
  const std::string root_su = iso_susp_sp() + iso_susp_ce(22, 2000, 200);
  // The first file's area is at offset 0 of block 22 and the link's at 100. The link's record has
  // its PX but no name, which comes from the area along with the target.
  img.put_directory(
      21, {iso_directory_record(21, 2048, dir_flag, dot, root_su),
           iso_directory_record(21, 2048, dir_flag, dotdot),
           iso_directory_record(30, 2, 0, "A.;1",
                                iso_rr_nm("long-", 1) + iso_susp_ce(22, 0, 40)),
           iso_directory_record(0, 0, 0, "L.;1",
                                iso_rr_px(AE_IFLNK | 0777, 1, 0, 0) +
                                    iso_susp_ce(22, 100, 60))});
  // The NM entry has 10 bytes and the CE entry 28, so the area needs 38. The second area of the
  // chain starts at offset 40, and the check below makes sure they do not overlap.
  const std::string area_a = iso_rr_nm("name-", 1) + iso_susp_ce(22, 40, 20);
  ASSERT_LE(area_a.size(), 40u);
  img.put(22, area_a, 0);
  img.put(22, iso_rr_nm("end"), 40);
  img.put(22, iso_rr_nm("link") + sl(0, {{0, "target"}}), 100);
  // The root's area claims 200 bytes from offset 2000, but the block ends after 48. The PX entry
  // fits in those, so it must be used.
  img.put(22, iso_rr_px(AE_IFDIR | 0751, 2, 0, 0), 2000);
  img.put(30, "aa");
  // Reads of 7 bytes split the directory records and the areas at many places.
  const read_result r = read_iso(img.bytes(), 7);
  ASSERT_EQ(r.end_status, STATUS_EOF) << r.end_error;
  ASSERT_NE(r.find("long-name-end"), nullptr)
      << ::testing::PrintToString(r.paths());
  EXPECT_EQ(r.find("long-name-end")->data, "aa");
  ASSERT_NE(r.find("link"), nullptr);
  EXPECT_EQ(r.find("link")->symlink, "target");
  // The mode 0751 stands nowhere but in the root's continuation area, so it proves that the area
  // was read.
  EXPECT_EQ(r.find(".")->mode, static_cast<mode_t>(AE_IFDIR | 0751));
}

// ---- Hard links, empty files, multi-extent files.

TEST(ReadIso9660, RecordsSharingAnExtentAreHardLinks) {
  iso_image img(30);
  img.primary(21);
  // Three records name extent 22, but the empty one has no content to share. It stands between the
  // two real ones, so it would disturb the pairing if it counted.
  img.put_directory(21, {iso_directory_record(21, 2048, dir_flag, dot),
                         iso_directory_record(21, 2048, dir_flag, dotdot),
                         iso_directory_record(22, 6, 0, "FIRST.;1"),
                         iso_directory_record(22, 0, 0, "EMPTY.;1"),
                         iso_directory_record(22, 6, 0, "SECOND.;1"),
                         iso_directory_record(23, 5, 0, "OTHER.;1")});
  img.put(22, "shared");
  img.put(23, "other");
  const read_result r = read_iso(img.bytes());
  ASSERT_EQ(r.end_status, STATUS_EOF) << r.end_error;
  ASSERT_EQ(r.entries.size(), 5u);
  // The first of the pair to come out is the file, the other a link to it.
  const iso_entry* first = nullptr;
  const iso_entry* second = nullptr;
  // Which of the two comes out first is left open. Whichever does must carry the data, and the
  // other must name it.
  for (const auto& e : r.entries) {
    if (e.path != "FIRST" && e.path != "SECOND") continue;
    (first == nullptr ? first : second) = &e;
  }
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(first->hardlink.empty());
  EXPECT_EQ(first->data, "shared");
  // The count comes from the records found at the extent, so it is 2 for the file as well as for
  // its link.
  EXPECT_EQ(first->nlink, 2u);
  EXPECT_EQ(second->hardlink, first->path);
  // A link to an earlier entry has no size set and no data.
  EXPECT_EQ(second->size, -1);
  EXPECT_TRUE(second->data.empty());
  EXPECT_EQ(second->nlink, 2u);
  // The empty file at the same place has no serial: never a link.
  const iso_entry* empty = r.find("EMPTY");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->hardlink.empty());
  EXPECT_EQ(empty->size, 0);
  EXPECT_EQ(r.find("OTHER")->data, "other");
  EXPECT_TRUE(r.find("OTHER")->hardlink.empty());
}

TEST(ReadIso9660, FileAtADirectoryLocationIsNoLinkToIt) {
  // The directory D and the file F both point at sector 22. Equal locations make a link between
  // files only, so F must stay an entry of its own.
  iso_image img(30);
  img.primary(21);
  img.put_directory(21, {iso_directory_record(21, 2048, dir_flag, dot),
                         iso_directory_record(21, 2048, dir_flag, dotdot),
                         iso_directory_record(22, 2048, dir_flag, "D"),
                         iso_directory_record(22, 4, 0, "F.;1")});
  img.put_directory(22, {iso_directory_record(22, 2048, dir_flag, dot),
                         iso_directory_record(21, 2048, dir_flag, dotdot)});
  const read_result r = read_iso(img.bytes());
  ASSERT_EQ(r.end_status, STATUS_EOF) << r.end_error;
  ASSERT_NE(r.find("F"), nullptr);
  EXPECT_TRUE(r.find("F")->hardlink.empty());
  // Its data were the directory's and are behind the reader.
  EXPECT_EQ(r.find("F")->status, STATUS_WARN);
}

TEST(ReadIso9660, EmptyFilesAreNeverOutOfOrderOrLinked) {
  iso_image img(30);
  img.primary(21);
  // Both empty files have location 0, which lies before the position the reader has reached and is
  // the same for both. Neither may lead to a warning or a link.
  img.put_directory(21, {iso_directory_record(21, 2048, dir_flag, dot),
                         iso_directory_record(21, 2048, dir_flag, dotdot),
                         iso_directory_record(0, 0, 0, "E1.;1"),
                         iso_directory_record(0, 0, 0, "E2.;1"),
                         iso_directory_record(22, 1, 0, "F.;1")});
  img.put(22, "f");
  const read_result r = read_iso(img.bytes());
  ASSERT_EQ(r.end_status, STATUS_EOF) << r.end_error;
  ASSERT_EQ(r.entries.size(), 4u);
  for (const auto& e : r.entries) {
    EXPECT_EQ(e.status, STATUS_OK) << e.path << ": " << e.error;
    EXPECT_TRUE(e.hardlink.empty()) << e.path;
  }
  EXPECT_EQ(r.find("F")->data, "f");
}

TEST(ReadIso9660, ManyFilesComeOutInExtentOrder) {
  // More records than the heaps start with, listed against their order on
  // the image, across many directory blocks.
  constexpr uint32_t files = 1300;
  // 40 blocks are set aside for the directory, so the first file is in sector 61.
  constexpr uint32_t dir_blocks = 40;
  constexpr uint32_t first_data = 21 + dir_blocks;
  iso_image img(first_data + files);
  img.primary(21, dir_blocks * iso_sector);
  std::vector<std::string> records = {
      iso_directory_record(21, dir_blocks * iso_sector, dir_flag, dot),
      iso_directory_record(21, dir_blocks * iso_sector, dir_flag, dotdot)};
  // Counts from 1299 down to 0; the test before the decrement ends the unsigned loop without
  // wrapping. The records are therefore in the reverse of extent order.
  for (uint32_t i = files; i-- > 0;) {
    records.push_back(iso_directory_record(first_data + i, 5, 0,
                                           "F" + std::to_string(i) + ".;1"));
    img.put(first_data + i, "d" + std::to_string(i % 10000));
  }
  // More blocks than planned would run into the first file's sector.
  ASSERT_LE(img.put_directory(21, records), dir_blocks);
  const read_result r = read_iso(img.bytes(), 4096);
  ASSERT_EQ(r.end_status, STATUS_EOF) << r.end_error;
  ASSERT_EQ(r.entries.size(), files + 1);
  for (uint32_t i = 0; i < files; ++i) {
    // Entry 0 is the root, so file i is at i + 1.
    const iso_entry& e = r.entries[i + 1];
    ASSERT_EQ(e.path, "F" + std::to_string(i));
    // Each record announces 5 bytes, but short numbers fill fewer. File 7 reads as "d7" and three
    // zero bytes from the rest of its sector.
    EXPECT_EQ(e.data,
              ("d" + std::to_string(i) + std::string(5, '\0')).substr(0, 5));
  }
}

TEST(ReadIso9660, MultiExtentFileIsOneEntry) {
  iso_image img(40);
  img.primary(21);
  // Three records of one name form the file: the first two have the flag that more follows, and
  // the third ends it. The parts are at 22, 25 and 28 and do not touch.
  img.put_directory(21, {iso_directory_record(21, 2048, dir_flag, dot),
                         iso_directory_record(21, 2048, dir_flag, dotdot),
                         iso_directory_record(22, 4096, more_flag, "BIG.;1"),
                         iso_directory_record(25, 2048, more_flag, "BIG.;1"),
                         iso_directory_record(28, 100, 0, "BIG.;1"),
                         iso_directory_record(30, 3, 0, "AFTER.;1")});
  const std::string data = pattern(4096 + 2048 + 100, 3);
  img.put(22, data.substr(0, 4096));
  // The first part fills sectors 22 and 23, so 24 lies between two parts. If the reader ran on
  // instead of moving to 25, this text would turn up in the data.
  img.put(24, "gap bytes that are not data");
  img.put(25, data.substr(4096, 2048));
  img.put(28, data.substr(6144));
  img.put(30, "end");
  for (const size_t chunk : {size_t{0}, size_t{1000}}) {
    const read_result r = read_iso(img.bytes(), chunk);
    ASSERT_EQ(r.end_status, STATUS_EOF) << r.end_error;
    ASSERT_EQ(r.paths(), (std::vector<std::string>{".", "BIG", "AFTER"}));
    // The size is the sum of the parts, 4096 + 2048 + 100 = 6244, not that of the first or last
    // record.
    EXPECT_EQ(r.entries[1].size, static_cast<int64_t>(data.size()));
    EXPECT_EQ(r.entries[1].data, data);
    EXPECT_EQ(r.entries[2].data, "end");
  }
}

// ---- Relocated directories.

// a/b holds a placeholder (CL) for "deep", which lives in rr_moved.
std::string relocation_tree(bool cycle = false) {
  // Sectors: 21 root, 22 a, 23 b, 24 rr_moved, 25 the relocated directory, 30 the file in it.
  iso_image img(40);
  img.primary(21);
  const std::string px_dir = iso_rr_px(AE_IFDIR | 0755, 2, 0, 0);
  img.put_directory(
      21,
      {iso_directory_record(21, 2048, dir_flag, dot, iso_susp_sp() + px_dir),
       iso_directory_record(21, 2048, dir_flag, dotdot),
       iso_directory_record(22, 2048, dir_flag, "A", iso_rr_nm("a") + px_dir),
       iso_directory_record(24, 2048, dir_flag, "RR_MOVED",
                            iso_rr_nm("rr_moved") + px_dir)});
  img.put_directory(22, {iso_directory_record(22, 2048, dir_flag, dot),
                         iso_directory_record(21, 2048, dir_flag, dotdot),
                         iso_directory_record(23, 2048, dir_flag, "B",
                                              iso_rr_nm("b") + px_dir)});
  // The placeholder looks like an empty regular file. Its CL entry gives sector 25 as the place of
  // the real directory.
  img.put_directory(
      23, {iso_directory_record(23, 2048, dir_flag, dot),
           iso_directory_record(22, 2048, dir_flag, dotdot),
           iso_directory_record(0, 0, 0, "DEEP.;1",
                                iso_rr_nm("deep") +
                                    iso_rr_px(AE_IFREG | 0644, 1, 0, 0) +
                                    iso_susp("CL", iso_both32(25)))});
  // The RE entry marks the directory as relocated, so it is not to be shown under rr_moved.
  img.put_directory(24, {iso_directory_record(24, 2048, dir_flag, dot),
                         iso_directory_record(21, 2048, dir_flag, dotdot),
                         iso_directory_record(
                             25, 2048, dir_flag, "DEEP",
                             iso_rr_nm("deep") + px_dir + iso_susp("RE", ""))});
  // The parent record points at rr_moved, where the directory is stored, and its PL entry names
  // sector 23, the directory it belongs to.
  std::vector<std::string> deep = {
      iso_directory_record(25, 2048, dir_flag, dot),
      iso_directory_record(24, 2048, dir_flag, dotdot,
                           iso_susp("PL", iso_both32(23))),
      iso_directory_record(30, 4, 0, "FILE.;1", iso_rr_nm("file"))};
  if (cycle) {
    // A placeholder inside the relocated directory that names it again.
    deep.push_back(iso_directory_record(
        0, 0, 0, "LOOP.;1",
        iso_rr_nm("loop") + iso_susp("CL", iso_both32(25))));
  }
  img.put_directory(25, deep);
  img.put(30, "deep");
  return img.bytes();
}

TEST(ReadIso9660, RelocatedDirectoryReturnsToItsPlaceholder) {
  const read_result r = read_iso(relocation_tree());
  ASSERT_EQ(r.end_status, STATUS_EOF) << r.end_error;
  // Neither rr_moved nor anything below it appears. The directory takes the place and the name of
  // its placeholder.
  EXPECT_EQ(r.paths(), (std::vector<std::string>{".", "a", "a/b", "a/b/deep",
                                                 "a/b/deep/file"}));
  EXPECT_EQ(r.find("a/b/deep/file")->data, "deep");
  EXPECT_EQ(r.find("a/b")->nlink, 3u);  // the relocated directory counts
  EXPECT_EQ(r.find(".")->nlink, 3u);    // rr_moved is gone once empty
}

TEST(ReadIso9660, PlaceholderInsideItsOwnDirectoryEndsTheLoop) {
  const read_result r = read_iso(relocation_tree(true));
  ASSERT_EQ(r.end_status, STATUS_EOF) << r.end_error;
  // The directory can only go to one place: a/b. Its own placeholder
  // inside it is never followed, so the walk and every path end.
  EXPECT_EQ(r.paths(), (std::vector<std::string>{".", "a", "a/b", "a/b/deep",
                                                 "a/b/deep/file"}));
}

// ---- zisofs.

// One zisofs file "z" whose ZF entry announces `size` bytes in blocks of
// 2^log2 bytes, with `body` as its stored data.
std::string zisofs_image(const std::string& body, uint32_t size,
                         int log2 = 15) {
  // The body starts at sector 22. The integer division rounds down, and the added sectors leave
  // room for a last one that is partly filled.
  iso_image img(21 + 2 + static_cast<uint32_t>(body.size() / iso_sector) + 2);
  img.primary(21);
  // Content of the ZF entry: the algorithm "pz", the header size in units of four bytes (4 for 16
  // bytes), the block size as a power of two, and the unpacked size.
  std::string zf = "pz";
  zf += static_cast<char>(4);
  zf += static_cast<char>(log2);
  zf += iso_both32(size);
  // The directory record holds the stored size, while the ZF entry holds the unpacked one. The
  // entry must report the latter.
  img.put_directory(
      21, {iso_directory_record(21, 2048, dir_flag, dot, iso_susp_sp()),
           iso_directory_record(21, 2048, dir_flag, dotdot),
           iso_directory_record(22, static_cast<uint32_t>(body.size()), 0,
                                "Z.;1", iso_rr_nm("z") + iso_susp("ZF", zf))});
  img.put(22, body);
  return img.bytes();
}

TEST(ReadIso9660, ZisofsDataEndExactlyAtTheAnnouncedSize) {
  struct zisofs_case {
    const char* what;
    std::string data;
    int log2;
  };
  // Block borders decide what each row tests: 32768 letters fill block 0 exactly, and the zeros
  // form block 1. In the mixed row, bytes 32768 to 65535 are all zero, so block 1 is empty between
  // two stored ones.
  const zisofs_case cases[] = {
      // The case the extraction used to fail on: the last block is a
      // partial block of zeros, stored as an empty block.
      {"partial zero last block", filled(32768, 'a') + filled(5000, '\0'), 15},
      {"only zero blocks", filled(100000, '\0'), 15},
      {"zero block in the middle",
       pattern(1000, 2) + filled(70000, '\0') + "tail", 15},
      {"several full blocks", pattern(3 * 65536, 4), 16},
      {"one short block", "tiny", 17},
      {"empty", "", 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image =
        zisofs_image(zisofs_body(c.data, c.log2),
                     static_cast<uint32_t>(c.data.size()), c.log2);
    for (const size_t chunk : {size_t{0}, size_t{1}, size_t{3000}}) {
      const read_result r = read_iso(image, chunk);
      ASSERT_EQ(r.end_status, STATUS_EOF) << r.end_error;
      const iso_entry* z = r.find("z");
      ASSERT_NE(z, nullptr);
      // The data must end with a normal end of file. The right bytes followed by an error would
      // still make an extraction fail.
      EXPECT_EQ(z->data_status, STATUS_EOF) << z->error;
      EXPECT_EQ(z->size, static_cast<int64_t>(c.data.size()));
      // The length is checked apart from the content, because a number in a failure message says
      // more than a failed comparison of long strings.
      EXPECT_EQ(z->data.size(), c.data.size());
      EXPECT_TRUE(z->data == c.data);
    }
  }
}

// The same partial zero block, now written to disk, so the file must get its full length although
// it ends in zeros.
TEST(ReadIso9660, ZisofsExtractsToTheAnnouncedSize) {
  test_support::temp_dir dir;
  const std::string data = filled(32768, 'a') + filled(5000, '\0');
  const std::string image =
      zisofs_image(zisofs_body(data), static_cast<uint32_t>(data.size()));
  archive* a = archive_read_new();
  archive_read_support_format_iso9660(a);
  memory_source src(image, 2048);
  ASSERT_EQ(src.open(a), STATUS_OK);
  archive_entry* e = nullptr;
  int extracted = 0;
  // The loop ends at anything but STATUS_OK, warnings included. The count of 2, for the root and
  // "z", catches a walk that stopped early.
  while (archive_read_next_header(a, &e) == STATUS_OK) {
    // The path has to be changed before the extraction, or the entry would be written relative to
    // the current directory. The root "." becomes the temporary directory itself.
    const std::string path = dir.file(archive_entry_pathname(e));
    archive_entry_copy_pathname(e, path.c_str());
    ASSERT_EQ(archive_read_extract(a, e, 0), STATUS_OK)
        << archive_error_string(a);
    ++extracted;
  }
  archive_read_finish(a);
  EXPECT_EQ(extracted, 2);
  EXPECT_TRUE(test_support::read_file(dir.file("z")) == data);
}

TEST(ReadIso9660, DamagedZisofsFilesFail) {
  // 40000 bytes in blocks of 32768 give two blocks, and so three pointers of four bytes.
  const std::string data = pattern(40000, 5);
  const std::string body = zisofs_body(data);
  const uint32_t size = static_cast<uint32_t>(data.size());
  // Overwrites bytes in a copy of the body without changing its length, so the offsets used in the
  // table hold for each case.
  auto with = [&](size_t at, std::string_view bytes) {
    std::string b = body;
    b.replace(at, bytes.size(), bytes);
    return b;
  };
  // Two blocks: the pointer table is at 16-27 and block 0 starts at 28.
  struct damage_case {
    const char* what;
    std::string image;
    const char* message;
  };
  // The first three bodies that contradict the ZF entry are refused by their header. After that,
  // the first pointer is 0x19, or 25, instead of 28, and the second drops to 1. Code -3 is zlib's
  // data error, and a body of 30 bytes ends two bytes into block 0.
  const damage_case cases[] = {
      {"header size differs from ZF", zisofs_image(body, size + 1),
       "Illegal zisofs file body"},
      {"bad magic", zisofs_image(with(0, "X"), size),
       "Illegal zisofs file body"},
      {"block size beyond 128 KiB", zisofs_image(body, size, 25),
       "Illegal zisofs file body"},
      {"header block size differs from ZF", zisofs_image(body, size, 16),
       "Illegal zisofs file body"},
      {"first block starts elsewhere",
       zisofs_image(with(16, std::string("\x19\0", 2)), size),
       "Illegal zisofs block pointers(cannot seek)"},
      {"decreasing pointers",
       zisofs_image(with(20, std::string("\x01\0\0\0", 4)), size),
       "Illegal zisofs block pointers"},
      {"corrupt stream",
       zisofs_image(with(28, std::string("\xff\xff\xff\xff", 4)), size),
       "zisofs decompression failed (-3)"},
      {"body cut short", zisofs_image(body.substr(0, 30), size),
       "Truncated zisofs file body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const read_result r = read_iso(c.image);
    const iso_entry* z = r.find("z");
    // The damage is inside the file's body, so the entry itself is still delivered and the failure
    // belongs to its data.
    ASSERT_NE(z, nullptr) << r.end_error;
    EXPECT_EQ(z->data_status, STATUS_FATAL);
    EXPECT_EQ(z->error, c.message);
    EXPECT_LE(z->data.size(), data.size());
  }
}

// ---- Hostile images.

struct hostile_case {
  const char* what;
  // A function rather than a string, so that an image is built when its case runs and not for the
  // whole table at once.
  std::function<std::string()> make;
  // The message of the warning on some entry, or of the error that ends the
  // walk ("" when the walk must end cleanly).
  const char* message;
  // True when the walk must stop with STATUS_FATAL. False means that the trouble stays with one
  // entry and the walk still reaches the end.
  bool ends_fatally;
};

// The root at 21 with `records` and four bytes of data at 22; `root_su` is
// the system use area of its "." record.
std::string single_dir_image(const std::vector<std::string>& records,
                             const std::string& root_su = "") {
  // The image has sectors 0 to 29, and the cases choose their locations and sizes against this
  // limit.
  iso_image img(30);
  img.primary(21);
  std::vector<std::string> all = {
      iso_directory_record(21, 2048, dir_flag, dot, root_su),
      iso_directory_record(21, 2048, dir_flag, dotdot)};
  // The extra records follow the two fixed ones in the order given, with no check of their
  // content, so a broken record reaches the image as it is.
  all.insert(all.end(), records.begin(), records.end());
  img.put_directory(21, all);
  img.put(22, "data");
  return img.bytes();
}

std::string deep_nesting(int depth) {
  // One sector for each directory, from 21 to 21 + depth.
  iso_image img(static_cast<uint32_t>(22 + depth));
  img.primary(21);
  for (int i = 0; i <= depth; ++i) {
    const uint32_t here = 21 + static_cast<uint32_t>(i);
    std::vector<std::string> records = {
        iso_directory_record(here, 2048, dir_flag, dot),
        iso_directory_record(here, 2048, dir_flag, dotdot)};
    // The innermost directory gets no child, which ends the chain within the image.
    if (i < depth)
      records.push_back(iso_directory_record(here + 1, 2048, dir_flag, "D"));
    img.put_directory(here, records);
  }
  return img.bytes();
}

TEST(ReadIso9660, HostileImagesEndWithErrors) {
  const hostile_case cases[] = {
      {"a subdirectory that is the root again",
       [] {
         // The root fills sector 21, which starts at byte 43008. By the time LOOP is looked at,
         // the reader is at 45056, the start of sector 22, and would have to go back.
         return single_dir_image(
             {iso_directory_record(21, 2048, dir_flag, "LOOP")});
       },
       "Ignoring out-of-order directory (LOOP) 45056 > 43008", false},
      {"a file beyond the end of the media",
       [] {
         // 5000 bytes from sector 29 need three sectors, and the image ends after the first of
         // them.
         return single_dir_image({iso_directory_record(29, 5000, 0, "FAR.;1"),
                                  iso_directory_record(22, 4, 0, "NEAR.;1")});
       },
       "File is beyond end-of-media: FAR", false},
      {"a negative extent location",
       [] {
         // Taken as a signed 32-bit number, this location is -16.
         return single_dir_image(
             {iso_directory_record(0xfffffff0u, 10, 0, "NEG.;1")});
       },
       "File is beyond end-of-media: NEG", false},
      {"a directory beyond the end of the media",
       [] {
         return single_dir_image(
             {iso_directory_record(29, 8192, dir_flag, "FAR")});
       },
       "Directory is beyond end-of-media: FAR", false},
      {"a directory that claims four gigabytes",
       [] {
         iso_image img(30);
         // The descriptor claims far more blocks than exist, so the four gigabytes pass the check
         // against the volume size. The reader has to notice the real end of the input instead.
         img.primary(21).claim_blocks(0x7fffffff);
         img.put_directory(
             21, {iso_directory_record(21, 0xffffffffu, dir_flag, dot),
                  iso_directory_record(21, 2048, dir_flag, dotdot)});
         return img.bytes();
       },
       "Failed to read full block when scanning ISO9660 directory list", true},
      {"a file that claims four gigabytes",
       [] {
         iso_image img(30);
         // The same claim as for the directory, but here only the data of one file is lost, so the
         // walk ends normally.
         img.primary(21).claim_blocks(0x7fffffff);
         img.put_directory(
             21, {iso_directory_record(21, 2048, dir_flag, dot),
                  iso_directory_record(21, 2048, dir_flag, dotdot),
                  iso_directory_record(22, 0xffffffffu, 0, "HUGE.;1")});
         return img.bytes();
       },
       "Truncated input file", false},
      {"a record shorter than its fixed part",
       [] {
         std::string r = iso_directory_record(22, 4, 0, "X.;1");
         // Byte 0 is the record's length; the fixed part before the identifier alone takes 33
         // bytes.
         r[0] = 20;
         return single_dir_image({r});
       },
       "Invalid length of directory record", true},
      {"an identifier longer than its record",
       [] {
         std::string r = iso_directory_record(22, 4, 0, "X.;1");
         // Byte 32 is the length of the identifier. 33 + 30 bytes go beyond the end of this
         // record, whose name has four characters.
         r[32] = 30;
         return single_dir_image({r});
       },
       "Invalid length of file identifier", true},
      {"an extent past the volume",
       [] {
         return single_dir_image({iso_directory_record(31, 4, 0, "X.;1")});
       },
       "Invalid location of extent of file", true},
      {"a file inside the directory area",
       [] {
         return single_dir_image({iso_directory_record(21, 4, 0, "INSIDE.;1")});
       },
       "Ignoring out-of-order file", false},
      {"a cut-off image",
       [] {
         // Leaves 44 of the file's 4000 bytes. The image is then 49196 bytes long, still above the
         // 49152 needed for it to be recognised.
         return single_dir_image({iso_directory_record(24, 4000, 0, "CUT.;1")})
             .substr(0, 24 * 2048 + 44);
       },
       "Truncated input file", false},
      {"nesting deeper than any file system", [] { return deep_nesting(1003); },
       "Directory tree is too deep: D", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const size_t chunk : {size_t{0}, size_t{700}}) {
      const read_result r = read_iso(c.make(), chunk);
      // Depending on the case, the message comes with a header, with the data or at the end of the
      // walk, so they are gathered and searched together.
      std::string seen;
      for (const auto& e : r.entries)
        if (!e.error.empty()) seen += e.error + "\n";
      seen += r.end_error;
      EXPECT_NE(seen.find(c.message), std::string::npos) << seen;
      EXPECT_EQ(r.end_status, c.ends_fatally ? STATUS_FATAL : STATUS_EOF)
          << seen;
    }
  }
}

TEST(ReadIso9660, EmptyExtentsMayLieAtTheEndOfTheVolume) {
  // As unpadded genisoimage images place relocation placeholders; an empty
  // directory there must not send the reader to the end either.
  const read_result r = read_iso(
      single_dir_image({iso_directory_record(30, 0, 0, "END.;1"),
                        iso_directory_record(30, 0, dir_flag, "ENDDIR"),
                        iso_directory_record(22, 4, 0, "DATA.;1")}));
  // Location 30 is one past the last sector. It is allowed for an extent of no bytes, while the
  // table above has 31 refused.
  ASSERT_EQ(r.end_status, STATUS_EOF) << r.end_error;
  ASSERT_NE(r.find("END"), nullptr);
  EXPECT_EQ(r.find("END")->size, 0);
  EXPECT_NE(r.find("ENDDIR"), nullptr);
  ASSERT_NE(r.find("DATA"), nullptr);
  EXPECT_EQ(r.find("DATA")->data, "data");
  // A warning here would mean that the reader had moved beyond sector 22 for the sake of the empty
  // extents.
  EXPECT_EQ(r.find("DATA")->status, STATUS_OK);
}

TEST(ReadIso9660, WalkGoesOnAfterAFileBeyondTheMedia) {
  const read_result r =
      read_iso(single_dir_image({iso_directory_record(29, 5000, 0, "FAR.;1"),
                                 iso_directory_record(22, 4, 0, "NEAR.;1")}));
  // The table above looks at the message for such a file. This test makes sure that the other file
  // is still delivered with its full data.
  ASSERT_EQ(r.end_status, STATUS_EOF) << r.end_error;
  ASSERT_NE(r.find("NEAR"), nullptr);
  EXPECT_EQ(r.find("NEAR")->data, "data");
}

TEST(ReadIso9660, BadContinuationAreasFail) {
  const hostile_case cases[] = {
      {"an area before the current position",
       [] {
         // The area is in sector 21, the directory just read, and a stream cannot return there.
         // The root has an SP entry, as otherwise the CE entry would be ignored.
         return single_dir_image(
             {iso_directory_record(22, 4, 0, "X.;1",
                                   iso_rr_nm("x") + iso_susp_ce(21, 0, 10))},
             iso_susp_sp());
       },
       "Invalid location in SUSP \"CE\" extension", true},
      {"an area inside the file's own data",
       [] {
         // The file is in sector 22 and the area in 23, after the file's own extent. It is refused
         // rather than read.
         return single_dir_image(
             {iso_directory_record(22, 4, 0, "X.;1",
                                   iso_rr_nm("x") + iso_susp_ce(23, 0, 10))},
             iso_susp_sp());
       },
       "Invalid location in SUSP \"CE\" extension", true},
      {"an area that continues in itself",
       [] {
         iso_image img(30);
         img.primary(21);
         img.put_directory(
             21, {iso_directory_record(21, 2048, dir_flag, dot, iso_susp_sp()),
                  iso_directory_record(21, 2048, dir_flag, dotdot),
                  iso_directory_record(
                      0, 0, 0, "X.;1",
                      iso_rr_nm("x", 1) + iso_susp_ce(22, 0, 40))});
         // The area's CE entry names the area itself, so following it would never end. The name
         // flag 1 would add another "y" on each round.
         img.put(22, iso_rr_nm("y", 1) + iso_susp_ce(22, 0, 40));
         return img.bytes();
       },
       "Invalid location in SUSP \"CE\" extension", true},
      {"an area that reaches past its block",
       [] {
         // The area claims 4000 bytes from offset 2040, but only 8 are left in the block. This is
         // not an error: the part inside the block is used.
         iso_image img(30);
         img.primary(21);
         img.put_directory(
             21, {iso_directory_record(21, 2048, dir_flag, dot, iso_susp_sp()),
                  iso_directory_record(21, 2048, dir_flag, dotdot),
                  iso_directory_record(
                      0, 0, 0, "X.;1",
                      iso_rr_nm("x") + iso_susp_ce(22, 2040, 4000))});
         // The entry at the end of the block would run into the next one.
         img.put(22, iso_rr_nm("cut-name"), 2040);
         return img.bytes();
       },
       "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const read_result r = read_iso(c.make());
    if (c.ends_fatally) {
      EXPECT_EQ(r.end_status, STATUS_FATAL);
      // The whole text is compared here, not searched for as in the table of hostile images.
      EXPECT_EQ(r.end_error, c.message);
    } else {
      EXPECT_EQ(r.end_status, STATUS_EOF) << r.end_error;
      // The name in the truncated area was not taken.
      EXPECT_NE(r.find("x"), nullptr) << ::testing::PrintToString(r.paths());
    }
  }
}

}  // namespace
