// The ustar writer: exact header bytes, the prefix/name split, refusals with
// their status and message, body capping and padding, and the permissive
// number forms the pax writer asks the formatter for.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_write_private.h"
#include "archive_write_ustar_private.h"
#include "test_support.h"

using namespace tessera;

namespace {

using test_support::entry_ptr;

entry_ptr make_entry(const std::string& path, mode_t mode, int64_t size = 0) {
  entry_ptr e(archive_entry_new());
  archive_entry_copy_pathname(e.get(), path.c_str());
  archive_entry_set_mode(e.get(), mode);
  archive_entry_set_size(e.get(), size);
  return e;
}

// Collects everything the writer emits; unblocked, so the bytes are exactly
// what the format writer produced.
struct memory_sink {
  std::string data;
  static ssize_t write_cb(archive*, void* self, const void* buffer, size_t n) {
    static_cast<memory_sink*>(self)->data.append(
        static_cast<const char*>(buffer), n);
    return static_cast<ssize_t>(n);
  }
};

// Ready for headers once constructed. The open call is given the address of sink, so a writer must
// stay where it was built. The destructor body finishes the archive before sink is destroyed.
// Tests call close themselves, since the two closing zero blocks appear only then.
struct writer {
  archive* a = archive_write_new();
  memory_sink sink;
  writer() {
    EXPECT_EQ(archive_write_set_format_ustar(a), STATUS_OK);
    EXPECT_EQ(archive_write_set_bytes_per_block(a, 0), STATUS_OK);
    EXPECT_EQ(
        archive_write_open(a, &sink, nullptr, memory_sink::write_cb, nullptr),
        STATUS_OK);
  }
  ~writer() { archive_write_finish(a); }
  int close() { return archive_write_close(a); }
};

// Slices by byte offset within the header block. NUL bytes count like others, so expected values
// that contain them are built with an explicit length.
std::string field(const std::string& block, size_t offset, size_t size) {
  return block.substr(offset, size);
}

// Checksum as a reader computes it: the checksum field counted as blanks.
std::string expected_checksum(std::string block) {
  block.replace(ustar_checksum_offset, 8, 8, ' ');
  unsigned sum = 0;
  // Bytes are summed as unsigned, which matters for base-256 fields with bytes above 0x7f. The
  // largest possible sum, 512 * 255 = 130560, is octal 377000, so six digits suffice.
  for (unsigned char c : block) sum += c;
  char text[8];
  std::snprintf(text, sizeof text, "%06o", sum);
  // The terminator is NUL then space, the reverse of the other 8-byte number fields.
  return std::string(text, 6) + std::string(1, '\0') + " ";
}

std::string padded(const std::string& text, size_t width) {
  std::string s = text;
  s.resize(width, '\0');
  return s;
}

TEST(WriteUstar, RegularFileHeaderBytes) {
  writer w;
  entry_ptr e = make_entry("dir/hello.txt", AE_IFREG | 0644, 5);
  archive_entry_set_uid(e.get(), 1000);
  archive_entry_set_gid(e.get(), 100);
  archive_entry_set_mtime(e.get(), 1234567890, 0);
  archive_entry_copy_uname(e.get(), "user");
  archive_entry_copy_gname(e.get(), "group");
  ASSERT_EQ(archive_write_header(w.a, e.get()), STATUS_OK);
  ASSERT_EQ(archive_write_data(w.a, "hello", 5), 5);
  ASSERT_EQ(w.close(), STATUS_OK);

  ASSERT_EQ(w.sink.data.size(), 512u * 4);
  const std::string h = w.sink.data.substr(0, 512);
  EXPECT_EQ(field(h, 0, 100), padded("dir/hello.txt", 100));
  // Only the permission bits go here; the file type is in the byte at 156. The form is six octal
  // digits, a space and a NUL, while the 12-byte fields below hold eleven digits and a space.
  EXPECT_EQ(field(h, 100, 8), std::string("000644 \0", 8));
  // 1000 is octal 1750, and the group ID below, 100, is octal 144.
  EXPECT_EQ(field(h, 108, 8), std::string("001750 \0", 8));
  EXPECT_EQ(field(h, 116, 8), std::string("000144 \0", 8));
  EXPECT_EQ(field(h, 124, 12), "00000000005 ");
  EXPECT_EQ(field(h, 136, 12), "11145401322 ");
  EXPECT_EQ(field(h, 148, 8), expected_checksum(h));
  EXPECT_EQ(h[156], '0');
  EXPECT_EQ(field(h, 157, 100), std::string(100, '\0'));
  // The literal is split because \0 followed directly by 00 would be read as a single octal
  // escape. The explicit length keeps the text from ending at the NUL.
  EXPECT_EQ(field(h, 257, 8), std::string("ustar\0"
                                          "00",
                                          8));
  EXPECT_EQ(field(h, 265, 32), padded("user", 32));
  EXPECT_EQ(field(h, 297, 32), padded("group", 32));
  // A regular file has its device numbers written as zero digits; the fields are not left as NULs.
  EXPECT_EQ(field(h, 329, 8), std::string("000000 \0", 8));
  EXPECT_EQ(field(h, 337, 8), std::string("000000 \0", 8));
  EXPECT_EQ(field(h, 345, 167), std::string(167, '\0'));
  EXPECT_EQ(w.sink.data.substr(512, 512), padded("hello", 512));
  EXPECT_EQ(w.sink.data.substr(1024), std::string(1024, '\0'));
  EXPECT_EQ(archive_format(w.a), FMT_TAR_USTAR);
  EXPECT_STREQ(archive_format_name(w.a), "POSIX ustar");
}

TEST(WriteUstar, EmptyArchiveIsTwoZeroBlocks) {
  writer w;
  ASSERT_EQ(w.close(), STATUS_OK);
  EXPECT_EQ(w.sink.data, std::string(1024, '\0'));
}

// The slash at which a path is cut is stored in neither field; a reader puts it back between
// prefix and name.
struct split_case {
  const char* label;
  std::string path;
  std::string prefix;  // expected prefix field content (empty: all NUL)
  std::string name;    // expected name field content
};

TEST(WriteUstar, PrefixNameSplit) {
  const std::string a99(99, 'n');
  // The path built from this has 101 bytes. Cutting at its leading slash would leave a name of 100
  // bytes, which fits, but an empty prefix, and the path would no longer be absolute. So the next
  // slash is used.
  const std::string slash50 = "/" + std::string(49, 'p');
  // The cut is at the first slash that leaves a non-empty prefix and a name of at most 100 bytes.
  // In the "longest name wins" case the first slash gives 60 and 91 bytes and is taken, although
  // the second, with 81 and 70, would fit too.
  const split_case cases[] = {
      {"100 bytes fill the name without terminator", std::string(100, 'x'), "",
       std::string(100, 'x')},
      {"101 bytes split after a", "a/" + a99, "a", a99},
      {"absolute path keeps its slash in the prefix",
       slash50 + "/" + std::string(50, 'q'), slash50, std::string(50, 'q')},
      {"longest name wins",
       std::string(60, 'd') + "/" + std::string(20, 'e') + "/" +
           std::string(70, 'f'),
       std::string(60, 'd'), std::string(20, 'e') + "/" + std::string(70, 'f')},
      {"prefix of exactly 155 bytes",
       std::string(155, 'p') + "/" + std::string(10, 'n'),
       std::string(155, 'p'), std::string(10, 'n')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    writer w;
    entry_ptr e = make_entry(c.path, AE_IFREG | 0644);
    ASSERT_EQ(archive_write_header(w.a, e.get()), STATUS_OK);
    ASSERT_EQ(w.close(), STATUS_OK);
    const std::string h = w.sink.data.substr(0, 512);
    EXPECT_EQ(field(h, 345, 155), padded(c.prefix, 155));
    EXPECT_EQ(field(h, 0, 100), padded(c.name, 100));
    EXPECT_EQ(field(h, 148, 8), expected_checksum(h));
  }
}

// setup turns a valid regular file entry into one that the writer must refuse; error_number and
// message are what the handle reports afterwards.
struct refusal_case {
  const char* label;
  void (*setup)(archive_entry*);
  int error_number;
  const char* message;
};

const refusal_case refusal_cases[] = {
    {"256 bytes without a slash in the last 101",
     [](archive_entry* e) {
       // A path over 100 bytes needs a slash to cut at, and the only one here leaves a name of 105
       // bytes.
       archive_entry_copy_pathname(
           e, (std::string(150, 'a') + "/" + std::string(105, 'b')).c_str());
     },
     ENAMETOOLONG, "Pathname too long"},
    {"the only usable slash is the last byte",
     [](archive_entry* e) {
       // At 121 bytes a cut is needed, but at this slash the name would be empty.
       archive_entry_copy_pathname(e, (std::string(120, 'a') + "/").c_str());
     },
     ENAMETOOLONG, "Pathname too long"},
    {"prefix would be 156 bytes",
     [](archive_entry* e) {
       archive_entry_copy_pathname(
           e, (std::string(156, 'p') + "/" + std::string(10, 'n')).c_str());
     },
     ENAMETOOLONG, "Pathname too long"},
    {"symbolic link target of 101 bytes",
     [](archive_entry* e) {
       archive_entry_set_mode(e, AE_IFLNK | 0777);
       // The link field has 100 bytes and, unlike the path, no prefix to spill into.
       archive_entry_copy_symlink(e, std::string(101, 't').c_str());
     },
     ENAMETOOLONG, "Link contents too long"},
    {"owner name of 33 bytes",
     [](archive_entry* e) {
       // The field holds 32 bytes and may be full without a terminator, so 33 is the first length
       // refused.
       archive_entry_copy_uname(e, std::string(33, 'u').c_str());
     },
     ERR_GENERIC, "Username too long"},
    {"group name of 33 bytes",
     [](archive_entry* e) {
       archive_entry_copy_gname(e, std::string(33, 'g').c_str());
     },
     ERR_GENERIC, "Group name too long"},
    {"uid 262144", [](archive_entry* e) { archive_entry_set_uid(e, 262144); },
     ERANGE, "Numeric user ID too large"},
    {"gid 262144", [](archive_entry* e) { archive_entry_set_gid(e, 262144); },
     ERANGE, "Numeric group ID too large"},
    {"8 GiB",
     [](archive_entry* e) { archive_entry_set_size(e, int64_t{1} << 33); },
     ERANGE, "File size out of range"},
    {"negative size", [](archive_entry* e) { archive_entry_set_size(e, -1); },
     ERANGE, "File size out of range"},
    {"negative mtime",
     [](archive_entry* e) { archive_entry_set_mtime(e, -1, 0); }, ERANGE,
     "File modification time too large"},
    {"mtime beyond 11 octal digits",
     [](archive_entry* e) { archive_entry_set_mtime(e, int64_t{1} << 33, 0); },
     ERANGE, "File modification time too large"},
    {"device major 262144",
     [](archive_entry* e) {
       archive_entry_set_mode(e, AE_IFCHR | 0600);
       // 262144 is octal 1000000, seven digits where the strict field has six. The user and group
       // ID cases above turn on the same limit.
       archive_entry_set_rdevmajor(e, 262144);
     },
     ERANGE, "Major device number too large"},
    {"device minor 262144",
     [](archive_entry* e) {
       archive_entry_set_mode(e, AE_IFBLK | 0600);
       archive_entry_set_rdevminor(e, 262144);
     },
     ERANGE, "Minor device number too large"},
    {"socket",
     [](archive_entry* e) { archive_entry_set_mode(e, AE_IFSOCK | 0755); },
     ERR_BAD_FORMAT, "tar format cannot archive socket"},
    {"no file type", [](archive_entry* e) { archive_entry_set_mode(e, 0644); },
     ERR_BAD_FORMAT, "tar format cannot archive this (mode=0644)"},
    {"several problems keep the last message",
     [](archive_entry* e) {
       // The formatter goes on checking after the first problem, and a later error replaces an
       // earlier one, so the user ID message is the one that remains.
       archive_entry_copy_uname(e, std::string(40, 'u').c_str());
       archive_entry_set_uid(e, 1 << 20);
     },
     ERANGE, "Numeric user ID too large"},
};

// A refused entry leaves no bytes behind and the next one is written.
TEST(WriteUstar, RefusalsWriteNothingAndLaterEntriesGoOn) {
  for (const auto& c : refusal_cases) {
    SCOPED_TRACE(c.label);
    writer w;
    entry_ptr bad = make_entry("bad", AE_IFREG | 0644, 3);
    c.setup(bad.get());
    // The failure concerns this entry alone: the same handle takes the good entry below.
    EXPECT_EQ(archive_write_header(w.a, bad.get()), STATUS_FAILED);
    EXPECT_EQ(archive_errno(w.a), c.error_number);
    EXPECT_STREQ(archive_error_string(w.a), c.message);
    EXPECT_EQ(w.sink.data.size(), 0u);
    // Data for the refused entry is dropped.
    EXPECT_EQ(archive_write_data(w.a, "abc", 3), 0);

    entry_ptr good = make_entry("good", AE_IFREG | 0644, 3);
    ASSERT_EQ(archive_write_header(w.a, good.get()), STATUS_OK);
    ASSERT_EQ(archive_write_data(w.a, "xyz", 3), 3);
    ASSERT_EQ(w.close(), STATUS_OK);
    // Header, body block and two zero blocks: the three bytes declared by the refused entry cause
    // no padding.
    ASSERT_EQ(w.sink.data.size(), 512u * 4);
    EXPECT_EQ(w.sink.data.substr(0, 5), std::string("good\0", 5));
    EXPECT_EQ(w.sink.data.substr(512, 3), "xyz");
  }
}

TEST(WriteUstar, LargestStrictValuesFit) {
  writer w;
  entry_ptr e = make_entry("max", AE_IFREG | 07777, 0);
  // 262143 is octal 777777 and 2^33 - 1 is eleven octal sevens, the largest values for six and
  // eleven digits.
  archive_entry_set_uid(e.get(), 262143);
  archive_entry_set_gid(e.get(), 262143);
  archive_entry_set_mtime(e.get(), (int64_t{1} << 33) - 1, 0);
  archive_entry_copy_uname(e.get(), std::string(32, 'u').c_str());
  archive_entry_copy_symlink(e.get(), nullptr);
  ASSERT_EQ(archive_write_header(w.a, e.get()), STATUS_OK);
  ASSERT_EQ(w.close(), STATUS_OK);
  const std::string h = w.sink.data.substr(0, 512);
  EXPECT_EQ(field(h, 100, 8), std::string("007777 \0", 8));
  EXPECT_EQ(field(h, 108, 8), std::string("777777 \0", 8));
  EXPECT_EQ(field(h, 116, 8), std::string("777777 \0", 8));
  EXPECT_EQ(field(h, 136, 12), "77777777777 ");
  EXPECT_EQ(field(h, 265, 32),
            std::string(32, 'u'));  // no terminator when full
}

TEST(WriteUstar, EntryKinds) {
  writer w;
  // The size is dropped for a directory. If the header kept 4096, a reader would skip that many
  // bytes of a body that is not there.
  entry_ptr dir = make_entry("d", AE_IFDIR | 0755, 4096);
  ASSERT_EQ(archive_write_header(w.a, dir.get()), STATUS_OK);
  EXPECT_STREQ(archive_entry_pathname(dir.get()),
               "d/");  // the caller's entry is changed
  EXPECT_EQ(archive_entry_size(dir.get()), 0);

  entry_ptr hard = make_entry("h", AE_IFREG | 0644, 5);
  archive_entry_copy_hardlink(hard.get(), "target");
  ASSERT_EQ(archive_write_header(w.a, hard.get()), STATUS_OK);
  // The header of a hard link stores size 0 although the entry said 5. The data must be dropped
  // too, or the next header would not stand where a reader looks for it.
  EXPECT_EQ(archive_write_data(w.a, "12345", 5), 0);

  entry_ptr sym = make_entry("s", AE_IFLNK | 0777, 6);
  archive_entry_copy_symlink(sym.get(), "target");
  ASSERT_EQ(archive_write_header(w.a, sym.get()), STATUS_OK);

  entry_ptr chr = make_entry("c", AE_IFCHR | 0600);
  archive_entry_set_rdevmajor(chr.get(), 3);
  archive_entry_set_rdevminor(chr.get(), 262143);
  ASSERT_EQ(archive_write_header(w.a, chr.get()), STATUS_OK);

  entry_ptr blk = make_entry("b", AE_IFBLK | 0600);
  ASSERT_EQ(archive_write_header(w.a, blk.get()), STATUS_OK);
  entry_ptr fifo = make_entry("f", AE_IFIFO | 0600);
  ASSERT_EQ(archive_write_header(w.a, fifo.get()), STATUS_OK);
  ASSERT_EQ(w.close(), STATUS_OK);

  const std::string& out = w.sink.data;
  ASSERT_EQ(out.size(), 512u * 8);  // six headers, no bodies, two zero blocks
  struct expect {
    const char* name;
    char type;
    const char* link;
  } expected[] = {{"d/", '5', ""}, {"h", '1', "target"}, {"s", '2', "target"},
                  {"c", '3', ""},  {"b", '4', ""},       {"f", '6', ""}};
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].name);
    // None of these kinds has a body, so header i starts at block i, and expected follows the
    // order of writing.
    const std::string h = out.substr(512 * i, 512);
    EXPECT_EQ(field(h, 0, 100), padded(expected[i].name, 100));
    EXPECT_EQ(h[156], expected[i].type);
    EXPECT_EQ(field(h, 157, 100), padded(expected[i].link, 100));
    EXPECT_EQ(field(h, 124, 12), "00000000000 ");
    EXPECT_EQ(field(h, 148, 8), expected_checksum(h));
  }
  EXPECT_EQ(field(out.substr(512 * 3, 512), 329, 8),
            std::string("000003 \0", 8));
  EXPECT_EQ(field(out.substr(512 * 3, 512), 337, 8),
            std::string("777777 \0", 8));
}

