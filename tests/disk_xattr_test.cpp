// Extended attributes and POSIX ACLs on disk: the kernel's ACL values read
// and written by our own layer (checked against setfacl and getfacl), the
// disk reader filling them in when asked, and the disk writer restoring
// them (on the object itself, directories after their mode, with one
// warning per entry for what the system refuses).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_disk_acl.h"
#include "archive_entry_private.h"
#include "test_support.h"

using namespace tessera;

namespace {

using test_support::entry_ptr;
using test_support::have_program;
using test_support::new_entry;
using test_support::run_command;
using test_support::write_file;

using disk_ptr = test_support::write_handle_ptr;
using reader_ptr = test_support::read_handle_ptr;
using attr_map = std::map<std::string, std::string>;

bool is_root() { return geteuid() == 0; }

// Every attribute of `path` (the object itself), ACLs included.
attr_map attrs_of(const std::string& path) {
  attr_map out;
  char names[65536];
  const ssize_t n = llistxattr(path.c_str(), names, sizeof names);
  if (n < 0) return out;
  for (ssize_t at = 0; at < n;) {
    const char* name = names + at;
    at += static_cast<ssize_t>(std::strlen(name)) + 1;
    char value[65536];
    const ssize_t v = lgetxattr(path.c_str(), name, value, sizeof value);
    if (v >= 0) out[name] = std::string(value, static_cast<size_t>(v));
  }
  return out;
}

void set_attr(const std::string& path, const std::string& name,
              const std::string& value) {
  ASSERT_EQ(
      lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0)
      << name << " on " << path << ": " << std::strerror(errno);
}

// getfacl's view, numeric and without the header: what the kernel holds.
std::string getfacl(const std::string& path) {
  const auto r = run_command({"getfacl", "-cnp", path});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return r.out;
}

void setfacl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"setfacl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = run_command(argv);
  ASSERT_EQ(r.exit_status, 0) << r.err;
}

std::string acl_text(archive_entry* e, int type) {
  const wchar_t* w = archive_entry_acl_text_w(e, type | ACL_STYLE_EXTRA_ID);
  if (w == nullptr) return {};
  std::string out;
  for (; *w != L'\0'; ++w) out += static_cast<char>(*w);
  return out;
}

uid_t uid_of(const char* name) {
  const passwd* p = getpwnam(name);
  return p != nullptr ? p->pw_uid : static_cast<uid_t>(-1);
}
gid_t gid_of(const char* name) {
  const group* g = getgrnam(name);
  return g != nullptr ? g->gr_gid : static_cast<gid_t>(-1);
}

struct restore_result {
  int header = 0;
  int finish = 0;
  std::string message;  // after finish
  int error = 0;
};

restore_result restore(archive* d, archive_entry* e, std::string_view data) {
  restore_result r;
  r.header = archive_write_header(d, e);
  if (r.header >= STATUS_WARN && !data.empty()) {
    EXPECT_EQ(archive_write_data(d, data.data(), data.size()),
              static_cast<ssize_t>(data.size()));
  }
  r.finish = archive_write_finish_entry(d);
  r.message = archive_error_string(d);
  r.error = archive_errno(d);
  return r;
}

disk_ptr make_disk(int options) {
  disk_ptr d(archive_write_disk_new());
  archive_write_disk_set_options(d.get(), options);
  archive_write_disk_set_standard_lookup(d.get());
  return d;
}

// Runs each test in a scratch directory, skipped where the file system
// there keeps no user attributes or no ACLs.
class DiskXattr : public test_support::scratch_dir_test {
 protected:
  void SetUp() override {
    scratch_dir_test::SetUp();
    ASSERT_TRUE(write_file("probe", ""));
    if (lsetxattr("probe", "user.probe", "1", 1, 0) != 0)
      GTEST_SKIP() << "the scratch file system keeps no user attributes: "
                   << std::strerror(errno);
    const std::string acl(
        "\x02\0\0\0\x01\0\x06\0\xff\xff\xff\xff"
        "\x04\0\x04\0\xff\xff\xff\xff"
        "\x20\0\x04\0\xff\xff\xff\xff",
        28);
    has_acls_ = lsetxattr("probe", "system.posix_acl_access", acl.data(),
                          acl.size(), 0) == 0;
    unlink("probe");
  }
  void need_acls() {
    if (!has_acls_) GTEST_SKIP() << "the scratch file system keeps no ACLs";
    if (!have_program("setfacl") || !have_program("getfacl"))
      GTEST_SKIP() << "setfacl/getfacl (package acl) not installed";
  }
  bool has_acls_ = false;
};

