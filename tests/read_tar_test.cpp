// The tar reader on hand-built archives: every dialect, the special-header
// chain, pax records, the GNU sparse maps and damaged input, each fed at the
// chunk sizes that stress read-ahead boundaries.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

#include "test_support.h"

namespace {

using test_support::memory_source;

// Names in the tests are UTF-8; the locale must be able to represent them.
const bool utf8_locale = std::setlocale(LC_ALL, "C.UTF-8") != nullptr;

// Chunk sizes passed to memory_source: one byte at a time, then one byte under, exactly at and one
// byte over the 512-byte tar block. With 511 the chunk edge slips back one byte per block, so
// headers and bodies get split at ever different places.
constexpr size_t chunk_sizes[] = {1, 511, 512, 513, 0};

using dialect = test_support::tar_dialect;
using test_support::tar_end_marker;
using test_support::tar_header;
using test_support::tar_padded;
using test_support::tar_put_octal;
using test_support::tar_put_text;

// The reader's members start from the values one typical writer stores.
struct header_fields : test_support::tar_member {
  // A member built from these defaults has no body, so its header alone is a complete entry.
  // Several tests compare against "user", 1000 and 1234567890 to show that a special header left
  // these fields alone, so a change here must be carried into those expectations.
  header_fields() {
    size = 0;
    uname = "user";
    gname = "group";
    uid = 1000;
    gid = 100;
    mtime = 1234567890;
  }
};

// A pax record: the length counts its own digits.
std::string pax_record(std::string_view key, std::string_view value) {
  // The length field counts its own digits, so its value depends on its own width. Starting from
  // the smallest possible value, the loop counts up until both sides agree. For "path" and
  // "pax/name", rest is 4 + 8 + 3 = 15; 16 fails because two digits plus 15 make 17, and 17 fits,
  // giving "17 path=pax/name\n".
  const size_t rest = key.size() + value.size() + 3;  // blank, "=", newline
  size_t len = rest + 1;
  while (std::to_string(len).size() + rest != len) ++len;
  // The value is copied as given, so tests can put invalid UTF-8 or odd numbers in it while the
  // record's framing stays correct.
  return std::to_string(len) + " " + std::string(key) + "=" +
         std::string(value) + "\n";
}

// A special header ('x', 'g', 'L', 'K', 'A', ...) with its body.
std::string special(char type, std::string_view body,
                    dialect kind = dialect::ustar) {
  // The size is the unpadded body length, so the reader has to find the end of the body from the
  // size and then step over the padding to the next 512-byte boundary. The name is a filler that
  // should not show up as an entry path.
  header_fields s;
  s.name = "././@special";
  s.type = type;
  s.size = static_cast<int64_t>(body.size());
  s.kind = kind;
  return tar_header(s) + tar_padded(body);
}

std::string file(std::string name, std::string_view data,
                 dialect kind = dialect::ustar) {
  // Leaves the type at the default of tar_member and takes the size from the data, so header and
  // body agree. Tests that need them to disagree build the header and the body separately.
  header_fields s;
  s.name = std::move(name);
  s.size = static_cast<int64_t>(data.size());
  s.kind = kind;
  return tar_header(s) + tar_padded(data);
}

// One run of file data and where it starts in the file. Holes are not represented: they are the
// gaps between the offsets of neighbouring blocks. The defaulted comparison lets EXPECT_EQ compare
// whole vectors, offsets as well as bytes.
struct block {
  int64_t offset;
  std::string bytes;
  bool operator==(const block&) const = default;
};

// A copy of what the reader reported for one header, so tests can inspect it after the archive
// handle is finished. For a header answered with STATUS_RETRY only status and error are filled in;
// the other members keep their defaults.
struct read_entry {
  int status = 0;
  std::string error;
  std::string path, hardlink, symlink, uname, gname;
  // Kept beside the strings because text() turns a null link into "", which would otherwise look
  // the same as a link that is set but empty.
  bool has_hardlink = false, has_symlink = false;
  mode_t type = 0;
  mode_t perm = 0;
  int64_t size = 0;
  int64_t mtime = 0;
  long mtime_nsec = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  dev_t dev = 0;
  uint64_t ino = 0;
  unsigned long rdevmajor = 0, rdevminor = 0;
  std::vector<block> blocks;  // adjacent blocks merged
  // For a sparse file this is the logical end of the file, which may lie beyond the last block
  // when the file ends in a hole. It stays -1 when the data did not end with STATUS_EOF or was not
  // read.
  int64_t end_offset = -1;    // offset given with STATUS_EOF
  // Stays 0 when read_all is told not to read data, which lets the header loop go on to the next
  // entry.
  int data_status = 0;        // last data status
  std::string data_error;
};

// After a complete read final_status is STATUS_EOF; otherwise it is the header or data status that
// ended the run. It stays 0 if read_all uses up its limit on header calls first.
struct read_result {
  std::vector<read_entry> entries;
  int final_status = 0;
  std::string final_error;
  std::string format;
  int format_code = 0;
};

// Joins a block to the one before it when it starts exactly where that one ends. This makes
// results comparable at every chunk size: "hello" handed over as "he" at 0 and "llo" at 2 becomes
// one block at offset 0. A gap starts a new block, so holes stay visible.
void add_block(std::vector<block>& blocks, int64_t offset, const void* p,
               size_t n) {
  // With ten bytes stored at offset 0, a block at offset 10 is appended, while one at offset 100
  // is added as its own element.
  if (!blocks.empty() &&
      blocks.back().offset + static_cast<int64_t>(blocks.back().bytes.size()) ==
          offset) {
    blocks.back().bytes.append(static_cast<const char*>(p), n);
  } else {
    blocks.push_back({offset, std::string(static_cast<const char*>(p), n)});
  }
}

// Building a std::string from a null pointer is undefined, and the entry getters return null for
// fields that are not set, as the link checks in read_all show.
std::string text(const char* p) { return p ? p : ""; }

// Reads every header (retrying past damaged blocks) and all data.
read_result read_all(const std::string& bytes, size_t chunk,
                     bool read_data = true) {
  read_result out;
  archive* a = archive_read_new();
  EXPECT_EQ(archive_read_support_format_tar(a), STATUS_OK);
  memory_source src(bytes, chunk);
  EXPECT_EQ(src.open(a), STATUS_OK);
  // Bounds the number of header calls, so a reader that keeps returning entries or STATUS_RETRY
  // without moving forward fails a test instead of hanging it.
  for (int guard = 0; guard < 1000; ++guard) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a, &e);
    // A retry is recorded as an entry of its own, so tests can count the damaged blocks. The entry
    // pointer is not touched here, and the next header call continues behind the damage.
    if (r == STATUS_RETRY) {
      read_entry re;
      re.status = r;
      re.error = archive_error_string(a);
      out.entries.push_back(re);
      continue;
    }
    // STATUS_EOF leaves the loop here too, so an intact archive ends with STATUS_EOF as its final
    // status and fatal errors end with their own code and message.
    if (r != STATUS_OK && r != STATUS_WARN) {
      out.final_status = r;
      out.final_error = archive_error_string(a);
      break;
    }
    read_entry re;
    re.status = r;
    re.error = r == STATUS_WARN ? archive_error_string(a) : "";
    re.path = text(archive_entry_pathname(e));
    re.has_hardlink = archive_entry_hardlink(e) != nullptr;
    re.has_symlink = archive_entry_symlink(e) != nullptr;
    re.hardlink = text(archive_entry_hardlink(e));
    re.symlink = text(archive_entry_symlink(e));
    re.uname = text(archive_entry_uname(e));
    re.gname = text(archive_entry_gname(e));
    re.type = archive_entry_filetype(e);
    // The mode also carries the file type, which is compared separately through re.type; the mask
    // keeps the permission, set-id and sticky bits.
    re.perm = archive_entry_mode(e) & 07777;
    re.size = archive_entry_size(e);
    re.mtime = archive_entry_mtime(e);
    re.mtime_nsec = archive_entry_mtime_nsec(e);
    re.uid = archive_entry_uid(e);
    re.gid = archive_entry_gid(e);
    re.dev = archive_entry_dev(e);
    re.ino = archive_entry_ino64(e);
    re.rdevmajor = archive_entry_rdevmajor(e);
    re.rdevminor = archive_entry_rdevminor(e);
    if (read_data) {
      // The same kind of limit as for headers, this time on the data blocks of one entry.
      for (int n = 0; n < 100000; ++n) {
        const void* p = nullptr;
        size_t size = 0;
        int64_t offset = 0;
        const int d = archive_read_data_block(a, &p, &size, &offset);
        re.data_status = d;
        if (d == STATUS_EOF) {
          // At the end of the data the offset is the logical file size. Without it a hole at the
          // end of a sparse file would leave no trace, since no block is delivered for it.
          re.end_offset = offset;
          break;
        }
        // A data warning ends the reading of this entry's data as well, but the check after the
        // loop lets the archive go on.
        if (d != STATUS_OK) {
          re.data_error = archive_error_string(a);
          break;
        }
        add_block(re.blocks, offset, p, size);
      }
    }
    out.entries.push_back(re);
    // Only statuses worse than a warning stop the run; STATUS_EOF and STATUS_WARN let the next
    // header be read. The entry is stored before this check, so tests can still look at the blocks
    // and the error of the entry that failed.
    if (re.data_status < STATUS_WARN) {
      out.final_status = re.data_status;
      out.final_error = re.data_error;
      break;
    }
  }
  // Asked for after the last header, since the reported format can change as headers are read, and
  // before archive_read_finish, after which the handle must not be used.
  out.format = text(archive_format_name(a));
  out.format_code = archive_format(a);
  archive_read_finish(a);
  return out;
}

