// The xar reader, over archives made at test time by tests/xar_gen.py (no
// xar writer exists on these machines): every encoding and digest kind,
// every file type and attribute, hard links, extended attributes, unknown
// elements, damaged and hostile archives, 7-Zip as a second opinion on the
// generator, and stowel on an archive whose contents cannot be reached.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

#include "test_support.h"

namespace {

using test_support::entry_ptr;
using test_support::have_program;
using test_support::memory_source;
using test_support::run_command;
using test_support::temp_dir;

// The script is looked up beside this source file through __FILE__, so the source tree must still
// be in place when the tests run, not only when they are built.
std::string generator_path() {
  return (std::filesystem::path(__FILE__).parent_path() / "xar_gen.py")
      .string();
}

// Runs the generator on `description` (JSON) and returns the archive; the
// layout line it prints goes to *layout when asked for.
std::string make_xar(const std::string& description,
                     std::string* layout = nullptr) {
  // The directory is local to this call, so the archive is read back into memory before returning
  // and callers get bytes, not a path.
  temp_dir dir;
  const std::string out = dir.file("t.xar");
  test_support::command_options options;
  options.input = description;
  const auto r = run_command({"python3", generator_path(), out}, options);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void. A
  // failed generator run is recorded and the caller goes on with whatever was written.
  EXPECT_EQ(r.exit_status, 0) << r.err;
  if (layout != nullptr) *layout = r.out;
  return test_support::read_file(out);
}

// A number from the generator's layout line: "key": N.
uint64_t layout_number(const std::string& layout, const std::string& key) {
  // The search text is an opening quote, the key, a closing quote, a colon and a space, so the
  // number starts key.size() + 4 past the match: 13 characters on for heap_base. stoull stops at
  // the first character that is not a digit, so the rest of the line does no harm. A missing key
  // fails the test and gives 0.
  const auto at = layout.find("\"" + key + "\": ");
  EXPECT_NE(at, std::string::npos) << key << " in " << layout;
  if (at == std::string::npos) return 0;
  return std::stoull(layout.substr(at + key.size() + 4));
}

// One header as read_all met it. The entry is owned here, so it can be examined after the archive
// is closed.
struct read_entry {
  int status = 0;
  std::string error;  // of the header
  entry_ptr entry;
  // Stays empty, with data_status 0, when the header failed or the caller asked for no data, so a
  // 0 there does not by itself prove that contents were read.
  std::string data;
  int data_status = 0;  // the last archive_read_data result: 0 or an error
  std::string data_error;
};

// final_status holds the header result that ended the loop, normally STATUS_EOF or STATUS_FATAL.
// It keeps its initial 0 when a fatal data error or the loop guard stopped reading first; in the
// former case the cause is in the last entry's data_error.
struct read_result {
  std::vector<read_entry> entries;
  int final_status = 0;
  std::string final_error;
};

// Makes a null string and an empty one compare equal. Tests that must tell them apart, as for an
// absent hard link, compare the raw pointer with nullptr.
std::string text(const char* p) { return p != nullptr ? p : ""; }

// Reads every header and, unless told not to, all data. A failed header is
// kept and reading goes on, as a caller may.
read_result read_all(const std::string& bytes, size_t chunk = 0,
                     bool read_data = true) {
  read_result out;
  archive* a = archive_read_new();
  EXPECT_EQ(archive_read_support_format_xar(a), STATUS_OK);
  memory_source src(bytes, chunk);
  // Opening must succeed for damaged archives too: the tests expect format and table of contents
  // errors from the first header call.
  EXPECT_EQ(src.open(a), STATUS_OK);
  // The bound keeps a reader that never reports an end from hanging the test. Running into it
  // leaves final_status at 0, so a check for STATUS_EOF fails.
  for (int guard = 0; guard < 1000; ++guard) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a, &e);
    // A warning or a failed header still comes with an entry that is worth keeping; any other
    // result but success ends the archive.
    if (r != STATUS_OK && r != STATUS_WARN && r != STATUS_FAILED) {
      out.final_status = r;
      out.final_error = text(archive_error_string(a));
      break;
    }
    read_entry re;
    re.status = r;
    re.error = text(archive_error_string(a));
    // Cloned so that the entry outlives both the next header call and archive_read_finish, while
    // callers look at it only afterwards.
    re.entry.reset(archive_entry_clone(e));
    if (read_data && r != STATUS_FAILED) {
      // Contents longer than 7000 bytes take several calls, so larger files also test that the
      // reader resumes where the previous call stopped.
      char buf[7000];
      for (;;) {
        const ssize_t n = archive_read_data(a, buf, sizeof buf);
        // Zero is the end of the contents and a negative value an error code. Bytes delivered
        // before an error stay in data.
        if (n <= 0) {
          re.data_status = static_cast<int>(n);
          if (n < 0) re.data_error = text(archive_error_string(a));
          break;
        }
        re.data.append(buf, static_cast<size_t>(n));
      }
    }
    out.entries.push_back(std::move(re));
    // After a fatal error no further header is asked for. A data error of STATUS_FAILED does not
    // stop the loop, so the entries behind a bad digest are still read.
    if (out.entries.back().data_status == STATUS_FATAL) break;
  }
  // Closing must succeed even after a fatal error, since every test that calls this, damaged
  // archives included, passes through here.
  EXPECT_EQ(archive_read_finish(a), STATUS_OK);
  return out;
}