TEST(WriteUstar, BodyIsCappedAndFilled) {
  writer w;
  entry_ptr four = make_entry("four", AE_IFREG | 0644, 4);
  ASSERT_EQ(archive_write_header(w.a, four.get()), STATUS_OK);
  // The return value is the count taken, cut to the declared size. Once that is used up, a further
  // call gives 0.
  EXPECT_EQ(archive_write_data(w.a, "0123456789", 10), 4);
  EXPECT_EQ(archive_write_data(w.a, "more", 4), 0);
  entry_ptr declared = make_entry("declared", AE_IFREG | 0644, 600);
  ASSERT_EQ(archive_write_header(w.a, declared.get()), STATUS_OK);
  ASSERT_EQ(archive_write_data(w.a, "ab", 2),
            2);  // short body: filled with zeros
  ASSERT_EQ(w.close(), STATUS_OK);

  const std::string& out = w.sink.data;
  // Header and body block for the first entry, a header and two body blocks for the second (600
  // bytes round up to 1024), then two zero blocks.
  ASSERT_EQ(out.size(), 512u * 7);
  EXPECT_EQ(out.substr(512, 512), padded("0123", 512));
  EXPECT_EQ(out.substr(1024, 8), std::string("declared", 8));
  EXPECT_EQ(out.substr(1536, 1024), padded("ab", 1024));
  EXPECT_EQ(out.substr(2560), std::string(1024, '\0'));
}

