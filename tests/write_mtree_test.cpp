// The mtree writer: exact lines for each kind of entry, keyword options,
// quoting, /set grouping, directory-only manifests, indenting, and
// checksums and digests against independent implementations.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

#include "test_support.h"

namespace {

using test_support::entry_ptr;
using test_support::memory_writer;

// Names follow the ids, each chosen on its own: uid 3 with gid 0 gives "user" and "wheel". The
// mtime of one second is what the manifests show as time=1.0, and a link count of 1 gets no nlink
// keyword.
entry_ptr entry(const std::string& path, mode_t mode, int64_t size = 0,
                uid_t uid = 0, gid_t gid = 0) {
  entry_ptr e = test_support::new_entry(path, mode, size);
  archive_entry_set_uid(e.get(), uid);
  archive_entry_set_gid(e.get(), gid);
  archive_entry_set_uname(e.get(), uid == 0 ? "root" : "user");
  archive_entry_set_gname(e.get(), gid == 0 ? "wheel" : "staff");
  archive_entry_set_mtime(e.get(), 1, 0);
  archive_entry_set_nlink(e.get(), 1);
  return e;
}

// Runs the items through a fresh writer and returns the text only after close(). The entries are
// borrowed, not consumed, so a test can write the same items again under other options. A null
// `options` leaves the default keywords in force.
std::string write(const std::vector<std::pair<entry_ptr, std::string>>& items,
                  const char* options = nullptr) {
  memory_writer w(archive_write_set_format_mtree, options);
  for (const auto& [e, data] : items)
    EXPECT_EQ(w.add(e.get(), data), STATUS_OK);
  EXPECT_EQ(w.close(), STATUS_OK);
  return w.bytes();
}

TEST(WriteMtree, DefaultKeywords) {
  std::vector<std::pair<entry_ptr, std::string>> items;
  items.emplace_back(entry("a", AE_IFREG | 0644, 3), "abc");
  EXPECT_EQ(write(items),
            "#mtree\n"
            "a gname=wheel uname=root time=1.0 mode=644 gid=0 uid=0 type=file "
            "size=3\n");
}

TEST(WriteMtree, EntryKinds) {
  std::vector<std::pair<entry_ptr, std::string>> items;
  items.emplace_back(entry("d", AE_IFDIR | 0755), "");
  auto link = entry("l", AE_IFLNK | 0777);
  archive_entry_set_symlink(link.get(), "to target");
  items.emplace_back(std::move(link), "");
  auto chr = entry("c", AE_IFCHR | 0600);
  archive_entry_set_rdevmajor(chr.get(), 4);
  archive_entry_set_rdevminor(chr.get(), 64);
  items.emplace_back(std::move(chr), "");
  auto blk = entry("b", AE_IFBLK | 0600);
  archive_entry_set_rdevmajor(blk.get(), 8);
  archive_entry_set_rdevminor(blk.get(), 1);
  items.emplace_back(std::move(blk), "");
  items.emplace_back(entry("f", AE_IFIFO | 0644), "");
  items.emplace_back(entry("s", AE_IFSOCK | 0755), "");
  // The only entry here with a link count above 1 and with flags, so the only line to carry nlink
  // and flags. Its time is set too, but !time keeps it out.
  auto linked = entry("h", AE_IFREG | 0600, 0, 5, 6);
  archive_entry_set_nlink(linked.get(), 2);
  archive_entry_set_mtime(linked.get(), 7, 900);
  archive_entry_copy_fflags_text(linked.get(), "nodump");
  items.emplace_back(std::move(linked), "");
  EXPECT_EQ(write(items, "!uname,!gname,!time"),
            "#mtree\n"
            "d mode=755 gid=0 uid=0 type=dir\n"
            "l mode=777 gid=0 uid=0 type=link link=to\\040target\n"
            "c mode=600 gid=0 uid=0 type=char device=native,4,64\n"
            "b mode=600 gid=0 uid=0 type=block device=native,8,1\n"
            "f mode=644 gid=0 uid=0 type=fifo\n"
            "s mode=755 gid=0 uid=0 type=socket\n"
            "h nlink=2 flags=nodump mode=600 gid=6 uid=5 type=file size=0\n");
  // Time with its nanoseconds as a plain count.
  std::vector<std::pair<entry_ptr, std::string>> timed;
  auto t = entry("t", AE_IFREG | 0644);
  // The fraction is not padded: 500 nanoseconds come out as .500, which here does not mean half a
  // second. "!all" clears the keyword set first, and "time" then adds back just the one.
  archive_entry_set_mtime(t.get(), 1234567890, 500);
  timed.emplace_back(std::move(t), "");
  EXPECT_EQ(write(timed, "!all,time"), "#mtree\nt time=1234567890.500\n");
}

TEST(WriteMtree, NamesAreQuoted) {
  std::vector<std::pair<entry_ptr, std::string>> items;
  // Each special byte becomes a backslash and three octal digits: the blank (32) is \040, the tab
  // (9) is \011. The two bytes of the UTF-8 character are quoted one by one, as \303 and \251.
  items.emplace_back(entry("a b=c#d\\e\tf\xc3\xa9", AE_IFREG | 0644), "");
  EXPECT_EQ(write(items, "!all,type"),
            "#mtree\na\\040b\\075c\\043d\\134e\\011f\\303\\251 type=file\n");
}

// The POSIX cksum values and the digests of the dependency for "abc" and
// for data fed in pieces.
TEST(WriteMtree, ChecksumsAndDigests) {
  std::vector<std::pair<entry_ptr, std::string>> items;
  items.emplace_back(entry("abc", AE_IFREG | 0644, 3), "abc");
  // The POSIX sum runs over the data and then over its length, so a wrong byte count would change
  // it even with the right bytes.
  EXPECT_EQ(write(items, "!all,cksum"), "#mtree\nabc cksum=1219131554\n");
  EXPECT_EQ(write(items, "!all,md5,rmd160,sha1,sha256,sha384,sha512"),
            "#mtree\nabc"
            " md5digest=900150983cd24fb0d6963f7d28e17f72"
            " rmd160digest=8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"
            " sha1digest=a9993e364706816aba3e25717850c26c9cd0d89d"
            " sha256digest=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb"
            "410ff61f20015ad"
            " sha384digest=cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a"
            "8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"
            " sha512digest=ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a"
            "9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a"
            "9ac94fa54ca49f\n");
}

// Digests cover the declared size however the data arrives: a second call
// past the size adds nothing.
TEST(WriteMtree, DigestsStopAtTheDeclaredSize) {
  // The keywords are given as sha256 then cksum but come out the other way round: the order in a
  // line is the writer's own, not that of the options.
  memory_writer w(archive_write_set_format_mtree, "!all,sha256,cksum");
  auto e = entry("x", AE_IFREG | 0644, 3);
  ASSERT_EQ(archive_write_header(w.handle(), e.get()), STATUS_OK);
  EXPECT_EQ(archive_write_data(w.handle(), "ab", 2), 2);
  // Two of the three declared bytes are used up, so just the 'c' of "cdef" is taken and the call
  // returns 1; the next call returns 0. What was digested is "abc", hence the same sums as in the
  // test above.
  EXPECT_EQ(archive_write_data(w.handle(), "cdef", 4), 1);
  EXPECT_EQ(archive_write_data(w.handle(), "g", 1), 0);
  ASSERT_EQ(w.close(), STATUS_OK);
  EXPECT_EQ(w.bytes(),
            "#mtree\nx cksum=1219131554 sha256digest=ba7816bf8f01cfea414140de5"
            "dae2223b00361a396177a9cb410ff61f20015ad\n");
}

TEST(WriteMtree, LargeDataInPiecesMatchesTheLibrary) {
  const std::string data = test_support::random_bytes(300000, 3);
  memory_writer w(archive_write_set_format_mtree, "!all,sha512");
  auto e = entry("big", AE_IFREG | 0644, static_cast<int64_t>(data.size()));
  ASSERT_EQ(archive_write_header(w.handle(), e.get()), STATUS_OK);
  // 300000 bytes make 29 pieces of 10240 and a last one of 3040, which std::min trims.
  for (size_t at = 0; at < data.size(); at += 10240)
    archive_write_data(w.handle(), data.data() + at,
                       std::min<size_t>(10240, data.size() - at));
  ASSERT_EQ(w.close(), STATUS_OK);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ASSERT_EQ(EVP_Digest(data.data(), data.size(), md, &n, EVP_sha512(), nullptr),
            1);
  EXPECT_EQ(w.bytes(),
            "#mtree\nbig sha512digest=" +
                test_support::hex(std::string(reinterpret_cast<char*>(md), n)) +
                "\n");
}

TEST(WriteMtree, UseSetGroupsTheDefaults) {
  std::vector<std::pair<entry_ptr, std::string>> items;
  items.emplace_back(entry("d/a", AE_IFREG | 0644, 0, 10, 20), "");
  items.emplace_back(entry("d/b", AE_IFREG | 0644, 0, 10, 20), "");
  items.emplace_back(entry("d/c", AE_IFREG | 0600, 0, 11, 20), "");
  items.emplace_back(entry("e/x", AE_IFREG | 0600, 0, 11, 20), "");
  // The first entry of d sets the defaults. d/c differs in uid and mode and states them on its own
  // line without changing the defaults. A changed uid brings uname with it, although both ids are
  // named "user". At e/x a new directory begins, and its /set line repeats only what differs from
  // the last one.
  EXPECT_EQ(write(items, "use-set,!time,!size"),
            "#mtree\n"
            "/set type=file uname=user uid=10 gname=staff gid=20 mode=644\n"
            "d/a\n"
            "d/b\n"
            "d/c uname=user mode=600 uid=11\n"
            "/set uname=user uid=11 mode=600\n"
            "e/x\n");
  // The reader takes the defaults back.
  test_support::temp_dir dir;
  test_support::in_directory in(dir.path());
  const auto r = test_support::read_archive(write(items, "use-set,!time"));
  ASSERT_EQ(r.entries.size(), 4u);
  // The line of d/b has no uid or mode, so both come from /set; the file type in the mode comes
  // from type=file there.
  EXPECT_EQ(r.entries[1].uid, 10u);
  EXPECT_EQ(r.entries[1].mode, AE_IFREG | 0644);
  EXPECT_EQ(r.entries[2].uid, 11u);
  EXPECT_EQ(r.entries[2].mode, AE_IFREG | 0600);
  // From the second /set line, which replaced uid 10 with 11.
  EXPECT_EQ(r.entries[3].uid, 11u);
}

// Flags are text here (no names are known, so both masks are 0): the
// defaults must not take every entry's flags for their own.
TEST(WriteMtree, UseSetComparesFlagTexts) {
  std::vector<std::pair<entry_ptr, std::string>> items;
  auto first = entry("d/a", AE_IFREG | 0644);
  archive_entry_copy_fflags_text(first.get(), "nodump");
  items.emplace_back(std::move(first), "");
  items.emplace_back(entry("d/b", AE_IFREG | 0644), "");
  auto third = entry("e/c", AE_IFREG | 0644);
  items.emplace_back(std::move(third), "");
  // e/c opens a new directory and has no flags, so there is no value to put in a /set line; /unset
  // withdraws the old default instead.
  EXPECT_EQ(write(items, "!all,flags,use-set"),
            "#mtree\n"
            "/set flags=nodump\n"
            "d/a\n"
            "d/b\n"
            "/unset flags\n"
            "e/c\n");
}

TEST(WriteMtree, DirOnly) {
  memory_writer w(archive_write_set_format_mtree, "dironly,use-set,!time");
  auto d = entry("top", AE_IFDIR | 0755);
  auto f = entry("top/file", AE_IFREG | 0644, 4);
  auto d2 = entry("top/sub", AE_IFDIR | 0700, 0, 3);
  EXPECT_EQ(w.add(d.get()), STATUS_OK);
  ASSERT_EQ(archive_write_header(w.handle(), f.get()), STATUS_OK);
  // Data for files is accepted and ignored.
  EXPECT_EQ(archive_write_data(w.handle(), "data", 4), 4);
  // The file gets no line at all. top/sub has another parent than top, yet no second /set line
  // appears: what differs from the defaults is written on the line itself, here the mode, uid 3
  // and with it the name "user".
  EXPECT_EQ(w.add(d2.get()), STATUS_OK);
  EXPECT_EQ(w.close(), STATUS_OK);
  EXPECT_EQ(w.bytes(),
            "#mtree\n"
            "/set type=dir uname=root uid=0 gname=wheel gid=0 mode=755\n"
            "top\n"
            "top/sub uname=user mode=700 uid=3\n");
}

TEST(WriteMtree, Indent) {
  std::vector<std::pair<entry_ptr, std::string>> items;
  items.emplace_back(entry("short", AE_IFREG | 0644, 3), "abc");
  items.emplace_back(entry("a_name_longer_than_fifteen", AE_IFREG | 0644, 3),
                     "abc");
  // The first piece, from gname to type=file, is exactly 62 characters, so size=3 has to start a
  // new one. The digest keyword is 13 + 64 = 77 characters; a single word is not split, so it gets
  // a line of its own and runs past column 80. "short" is padded to 16 columns, while the longer
  // name stands alone on its line.
  const std::string out = write(items, "indent,sha256");
  // Each piece is at most 62 characters: with the 16-column name and the
  // " \\" it ends in, a line fills 80 columns.
  EXPECT_EQ(
      out,
      "#mtree\n"
      "short           gname=wheel uname=root time=1.0 mode=644 gid=0 "
      "uid=0 type=file \\\n"
      "                size=3 \\\n"
      "                sha256digest=ba7816bf8f01cfea414140de5dae2223b00361a"
      "396177a9cb410ff61f20015ad\n"
      "a_name_longer_than_fifteen \\\n"
      "                gname=wheel uname=root time=1.0 mode=644 gid=0 "
      "uid=0 type=file \\\n"
      "                size=3 \\\n"
      "                sha256digest=ba7816bf8f01cfea414140de5dae2223b00361a"
      "396177a9cb410ff61f20015ad\n");
  // Our reader joins the pieces again.
  test_support::temp_dir dir;
  test_support::in_directory in(dir.path());
  const auto r = test_support::read_archive(out);
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[1].path, "a_name_longer_than_fifteen");
  EXPECT_EQ(r.entries[1].status, STATUS_OK) << r.entries[1].message;
  EXPECT_EQ(r.entries[1].size, 3);
}

TEST(WriteMtree, OptionsAndEmptyRuns) {
  archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_by_name(a, "mtree"), STATUS_OK);
  EXPECT_EQ(archive_format(a), FMT_MTREE);
  EXPECT_EQ(archive_write_set_format_options(a, "sha1digest,!nlink"),
            STATUS_OK);
  EXPECT_EQ(archive_write_set_format_options(a, "mtree:no-such-key"),
            STATUS_WARN);
  archive_write_finish(a);
  // No entries, no output at all, even through a blocking sink.
  memory_writer w(archive_write_set_format_mtree);
  // The "#mtree" line comes with the first entry, not with opening or closing.
  EXPECT_EQ(w.close(), STATUS_OK);
  EXPECT_EQ(w.bytes(), "");
}

}  // namespace