// The expected result for an ordinary file: one run of data starting at offset 0, once add_block
// has merged the pieces.
std::vector<block> one_block(std::string bytes) {
  return {{0, std::move(bytes)}};
}

// ---- Every dialect in one archive, at every chunk size.

class ReadTarChunks : public ::testing::TestWithParam<size_t> {};

// Puts a prefixed ustar name, a symlink, a directory, a GNU long name and a pax header into one
// stream, so the reader has to switch dialects between entries without carrying anything over from
// the one before.
TEST_P(ReadTarChunks, MixedArchiveReadsBackExactly) {
  // 1000 bytes fill one block and 488 bytes of the next, so the reader has to skip 24 bytes of
  // padding before the symlink header.
  const std::string data1000(1000, 'd');
  header_fields pfx;
  pfx.name = "c";
  pfx.prefix = "a/b";
  pfx.size = 1000;
  header_fields link;
  link.name = "sym";
  link.type = '2';
  link.linkname = "target/file";
  header_fields dir;
  dir.name = "dir/";
  dir.type = '5';
  dir.mode = 0755;
  // Longer than the 100 bytes of the name field in a tar header, so the full name can only come
  // from the 'L' body.
  const std::string long_name(150, 'n');
  // The 'L' body ends in a NUL that counts in its size of 151 but must not become part of the
  // path. The names "short" and "ignored" are overridden by the special headers in front of them,
  // and must not show up as paths.
  std::string tarball =
      tar_header(pfx) + tar_padded(data1000) + tar_header(link) +
      tar_header(dir) + special('L', long_name + '\0', dialect::gnu) +
      file("short", "hello", dialect::gnu) +
      special('x', pax_record("path", "pax/name") +
                       pax_record("mtime", "1234567890.123456789")) +
      file("ignored", "pax data") + tar_end_marker();
  const read_result r = read_all(tarball, GetParam());
  ASSERT_EQ(r.final_status, STATUS_EOF) << r.final_error;
  // Seven headers but five entries: the 'L' and 'x' headers modify the entry that follows them and
  // are not delivered themselves.
  ASSERT_EQ(r.entries.size(), 5u);
  EXPECT_EQ(r.entries[0].path, "a/b/c");
  EXPECT_EQ(r.entries[0].type, AE_IFREG);
  EXPECT_EQ(r.entries[0].perm, 0644u);
  EXPECT_EQ(r.entries[0].uname, "user");
  EXPECT_EQ(r.entries[0].uid, 1000u);
  EXPECT_EQ(r.entries[0].blocks, one_block(data1000));
  EXPECT_EQ(r.entries[0].end_offset, 1000);
  EXPECT_EQ(r.entries[1].type, AE_IFLNK);
  EXPECT_EQ(r.entries[1].symlink, "target/file");
  EXPECT_EQ(r.entries[1].size, 0);
  EXPECT_EQ(r.entries[2].type, AE_IFDIR);
  EXPECT_EQ(r.entries[2].perm, 0755u);
  EXPECT_EQ(r.entries[3].path, long_name);
  EXPECT_EQ(r.entries[3].blocks, one_block("hello"));
  EXPECT_EQ(r.entries[4].path, "pax/name");
  EXPECT_EQ(r.entries[4].mtime, 1234567890);
  EXPECT_EQ(r.entries[4].mtime_nsec, 123456789);
  EXPECT_EQ(r.entries[4].blocks, one_block("pax data"));
  // Once an extended header was seen, later ustar headers still report pax.
  EXPECT_EQ(r.format_code, FMT_TAR_PAX);
  EXPECT_EQ(r.format, "POSIX pax interchange format");
}

// Writes the same sparse file in four encodings and expects the same result from each: ten bytes
// at 0, ten bytes at 100 and a logical size of 200.
TEST_P(ReadTarChunks, GnuSparseFlavoursDeliverChunksAtTheirOffsets) {
  // Only the data is stored, with both runs back to back. The second run sits at byte 10 of the
  // body and belongs at offset 100 of the file, which only the map can tell.
  const std::string data = std::string(10, 'A') + std::string(10, 'B');
  const std::vector<block> expected = {{0, std::string(10, 'A')},
                                       {100, std::string(10, 'B')}};
  auto ustar_body = [&](int64_t size, const std::string& body) {
    header_fields s;
    s.name = "GNUSparseFile.0/sparse";
    s.size = size;
    return tar_header(s) + tar_padded(body);
  };
  // Format 0.0 repeats the same two keys for each run, so their order carries meaning: every
  // offset belongs to the numbytes that follows it. A reader that let the last or the first
  // duplicate win would lose a run.
  const std::string v00 =
      special('x', pax_record("GNU.sparse.numblocks", "2") +
                       pax_record("GNU.sparse.offset", "0") +
                       pax_record("GNU.sparse.numbytes", "10") +
                       pax_record("GNU.sparse.offset", "100") +
                       pax_record("GNU.sparse.numbytes", "10") +
                       pax_record("GNU.sparse.size", "200") +
                       pax_record("GNU.sparse.name", "sparse")) +
      ustar_body(20, data);
  // Format 0.1 puts the same pairs into one record as a comma-separated list of offset, length,
  // offset, length.
  const std::string v01 =
      special('x', pax_record("GNU.sparse.map", "0,10,100,10") +
                       pax_record("GNU.sparse.size", "200") +
                       pax_record("GNU.sparse.name", "sparse")) +
      ustar_body(20, data);
  // Format 1.0 stores the map at the start of the body as decimal lines: the number of runs, then
  // offset and length of each. It is padded to a full block, so the entry's size is 512 + 20 = 532
  // and the data begins at byte 512 of the body.
  const std::string map10 = tar_padded("2\n0\n10\n100\n10\n");
  const std::string v10 =
      special('x', pax_record("GNU.sparse.major", "1") +
                       pax_record("GNU.sparse.minor", "0") +
                       pax_record("GNU.sparse.realsize", "200") +
                       pax_record("GNU.sparse.name", "sparse")) +
      ustar_body(532, map10 + data);
  header_fields old;
  old.name = "sparse";
  old.type = 'S';
  old.kind = dialect::gnu;
  old.size = 20;
  // The old GNU header holds the map itself: slots of two 12-byte octal numbers, offset then
  // length, starting at 386, and the logical size at 483. The header's ordinary size field still
  // gives the 20 stored bytes.
  old.tweak = [](std::string& b) {
    tar_put_octal(b, 386, 12, 0);
    tar_put_octal(b, 398, 12, 10);
    tar_put_octal(b, 410, 12, 100);
    tar_put_octal(b, 422, 12, 10);
    tar_put_octal(b, 483, 12, 200);
  };
  const std::string oldgnu = tar_header(old) + tar_padded(data);

  for (const auto& [label, tarball] :
       {std::pair{"0.0", v00}, std::pair{"0.1", v01}, std::pair{"1.0", v10},
        std::pair{"oldgnu", oldgnu}}) {
    SCOPED_TRACE(label);
    // Another file follows the sparse one, so a map that makes the reader consume too few or too
    // many stored bytes shows up as a damaged or missing second entry.
    const read_result r =
        read_all(tarball + file("after", "x") + tar_end_marker(), GetParam());
    ASSERT_EQ(r.final_status, STATUS_EOF) << r.final_error;
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].path, "sparse");
    EXPECT_EQ(r.entries[0].size, 200);
    EXPECT_EQ(r.entries[0].blocks, expected);
    // The last run ends at 110, so 200 also proves that the closing hole is reported.
    EXPECT_EQ(r.entries[0].end_offset, 200);
    // The body was consumed exactly: the next entry is intact.
    EXPECT_EQ(r.entries[1].path, "after");
    EXPECT_EQ(r.entries[1].blocks, one_block("x"));
  }
}

