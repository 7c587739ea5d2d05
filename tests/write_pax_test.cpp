// The pax and restricted pax writers: which records each entry gets, their
// exact text (self-counting lengths, numbers, times, UTF-8, ACLs, xattrs),
// the names of the 'x' blocks and what the ustar block keeps.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

#include "test_support.h"

namespace {

using test_support::entry_ptr;

// The whole-second mtime of 1000 fits the ustar field and so adds no mtime record, and dev, ino
// and nlink are left at 0, the values in zero_identity. A test that sees an 'x' block in
// restricted pax can thus put it down to what it set itself.
entry_ptr make_entry(const std::string& path, mode_t mode, int64_t size = 0) {
  entry_ptr e(archive_entry_new());
  archive_entry_copy_pathname(e.get(), path.c_str());
  archive_entry_set_mode(e.get(), mode);
  archive_entry_set_size(e.get(), size);
  archive_entry_set_mtime(e.get(), 1000, 0);
  return e;
}

// Client data for the write callback: collects the archive in memory and can be made to fail. A
// write that would take the total past `limit` is refused whole, so a limit of 1536 lets three
// blocks of 512 through and fails the next write.
struct memory_sink {
  std::string data;
  size_t limit = std::string::npos;  // fail once this many bytes were taken
  static ssize_t write_cb(archive* a, void* self, const void* buffer,
                          size_t n) {
    auto* sink = static_cast<memory_sink*>(self);
    if (sink->data.size() + n > sink->limit) {
      archive_set_error(a, EIO, "sink full");
      return -1;
    }
    sink->data.append(static_cast<const char*>(buffer), n);
    return static_cast<ssize_t>(n);
  }
};

// Opens a pax writer onto its own sink. The format has to be set before the open. Block size 0
// turns blocking off, so headers reach the sink as they are written and a test can look at them,
// or hit the limit, before the close. The open is given the address of `sink`, so a writer must
// stay where it was built.
struct writer {
  archive* a = archive_write_new();
  memory_sink sink;
  explicit writer(int (*setter)(archive*), size_t limit = std::string::npos) {
    sink.limit = limit;
    EXPECT_EQ(setter(a), STATUS_OK);
    EXPECT_EQ(archive_write_set_bytes_per_block(a, 0), STATUS_OK);
    EXPECT_EQ(
        archive_write_open(a, &sink, nullptr, memory_sink::write_cb, nullptr),
        STATUS_OK);
  }
  ~writer() { archive_write_finish(a); }
};

// Reads an octal field up to the first other character, so the blank or NUL that ends it needs no
// special care, and neither does a field of twelve digits with no end mark. An empty field gives
// 0.
int64_t octal(const std::string& f) {
  int64_t v = 0;
  for (char c : f) {
    if (c < '0' || c > '7') break;
    v = v * 8 + (c - '0');
  }
  return v;
}

// A field filled to its last byte has no NUL; find() then returns npos and substr() keeps the
// whole field.
std::string cstr(const std::string& f) { return f.substr(0, f.find('\0')); }

// One member as a plain tar reader sees it (no pax interpretation).
struct member {
  // The raw 512-byte header. The offsets used with field() are those of ustar: name 0, mode 100,
  // uid 108, gid 116, size 124, mtime 136, link name 157, user name 265, device major 329, prefix
  // 345.
  std::string block;
  std::string path;  // prefix "/" name
  char type = 0;
  std::string body;
  std::string field(size_t offset, size_t size) const {
    return block.substr(offset, size);
  }
  std::string linkname() const { return cstr(field(157, 100)); }
};

// Walks the archive until an all-zero block or until fewer than 512 bytes are left. Each step is
// one header and its body, so an 'x' block shows up as a member of its own with the records as its
// body.
std::vector<member> members(const std::string& out) {
  std::vector<member> list;
  size_t pos = 0;
  while (pos + 512 <= out.size() &&
         out.compare(pos, 512, std::string(512, '\0')) != 0) {
    member m;
    m.block = out.substr(pos, 512);
    const std::string prefix = cstr(m.field(345, 155));
    const std::string name = cstr(m.field(0, 100));
    m.path = prefix.empty() ? name : prefix + "/" + name;
    m.type = m.block[156];
    const std::string size_field = m.field(124, 12);
    // A size with the high bit set is in the binary form, which is not decoded here; it counts as
    // no body.
    const int64_t size = static_cast<unsigned char>(size_field[0]) & 0x80
                             ? 0
                             : octal(size_field);
    // substr() clips a body that is cut short, so an archive from a failed sink can still be
    // listed.
    m.body = out.substr(pos + 512, static_cast<size_t>(size));
    // Bodies are padded to full blocks: 3 bytes move the position by 512 + 512, none by 512 alone,
    // 513 by 512 + 1024.
    pos += 512 + (static_cast<size_t>(size) + 511) / 512 * 512;
    list.push_back(std::move(m));
  }
  return list;
}

// Parses an extended-header body, checking that each record's length counts
// the record exactly.
std::vector<std::pair<std::string, std::string>> records(
    const std::string& body) {
  std::vector<std::pair<std::string, std::string>> list;
  size_t pos = 0;
  while (pos < body.size()) {
    const size_t blank = body.find(' ', pos);
    EXPECT_NE(blank, std::string::npos);
    if (blank == std::string::npos) break;
    const size_t length = std::stoul(body.substr(pos, blank - pos));
    EXPECT_GT(length, 0u);
    EXPECT_LE(pos + length, body.size());
    // EXPECT does not leave the function, so the checks that later steps rely on are followed by a
    // break; a length of 0 would otherwise loop for ever.
    if (length == 0 || pos + length > body.size()) break;
    const std::string record = body.substr(pos, length);
    EXPECT_EQ(record.back(), '\n') << record;
    const size_t eq = record.find('=');
    const size_t key_start = blank - pos + 1;
    // For "17 SCHILY.dev=10\n" the key starts at 3 and the '=' is at 13; the value is 17 - 13 - 2
    // = 2 characters, without the newline. The first '=' ends the key, so a value may hold others.
    list.emplace_back(record.substr(key_start, eq - key_start),
                      record.substr(eq + 1, record.size() - eq - 2));
    pos += length;
  }
  return list;
}

// Returns the first match. An absent key gives a marker and not an empty string, so it cannot pass
// for a record with an empty value; the table in Times uses the same text.
std::string find_record(
    const std::vector<std::pair<std::string, std::string>>& list,
    const std::string& key) {
  for (const auto& [k, v] : list)
    if (k == key) return v;
  return "(absent)";
}

// Writes one entry (with `data` as its body) and returns the members.
std::vector<member> write_one(int (*setter)(archive*), archive_entry* e,
                              const std::string& data = "",
                              int expected_status = STATUS_OK) {
  // A function that returns a value cannot use ASSERT, so failures here are noted and the run goes
  // on. The entry stays the caller's and can be written again, but its size may have been set to
  // 0.
  writer w(setter);
  EXPECT_EQ(archive_write_header(w.a, e), expected_status)
      << archive_error_string(w.a);
  if (!data.empty()) {
    EXPECT_EQ(archive_write_data(w.a, data.data(), data.size()),
              static_cast<ssize_t>(data.size()));
  }
  EXPECT_EQ(archive_write_close(w.a), STATUS_OK);
  return members(w.sink.data);
}

// The identity records every extended header carries, for a fresh entry.
const std::string zero_identity =
    "16 SCHILY.dev=0\n16 SCHILY.ino=0\n18 SCHILY.nlink=0\n";

class WritePaxUTF8 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr)
      GTEST_SKIP() << "no C.UTF-8 locale";
  }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST(WritePax, FullPaxGivesEveryEntryAnExtendedHeader) {
  entry_ptr e = make_entry("a/b/c", AE_IFREG | 0644, 3);
  archive_entry_set_dev(e.get(), 10);
  archive_entry_set_ino64(e.get(), 20);
  archive_entry_set_nlink(e.get(), 1);
  const auto m = write_one(archive_write_set_format_pax, e.get(), "abc");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].type, 'x');
  EXPECT_EQ(m[0].path, "a/b/PaxHeader/c");
  EXPECT_EQ(m[0].body,
            "17 SCHILY.dev=10\n17 SCHILY.ino=20\n18 SCHILY.nlink=1\n");
  EXPECT_EQ(m[1].type, '0');
  EXPECT_EQ(m[1].path, "a/b/c");
  EXPECT_EQ(m[1].body, "abc");

  // Device, inode and link count alone are no reason for an 'x' block in restricted pax, so the
  // same entry comes out as a single member.
  const auto r =
      write_one(archive_write_set_format_pax_restricted, e.get(), "abc");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type, '0');
  EXPECT_EQ(r[0].path, "a/b/c");
}