// The pointer leads into r.entries, so it is valid only while r lives and is unchanged. The first
// match wins if a path occurs twice.
const read_entry* find(const read_result& r, const std::string& path) {
  for (const auto& e : r.entries)
    if (text(archive_entry_pathname(e.entry.get())) == path) return &e;
  return nullptr;
}

// The generator's numbered text lines, for comparing contents.
std::string text_lines(int count, int seed) {
  static const char* const words[] = {
      "alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf",
      "hotel", "india", "juliet",  "kilo",  "lima", "mike",    "november"};
  std::string out;
  // A seed of 0 is replaced by 1, so both give the same text.
  uint64_t x = seed != 0 ? static_cast<uint64_t>(seed) : 1;
  char line[256];
  for (int i = 0; i < count; ++i) {
    // This must stay in step with the generator's arithmetic, or every content comparison fails.
    // The mask keeps x below 2^31, so the next product fits in 64 bits. Seed 1 gives 1103527590
    // first; modulo 14 that is 4, so the first word is "echo", and shifted right by 3 it leaves
    // 12, "mike".
    x = (x * 1103515245 + 12345) & 0x7FFFFFFF;
    std::string w;
    // Eight words a line, picked at shifts 0, 3 and so on up to 21. The shifts overlap, so the
    // words depend on each other but not in an obvious way.
    for (int s = 0; s < 24; s += 3) {
      if (!w.empty()) w += ' ';
      w += words[(x >> s) % 14];
    }
    // The longest possible line is 94 characters: a ten-digit index, eight words of eight letters
    // with seven spaces, a ten-digit x, two separators and the newline. The buffer of 256 cannot
    // cut it.
    std::snprintf(line, sizeof line, "%08d %s %llu\n", i, w.c_str(),
                  static_cast<unsigned long long>(x));
    out += line;
  }
  return out;
}

class ReadXar : public testing::Test {
 protected:
  // A skip in SetUp keeps gtest from running the test body, so no test reaches make_xar without an
  // interpreter.
  void SetUp() override {
    if (!have_program("python3"))
      GTEST_SKIP() << "python3 (runs the xar generator) is not installed";
  }
};

// The order matters: the extended attribute test builds its attributes from this list and expects
// them back in the same sequence.
constexpr const char* encodings[] = {"none", "gzip", "bzip2", "lzma", "xz"};
// Used both for the digest of the table of contents and for those of the single files; "none"
// leaves the digest out.
constexpr const char* sums[] = {"sha1", "md5", "none"};

// 800 lines are about 55 KiB: more than one decode buffer and many blocks.
TEST_F(ReadXar, EveryEncodingAndDigestInEveryChunkSize) {
  std::string files;
  for (const char* enc : encodings)
    for (const char* sum : sums) {
      // JSON allows no trailing comma, so the separator goes in front of each file but the first.
      if (!files.empty()) files += ",";
      files += std::string("{\"name\":\"") + enc + "-" + sum +
               "\",\"data_lines\":[800,7],\"encoding\":\"" + enc +
               "\",\"archived\":\"" + sum + "\"}";
    }
  const std::string expected = text_lines(800, 7);
  // The files are the same in all three archives; only the digest of the table of contents
  // differs. With four chunk sizes each, that makes twelve full readings.
  for (const char* toc_sum : sums) {
    const std::string bytes =
        make_xar(std::string("{\"toc_checksum\":\"") + toc_sum +
                 "\",\"files\":[" + files + "]}");
    // Chunks of 1 byte split every multi-byte header field and every compressed block between
    // reads; 511 puts the borders at places that match no usual block size.
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{511}, size_t{4096}}) {
      SCOPED_TRACE(std::string("TOC digest ") + toc_sum + ", chunk " +
                   std::to_string(chunk));
      const read_result r = read_all(bytes, chunk);
      EXPECT_EQ(r.final_status, STATUS_EOF) << r.final_error;
      // Five encodings times three digest kinds.
      ASSERT_EQ(r.entries.size(), 15u);
      for (const auto& e : r.entries) {
        SCOPED_TRACE(archive_entry_pathname(e.entry.get()));
        EXPECT_EQ(e.status, STATUS_OK) << e.error;
        EXPECT_EQ(e.data_status, 0) << e.data_error;
        EXPECT_EQ(archive_entry_size(e.entry.get()),
                  static_cast<int64_t>(expected.size()));
        // Compared as a bool, so that a mismatch does not print two strings of about 55 KiB.
        EXPECT_TRUE(e.data == expected);
      }
    }
  }
}

TEST_F(ReadXar, FormatNameAndCodeAfterTheFirstHeader) {
  const std::string bytes = make_xar(R"({"files":[{"name":"a","data":"x"}]})");
  archive* a = archive_read_new();
  // All formats are enabled here, unlike in read_all, so the xar reader also has to be the one
  // chosen among the others.
  archive_read_support_format_all(a);
  memory_source src(bytes);
  ASSERT_EQ(src.open(a), STATUS_OK);
  archive_entry* e = nullptr;
  ASSERT_EQ(archive_read_next_header(a, &e), STATUS_OK);
  EXPECT_EQ(archive_format(a), FMT_XAR);
  EXPECT_STREQ(archive_format_name(a), "xar");
  archive_read_finish(a);
}

