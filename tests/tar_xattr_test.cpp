// Extended attributes and ACLs in tar archives: GNU tar's SCHILY.xattr and
// SCHILY.acl records beside our own, read at every read-ahead boundary;
// hostile names, counts and ACL texts; what our pax writer reads back; and
// the one warning of the formats that cannot hold them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

#include "test_support.h"

namespace {

using test_support::entry_ptr;
using test_support::memory_source;
using test_support::memory_writer;
using test_support::tar_member;
using test_support::tar_pax_record;

using attr_map = std::map<std::string, std::string>;

// An extended header with `records`, then an empty file "f".
std::string pax_archive(const std::string& records) {
  tar_member x;
  x.name = "PaxHeader/f";
  x.type = 'x';
  x.data = records;
  tar_member f;
  f.name = "f";
  return test_support::tar_archive({x, f});
}

struct read_one {
  int status = 0;
  std::string message;
  attr_map attrs;
  int attr_count = 0;
  std::string access;  // ACL texts, with ids
  std::string default_acl;
  mode_t mode = 0;
  std::string path;
  int next_status = 0;  // the header after it
};

std::string narrow(const wchar_t* w) {
  std::string out;
  for (; w != nullptr && *w != L'\0'; ++w) out += static_cast<char>(*w);
  return out;
}

read_one read_first(const std::string& tarball, size_t chunk = 0) {
  read_one r;
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  memory_source src(tarball, chunk);
  EXPECT_EQ(src.open(a), STATUS_OK);
  archive_entry* e = nullptr;
  r.status = archive_read_next_header(a, &e);
  r.message = archive_error_string(a) ? archive_error_string(a) : "";
  if (r.status >= STATUS_WARN) {
    r.path = archive_entry_pathname(e);
    r.mode = archive_entry_mode(e);
    r.attr_count = archive_entry_xattr_reset(e);
    const char* name;
    const void* value;
    size_t size;
    while (archive_entry_xattr_next(e, &name, &value, &size) == STATUS_OK)
      r.attrs[name] =
          std::string(static_cast<const char*>(value), value ? size : 0);
    r.access = narrow(
        archive_entry_acl_text_w(e, ACL_TYPE_ACCESS | ACL_STYLE_EXTRA_ID));
    r.default_acl = narrow(
        archive_entry_acl_text_w(e, ACL_TYPE_DEFAULT | ACL_STYLE_EXTRA_ID));
    r.next_status = archive_read_next_header(a, &e);
  }
  archive_read_finish(a);
  return r;
}

const std::string binary_value("\0\xff\n=\x01 x", 7);

// What GNU tar --xattrs --acls writes: the names escaped its way, values
// raw (NUL, newline and "=" included), ACL texts one entry a line.
TEST(TarXattr, GnuRecordsAtEveryReadAheadBoundary) {
  const std::string records =
      tar_pax_record(
          "SCHILY.acl.access",
          "user::rw-\nuser:4001:rwx\ngroup::r--\nmask::rwx\nother::r--\n") +
      tar_pax_record("SCHILY.acl.default",
                     "user::rwx\ngroup::r-x\nother::---\n") +
      tar_pax_record("SCHILY.xattr.user.bin", binary_value) +
      tar_pax_record("SCHILY.xattr.user.a%3Db%25c", "x%y") +
      tar_pax_record("SCHILY.xattr.security.capability",
                     std::string("\x01\0\0\x02\0\x20\0\0", 8));
  const attr_map expected = {
      {"user.bin", binary_value},
      {"user.a=b%c", "x%y"},
      {"security.capability", std::string("\x01\0\0\x02\0\x20\0\0", 8)}};
  for (const size_t chunk : {0, 1, 511, 512, 513}) {
    SCOPED_TRACE(chunk);
    const read_one r = read_first(pax_archive(records), chunk);
    ASSERT_EQ(r.status, STATUS_OK) << r.message;
    EXPECT_EQ(r.attrs, expected);
    EXPECT_EQ(r.access,
              "user::rw-,group::r--,other::r--,user:4001:rwx:4001,mask::rwx");
    EXPECT_EQ(r.default_acl, "user::rwx,group::r-x,other::---");
    EXPECT_EQ(r.next_status, STATUS_EOF);
  }
}

// Our writer stores each attribute in both forms; it is one attribute.
// Whichever comes first stands.
TEST(TarXattr, BothFormsGiveOneAttribute) {
  const read_one r =
      read_first(pax_archive(tar_pax_record("TESSERA.xattr.user.k", "aGVsbG8") +
                             tar_pax_record("SCHILY.xattr.user.k", "other") +
                             tar_pax_record("SCHILY.xattr.user.only", "gnu")));
  ASSERT_EQ(r.status, STATUS_OK) << r.message;
  EXPECT_EQ(r.attr_count, 2);
  EXPECT_EQ(r.attrs, (attr_map{{"user.k", "hello"}, {"user.only", "gnu"}}));
}

TEST(TarXattr, HostileNamesAndCounts) {
  // A NUL would cut the name short on the way to the disk.
  const struct {
    const char* label;
    std::string records;
  } bad_names[] = {
      {"escaped NUL", tar_pax_record("TESSERA.xattr.user.a%00b", "eA")},
      {"raw NUL",
       tar_pax_record(std::string("SCHILY.xattr.user.a\0b", 22), "x")},
  };
  for (const auto& c : bad_names) {
    SCOPED_TRACE(c.label);
    const read_one r = read_first(pax_archive(
        c.records + tar_pax_record("SCHILY.xattr.user.good", "kept")));
    EXPECT_EQ(r.status, STATUS_WARN);
    EXPECT_EQ(r.message, "Ignoring extended attribute with a malformed name");
    EXPECT_EQ(r.attrs, (attr_map{{"user.good", "kept"}}));
    EXPECT_EQ(r.path, "f");
    EXPECT_EQ(r.next_status, STATUS_EOF);
  }

  // More attributes than any file system keeps for one file: the first
  // ten thousand are kept, the rest dropped with one warning.
  std::string many;
  for (int i = 0; i < 10050; ++i)
    many += tar_pax_record("SCHILY.xattr.user." + std::to_string(i), "v");
  const read_one r = read_first(pax_archive(many));
  EXPECT_EQ(r.status, STATUS_WARN);
  EXPECT_EQ(r.message, "Too many extended attributes; the rest are ignored");
  EXPECT_EQ(r.attr_count, 10000);
  EXPECT_EQ(r.next_status, STATUS_EOF);
}

TEST(TarXattr, MalformedAclTextIsReported) {
  const struct {
    const char* label;
    std::string records;
    std::string message;
    std::string kept;  // the default ACL left by the items before the fault
  } cases[] = {
      {"bad permission", tar_pax_record("SCHILY.acl.access", "user:joe:rwz"),
       "Ignoring malformed ACL in SCHILY.acl.access", ""},
      // Items before the bad one stay.
      {"bad tag after a good item",
       tar_pax_record("SCHILY.acl.default", "user:7:r--,nobody::rwx"),
       "Ignoring malformed ACL in SCHILY.acl.default", "user:7:r--:7"},
      {"not UTF-8", tar_pax_record("SCHILY.acl.access", "user:\xff\xfe:rwx"),
       "Ignoring malformed ACL in SCHILY.acl.access", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const read_one r = read_first(pax_archive(c.records));
    EXPECT_EQ(r.status, STATUS_WARN);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.default_acl, c.kept);
    EXPECT_EQ(r.path, "f");
    EXPECT_EQ(r.next_status, STATUS_EOF);
  }

  // A megabyte of distinct named entries: read in bounded time and memory.
  std::string text = "user::rwx";
  for (int i = 0; text.size() < 900000; ++i)
    text += ",user:" + std::to_string(i) + ":rwx";
  const read_one big =
      read_first(pax_archive(tar_pax_record("SCHILY.acl.access", text)));
  EXPECT_EQ(big.status, STATUS_OK) << big.message;
  EXPECT_GT(big.access.size(), 800000u);
}

// Attributes and ACLs go through our pax writer and come back; ustar and
// cpio have no room for them and say so once per archive.
TEST(TarXattr, WritersKeepOrReportThem) {
  const auto sample = [](const char* path) {
    entry_ptr e = test_support::new_entry(path, AE_IFREG | 0640);
    archive_entry_xattr_add_entry(e.get(), "user.bin", binary_value.data(),
                                  binary_value.size());
    archive_entry_xattr_add_entry(e.get(), "user.a=b", "v", 1);
    archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 7, ACL_TAG_USER, 4001,
                                "someone");
    return e;
  };
  for (auto setter : {archive_write_set_format_pax,
                      archive_write_set_format_pax_restricted}) {
    memory_writer w(setter);
    entry_ptr e = sample("f");
    ASSERT_EQ(w.add(e.get()), STATUS_OK);
    ASSERT_EQ(w.close(), STATUS_OK);
    const read_one r = read_first(w.bytes());
    ASSERT_EQ(r.status, STATUS_OK) << r.message;
    EXPECT_EQ(r.attrs,
              (attr_map{{"user.bin", binary_value}, {"user.a=b", "v"}}));
    EXPECT_EQ(r.access,
              "user::rw-,group::r--,other::---,user:someone:rwx:4001");
  }

  const struct {
    int (*setter)(archive*);
    const char* message;
  } dropping[] = {
      {archive_write_set_format_ustar,
       "ustar format cannot store extended attributes or ACLs"},
      {archive_write_set_format_cpio,
       "cpio format cannot store extended attributes or ACLs"},
      {archive_write_set_format_cpio_newc,
       "cpio format cannot store extended attributes or ACLs"},
  };
  for (const auto& c : dropping) {
    SCOPED_TRACE(c.message);
    memory_writer w(c.setter);
    entry_ptr plain = test_support::new_entry("plain", AE_IFREG | 0644);
    EXPECT_EQ(w.add(plain.get()), STATUS_OK);
    entry_ptr first = sample("first");
    EXPECT_EQ(w.add(first.get()), STATUS_WARN);
    EXPECT_STREQ(archive_error_string(w.handle()), c.message);
    entry_ptr second = sample("second");
    EXPECT_EQ(w.add(second.get()), STATUS_OK);
    EXPECT_EQ(w.close(), STATUS_OK);
  }
}

}  // namespace