// pax:!devino leaves out the records that tie an entry to its file system;
// other option keys pass as they did before the writer took options.
TEST(WritePax, DevinoOption) {
  const std::string identity =
      "17 SCHILY.dev=10\n17 SCHILY.ino=20\n18 SCHILY.nlink=2\n";
  struct devino_case {
    const char* options;
    int (*setter)(archive*);
    bool has_identity;
  };
  // Null options are accepted and change nothing; of "!devino,devino" the last word wins; unknown
  // keys still return OK. In the restricted row has_identity is not looked at, since that entry
  // gets no 'x' block at all.
  const devino_case cases[] = {
      {nullptr, archive_write_set_format_pax, true},
      {"pax:!devino", archive_write_set_format_pax, false},
      {"!devino,devino", archive_write_set_format_pax, true},
      {"pax:bogus,compression-level=9", archive_write_set_format_pax, true},
      {"pax:!devino", archive_write_set_format_pax_restricted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options != nullptr ? c.options : "default");
    entry_ptr e = make_entry("f", AE_IFREG | 0644, 1);
    archive_entry_set_dev(e.get(), 10);
    archive_entry_set_ino64(e.get(), 20);
    archive_entry_set_nlink(e.get(), 2);
    archive_entry_set_ctime(e.get(), 5, 0);  // a record all the same
    // Done by hand, not with `writer`, because the options go in between choosing the format and
    // opening.
    archive* a = archive_write_new();
    ASSERT_EQ(c.setter(a), STATUS_OK);
    EXPECT_EQ(archive_write_set_format_options(a, c.options), STATUS_OK);
    memory_sink sink;
    ASSERT_EQ(archive_write_set_bytes_per_block(a, 0), STATUS_OK);
    ASSERT_EQ(
        archive_write_open(a, &sink, nullptr, memory_sink::write_cb, nullptr),
        STATUS_OK);
    ASSERT_EQ(archive_write_header(a, e.get()), STATUS_OK);
    ASSERT_EQ(archive_write_data(a, "x", 1), 1);
    ASSERT_EQ(archive_write_close(a), STATUS_OK);
    archive_write_finish(a);
    const auto m = members(sink.data);
    const bool is_restricted =
        c.setter == archive_write_set_format_pax_restricted;
    ASSERT_EQ(m.size(), is_restricted ? 1u : 2u);
    if (!is_restricted) {
      // Compares two truth values, so the records must be present in the rows that say so and
      // missing in the others.
      EXPECT_EQ(m[0].body.find(identity) != std::string::npos, c.has_identity)
          << m[0].body;
      EXPECT_NE(m[0].body.find("ctime=5\n"), std::string::npos) << m[0].body;
    }
    EXPECT_EQ(m.back().body, "x");
  }
}