// Covers a map that does not fit into the header's four slots and goes on in an extra block
// between the header and the data.
TEST_P(ReadTarChunks, OldGnuSparseExtensionBlocks) {
  // Four slots in the header, then one extension block with two more.
  std::string data;
  // Six runs of three bytes, "aaa" to "fff", make the 18 bytes given as the size. The extension
  // block is not counted in that size.
  for (char c = 'a'; c < 'g'; ++c) data += std::string(3, c);
  header_fields s;
  s.name = "ext";
  s.type = 'S';
  s.kind = dialect::gnu;
  s.size = 18;
  s.tweak = [](std::string& b) {
    // Each slot takes 24 bytes. The fourth, at i = 3, has its offset at 458 and its length at 470,
    // so the slots end at 482, right where the continuation flag sits.
    for (int i = 0; i < 4; ++i) {
      tar_put_octal(b, 386 + 24 * i, 12, 1000 * i);
      tar_put_octal(b, 398 + 24 * i, 12, 3);
    }
    // A non-zero byte here announces that an extension block follows the header. Without it the
    // reader would take the extension block for file data.
    b[482] = 1;
    tar_put_octal(b, 483, 12, 10000);
  };
  // An extension block is a full 512 bytes with slots from its first byte on. The unused slots and
  // its own continuation flag stay zero, so the map ends after these two runs.
  std::string ext(512, '\0');
  tar_put_octal(ext, 0, 12, 4000);
  tar_put_octal(ext, 12, 12, 3);
  tar_put_octal(ext, 24, 12, 5000);
  tar_put_octal(ext, 36, 12, 3);
  const std::string tarball =
      tar_header(s) + ext + tar_padded(data) + tar_end_marker();
  const read_result r = read_all(tarball, GetParam());
  ASSERT_EQ(r.final_status, STATUS_EOF) << r.final_error;
  ASSERT_EQ(r.entries.size(), 1u);
  // Run i starts at 1000 * i and takes bytes 3 * i to 3 * i + 2 of the stored data; run 5 is "fff"
  // at 5000.
  std::vector<block> expected;
  for (int i = 0; i < 6; ++i)
    expected.push_back({1000 * i, data.substr(3 * i, 3)});
  EXPECT_EQ(r.entries[0].blocks, expected);
  EXPECT_EQ(r.entries[0].size, 10000);
  // The last run ends at 5003; the rest up to 10000 is a hole.
  EXPECT_EQ(r.entries[0].end_offset, 10000);
  EXPECT_EQ(r.format, "GNU tar format");

  // The same header with the extension block cut off.
  const read_result cut =
      read_all(tar_header(s) + ext.substr(0, 100), GetParam());
  EXPECT_EQ(cut.final_status, STATUS_FATAL);
  EXPECT_EQ(cut.final_error,
            "Truncated tar archive detected while reading sparse file data");
}

INSTANTIATE_TEST_SUITE_P(ChunkSizes, ReadTarChunks,
                         ::testing::ValuesIn(chunk_sizes));

// ---- Header fields.

struct number_case {
  const char* label;
  std::string field;  // the 12 bytes of the mtime field
  int64_t expected;
};

// Runs the number parser through the mtime field, which can hold negative values, unlike the size,
// where they are refused.
TEST(ReadTar, NumberFieldsOctalAndBase256) {
  // Builds a 12-byte base-256 field: a marker byte, three fill bytes and the low 64 bits with the
  // highest byte first. For 0x300000005, byte 7 becomes 3 and byte 11 becomes 5. A negative number
  // needs 0xff as fill to extend its sign.
  auto base256 = [](unsigned char first, uint64_t low, unsigned char fill = 0) {
    std::string f(12, static_cast<char>(fill));
    f[0] = static_cast<char>(first);
    for (int i = 0; i < 8; ++i)
      f[4 + i] = static_cast<char>(low >> (8 * (7 - i)));
    return f;
  };
  // The explicit length of 12 keeps the embedded NULs, which a plain C string would cut off. Octal
  // 1750 is 512 + 448 + 40 = 1000. In "0000001780" the 8 is no octal digit, so parsing stops after
  // 017, which is 15. A base-256 value too big for 64 bits is clamped to INT64_MAX rather than
  // wrapped.
  const number_case cases[] = {
      {"octal with trailing blank", std::string("00000001750 ", 12), 1000},
      {"leading blanks", std::string("   1750\0\0\0\0\0", 12), 1000},
      {"negative octal", std::string("-17\0\0\0\0\0\0\0\0\0", 12), -15},
      {"digit beyond the base ends it", std::string("0000001780\0\0", 12), 017},
      {"empty field", std::string(12, '\0'), 0},
      {"base-256 above 8 GiB", base256(0x80, 0x300000005ULL), 0x300000005LL},
      {"base-256 negative", base256(0xff, 0xfffffffffffffffeULL, 0xff), -2},
      {"base-256 clamps", base256(0x80, ~0ULL, 0xff), INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    header_fields s;
    s.name = "n";
    // The mtime field is the 12 bytes at 136. The replacement has the same length, so the fields
    // behind it stay in place.
    s.tweak = [&](std::string& b) { b.replace(136, 12, c.field); };
    const read_result r = read_all(tar_header(s) + tar_end_marker(), 0);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].mtime, c.expected);
  }

  // A size beyond 8 GiB in base-256 is reported as the entry's size.
  header_fields big;
  // Eleven octal digits reach just below 8 GiB, so a size of 9 GiB needs the base-256 form.
  big.name = "big";
  big.tweak = [&](std::string& b) {
    b.replace(124, 12, base256(0x80, 9ULL << 30));
  };
  // Data reading is off because no body follows the header; only the reported size matters. The
  // run may end in an error after this entry, so its final status is not checked.
  const read_result r = read_all(tar_header(big), 0, false);
  ASSERT_GE(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].size, int64_t{9} << 30);
}

// The same bytes at 345 are a prefix in a ustar header and something else in a GNU one. The table
// also covers the joining slash: one is added to "a/b", none to "a/b/", and an empty prefix must
// not turn "c" into "/c".
TEST(ReadTar, UstarPrefixAndGnuNameFields) {
  struct {
    dialect kind;
    const char* prefix;
    const char* expected;
  } cases[] = {
      {dialect::ustar, "a/b", "a/b/c"},
      {dialect::ustar, "a/b/", "a/b/c"},
      {dialect::ustar, "", "c"},
      // GNU has access and change times there, never a prefix.
      {dialect::gnu, "a/b", "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    header_fields s;
    s.name = "c";
    s.kind = c.kind;
    const std::string pre = c.prefix;
    // Writes the field directly instead of through the prefix member, so both dialects get
    // identical bytes there.
    s.tweak = [&](std::string& b) { tar_put_text(b, 345, 155, pre); };
    const read_result r = read_all(tar_header(s) + tar_end_marker(), 0);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].path, c.expected);
  }
}

TEST(ReadTar, GnuAccessAndChangeTimesOnlyWhenStored) {
  header_fields stored;
  stored.name = "t";
  stored.kind = dialect::gnu;
  stored.tweak = [](std::string& b) {
    // In a GNU header the access time is at 345 and the change time at 357, in the area where
    // ustar keeps its prefix.
    tar_put_octal(b, 345, 12, 1111);
    tar_put_octal(b, 357, 12, 2222);
  };
  header_fields empty = stored;
  // Dropping the tweak leaves both time fields unwritten in the second header. The entry must then
  // report the times as not set, neither as 0 nor as the 1111 and 2222 of the entry before.
  empty.tweak = nullptr;
  // Drives the reader directly because read_entry does not record access and change times.
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  memory_source src(tar_header(stored) + tar_header(empty) + tar_end_marker());
  ASSERT_EQ(src.open(a), STATUS_OK);
  archive_entry* e = nullptr;
  ASSERT_EQ(archive_read_next_header(a, &e), STATUS_OK);
  EXPECT_EQ(archive_entry_atime(e), 1111);
  EXPECT_EQ(archive_entry_ctime(e), 2222);
  ASSERT_EQ(archive_read_next_header(a, &e), STATUS_OK);
  EXPECT_FALSE(archive_entry_atime_is_set(e));
  EXPECT_FALSE(archive_entry_ctime_is_set(e));
  archive_read_finish(a);
}

