// Archives made at test time by GNU tar in each of its formats and by
// Python's tarfile must read back exactly as Python's tarfile (an independent
// reader) sees them: names, types, modes, owners, sizes, times, link targets,
// device numbers, data, and for sparse files the data regions and holes.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

#include "test_support.h"

namespace {

using test_support::have_program;
using test_support::run_command;
using test_support::run_shell;
using test_support::temp_dir;

// Runs during static initialization, before main, and sets the locale of the whole process. The
// result is kept so that SetUp can fail with a clear message. The archives hold names with UTF-8
// bytes outside ASCII, such as the accented file in make_tree.
const bool utf8_locale = std::setlocale(LC_ALL, "C.UTF-8") != nullptr;

// Prints one line per member as tarfile sees it; the fields match
// describe_ours() below. Names are hex so that any bytes survive.
constexpr const char* dump_script = R"PY(
import hashlib, sys, tarfile
from decimal import Decimal

def hexname(s):
    return s.encode("utf-8", "surrogateescape").hex()

def kind(ti):
    if ti.islnk(): return "hardlink"
    if ti.issym(): return "symlink"
    if ti.isdir(): return "dir"
    if ti.isfifo(): return "fifo"
    if ti.ischr(): return "chr"
    if ti.isblk(): return "blk"
    return "file"

def mtime(ti):
    text = ti.pax_headers.get("mtime")
    if text is None:
        return "%d.0" % int(ti.mtime)
    d = Decimal(text)
    ns = int((d - int(d)).copy_abs() * 1000000000)
    return "%d.%d" % (int(d), ns)

def regions(ti):
    if not ti.isreg():
        return "-"
    spans = ti.sparse if ti.sparse is not None else [(0, ti.size)]
    out = []
    for off, n in spans:
        if n == 0:
            continue
        if out and out[-1][0] + out[-1][1] == off:
            out[-1] = (out[-1][0], out[-1][1] + n)
        else:
            out.append((off, n))
    return ",".join("%d:%d" % r for r in out) or "-"

with tarfile.open(sys.argv[1], "r:") as t:
    for ti in t:
        data = "-"
        if ti.isreg() and not ti.islnk():
            data = hashlib.sha256(t.extractfile(ti).read()).hexdigest()
        dev = "%d,%d" % (ti.devmajor, ti.devminor) if ti.ischr() or ti.isblk() else "-"
        print("\t".join([kind(ti), hexname(ti.name), "%o" % ti.mode, str(ti.uid),
                         str(ti.gid), ti.uname, ti.gname,
                         str(ti.size if kind(ti) == "file" else 0), mtime(ti),
                         hexname(ti.linkname) if ti.linkname else "-", dev,
                         regions(ti), data]))
)PY";

using test_support::hex;
using test_support::sha256_hex;

// The words must match kind() in dump_script. The hard link test comes first, as it does there,
// because a hard link is told by its link target and not by the file type. A type not listed
// counts as "file" on both sides.
std::string kind_of(archive_entry* e) {
  if (archive_entry_hardlink(e) != nullptr) return "hardlink";
  switch (archive_entry_filetype(e)) {
  case AE_IFLNK: return "symlink";
  case AE_IFDIR: return "dir";
  case AE_IFIFO: return "fifo";
  case AE_IFCHR: return "chr";
  case AE_IFBLK: return "blk";
  default: return "file";
  }
}