TEST(WritePax, FormatCodesAndNames) {
  archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_pax(a), STATUS_OK);
  EXPECT_EQ(archive_format(a), FMT_TAR_PAX);
  EXPECT_STREQ(archive_format_name(a), "POSIX pax interchange");
  ASSERT_EQ(archive_write_set_format_pax_restricted(a), STATUS_OK);
  EXPECT_EQ(archive_format(a), FMT_TAR_PAX_RESTRICTED);
  EXPECT_STREQ(archive_format_name(a), "restricted POSIX pax interchange");
  archive_write_finish(a);
}

// The length counts itself: 97 bytes of content need 2 digits (99), 98 and
// 99 bytes would make a 100-byte record, so they take 3 digits.
TEST(WritePax, RecordLengthsCountThemselves) {
  // The same step occurs at 1000: 988 + 8 = 996 bytes of content and 3 digits make 999, but 997
  // and 3 would make 1000, which has 4 digits, so the record is 1001 long. No record can be
  // exactly 100 or 1000 bytes.
  struct length_case {
    size_t uname_length;  // record "uname=<...>": content is length + 8 bytes
    size_t record_length;
  } cases[] = {{89, 99},   {90, 101},   {91, 102},
               {988, 999}, {989, 1001}, {992, 1004}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uname_length);
    entry_ptr e = make_entry("f", AE_IFREG | 0644);
    const std::string name(c.uname_length, 'u');
    archive_entry_copy_uname(e.get(), name.c_str());
    const auto m = write_one(archive_write_set_format_pax_restricted, e.get());
    ASSERT_EQ(m.size(), 2u);
    const std::string expected =
        std::to_string(c.record_length) + " uname=" + name + "\n";
    ASSERT_EQ(expected.size(), c.record_length);
    // A name over 32 bytes does not fit the ustar field, hence the record; once there is an 'x'
    // block, the identity records come with it even in restricted pax.
    EXPECT_EQ(m[0].body, expected + zero_identity);
    // Both blocks keep the first 32 bytes of the name.
    EXPECT_EQ(m[0].field(265, 32), std::string(32, 'u'));
    EXPECT_EQ(m[1].field(265, 32), std::string(32, 'u'));
  }
}

TEST(WritePax, LongPathGetsRecordAndShortenedName) {
  const std::string dir =
      std::string(40, 'd') + "/" + std::string(38, 'e') + "/";  // 80 bytes
  const std::string last(120, 'f');
  entry_ptr e = make_entry(dir + last, AE_IFREG | 0644);
  const auto m = write_one(archive_write_set_format_pax_restricted, e.get());
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(find_record(records(m[0].body), "path"), dir + last);
  // The last element has 120 bytes and cannot fit the 100-byte name field, so no split helps. It
  // is cut to 99 bytes here and to 88 after "PaxHeader/" in the 'x' block; the directory goes in
  // the prefix both times.
  EXPECT_EQ(m[1].path, dir + last.substr(0, 99));
  EXPECT_EQ(m[0].path, dir + "PaxHeader/" + last.substr(0, 88));

  // A long path that splits into prefix and name needs no record.
  entry_ptr split = make_entry(
      std::string(100, 'p') + "/" + std::string(50, 'n'), AE_IFREG | 0644);
  const auto s =
      write_one(archive_write_set_format_pax_restricted, split.get());
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].path, std::string(100, 'p') + "/" + std::string(50, 'n'));
}