// Some writers keep other numbers where old GNU headers have the realsize
// and sparse-map fields; only a sparse ('S') entry reads them, as GNU tar
// and Python do, so a plain file keeps its own size and bytes.
TEST(ReadTar, GnuSparseFieldsCountOnlyForSparseEntries) {
  const std::string data = "hello, world!\n";
  struct {
    const char* label;
    size_t offset;  // where the stray number goes
  } cases[] = {{"realsize", 483}, {"first sparse slot", 386}};
  // One row writes to the logical size field and the other to the offset of the first map slot, so
  // each field is shown to be ignored on its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    header_fields s;
    s.name = "f";
    s.kind = dialect::gnu;
    s.size = static_cast<int64_t>(data.size());
    const size_t at = c.offset;
    // Octal 04200 is 2176, far more than the 14 bytes of data. Taken as the logical size or as a
    // run's offset, it would show in the size, in the block offset or in the end offset checked
    // below.
    s.tweak = [at](std::string& b) { tar_put_octal(b, at, 12, 04200); };
    const read_result r =
        read_all(tar_header(s) + tar_padded(data) + tar_end_marker(), 0);
    ASSERT_EQ(r.final_status, STATUS_EOF) << r.final_error;
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].size, 14);
    EXPECT_EQ(r.entries[0].blocks, one_block(data));
    EXPECT_EQ(r.entries[0].end_offset, 14);
  }
}

// Maps each type flag to the entry type and the size the reader reports. Most rows claim a size of
// 3, and where the type has no body the expected size is 0. A 'D' entry is a directory that does
// keep its body, a trailing slash makes a '0' entry a directory, and an 'S' entry without a map
// reads like a plain file.
TEST(ReadTar, TypeflagsGiveEntryTypes) {
  struct {
    char type;
    const char* name;
    int64_t size;
    mode_t expected_type;
    int64_t expected_size;
  } cases[] = {
      {'0', "f", 3, AE_IFREG, 3},    {'\0', "f", 3, AE_IFREG, 3},
      {'7', "f", 3, AE_IFREG, 3},    {'3', "c", 3, AE_IFCHR, 0},
      {'4', "b", 3, AE_IFBLK, 0},    {'5', "d", 3, AE_IFDIR, 0},
      {'6', "p", 3, AE_IFIFO, 0},    {'D', "dump", 10, AE_IFDIR, 10},
      {'0', "dir/", 0, AE_IFDIR, 0}, {'S', "s", 3, AE_IFREG, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.type) + c.name);
    header_fields s;
    s.name = c.name;
    s.type = c.type;
    s.size = c.size;
    // 'D' and 'S' are GNU extensions, so these rows need a GNU header.
    s.kind = c.type == 'D' || c.type == 'S' ? dialect::gnu : dialect::ustar;
    s.devmajor = 8;
    s.devminor = 3;
    // Devices, directories and FIFOs have no body whatever the size says.
    const std::string body(static_cast<size_t>(c.expected_size), 'z');
    const read_result r =
        read_all(tar_header(s) + tar_padded(body) + tar_end_marker(), 0);
    ASSERT_EQ(r.final_status, STATUS_EOF) << r.final_error;
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].type, c.expected_type);
    EXPECT_EQ(r.entries[0].size, c.expected_size);
    if (c.expected_size > 0) {
      EXPECT_EQ(r.entries[0].blocks,
                one_block(body.substr(0, c.expected_size)));
    }
    // The device numbers are written into every header but checked only for character and block
    // devices.
    if (c.type == '3' || c.type == '4') {
      EXPECT_EQ(r.entries[0].rdevmajor, 8u);
      EXPECT_EQ(r.entries[0].rdevminor, 3u);
    }
  }
}

// The size of a hard link is ambiguous, since some writers store the size of the target without
// storing its data. The cases fix which dialect's size is believed; "next" is only found if the
// reader agrees with what really follows the header.
TEST(ReadTar, HardLinkSizeRule) {
  const std::string data(100, 'h');
  header_fields hl;
  hl.name = "link";
  hl.type = '1';
  hl.linkname = "orig";
  hl.size = 100;
  struct {
    const char* label;
    std::string tarball;
    int64_t expected_size;
  } cases[] = {
      {"gnu ignores the size",
       [&] {
         auto s = hl;
         s.kind = dialect::gnu;
         return tar_header(s);
       }() +
           file("next", "n", dialect::gnu),
       0},
      {"ustar followed by a header", tar_header(hl) + file("next", "n"), 0},
      {"ustar followed by data",
       tar_header(hl) + tar_padded(data) + file("next", "n"), 100},
      {"pax believes the size",
       special('x', pax_record("comment", "c")) + tar_header(hl) +
           tar_padded(data) + file("next", "n"),
       100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const read_result r = read_all(c.tarball + tar_end_marker(), 0);
    ASSERT_EQ(r.final_status, STATUS_EOF) << r.final_error;
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].hardlink, "orig");
    EXPECT_EQ(r.entries[0].size, c.expected_size);
    if (c.expected_size) {
      EXPECT_EQ(r.entries[0].blocks, one_block(data));
    }
    EXPECT_EQ(r.entries[1].path, "next");
  }
}

TEST(ReadTar, SignedChecksumAndSyntheticIdentity) {
  header_fields s;
  // The byte 0xe9 counts as 233 when unsigned and as -23 when signed, a difference of 256. Three
  // of them put the two sums 768 apart, so this header is only accepted if the reader also tries
  // the signed sum.
  s.name = "caf\xe9\xe9\xe9";
  s.signed_checksum = true;
  const read_result r =
      read_all(tar_header(s) + file("second", "") + tar_end_marker(), 0);
  ASSERT_EQ(r.final_status, STATUS_EOF) << r.final_error;
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].path, s.name);
  // Consecutive entries get consecutive inode numbers.
  if (r.entries[0].ino != 65535) {
    EXPECT_EQ(r.entries[1].ino, r.entries[0].ino + 1);
    EXPECT_EQ(r.entries[1].dev, r.entries[0].dev);
  }
}

TEST(ReadTar, SyntheticInodesWrapToTheNextDevice) {
  // Counters are process-wide: read headers until the inode wraps.
  std::string many;
  // read_all makes at most 1000 header calls, so 1000 empty files use them all up. Every call
  // yields an entry and the end marker is not reached, which is why only the number of entries is
  // checked.
  for (int i = 0; i < 1000; ++i) many += file("f" + std::to_string(i), "");
  many += tar_end_marker();
  // Zero means that no inode has been seen yet, since the numbers handed out start at 1.
  uint64_t last_ino = 0;
  dev_t last_dev = 0;
  bool wrapped = false;
  // 70 rounds of 1000 headers draw 70000 numbers, more than the 65535 in one cycle, so a wrap must
  // occur wherever the counter stood at the start.
  for (int round = 0; round < 70 && !wrapped; ++round) {
    const read_result r = read_all(many, 0, false);
    ASSERT_EQ(r.entries.size(), 1000u);
    for (const auto& e : r.entries) {
      // Recognises the wrap from either side: the last number was the highest one, or the new one
      // is 1 again. Both must come together, along with a device number one higher.
      if (last_ino == 65535 || (last_ino != 0 && e.ino == 1)) {
        EXPECT_EQ(e.ino, 1u);
        EXPECT_EQ(e.dev, last_dev + 1);
        wrapped = true;
        break;
      }
      // Within one device the numbers must grow, so two entries cannot share the same device and
      // inode pair and look like hard links to each other.
      if (last_ino != 0 && e.ino != 1) {
        EXPECT_GT(e.ino, last_ino);
      }
      EXPECT_GE(e.ino, 1u);
      EXPECT_LE(e.ino, 65535u);
      last_ino = e.ino;
      last_dev = e.dev;
    }
  }
  EXPECT_TRUE(wrapped);
}

// ---- End of archive and damaged input.

TEST(ReadTar, EndOfArchiveForms) {
  for (size_t chunk : chunk_sizes) {
    SCOPED_TRACE(chunk);
    // An archive of nothing but the end marker is valid and empty. With no header to show a
    // dialect, the format name stays the plain "tar".
    const read_result zeros = read_all(tar_end_marker(), chunk);
    EXPECT_EQ(zeros.final_status, STATUS_EOF);
    EXPECT_TRUE(zeros.entries.empty());
    EXPECT_EQ(zeros.format, "tar");

    // No end marker at all: accepted at a block boundary.
    const read_result bare = read_all(file("a", "abc"), chunk);
    EXPECT_EQ(bare.final_status, STATUS_EOF) << bare.final_error;
    ASSERT_EQ(bare.entries.size(), 1u);
    EXPECT_EQ(bare.entries[0].blocks, one_block("abc"));
  }
}