TEST_F(ReadXar, EveryTypeAndAttribute) {
  const std::string bytes = make_xar(R"({"files":[
    {"name":"top","type":"directory","mode":"0750","uid":501,"user":"joe",
     "gid":20,"group":"staff","mtime":"2010-01-02T03:04:05Z",
     "atime":"2011-02-03T04:05:06Z","ctime":"1999-12-31T23:59:60Z",
     "deviceno":77,"inode":123456789012,
     "flags":["UserNoDump","SystemImmutable"],
     "children":[
       {"name":"sub","type":"directory","mode":"0700"},
       {"name":"implied","type":"directory"},
       {"name":"file.txt","data":"hi\n","mode":"04755",
        "ext2":["NoAtime","Journaled"]},
       {"name":"link","type":"symlink","link":"file.txt"},
       {"name":"tty","type":"character special","device":[4,64]},
       {"name":"disk","type":"block special","device":[8,1]},
       {"name":"pipe","type":"fifo"},
       {"name":"sock","type":"socket"},
       {"name":"caf\u00e9 \u00fcber","name_base64":true,"data":""},
       {"name":"nodata"},
       {"name":"badtime","mtime":"2010-01-02T03:04:05"}
     ]}]})");
  const read_result r = read_all(bytes);
  EXPECT_EQ(r.final_status, STATUS_EOF) << r.final_error;
  // A directory known only by its name and type is not handed out.
  EXPECT_EQ(find(r, "top/implied"), nullptr);
  // Twelve are described, top and its eleven children; without "implied" eleven remain. It still
  // counts towards the links of top: the usual 2 for a directory plus 2 child directories is 4.
  ASSERT_EQ(r.entries.size(), 11u);

  const read_entry* top = find(r, "top");
  ASSERT_NE(top, nullptr);
  archive_entry* e = top->entry.get();
  EXPECT_EQ(archive_entry_mode(e), AE_IFDIR | 0750u);
  EXPECT_EQ(archive_entry_uid(e), 501);
  EXPECT_EQ(text(archive_entry_uname(e)), "joe");
  EXPECT_EQ(archive_entry_gid(e), 20);
  EXPECT_EQ(text(archive_entry_gname(e)), "staff");
  EXPECT_EQ(archive_entry_mtime(e), 1262401445);  // 2010-01-02T03:04:05Z
  // 2011-02-03T04:05:06Z. The three times lie in different years, so a mix-up between them would
  // show.
  EXPECT_EQ(archive_entry_atime(e), 1296705906);
  EXPECT_EQ(archive_entry_ctime(e), 946684800);  // the leap second rolls over
  // This number does not fit in 32 bits, so a narrowed inode field would fail here.
  EXPECT_EQ(archive_entry_ino64(e), 123456789012u);
  EXPECT_EQ(archive_entry_dev(e), static_cast<dev_t>(77));
  // The element names of the archive come out as the library's own flag names, joined by commas in
  // the order given. The ext2 flags of file.txt below go through the same translation.
  EXPECT_EQ(text(archive_entry_fflags_text(e)), "nodump,simmutable");
  // Two child directories, "implied" among them.
  EXPECT_EQ(archive_entry_nlink(e), 4u);

  const read_entry* f = find(r, "top/file.txt");
  ASSERT_NE(f, nullptr);
  // The setuid bit must survive next to the type bits. The description gives no type for this
  // file; it comes out as a regular one.
  EXPECT_EQ(archive_entry_mode(f->entry.get()), AE_IFREG | 04755u);
  EXPECT_EQ(f->data, "hi\n");
  EXPECT_EQ(text(archive_entry_fflags_text(f->entry.get())), "noatime,journal");
  EXPECT_EQ(archive_entry_nlink(f->entry.get()), 1u);

  const read_entry* link = find(r, "top/link");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(archive_entry_filetype(link->entry.get()),
            static_cast<unsigned>(AE_IFLNK));
  EXPECT_EQ(text(archive_entry_symlink(link->entry.get())), "file.txt");

  // Major and minor differ in both cases, 4 and 64, then 8 and 1, so swapped numbers cannot pass.
  struct device_case {
    const char* path;
    unsigned type;
    unsigned long major, minor;
  };
  for (const auto& d : {device_case{"top/tty", AE_IFCHR, 4, 64},
                        device_case{"top/disk", AE_IFBLK, 8, 1}}) {
    SCOPED_TRACE(d.path);
    const read_entry* dev = find(r, d.path);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(archive_entry_filetype(dev->entry.get()), d.type);
    EXPECT_EQ(archive_entry_rdevmajor(dev->entry.get()), d.major);
    EXPECT_EQ(archive_entry_rdevminor(dev->entry.get()), d.minor);
  }
  for (const auto& [path, type] :
       {std::pair{"top/pipe", AE_IFIFO}, std::pair{"top/sock", AE_IFSOCK},
        std::pair{"top/sub", AE_IFDIR}}) {
    const read_entry* x = find(r, path);
    ASSERT_NE(x, nullptr) << path;
    EXPECT_EQ(archive_entry_filetype(x->entry.get()),
              static_cast<unsigned>(type))
        << path;
  }
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the b
  // and e of "ber" would be read as part of the last escape. The expected bytes are UTF-8 for the
  // name that went in as base64.
  EXPECT_NE(find(r,
                 "top/caf\xc3\xa9 \xc3\xbc"
                 "ber"),
            nullptr);
  // No "data" element: no contents, no check, no error.
  const read_entry* nodata = find(r, "top/nodata");
  ASSERT_NE(nodata, nullptr);
  EXPECT_EQ(nodata->data_status, 0);
  EXPECT_EQ(archive_entry_size(nodata->entry.get()), 0);
  // A time without its zone letter is not a time.
  const read_entry* badtime = find(r, "top/badtime");
  ASSERT_NE(badtime, nullptr);
  EXPECT_EQ(archive_entry_mtime(badtime->entry.get()), 0);
}