// Shortened names keep the head and tail of the directory and always fit.
TEST(WritePax, ShortenedNamesAlwaysSplit) {
  const std::string paths[] = {
      std::string(300, 'x'),
      std::string(200, 'a') + "/" + std::string(200, 'b'),
      "/" + std::string(160, 'a') + "/" + std::string(30, 'b') + "/" +
          std::string(30, 'c') + "/" + std::string(20, 'f') + "/",
      std::string(50, 'a') + "/" + std::string(60, 'b') + "/" +
          std::string(60, 'c') + "/" + std::string(40, 'd') + "/" +
          std::string(10, 'f'),
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    const bool is_dir = p.back() == '/';
    entry_ptr e = make_entry(p, (is_dir ? AE_IFDIR : AE_IFREG) | 0755);
    const auto m = write_one(archive_write_set_format_pax, e.get());
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(find_record(records(m[0].body), "path"), p);
    // The name kept in the block ends with the start of the last element.
    ASSERT_FALSE(m[1].path.empty());
    EXPECT_EQ(m[1].path.back() == '/', is_dir);
    // The trailing slash goes from both, or the last element would be empty. Where a path has no
    // slash at all, rfind() gives npos, and npos + 1 wraps to 0, so the whole string is taken.
    std::string kept = m[1].path, full = p;
    if (is_dir) kept.pop_back(), full.pop_back();
    const std::string kept_last = kept.substr(kept.rfind('/') + 1);
    const std::string full_last = full.substr(full.rfind('/') + 1);
    EXPECT_EQ(full_last.compare(0, kept_last.size(), kept_last), 0);
    EXPECT_NE(m[0].path.find("PaxHeader/"), std::string::npos);
  }
  // Middle directories that do not fit are dropped: prefix a/b/, then as
  // many following directories as fit beside the file name.
  entry_ptr e = make_entry(paths[3], AE_IFREG | 0644);
  const auto m = write_one(archive_write_set_format_pax_restricted, e.get());
  ASSERT_EQ(m.size(), 2u);
  // No plain split exists: cutting before c leaves 112 bytes for the name, cutting after it makes
  // a prefix of 172. With the prefix a/b (111 bytes), c/ and the file name take 61 + 10 = 71
  // bytes; the 41 of d/ would make 112, more than 100, so d is dropped.
  EXPECT_EQ(m[1].path, std::string(50, 'a') + "/" + std::string(60, 'b') + "/" +
                           std::string(60, 'c') + "/" + std::string(10, 'f'));
  EXPECT_EQ(m[0].path, std::string(50, 'a') + "/" + std::string(60, 'b') + "/" +
                           std::string(60, 'c') + "/PaxHeader/" +
                           std::string(10, 'f'));
}

// Any path, however its slashes fall, comes out with the full path in a
// record (or whole in the block) and a non-empty block name; the 'x' block
// name is formatted strictly, so a name that did not fit would end the test.
TEST(WritePax, RandomPathsAlwaysFit) {
  // A small generator with a fixed seed, so each run tries the same paths. Unsigned overflow wraps
  // by definition, which the multiplication relies on.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  for (int round = 0; round < 3000; ++round) {
    const size_t length = 1 + next() % 400;
    std::string p;
    // Drawn anew for each path, from 1 to 60 percent, so paths range from a few long elements to
    // runs of slashes. Three percent more are dots, the rest letters.
    const unsigned slash_rate = 1 + next() % 60;
    for (size_t i = 0; i < length; ++i) {
      const unsigned r = next() % 100;
      p += r < slash_rate
               ? '/'
               : (r < slash_rate + 3 ? '.' : static_cast<char>('a' + r % 26));
    }
    SCOPED_TRACE(p);
    entry_ptr e = make_entry(p, AE_IFREG | 0644);
    const auto m = write_one(archive_write_set_format_pax, e.get());
    ASSERT_EQ(m.size(), 2u);
    ASSERT_EQ(m[0].type, 'x');
    EXPECT_FALSE(m[0].path.empty());
    const std::string recorded = find_record(records(m[0].body), "path");
    // Without a record the block must hold the path whole. With one, the block name may be
    // shortened, but it has at most 155 + 1 + 100 = 256 bytes: prefix, slash and name.
    if (recorded == "(absent)") {
      EXPECT_EQ(m[1].path, p);
    } else {
      EXPECT_EQ(recorded, p);
      EXPECT_FALSE(m[1].path.empty());
      EXPECT_LE(m[1].path.size(), 256u);
    }
  }
}

TEST(WritePax, ExtendedHeaderNames) {
  struct name_case {
    const char* path;
    mode_t type;
    const char* x_name;
  } cases[] = {
      {"/", AE_IFDIR, "/PaxHeader/rootdir"},
      {"/.", AE_IFDIR, "/PaxHeader/rootdir"},
      {".", AE_IFDIR, "PaxHeader/currentdir"},
      {"dir", AE_IFDIR, "PaxHeader/dir"},
      {"a/b/./", AE_IFDIR, "a/PaxHeader/b"},
      {"", AE_IFREG, "PaxHeader/blank"},
  };
  // Trailing "/" and "/." are dropped before the last element is looked for, so "a/b/./" is filed
  // as b inside a. Where no usable name is left, a fixed word takes its place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    entry_ptr e = make_entry(c.path, c.type | 0755);
    const auto m = write_one(archive_write_set_format_pax, e.get());
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].path, c.x_name);
  }
}