// Our view of one archive in the dump's line format. Data regions come from
// the offsets archive_read_data_block reports; the content is rebuilt with
// the holes as zeros up to the final offset.
std::vector<std::string> describe_ours(const std::string& path,
                                       std::string* error) {
  // The caller passes an empty *error, and it stays empty on success. On failure the lines
  // gathered so far are still returned, so the caller has to look at *error as well as at the
  // lines.
  std::vector<std::string> lines;
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path.c_str(), 10240) != STATUS_OK) {
    *error = archive_error_string(a);
    // The message was copied into a std::string first, so it outlives the handle released here.
    archive_read_finish(a);
    return lines;
  }
  for (;;) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a, &e);
    if (r == STATUS_EOF) break;
    // A status other than STATUS_OK or end of archive counts as an error, however mild, so the
    // comparison fails instead of going on with a doubtful entry.
    if (r != STATUS_OK) {
      *error = std::string("header: ") + archive_error_string(a);
      break;
    }
    const std::string kind = kind_of(e);
    std::string name =
        archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    // tarfile drops the trailing slashes of a directory name, so ours must go too: "./" becomes
    // "." and "dir/" becomes "dir". The size test keeps a lone "/" from turning into an empty
    // name.
    if (kind == "dir")
      while (name.size() > 1 && name.back() == '/') name.pop_back();
    // May be null, or empty, when the entry is no link; both print as "-" below.
    const char* link = archive_entry_hardlink(e) ? archive_entry_hardlink(e)
                                                 : archive_entry_symlink(e);
    std::vector<std::pair<int64_t, int64_t>> spans;
    std::string content;
    for (;;) {
      const void* p = nullptr;
      size_t size = 0;
      int64_t offset = 0;
      const int d = archive_read_data_block(a, &p, &size, &offset);
      // At the end of the data the reported offset is the full length, which is how a final hole
      // shows up. The sparse test's file is 2097152 bytes long, but its last written byte is at
      // 1400013; without this resize the zeros after the last block would be missing from the
      // hash.
      if (d == STATUS_EOF) {
        if (offset > static_cast<int64_t>(content.size()))
          content.resize(offset, '\0');
        break;
      }
      if (d != STATUS_OK) {
        *error = std::string("data: ") + archive_error_string(a);
        break;
      }
      // An empty block would otherwise add a region of length 0, which dump_script leaves out.
      if (size == 0) continue;
      // Where the reader cuts its blocks says nothing about the archive, so touching blocks are
      // joined: 0:10240 followed by 10240:5000 becomes 0:15240. dump_script joins its spans by the
      // same rule, so what stays apart is separated by a real hole.
      if (!spans.empty() && spans.back().first + spans.back().second == offset)
        spans.back().second += static_cast<int64_t>(size);
      else
        spans.push_back({offset, static_cast<int64_t>(size)});
      // Fills the hole before this block with zeros. It has to come before the replace, which
      // throws when its position lies beyond the end of the string; at exactly the end, replace
      // simply appends.
      if (offset > static_cast<int64_t>(content.size()))
        content.resize(offset, '\0');
      content.replace(offset, size, static_cast<const char*>(p), size);
    }
    std::string regions;
    for (const auto& [off, n] : spans)
      regions += (regions.empty() ? "" : ",") + std::to_string(off) + ":" +
                 std::to_string(n);
    const bool is_file = kind == "file";
    const std::string dev = kind == "chr" || kind == "blk"
                                ? std::to_string(archive_entry_rdevmajor(e)) +
                                      "," +
                                      std::to_string(archive_entry_rdevminor(e))
                                : "-";
    // Null when the entry has no owner name, as a v7 header has no field for one. It prints as an
    // empty string, which is what tarfile gives.
    const char* uname = archive_entry_uname(e);
    const char* gname = archive_entry_gname(e);
    char mode[16];
    // The mask drops the file type bits and keeps setuid, setgid and sticky: nested.txt with mode
    // 4751 prints as "4751".
    std::snprintf(mode, sizeof mode, "%o", archive_entry_mode(e) & 07777);
    // The fields and their order must stay in step with the print call in dump_script, as the
    // lines are compared as plain text. Nanoseconds have no leading zeros on either side, so 5 ns
    // prints as ".5"; that is fine for comparing but is not a decimal fraction. Size, regions and
    // hash are blanked for anything but a file, again as in the script.
    lines.push_back(kind + "\t" + hex(name) + "\t" + mode + "\t" +
                    std::to_string(archive_entry_uid(e)) + "\t" +
                    std::to_string(archive_entry_gid(e)) + "\t" +
                    (uname ? uname : "") + "\t" + (gname ? gname : "") + "\t" +
                    std::to_string(is_file ? archive_entry_size(e) : 0) + "\t" +
                    std::to_string(archive_entry_mtime(e)) + "." +
                    std::to_string(archive_entry_mtime_nsec(e)) + "\t" +
                    (link && *link ? hex(link) : "-") + "\t" + dev + "\t" +
                    (is_file ? (regions.empty() ? "-" : regions) : "-") + "\t" +
                    (is_file ? sha256_hex(content) : "-"));
    // Tested after the line is added, so an entry whose data failed is still listed with what was
    // read of it, and then the walk stops.
    if (!error->empty()) break;
  }
  archive_read_finish(a);
  return lines;
}

