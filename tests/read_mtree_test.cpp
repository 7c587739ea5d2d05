// The mtree reader: the line syntax (continuations, comments, escapes,
// /set and /unset), the keyword table with its warnings, relative and full
// paths, and what comes from the files on disk: missing attributes, data,
// "contents", hard links, optional entries and type mismatches. Each test
// runs in a scratch directory, where the manifest's names resolve.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

#include "test_support.h"

namespace {

using test_support::read_archive;
using test_support::read_entry;
using test_support::read_result;
using test_support::write_file;

void mtree_only(archive* a) { archive_read_support_format_mtree(a); }

class ReadMtree : public test_support::scratch_dir_test {
 protected:
  read_result read(const std::string& spec, size_t chunk = 0) {
    return read_archive("#mtree\n" + spec, chunk, mtree_only);
  }
  // The entries' paths, in order.
  static std::vector<std::string> paths(const read_result& r) {
    std::vector<std::string> out;
    for (const auto& e : r.entries) out.push_back(e.path);
    return out;
  }
};

TEST_F(ReadMtree, SetAndUnsetDefaults) {
  ASSERT_TRUE(write_file("a", "aaa"));
  ASSERT_TRUE(write_file("b", "bbb"));
  const read_result r = read(
      "/set type=file uid=4242 mode=0600\n"
      "a\n"
      "/unset uid\n"
      "b size=3 mode=0640\n");
  ASSERT_EQ(r.end_status, STATUS_EOF) << r.end_message;
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].status, STATUS_OK) << r.entries[0].message;
  EXPECT_EQ(r.entries[0].mode, AE_IFREG | 0600);
  EXPECT_EQ(r.entries[0].uid, 4242u);
  EXPECT_EQ(r.entries[0].data, "aaa");
  // Without the default the owner comes from the disk; the line's own mode
  // beats the default one.
  EXPECT_EQ(r.entries[1].uid, geteuid());
  EXPECT_EQ(r.entries[1].mode, AE_IFREG | 0640);
  EXPECT_EQ(r.entries[1].data, "bbb");
}

TEST_F(ReadMtree, RelativeNamesFollowTheCurrentDirectory) {
  const read_result r = read(
      "dir type=dir\n"
      "file1 type=file\n"
      "sub type=dir\n"
      "deep type=file\n"
      "..\n"
      "..\n"
      "file2 type=file\n"
      // Past the top stays at the top.
      "..\n"
      "..\n"
      "file3 type=file\n");
  EXPECT_EQ(paths(r),
            (std::vector<std::string>{"dir", "dir/file1", "dir/sub",
                                      "dir/sub/deep", "file2", "file3"}));
  EXPECT_EQ(r.end_status, STATUS_EOF);
}

TEST_F(ReadMtree, LaterLinesForAFullPathMerge) {
  const read_result r = read(
      "./x type=file mode=0644 uid=1\n"
      "./y type=file\n"
      "./x mode=0600\n"
      "./x gid=7\n");
  ASSERT_EQ(paths(r), (std::vector<std::string>{"./x", "./y"}));
  EXPECT_EQ(r.entries[0].mode, AE_IFREG | 0600);
  EXPECT_EQ(r.entries[0].uid, 1u);
  EXPECT_EQ(r.entries[0].gid, 7u);
}

TEST_F(ReadMtree, OptionalEntriesWithoutAFileAreSkipped) {
  ASSERT_TRUE(write_file("notdir", "a file, not a directory"));
  const read_result r = read(
      "gone type=file optional\n"
      "missing type=file size=12\n"
      "notdir type=dir optional\n");
  ASSERT_EQ(paths(r), (std::vector<std::string>{"missing"}));
  // Without the file the manifest is all there is: no data.
  EXPECT_EQ(r.entries[0].status, STATUS_OK);
  EXPECT_EQ(r.entries[0].size, 12);
  EXPECT_EQ(r.entries[0].data, "");
}

TEST_F(ReadMtree, OptionalEntryOfAnotherTypeIsSkipped) {
  ASSERT_TRUE(write_file("plain", "x"));
  // A skipped directory still holds the lines that follow it, so "..".
  const read_result r = read(
      "plain type=dir optional\n"
      "..\n"
      "plain type=link link=x\n");
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].path, "plain");
  EXPECT_EQ(r.entries[0].status, STATUS_WARN);
  EXPECT_EQ(r.entries[0].message,
            "mtree specification has different type for plain");
  EXPECT_EQ(r.entries[0].symlink, "x");
}