TEST(WritePax, LongLinkTargets) {
  // Longer than the 100-byte link name field, which unlike the path has no prefix to share the
  // load.
  const std::string target(150, 't');
  entry_ptr sym = make_entry("s", AE_IFLNK | 0777);
  archive_entry_copy_symlink(sym.get(), target.c_str());
  auto m = write_one(archive_write_set_format_pax_restricted, sym.get());
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].body, "164 linkpath=" + target + "\n" + zero_identity);
  EXPECT_EQ(m[1].type, '2');
  EXPECT_EQ(m[1].linkname(), "././@LongSymLink");

  entry_ptr hard = make_entry("h", AE_IFREG | 0644, 10);
  archive_entry_copy_hardlink(hard.get(), target.c_str());
  m = write_one(archive_write_set_format_pax_restricted, hard.get());
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(find_record(records(m[0].body), "linkpath"), target);
  EXPECT_EQ(m[1].type, '1');
  EXPECT_EQ(m[1].linkname(), "././@LongHardLink");
}

// Hard links and non-regular files never carry data, in either flavour, and
// the caller learns the size that was written.
TEST(WritePax, HardLinksCarryNoData) {
  for (auto setter : {archive_write_set_format_pax,
                      archive_write_set_format_pax_restricted}) {
    writer w(setter);
    entry_ptr hard = make_entry("h", AE_IFREG | 0644, 10);
    archive_entry_copy_hardlink(hard.get(), "f");
    ASSERT_EQ(archive_write_header(w.a, hard.get()), STATUS_OK);
    // The size in the caller's entry is set to 0, so a caller that goes by it sends no data. Data
    // sent all the same is not an error: the write returns 0 and takes nothing.
    EXPECT_EQ(archive_entry_size(hard.get()), 0);
    EXPECT_EQ(archive_write_data(w.a, "0123456789", 10), 0);
    ASSERT_EQ(archive_write_close(w.a), STATUS_OK);
    const auto m = members(w.sink.data);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back().type, '1');
    EXPECT_EQ(m.back().field(124, 12), "00000000000 ");
  }
  // A huge declared size on a link gets no size record: no data follows.
  entry_ptr big = make_entry("h", AE_IFREG | 0644, int64_t{1} << 34);
  archive_entry_copy_hardlink(big.get(), "f");
  const auto m = write_one(archive_write_set_format_pax, big.get());
  ASSERT_EQ(m.size(), 2u);
  // 2^34 is past the 11 octal digits of the field, so a regular file of that size would need a
  // record; for the link the size written is 0.
  EXPECT_EQ(find_record(records(m[0].body), "size"), "(absent)");
}

// The ustar block gets shortened names and a zero size where it must; the
// caller's entry keeps its own names and learns only the size written.
TEST(WritePax, CallersEntryKeepsItsNames) {
  const std::string long_path =
      std::string(30, 'd') + "/" + std::string(120, 'f');
  const std::string target(150, 't');
  struct link_case {
    bool hard;
    int64_t size;
  };
  for (const link_case c : {link_case{false, 0}, link_case{true, 10}}) {
    SCOPED_TRACE(c.hard ? "hard link" : "symbolic link");
    entry_ptr e =
        make_entry(long_path, (c.hard ? AE_IFREG : AE_IFLNK) | 0644, c.size);
    if (c.hard) {
      archive_entry_copy_hardlink(e.get(), target.c_str());
    } else {
      archive_entry_copy_symlink(e.get(), target.c_str());
    }
    const auto m = write_one(archive_write_set_format_pax_restricted, e.get());
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1].path, std::string(30, 'd') + "/" + std::string(99, 'f'));
    EXPECT_EQ(m[1].linkname(),
              c.hard ? "././@LongHardLink" : "././@LongSymLink");
    EXPECT_STREQ(archive_entry_pathname(e.get()), long_path.c_str());
    EXPECT_STREQ(c.hard ? archive_entry_hardlink(e.get())
                        : archive_entry_symlink(e.get()),
                 target.c_str());
    EXPECT_EQ(archive_entry_size(e.get()), 0);
  }
  // A directory's size is dropped from the block; its name is untouched.
  entry_ptr dir = make_entry("dir/", AE_IFDIR | 0755, 4096);
  const auto m = write_one(archive_write_set_format_pax_restricted, dir.get());
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].field(124, 12), "00000000000 ");
  EXPECT_STREQ(archive_entry_pathname(dir.get()), "dir/");
  EXPECT_EQ(archive_entry_size(dir.get()), 0);
}