// A newline ends a line instead of separating two: "a\nb\n" gives two strings, not three. A last
// line without a newline is kept, an empty line in the middle stays as an empty string, and empty
// input gives no lines.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Fixture for the comparisons with tarfile. A test puts an archive into dir_, by make_tree and
// make_with_tar or by a script of its own, and hands its path to expect_same_view together with
// the number of members it must have.
class InteropReadTar : public ::testing::Test {
 protected:
  // A skip or a fatal failure here keeps the test body from running, so the tests can rely on
  // python3, the locale and dump.py. A missing python3 skips, but a missing locale fails.
  void SetUp() override {
    if (!have_program("python3"))
      GTEST_SKIP() << "python3 (tarfile) is not installed";
    ASSERT_TRUE(utf8_locale) << "the C.UTF-8 locale is missing";
    ASSERT_TRUE(test_support::write_file(dir_.file("dump.py"), dump_script));
  }

  // Compares our reading of `archive` with tarfile's, line by line.
  void expect_same_view(const std::string& archive, size_t expected_members) {
    // The ASSERTs in this helper leave the helper and not the calling test, so a loop over formats
    // goes on to the next one after a failure.
    const auto peer = run_command({"python3", dir_.file("dump.py"), archive});
    ASSERT_EQ(peer.exit_status, 0) << peer.err;
    const std::vector<std::string> theirs = split_lines(peer.out);
    std::string error;
    const std::vector<std::string> ours = describe_ours(archive, &error);
    EXPECT_EQ(error, "");
    // Agreement alone is not enough: two readers that both stop early would match. The count known
    // to the test catches that.
    EXPECT_EQ(theirs.size(), expected_members);
    // Must be fatal, since the loop below indexes both vectors with the same i.
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t i = 0; i < ours.size(); ++i)
      EXPECT_EQ(ours[i], theirs[i]) << "member " << i;
  }

  // A tree with what every format can hold; `extended` adds what only gnu,
  // oldgnu and posix can (a 150-byte name and link target, a FIFO).
  void make_tree(bool ustar_names, bool extended) {
    // The basic tree gives 8 members: ".", plain.txt, empty, dir, dir/nested.txt, link, hard and
    // the accented file. The deep path adds 3 (two directories and a file) and the extended part 3
    // more, hence the 8, 11 and 14 expected by GnuTarFormats. A change to the script must change
    // those counts. The path stands in single quotes, so it must not contain one itself.
    const std::string src = dir_.file("src");
    std::string script = "set -e; mkdir -p '" + src + "' && cd '" + src +
                         "'\n"
                         "head -c 700 /dev/urandom > plain.txt\n"
                         ": > empty\n"
                         "mkdir dir && printf 'nested\\n' > dir/nested.txt\n"
                         "ln -s plain.txt link\n"
                         "ln plain.txt hard\n"
                         "printf 'accent\\n' > 'caf\xc3\xa9-\xc3\xb1.txt'\n"
                         "chmod 4751 dir/nested.txt\n"
                         "TZ=UTC touch -h -d '2021-03-04 05:06:07.123456789' "
                         "plain.txt link dir/nested.txt\n";
    // With the leading "./" the file's name is 133 bytes long, beyond the 100 of the name field.
    // v7 has no prefix field to take the rest, so its case leaves this part out.
    if (ustar_names) {
      // Longer than the name field, so ustar splits it into prefix and name.
      const std::string deep =
          std::string(60, 'a') + "/" + std::string(60, 'b');
      script += "mkdir -p " + deep + " && printf 'deep\\n' > " + deep +
                "/inner.txt\n";
    }
    if (extended) {
      // The name has no slash inside its 150 bytes, so a split into prefix and name cannot shorten
      // it, and as a link target it exceeds the 100-byte link field. The symbolic link's own name,
      // 110 bytes, is too long for the name field as well.
      const std::string long_name(150, 'L');
      script += "printf 'long\\n' > " + long_name + "\n";
      script += "ln -s " + long_name + " " + std::string(110, 's') + "\n";
      script += "mkfifo pipe\n";
    }
    const auto r = run_shell(script);
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }

  // Packs the current src tree and returns the archive's path. The path is the same for each call,
  // so an archive must be examined before the next one is made. A failure of tar is recorded
  // without stopping, because a fatal assertion needs a function that returns void.
  std::string make_with_tar(const std::vector<std::string>& options) {
    const std::string out = dir_.file("out.tar");
    std::vector<std::string> argv = {"tar"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-cf", out, "-C", dir_.file("src"), "."});
    const auto r = run_command(argv);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return out;
  }

  // Holds dump.py, the source tree and the archives. gtest builds a new fixture object for each
  // test, so tests do not see each other's files.
  temp_dir dir_;
};