TEST_F(ReadMtree, KeywordValues) {
  const read_result r = read(
      "c1 type=char device=native,0x0,0x1\n"
      "c2 type=block device=8\n"
      "c3 type=char device=freebsd,010,12\n"
      "t1 type=file time=1234567890.000000500\n"
      "t2 type=file time=5.5\n"
      "t3 type=file time=-3\n"
      "sp\\040ace\\ttab\\\\x\\#\\q type=file\n"
      "esc\\012nl\\s type=file\n"
      "l type=link link=to\\040target\n"
      "o type=file uname=someone gname=staff uid=12 gid=34 nlink=3 "
      "flags=nodump\n"
      "s type=socket\n"
      "f type=fifo\n"
      "d type=dir mode=0750\n");
  ASSERT_EQ(r.entries.size(), 13u) << r.end_message;
  for (const auto& e : r.entries) EXPECT_EQ(e.status, STATUS_OK) << e.path;
  EXPECT_EQ(r.entries[0].mode & AE_IFMT, AE_IFCHR);
  EXPECT_EQ(r.entries[0].rdevmajor, 0u);
  EXPECT_EQ(r.entries[0].rdevminor, 1u);
  EXPECT_EQ(r.entries[1].mode & AE_IFMT, AE_IFBLK);
  EXPECT_EQ(makedev(r.entries[1].rdevmajor, r.entries[1].rdevminor), 8u);
  EXPECT_EQ(r.entries[2].rdevmajor, 8u);
  EXPECT_EQ(r.entries[2].rdevminor, 12u);
  EXPECT_EQ(r.entries[3].mtime, 1234567890);
  EXPECT_EQ(r.entries[3].mtime_nsec, 500);
  EXPECT_EQ(r.entries[4].mtime, 5);
  EXPECT_EQ(r.entries[4].mtime_nsec, 5);
  EXPECT_EQ(r.entries[5].mtime, -3);
  // Octal escapes, the C letters, and punctuation as NetBSD's mtree
  // escapes it; before another letter the backslash stays.
  EXPECT_EQ(r.entries[6].path, "sp ace\ttab\\x#\\q");
  EXPECT_EQ(r.entries[7].path, "esc\nnl ");
  EXPECT_EQ(r.entries[8].mode & AE_IFMT, AE_IFLNK);
  EXPECT_EQ(r.entries[8].symlink, "to target");
  EXPECT_EQ(r.entries[9].uname, "someone");
  EXPECT_EQ(r.entries[9].gname, "staff");
  EXPECT_EQ(r.entries[9].uid, 12u);
  EXPECT_EQ(r.entries[9].gid, 34u);
  EXPECT_EQ(r.entries[9].nlink, 3u);
  EXPECT_EQ(r.entries[9].fflags, "nodump");
  EXPECT_EQ(r.entries[10].mode & AE_IFMT, AE_IFSOCK);
  EXPECT_EQ(r.entries[11].mode & AE_IFMT, AE_IFIFO);
  EXPECT_EQ(r.entries[12].mode, AE_IFDIR | 0750);
}

// Keyword problems are warnings; the rest of the line still applies.
TEST_F(ReadMtree, KeywordWarnings) {
  struct warning_case {
    const char* line;
    const char* message;
  };
  const warning_case cases[] = {
      {"w type=file colour=blue uid=5", "Unrecognized key colour=blue"},
      {"w type=file frobnicate uid=5",
       "Malformed attribute \"frobnicate\" (102)"},
      {"w type=file mode=u+x uid=5", "Symbolic mode \"u+x\" unsupported"},
      {"w type=door uid=5", "Unrecognized file type \"door\""},
      {"w type=char device=1,2 uid=5", "Malformed device attribute"},
      {"w uid=5", "Missing type keyword in mtree specification"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const read_result r = read(std::string(c.line) + "\n");
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].status, STATUS_WARN);
    EXPECT_EQ(r.entries[0].message, c.message);
    EXPECT_EQ(r.entries[0].uid, 5u);
  }
}