TEST(WritePax, NegativeSizeIsWrittenAsEmpty) {
  writer w(archive_write_set_format_pax_restricted);
  entry_ptr e = make_entry("neg", AE_IFREG | 0644, -5);
  ASSERT_EQ(archive_write_header(w.a, e.get()), STATUS_OK);
  EXPECT_EQ(archive_entry_size(e.get()), 0);
  EXPECT_EQ(archive_write_data(w.a, "abc", 3), 0);
  entry_ptr next = make_entry("next", AE_IFREG | 0644, 1);
  ASSERT_EQ(archive_write_header(w.a, next.get()), STATUS_OK);
  ASSERT_EQ(archive_write_data(w.a, "z", 1), 1);
  ASSERT_EQ(archive_write_close(w.a), STATUS_OK);
  // One header for neg, one for next, one block for its single byte and two zero blocks at the
  // end. The bytes offered to neg left no trace, so next starts right after its header.
  ASSERT_EQ(w.sink.data.size(), 512u * 5);
  const auto m = members(w.sink.data);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].field(124, 12), "00000000000 ");
  EXPECT_EQ(m[1].path, "next");
  EXPECT_EQ(m[1].body, "z");
}

TEST(WritePax, NumbersBeyondTheUstarFields) {
  entry_ptr e = make_entry("f", AE_IFREG | 04755);
  archive_entry_set_uid(e.get(), 300000);
  archive_entry_set_gid(e.get(), 262144);
  auto m = write_one(archive_write_set_format_pax_restricted, e.get());
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].body, "14 gid=262144\n14 uid=300000\n" + zero_identity);
  // 300000 is 1111740 in octal: seven digits, so the field gives up its blank and keeps just the
  // NUL. The explicit length of 8 is needed because a plain literal would end at that NUL.
  EXPECT_EQ(m[1].field(108, 8), std::string("1111740\0", 8));
  EXPECT_EQ(m[1].field(116, 8), std::string("1000000\0", 8));
  EXPECT_EQ(m[0].field(108, 8),
            std::string("777777 \0", 8));  // 'x' block capped
  EXPECT_EQ(m[0].field(116, 8), std::string("777777 \0", 8));
  EXPECT_EQ(m[0].field(100, 8), std::string("000755 \0", 8));  // no set-id bits
  EXPECT_EQ(m[1].field(100, 8), std::string("004755 \0", 8));

  entry_ptr dev = make_entry("c", AE_IFCHR | 0600);
  archive_entry_set_rdevmajor(dev.get(), 262144);
  archive_entry_set_rdevminor(dev.get(), 1u << 20);
  m = write_one(archive_write_set_format_pax_restricted, dev.get());
  ASSERT_EQ(m.size(), 2u);
  const auto r = records(m[0].body);
  EXPECT_EQ(find_record(r, "SCHILY.devmajor"), "262144");
  EXPECT_EQ(find_record(r, "SCHILY.devminor"), "1048576");
  EXPECT_EQ(m[1].field(329, 8), std::string("1000000\0", 8));
}

TEST(WritePax, LargeSizeHasRecordAndTwelveDigits) {
  // The sink fails once the headers are out, so the 8 GiB body is never made.
  writer w(archive_write_set_format_pax_restricted, 1536);
  // 2^33 is 8 to the power of 11, the smallest size that needs twelve octal digits; they fill the
  // field with no end mark. The limit of 1536 is the 'x' block, its padded body and the file's own
  // header.
  entry_ptr e = make_entry("big", AE_IFREG | 0644, int64_t{1} << 33);
  ASSERT_EQ(archive_write_header(w.a, e.get()), STATUS_OK);
  // The body of 8 GiB is not there: members() clips it to the bytes at hand, and its next position
  // then lies far past the end, which stops the walk.
  const auto m = members(w.sink.data + std::string(1024, '\0'));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].body, "19 size=8589934592\n" + zero_identity);
  EXPECT_EQ(m[1].field(124, 12), "100000000000");
  EXPECT_LT(archive_write_close(w.a),
            STATUS_OK);  // the failing sink is reported
}

