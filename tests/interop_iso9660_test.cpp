// Images made at test time by the independent writers xorriso and
// genisoimage must list and extract exactly. With Rock Ridge the expected
// values come from the source tree itself (names, types, modes, owners,
// times, link targets, devices, data, hard links); without it, from
// genisoimage's own reader isoinfo, which shows the ISO 9660 and Joliet
// names the writer chose.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

#include "test_support.h"

namespace {

using test_support::have_program;
using test_support::read_file;
using test_support::run_command;
using test_support::sha256_hex;
using test_support::temp_dir;
using test_support::write_file;

// A pseudo-random payload that compresses badly, so block boundaries of
// the image and of zisofs fall inside it.
std::string noise(size_t n, uint32_t seed) {
  // The same size and seed give the same bytes on every run, so tests can call this again or keep
  // the result and compare.
  std::string s(n, '\0');
  uint32_t x = seed;
  for (auto& c : s) {
    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. From seed 7 the first
    // value is 3429651764, and its top byte gives 0xCC as the first character.
    x = x * 1103515245u + 12345u;
    // The high byte is used because the low bits of such a generator repeat after short periods.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Sets access and modification time to the same whole second. The link itself is changed and not
// its target; without that flag, setting the time of "abs" would reach for /usr/lib.
void set_times(const std::string& path, int64_t mtime) {
  const timespec times[2] = {{static_cast<time_t>(mtime), 0},
                             {static_cast<time_t>(mtime), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
      << path;
}

// Decides three things together: whether the source tree gets a device node, whether it gets
// unusual owners, and whether extraction is expected to restore owners. An ordinary user can do
// none of these.
const bool is_root = geteuid() == 0;

struct tree_options {
  // genisoimage writes targets longer than one SL entry wrongly, so its
  // trees leave them out.
  bool long_symlink = true;
};

// The tree every image is made from. Times are fixed, owners are unusual
// when the test runs as root, and a device node is added then too.
void make_source_tree(const std::string& root, const tree_options& opt) {
  auto at = [&](const std::string& p) { return root + "/" + p; };
  for (const char* d : {"dir", "dir/sub", "dir/sub/deeper"})
    ASSERT_EQ(mkdir(at(d).c_str(), 0755), 0) << d;
  // This directory's mode differs from its siblings', so a reader that filled in a default mode
  // would be noticed. chmod sets it exactly, where mkdir is subject to the umask.
  ASSERT_EQ(chmod(at("dir/sub").c_str(), 0750), 0);
  write_file(at("plain.txt"), "hello, image\n", 0644);
  write_file(at("exec.sh"), "#!/bin/sh\necho hi\n", 0755);
  write_file(at("private"), "secret", 0600);
  // A file without any data: it must still be listed, with size 0.
  write_file(at("empty"), "", 0644);
  // 300000 bytes are 146 full sectors of 2048 bytes and 992 bytes more, so the reader has to stop
  // inside the last sector.
  write_file(at("dir/big.bin"), noise(300000, 7), 0644);
  write_file(at("dir/sub/deeper/leaf"), "leaf\n", 0640);
  write_file(at(std::string(200, 'n')), "a long name\n", 0644);
  // Long names in several directories need continuation areas in each.
  write_file(at("dir/sub/" + std::string(190, 's')), "deeper long name\n",
             0644);
  // Each character here also exists in ISO 8859-1, which lets the Joliet tests ask isoinfo for the
  // name in that one-byte set.
  write_file(at("caf\xc3\xa9 \xc3\xbcn\xc3\xaf.txt"), "unicode\n", 0644);
  write_file(at("hard1"), "linked content\n", 0644);
  // Both names share one inode, so setting the time of hard1 further down covers dir/hard2 as
  // well.
  ASSERT_EQ(link(at("hard1").c_str(), at("dir/hard2").c_str()), 0);
  ASSERT_EQ(symlink("dir/sub", at("rel").c_str()), 0);
  ASSERT_EQ(symlink("/usr/lib", at("abs").c_str()), 0);
  // Six components of 60 characters and five slashes make a target of 365 bytes. The length of a
  // Rock Ridge entry is a single byte, so this target has to be split over several entries and
  // joined again by the reader.
  if (opt.long_symlink) {
    std::string target;
    for (int i = 0; i < 6; ++i)
      target += (i ? "/" : "") + std::string(60, 'c' + i);
    ASSERT_EQ(symlink(target.c_str(), at("long").c_str()), 0);
  }
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
  if (is_root) {
    ASSERT_EQ(mknod(at("chardev").c_str(), S_IFCHR | 0640, makedev(4, 64)), 0);
    // User and group get different numbers, so a reader that swapped them would fail the
    // comparison.
    ASSERT_EQ(lchown(at("private").c_str(), 1234, 5678), 0);
    // lchown changes the link and leaves dir/sub, which it points to, alone.
    ASSERT_EQ(lchown(at("rel").c_str(), 4321, 8765), 0);
  }
  // The counter grows by 1000 seconds for each object, so times are distinct and one taken from
  // the wrong object shows up. plain.txt gets 1234568890, exec.sh 1234569890, and so on.
  int64_t t = 1234567890;
  for (const char* p :
       {"plain.txt", "exec.sh", "private", "empty", "dir/big.bin",
        "dir/sub/deeper/leaf", "hard1", "rel", "abs", "fifo"})
    set_times(at(p), t += 1000);
  set_times(at(std::string(200, 'n')), t += 1000);
  set_times(at("dir/sub/" + std::string(190, 's')), t += 1000);
  set_times(at("caf\xc3\xa9 \xc3\xbcn\xc3\xaf.txt"), t += 1000);
  if (opt.long_symlink) set_times(at("long"), t += 1000);
  if (is_root) set_times(at("chardev"), t += 1000);
  // Directories last: filling them changed their times.
  for (const char* d : {"dir/sub/deeper", "dir/sub", "dir", "."})
    set_times(at(d), t += 1000);
}

// The result is the first word of each description line, and the isoinfo test picks out regular
// files by the prefix "file ". Types not listed here, such as sockets, also come out as "file".
std::string kind_name(mode_t mode) {
  switch (mode & S_IFMT) {
  case S_IFDIR: return "dir";
  case S_IFLNK: return "symlink";
  case S_IFIFO: return "fifo";
  case S_IFCHR: return "chr";
  case S_IFBLK: return "blk";
  default: return "file";
  }
}

// Says which properties a comparison leaves out. Both sides of a comparison must be described with
// the same options, or every affected line would differ.
struct describe_options {
  bool symlink_times = true;  // extraction may leave symlink times alone
  // Turned off when the test does not run as root, since an ordinary user cannot give extracted
  // files to other owners.
  bool owners = true;
};

// One line per object: what an exact round trip must keep.
std::string line_for(mode_t mode, int64_t uid, int64_t gid, int64_t size,
                     int64_t mtime, const std::string& link,
                     const std::string& data_sha, dev_t rdev,
                     const describe_options& opt) {
  const std::string kind = kind_name(mode);
  // The permission bits are printed in decimal: 0644 appears as perm=420. Setuid, setgid and
  // sticky bits are included by the mask.
  std::string out = kind + " perm=" + std::to_string(mode & 07777);
  if (opt.owners)
    out += " owner=" + std::to_string(uid) + ":" + std::to_string(gid);
  // Size and checksum are given for regular files only. The size of a directory depends on the
  // file system and would differ between equal trees.
  if (kind == "file")
    out += " size=" + std::to_string(size) + " sha=" + data_sha;
  if (kind != "symlink" || opt.symlink_times)
    out += " mtime=" + std::to_string(mtime);
  if (kind == "symlink") out += " -> " + link;
  // The device number is split into major and minor, because the packed value is a matter of the
  // platform.
  if (kind == "chr" || kind == "blk")
    out += " dev=" + std::to_string(major(rdev)) + "," +
           std::to_string(minor(rdev));
  return out;
}

// The tree on disk, keyed by path relative to `root` ("." for the root).
// Hard-linked files show once per name, with the same content.
std::map<std::string, std::string> describe_tree(
    const std::string& root, const describe_options& opt = {}) {
  // A sorted map makes the result independent of the order in which directories are read.
  std::map<std::string, std::string> out;
  // Directories found on the way are put on this list, so the walk needs no recursion.
  std::vector<std::string> todo = {"."};
  while (!todo.empty()) {
    const std::string rel = todo.back();
    todo.pop_back();
    const std::string path = rel == "." ? root : root + "/" + rel;
    struct stat st {};
    // lstat describes a symbolic link itself. Following it would fail on dangling links and would
    // show "rel" as a directory.
    if (lstat(path.c_str(), &st) != 0) {
      ADD_FAILURE() << "lstat " << path;
      continue;
    }
    std::string link, sha;
    if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
      // readlink does not terminate the string, so its return value gives the length. A failure
      // leaves the link text empty, which then shows as a difference.
      link.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISREG(st.st_mode)) {
      sha = sha256_hex(read_file(path));
    }
    out[rel] = line_for(st.st_mode, st.st_uid, st.st_gid, st.st_size,
                        st.st_mtime, link, sha, st.st_rdev, opt);
    if (S_ISDIR(st.st_mode)) {
      DIR* d = opendir(path.c_str());
      // A directory that cannot be opened keeps its own line but loses its children, and the
      // comparison reports those as missing or extra.
      if (d == nullptr) continue;
      while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // Children of the root get no "./" in front, so keys look like "dir/hard2", the same form
        // the reader gives.
        todo.push_back(rel == "." ? name : rel + "/" + name);
      }
      closedir(d);
    }
  }
  return out;
}

// Everything a test checks about one image, gathered in a single pass because the reader only
// moves forward. The keys and lines have the same form as describe_tree's, so diff can compare the
// two directly.
struct image_view {
  std::map<std::string, std::string> lines;
  std::vector<std::pair<std::string, std::string>> hard_links;  // link, target
  // Paths in the order the reader returned them, hard links included. The map above loses that
  // order.
  std::vector<std::string> order;
  // Empty when the whole image was read without trouble. A later problem replaces an earlier one,
  // except that a failed open or header ends the reading.
  std::string error;
  int format = 0;
};

// The image as our reader hands it out. A hard link shows as the file it
// names, so it can be compared with the tree; the pairs are kept apart.
image_view describe_image(const std::string& image,
                          const char* options = nullptr) {
  image_view v;
  archive* a = archive_read_new();
  // Support must be registered before the archive is opened, and options go to formats that are
  // already registered.
  archive_read_support_compression_all(a);
  archive_read_support_format_all(a);
  if (options != nullptr) archive_read_set_format_options(a, options);
  // If the open fails there is nothing to read, so the view carries only the message. It is copied
  // before the reader that owns it is released.
  if (archive_read_open_filename(a, image.c_str(), 65536) != STATUS_OK) {
    v.error = archive_error_string(a);
    archive_read_finish(a);
    return v;
  }
  for (;;) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a, &e);
    if (r == STATUS_EOF) break;
    // Even a warning counts as an error here, since these images are expected to read without any
    // complaint.
    if (r != STATUS_OK) {
      v.error = std::string("header: ") + archive_error_string(a);
      break;
    }
    const std::string path = archive_entry_pathname(e);
    v.order.push_back(path);
    if (archive_entry_hardlink(e) != nullptr) {
      const std::string target = archive_entry_hardlink(e);
      // The reader names a link by its path and its target. Both are kept so that a test can check
      // which two names belong together.
      v.hard_links.push_back({path, target});
      // Works only when the target has been returned already. A link that comes before its file,
      // or names a file that is not in the image, gets a text that cannot match any line of the
      // source tree.
      v.lines[path] = v.lines.count(target) ? v.lines[target]
                                            : "dangling link to " + target;
      // The data belong to the target's entry, so nothing is read for the link.
      continue;
    }
    std::string data;
    for (;;) {
      const void* p = nullptr;
      size_t size = 0;
      int64_t offset = 0;
      const int d = archive_read_data_block(a, &p, &size, &offset);
      if (d == STATUS_EOF) break;
      if (d != STATUS_OK) {
        v.error = path + ": " + archive_error_string(a);
        break;
      }
      // Each block must start where the last one ended. A gap or an overlap would otherwise be
      // hidden by the appending below.
      if (offset != static_cast<int64_t>(data.size()))
        v.error = path + ": data out of order";
      data.append(static_cast<const char*>(p), size);
    }
    const mode_t mode = archive_entry_mode(e);
    const std::string sha = S_ISREG(mode) ? sha256_hex(data) : "";
    // The size announced in the header is compared with the bytes that really came; the line below
    // uses the counted bytes.
    if (S_ISREG(mode) &&
        archive_entry_size(e) != static_cast<int64_t>(data.size()))
      v.error = path + ": size " + std::to_string(archive_entry_size(e)) +
                " but " + std::to_string(data.size()) + " bytes of data";
    // Described with the default options, so owners and symbolic link times are included. The
    // other side has to be made with the defaults too.
    v.lines[path] =
        line_for(mode, archive_entry_uid(e), archive_entry_gid(e),
                 static_cast<int64_t>(data.size()), archive_entry_mtime(e),
                 archive_entry_symlink(e) ? archive_entry_symlink(e) : "", sha,
                 archive_entry_rdev(e), {});
  }
  // Asked for after the headers have been read, when the reader has settled on a format, and
  // before the reader is released.
  v.format = archive_format(a);
  archive_read_finish(a);
  return v;
}

// An empty result means the maps are equal. Tests compare it with "" so that a failure prints each
// differing path instead of two whole trees.
std::string diff(const std::map<std::string, std::string>& want,
                 const std::map<std::string, std::string>& got) {
  std::string out;
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    if (it == got.end())
      out += "missing " + k + ": " + v + "\n";
    else if (it->second != v)
      out +=
          "differs " + k + ":\n  want " + v + "\n  got  " + it->second + "\n";
  }
  // The first loop cannot see paths that only the image or the extracted tree has; this one
  // reports them.
  for (const auto& [k, v] : got)
    if (!want.count(k)) out += "extra " + k + ": " + v + "\n";
  return out;
}