TEST_F(ReadXar, HardLinkGroupsNameTheOriginal) {
  // A link attribute is either the word "original" or the id of the original. "second" and "third"
  // point at id 5, nobody points at "self", and "selflink" names its own id 9, which is not marked
  // as an original.
  const std::string bytes = make_xar(R"({"files":[
    {"name":"orig","id":5,"link_attr":"original","type":"hardlink",
     "data":"shared\n"},
    {"name":"second","id":6,"link_attr":"5","type":"hardlink"},
    {"name":"third","id":7,"link_attr":"5","type":"hardlink"},
    {"name":"self","id":8,"link_attr":"original","type":"file","data":"s"},
    {"name":"selflink","id":9,"link_attr":"9","type":"file"}]})");
  const read_result r = read_all(bytes);
  EXPECT_EQ(r.final_status, STATUS_EOF) << r.final_error;
  ASSERT_EQ(r.entries.size(), 5u);
  // The original itself and its two links make 3, and all members of the group report the same
  // count.
  EXPECT_EQ(archive_entry_nlink(r.entries[0].entry.get()), 3u);
  // Checked against nullptr, since text() would hide the difference between no link name and an
  // empty one.
  EXPECT_EQ(archive_entry_hardlink(r.entries[0].entry.get()), nullptr);
  EXPECT_EQ(r.entries[0].data, "shared\n");
  for (int i : {1, 2}) {
    archive_entry* e = r.entries[i].entry.get();
    EXPECT_EQ(archive_entry_nlink(e), 3u);
    EXPECT_EQ(text(archive_entry_hardlink(e)), "orig");
    EXPECT_EQ(archive_entry_filetype(e), static_cast<unsigned>(AE_IFREG));
  }
  // An original nobody links to, and a link to nothing, stay plain files.
  EXPECT_EQ(archive_entry_nlink(r.entries[3].entry.get()), 1u);
  EXPECT_EQ(archive_entry_hardlink(r.entries[4].entry.get()), nullptr);
}

TEST_F(ReadXar, ExtendedAttributesInEveryEncoding) {
  // 100 KiB, so a compressed value spans several decode buffers.
  const std::string big = text_lines(1500, 11);
  std::string xattrs;
  // Each attribute ends in a comma, which is valid JSON only because the nameless attribute and
  // user.big always follow.
  for (const char* enc : encodings)
    xattrs += std::string("{\"name\":\"user.") + enc + "\",\"data\":\"value " +
              enc + "\",\"encoding\":\"" + enc + "\"},";
  const std::string bytes = make_xar(
      R"({"files":[{"name":"f","data_lines":[100,2],"encoding":"lzma",
          "xattrs":[)" +
      xattrs + R"({"data":"no name"},
          {"name":"user.big","data_b64":")" +
      [&] {
        // The generator takes binary values in base64.
        static const char alphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        size_t i = 0;
        // Three bytes make a 24-bit group that is written as four characters of 6 bits, highest
        // first: "Man" becomes "TWFu". The loop stops while fewer than three bytes are left.
        for (; i + 2 < big.size(); i += 3) {
          const uint32_t g = (uint8_t(big[i]) << 16) |
                             (uint8_t(big[i + 1]) << 8) | uint8_t(big[i + 2]);
          for (int s = 18; s >= 0; s -= 6) out += alphabet[(g >> s) & 63];
        }
        // One byte left gives two characters and "==", two give three and "=": "a" becomes "YQ=="
        // and "ab" becomes "YWI=". With nothing left no padding is written.
        const size_t rest = big.size() - i;
        if (rest > 0) {
          uint32_t g = uint8_t(big[i]) << 16;
          if (rest == 2) g |= uint8_t(big[i + 1]) << 8;
          out += alphabet[(g >> 18) & 63];
          out += alphabet[(g >> 12) & 63];
          out += rest == 2 ? alphabet[(g >> 6) & 63] : '=';
          out += '=';
        }
        return out;
      }() +
      R"(","encoding":"xz"}]}]})");
  for (size_t chunk : {size_t{0}, size_t{3}}) {
    SCOPED_TRACE(chunk);
    const read_result r = read_all(bytes, chunk);
    EXPECT_EQ(r.final_status, STATUS_EOF) << r.final_error;
    ASSERT_EQ(r.entries.size(), 1u);
    const read_entry& f = r.entries[0];
    EXPECT_EQ(f.status, STATUS_OK) << f.error;
    // Correct contents after six decoded attributes show that reading the attributes leaves the
    // input where the file's own data can still be found.
    EXPECT_TRUE(f.data == text_lines(100, 2));
    archive_entry* e = f.entry.get();
    // The attribute without a name is left out; the rest keep TOC order.
    ASSERT_EQ(archive_entry_xattr_reset(e), 6);
    // archive_entry_xattr_next steps through the list from where the reset put it, so the calls
    // must follow the expected order. The sixth call, after this loop, gets user.big.
    for (const char* enc : encodings) {
      const char* name = nullptr;
      const void* value = nullptr;
      size_t size = 0;
      ASSERT_EQ(archive_entry_xattr_next(e, &name, &value, &size), STATUS_OK);
      EXPECT_EQ(text(name), std::string("user.") + enc);
      // The value is built from pointer and size, as nothing promises a terminating zero.
      EXPECT_EQ(std::string(static_cast<const char*>(value), size),
                std::string("value ") + enc);
    }
    const char* name = nullptr;
    const void* value = nullptr;
    size_t size = 0;
    ASSERT_EQ(archive_entry_xattr_next(e, &name, &value, &size), STATUS_OK);
    EXPECT_EQ(text(name), "user.big");
    EXPECT_TRUE(std::string(static_cast<const char*>(value), size) == big);
  }
}