TEST_F(DiskXattr, KernelAclValuesDecodeAsGetfaclShowsThem) {
  need_acls();
  const uid_t nobody = uid_of("nobody");
  const gid_t daemon_gid = gid_of("daemon");
  if (nobody == static_cast<uid_t>(-1) || daemon_gid == static_cast<gid_t>(-1))
    GTEST_SKIP() << "no user nobody or group daemon";
  ASSERT_TRUE(write_file("f", "x", 0640));
  setfacl({"-m", "u:nobody:rwx,g:daemon:r-x,m::rwx", "f"});
  ASSERT_EQ(mkdir("d", 0755), 0);
  setfacl({"-d", "-m", "u:nobody:r-x", "d"});

  const attr_map f = attrs_of("f");
  ASSERT_EQ(f.count("system.posix_acl_access"), 1u);
  entry_ptr e = new_entry("f", S_IFREG | 0640);
  const std::string& v = f.at("system.posix_acl_access");
  ASSERT_TRUE(__archive_posix_acl_decode(
      e.get(), ACL_TYPE_ACCESS,
      {reinterpret_cast<const unsigned char*>(v.data()), v.size()}, nullptr,
      nullptr));
  // The owner, group and other entries folded into the mode; the group
  // class's real bits are the group entry, not the mask.
  EXPECT_EQ(archive_entry_mode(e.get()) & 0777, 0640u);
  EXPECT_EQ(acl_text(e.get(), ACL_TYPE_ACCESS),
            "user::rw-,group::r--,other::---,user:" + std::to_string(nobody) +
                ":rwx,group:" + std::to_string(daemon_gid) + ":r-x,mask::rwx");

  const attr_map d = attrs_of("d");
  ASSERT_EQ(d.count("system.posix_acl_default"), 1u);
  const std::string& dv = d.at("system.posix_acl_default");
  entry_ptr de = new_entry("d", S_IFDIR | 0755);
  ASSERT_TRUE(__archive_posix_acl_decode(
      de.get(), ACL_TYPE_DEFAULT,
      {reinterpret_cast<const unsigned char*>(dv.data()), dv.size()}, nullptr,
      nullptr));
  EXPECT_EQ(acl_text(de.get(), ACL_TYPE_DEFAULT),
            "user::rwx,user:" + std::to_string(nobody) +
                ":r-x,group::r-x,mask::r-x,other::r-x");
}