// The error text is stored only when the command fails. On success the caller's string keeps what
// it had.
bool run_ok(const std::vector<std::string>& argv, std::string* err = nullptr) {
  const auto r = run_command(argv);
  if (r.exit_status != 0 && err != nullptr) *err = r.err;
  return r.exit_status == 0;
}

// Runs the writer: `args` name the image "OUT" and the source tree "SRC";
// without them, mkisofs-style "-o OUT SRC" follow the arguments.
void make_image(const std::string& tool, const std::vector<std::string>& args,
                const std::string& image, const std::string& src) {
  std::vector<std::string> argv = {tool};
  // Only "OUT" decides this. The Rock Ridge arguments never mention it and get "-o image src"
  // appended, while the deep-tree arguments place both operands themselves because xorriso's own
  // syntax orders them differently.
  bool placed = false;
  for (const auto& a : args) {
    placed = placed || a == "OUT";
    argv.push_back(a == "OUT" ? image : a == "SRC" ? src : a);
  }
  if (!placed) argv.insert(argv.end(), {"-o", image, src});
  std::string err;
  // A fatal failure ends only this function, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE. Without that they would go on with an image that does not exist.
  ASSERT_TRUE(run_ok(argv, &err)) << err;
}

// Extracts with stowel into `dir`/extracted and checks the result against
// the source tree in `dir`/src.
void check_extraction(const std::string& image, const temp_dir& dir) {
  // The directory must not exist yet, so this can run once per temp_dir.
  const std::string out = dir.file("extracted");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  const auto r = run_command(
      {test_support::stowel_path(), "-x", "-p", "-f", image, "-C", out});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  describe_options opt;
  // Link times are checked through the reader instead, where describe_image keeps them.
  opt.symlink_times = false;
  opt.owners = is_root;
  EXPECT_EQ(diff(describe_tree(dir.file("src"), opt), describe_tree(out, opt)),
            "");
  // Two separate copies of the file would give the same description lines as a hard link, so only
  // the inode numbers tell them apart.
  struct stat a {
  }, b{};
  ASSERT_EQ(lstat((out + "/hard1").c_str(), &a), 0);
  ASSERT_EQ(lstat((out + "/dir/hard2").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino) << "the hard link was not restored as one";
}

// ---- Rock Ridge images: everything the tree holds.

struct rr_variant {
  // Becomes the last part of the test's name, so it has to be unique in the suite and may hold
  // only letters and digits.
  const char* name;
  const char* tool;
  std::vector<std::string> args;  // before the output and source operands
  // False for the genisoimage variants, see tree_options.
  bool long_symlink;
};

// Each parameter is one writer with its arguments, and the same checks run for all of them. A
// missing tool skips just its own variants.
class InteropIso9660RockRidge : public ::testing::TestWithParam<rr_variant> {};

TEST_P(InteropIso9660RockRidge, ListsAndExtractsTheWholeTree) {
  const rr_variant& v = GetParam();
  if (!have_program(v.tool)) GTEST_SKIP() << v.tool << " is not installed";
  temp_dir dir;
  const std::string src = dir.file("src");
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  tree_options topt;
  topt.long_symlink = v.long_symlink;
  make_source_tree(src, topt);
  // The image lies beside the source tree and not in it, so writing it does not touch the
  // directory times that were set.
  const std::string image = dir.file("image.iso");
  ASSERT_NO_FATAL_FAILURE(make_image(v.tool, v.args, image, src));

  // Taken from the disk and not from a fixed table, so the root-only objects are expected exactly
  // when they were made.
  const std::map<std::string, std::string> want = describe_tree(src);
  const image_view got = describe_image(image);
  EXPECT_EQ(got.error, "");
  // Variants that also write Joliet names must still be read through Rock Ridge, since only that
  // carries modes, owners and links.
  EXPECT_EQ(got.format, FMT_ISO9660_RR);
  EXPECT_EQ(diff(want, got.lines), "");
  ASSERT_EQ(got.hard_links.size(), 1u);
  // Which of the two names comes first depends on the order in the image, so the pair is compared
  // without regard to which is the link.
  const std::set<std::string> pair = {got.hard_links[0].first,
                                      got.hard_links[0].second};
  EXPECT_EQ(pair, (std::set<std::string>{"hard1", "dir/hard2"}));
  ASSERT_FALSE(got.order.empty());
  // The root comes before everything else and is called ".".
  EXPECT_EQ(got.order.front(), ".");

  // stowel -t names every object once.
  const auto listing = run_command({test_support::stowel_path(), "-tf", image});
  EXPECT_EQ(listing.exit_status, 0) << listing.err;
  std::set<std::string> listed;
  size_t start = 0;
  // Cuts the output at each newline. Text after the last newline would be left out, but a listing
  // ends each name with one.
  for (size_t nl; (nl = listing.out.find('\n', start)) != std::string::npos;
       start = nl + 1)
    listed.insert(listing.out.substr(start, nl - start));
  std::set<std::string> names;
  for (const auto& [k, line] : want) names.insert(k);
  EXPECT_EQ(listed, names);

  check_extraction(image, dir);
}

// Each writer runs with Rock Ridge alone and with Joliet beside it. The lambda supplies the
// readable test names.
INSTANTIATE_TEST_SUITE_P(
    Writers, InteropIso9660RockRidge,
    ::testing::Values(
        rr_variant{
            "XorrisoR", "xorriso", {"-as", "mkisofs", "-quiet", "-R"}, true},
        rr_variant{"XorrisoRJ",
                   "xorriso",
                   {"-as", "mkisofs", "-quiet", "-R", "-J", "-joliet-long"},
                   true},
        rr_variant{"GenisoimageR", "genisoimage", {"-quiet", "-R"}, false},
        rr_variant{
            "GenisoimageRJ", "genisoimage", {"-quiet", "-R", "-J"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Without Rock Ridge: the names the writer chose, as isoinfo shows them.

struct plain_variant {
  const char* name;
  const char* tool;
  std::vector<std::string> args;
  // Chooses the set of names isoinfo is asked for, and whether those names need cleaning before
  // they match ours.
  bool joliet;
};

// isoinfo shows Joliet names in a one-byte character set; ours are UTF-8.
std::string latin1_to_utf8(const std::string& s) {
  // Code points below 0x80 stay one byte and the others become two. 0xE9 gives 0xC3, from its top
  // two bits, and 0xA9, from its low six.
  std::string out;
  // The bytes are taken as unsigned, or those from 0x80 up would be negative on some platforms and
  // pass the test for plain ASCII.
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// isoinfo's view: path (as our reader names it) -> path as isoinfo takes it.
std::map<std::string, std::string> isoinfo_paths(const std::string& image,
                                                 bool joliet) {
  std::vector<std::string> argv = {"isoinfo", "-f", "-i", image};
  // The Joliet options go right after the program name, ahead of the arguments already there.
  if (joliet) argv.insert(argv.begin() + 1, {"-J", "-j", "iso8859-1"});
  const auto r = run_command(argv);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::map<std::string, std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    const std::string raw = r.out.substr(start, nl - start);
    // Paths start with a slash; other lines of the output are passed over.
    if (raw.empty() || raw[0] != '/') continue;
    // The same clean-up of each component as the reader's: a version ";1"
    // and then a final dot go.
    std::string path;
    // Starts behind the leading slash, because our reader's paths are relative.
    size_t at = 1;
    while (at <= raw.size()) {
      size_t slash = raw.find('/', at);
      if (slash == std::string::npos) slash = raw.size();
      std::string part = raw.substr(at, slash - at);
      // Joliet names are taken as they stand. For the others "/DIR/EMPTY.;1" becomes "DIR/EMPTY":
      // the version goes first, which leaves the dot at the end for the next step to remove.
      if (!joliet) {
        if (part.size() > 2 && part.compare(part.size() - 2, 2, ";1") == 0)
          part.resize(part.size() - 2);
        if (part.size() > 1 && part.back() == '.') part.pop_back();
      }
      path += (path.empty() ? "" : "/") + part;
      // For the last component slash is the length of the line, so this moves past the end and
      // stops the loop.
      at = slash + 1;
    }
    // The unchanged path is kept as the value because isoinfo wants exactly that spelling when it
    // is asked for a file's data.
    out[joliet ? latin1_to_utf8(path) : path] = raw;
  }
  return out;
}

class InteropIso9660Plain : public ::testing::TestWithParam<plain_variant> {};

TEST_P(InteropIso9660Plain, NamesAndDataMatchIsoinfo) {
  const plain_variant& v = GetParam();
  if (!have_program(v.tool)) GTEST_SKIP() << v.tool << " is not installed";
  if (!have_program("isoinfo"))
    GTEST_SKIP() << "isoinfo (genisoimage) is not installed";
  temp_dir dir;
  const std::string src = dir.file("src");
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  // The long symbolic link can stay in for genisoimage too, since no Rock Ridge entry is written
  // for its target.
  make_source_tree(src, {});
  const std::string image = dir.file("image.iso");
  ASSERT_NO_FATAL_FAILURE(make_image(v.tool, v.args, image, src));

  const std::map<std::string, std::string> theirs =
      isoinfo_paths(image, v.joliet);
  ASSERT_FALSE(theirs.empty());
  const image_view got = describe_image(image);
  EXPECT_EQ(got.error, "");
  // Joliet images report this format as well; only Rock Ridge has a different one here.
  EXPECT_EQ(got.format, FMT_ISO9660);
  std::set<std::string> ours, expected;
  for (const auto& [k, line] : got.lines)
    if (k != ".") ours.insert(k);
  for (const auto& [k, raw] : theirs) expected.insert(k);
  EXPECT_EQ(ours, expected);
  // stowel lists the same names and extracts the same data.
  const auto listing = run_command({test_support::stowel_path(), "-tf", image});
  EXPECT_EQ(listing.exit_status, 0) << listing.err;
  std::set<std::string> listed;
  size_t start = 0;
  for (size_t nl; (nl = listing.out.find('\n', start)) != std::string::npos;
       start = nl + 1)
    listed.insert(listing.out.substr(start, nl - start));
  expected.insert(".");
  EXPECT_EQ(listed, expected);
  const std::string out = dir.file("extracted");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  const auto x =
      run_command({test_support::stowel_path(), "-xf", image, "-C", out});
  EXPECT_EQ(x.exit_status, 0) << x.err;
  // Every file's data as isoinfo extracts it.
  int files = 0;
  for (const auto& [k, line] : got.lines) {
    // Takes regular files that isoinfo also knows by name. A hard link carries the line of its
    // target, so it is compared under its own name as well.
    if (line.rfind("file ", 0) != 0 || !theirs.count(k)) continue;
    // Counted so that the loop cannot pass by matching nothing. The source tree has eleven names
    // of regular files, with hard1 and dir/hard2 counted separately.
    ++files;
    std::vector<std::string> argv = {"isoinfo", "-i", image, "-x",
                                     theirs.at(k)};
    if (v.joliet) argv.insert(argv.begin() + 1, {"-J", "-j", "iso8859-1"});
    const auto r = run_command(argv);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // isoinfo's bytes are compared twice: here with what our reader delivered, and below with what
    // stowel wrote to disk.
    EXPECT_NE(line.find("sha=" + sha256_hex(r.out)), std::string::npos) << k;
    EXPECT_EQ(sha256_hex(read_file(out + "/" + k)), sha256_hex(r.out)) << k;
  }
  // The regular files of the tree at least (links may become files).
  EXPECT_GE(files, 10);
}

// Xorriso writes Rock Ridge unless --norock is given, while genisoimage leaves it out unless
// asked. The ISO levels allow names of different length, so the 200-character name is shortened
// differently and the expected names must come from the image.
INSTANTIATE_TEST_SUITE_P(
    Writers, InteropIso9660Plain,
    ::testing::Values(
        plain_variant{
            "XorrisoLevel1",
            "xorriso",
            {"-as", "mkisofs", "-quiet", "--norock", "-iso-level", "1"},
            false},
        plain_variant{
            "XorrisoLevel2",
            "xorriso",
            {"-as", "mkisofs", "-quiet", "--norock", "-iso-level", "2"},
            false},
        plain_variant{
            "XorrisoLevel3",
            "xorriso",
            {"-as", "mkisofs", "-quiet", "--norock", "-iso-level", "3"},
            false},
        plain_variant{
            "XorrisoJoliet",
            "xorriso",
            {"-as", "mkisofs", "-quiet", "--norock", "-J", "-joliet-long"},
            true},
        plain_variant{"Genisoimage", "genisoimage", {"-quiet"}, false},
        plain_variant{
            "GenisoimageJoliet", "genisoimage", {"-quiet", "-J"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Deep trees: directories relocated by the writer come back in place.

struct deep_variant {
  const char* name;
  const char* tool;
  std::vector<std::string> args;  // "OUT" and "SRC" are replaced
};

// ISO 9660 allows eight levels of directories, so Rock Ridge writers move deeper ones elsewhere
// and leave a placeholder. The variants differ in where the moved directories are put.
class InteropIso9660Deep : public ::testing::TestWithParam<deep_variant> {};

TEST_P(InteropIso9660Deep, RelocatedDirectoriesReturn) {
  const deep_variant& v = GetParam();
  if (!have_program(v.tool)) GTEST_SKIP() << v.tool << " is not installed";
  temp_dir dir;
  const std::string src = dir.file("src");
  std::string path = src;
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  int64_t t = 1300000000;
  std::vector<std::string> dirs;
  // The root is level 1 and "a" level 2, which puts "g" at level 8 and "h" at level 9, the first
  // one too deep.
  for (const char* part :
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}) {
    path += std::string("/") + part;
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    dirs.push_back(path);
    // A file in each directory shows that the contents return along with the directory that holds
    // them.
    write_file(path + "/file-" + part, std::string("in ") + part + "\n", 0644);
    set_times(path + "/file-" + part, t += 100);
  }
  // Index 6 is "g", so "side" is at level 9 next to "h" and two directories of one parent have to
  // be moved. Its unusual mode makes a mix-up between the two visible.
  ASSERT_EQ(mkdir((dirs[6] + "/side").c_str(), 0711), 0);
  write_file(dirs[6] + "/side/s", "side\n", 0600);
  set_times(dirs[6] + "/side/s", t += 100);
  set_times(dirs[6] + "/side", t += 100);
  // Done after everything has been created, because each new file or directory changes the time of
  // the one it is put in.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
    set_times(*it, t += 100);
  set_times(src, t += 100);

  const std::string image = dir.file("image.iso");
  ASSERT_NO_FATAL_FAILURE(make_image(v.tool, v.args, image, src));

  const image_view got = describe_image(image);
  EXPECT_EQ(got.error, "");
  // Fails in both directions: a directory still at its temporary place is extra there and missing
  // here, and a helper directory made by the writer must not appear at all.
  EXPECT_EQ(diff(describe_tree(src), got.lines), "");
  const std::string out = dir.file("extracted");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  const auto r = run_command(
      {test_support::stowel_path(), "-x", "-p", "-f", image, "-C", out});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  describe_options opt;
  // Symbolic link times can stay switched on because this tree has no links.
  opt.owners = is_root;
  EXPECT_EQ(diff(describe_tree(src, opt), describe_tree(out, opt)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Writers, InteropIso9660Deep,
    ::testing::Values(
        // rr_moved in the root.
        deep_variant{"GenisoimageRrMoved",
                     "genisoimage",
                     {"-quiet", "-R", "-o", "OUT", "SRC"}},
        // Unpadded: the placeholders point at the sector after the last.
        deep_variant{"GenisoimageUnpadded",
                     "genisoimage",
                     {"-quiet", "-R", "-no-pad", "-o", "OUT", "SRC"}},
        // .rr_moved, its ISO 9660 name different from its Rock Ridge one.
        deep_variant{"XorrisoHiddenRrMoved",
                     "xorriso",
                     {"-as", "mkisofs", "-quiet", "-R", "-hide-rr-moved", "-o",
                      "OUT", "SRC"}},
        // Relocated into the root itself.
        deep_variant{"XorrisoIntoTheRoot",
                     "xorriso",
                     {"-compliance", "deep_paths_off", "-outdev", "OUT", "-map",
                      "SRC", "/", "-commit"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- zisofs.

struct zisofs_variant {
  const char* name;
  // Selects the path through the test and also which programs must be installed, since the two
  // ways of compressing need different ones.
  bool genisoimage;  // mkzftree + genisoimage -z, else xorriso's filter
};

// Compressed files hold two sizes, the stored one and the real one. These tests check that the
// reader reports and delivers the real one for contents that are awkward at block boundaries.
class InteropIso9660Zisofs : public ::testing::TestWithParam<zisofs_variant> {};

TEST_P(InteropIso9660Zisofs, CompressedFilesExtractToTheirSize) {
  const zisofs_variant& v = GetParam();
  if (v.genisoimage) {
    if (!have_program("mkzftree") || !have_program("genisoimage"))
      GTEST_SKIP() << "mkzftree or genisoimage is not installed";
  } else if (!have_program("xorriso")) {
    GTEST_SKIP() << "xorriso is not installed";
  }
  temp_dir dir;
  const std::string src = dir.file("src");
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  // Grows in steps of 31 bytes to 240002, which spreads over eight blocks of 32768 bytes.
  std::string text;
  while (text.size() < 240000) text += "hello world, compressible text ";
  // The blocks are 32768 bytes. all_zero has three full blocks and 1696 bytes more, zeros_mid has
  // a middle block that is nothing but zeros, exact_block ends right on a boundary, noise hardly
  // shrinks, and tiny is far below one block.
  const std::pair<const char*, std::string> files[] = {
      // The last block is a partial block of zeros: xorriso stores it as an
      // empty block, and its data must still end at the file's size.
      {"zeros_tail", std::string(32768, 'a') + std::string(5000, '\0')},
      {"all_zero", std::string(100000, '\0')},
      {"zeros_mid", std::string(1000, 'b') + std::string(70000, '\0') + "end"},
      {"text", text},
      {"exact_block", std::string(32768, 'q')},
      {"noise", noise(100000, 3)},
      {"tiny", "tiny"},
  };
  for (const auto& [name, data] : files)
    write_file(src + "/" + name, data, 0644);
  const std::string image = dir.file("image.iso");
  std::string err;
  // Here the compression is a separate step: mkzftree writes a compressed copy of the tree, and -z
  // tells genisoimage to mark those files as compressed in the image.
  if (v.genisoimage) {
    const std::string zipped = dir.file("zipped");
    ASSERT_TRUE(run_ok({"mkzftree", src, zipped}, &err)) << err;
    ASSERT_TRUE(run_ok(
        {"genisoimage", "-quiet", "-R", "-z", "-o", image, zipped}, &err))
        << err;
  } else {
    // Xorriso compresses while it writes, so the source tree is given as it is and the filter is
    // applied to everything below the root.
    ASSERT_TRUE(run_ok({"xorriso", "-outdev", image, "-map", src, "/",
                        "-set_filter_r", "--zisofs", "/", "--", "-commit"},
                       &err))
        << err;
  }
  const image_view got = describe_image(image);
  EXPECT_EQ(got.error, "");
  for (const auto& [name, data] : files) {
    // Fatal, because the next check looks the name up with at(), which throws when it is absent.
    ASSERT_TRUE(got.lines.count(name)) << name;
    // Depends on line_for putting the size directly before the checksum. The times and owners in
    // the line are not of interest here.
    EXPECT_NE(got.lines.at(name).find("size=" + std::to_string(data.size()) +
                                      " sha=" + sha256_hex(data)),
              std::string::npos)
        << name << ": " << got.lines.at(name);
  }
  // The extraction that used to stop with "Write request too large".
  const std::string out = dir.file("extracted");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  const auto r =
      run_command({test_support::stowel_path(), "-xf", image, "-C", out});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // Besides a good exit status there must be no message at all.
  EXPECT_EQ(r.err, "");
  for (const auto& [name, data] : files)
    EXPECT_TRUE(read_file(out + "/" + name) == data) << name;
}

INSTANTIATE_TEST_SUITE_P(Writers, InteropIso9660Zisofs,
                         ::testing::Values(zisofs_variant{"Xorriso", false},
                                           zisofs_variant{"Mkzftree", true}),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

// ---- Files of more than 4 GiB: several extents.

TEST(InteropIso9660, MultiExtentFileStreamedFromXorriso) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP()
      << "streams 4 GiB; left to the Release suite (the sanitizer suite covers "
         "multi-extent files with hand-made images)";
#endif
  if (!have_program("xorriso")) GTEST_SKIP() << "xorriso is not installed";
  temp_dir dir;
  const std::string src = dir.file("src");
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  // A sparse file just over 4 GiB: text at both ends, zeros between.
  const std::string head(4000, 'H');
  // The two ends use different letters, so data from the wrong end of the file cannot match.
  const std::string tail(4000, 'T');
  // 4294967296 + 1048576 + 4000 = 4296019872 bytes. An extent's length is a 32-bit number, so the
  // file cannot be described by one extent.
  const int64_t size =
      (int64_t{4} << 30) + (1 << 20) + static_cast<int64_t>(tail.size());
  {
    const int fd =
        open((src + "/huge").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0),
              static_cast<ssize_t>(head.size()));
    // Writing at an offset far past the end leaves a hole that reads as zeros, so the file takes
    // little space on disk.
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(),
                     size - static_cast<int64_t>(tail.size())),
              static_cast<ssize_t>(tail.size()));
    close(fd);
  }
  // A small file beside the huge one shows that other entries are still found and have the right
  // size.
  write_file(src + "/after", "after\n", 0644);
  // The image goes through a pipe: never on disk, and never seekable.
  const std::string command =
      "xorriso -as mkisofs -quiet -iso-level 3 -R -o - '" + src +
      "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  archive* a = archive_read_new();
  archive_read_support_format_iso9660(a);
  // The reader gets the bare descriptor and takes the image in pieces of 1 MiB. Since a pipe
  // cannot go back, it must meet the data in the order they arrive.
  ASSERT_EQ(archive_read_open_fd(a, fileno(pipe), 1 << 20), STATUS_OK)
      << archive_error_string(a);
  std::map<std::string, int64_t> sizes;
  bool huge_ok = false;
  // One block of zeros is used again for each comparison, so checking 4 GiB needs no more memory
  // than this.
  static const std::string zeros(1 << 20, '\0');
  for (;;) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a, &e);
    if (r == STATUS_EOF) break;
    ASSERT_EQ(r, STATUS_OK) << archive_error_string(a);
    const std::string name = archive_entry_pathname(e);
    sizes[name] = archive_entry_size(e);
    // Data of other entries are not read here; asking for the next header moves past them.
    if (name != "huge") continue;
    // Counts the bytes received so far, which is also the offset the next block must have.
    int64_t at = 0;
    bool ok = true;
    for (;;) {
      const void* p = nullptr;
      size_t n = 0;
      int64_t offset = 0;
      const int d = archive_read_data_block(a, &p, &n, &offset);
      if (d == STATUS_EOF) break;
      ASSERT_EQ(d, STATUS_OK) << archive_error_string(a);
      // The extents have to join without a gap, and no block may come twice.
      ASSERT_EQ(offset, at);
      const char* bytes = static_cast<const char*>(p);
      // Compare with what the file holds at this offset, piece by piece.
      for (size_t done = 0; done < n && ok;) {
        const int64_t pos = at + static_cast<int64_t>(done);
        size_t step;
        if (pos < static_cast<int64_t>(head.size())) {
          // Stops at the end of the head even if the block goes on, so the rest is compared with
          // zeros on the next turn. The head is one repeated letter, so comparing from its start
          // is right at any offset.
          step = std::min(n - done, head.size() - static_cast<size_t>(pos));
          ok = std::memcmp(bytes + done, head.data(), step) == 0;
        } else if (pos >= size - static_cast<int64_t>(tail.size())) {
          step = n - done;
          ok = std::memcmp(bytes + done, tail.data(), step) == 0;
        } else {
          // The step is the smallest of three: what is left of the block, the distance to the
          // tail, and the size of the zero buffer. Each is at least 1 here, so the loop moves
          // forward.
          step = static_cast<size_t>(
              std::min<int64_t>({static_cast<int64_t>(n - done),
                                 size - static_cast<int64_t>(tail.size()) - pos,
                                 static_cast<int64_t>(zeros.size())}));
          ok = std::memcmp(bytes + done, zeros.data(), step) == 0;
        }
        done += step;
      }
      // Added even after a mismatch. Comparing stops then, but reading goes on so that the total
      // length is still checked.
      at += static_cast<int64_t>(n);
    }
    EXPECT_TRUE(ok) << "data differ";
    EXPECT_EQ(at, size);
    // Starts as false and is set only here, so an image in which "huge" never turns up fails as
    // well.
    huge_ok = ok && at == size;
  }
  // The reader uses the pipe's descriptor, so it is released before pclose closes that and waits
  // for xorriso to end.
  archive_read_finish(a);
  pclose(pipe);
  EXPECT_TRUE(huge_ok);
  // A name that was never seen gets size 0 from the map and fails the comparison.
  EXPECT_EQ(sizes["huge"], size);
  EXPECT_EQ(sizes["after"], 6);
}

}  // namespace