TEST(WritePax, Times) {
  // A time is a whole second rounded down plus a positive fraction: -2 seconds and 500000000 ns is
  // -1.5. For -1 and 999999999 ns the whole part is 0, so the sign has to be written apart from
  // it. Zeros at the end of a fraction are dropped.
  struct time_case {
    const char* label;
    int64_t sec;
    long nsec;
    const char* restricted_mtime;  // record in restricted pax, or "(absent)"
    const char* full_mtime;
  } cases[] = {
      {"whole seconds", 1000, 0, "(absent)", "(absent)"},
      {"half a second", 1000, 500000000, "(absent)", "1000.5"},
      {"nanoseconds", 1234567890, 123456789, "(absent)",
       "1234567890.123456789"},
      {"end of 32-bit time", 2147483647, 0, "2147483647", "2147483647"},
      {"beyond 32-bit time", 3000000000, 0, "3000000000", "3000000000"},
      {"beyond 11 octal digits", 8589934597, 0, "8589934597", "8589934597"},
      {"negative", -1, 0, "-1", "-1"},
      {"negative with a fraction", -2, 500000000, "-1.5", "-1.5"},
      {"just below zero", -1, 999999999, "-0.000000001", "-0.000000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    entry_ptr e = make_entry("f", AE_IFREG | 0644);
    archive_entry_set_mtime(e.get(), c.sec, c.nsec);
    for (bool restricted : {true, false}) {
      const auto m =
          write_one(restricted ? archive_write_set_format_pax_restricted
                               : archive_write_set_format_pax,
                    e.get());
      const std::string expected =
          restricted ? c.restricted_mtime : c.full_mtime;
      // In restricted pax a fraction alone brings no 'x' block, and the first member is then the
      // file itself, so the records are parsed only when there are two members.
      const std::string got =
          m.size() == 2 ? find_record(records(m[0].body), "mtime") : "(absent)";
      EXPECT_EQ(got, expected) << (restricted ? "restricted" : "full");
      // Eleven octal digits reach 2^33 - 1, and plain octal has no sign. Only for times in that
      // range must the block hold the whole seconds, with the fraction dropped.
      if (c.sec >= 0 && c.sec < (int64_t{1} << 33)) {
        EXPECT_EQ(octal(m.back().field(136, 12)), c.sec);
      }
    }
  }
  // Restricted pax writes sub-second times once the entry needs a header.
  entry_ptr e = make_entry("f", AE_IFREG | 0644);
  archive_entry_set_mtime(e.get(), 1000, 500000000);
  archive_entry_set_atime(e.get(), 5, 250000000);
  archive_entry_set_ctime(e.get(), 6, 0);
  archive_entry_set_birthtime(e.get(), 999, 0);
  // 2^20 has seven octal digits, so this uid is what forces the 'x' block.
  archive_entry_set_uid(e.get(), 1u << 20);
  const auto m = write_one(archive_write_set_format_pax_restricted, e.get());
  ASSERT_EQ(m.size(), 2u);
  const auto r = records(m[0].body);
  EXPECT_EQ(find_record(r, "mtime"), "1000.5");
  EXPECT_EQ(find_record(r, "atime"), "5.25");
  EXPECT_EQ(find_record(r, "ctime"), "6");
  EXPECT_EQ(find_record(r, "TESSERA.creationtime"), "999");
  // A birth time that is not earlier than mtime is not recorded.
  archive_entry_set_birthtime(e.get(), 1000, 500000000);
  const auto later = write_one(archive_write_set_format_pax, e.get());
  EXPECT_EQ(find_record(records(later[0].body), "TESSERA.creationtime"),
            "(absent)");
}

TEST(WritePax, AclXattrAndFlagsRecords) {
  entry_ptr e = make_entry("f", AE_IFREG | 0640);
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 7, ACL_TAG_USER, 1001,
                              "joe");
  archive_entry_xattr_add_entry(e.get(), "user.a b", "\x01\x02", 2);
  archive_entry_xattr_add_entry(e.get(), "user.%=\x7f", "hello", 5);
  archive_entry_copy_fflags_text(e.get(), "nodump");
  const auto m = write_one(archive_write_set_format_pax_restricted, e.get());
  ASSERT_EQ(m.size(), 2u);
  const auto r = records(m[0].body);
  // The first three entries come from the mode 0640; the named user follows, with permission 7 as
  // rwx and its id at the end.
  EXPECT_EQ(find_record(r, "SCHILY.acl.access"),
            "user::rw-,group::r--,other::---,user:joe:rwx:1001");
  // Base64 without the '=' padding: 2 bytes give 3 characters, 5 give 7. In the key the blank,
  // '%', '=' and 0x7f are percent-escaped; an unescaped '=' would end the key too soon.
  EXPECT_EQ(find_record(r, "TESSERA.xattr.user.a%20b"), "AQI");
  EXPECT_EQ(find_record(r, "TESSERA.xattr.user.%25%3D%7F"), "aGVsbG8");
  // Again in GNU tar's form: only "%" and "=" escaped, the value raw.
  EXPECT_EQ(find_record(r, "SCHILY.xattr.user.a b"), "\x01\x02");
  EXPECT_EQ(find_record(r, "SCHILY.xattr.user.%25%3D\x7f"), "hello");
  EXPECT_EQ(find_record(r, "SCHILY.fflags"), "nodump");
  EXPECT_EQ(find_record(r, "SCHILY.acl.default"), "(absent)");

  entry_ptr d = make_entry("d", AE_IFDIR | 0755);
  archive_entry_acl_add_entry(d.get(), ACL_TYPE_DEFAULT, 5, ACL_TAG_GROUP, 50,
                              "staff");
  const auto dm = write_one(archive_write_set_format_pax_restricted, d.get());
  ASSERT_EQ(dm.size(), 2u);
  // No user::, group:: or other:: entries here: the mode fills in the access list only. Permission
  // 5 is r-x.
  EXPECT_EQ(find_record(records(dm[0].body), "SCHILY.acl.default"),
            "group:staff:r-x:50");
}