TEST_F(ReadXar, UnknownElementsAreSkippedWhole) {
  const std::string bytes = make_xar(R"({
    "toc_extra":"<signature style=\"RSA\"><offset>1</offset><size>2</size><KeyInfo><X509Data/></KeyInfo></signature>",
    "files":[{"name":"a","data":"aaa","mode":"0600",
      "extra":"<acl><appleextended>x</appleextended><default>y</default></acl><finder><file><name>decoy</name></file><name>decoy2</name></finder><mystery/>"},
      {"name":"b","data":"bbb"}]})");
  const read_result r = read_all(bytes);
  EXPECT_EQ(r.final_status, STATUS_EOF) << r.final_error;
  // Exactly two entries prove that the file element nested in finder made none, and the name check
  // below that neither decoy replaced "a". The signature's offset and size likewise must not be
  // taken for those of the digest.
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(text(archive_entry_pathname(r.entries[0].entry.get())), "a");
  EXPECT_EQ(archive_entry_mode(r.entries[0].entry.get()), AE_IFREG | 0600u);
  EXPECT_EQ(r.entries[0].data, "aaa");
  EXPECT_EQ(r.entries[1].data, "bbb");
}

// Hand-written tables of contents: the generator compresses them and builds
// the heap from the files given.
TEST_F(ReadXar, MalformedTablesOfContentsAreErrors) {
  struct toc_case {
    const char* toc;
    const char* message;  // the start of the error
  };
  // In turn: a missing closing tag at the very end, a mismatched tag, text that is not XML, and
  // nothing at all.
  const toc_case cases[] = {
      {"<xar><toc><file id='1'><name>a</name></file></toc>",
       "XML Parsing error: "},
      {"<xar><toc><file id='1'><name>a</nam></file></toc></xar>",
       "XML Parsing error: Opening and ending tag mismatch"},
      {"not xml at all", "XML Parsing error: "},
      {"", "XML Parsing error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toc);
    // The table is pasted into a JSON string without escaping, which is why the cases quote their
    // XML attributes with single quotes.
    const std::string desc =
        std::string(R"({"toc_checksum":"none","raw_toc":")") + c.toc +
        R"(","files":[]})";
    const read_result r = read_all(make_xar(desc));
    // In the first case the file element is complete before the error, yet no entry may appear:
    // the whole table has to parse before the first one is handed out.
    EXPECT_TRUE(r.entries.empty());
    EXPECT_EQ(r.final_status, STATUS_FATAL);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.final_error.rfind(c.message, 0), 0u) << r.final_error;
    // libxml2's own words follow, whole.
    EXPECT_GT(r.final_error.size(), std::strlen("XML Parsing error: ") + 4);
    // No case contains a percent sign, so one in the message would be a format directive that was
    // never filled in.
    EXPECT_EQ(r.final_error.find('%'), std::string::npos) << r.final_error;
  }
}

struct damage_case {
  // Also the key for damage_description, so renaming a case means changing the tests that ask for
  // it by name.
  const char* name;
  const char* description;
  // What is done to the bytes afterwards: cut at heap_base + cut_at (when
  // not 0), or the byte at heap_base + flip_at inverted (when not -1).
  int64_t cut_at;
  // Counted from the start of the heap, where the digest of the table of contents comes before the
  // file contents.
  int64_t flip_at;
  // With STATUS_FAILED here, read_all asks for no data, so data_status must be 0 in such a case.
  int header_status;  // of the damaged entry ("victim")
  int data_status;
  const char* message;
};

// The severity tells how far the damage reaches. A wrong digest is STATUS_FAILED, and later
// entries can follow; a wrong size, a broken stream or a missing end is STATUS_FATAL. In the last
// two cases the victim's bytes lie before those already read for "first", so its header fails
// because the reader would have to go back.
const damage_case damage_cases[] = {
    {"archived digest",
     R"({"files":[{"name":"victim","data":"abc","damage":["archived"]}]})", 0,
     -1, STATUS_OK, STATUS_FAILED, "Sumcheck error"},
    {"extracted digest of plain contents",
     R"({"files":[{"name":"victim","data":"abc","damage":["extracted"]}]})", 0,
     -1, STATUS_OK, STATUS_FAILED, "Sumcheck error"},
    {"extracted digest",
     R"({"files":[{"name":"victim","data_lines":[50,1],"encoding":"gzip","archived":"md5","damage":["extracted"]}]})",
     0, -1, STATUS_OK, STATUS_FAILED, "Sumcheck error"},
    {"size",
     R"({"files":[{"name":"victim","data_lines":[50,1],"encoding":"bzip2","damage":["size"]}]})",
     0, -1, STATUS_OK, STATUS_FATAL, "Decompressed size error"},
    {"compressed bytes",
     R"({"files":[{"name":"victim","data_lines":[50,1],"encoding":"xz"}]})", 0,
     60, STATUS_OK, STATUS_FATAL, "xz decompression failed(9)"},
    {"truncated contents",
     R"({"files":[{"name":"victim","data_lines":[50,1],"encoding":"gzip"}]})",
     100, -1, STATUS_OK, STATUS_FATAL, "Truncated archive file"},
    {"contents behind the previous ones",
     R"({"files":[{"name":"first","data":"11111"},{"name":"victim","data":"22222","damage":["offset-back"]},{"name":"last","data":"33333"}]})",
     0, -1, STATUS_FAILED, 0, "Cannot seek."},
    {"heap in reverse id order",
     R"({"heap_order":"reverse","files":[{"name":"first","data":"11111"},{"name":"victim","data":"22222"}]})",
     0, -1, STATUS_FAILED, 0, "Cannot seek."},
};

