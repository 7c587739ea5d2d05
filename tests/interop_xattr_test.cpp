// Extended attributes and POSIX ACLs between stowel, GNU tar and Python's
// tarfile: GNU tar --xattrs --acls archives extract with stowel -xp to the
// tree GNU tar extracts from them (user attributes with binary values, file
// capabilities, access and default ACLs), archives stowel -c --xattrs
// --acls writes extract with GNU tar to the source tree, and tarfile sees
// their SCHILY records. The fixtures are made here with the system calls
// and setfacl.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "extract_tree.h"
#include "test_support.h"

namespace {

using test_support::have_program;
using test_support::hex;
using test_support::run_command;
using test_support::stowel_path;
using test_support::temp_dir;
using test_support::write_file;

bool is_root() { return geteuid() == 0; }

// Attributes the scratch file system keeps, found once.
struct support {
  bool user = false;
  bool acls = false;
};

support probe(const std::string& dir) {
  support s;
  const std::string f = dir + "/probe";
  if (!write_file(f, "")) return s;
  s.user = lsetxattr(f.c_str(), "user.probe", "1", 1, 0) == 0;
  s.acls = have_program("setfacl") && have_program("getfacl") &&
           run_command({"setfacl", "-m", "u:4001:r--", f}).exit_status == 0;
  unlink(f.c_str());
  return s;
}

void set_attr(const std::string& path, const std::string& name,
              const std::string& value) {
  ASSERT_EQ(
      lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0)
      << name << " on " << path << ": " << std::strerror(errno);
}

void setfacl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"setfacl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = run_command(argv);
  ASSERT_EQ(r.exit_status, 0) << r.err;
}

const std::string capability("\x01\0\0\x02\0\x20\0\0\0\0\0\0\0\0\0\0\0\0\0\0",
                             20);

// The source tree: the top-level name to archive is "t".
void make_source(const std::string& root, const support& s) {
  const std::string t = root + "/t";
  ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
  ASSERT_TRUE(write_file(t + "/plain", "no attributes\n"));
  ASSERT_TRUE(write_file(t + "/attrs", "attributes\n"));
  set_attr(t + "/attrs", "user.text", "a value");
  set_attr(t + "/attrs", "user.binary", std::string("\0\xff\n=\x7f", 5));
  set_attr(t + "/attrs", "user.a=b%c", "escaped name");
  set_attr(t + "/attrs", "user.empty", "");
  if (is_root()) {
    ASSERT_TRUE(write_file(t + "/prog", "#!/bin/sh\n", 0755));
    set_attr(t + "/prog", "security.capability", capability);
  }
  if (!s.acls) return;
  ASSERT_TRUE(write_file(t + "/shared", "shared\n", 0640));
  setfacl({"-m", "u:4001:rwx,g:4002:r-x,u:4003:r--", t + "/shared"});
  // A directory with both ACLs and a mode that is set after its contents.
  const std::string d = t + "/dir";
  ASSERT_EQ(mkdir(d.c_str(), 0750), 0);
  // Made before the default ACL: it has none, and must not get one.
  ASSERT_TRUE(write_file(d + "/older", "older\n", 0644));
  setfacl({"-m", "u:4001:rwx", d});
  setfacl({"-d", "-m", "u:4001:r-x,g:4002:rwx", d});
  ASSERT_TRUE(write_file(d + "/inherits", "inherits\n"));
  set_attr(d + "/inherits", "user.inside", "deep");
}

// One line per object: its mode, every attribute (the ACLs' own values
// included, in hex) and, for all but links, getfacl's numeric view.
std::string describe(const std::string& root) {
  std::string out;
  for (const auto& [path, o] : extract_tree::scan(root)) {
    const std::string full = root + "/" + path;
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", o.st.st_mode);
    out += path + " " + mode + "\n";
    char names[65536];
    const ssize_t n = llistxattr(full.c_str(), names, sizeof names);
    std::vector<std::string> list;
    for (ssize_t at = 0; at > -1 && at < n;) {
      list.emplace_back(names + at);
      at += static_cast<ssize_t>(list.back().size()) + 1;
    }
    std::sort(list.begin(), list.end());
    for (const auto& name : list) {
      char value[65536];
      const ssize_t v =
          lgetxattr(full.c_str(), name.c_str(), value, sizeof value);
      out += "  " + name + "=" +
             hex(std::string_view(value, v < 0 ? 0 : static_cast<size_t>(v))) +
             "\n";
    }
    if (!S_ISLNK(o.st.st_mode) && have_program("getfacl")) {
      const auto r = run_command({"getfacl", "-cnp", full});
      out += r.out;
    }
  }
  return out;
}

std::string run_ok(const std::vector<std::string>& argv) {
  const auto r = run_command(argv);
  EXPECT_EQ(r.exit_status, 0) << argv[0] << ": " << r.err;
  return r.err;
}

class XattrInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_program("tar")) GTEST_SKIP() << "GNU tar not installed";
    s_ = probe(dir_.path());
    if (!s_.user)
      GTEST_SKIP() << "the scratch file system keeps no user attributes";
    // The rest still runs; CI, as root, covers the capability.
    if (!is_root())
      std::fprintf(stderr,
                   "note: not the super-user: the file capability "
                   "(security.capability) is left out\n");
    if (!s_.acls)
      std::fprintf(stderr,
                   "note: setfacl/getfacl missing or the scratch file system "
                   "keeps no ACLs: the ACLs are left out\n");
    make_source(dir_.path(), s_);
  }
  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string make_dir(const std::string& name) const {
    const std::string p = dir_.file(name);
    EXPECT_EQ(mkdir(p.c_str(), 0755), 0);
    return p;
  }
  // Extracts `archive` with GNU tar, every attribute included, into a new
  // directory `to`; returns its path.
  std::string gnu_extracts(const std::string& archive, const std::string& to) {
    const std::string where = make_dir(to);
    run_ok({"tar", "--xattrs", "--xattrs-include=*", "--acls", "-xpf", archive,
            "-C", where});
    return where;
  }
  std::string stowel_extracts(const std::string& archive, const std::string& to,
                              const std::vector<std::string>& options = {
                                  "-p"}) {
    const std::string where = make_dir(to);
    std::vector<std::string> argv = {stowel_path(), "-x"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-f", archive, "-C", where});
    EXPECT_EQ(run_ok(argv), "");
    return where;
  }
  // stowel -c with `options` of the tree "t".
  std::string stowel_creates(const std::string& name,
                             const std::vector<std::string>& options) {
    const std::string archive = file(name);
    std::vector<std::string> argv = {stowel_path(), "-c"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-f", archive, "-C", file(""), "t"});
    EXPECT_EQ(run_ok(argv), "");
    return archive;
  }
  temp_dir dir_;
  support s_;
};

// Today's fault: GNU tar's attributes came through extraction with exit
// status 0 and none of them restored.
TEST_F(XattrInterop, GnuTarArchivesExtractWithStowelAsWithGnuTar) {
  for (const bool everything : {false, true}) {
    SCOPED_TRACE(everything ? "every attribute" : "GNU tar's default set");
    const std::string tag = everything ? "all" : "default";
    const std::string archive = file(tag + ".tar");
    std::vector<std::string> create = {"tar", "--format=posix", "--xattrs",
                                       "--acls"};
    // The raw system.posix_acl_* values then travel as well.
    if (everything) create.push_back("--xattrs-include=*");
    create.insert(create.end(), {"-cf", archive, "-C", file(""), "t"});
    run_ok(create);

    const std::string theirs = describe(gnu_extracts(archive, "gnu-" + tag));
    EXPECT_EQ(describe(stowel_extracts(archive, "ours-" + tag)), theirs);
    // The fixture came through: two trees without attributes would agree.
    EXPECT_NE(theirs.find("user.binary=00ff0a3d7f"), std::string::npos)
        << theirs;
    if (s_.acls) {
      EXPECT_NE(theirs.find("default:group:4002:rwx"), std::string::npos);
      EXPECT_NE(theirs.find("user:4003:r--"), std::string::npos);
    }
    if (is_root()) {
      EXPECT_NE(theirs.find("security.capability=" + hex(capability)),
                std::string::npos);
    }
  }
}

TEST_F(XattrInterop, StowelArchivesExtractWithGnuTarToTheSource) {
  const std::string source = describe(file("t"));
  const struct {
    const char* label;
    std::vector<std::string> options;
  } cases[] = {
      {"restricted pax", {"--xattrs", "--acls"}},
      {"pax", {"--format=pax", "--xattrs", "--acls"}},
      {"gzip", {"-z", "--acls", "--xattrs"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string tag = std::to_string(n++);
    const std::string archive = stowel_creates(tag + ".tar", c.options);
    EXPECT_EQ(describe(gnu_extracts(archive, "gnu" + tag) + "/t"), source);
    // And stowel restores what it wrote.
    EXPECT_EQ(describe(stowel_extracts(archive, "ours" + tag) + "/t"), source);
  }
  EXPECT_NE(source.find("user.a=b%c="), std::string::npos) << source;
}

// Without the options nothing changes: none are read, and -x restores them
// only with -p, the super-user's defaults or --xattrs/--acls, never with
// --no-xattrs/--no-acls.
TEST_F(XattrInterop, OptionsChooseWhatIsReadAndRestored) {
  const std::string plain = stowel_creates("plain.tar", {});
  const auto listing = run_command(
      {"python3", "-c",
       "import sys, tarfile\n"
       "for m in tarfile.open(sys.argv[1]):\n"
       "    print(m.name, sorted(k for k in m.pax_headers if 'xattr' in k or "
       "'acl' in k))",
       plain});
  if (have_program("python3")) {
    EXPECT_EQ(listing.exit_status, 0) << listing.err;
    EXPECT_EQ(listing.out.find("xattr"), std::string::npos) << listing.out;
  }
  const std::string full = stowel_creates("full.tar", {"--xattrs", "--acls"});
  const std::string off = describe(
      stowel_extracts(full, "off", {"-p", "--no-xattrs", "--no-acls"}));
  EXPECT_EQ(off.find("user."), std::string::npos) << off;
  EXPECT_EQ(off.find("user:4001"), std::string::npos) << off;
  const std::string on = describe(
      stowel_extracts(full, "on", {"--no-same-permissions", "--xattrs"}));
  EXPECT_NE(on.find("user.text="), std::string::npos) << on;
  EXPECT_EQ(on.find("user:4001"), std::string::npos) << on;

  // ustar has no room: one warning for the archive, and the files are in.
  const auto r =
      run_command({stowel_path(), "-c", "--format=ustar", "--xattrs", "-f",
                   file("u.tar"), "-C", file(""), "t/attrs", "t/plain"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err,
            "stowel: t/attrs: ustar format cannot store extended attributes "
            "or ACLs\n");
  EXPECT_EQ(run_command({stowel_path(), "-tf", file("u.tar")}).out,
            "t/attrs\nt/plain\n");
}

// -r and -u read attributes too. An archive made without them reads as
// ustar; the new entries still keep theirs (restricted pax), unless ustar
// was asked for by name.
TEST_F(XattrInterop, AppendAndUpdateKeepThem) {
  const std::string archive = file("a.tar");
  // The options, then the archive and the directory, then the name.
  const auto stowel = [&](std::vector<std::string> args) {
    args.insert(args.begin(), stowel_path());
    args.insert(args.end() - 1, {"-f", archive, "-C", file("")});
    return run_command(args);
  };
  ASSERT_EQ(stowel({"-c", "t/plain"}).exit_status, 0);
  const auto appended = stowel({"-r", "--xattrs", "t/attrs"});
  EXPECT_EQ(appended.exit_status, 0);
  EXPECT_EQ(appended.err, "");
  ASSERT_EQ(utimensat(AT_FDCWD, file("t/plain").c_str(), nullptr, 0), 0);
  set_attr(file("t/plain"), "user.later", "updated");
  ASSERT_EQ(
      utimensat(
          AT_FDCWD, file("t/plain").c_str(),
          std::array<timespec, 2>{{{0, UTIME_OMIT}, {4102444800, 0}}}.data(),
          0),
      0);
  const auto updated = stowel({"-u", "--xattrs", "t/plain"});
  EXPECT_EQ(updated.exit_status, 0);
  EXPECT_EQ(updated.err, "");
  const std::string got = describe(gnu_extracts(archive, "gnu") + "/t");
  EXPECT_NE(got.find("user.binary=00ff0a3d7f"), std::string::npos) << got;
  EXPECT_NE(got.find("user.later=" + hex("updated")), std::string::npos) << got;

  const auto named = stowel({"-r", "--format=ustar", "--xattrs", "t/attrs"});
  EXPECT_EQ(named.exit_status, 0);
  EXPECT_EQ(named.err,
            "stowel: t/attrs: ustar format cannot store extended attributes "
            "or ACLs\n");
}

// Python's tarfile sees GNU tar's records in what stowel writes, values
// byte for byte.
TEST_F(XattrInterop, PythonTarfileSeesTheSchilyRecords) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 not installed";
  const std::string archive = stowel_creates("p.tar", {"--xattrs", "--acls"});
  const auto r = run_command(
      {"python3", "-c",
       "import sys, tarfile\n"
       "for m in tarfile.open(sys.argv[1]):\n"
       "    for k in sorted(m.pax_headers):\n"
       "        if k.startswith('SCHILY.xattr.') or "
       "k.startswith('SCHILY.acl'):\n"
       "            v = m.pax_headers[k].encode('utf-8', 'surrogateescape')\n"
       "            print(m.name, k, v.hex())\n",
       archive});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("t/attrs SCHILY.xattr.user.binary " +
                       hex(std::string("\0\xff\n=\x7f", 5)) + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("t/attrs SCHILY.xattr.user.a%3Db%25c " +
                       hex("escaped name") + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("t/attrs SCHILY.xattr.user.empty \n"), std::string::npos)
      << r.out;
  if (s_.acls) {
    EXPECT_NE(r.out.find("t/dir SCHILY.acl.default " +
                         hex("user::rwx,user:4001:r-x,group::r-x,"
                             "group:4002:rwx,mask::rwx,other::---") +
                         "\n"),
              std::string::npos)
        << r.out;
  }
}

}  // namespace