TEST(ReadTar, TruncatedInputIsFatalWithAMessage) {
  // The header of "a" takes bytes 0 to 511, its 700 data bytes with padding run up to 1536, and
  // the header of "b" begins there. The cut positions in the table are counted from this layout.
  const std::string good = file("a", std::string(700, 'x')) + file("b", "y");
  struct {
    const char* label;
    size_t keep;
    const char* message;
  } cases[] = {
      // Too short to bid on.
      {"inside the first header", 300, "Unrecognized archive format"},
      {"inside the data", 512 + 600, "Truncated tar archive"},
      {"inside the second header", 1536 + 100, "Truncated tar archive"},
  };
  for (size_t chunk : chunk_sizes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + " / chunk " + std::to_string(chunk));
      // The same message is expected at each chunk size, so detecting the cut must not depend on
      // where a chunk happens to end.
      const read_result r = read_all(good.substr(0, c.keep), chunk);
      EXPECT_EQ(r.final_status, STATUS_FATAL);
      EXPECT_EQ(r.final_error, c.message);
    }
  }
  // Skipping data that is not there fails too.
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  memory_source src(good.substr(0, 512 + 600));
  ASSERT_EQ(src.open(a), STATUS_OK);
  archive_entry* e = nullptr;
  ASSERT_EQ(archive_read_next_header(a, &e), STATUS_OK);
  // The data was not read, so this call has to skip it first. Only 600 of the 700 bytes are there,
  // and the skip must fail instead of reporting a normal end of archive.
  EXPECT_EQ(archive_read_next_header(a, &e), STATUS_FATAL);
  // A failure must come with a real message, not the placeholder given when none was set.
  EXPECT_STRNE(archive_error_string(a), "(Empty error message)");
  archive_read_finish(a);

  // A special header whose entry never comes, or whose body is cut short.
  for (size_t chunk : chunk_sizes) {
    SCOPED_TRACE(chunk);
    // The 'L' header and its body are complete, but the input ends where the entry's own header
    // should be. That is an error even though an end at a block boundary is fine elsewhere,
    // because the name would belong to nothing.
    const read_result l = read_all(special('L', "long", dialect::gnu), chunk);
    EXPECT_EQ(l.final_status, STATUS_FATAL);
    EXPECT_EQ(l.final_error, "Damaged tar archive");
    // The cut at 700 leaves 188 of the 600 body bytes.
    const read_result body =
        read_all(special('x', std::string(600, 'p')).substr(0, 700), chunk);
    EXPECT_EQ(body.final_status, STATUS_FATAL);
    EXPECT_EQ(body.final_error, "Truncated tar archive");
  }
}

TEST(ReadTar, DamagedChecksumIsRetriedBlockByBlock) {
  std::string bad = file("bad", "");
  // Flips one bit of the name after the checksum was written, which changes the sum by one. The
  // file is empty, so exactly one block is damaged and exactly one retry is expected.
  bad[0] ^= 1;
  const read_result r = read_all(
      file("first", "") + bad + file("good", "ok") + tar_end_marker(), 0);
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[1].status, STATUS_RETRY);
  EXPECT_EQ(r.entries[1].error, "Damaged tar archive");
  EXPECT_EQ(r.entries[2].path, "good");
  EXPECT_EQ(r.entries[2].blocks, one_block("ok"));
  // A damaged block in the middle does not spoil the end of the archive: once the reader has found
  // a good header again, the run finishes normally.
  EXPECT_EQ(r.final_status, STATUS_EOF);
}

// Covers inputs the format must not claim: random data, a header with a mode field that is no
// number, and input shorter than a block.
TEST(ReadTar, UnrecognizedInput) {
  header_fields bad_mode;
  bad_mode.name = "m";
  // Only the first byte of the mode field, at 100, is changed; the rest of the header is well
  // formed, so the rejection must come from that field.
  bad_mode.tweak = [](std::string& b) { b[100] = static_cast<char>(0x80); };
  const std::string inputs[] = {test_support::random_bytes(4096, 7),
                                tar_header(bad_mode), std::string(100, 'x')};
  for (const auto& input : inputs) {
    archive* a = archive_read_new();
    archive_read_support_format_tar(a);
    memory_source src(input);
    // Opening succeeds even for foreign data; the format is decided, and refused, at the first
    // header call.
    ASSERT_EQ(src.open(a), STATUS_OK);
    archive_entry* e = nullptr;
    EXPECT_EQ(archive_read_next_header(a, &e), STATUS_FATAL);
    EXPECT_STREQ(archive_error_string(a), "Unrecognized archive format");
    EXPECT_EQ(archive_errno(a), ERR_BAD_FORMAT);
    archive_read_finish(a);
  }
  // A mode field beginning with 0xff is acceptable.
  header_fields ff = bad_mode;
  ff.tweak = [](std::string& b) { b[100] = static_cast<char>(0xff); };
  const read_result r = read_all(tar_header(ff) + tar_end_marker(), 0);
  EXPECT_EQ(r.entries.size(), 1u);
}

TEST(ReadTar, SpecialHeaderLimits) {
  std::string chain;
  // Special headers without a body take one block each. 31 of them in front of an entry are still
  // accepted without a warning.
  for (int i = 0; i < 31; ++i) chain += special('x', "");
  const read_result ok = read_all(chain + file("f", "1") + tar_end_marker(), 0);
  ASSERT_EQ(ok.entries.size(), 1u);
  EXPECT_EQ(ok.entries[0].status, STATUS_OK);
  EXPECT_EQ(ok.entries[0].path, "f");

  // One more makes 32 and brings the warning, which pins the limit exactly between the two cases.
  const read_result deep = read_all(chain + special('x', "") + file("f", "") +
                                        file("g", "2") + tar_end_marker(),
                                    0);
  ASSERT_EQ(deep.entries.size(), 2u);
  EXPECT_EQ(deep.entries[0].status, STATUS_WARN);
  EXPECT_EQ(deep.entries[0].error, "Too many special headers");
  // The entry's own header behind the chain is still the entry.
  EXPECT_EQ(deep.entries[0].path, "f");
  // The depth starts again from zero for the next entry.
  EXPECT_EQ(deep.entries[1].status, STATUS_OK);
  EXPECT_EQ(deep.entries[1].path, "g");

  // Beyond the limit the special headers are passed over with their
  // bodies: a header block hidden in one (here an 'x' body, where GNU tar
  // and Python see only malformed records) is no entry, and names in those
  // headers are not applied. The records of the headers within the limit
  // still are.
  std::string outer = special('x', pax_record("uname", "outer"));
  for (int i = 1; i < 32; ++i) outer += special('x', "");
  // A complete, valid header block used as the body of a special header. A reader that skipped
  // only the special header and not its body would find "hidden" and deliver it as a file.
  const std::string hidden = file("hidden", "");
  // Behind the full chain come the hidden header, a long name, a volume label and a path record.
  // None of them may change the entry, whose path has to stay "visible".
  const std::string smuggled =
      outer + special('x', hidden) + special('L', "long", dialect::gnu) +
      special('V', "") + special('x', pax_record("path", "renamed")) +
      file("visible", "v") + file("after", "a") + tar_end_marker();
  for (size_t chunk : chunk_sizes) {
    SCOPED_TRACE(chunk);
    const read_result r = read_all(smuggled, chunk);
    ASSERT_EQ(r.final_status, STATUS_EOF) << r.final_error;
    // Exactly two entries: "hidden" is not among them, and "after" is intact, so the skipping
    // ended at the right block.
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].status, STATUS_WARN);
    EXPECT_EQ(r.entries[0].error, "Too many special headers");
    EXPECT_EQ(r.entries[0].path, "visible");
    EXPECT_EQ(r.entries[0].uname, "outer");
    EXPECT_EQ(r.entries[0].blocks, one_block("v"));
    EXPECT_EQ(r.entries[1].status, STATUS_OK);
    EXPECT_EQ(r.entries[1].path, "after");
  }
  // Passed over, a body still counts against the size limit, and the
  // archive may not end inside the chain.
  header_fields oversized;
  oversized.name = "x";
  oversized.type = 'x';
  // One byte more than 1 MiB. No such body is supplied, so the expected message shows that the
  // size is judged from the header before the body is looked for.
  oversized.size = 1048577;
  const read_result too_large =
      read_all(outer + tar_header(oversized) + file("f", ""), 0);
  EXPECT_EQ(too_large.final_status, STATUS_FATAL);
  EXPECT_EQ(too_large.final_error, "Special header too large");
  // The end marker comes while the chain still waits for its entry, so this is damage and not a
  // normal end.
  const read_result ends =
      read_all(outer + special('x', "") + tar_end_marker(), 0);
  EXPECT_EQ(ends.final_status, STATUS_FATAL);
  EXPECT_EQ(ends.final_error, "Damaged tar archive");

  header_fields huge;
  huge.name = "x";
  huge.type = 'x';
  huge.size = 1048577;
  // The same size limit without a chain in front. Here the body is present in full, so the failure
  // can only come from its size and not from missing input.
  const read_result big =
      read_all(tar_header(huge) + std::string(1048576 + 1024, ' '), 0);
  EXPECT_EQ(big.final_status, STATUS_FATAL);
  EXPECT_EQ(big.final_error, "Special header too large");
}