TEST_F(InteropReadTar, GnuTarFormats) {
  if (!have_program("tar")) GTEST_SKIP() << "GNU tar is not installed";
  struct {
    const char* format;
    bool ustar_names;
    bool extended;
    bool big_ids;
    // Entries in the archive, with "." counted; make_tree's two flags decide it.
    size_t members;
  } cases[] = {
      {"v7", false, false, false, 8},   {"ustar", true, false, false, 11},
      {"oldgnu", true, true, true, 14}, {"gnu", true, true, true, 14},
      {"posix", true, true, true, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    // make_tree needs a fresh directory: under "set -e" its plain mkdir, ln and mkfifo would fail
    // on what the previous format left behind.
    test_support::remove_tree(dir_.file("src"));
    make_tree(c.ustar_names, c.extended);
    std::vector<std::string> options = {std::string("--format=") + c.format};
    // Ids beyond the 7 octal digits of the header need base-256 or pax.
    if (c.big_ids)
      options.insert(options.end(),
                     {"--owner=big:3000000", "--group=grp:4000000"});
    expect_same_view(make_with_tar(options), c.members);
  }
}

TEST_F(InteropReadTar, GnuTarSparseFlavours) {
  if (!have_program("tar")) GTEST_SKIP() << "GNU tar is not installed";
  if (!have_program("truncate")) GTEST_SKIP() << "truncate is not installed";
  // Eight data regions with holes between them: the old GNU header holds
  // four slots, so an extension block follows; a hole also ends the file.
  std::string script = "set -e; mkdir -p '" + dir_.file("src") + "' && cd '" +
                       dir_.file("src") + "'\ntruncate -s 2M sparse\n";
  // Writes 7 bytes at 7, 200007 and so on up to 1400007. conv=notrunc is essential: without it dd
  // would cut the file at the seek position and the hole at the end would be lost.
  for (int i = 0; i < 8; ++i)
    script += "printf 'region" + std::to_string(i) +
              "' | dd of=sparse bs=1 seek=" + std::to_string(i * 200000 + 7) +
              " conv=notrunc status=none\n";
  script += "printf 'plain\\n' > plain.txt\n";
  const auto made = run_shell(script);
  ASSERT_EQ(made.exit_status, 0) << made.err;
  const std::vector<std::vector<std::string>> variants = {
      {"--format=posix", "-S", "--sparse-version=0.0"},
      {"--format=posix", "-S", "--sparse-version=0.1"},
      {"--format=posix", "-S", "--sparse-version=1.0"},
      {"--format=oldgnu", "-S"},
      {"--format=gnu", "-S"},
  };
  // The source tree is shared by the variants; just the archive is made anew.
  for (const auto& options : variants) {
    SCOPED_TRACE(options[0] + " " + options.back());
    const std::string archive = make_with_tar(options);
    // The members are ".", sparse and plain.txt.
    expect_same_view(archive, 3);
    // The sparse entry really arrives in pieces with holes between them.
    const auto listing =
        run_command({"python3", dir_.file("dump.py"), archive});
    // Eight regions are joined by seven commas, and no other field here should hold one. Without
    // this check a tar that stored the file as one solid region would still pass, as both readers
    // would agree on it. More pieces than eight are allowed.
    EXPECT_GE(std::count(listing.out.begin(), listing.out.end(), ','), 7)
        << listing.out;
  }
}

// Reads one entry's data block by block, so that everything delivered before
// an error is kept; the status that ended it (STATUS_OK at the end).
int read_entry_data(archive* a, std::string* out) {
  for (;;) {
    const void* p = nullptr;
    size_t size = 0;
    int64_t offset = 0;
    const int r = archive_read_data_block(a, &p, &size, &offset);
    // The end of the data becomes STATUS_OK, so the caller can tell a complete entry from a broken
    // one by the status alone. Bytes appended by earlier rounds stay in *out on an error.
    if (r != STATUS_OK) return r == STATUS_EOF ? STATUS_OK : r;
    // Blocks must follow on from each other without holes or steps back. For the second volume
    // this also demands offsets that start at 0 and not at the position in the whole file.
    if (offset != static_cast<int64_t>(out->size())) return STATUS_FAILED;
    out->append(static_cast<const char*>(p), size);
  }
}

TEST_F(InteropReadTar, GnuTarMultiVolumeAndLabel) {
  if (!have_program("tar")) GTEST_SKIP() << "GNU tar is not installed";
  const std::string big = test_support::random_bytes(30000, 3);
  ASSERT_TRUE(test_support::write_file(dir_.file("big"), big));
  // -L counts units of 1024 bytes, so the first volume ends at 20480 bytes and cannot hold the
  // 30000 of the file. tar then moves on to the second -f by itself.
  const auto r = run_command({"tar", "--format=gnu", "-c", "-M", "-L", "20",
                              "-V", "MyLabel", "-f", dir_.file("v1.tar"), "-f",
                              dir_.file("v2.tar"), "-C", dir_.path(), "big"});
  ASSERT_EQ(r.exit_status, 0) << r.err;

  // The first volume stops inside the data: the rest is on the next one.
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  ASSERT_EQ(archive_read_open_filename(a, dir_.file("v1.tar").c_str(), 10240),
            STATUS_OK);
  archive_entry* e = nullptr;
  ASSERT_EQ(archive_read_next_header(a, &e), STATUS_OK)
      << archive_error_string(a);
  // The first entry delivered is the file, so the volume label in front of it was not reported as
  // a member. The size below is that of the whole file although this volume holds just a part.
  EXPECT_STREQ(archive_entry_pathname(e), "big");
  EXPECT_EQ(archive_entry_size(e), 30000);
  std::string first;
  EXPECT_EQ(read_entry_data(a, &first), STATUS_FATAL);
  EXPECT_STREQ(archive_error_string(a), "Truncated tar archive");
  // Compared with == inside EXPECT_TRUE so that a failure does not print thousands of random
  // bytes.
  EXPECT_TRUE(first == big.substr(0, first.size()));
  archive_read_finish(a);

  // The second volume: its label is skipped and the continuation ('M')
  // delivers the remaining bytes.
  a = archive_read_new();
  archive_read_support_format_tar(a);
  ASSERT_EQ(archive_read_open_filename(a, dir_.file("v2.tar").c_str(), 10240),
            STATUS_OK);
  ASSERT_EQ(archive_read_next_header(a, &e), STATUS_OK)
      << archive_error_string(a);
  EXPECT_STREQ(archive_entry_pathname(e), "big");
  std::string rest;
  EXPECT_EQ(read_entry_data(a, &rest), STATUS_OK);
  // Together with the two content checks this shows that no byte is lost or repeated where the
  // volumes meet.
  EXPECT_EQ(first.size() + rest.size(), big.size());
  // The check above does not stop the test, and substr throws when its start lies beyond the end;
  // the min keeps a first part that is too long an ordinary failure.
  EXPECT_TRUE(rest == big.substr(std::min(first.size(), big.size())));
  EXPECT_EQ(archive_read_next_header(a, &e), STATUS_EOF);
  // GNU tar writes the label and the continuation header without a magic.
  EXPECT_STREQ(archive_format_name(a), "tar (non-POSIX)");
  archive_read_finish(a);

  // A label with no files behind it: GNU tar lists it without complaint.
  const auto empty =
      run_command({"tar", "--format=gnu", "-c", "-V", "MyLabel", "-f",
                   dir_.file("label.tar"), "-T", "/dev/null"});
  ASSERT_EQ(empty.exit_status, 0) << empty.err;
  a = archive_read_new();
  archive_read_support_format_tar(a);
  ASSERT_EQ(
      archive_read_open_filename(a, dir_.file("label.tar").c_str(), 10240),
      STATUS_OK);
  // The end comes at the first header, and the errno of 0 below shows that it counts as a normal
  // end and not as an error.
  EXPECT_EQ(archive_read_next_header(a, &e), STATUS_EOF)
      << archive_error_string(a);
  EXPECT_EQ(archive_errno(a), 0);
  archive_read_finish(a);
}

TEST_F(InteropReadTar, PythonTarfileFormats) {
  const std::string script = R"PY(
import io, sys, tarfile
out = sys.argv[1]
for fmt, name in ((tarfile.USTAR_FORMAT, "py-ustar.tar"), (tarfile.GNU_FORMAT, "py-gnu.tar"),
                  (tarfile.PAX_FORMAT, "py-pax.tar")):
    extended = fmt != tarfile.USTAR_FORMAT
    with tarfile.open(out + "/" + name, "w", format=fmt) as t:
        def add(ti, data=b""):
            ti.size = len(data)
            t.addfile(ti, io.BytesIO(data))
        ti = tarfile.TarInfo("dir/" + ("p" * 150 if extended else "p" * 90) + "/file")
        ti.mtime = 1234567890
        ti.mode = 0o640
        ti.uid = 3000000 if extended else 1000
        ti.gid = 4000000 if extended else 100
        ti.uname, ti.gname = "owner", "group"
        add(ti, b"payload\n" * 100)
        ti = tarfile.TarInfo("d\u00e9j\u00e0-vu.txt")
        ti.mtime = 1234567890.25 if fmt == tarfile.PAX_FORMAT else 1234567890
        add(ti, b"accents\n")
        ti = tarfile.TarInfo("a-dir")
        ti.type = tarfile.DIRTYPE
        ti.mode = 0o755
        add(ti)
        ti = tarfile.TarInfo("sym")
        ti.type = tarfile.SYMTYPE
        ti.linkname = "t" * 120 if extended else "target"
        add(ti)
        ti = tarfile.TarInfo("hard")
        ti.type = tarfile.LNKTYPE
        ti.linkname = "d\u00e9j\u00e0-vu.txt"
        add(ti)
        ti = tarfile.TarInfo("chr")
        ti.type = tarfile.CHRTYPE
        ti.devmajor, ti.devminor = 3, 4
        add(ti)
        ti = tarfile.TarInfo("blk")
        ti.type = tarfile.BLKTYPE
        ti.devmajor, ti.devminor = 8, 1
        add(ti)
        ti = tarfile.TarInfo("fifo")
        ti.type = tarfile.FIFOTYPE
        add(ti)
)PY";
  ASSERT_TRUE(test_support::write_file(dir_.file("make.py"), script));
  const auto r = run_command({"python3", dir_.file("make.py"), dir_.path()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  for (const char* name : {"py-ustar.tar", "py-gnu.tar", "py-pax.tar"}) {
    SCOPED_TRACE(name);
    // Eight is the number of add() calls made for each format in the script.
    expect_same_view(dir_.file(name), 8);
  }
}

}  // namespace

// GNU tar writes a time before the epoch as the value it is ("-1.5" is half
// a second after -2); reading it back must not move it by a second.
TEST(InteropReadTarTimes, NegativeFractionalPaxTime) {
  if (!have_program("tar")) GTEST_SKIP() << "GNU tar is not installed";
  temp_dir dir;
  ASSERT_TRUE(test_support::write_file(dir.file("f"), "x\n", 0644));
  // Seconds are rounded down and the nanoseconds count forward from there, so they are not
  // negative: -1.5 is -2 + 0.5 and -0.25 is -1 + 0.75. Rounding toward zero would give -1 and 0
  // for the seconds. The whole number -7 must not be shifted at all.
  const struct {
    const char* mtime;
    int64_t sec;
    long nsec;
  } cases[] = {
      {"@-1.5", -2, 500000000}, {"@-0.25", -1, 750000000}, {"@-7", -7, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mtime);
    const std::string archive_path = dir.file("t.tar");
    // The posix format is needed here, since the fraction of the time goes into a pax record.
    const auto made =
        run_command({"tar", "--format=posix", std::string("--mtime=") + c.mtime,
                     "-cf", archive_path, "-C", dir.path(), "f"});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    archive* a = archive_read_new();
    archive_read_support_format_all(a);
    ASSERT_EQ(archive_read_open_filename(a, archive_path.c_str(), 10240),
              STATUS_OK);
    archive_entry* e = nullptr;
    ASSERT_EQ(archive_read_next_header(a, &e), STATUS_OK)
        << archive_error_string(a);
    EXPECT_EQ(archive_entry_mtime(e), c.sec);
    EXPECT_EQ(archive_entry_mtime_nsec(e), c.nsec);
    archive_read_finish(a);
  }
}