TEST_F(DiskXattr, MalformedKernelAclValuesAddNothing) {
  const struct {
    const char* label;
    std::string value;
  } cases[] = {
      {"empty", std::string()},
      {"short header", std::string("\x02\0\0", 3)},
      {"version 1", std::string("\x01\0\0\0", 4)},
      {"cut record", std::string("\x02\0\0\0\x01\0\x06\0\xff\xff\xff", 11)},
      {"unknown tag", std::string("\x02\0\0\0\x01\0\x06\0\xff\xff\xff\xff"
                                  "\x40\0\x06\0\xff\xff\xff\xff",
                                  20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    entry_ptr e = new_entry("f", S_IFREG | 0777);
    EXPECT_FALSE(__archive_posix_acl_decode(
        e.get(), ACL_TYPE_ACCESS,
        {reinterpret_cast<const unsigned char*>(c.value.data()),
         c.value.size()},
        nullptr, nullptr));
    EXPECT_EQ(archive_entry_mode(e.get()) & 0777, 0777u);
    EXPECT_EQ(archive_entry_acl_count(e.get(), ACL_TYPE_ACCESS), 0);
  }
}

// Items in any order, no mask: the kernel gets them sorted with the mask
// setfacl would compute, so both files end with the same ACL.
TEST_F(DiskXattr, EncodedAclsAreWhatSetfaclMakes) {
  need_acls();
  entry_ptr e = new_entry("f", S_IFREG | 0640);
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 5, ACL_TAG_GROUP, 7,
                              nullptr);
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 7, ACL_TAG_USER, 4001,
                              nullptr);
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 2, ACL_TAG_USER, 3001,
                              nullptr);
  archive_string value, which;
  ASSERT_EQ(__archive_posix_acl_encode(e.get(), ACL_TYPE_ACCESS, 0640, nullptr,
                                       nullptr, &value, &which),
            acl_encode_result::ok);
  ASSERT_TRUE(write_file("ours", "", 0640));
  set_attr("ours", "system.posix_acl_access", std::string(value.view()));
  ASSERT_TRUE(write_file("theirs", "", 0640));
  setfacl({"-m", "g:7:r-x,u:4001:rwx,u:3001:-w-", "theirs"});
  EXPECT_EQ(getfacl("ours"), getfacl("theirs"));

  // A default ACL of named items alone gets its owner, group and other
  // entries from the mode, as setfacl -d gives them from the access ACL.
  entry_ptr d = new_entry("d", S_IFDIR | 0750);
  archive_entry_acl_add_entry(d.get(), ACL_TYPE_DEFAULT, 5, ACL_TAG_USER, 3001,
                              nullptr);
  ASSERT_EQ(__archive_posix_acl_encode(d.get(), ACL_TYPE_DEFAULT, 0750, nullptr,
                                       nullptr, &value, &which),
            acl_encode_result::ok);
  ASSERT_EQ(mkdir("dours", 0750), 0);
  set_attr("dours", "system.posix_acl_default", std::string(value.view()));
  ASSERT_EQ(mkdir("dtheirs", 0750), 0);
  setfacl({"-d", "-m", "u:3001:r-x", "dtheirs"});
  EXPECT_EQ(getfacl("dours"), getfacl("dtheirs"));

  // Nothing of the type: nothing to set. A named item without name or id:
  // nothing to set it from.
  EXPECT_EQ(__archive_posix_acl_encode(d.get(), ACL_TYPE_ACCESS, 0750, nullptr,
                                       nullptr, &value, &which),
            acl_encode_result::empty);
  archive_entry_acl_add_entry(d.get(), ACL_TYPE_DEFAULT, 5, ACL_TAG_GROUP, -1,
                              nullptr);
  EXPECT_EQ(__archive_posix_acl_encode(d.get(), ACL_TYPE_DEFAULT, 0750, nullptr,
                                       nullptr, &value, &which),
            acl_encode_result::unresolved);
  EXPECT_EQ(which.view(), "-1");
}