// The 'K' header does not say which kind of link it describes; the type of the entry behind it
// decides whether the target is reported as a symlink or as a hard link, and the other one must
// stay unset.
TEST(ReadTar, LongNameAndLinkHeaders) {
  header_fields sym;
  sym.name = "short";
  sym.type = '2';
  sym.linkname = "short-target";
  sym.kind = dialect::gnu;
  header_fields hard = sym;
  hard.type = '1';
  const std::string long_target(200, 't');
  // The first 'K' body ends in a NUL and the second does not; both must give the same
  // 200-character target.
  const std::string tarball =
      special('K', long_target + '\0', dialect::gnu) + tar_header(sym) +
      special('K', long_target, dialect::gnu) + tar_header(hard) +
      // The 'L' in front of an 'x' with "path" wins.
      special('L', "from-L", dialect::gnu) +
      special('x', pax_record("path", "from-x")) + file("plain", "") +
      tar_end_marker();
  const read_result r = read_all(tarball, 0);
  ASSERT_EQ(r.final_status, STATUS_EOF) << r.final_error;
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0].symlink, long_target);
  EXPECT_FALSE(r.entries[0].has_hardlink);
  EXPECT_EQ(r.entries[1].hardlink, long_target);
  EXPECT_FALSE(r.entries[1].has_symlink);
  EXPECT_EQ(r.entries[2].path, "from-L");
}

// An 'L' or 'K' header has to pass the result of the headers behind it on to the caller. The name
// or target is applied, but applying it must not turn a warning into success.
TEST(ReadTar, LongNameAndLinkPassOnWarningsFromBehind) {
  header_fields sym;
  sym.name = "sym";
  sym.type = '2';
  sym.linkname = "short-target";
  // The second record is 19 bytes long but claims 20, so it reaches one byte past the end of the
  // body.
  const std::string bad_pax =
      special('x', pax_record("uid", "77") + "20 gname=abcdefghi\n");
  // 32 special headers behind the 'L' are enough to exceed the limit.
  std::string too_deep;
  for (int i = 0; i < 32; ++i) too_deep += special('x', "");
  struct {
    const char* label;
    std::string tarball;
    const char* message;
    const char* path;
    const char* symlink;
  } cases[] = {
      {"long name, malformed pax",
       special('L', "long-name", dialect::gnu) + bad_pax + file("f", ""),
       "Ignoring malformed pax extended attribute", "long-name", ""},
      {"long link, malformed pax",
       special('K', "long-target", dialect::gnu) + bad_pax + tar_header(sym),
       "Ignoring malformed pax extended attribute", "sym", "long-target"},
      // Headers beyond the limit were passed over: that is no success.
      {"long name, chain too deep",
       special('L', "long-name", dialect::gnu) + too_deep + file("f", ""),
       "Too many special headers", "long-name", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const read_result r = read_all(c.tarball + tar_end_marker(), 0);
    ASSERT_GE(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].status, STATUS_WARN);
    EXPECT_EQ(r.entries[0].error, c.message);
    EXPECT_EQ(r.entries[0].path, c.path);
    EXPECT_EQ(r.entries[0].symlink, c.symlink);
  }
}

// When the same special header occurs twice, the one nearer the start of the archive decides.
// Every row gives different values in the two headers, so the result shows which one was used.
TEST(ReadTar, RepeatedSpecialHeadersFirstInArchiveWins) {
  header_fields sym;
  sym.name = "sym";
  sym.type = '2';
  sym.linkname = "short-target";
  sym.kind = dialect::gnu;
  // Has four entries, the count that the first ACL header announces and the check at the end
  // expects.
  const std::string acl_text =
      "user::rw-,group::r--,other::r--,user:joe:rwx:1001";
  // In the third row both headers set the path, where "outer" wins; only the first sets uname and
  // only the second sets mtime, and both of these apply. In the last row the second header is of
  // an unsupported kind, so its warning is reported while the ACL of the first is kept.
  struct {
    const char* label;
    std::string tarball;
    int status;
    const char* path;
    const char* symlink;
    const char* uname;
    int64_t mtime;
    int acl_count;
  } cases[] = {
      {"two long names",
       special('L', "first", dialect::gnu) +
           special('L', "second", dialect::gnu) +
           file("plain", "", dialect::gnu),
       STATUS_OK, "first", "", "user", 1234567890, 0},
      {"two long links",
       special('K', "first", dialect::gnu) +
           special('K', "second", dialect::gnu) + tar_header(sym),
       STATUS_OK, "sym", "first", "user", 1234567890, 0},
      // The later header's records still apply where the first is silent.
      {"two extended headers",
       special('x',
               pax_record("path", "outer") + pax_record("uname", "outer")) +
           special('x',
                   pax_record("path", "inner") + pax_record("mtime", "5")) +
           file("plain", ""),
       STATUS_OK, "outer", "", "outer", 5, 0},
      {"two ACL headers",
       special('A', std::string("1000004\0", 8) + acl_text + '\0') +
           special('A', std::string("3000003\0x\0", 10)) + file("plain", ""),
       STATUS_WARN, "plain", "", "user", 1234567890, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const read_result r = read_all(c.tarball + tar_end_marker(), 0);
    ASSERT_EQ(r.final_status, STATUS_EOF) << r.final_error;
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].status, c.status) << r.entries[0].error;
    EXPECT_EQ(r.entries[0].path, c.path);
    EXPECT_EQ(r.entries[0].symlink, c.symlink);
    EXPECT_EQ(r.entries[0].uname, c.uname);
    EXPECT_EQ(r.entries[0].mtime, c.mtime);
  }
  // The ACL of the first header is parsed from its own body.
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  // Reads the last row again by hand, because read_entry holds no ACL. The index 3 must keep
  // pointing at the ACL row if the table changes.
  memory_source src(cases[3].tarball + tar_end_marker());
  ASSERT_EQ(src.open(a), STATUS_OK);
  archive_entry* e = nullptr;
  EXPECT_EQ(archive_read_next_header(a, &e), STATUS_WARN);
  EXPECT_STREQ(archive_error_string(a), "Solaris NFSv4 ACLs not supported");
  EXPECT_EQ(archive_entry_acl_count(e, ACL_TYPE_ACCESS), cases[3].acl_count);
  archive_read_finish(a);
}

// A volume label is no entry: it is skipped, and the first entry delivered is the file behind it.
TEST(ReadTar, GnuVolumeLabelAndRegistration) {
  header_fields vol;
  vol.name = "Volume 1";
  vol.type = 'V';
  vol.kind = dialect::gnu;
  vol.size = 5000;  // ignored: a label has no body
  archive* a = archive_read_new();
  EXPECT_EQ(archive_read_support_format_tar(a), STATUS_OK);
  // Both registration calls are made on the same handle and must succeed; the archive then still
  // yields its single file.
  EXPECT_EQ(archive_read_support_format_gnutar(a), STATUS_OK);
  // The label header is followed directly by "f". A reader that believed the 5000 would skip over
  // the file and miss it.
  memory_source src(tar_header(vol) + file("f", "v", dialect::gnu) +
                    tar_end_marker());
  ASSERT_EQ(src.open(a), STATUS_OK);
  archive_entry* e = nullptr;
  ASSERT_EQ(archive_read_next_header(a, &e), STATUS_OK);
  EXPECT_STREQ(archive_entry_pathname(e), "f");
  EXPECT_EQ(archive_read_next_header(a, &e), STATUS_EOF);
  EXPECT_STREQ(archive_format_name(a), "GNU tar format");
  archive_read_finish(a);

  // A labelled volume with no files (GNU tar -V with an empty list) is an
  // empty archive, not a damaged one; a label inside a chain still is.
  vol.size = 0;
  struct {
    const char* label;
    std::string tarball;
    int status;
    const char* message;
  } cases[] = {
      {"label and end marker", tar_header(vol) + tar_end_marker(), STATUS_EOF,
       nullptr},
      {"label at the end of input", tar_header(vol), STATUS_EOF, nullptr},
      {"long name, then label and end",
       special('L', "n", dialect::gnu) + tar_header(vol) + tar_end_marker(),
       STATUS_FATAL, "Damaged tar archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (size_t chunk : chunk_sizes) {
      SCOPED_TRACE(chunk);
      const read_result r = read_all(c.tarball, chunk);
      EXPECT_TRUE(r.entries.empty());
      EXPECT_EQ(r.final_status, c.status);
      // The rows that end normally have a null message, so only the fatal row may be compared.
      if (c.status == STATUS_FATAL) {
        EXPECT_EQ(r.final_error, c.message);
      }
    }
  }
}

// ---- Pax records.