TEST(WritePax, UnsupportedTypesAreWarningsAndLaterEntriesGoOn) {
  struct type_case {
    mode_t mode;
    const char* message;
  } cases[] = {
      {AE_IFSOCK | 0755, "tar format cannot archive socket"},
      {0644, "tar format cannot archive this (type=00)"},
      {0170000 | 0644, "tar format cannot archive this (type=0170000)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    writer w(archive_write_set_format_pax);
    entry_ptr bad = make_entry("bad", c.mode);
    EXPECT_EQ(archive_write_header(w.a, bad.get()), STATUS_WARN);
    EXPECT_EQ(archive_errno(w.a), ERR_BAD_FORMAT);
    EXPECT_STREQ(archive_error_string(w.a), c.message);
    // The type is refused before anything is put out; an 'x' block already sent would be taken to
    // describe the next entry.
    EXPECT_EQ(w.sink.data.size(), 0u);
    entry_ptr good = make_entry("good", AE_IFREG | 0644, 2);
    ASSERT_EQ(archive_write_header(w.a, good.get()), STATUS_OK);
    ASSERT_EQ(archive_write_data(w.a, "ok", 2), 2);
    ASSERT_EQ(archive_write_close(w.a), STATUS_OK);
    const auto m = members(w.sink.data);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1].path, "good");
    EXPECT_EQ(m[1].body, "ok");
  }
}

TEST_F(WritePaxUTF8, NonASCIINamesBecomeUTF8Records) {
  const std::string path = "dir/caf\xc3\xa9.txt";
  entry_ptr e = make_entry(path, AE_IFREG | 0644);
  archive_entry_copy_uname(e.get(), "j\xc3\xb6rg");
  archive_entry_copy_gname(e.get(), "staff");
  const auto m = write_one(archive_write_set_format_pax_restricted, e.get());
  ASSERT_EQ(m.size(), 2u);
  const auto r = records(m[0].body);
  EXPECT_EQ(find_record(r, "path"), path);
  EXPECT_EQ(find_record(r, "uname"), "j\xc3\xb6rg");
  EXPECT_EQ(find_record(r, "gname"), "(absent)");
  EXPECT_EQ(find_record(r, "hdrcharset"), "(absent)");
  EXPECT_EQ(m[1].path, path);

  // A wide name, including a character beyond the BMP given as a surrogate
  // pair, is written as UTF-8.
  entry_ptr w = make_entry("", AE_IFREG | 0644);
  // 0xD83D and 0xDE00 join to 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, a single four-byte
  // sequence in UTF-8. Encoding each half by itself would give six bytes.
  const wchar_t wide[] = {L'x', 0xD83D, 0xDE00, L'\0'};
  archive_entry_copy_pathname_w(w.get(), wide);
  const auto wm = write_one(archive_write_set_format_pax_restricted, w.get());
  ASSERT_EQ(wm.size(), 2u);
  const std::string got = find_record(records(wm[0].body), "path");
  EXPECT_EQ(got, "x\xf0\x9f\x98\x80");
}

// In the C locale a name with high bytes has no wide form: every name of the
// header goes out as raw bytes, marked BINARY, with a warning.
TEST(WritePax, UntranslatableNamesAreWrittenAsRawBytes) {
  std::setlocale(LC_ALL, "C");
  entry_ptr probe(archive_entry_new());
  archive_entry_copy_pathname(probe.get(), "caf\xe9");
  // What the C locale does with high bytes differs between C libraries, so the probe asks an
  // entry; where a wide form exists there is nothing to test.
  if (archive_entry_pathname_w(probe.get()) != nullptr)
    GTEST_SKIP() << "this C locale converts high bytes";

  writer w(archive_write_set_format_pax_restricted);
  entry_ptr e = make_entry("caf\xe9", AE_IFREG | 0644);
  archive_entry_copy_uname(e.get(), "ok");
  EXPECT_EQ(archive_write_header(w.a, e.get()), STATUS_WARN);
  EXPECT_EQ(archive_errno(w.a), ERR_BAD_FORMAT);
  EXPECT_STREQ(archive_error_string(w.a),
               "Can't translate pathname 'caf\xe9' to UTF-8");
  ASSERT_EQ(archive_write_close(w.a), STATUS_OK);
  const auto m = members(w.sink.data);
  ASSERT_EQ(m.size(), 2u);
  const auto r = records(m[0].body);
  ASSERT_FALSE(r.empty());
  // The mark has to be the first record, so that a reader knows how to take the names before it
  // meets them.
  EXPECT_EQ(r[0],
            std::make_pair(std::string("hdrcharset"), std::string("BINARY")));
  EXPECT_EQ(find_record(r, "path"), "caf\xe9");
  EXPECT_EQ(m[1].path, "caf\xe9");
}

TEST(WritePax, DirectoriesGetTrailingSlash) {
  entry_ptr d = make_entry("dir", AE_IFDIR | 0755, 4096);
  const auto m = write_one(archive_write_set_format_pax_restricted, d.get());
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].path, "dir/");
  EXPECT_EQ(m[0].type, '5');
  // The added slash is also written back to the caller's entry, unlike a shortened name.
  EXPECT_STREQ(archive_entry_pathname(d.get()), "dir/");
  EXPECT_EQ(archive_entry_size(d.get()), 0);
}

TEST(WritePax, FailingSinkDuringExtendedHeaderIsFatal) {
  // The limit is less than one block, so the very first write, the 'x' header, is refused.
  writer w(archive_write_set_format_pax, 100);
  entry_ptr e = make_entry("f", AE_IFREG | 0644, 1);
  EXPECT_EQ(archive_write_header(w.a, e.get()), STATUS_FATAL);
}

}  // namespace