TEST_F(DiskXattr, ReaderAddsAttributesAndAclsOnlyWhenAsked) {
  ASSERT_TRUE(write_file("f", "data", 0644));
  set_attr("f", "user.text", "hello");
  set_attr("f", "user.binary", std::string("\0\xff\n=", 4));
  set_attr("f", "user.empty", "");
  bool with_acl = false;
  if (has_acls_ && have_program("setfacl")) {
    setfacl({"-m", "u:4001:r--", "f"});
    with_acl = true;
  }

  reader_ptr r(archive_read_disk_new());
  entry_ptr plain = new_entry("f", 0);
  ASSERT_EQ(
      archive_read_disk_entry_from_file(r.get(), plain.get(), -1, nullptr),
      STATUS_OK);
  EXPECT_EQ(archive_entry_xattr_count(plain.get()), 0);
  EXPECT_EQ(archive_entry_acl_count(plain.get(), ACL_TYPE_ACCESS), 0);

  archive_read_disk_set_options(r.get(), READ_DISK_XATTRS | READ_DISK_ACLS);
  entry_ptr e = new_entry("f", 0);
  ASSERT_EQ(archive_read_disk_entry_from_file(r.get(), e.get(), -1, nullptr),
            STATUS_OK)
      << archive_error_string(r.get());
  attr_map got;
  const char* name;
  const void* value;
  size_t size;
  archive_entry_xattr_reset(e.get());
  while (archive_entry_xattr_next(e.get(), &name, &value, &size) == STATUS_OK)
    got[name] = std::string(static_cast<const char*>(value), value ? size : 0);
  // The ACL's own attribute is not among them: it became the ACL items.
  const attr_map expected = {{"user.text", "hello"},
                             {"user.binary", std::string("\0\xff\n=", 4)},
                             {"user.empty", ""}};
  EXPECT_EQ(got, expected);
  if (with_acl) {
    EXPECT_EQ(acl_text(e.get(), ACL_TYPE_ACCESS),
              "user::rw-,group::r--,other::r--,user:4001:r--,mask::r--");
  }

  // Through a descriptor, and for a link: a link described as a link has
  // the attributes of its own (none here), followed it has its target's.
  const int fd = open("f", O_RDONLY);
  ASSERT_GE(fd, 0);
  entry_ptr via_fd = new_entry("f", 0);
  EXPECT_EQ(
      archive_read_disk_entry_from_file(r.get(), via_fd.get(), fd, nullptr),
      STATUS_OK);
  close(fd);
  EXPECT_EQ(archive_entry_xattr_count(via_fd.get()), 3);
  ASSERT_EQ(symlink("f", "link"), 0);
  entry_ptr link = new_entry("link", 0);
  EXPECT_EQ(archive_read_disk_entry_from_file(r.get(), link.get(), -1, nullptr),
            STATUS_OK);
  EXPECT_EQ(archive_entry_xattr_count(link.get()), 0);
  EXPECT_EQ(archive_entry_acl_count(link.get(), ACL_TYPE_ACCESS), 0);
  archive_read_disk_set_symlink_logical(r.get());
  entry_ptr followed = new_entry("link", 0);
  EXPECT_EQ(
      archive_read_disk_entry_from_file(r.get(), followed.get(), -1, nullptr),
      STATUS_OK);
  EXPECT_EQ(archive_entry_xattr_count(followed.get()), 3);
}

TEST_F(DiskXattr, ReaderNamesTheFileWhoseAttributesItCannotRead) {
  ASSERT_TRUE(write_file("f", "data", 0644));
  reader_ptr r(archive_read_disk_new());
  archive_read_disk_set_options(r.get(), READ_DISK_XATTRS);
  // A status record for a file that is not there: the entry is filled from
  // it, the attributes cannot be listed.
  struct stat st;
  ASSERT_EQ(lstat("f", &st), 0);
  entry_ptr e = new_entry("gone", 0);
  EXPECT_EQ(archive_read_disk_entry_from_file(r.get(), e.get(), -1, &st),
            STATUS_WARN);
  EXPECT_STREQ(archive_error_string(r.get()),
               "gone: Couldn't list extended attributes");
  EXPECT_EQ(archive_errno(r.get()), ENOENT);
  EXPECT_EQ(archive_entry_size(e.get()), 4);
}