TEST(ReadTar, PaxTimes) {
  // Times are split so that the nanoseconds are not negative and the seconds are rounded down:
  // -1.25 becomes -2 and 750000000. Fractions are filled up to nine digits, so ".5" is 500000000,
  // and digits after the ninth are dropped. In "-0.000000001" the minus sign must survive although
  // the whole part is zero.
  struct {
    const char* value;
    int64_t sec;
    long nsec;
  } cases[] = {
      {"1234567890.123456789", 1234567890, 123456789},
      {"1.5", 1, 500000000},
      {"1.1234567891", 1, 123456789},
      {"-2.5", -3, 500000000},
      {"-1.25", -2, 750000000},
      {"-0.000000001", -1, 999999999},
      {"-3", -3, 0},
      {"42", 42, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const read_result r = read_all(special('x', pax_record("mtime", c.value)) +
                                       file("t", "") + tar_end_marker(),
                                   0);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].mtime, c.sec);
    EXPECT_EQ(r.entries[0].mtime_nsec, c.nsec);
  }
}

// The parser has to stop at the first bad record, because with a wrong length the start of the
// next one is no longer known. What was read before is kept, and the entry itself is still
// delivered with a warning.
TEST(ReadTar, MalformedPaxRecordsWarnAndStop) {
  // Differs from the default uid of 1000, so the check for 77 proves that this record was applied
  // before the parser stopped.
  const std::string good = pax_record("uid", "77");
  const std::string name = pax_record("path", "renamed");
  // "9 abcdef" and "6 =ab" have correct lengths and fail only on their content. The other rows
  // break the length: 99999 is below the limit but runs past the body, while 1 and 0 do not even
  // cover the length's own digits.
  struct {
    const char* label;
    std::string body;
    const char* message;
  } cases[] = {
      {"length one too long", good + "20 gname=abcdefghi\n" + name,
       "Ignoring malformed pax extended attribute"},
      {"non-digit in the length", good + "1x path=a\n",
       "Ignoring malformed pax extended attributes"},
      {"length above 999999", good + "1000000 a=b\n",
       "Rejecting pax extended attribute > 1MB"},
      {"no equals sign", good + "9 abcdef\n" + name,
       "Invalid pax extended attributes"},
      {"length beyond the body", good + "99999 path=x\n",
       "Ignoring malformed pax extended attribute"},
      {"length shorter than its digits", good + "1 a=b\n",
       "Ignoring malformed pax extended attribute"},
      {"length zero", good + "0 a=b\n",
       "Ignoring malformed pax extended attribute"},
      {"empty keyword", good + "6 =ab\n",
       "Ignoring malformed pax extended attribute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A valid path record is appended after every bad one. If the parser went on past the error,
    // the entry would be called "renamed" instead of "orig".
    const read_result r = read_all(
        special('x', c.body + name) + file("orig", "q") + tar_end_marker(), 0);
    ASSERT_EQ(r.final_status, STATUS_EOF) << r.final_error;
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].status, STATUS_WARN);
    EXPECT_EQ(r.entries[0].error, c.message);
    // Records before the bad one apply; the kept names do not.
    EXPECT_EQ(r.entries[0].uid, 77u);
    EXPECT_EQ(r.entries[0].path, "orig");
    EXPECT_EQ(r.entries[0].blocks, one_block("q"));
  }
}

TEST(ReadTar, PaxNamesAndCharsets) {
  // The bytes 0xff and 0xfe do not occur in valid UTF-8, so this name can only pass when it is
  // treated as raw bytes.
  const std::string bad_utf8 = "bad\xff\xfe";
  struct {
    const char* label;
    std::string records;
    int status;
    // In a warning row an empty path means that the path is not checked; in the other rows it is
    // always compared.
    std::string path;
    const char* message;
    // Defaults to a regular file, so only the row whose name ends in a slash has to state a type.
    // That slash comes from the pax path, not from the header's own name.
    mode_t type = AE_IFREG;
  } cases[] = {
      {"sparse name wins over path",
       pax_record("path", "p") + pax_record("GNU.sparse.name", "s"), STATUS_OK,
       "s", ""},
      {"binary names are raw bytes",
       pax_record("hdrcharset", "BINARY") + pax_record("path", bad_utf8),
       STATUS_OK, bad_utf8, ""},
      {"invalid UTF-8 warns", pax_record("path", bad_utf8), STATUS_WARN, "",
       "Pathname in pax header can't be converted to current locale."},
      {"utf-8 charset resets binary",
       pax_record("hdrcharset", "BINARY") +
           pax_record("hdrcharset", "ISO-IR 10646 2000 UTF-8") +
           pax_record("uname", bad_utf8),
       STATUS_WARN, "orig",
       "Uname in pax header can't be converted to current locale."},
      // A warning about the owner does not change what the name makes the
      // entry.
      {"trailing slash with a warning",
       pax_record("path", "d/") + pax_record("uname", bad_utf8), STATUS_WARN,
       "d/", "Uname in pax header can't be converted to current locale.",
       AE_IFDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const read_result r = read_all(
        special('x', c.records) + file("orig", "") + tar_end_marker(), 0);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].status, c.status);
    EXPECT_EQ(r.entries[0].type, c.type);
    // Error text is compared only for rows with a warning.
    if (c.status == STATUS_OK) {
      EXPECT_EQ(r.entries[0].path, c.path);

    } else {
      EXPECT_EQ(r.entries[0].error, c.message);
    }
    if (!c.path.empty() && c.status == STATUS_WARN) {
      EXPECT_EQ(r.entries[0].path, c.path);
    }
  }
}

// Sends one header with many keywords through the reader and checks each through the entry's
// getters. Success without a warning also shows that "comment" and an unknown keyword are passed
// over silently.
TEST(ReadTar, PaxKeywordsReachTheEntry) {
  // The uid and gid are above 2097151, the most that seven octal digits can hold. In the attribute
  // key, "%3D" stands for "=", which would otherwise end the key, so the name becomes "user.x=y";
  // its value is base64 for "hello".
  const std::string records =
      pax_record("uid", "3000000") + pax_record("gid", "4000000") +
      pax_record("uname", "ünïcode") + pax_record("gname", "grp") +
      pax_record("linkpath", "the/target") + pax_record("size", "5") +
      pax_record("SCHILY.dev", "77") + pax_record("SCHILY.ino", "88") +
      pax_record("SCHILY.nlink", "3") + pax_record("SCHILY.fflags", "nodump") +
      pax_record("SCHILY.acl.access",
                 "user::rw-,group::r--,other::r--,user:joe:rwx:1001") +
      pax_record("TESSERA.xattr.user.x%3Dy", "aGVsbG8=") +
      pax_record("TESSERA.creationtime", "100.25") +
      pax_record("comment", "ignored") +
      pax_record("unknown.keyword", "ignored");
  header_fields s;
  s.name = "h";
  s.type = '1';
  s.linkname = "short";
  s.size = 0;  // the pax "size" record carries the real length
  const std::string tarball = special('x', records) + tar_header(s) +
                              tar_padded("12345") + file("n", "") +
                              tar_end_marker();
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  memory_source src(tarball, 513);
  ASSERT_EQ(src.open(a), STATUS_OK);
  // The uname is compared as a wide string, which needs the UTF-8 locale for the conversion.
  ASSERT_TRUE(utf8_locale);
  archive_entry* e = nullptr;
  ASSERT_EQ(archive_read_next_header(a, &e), STATUS_OK)
      << archive_error_string(a);
  EXPECT_EQ(archive_entry_uid(e), 3000000u);
  EXPECT_EQ(archive_entry_gid(e), 4000000u);
  EXPECT_STREQ(archive_entry_uname_w(e), L"ünïcode");
  EXPECT_STREQ(archive_entry_gname(e), "grp");
  EXPECT_STREQ(archive_entry_hardlink(e), "the/target");
  EXPECT_EQ(archive_entry_size(e), 5);
  EXPECT_EQ(archive_entry_dev(e), 77u);
  EXPECT_EQ(archive_entry_ino64(e), 88u);
  EXPECT_EQ(archive_entry_nlink(e), 3u);
  EXPECT_STREQ(archive_entry_fflags_text(e), "nodump");
  // The permissions come from the header, and the ACL record must leave them as they are.
  EXPECT_EQ(archive_entry_mode(e) & 0777, 0644u);
  EXPECT_EQ(archive_entry_acl_count(e, ACL_TYPE_ACCESS), 4);
  EXPECT_EQ(archive_entry_birthtime(e), 100);
  // The fraction .25 becomes 250000000 nanoseconds.
  EXPECT_EQ(archive_entry_birthtime_nsec(e), 250000000);
  ASSERT_EQ(archive_entry_xattr_reset(e), 1);
  const char* xname = nullptr;
  const void* xvalue = nullptr;
  size_t xsize = 0;
  ASSERT_EQ(archive_entry_xattr_next(e, &xname, &xvalue, &xsize), STATUS_OK);
  EXPECT_STREQ(xname, "user.x=y");
  EXPECT_EQ(std::string(static_cast<const char*>(xvalue), xsize), "hello");
  // Zero-filled so that the five bytes read end in a NUL and can be compared as a string.
  char buf[16] = {};
  EXPECT_EQ(archive_read_data(a, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "12345");
  // Reaching "n" shows that the body was skipped by the pax size of 5. With the header's size of
  // 0, the block holding "12345" would have been read as a header.
  ASSERT_EQ(archive_read_next_header(a, &e), STATUS_OK);
  EXPECT_STREQ(archive_entry_pathname(e), "n");
  archive_read_finish(a);
}

TEST(ReadTar, PaxGlobalHeaderIsNotApplied) {
  // The 'g' header is recognised, since it changes the reported format, but its uname does not
  // replace the one in the file's header.
  const read_result r = read_all(special('g', pax_record("uname", "global")) +
                                     file("f", "") + tar_end_marker(),
                                 0);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].uname, "user");
  EXPECT_EQ(r.format, "POSIX pax interchange format");
  // An 'X' header is applied like an 'x' header, and only the format name tells them apart.
  const read_result sun = read_all(special('X', pax_record("path", "sun")) +
                                       file("f", "") + tar_end_marker(),
                                   0);
  ASSERT_EQ(sun.entries.size(), 1u);
  EXPECT_EQ(sun.entries[0].path, "sun");
  EXPECT_EQ(sun.format, "POSIX pax interchange format (Sun variant)");
}