TEST_F(ReadMtree, RepeatedKeyCountsItsLastTime) {
  const read_result r = read("x type=file mode=u+x mode=0600\n");
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].status, STATUS_OK) << r.entries[0].message;
  EXPECT_EQ(r.entries[0].mode, AE_IFREG | 0600);
}

TEST_F(ReadMtree, FatalLines) {
  struct fatal_case {
    std::string spec;
    int number;
    const char* message;
  };
  const fatal_case cases[] = {
      {"a type=file\n/bogus x\n", ERR_BAD_FORMAT, "Can't parse line 3"},
      {"/set\n", ERR_BAD_FORMAT, "Can't parse line 2"},
      {"/unset uid=0\n", ERR_GENERIC, "/unset shall not contain `='"},
      // A line that never ends stops at the limit, not at the memory.
      {"a type=file " + std::string(70000, 'x') + "\n", ERR_BAD_FORMAT,
       "Line too long"},
      {"a " + std::string(70000, ' '), ERR_BAD_FORMAT, "Line too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    for (size_t chunk : {size_t{0}, size_t{100}}) {
      archive* a = archive_read_new();
      archive_read_support_format_mtree(a);
      test_support::memory_source src("#mtree\n" + c.spec, chunk);
      ASSERT_EQ(src.open(a), STATUS_OK);
      archive_entry* e = nullptr;
      EXPECT_EQ(archive_read_next_header(a, &e), STATUS_FATAL);
      EXPECT_EQ(archive_errno(a), c.number);
      EXPECT_STREQ(archive_error_string(a), c.message);
      archive_read_finish(a);
    }
  }
}

// The writer's lines are longer than 255 bytes whenever a path is long; the
// reader takes them.
TEST_F(ReadMtree, LongLinesAreRead) {
  const std::string name(300, 'n');
  const read_result r = read(name + " type=file uid=3\n");
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].path, name);
  EXPECT_EQ(r.entries[0].uid, 3u);
}

TEST_F(ReadMtree, ContinuationsAndComments) {
  const read_result r = read(
      "# a comment \\\n"
      "   \t\n"
      "a \\\n"
      "    type=file \\\n"
      "    uid=9\n"
      "\r\n"
      "b type=file # trailing \\\n"
      "c type=file uid=\\\\8\n"
      "last type=file uid=2");
  ASSERT_EQ(paths(r), (std::vector<std::string>{"a", "b", "c", "last"}));
  EXPECT_EQ(r.entries[0].uid, 9u);
  EXPECT_EQ(r.entries[0].status, STATUS_OK);
  // After "#" no continuation: "c" is a line of its own (the comment words
  // are keywords without values).
  EXPECT_EQ(r.entries[1].status, STATUS_WARN);
  // A last line without its newline is still a line.
  EXPECT_EQ(r.entries[3].uid, 2u);
}

TEST_F(ReadMtree, ChunkSizesGiveTheSameEntries) {
  std::string spec = "/set type=file mode=0644\n";
  for (int i = 0; i < 50; ++i)
    spec += "entry\\040" + std::to_string(i) + " uid=" + std::to_string(i) +
            " \\\n  gid=1\n";
  const read_result whole = read(spec, 0);
  ASSERT_EQ(whole.entries.size(), 50u);
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}}) {
    SCOPED_TRACE(chunk);
    const read_result r = read(spec, chunk);
    ASSERT_EQ(r.entries.size(), 50u);
    for (size_t i = 0; i < 50; ++i) {
      EXPECT_EQ(r.entries[i].path, whole.entries[i].path);
      EXPECT_EQ(r.entries[i].uid, i);
      EXPECT_EQ(r.entries[i].gid, 1u);
    }
  }
}