TEST_F(DiskXattr, WriterRestoresAttributesAndAcls) {
  disk_ptr d = make_disk(DISK_RESTORE_XATTRS | DISK_RESTORE_ACLS |
                         DISK_RESTORE_PERMS | DISK_RESTORE_TIMES);
  entry_ptr e = new_entry("f", S_IFREG | 0640, 4);
  archive_entry_set_mtime(e.get(), 1000000000, 0);
  archive_entry_xattr_add_entry(e.get(), "user.text", "hello", 5);
  archive_entry_xattr_add_entry(e.get(), "user.binary", "\0\xff\n=", 4);
  archive_entry_xattr_add_entry(e.get(), "user.empty", nullptr, 0);
  if (has_acls_)
    archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 7, ACL_TAG_USER, 4001,
                                nullptr);
  const restore_result r = restore(d.get(), e.get(), "data");
  EXPECT_EQ(r.header, STATUS_OK);
  EXPECT_EQ(r.finish, STATUS_OK) << r.message;
  attr_map got = attrs_of("f");
  EXPECT_EQ(got["user.text"], "hello");
  EXPECT_EQ(got["user.binary"], std::string("\0\xff\n=", 4));
  EXPECT_EQ(got.count("user.empty"), 1u);
  EXPECT_EQ(got["user.empty"], "");
  struct stat st;
  ASSERT_EQ(stat("f", &st), 0);
  // Attributes went on before the times, which they would otherwise touch.
  EXPECT_EQ(st.st_mtime, 1000000000);
  if (has_acls_ && have_program("getfacl")) {
    EXPECT_EQ(
        getfacl("f"),
        "user::rw-\nuser:4001:rwx\ngroup::r--\nmask::rwx\nother::---\n\n");
    // The mask is what the mode's group bits show now.
    EXPECT_EQ(st.st_mode & 0777, 0670u);
  }

  // Without the option bits nothing is restored.
  disk_ptr plain = make_disk(DISK_RESTORE_PERMS);
  entry_ptr g = new_entry("g", S_IFREG | 0640);
  archive_entry_xattr_add_entry(g.get(), "user.text", "hello", 5);
  archive_entry_acl_add_entry(g.get(), ACL_TYPE_ACCESS, 7, ACL_TAG_USER, 4001,
                              nullptr);
  EXPECT_EQ(restore(plain.get(), g.get(), {}).finish, STATUS_OK);
  EXPECT_TRUE(attrs_of("g").empty());
}

// A directory's mode is set at close, which would rewrite its ACL's mask:
// the ACL is set again after it. Its default ACL comes at close as well, so
// that a file restored into it without an ACL does not inherit one.
TEST_F(DiskXattr, DirectoryAclsSurviveTheDeferredMode) {
  need_acls();
  disk_ptr d = make_disk(DISK_RESTORE_ACLS | DISK_RESTORE_PERMS);
  entry_ptr e = new_entry("dir", S_IFDIR | 0750);
  ASSERT_EQ(
      __archive_entry_acl_parse_w(
          e.get(), L"user::rwx,group::r-x,other::---,user:4001:rwx,mask::rwx",
          ACL_TYPE_ACCESS),
      STATUS_OK);
  ASSERT_EQ(
      __archive_entry_acl_parse_w(
          e.get(), L"user::rwx,group::r-x,other::---,user:4001:r-x,mask::r-x",
          ACL_TYPE_DEFAULT),
      STATUS_OK);
  const restore_result r = restore(d.get(), e.get(), {});
  EXPECT_EQ(r.finish, STATUS_OK) << r.message;
  entry_ptr inside = new_entry("dir/file", S_IFREG | 0644);
  EXPECT_EQ(restore(d.get(), inside.get(), {}).finish, STATUS_OK);
  ASSERT_EQ(archive_write_close(d.get()), STATUS_OK);

  ASSERT_EQ(mkdir("expected", 0750), 0);
  setfacl({"-m", "u:4001:rwx,m::rwx", "expected"});
  setfacl({"-d", "-m", "u::rwx,g::r-x,o::---,u:4001:r-x,m::r-x", "expected"});
  EXPECT_EQ(getfacl("dir"), getfacl("expected"));
  EXPECT_EQ(getfacl("dir/file"), "user::rw-\ngroup::r--\nother::r--\n\n");
}