// The description of the damage case called `name`.
std::string damage_description(const std::string& name) {
  for (const auto& c : damage_cases)
    if (c.name == name) return c.description;
  // The failure is recorded and an empty JSON object returned, so that the generator still gets
  // input it can parse.
  ADD_FAILURE() << "no damage case " << name;
  return "{}";
}

TEST_F(ReadXar, DamagedContents) {
  for (const auto& c : damage_cases) {
    SCOPED_TRACE(c.name);
    std::string layout;
    std::string bytes = make_xar(c.description, &layout);
    const uint64_t heap = layout_number(layout, "heap_base");
    // The heap base varies with the size of the compressed table, so it is taken from the layout
    // line. For the truncated case the archive keeps its header, its table and 100 bytes of heap.
    if (c.cut_at != 0) bytes.resize(heap + c.cut_at);
    // XOR with a value other than 0 always changes the byte, whatever it was; a flip at offset 0
    // is possible because -1 means none.
    if (c.flip_at >= 0) bytes[heap + c.flip_at] ^= 0x55;
    const read_result r = read_all(bytes);
    const read_entry* v = find(r, "victim");
    // The victim must be found even when its header failed, so a failed header still has to carry
    // the path.
    ASSERT_NE(v, nullptr) << r.final_error;
    EXPECT_EQ(v->status, c.header_status) << v->error;
    EXPECT_EQ(v->data_status, c.data_status) << v->data_error;
    // The message is looked for where the case expects the error: at the data if the header was
    // good, otherwise at the header.
    EXPECT_EQ(c.header_status == STATUS_OK ? v->data_error : v->error,
              c.message);
  }
  // Past contents that cannot be reached, later ones still can.
  const read_result r = read_all(
      make_xar(damage_description("contents behind the previous ones")));
  // "last" lies beyond the current position, so it is reached by reading forward.
  const read_entry* last = find(r, "last");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->data, "33333");
  EXPECT_EQ(r.final_status, STATUS_EOF);
}

TEST_F(ReadXar, DamagedHeaderAndTableOfContents) {
  std::string layout;
  const std::string good =
      make_xar(R"({"files":[{"name":"a","data":"abc"}]})", &layout);
  const uint64_t heap = layout_number(layout, "heap_base");
  // A cut other than 0 selects truncation, and the byte position and value are then not used.
  struct header_case {
    const char* name;
    size_t at;         // byte to change; npos: cut the archive there
    unsigned char to;  // its new value
    size_t cut;
    const char* message;
  };
  const header_case cases[] = {
      {"TOC digest", heap, 0, 0, "Sumcheck error"},
      {"uncompressed TOC length", 23, 1, 0, "TOC uncompressed size error"},
      {"compressed TOC byte", 40, 0, 0, ""},
      {"cut inside the TOC", 0, 0, 60, "Truncated archive file"},
      {"cut before the TOC digest", 0, 0, heap + 5, "Truncated archive file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    // At the heap base the first digest byte is inverted. Elsewhere the byte is XORed with the
    // given value, or with 0x5a if that is 0. Byte 23 is the lowest byte of the big-endian
    // uncompressed length, so XOR with 1 makes the length wrong by exactly one.
    if (c.cut != 0) {
      bytes.resize(c.cut);
    } else if (c.at == heap) {
      bytes[c.at] ^= 0xff;
    } else {
      bytes[c.at] = static_cast<char>(bytes[c.at] ^ (c.to ? c.to : 0x5a));
    }
    const read_result r = read_all(bytes);
    // The digest is checked before any entry is handed out, so even damage behind a readable table
    // yields none.
    EXPECT_TRUE(r.entries.empty());
    EXPECT_EQ(r.final_status, STATUS_FATAL);
    // An empty message means that the wording is left open, since it depends on how the changed
    // byte upsets the decompressor; some text is still required below.
    if (*c.message != '\0') {
      EXPECT_EQ(r.final_error, c.message);
    }
    EXPECT_FALSE(r.final_error.empty());
  }
}

// Sizes and offsets far beyond the input give errors, not allocations.
TEST_F(ReadXar, HugeClaimedSizes) {
  struct huge_case {
    const char* data;
    const char* message;
  };
  // The first length is 2^64 - 1 and the first bad size 2^63, one more than a signed 64-bit number
  // holds; the last size does not fit in 64 bits at all. Lengths and offsets fail as truncation,
  // once the input runs out, while sizes are refused as numbers.
  const huge_case cases[] = {
      {"<length>18446744073709551615</length><offset>20</offset><size>3</size>",
       "Truncated"},
      {"<length>3</length><offset>999999999999999999</offset><size>3</size>",
       "Truncated"},
      {"<length>3</length><offset>20</offset><size>9223372036854775808</size>",
       "Invalid file size"},
      {"<length>3</length><offset>20</offset><size>99999999999999999999999</"
       "size>",
       "Invalid file size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const std::string toc =
        std::string(
            "<xar><toc><checksum style='sha1'><offset>0</offset>"
            "<size>20</size></checksum><file id='1'><data>") +
        c.data +
        "<encoding style='application/octet-stream'/></data><name>h</name>"
        "</file></toc></xar>";
    // Bytes "abc" at heap offset 20, after the digest.
    const std::string bytes =
        make_xar(R"({"raw_toc":")" + toc +
                 R"(","files":[{"name":"x","data":"abc","archived":"none"}]})");
    const read_result r = read_all(bytes);
    // The error may surface in any of three places: before the first entry, while reading the
    // data, or at the header. The first that applies is taken, and the cases fix only the wording,
    // not the place.
    const std::string error = r.entries.empty() ? r.final_error
                              : r.entries[0].data_error.empty()
                                  ? r.entries[0].error
                                  : r.entries[0].data_error;
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
  }
}