TEST_F(ReadMtree, DataAndAttributesFromDisk) {
  const std::string big = test_support::random_bytes(200000, 7);
  ASSERT_TRUE(write_file("big", big, 0640));
  ASSERT_TRUE(write_file("source", "from contents"));
  const timespec t[2] = {{1000000000, 250}, {1000000000, 250}};
  ASSERT_EQ(utimensat(AT_FDCWD, "big", t, 0), 0);
  ASSERT_EQ(mkdir("d", 0711), 0);
  ASSERT_EQ(symlink("big", "ln"), 0);
  const read_result r = read(
      "big type=file size=5\n"
      "other type=file contents=sou\\162ce\n"
      "d type=dir\n"
      "..\n"
      "ln type=link\n");
  ASSERT_EQ(r.entries.size(), 4u) << r.end_message;
  for (const auto& e : r.entries) {
    EXPECT_EQ(e.status, STATUS_OK) << e.path << ": " << e.message;
    EXPECT_EQ(e.data_status, 0) << e.path << ": " << e.message;
  }
  // The size on disk wins over the manifest's.
  EXPECT_EQ(r.entries[0].size, 200000);
  EXPECT_EQ(r.entries[0].data, big);
  EXPECT_EQ(r.entries[0].mode, AE_IFREG | 0640);
  EXPECT_EQ(r.entries[0].mtime, 1000000000);
  EXPECT_EQ(r.entries[0].mtime_nsec, 250);
  EXPECT_EQ(r.entries[1].path, "other");
  EXPECT_EQ(r.entries[1].data, "from contents");
  // A directory is examined, never read from.
  EXPECT_EQ(r.entries[2].mode, AE_IFDIR | 0711);
  EXPECT_EQ(r.entries[2].data, "");
  EXPECT_EQ(r.entries[3].mode & AE_IFMT, AE_IFLNK);
}

TEST_F(ReadMtree, UnopenableFilesAreWarnings) {
  const read_result r = read(
      "a type=file contents=no/such/file\n"
      "b type=file\n");
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].status, STATUS_WARN);
  EXPECT_EQ(r.entries[0].message, "Can't open no/such/file");
  EXPECT_EQ(r.entries[0].data, "");
  // A missing file of its own name is no error: the manifest stands.
  EXPECT_EQ(r.entries[1].status, STATUS_OK);
}

TEST_F(ReadMtree, FifoNamedAsAFileDoesNotBlock) {
  ASSERT_EQ(mkfifo("pipe", 0644), 0);
  const read_result r = read("pipe type=file\n");
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].status, STATUS_WARN);
  EXPECT_EQ(r.entries[0].message,
            "mtree specification has different type for pipe");
  EXPECT_EQ(r.entries[0].data, "");
}

TEST_F(ReadMtree, HardLinksNameTheFirstPath) {
  ASSERT_TRUE(write_file("first", "shared"));
  ASSERT_EQ(link("first", "second"), 0);
  const read_result r = read(
      "first type=file\n"
      "second type=file\n");
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].hardlink, "");
  EXPECT_EQ(r.entries[1].hardlink, "first");
  // Mtree links keep their size and data.
  EXPECT_EQ(r.entries[1].size, 6);
  EXPECT_EQ(r.entries[1].data, "shared");
}

TEST_F(ReadMtree, SkippingDataClosesTheFile) {
  ASSERT_TRUE(write_file("a", std::string(100000, 'a')));
  ASSERT_TRUE(write_file("b", "b"));
  archive* a = archive_read_new();
  archive_read_support_format_mtree(a);
  test_support::memory_source src("#mtree\na type=file\nb type=file\n");
  ASSERT_EQ(src.open(a), STATUS_OK);
  archive_entry* e = nullptr;
  ASSERT_EQ(archive_read_next_header(a, &e), STATUS_OK);
  EXPECT_EQ(archive_format(a), FMT_MTREE);
  EXPECT_STREQ(archive_format_name(a), "mtree");
  ASSERT_EQ(archive_read_next_header(a, &e), STATUS_OK);
  char buf[8];
  EXPECT_EQ(archive_read_data(a, buf, sizeof buf), 1);
  EXPECT_EQ(archive_read_next_header(a, &e), STATUS_EOF);
  archive_read_finish(a);
}

TEST_F(ReadMtree, BidsOnTheSignature) {
  EXPECT_EQ(read_archive("#mtree\n", 0).format, FMT_MTREE);
  const read_result other = read_archive("#mtre\nx type=file\n", 0);
  EXPECT_EQ(other.end_message, "Unrecognized archive format");
  EXPECT_EQ(read_archive("#mtree\n", 0).end_status, STATUS_EOF);
}

}  // namespace