TEST(ReadTar, GnuSparseMapProblems) {
  // Takes size and body separately so that the map can disagree with the stored data. The file
  // "next" behind it shows whether the reader still finds its place after a bad map.
  auto sparse_entry = [](const std::string& records, int64_t size,
                         const std::string& body) {
    header_fields s;
    s.name = "s";
    s.size = size;
    return special('x', records) + tar_header(s) + tar_padded(body) +
           file("next", "n") + tar_end_marker();
  };
  // 0.1 with an unpaired offset keeps the complete pairs.
  const read_result unpaired =
      read_all(sparse_entry(pax_record("GNU.sparse.map", "0,10,100") +
                                pax_record("GNU.sparse.size", "50"),
                            10, std::string(10, 'u')),
               0);
  ASSERT_EQ(unpaired.entries.size(), 2u);
  EXPECT_EQ(unpaired.entries[0].blocks, one_block(std::string(10, 'u')));
  EXPECT_EQ(unpaired.entries[0].end_offset, 50);

  const read_result bad_map =
      read_all(sparse_entry(pax_record("GNU.sparse.map", "0,1x"), 1, "b"), 0);
  ASSERT_EQ(bad_map.entries.size(), 2u);
  EXPECT_EQ(bad_map.entries[0].status, STATUS_WARN);

  // A version other than 1.0 cannot be read; the next entry is unaffected.
  const read_result v2 =
      read_all(sparse_entry(pax_record("GNU.sparse.major", "2") +
                                pax_record("GNU.sparse.minor", "0"),
                            3, "abc"),
               0);
  ASSERT_EQ(v2.entries.size(), 2u);
  // The header is delivered, and the problem appears only when the data is read. Being a warning,
  // it lets read_all go on to the next entry.
  EXPECT_EQ(v2.entries[0].data_status, STATUS_WARN);
  EXPECT_EQ(v2.entries[0].data_error, "Unrecognized GNU sparse file format");
  EXPECT_EQ(v2.entries[1].blocks, one_block("n"));
  EXPECT_EQ(v2.final_status, STATUS_EOF);

  // Hostile 1.0 maps are fatal for the data, with a message.
  const std::string v10 =
      pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.minor", "0");
  // The first three maps are padded to the 512 bytes given as the size. In the last one the size
  // is 6, just the length of "1\n0\n1\n", so the entry ends before the padding that has to follow
  // the map.
  struct {
    const char* label;
    std::string map;
    int64_t size;
    const char* message;
  } cases[] = {
      {"line too long", std::string(200, '1') + "\n", 512, "Line too long"},
      {"non-digit", "2\n0\n1x\n", 512, "Malformed GNU sparse map"},
      {"count beyond the body", "99999999999\n0\n1\n", 512, "Line too long"},
      {"map without room for its padding", "1\n0\n1\n", 6,
       "Malformed GNU sparse map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (size_t chunk : chunk_sizes) {
      SCOPED_TRACE(chunk);
      const read_result r = read_all(sparse_entry(v10, c.size, c.map), chunk);
      // A fatal data status ends the run, so "next" is not expected and only the first entry is
      // examined.
      ASSERT_GE(r.entries.size(), 1u);
      EXPECT_EQ(r.entries[0].data_status, STATUS_FATAL);
      EXPECT_EQ(r.entries[0].data_error, c.message);
    }
  }
}

// A negative size would make the position of the next header meaningless, so it is refused at the
// header call, whether it comes from the header field or from a pax record that overrides it.
TEST(ReadTar, InvalidBodySizesAreFatal) {
  header_fields neg;
  neg.name = "neg";
  neg.tweak = [](std::string& b) {
    // The size field is the 12 bytes at 124; the explicit length keeps the NULs after "-1".
    b.replace(124, 12, std::string("-1\0\0\0\0\0\0\0\0\0\0", 12));
  };
  const read_result r = read_all(tar_header(neg) + tar_end_marker(), 0);
  EXPECT_EQ(r.final_status, STATUS_FATAL);
  EXPECT_EQ(r.final_error, "Invalid tar entry size");
  const read_result pax = read_all(
      special('x', pax_record("size", "-5")) + file("p", "") + tar_end_marker(),
      0);
  EXPECT_EQ(pax.final_status, STATUS_FATAL);
  EXPECT_EQ(pax.final_error, "Invalid tar entry size");
}

// The body is a number in octal digits, a NUL and then the ACL text. The number combines the kind
// of ACL with the entry count, so 1000004 means a POSIX ACL with four entries. Every row but the
// first breaks one of these parts, and all of them must still deliver the entry.
TEST(ReadTar, SolarisAclHeader) {
  struct {
    const char* label;
    // Built with explicit lengths because the text starts behind an embedded NUL. The "no text"
    // row stops after the digits, so there is no NUL to end the number.
    std::string body;
    int status;
    const char* message;
    int acl_count;
  } cases[] = {
      {"posix acl",
       std::string(
           "1000004\0user::rw-,group::r--,other::r--,user:joe:rwx:1001\0", 59),
       STATUS_OK, "", 4},
      {"nfsv4", std::string("3000003\0x\0", 10), STATUS_WARN,
       "Solaris NFSv4 ACLs not supported", 0},
      {"unknown kind", std::string("2000003\0x\0", 10), STATUS_WARN,
       "Malformed Solaris ACL attribute (unsupported type 2000003)", 0},
      {"invalid digit", std::string("10009\0x\0", 8), STATUS_WARN,
       "Malformed Solaris ACL attribute (invalid digit)", 0},
      {"count too large", std::string("1000000000\0x\0", 13), STATUS_WARN,
       "Malformed Solaris ACL attribute (count too large)", 0},
      {"no text", std::string("1000003", 7), STATUS_WARN,
       "Malformed Solaris ACL attribute (body overflow)", 0},
      {"unparsable", std::string("1000003\0user:joe:rwz\0", 21), STATUS_WARN,
       "Malformed Solaris ACL attribute (unparsable)", 0},
      {"bad utf-8", std::string("1000003\0user:\xff:rwx\0", 19), STATUS_WARN,
       "Malformed Solaris ACL attribute (unparsable)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string tarball =
        special('A', c.body) + file("acl", "") + tar_end_marker();
    archive* a = archive_read_new();
    archive_read_support_format_tar(a);
    memory_source src(tarball);
    ASSERT_EQ(src.open(a), STATUS_OK);
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a, &e);
    EXPECT_EQ(r, c.status);
    if (r == STATUS_WARN) {
      EXPECT_STREQ(archive_error_string(a), c.message);
    }
    // The entry behind the ACL header is delivered either way.
    EXPECT_STREQ(archive_entry_pathname(e), "acl");
    // A rejected ACL leaves no entries behind, not even those that could have been parsed before
    // the error.
    EXPECT_EQ(archive_entry_acl_count(e, ACL_TYPE_ACCESS), c.acl_count);
    // The format name follows from the presence of the 'A' header, even when its content is
    // rejected.
    EXPECT_STREQ(archive_format_name(a), "Solaris tar");
    archive_read_finish(a);
  }
}

}  // namespace