// An attribute the table claims to be larger than any file keeps is never
// decoded: memory stays bounded, the entry and its other attributes come.
TEST_F(ReadXar, HugeClaimedAttributesAreLeftOut) {
  const std::string ea =
      "<ea id='%d'><name>%s</name><offset>20</offset><size>%s</size>"
      "<length>3</length><encoding style='application/x-bzip2'/></ea>";
  // Fills the template with one attribute. The results stay below 200 characters, so the buffer
  // does not cut them.
  auto one = [&](int id, const char* name, const char* size) {
    char buf[512];
    std::snprintf(buf, sizeof buf, ea.c_str(), id, name, size);
    return std::string(buf);
  };
  // All three attributes point at the same three plain bytes. The first two call them bzip2, which
  // they are not, so an attempt to decode either would meet bad input. 2^64 - 1 also wraps to a
  // small number as soon as anything is added to it. user.small comes last, so the reader has to
  // carry on past both.
  const std::string toc =
      "<xar><toc><checksum style='sha1'><offset>0</offset><size>20</size>"
      "</checksum><file id='1'>" +
      one(0, "user.huge", "17000000") +
      one(1, "user.wraps", "18446744073709551615") +
      "<ea id='2'><name>user.small</name><offset>20</offset><size>3</size>"
      "<length>3</length><encoding style='application/octet-stream'/></ea>"
      "<name>h</name><type>file</type></file></toc></xar>";
  const std::string bytes =
      make_xar(R"({"raw_toc":")" + toc +
               R"(","files":[{"name":"x","data":"abc","archived":"none"}]})");
  const read_result r = read_all(bytes);
  ASSERT_EQ(r.entries.size(), 1u) << r.final_error;
  // A warning leaves the entry usable, and the loss is reported only through this status and its
  // message.
  EXPECT_EQ(r.entries[0].status, STATUS_WARN);
  EXPECT_EQ(r.entries[0].error,
            "Too many extended attributes; the rest are ignored");
  archive_entry* e = r.entries[0].entry.get();
  ASSERT_EQ(archive_entry_xattr_reset(e), 1);
  const char* name = nullptr;
  const void* value = nullptr;
  size_t size = 0;
  ASSERT_EQ(archive_entry_xattr_next(e, &name, &value, &size), STATUS_OK);
  EXPECT_EQ(text(name), "user.small");
  EXPECT_EQ(std::string(static_cast<const char*>(value), size), "abc");
}

TEST_F(ReadXar, OtherVersionsAndMagicAreNotXar) {
  const std::string good = make_xar(R"({"files":[{"name":"a","data":"abc"}]})");
  struct bid_case {
    size_t at;
    char value;
  };
  // Each case changes one field of the fixed header: the magic, the low byte of the header size,
  // that of the version, and that of the digest algorithm.
  for (const auto& c :
       {bid_case{0, 'X'}, bid_case{5, 29}, bid_case{7, 2}, bid_case{27, 3}}) {
    SCOPED_TRACE(c.at);
    std::string bytes = good;
    bytes[c.at] = c.value;
    // read_all enables xar alone, so once the xar reader declines, no other format can claim the
    // bytes and the first header call fails.
    const read_result r = read_all(bytes);
    EXPECT_EQ(r.final_status, STATUS_FATAL);
    EXPECT_EQ(r.final_error, "Unrecognized archive format");
  }
}