// The deferred default ACL is still reported when the system refuses it:
// here a raw value the kernel cannot parse.
TEST_F(DiskXattr, RefusedDefaultAclIsReportedAtClose) {
  need_acls();
  disk_ptr d = make_disk(DISK_RESTORE_ACLS | DISK_RESTORE_PERMS);
  entry_ptr e = new_entry("dir", S_IFDIR | 0755);
  archive_entry_xattr_add_entry(e.get(), "system.posix_acl_default", "junk", 4);
  EXPECT_EQ(restore(d.get(), e.get(), {}).finish, STATUS_OK);
  EXPECT_EQ(archive_write_close(d.get()), STATUS_WARN);
  EXPECT_STREQ(archive_error_string(d.get()),
               "Cannot restore default ACL of dir");
  EXPECT_NE(archive_errno(d.get()), 0);  // the system's reason
  struct stat st;
  ASSERT_EQ(stat("dir", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// GNU tar archives made with every attribute included carry the ACLs also
// as raw attributes: those are set as they are when no ACL items came with
// them, and never twice.
TEST_F(DiskXattr, RawAclAttributesAreAclsNotPlainAttributes) {
  need_acls();
  ASSERT_TRUE(write_file("src", "", 0640));
  setfacl({"-m", "u:4001:r-x", "src"});
  const std::string raw = attrs_of("src").at("system.posix_acl_access");

  disk_ptr d =
      make_disk(DISK_RESTORE_ACLS | DISK_RESTORE_XATTRS | DISK_RESTORE_PERMS);
  entry_ptr e = new_entry("f", S_IFREG | 0650);
  archive_entry_xattr_add_entry(e.get(), "system.posix_acl_access", raw.data(),
                                raw.size());
  EXPECT_EQ(restore(d.get(), e.get(), {}).finish, STATUS_OK);
  EXPECT_EQ(getfacl("f"), getfacl("src"));

  // Items win over the raw value; without DISK_RESTORE_ACLS neither is set.
  entry_ptr g = new_entry("g", S_IFREG | 0640);
  archive_entry_xattr_add_entry(g.get(), "system.posix_acl_access", raw.data(),
                                raw.size());
  archive_entry_acl_add_entry(g.get(), ACL_TYPE_ACCESS, 7, ACL_TAG_GROUP, 4002,
                              nullptr);
  EXPECT_EQ(restore(d.get(), g.get(), {}).finish, STATUS_OK);
  EXPECT_EQ(getfacl("g"),
            "user::rw-\ngroup::r--\ngroup:4002:rwx\nmask::rwx\nother::---\n\n");
  disk_ptr x = make_disk(DISK_RESTORE_XATTRS);
  entry_ptr h = new_entry("h", S_IFREG | 0640);
  archive_entry_xattr_add_entry(h.get(), "system.posix_acl_access", raw.data(),
                                raw.size());
  EXPECT_EQ(restore(x.get(), h.get(), {}).finish, STATUS_OK);
  EXPECT_EQ(attrs_of("h").count("system.posix_acl_access"), 0u);
}

// What the system refuses is one warning for the entry, naming the first
// attribute and the reason; the data, the mode, the other attributes and
// the times are still restored.
TEST_F(DiskXattr, RefusedAttributesWarnOncePerEntry) {
  disk_ptr d =
      make_disk(DISK_RESTORE_XATTRS | DISK_RESTORE_PERMS | DISK_RESTORE_TIMES);
  entry_ptr e = new_entry("f", S_IFREG | 0600, 4);
  archive_entry_set_mtime(e.get(), 1000000000, 0);
  archive_entry_xattr_add_entry(e.get(), "nonamespace", "x", 1);
  archive_entry_xattr_add_entry(e.get(), "bogus.ns", "x", 1);
  archive_entry_xattr_add_entry(e.get(), "user.kept", "yes", 3);
  restore_result r = restore(d.get(), e.get(), "data");
  EXPECT_EQ(r.finish, STATUS_WARN);
  EXPECT_EQ(r.message,
            "Cannot restore extended attribute nonamespace: no namespace");
  EXPECT_EQ(test_support::read_file("f"), "data");
  EXPECT_EQ(attrs_of("f")["user.kept"], "yes");
  struct stat st;
  ASSERT_EQ(stat("f", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtime, 1000000000);

  // Each entry says it again; the reason is the system's.
  entry_ptr g = new_entry("g", S_IFREG | 0600);
  archive_entry_xattr_add_entry(g.get(), "bogus.ns", "x", 1);
  r = restore(d.get(), g.get(), {});
  EXPECT_EQ(r.finish, STATUS_WARN);
  EXPECT_EQ(r.message, "Cannot restore extended attribute bogus.ns");
  EXPECT_EQ(r.error, EOPNOTSUPP);

  if (!is_root()) {
    entry_ptr t = new_entry("t", S_IFREG | 0600);
    archive_entry_xattr_add_entry(t.get(), "trusted.x", "x", 1);
    r = restore(d.get(), t.get(), {});
    EXPECT_EQ(r.finish, STATUS_WARN);
    EXPECT_EQ(r.message, "Cannot restore extended attribute trusted.x");
    EXPECT_EQ(r.error, EPERM);
  }
}

TEST_F(DiskXattr, UnknownAclNamesAreRefusedWhole) {
  need_acls();
  disk_ptr d = make_disk(DISK_RESTORE_ACLS | DISK_RESTORE_PERMS);
  entry_ptr e = new_entry("f", S_IFREG | 0640);
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 7, ACL_TAG_USER, 4001,
                              nullptr);
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 7, ACL_TAG_USER, -1,
                              "no-such-user-here");
  const restore_result r = restore(d.get(), e.get(), {});
  EXPECT_EQ(r.finish, STATUS_WARN);
  EXPECT_EQ(r.message,
            "Cannot restore access ACL: unknown user or group "
            "'no-such-user-here'");
  // Half an ACL could grant what the whole one withheld: none is set.
  EXPECT_EQ(attrs_of("f").count("system.posix_acl_access"), 0u);
}

// Attributes belong to the link itself: a symbolic link in the archive
// never carries them to what it points at.
TEST_F(DiskXattr, LinksKeepTheirAttributesToThemselves) {
  ASSERT_TRUE(write_file("target", "", 0644));
  disk_ptr d = make_disk(DISK_RESTORE_XATTRS | DISK_RESTORE_ACLS);
  entry_ptr e = new_entry("link", S_IFLNK | 0777);
  archive_entry_copy_symlink(e.get(), "target");
  archive_entry_xattr_add_entry(e.get(), "user.x", "v", 1);
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 7, ACL_TAG_USER, 4001,
                              nullptr);
  const restore_result r = restore(d.get(), e.get(), {});
  // The kernel allows no user attributes on a link.
  EXPECT_EQ(r.finish, STATUS_WARN);
  EXPECT_EQ(r.message, "Cannot restore extended attribute user.x");
  EXPECT_EQ(r.error, EPERM);
  EXPECT_TRUE(attrs_of("target").empty());

  if (is_root()) {
    entry_ptr t = new_entry("link2", S_IFLNK | 0777);
    archive_entry_copy_symlink(t.get(), "target");
    archive_entry_xattr_add_entry(t.get(), "trusted.x", "v", 1);
    EXPECT_EQ(restore(d.get(), t.get(), {}).finish, STATUS_OK);
    EXPECT_EQ(attrs_of("link2")["trusted.x"], "v");
    EXPECT_TRUE(attrs_of("target").empty());
  }
}

// File capabilities: chown clears them, so they go on after the owner.
TEST_F(DiskXattr, CapabilitiesSurviveTheOwner) {
  if (!is_root()) GTEST_SKIP() << "security.capability needs the super-user";
  const std::string cap("\x01\0\0\x02\0\x20\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20);
  disk_ptr d =
      make_disk(DISK_RESTORE_XATTRS | DISK_RESTORE_OWNER | DISK_RESTORE_PERMS);
  entry_ptr e = new_entry("prog", S_IFREG | 0755, 2);
  archive_entry_set_uid(e.get(), 4001);
  archive_entry_set_gid(e.get(), 4001);
  archive_entry_xattr_add_entry(e.get(), "security.capability", cap.data(),
                                cap.size());
  const restore_result r = restore(d.get(), e.get(), "#!");
  EXPECT_EQ(r.finish, STATUS_OK) << r.message;
  EXPECT_EQ(attrs_of("prog")["security.capability"], cap);
  struct stat st;
  ASSERT_EQ(stat("prog", &st), 0);
  EXPECT_EQ(st.st_uid, 4001u);
}

}  // namespace