TEST(WriteUstar, FailingSinkFailsTheWrite) {
  archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_ustar(a), STATUS_OK);
  // Without blocking, the header reaches the callback during the header call itself. In a larger
  // block it could wait in a buffer and the error would show up later.
  ASSERT_EQ(archive_write_set_bytes_per_block(a, 0), STATUS_OK);
  auto refuse = [](archive* h, void*, const void*, size_t) -> ssize_t {
    archive_set_error(h, EIO, "sink refused");
    return -1;
  };
  ASSERT_EQ(archive_write_open(a, nullptr, nullptr, refuse, nullptr),
            STATUS_OK);
  entry_ptr e = make_entry("f", AE_IFREG | 0644, 1);
  // A failed write affects the whole archive, so the status is fatal, not the STATUS_FAILED given
  // to a refused entry.
  EXPECT_EQ(archive_write_header(a, e.get()), STATUS_FATAL);
  EXPECT_LT(archive_write_close(a), STATUS_OK);
  archive_write_finish(a);
}

// The formatter's permissive mode, used under pax extended headers.
TEST(WriteUstar, PermissiveNumberForms) {
  archive* handle = archive_write_new();
  // The formatter is called directly, with no format chosen and no archive opened, so only the
  // finished block is checked, not any output.
  auto* a = static_cast<archive_write*>(handle);
  // Permissive fields give up their terminator first. 300000 is octal 1111740, which fits without
  // the space, and 2^33 takes all 12 bytes as digits. 2^24 would need nine digits in 8 bytes, so
  // it becomes 0x80 followed by the value in big-endian bytes. -2 is stored in two's complement:
  // ten bytes of 0xff, then 0xfe, with the final space kept.
  struct number_case {
    const char* label;
    void (*setup)(archive_entry*);
    size_t offset, width;
    std::string strict_field;  // empty: strict mode fails
    std::string permissive_field;
  } cases[] = {
      {"8 GiB size takes all 12 digits",
       [](archive_entry* e) { archive_entry_set_size(e, int64_t{1} << 33); },
       124, 12, "", "100000000000"},
      {"uid 300000 in 7 digits",
       [](archive_entry* e) { archive_entry_set_uid(e, 300000); }, 108, 8, "",
       std::string("1111740\0", 8)},
      {"uid 2^24 in base-256",
       [](archive_entry* e) { archive_entry_set_uid(e, 1u << 24); }, 108, 8, "",
       std::string("\x80\0\0\0\x01\0\0\0", 8)},
      {"negative mtime in base-256 over 11 bytes",
       [](archive_entry* e) { archive_entry_set_mtime(e, -2, 0); }, 136, 12, "",
       std::string(10, '\xff') + "\xfe" + " "},
      {"small value unchanged",
       [](archive_entry* e) { archive_entry_set_uid(e, 8); }, 108, 8,
       std::string("000010 \0", 8), std::string("000010 \0", 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    entry_ptr e = make_entry("n", AE_IFREG | 0644);
    c.setup(e.get());
    // Not initialised, so the formatter has to set all 512 bytes itself. The permissive call below
    // reuses the block over the strict result.
    std::array<unsigned char, ustar_block_size> block;
    // -1 lets the formatter pick the typeflag from the entry. The last argument is 1 for strict
    // and 0 for permissive.
    const int strict =
        __archive_write_format_header_ustar(a, block, e.get(), -1, 1);
    const std::string strict_block(reinterpret_cast<const char*>(block.data()),
                                   block.size());
    if (c.strict_field.empty()) {
      EXPECT_EQ(strict, STATUS_FAILED);
    } else {
      EXPECT_EQ(strict, STATUS_OK);
      EXPECT_EQ(field(strict_block, c.offset, c.width), c.strict_field);
    }
    EXPECT_EQ(__archive_write_format_header_ustar(a, block, e.get(), -1, 0),
              STATUS_OK);
    const std::string loose(reinterpret_cast<const char*>(block.data()),
                            block.size());
    EXPECT_EQ(field(loose, c.offset, c.width), c.permissive_field);
    // The checksum must be taken after the widened fields are in place, bytes such as 0x80 and
    // 0xff included.
    EXPECT_EQ(field(loose, 148, 8), expected_checksum(loose));
  }
  // Strict failures fill the digits: zeros for negative, sevens for too large.
  entry_ptr e = make_entry("n", AE_IFREG | 0644);
  archive_entry_set_mtime(e.get(), -5, 0);
  archive_entry_set_gid(e.get(), 1u << 20);
  std::array<unsigned char, ustar_block_size> block;
  // The call fails but still completes the block, so the clamped fields can be read: -5 becomes 0
  // and 2^20 becomes octal 777777.
  EXPECT_EQ(__archive_write_format_header_ustar(a, block, e.get(), 'x', 1),
            STATUS_FAILED);
  const std::string b(reinterpret_cast<const char*>(block.data()),
                      block.size());
  EXPECT_EQ(field(b, 136, 12), "00000000000 ");
  EXPECT_EQ(field(b, 116, 8), std::string("777777 \0", 8));
  EXPECT_EQ(b[156], 'x');  // an explicit typeflag is stored as given
  archive_write_finish(handle);
}

TEST(WriteUstar, SwitchingFormatsReleasesTheOldWriter) {
  archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_pax(a), STATUS_OK);
  // A format can be replaced before the archive is opened, and the later choice is the one
  // reported.
  ASSERT_EQ(archive_write_set_format_ustar(a), STATUS_OK);
  EXPECT_EQ(archive_format(a), FMT_TAR_USTAR);
  EXPECT_EQ(archive_write_finish(a), STATUS_OK);
}

}  // namespace