// The damaged archive must end the run cleanly: an error, exit status 1,
// the entries around the damage still listed or extracted.
TEST_F(ReadXar, StowelReportsUnreachableContentsAndGoesOn) {
  temp_dir dir;
  const std::string archive = dir.file("bad.xar");
  test_support::write_file(
      archive,
      make_xar(damage_description("contents behind the previous ones")));
  const auto list = run_command({test_support::stowel_path(), "-tf", archive});
  EXPECT_EQ(list.exit_status, 1) << list.err;
  // All three names are listed, the victim's too, because its header still carries the path
  // although its contents are out of reach.
  EXPECT_EQ(list.out, "first\nvictim\nlast\n");
  EXPECT_NE(list.err.find("stowel: Cannot seek.\n"), std::string::npos)
      << list.err;
  // The failed entry has to be handled as an ordinary error of the archive, not trip a check
  // inside the program.
  EXPECT_EQ(list.err.find("INTERNAL ERROR"), std::string::npos) << list.err;

  const std::string out = dir.file("out");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  const auto x =
      run_command({test_support::stowel_path(), "-xf", archive, "-C", out});
  EXPECT_EQ(x.exit_status, 1) << x.err;
  EXPECT_NE(x.err.find("Cannot seek."), std::string::npos) << x.err;
  EXPECT_EQ(test_support::read_file(out + "/first"), "11111");
  EXPECT_EQ(test_support::read_file(out + "/last"), "33333");
  // Not even an empty file may be left behind for the entry whose contents could not be read.
  EXPECT_FALSE(std::filesystem::exists(out + "/victim"));
}

TEST_F(ReadXar, StowelExtractsWhatTheGeneratorWrote) {
  temp_dir dir;
  const std::string archive = dir.file("t.xar");
  test_support::write_file(archive, make_xar(R"({"files":[
    {"name":"d","type":"directory","mode":"0755","children":[
      {"name":"z","data_lines":[300,1],"encoding":"gzip","mode":"0640"},
      {"name":"b","data_lines":[300,2],"encoding":"bzip2","mode":"0644"},
      {"name":"l","type":"symlink","link":"z"}]}]})"));
  const std::string out = dir.file("out");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  // The p asks for the stored modes, as in tar, so the check for 0640 below does not hang on the
  // umask of whoever runs the tests.
  const auto x =
      run_command({test_support::stowel_path(), "-xpf", archive, "-C", out});
  EXPECT_EQ(x.exit_status, 0) << x.err;
  EXPECT_TRUE(test_support::read_file(out + "/d/z") == text_lines(300, 1));
  EXPECT_TRUE(test_support::read_file(out + "/d/b") == text_lines(300, 2));
  struct stat st;
  ASSERT_EQ(stat((out + "/d/z").c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so an unexpected
  // one of these would fail too.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(std::filesystem::read_symlink(out + "/d/l").string(), "z");
}

// 7-Zip reads xar (plain, zlib and bzip2 contents): it must list the same
// names and sizes and find the digests right, or the generator is wrong.
TEST_F(ReadXar, SevenZipAgreesWithTheGenerator) {
  if (!have_program("7zz")) GTEST_SKIP() << "7zz is not installed";
  temp_dir dir;
  const std::string archive = dir.file("t.xar");
  const std::string bytes = make_xar(R"({"toc_checksum":"md5","files":[
    {"name":"d","type":"directory","mode":"0755","children":[
      {"name":"plain","data":"plain text\n"},
      {"name":"zlib","data_lines":[400,3],"encoding":"gzip","archived":"md5"},
      {"name":"bz","data_lines":[400,4],"encoding":"bzip2"}]}]})");
  test_support::write_file(archive, bytes);
  const auto t = run_command({"7zz", "t", archive});
  EXPECT_EQ(t.exit_status, 0) << t.out << t.err;
  EXPECT_NE(t.out.find("Everything is Ok"), std::string::npos) << t.out;

  // With -slt each item is printed as a block of "Key = value" lines, which the loop below picks
  // apart.
  const auto l = run_command({"7zz", "l", "-slt", archive});
  ASSERT_EQ(l.exit_status, 0) << l.err;
  std::vector<std::pair<std::string, std::string>> theirs;
  // The dashes separate the properties of the archive, which has a Path line of its own, from the
  // items. If they are missing, the search from npos finds nothing, the list stays empty and the
  // final comparison fails.
  size_t pos = l.out.find("----------");
  while ((pos = l.out.find("\nPath = ", pos)) != std::string::npos) {
    // Length of the newline and "Path = ", so pos now stands at the path itself.
    pos += 8;
    const std::string path = l.out.substr(pos, l.out.find('\n', pos) - pos);
    const size_t s = l.out.find("\nSize = ", pos);
    const size_t next = l.out.find("\nPath = ", pos);
    std::string size;
    // A Size line belongs to this item only if it comes before the next Path line. Otherwise the
    // size stays empty instead of being taken from the following item.
    if (s != std::string::npos && (next == std::string::npos || s < next)) {
      size = l.out.substr(s + 8, l.out.find('\n', s + 8) - s - 8);
    }
    // 7-Zip shows the table of contents as an item of its own, which the reader does not hand out.
    if (path != "[TOC].xml") theirs.emplace_back(path, size);
  }
  const read_result r = read_all(bytes);
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& e : r.entries) {
    const bool is_dir = archive_entry_filetype(e.entry.get()) ==
                        static_cast<unsigned>(AE_IFDIR);
    // A directory gets an empty size to match the listing, where it has none; a "0" would make the
    // lists differ.
    ours.emplace_back(
        text(archive_entry_pathname(e.entry.get())),
        is_dir ? "" : std::to_string(archive_entry_size(e.entry.get())));
    EXPECT_EQ(e.data_status, 0) << e.data_error;
  }
  // Sorted because the two programs need not list in the same order. Comparing whole vectors still
  // catches missing, extra and repeated items.
  std::sort(theirs.begin(), theirs.end());
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, theirs) << l.out;
}

}  // namespace
