// Archives written in ustar, pax and restricted pax, plain and gzip-compressed,
// read back by GNU tar (listing and extraction), by Python's tarfile and by
// our own reader: names, types, modes, owners, sizes, times, links and data.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

#include "test_support.h"

namespace {

using test_support::entry_ptr;
using test_support::have_program;
using test_support::run_command;
using test_support::temp_dir;

// One table of archive items drives the parameterized tests: write_fixture() writes it in the
// format of a format_row, and expectations() derives from the same table, in the same order, what
// a reader must then find. The tests walk a reader's output or the extracted tree against that
// list, so the writer and the expectations must leave out the same items. The standalone tests
// check the archive length, metadata records and raw header numbers. Checks that need tar or
// python3 are skipped when the program is not installed. The locale is process-wide state: tests
// that write the table switch it to C.UTF-8 first and put "C" back at the end.
enum class kind { file, dir, symlink, hardlink, fifo };

struct item {
  std::string name;  // as given to the writer (directories without "/")
  kind type;
  mode_t perm;
  uid_t uid;
  gid_t gid;
  std::string uname, gname;
  int64_t mtime;
  long nsec;
  // Symlink target, or for a hard link the archive name of an earlier item; empty for the other
  // kinds.
  std::string link;
  std::string data;
  bool pax_only;   // ustar refuses it
  bool needs_ext;  // restricted pax gives it an extended header
};

// Order matters: "short.txt" comes before the hard link that names it, and "dir" before the
// entries inside it, so that extraction finds what it needs. An item added here reaches the writer
// and the expectations together, but its two flags must be set by hand to match what the formats
// can hold.
std::vector<item> fixture_items() {
  // The path has 112 bytes, more than the 100 of the ustar name field, but it can be split at a
  // slash: a 91-byte prefix and a 20-byte name, for instance. So ustar still accepts it.
  const std::string prefixed = std::string(60, 'd') + "/" +
                               std::string(30, 'e') + "/file_with_prefix.txt";
  // The only slash leaves a 110-byte last part, over the 100 bytes of the name field, so no split
  // into prefix and name works.
  const std::string unsplittable =
      std::string(120, 'n') + "/" + std::string(110, 'm');
  // 150 bytes, over the 100 of the ustar link field, which has no prefix to spill into.
  const std::string long_target =
      std::string(70, 't') + "/" + std::string(79, 'u');
  // The items marked pax_only each break one ustar limit. Owner ids of 3000000 and 4000000 exceed
  // seven octal digits (2097151), a 40-byte owner name exceeds 32 bytes, times before 1970 are
  // negative, and 2^33 + 5 is past eleven octal digits (2^33 - 1). A negative time with a fraction
  // counts forward from the second: -2 with 500000000 ns means -1.5 s. The non-ASCII name fits
  // ustar, yet restricted pax gives it an extended header.
  return {
      {"short.txt", kind::file, 0644, 1000, 100, "alice", "staff", 1234567890,
       500000000, "", "hello\n", false, false},
      {prefixed, kind::file, 0600, 1000, 100, "alice", "staff", 1300000000, 0,
       "", test_support::random_bytes(1000, 7), false, false},
      {"dir", kind::dir, 0755, 0, 0, "root", "root", 1200000000, 0, "", "",
       false, false},
      {"dir/link", kind::symlink, 0777, 0, 0, "root", "root", 1200000001, 0,
       "../short.txt", "", false, false},
      {"dir/hard", kind::hardlink, 0644, 1000, 100, "alice", "staff",
       1234567890, 0, "short.txt", "", false, false},
      {"big.bin", kind::file, 0644, 1, 2, "daemon", "bin", 1600000000, 0, "",
       test_support::random_bytes(100000, 3), false, false},
      {"fifo", kind::fifo, 0600, 0, 0, "root", "root", 1500000000, 0, "", "",
       false, false},
      {"setuid", kind::file, 04755, 0, 0, "root", "root", 1500000000, 0, "",
       "x", false, false},
      {"caf\xc3\xa9/na\xc3\xafve.txt", kind::file, 0644, 1000, 100, "alice",
       "staff", 1400000000, 250000000, "", "utf8\n", false, true},
      {unsplittable, kind::file, 0644, 1000, 100, "alice", "staff", 1400000000,
       123456789, "", "long\n", true, true},
      {"bigid.txt", kind::file, 0640, 3000000, 4000000, "bob", "users",
       1400000000, 0, "", "ids\n", true, true},
      {"longlink", kind::symlink, 0777, 0, 0, "root", "root", 1400000000, 0,
       long_target, "", true, true},
      {"longowner.txt", kind::file, 0644, 1000, 100, std::string(40, 'o'),
       "staff", 1400000000, 0, "", "owner\n", true, true},
      {"old.txt", kind::file, 0644, 1000, 100, "alice", "staff", -1000, 0, "",
       "old\n", true, true},
      {"older.txt", kind::file, 0644, 1000, 100, "alice", "staff", -2,
       500000000, "", "older\n", true, true},
      {"future.txt", kind::file, 0644, 1000, 100, "alice", "staff",
       (int64_t{1} << 33) + 5, 0, "", "future\n", true, true},
  };
}

struct format_row {
  const char* label;
  int (*setter)(archive*);
  bool is_ustar;
  // Matters only for fractions of a second: restricted pax keeps them just where needs_ext holds.
  bool is_restricted;
  bool gzip;
};

// Three formats, each plain and gzip-compressed. RegularFileIsNotPadded loops over the same table,
// and the labels serve as file name suffixes and test names, so they must stay unique.
const format_row format_rows[] = {
    {"ustar", archive_write_set_format_ustar, true, false, false},
    {"pax", archive_write_set_format_pax, false, false, false},
    {"restricted_pax", archive_write_set_format_pax_restricted, false, true,
     false},
    {"ustar_gzip", archive_write_set_format_ustar, true, false, true},
    {"pax_gzip", archive_write_set_format_pax, false, false, true},
    {"restricted_pax_gzip", archive_write_set_format_pax_restricted, false,
     true, true},
};

// What a reader must find for an item in a given format.
struct expected {
  std::string name;  // as stored: directories end in "/"
  kind type;
  mode_t perm;
  uid_t uid;
  gid_t gid;
  std::string uname, gname;
  // Taken from the data, so it is 0 for a hard link even though write_fixture() sets 6 on that
  // entry.
  int64_t size;
  int64_t mtime;
  long nsec;
  std::string link;
  std::string data;
};

// Skips an item under the same condition on which write_fixture() expects a refusal. If the two
// drift apart, the index-by-index comparisons in the tests go out of step.
std::vector<expected> expectations(const format_row& row) {
  std::vector<expected> list;
  for (const item& it : fixture_items()) {
    if (row.is_ustar && it.pax_only) continue;
    // ustar stores whole seconds. Restricted pax writes a fraction only when something else
    // already calls for an extended header. So short.txt (.5 s) keeps its fraction in pax alone,
    // while the non-ASCII name (.25 s) keeps it in pax and restricted pax.
    const bool keeps_fraction =
        !row.is_ustar && (!row.is_restricted || it.needs_ext);
    list.push_back({it.type == kind::dir ? it.name + "/" : it.name, it.type,
                    it.perm, it.uid, it.gid, it.uname, it.gname,
                    static_cast<int64_t>(it.data.size()), it.mtime,
                    keeps_fraction ? it.nsec : 0, it.link, it.data});
  }
  return list;
}

// A hard link is written with the type of a regular file; what makes it a link is the hardlink
// name set on the entry.
mode_t type_bits(kind k) {
  switch (k) {
  case kind::file:
  case kind::hardlink: return AE_IFREG;
  case kind::dir: return AE_IFDIR;
  case kind::symlink: return AE_IFLNK;
  case kind::fifo: return AE_IFIFO;
  }
  return 0;
}

// Writes the fixture and returns the archive's path; refused items must be
// exactly the ones ustar cannot hold.
std::string write_fixture(const temp_dir& dir, const format_row& row) {
  // The label keeps archives of different rows apart when they share one directory, as in
  // RegularFileIsNotPadded.
  const std::string path = dir.file(std::string("out.") + row.label);
  archive* a = archive_write_new();
  EXPECT_EQ(row.setter(a), STATUS_OK);
  if (row.gzip) {
    EXPECT_EQ(archive_write_set_compression_gzip(a), STATUS_OK);
  }
  EXPECT_EQ(archive_write_open_filename(a, path.c_str()), STATUS_OK)
      << archive_error_string(a);
  for (const item& it : fixture_items()) {
    SCOPED_TRACE(it.name);
    // A fresh entry per item, so that no link, owner or size carries over from the one before.
    entry_ptr e(archive_entry_new());
    archive_entry_copy_pathname(e.get(), it.name.c_str());
    archive_entry_set_mode(e.get(), type_bits(it.type) | it.perm);
    archive_entry_set_uid(e.get(), it.uid);
    archive_entry_set_gid(e.get(), it.gid);
    archive_entry_copy_uname(e.get(), it.uname.c_str());
    archive_entry_copy_gname(e.get(), it.gname.c_str());
    archive_entry_set_mtime(e.get(), it.mtime, it.nsec);
    archive_entry_set_size(e.get(), static_cast<int64_t>(it.data.size()));
    archive_entry_set_nlink(e.get(), 1);
    if (it.type == kind::symlink)
      archive_entry_copy_symlink(e.get(), it.link.c_str());
    // Must come after the general set_size above, which would otherwise put the 0 of the empty
    // data back.
    if (it.type == kind::hardlink) {
      archive_entry_copy_hardlink(e.get(), it.link.c_str());
      archive_entry_set_size(e.get(), 6);  // the writer must drop it
    }
    const int r = archive_write_header(a, e.get());
    // A refusal must be STATUS_FAILED and leave the archive usable: no data is written for the
    // item, and the loop goes on with the next one on the same handle.
    if (row.is_ustar && it.pax_only) {
      EXPECT_EQ(r, STATUS_FAILED);
      continue;
    }
    EXPECT_EQ(r, STATUS_OK) << archive_error_string(a);
    if (!it.data.empty()) {
      EXPECT_EQ(archive_write_data(a, it.data.data(), it.data.size()),
                static_cast<ssize_t>(it.data.size()));
    }
  }
  // Closing is a separate step so that its status, and the error text held by the handle, can be
  // checked before finish ends the handle's use.
  EXPECT_EQ(archive_write_close(a), STATUS_OK) << archive_error_string(a);
  archive_write_finish(a);
  return path;
}

using test_support::hex;
using test_support::sha256_hex;

// Keeps an empty last part, which getline alone drops: "a|b|" gives "a", "b" and "". The Python
// dump relies on this, since lines for anything but regular files end in an empty digest and must
// still count 12 fields. Text that ends in a newline therefore yields one extra empty line, and
// empty text yields no parts at all.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) parts.push_back(cur);
  if (!s.empty() && s.back() == sep) parts.emplace_back();
  return parts;
}

// Runs its tests once per format_row. Each test object has its own temp_dir, so archives, scripts
// and extracted trees of different runs do not meet.
class InteropWriteTar : public ::testing::TestWithParam<format_row> {
 protected:
  void SetUp() override {
    // Names are UTF-8; the pax writer converts them with the locale.
    if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr)
      GTEST_SKIP() << "no C.UTF-8 locale";
  }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
  temp_dir dir_;
};

// Prints one line of 12 fields per member. Names are in hex so that a separator or non-ASCII byte
// in them cannot break the line. tarfile gives the time as a float, so it is split with floor to
// match the writer's convention: -1.5 becomes -2 and 500000 microseconds. A fraction that rounds
// up to a full second is carried into the seconds.
constexpr char tarfile_dump[] = R"PY(
import hashlib, math, sys, tarfile
def enc(s):
    return s.encode('utf-8', 'surrogateescape').hex()
with tarfile.open(sys.argv[1]) as t:
    for m in t:
        digest = hashlib.sha256(t.extractfile(m).read()).hexdigest() if m.isreg() else ''
        sec = math.floor(m.mtime)
        usec = round((m.mtime - sec) * 1e6)
        if usec == 1000000:
            sec, usec = sec + 1, 0
        print('|'.join([enc(m.name), m.type.decode(), '%o' % m.mode, str(m.uid), str(m.gid),
                        enc(m.uname), enc(m.gname), str(m.size), str(sec), str(usec),
                        enc(m.linkname), digest]))
)PY";

// The type flags that ustar headers carry, which tarfile hands through as they are.
char tarfile_type(kind k) {
  switch (k) {
  case kind::file: return '0';
  case kind::dir: return '5';
  case kind::symlink: return '2';
  case kind::hardlink: return '1';
  case kind::fifo: return '6';
  }
  return '?';
}

TEST_P(InteropWriteTar, PythonTarfileReadsEverything) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 is not installed";
  const std::string archive_path = write_fixture(dir_, GetParam());
  const std::string script = dir_.file("dump.py");
  ASSERT_TRUE(test_support::write_file(script, tarfile_dump));
  const auto result = run_command({"python3", script, archive_path});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const auto lines = split(result.out, '\n');
  const auto want = expectations(GetParam());
  // Fatal, because the loop below indexes lines by the position of the expected item.
  ASSERT_GE(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const expected& w = want[i];
    SCOPED_TRACE(w.name);
    const auto f = split(lines[i], '|');
    ASSERT_EQ(f.size(), 12u) << lines[i];
    std::string name = w.name;
    if (w.type == kind::dir) name.pop_back();  // tarfile drops the slash
    EXPECT_EQ(f[0], hex(name));
    EXPECT_EQ(f[1], std::string(1, tarfile_type(w.type)));
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(w.perm));
    EXPECT_EQ(f[2], mode);
    EXPECT_EQ(f[3], std::to_string(w.uid));
    EXPECT_EQ(f[4], std::to_string(w.gid));
    EXPECT_EQ(f[5], hex(w.uname));
    EXPECT_EQ(f[6], hex(w.gname));
    EXPECT_EQ(f[7], std::to_string(w.size));
    EXPECT_EQ(f[8], std::to_string(w.mtime));
    // Rounded to microseconds in the same way as the script: 123456789 ns becomes 123457.
    EXPECT_EQ(f[9], std::to_string((w.nsec + 500) / 1000));
    EXPECT_EQ(f[10], hex(w.link));
    EXPECT_EQ(f[11], w.type == kind::file ? sha256_hex(w.data) : "");
  }
  // Allows exactly one extra element, the empty one that split() adds after the final newline. An
  // additional member in the archive fails here.
  EXPECT_EQ(lines.size(),
            want.size() +
                (lines.size() > want.size() && lines.back().empty() ? 1 : 0));
}

// Builds the mode column as GNU tar prints it, with 'h' for a hard link. It starts from full
// permissions and blanks the bits that are missing: a regular file with 0640 gives "-rw-r-----".
std::string mode_string(kind k, mode_t perm) {
  std::string s = "?rwxrwxrwx";
  s[0] = k == kind::dir        ? 'd'
         : k == kind::symlink  ? 'l'
         : k == kind::hardlink ? 'h'
         : k == kind::fifo     ? 'p'
                               : '-';
  for (int i = 0; i < 9; ++i)
    if (!(perm & (0400 >> i))) s[1 + i] = '-';
  // The special bits share the execute positions, so they go in after the loop, which would
  // otherwise blank an 'S' or 'T'. 04755 gives "-rwsr-xr-x"; without the owner's execute bit the
  // letter is a capital.
  if (perm & 04000) s[3] = (perm & 0100) ? 's' : 'S';
  if (perm & 02000) s[6] = (perm & 010) ? 's' : 'S';
  if (perm & 01000) s[9] = (perm & 01) ? 't' : 'T';
  return s;
}

std::string utc_time(int64_t sec, long nsec) {
  const time_t t = static_cast<time_t>(sec);
  struct tm tm;
  gmtime_r(&t, &tm);
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  std::string s = text;
  // Trailing zeros are cut as in GNU tar's listing: 1234567890 with 500000000 ns gives "2009-02-13
  // 23:31:30.5". The test for zero also keeps the trimming loop from emptying the string.
  if (nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09ld", nsec);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s;
}

TEST_P(InteropWriteTar, GnuTarListsEverything) {
  if (!have_program("tar")) GTEST_SKIP() << "GNU tar is not installed";
  const std::string archive_path = write_fixture(dir_, GetParam());
  // The options and environment pin down the output: literal names instead of escapes, numbers
  // instead of local account names, and UTC to agree with utc_time().
  const auto result = run_command(
      {"tar", "--quoting-style=literal", "--numeric-owner", "--full-time",
       "-tvf", archive_path},
      {.input = "", .cwd = "", .env = {"TZ=UTC", "LC_ALL=C.UTF-8"}});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  // GNU tar does not know the identity records, and says so.
  for (const auto& line : split(result.err, '\n')) {
    if (line.empty()) continue;
    EXPECT_TRUE(
        line == "tar: Ignoring unknown extended header keyword 'SCHILY.dev'" ||
        line == "tar: Ignoring unknown extended header keyword 'SCHILY.ino'" ||
        line == "tar: Ignoring unknown extended header keyword 'SCHILY.nlink'")
        << line;
  }
  const auto lines = split(result.out, '\n');
  const auto want = expectations(GetParam());
  ASSERT_GE(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const expected& w = want[i];
    SCOPED_TRACE(w.name);
    // Splitting at white space works because no fixture name or link target contains any. What
    // follows the name, leading space included, is left for the link checks below.
    std::istringstream in(lines[i]);
    std::string mode, owner, size, date, clock, name;
    in >> mode >> owner >> size >> date >> clock >> name;
    EXPECT_EQ(mode, mode_string(w.type, w.perm)) << lines[i];
    EXPECT_EQ(owner, std::to_string(w.uid) + "/" + std::to_string(w.gid));
    EXPECT_EQ(size, std::to_string(w.size));
    // GNU tar prints negative times with fractions a second off; extraction
    // checks those.
    if (w.mtime >= 0) {
      EXPECT_EQ(date + " " + clock, utc_time(w.mtime, w.nsec));
    }
    EXPECT_EQ(name, w.name);
    std::string rest;
    std::getline(in, rest);
    if (w.type == kind::symlink) {
      EXPECT_EQ(rest, " -> " + w.link);
    }
    if (w.type == kind::hardlink) {
      EXPECT_EQ(rest, " link to " + w.link);
    }
  }
}

TEST_P(InteropWriteTar, GnuTarExtractsEverything) {
  if (!have_program("tar")) GTEST_SKIP() << "GNU tar is not installed";
  const std::string archive_path = write_fixture(dir_, GetParam());
  const std::string out = dir_.file("x");
  ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
  const bool root = ::geteuid() == 0;
  std::vector<std::string> argv = {
      "tar", "--numeric-owner", "-xpf", archive_path, "-C", out};
  // Only root can give files to other owners. For other users the option is left out and the
  // ownership checks below are skipped.
  if (root) argv.push_back("--same-owner");
  const auto result =
      run_command(argv, {.input = "", .cwd = "", .env = {"LC_ALL=C.UTF-8"}});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  struct stat short_st {};
  ASSERT_EQ(::lstat((out + "/short.txt").c_str(), &short_st), 0);
  for (const expected& w : expectations(GetParam())) {
    SCOPED_TRACE(w.name);
    const std::string p = out + "/" + w.name;
    struct stat st {};
    // lstat looks at the link itself; the target of "longlink" does not exist, so following it
    // would fail.
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    // The same inode proves the link. Mode and time belong to short.txt, which is checked as its
    // own item, and its fraction of a second may differ from the one listed for the link.
    if (w.type == kind::hardlink) {
      EXPECT_EQ(st.st_ino, short_st.st_ino);
      continue;
    }
    EXPECT_EQ(st.st_mode & AE_IFMT, type_bits(w.type));
    if (w.type == kind::symlink) {
      char target[512];
      const ssize_t n = ::readlink(p.c_str(), target, sizeof target);
      ASSERT_GT(n, 0);
      // readlink does not end the target with a null byte, so the string is built from the
      // returned length.
      EXPECT_EQ(std::string(target, static_cast<size_t>(n)), w.link);
      continue;
    }
    EXPECT_EQ(st.st_mode & 07777, w.perm);
    if (root) {
      EXPECT_EQ(st.st_uid, w.uid);
      EXPECT_EQ(st.st_gid, w.gid);
    }
    EXPECT_EQ(st.st_mtim.tv_sec, w.mtime);
    EXPECT_EQ(st.st_mtim.tv_nsec, w.nsec);
    if (w.type == kind::file) {
      EXPECT_EQ(test_support::read_file(p), w.data);
    }
  }
}

TEST_P(InteropWriteTar, OurReaderReadsEverything) {
  const std::string archive_path = write_fixture(dir_, GetParam());
  test_support::read_handle_ptr handle(archive_read_new());
  archive* a = handle.get();
  // Enabled for plain archives too; the compression check at the end shows that the reader tells
  // the two apart.
  ASSERT_EQ(archive_read_support_compression_gzip(a), STATUS_OK);
  ASSERT_EQ(archive_read_support_format_tar(a), STATUS_OK);
  ASSERT_EQ(archive_read_open_filename(a, archive_path.c_str(), 10240),
            STATUS_OK)
      << archive_error_string(a);
  for (const expected& w : expectations(GetParam())) {
    SCOPED_TRACE(w.name);
    archive_entry* e = nullptr;
    ASSERT_EQ(archive_read_next_header(a, &e), STATUS_OK)
        << archive_error_string(a);
    EXPECT_STREQ(archive_entry_pathname(e), w.name.c_str());
    // A data-less hard link has no file type of its own.
    EXPECT_EQ(archive_entry_filetype(e),
              w.type == kind::hardlink ? 0 : type_bits(w.type));
    EXPECT_EQ(archive_entry_mode(e) & 07777, w.perm);
    EXPECT_EQ(archive_entry_uid(e), w.uid);
    EXPECT_EQ(archive_entry_gid(e), w.gid);
    EXPECT_STREQ(archive_entry_uname(e), w.uname.c_str());
    EXPECT_STREQ(archive_entry_gname(e), w.gname.c_str());
    EXPECT_EQ(archive_entry_size(e), w.size);
    EXPECT_EQ(archive_entry_mtime(e), w.mtime);
    EXPECT_EQ(archive_entry_mtime_nsec(e), w.nsec);
    if (w.type == kind::symlink) {
      EXPECT_STREQ(archive_entry_symlink(e), w.link.c_str());
    }
    if (w.type == kind::hardlink) {
      EXPECT_STREQ(archive_entry_hardlink(e), w.link.c_str());
    }
    std::string data;
    char buffer[8192];
    ssize_t n;
    // The loop ends on 0 as well as on a negative error code, so the check after it is what tells
    // the end of the data from a failure.
    while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0)
      data.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(data, w.data);
  }
  archive_entry* e = nullptr;
  EXPECT_EQ(archive_read_next_header(a, &e), STATUS_EOF);
  EXPECT_EQ(archive_compression(a), GetParam().gzip ? COMP_GZIP : COMP_NONE);
}

// A regular file gets exactly the archive's bytes: headers, bodies and the
// two zero blocks, with no padding to a full 10240-byte block.
TEST(InteropWriteTarSize, RegularFileIsNotPadded) {
  if (!have_program("tar")) GTEST_SKIP() << "GNU tar is not installed";
  if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr)
    GTEST_SKIP() << "no C.UTF-8 locale";
  temp_dir dir;
  for (const format_row& row : format_rows) {
    if (row.gzip) continue;  // a gzip stream has its own length
    SCOPED_TRACE(row.label);
    const std::string archive_path = write_fixture(dir, row);
    struct stat st {};
    ASSERT_EQ(::stat(archive_path.c_str(), &st), 0);
    // GNU tar's block count of the end marker: nothing may follow it.
    const auto result = run_command({"tar", "-tRf", archive_path});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    const auto lines = split(result.out, '\n');
    ASSERT_GE(lines.size(), 2u);
    // split() leaves an empty element after the final newline, so the last real line is the one
    // before it.
    const std::string& last = lines[lines.size() - 2];
    ASSERT_EQ(last.rfind("block ", 0), 0u) << last;
    // Blocks are numbered from 0 and the line names the first zero block. With number 10, ten
    // blocks come before it and the two zero blocks follow, so the file must have 12 * 512 = 6144
    // bytes.
    EXPECT_EQ(st.st_size, (std::stol(last.substr(6)) + 2) * 512);
  }
  std::setlocale(LC_ALL, "C");
}

// Cuts each wide character down to one byte, which is enough for the ASCII text of the ACL
// compared below. A null pointer gives an empty string.
std::string narrow(const wchar_t* w) {
  std::string s;
  for (; w != nullptr && *w != L'\0'; ++w) s += static_cast<char>(*w);
  return s;
}

// ACLs, extended attributes, file flags, device numbers beyond the ustar
// fields, identity and the other times come back through our reader; GNU
// tar sees the ACL.
TEST(InteropWriteTarMetadata, ExtendedRecordsRoundTrip) {
  // The length is given because the value starts with a null byte, which would otherwise end it at
  // once.
  const std::string xattr_value("\x00\x01 =%\xff", 6);
  for (auto setter : {archive_write_set_format_pax,
                      archive_write_set_format_pax_restricted}) {
    temp_dir dir;
    const std::string path = dir.file("meta.tar");
    {
      archive* a = archive_write_new();
      ASSERT_EQ(setter(a), STATUS_OK);
      ASSERT_EQ(archive_write_open_filename(a, path.c_str()), STATUS_OK);
      entry_ptr e(archive_entry_new());
      archive_entry_copy_pathname(e.get(), "acl.txt");
      archive_entry_set_mode(e.get(), AE_IFREG | 0640);
      archive_entry_set_mtime(e.get(), 1400000000, 5);
      archive_entry_set_atime(e.get(), 1400000001, 250000000);
      archive_entry_set_ctime(e.get(), 1400000002, 0);
      archive_entry_set_birthtime(e.get(), 1300000000, 7);
      archive_entry_set_dev(e.get(), 77);
      // 2^40 does not fit in 32 bits, so a narrowing anywhere on the way would show.
      archive_entry_set_ino64(e.get(), uint64_t{1} << 40);
      archive_entry_set_nlink(e.get(), 3);
      // Only the named user and the mask are added. The user::, group:: and other:: entries in the
      // text expected later follow from the mode 0640.
      archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 7, ACL_TAG_USER,
                                  1001, "joe");
      archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 6, ACL_TAG_MASK, -1,
                                  nullptr);
      // In a pax record "=" ends the keyword, so a name that contains one, along with "%" and a
      // space, comes back intact only if the writer encodes it and the reader decodes it.
      archive_entry_xattr_add_entry(e.get(), "user.odd name=%",
                                    xattr_value.data(), xattr_value.size());
      archive_entry_xattr_add_entry(e.get(), "user.empty", "", 0);
      archive_entry_copy_fflags_text(e.get(), "nodump");
      archive_entry_set_size(e.get(), 3);
      ASSERT_EQ(archive_write_header(a, e.get()), STATUS_OK)
          << archive_error_string(a);
      ASSERT_EQ(archive_write_data(a, "abc", 3), 3);

      entry_ptr dev(archive_entry_new());
      archive_entry_copy_pathname(dev.get(), "chr");
      archive_entry_set_mode(dev.get(), AE_IFCHR | 0600);
      // 300000 is more than six octal digits can hold (262143).
      archive_entry_set_rdevmajor(dev.get(), 300000);
      archive_entry_set_rdevminor(dev.get(), 5);
      ASSERT_EQ(archive_write_header(a, dev.get()), STATUS_OK);
      ASSERT_EQ(archive_write_close(a), STATUS_OK);
      archive_write_finish(a);
    }
    test_support::read_handle_ptr handle(archive_read_new());
    archive* r = handle.get();
    ASSERT_EQ(archive_read_support_format_tar(r), STATUS_OK);
    ASSERT_EQ(archive_read_open_filename(r, path.c_str(), 10240), STATUS_OK);
    archive_entry* e = nullptr;
    ASSERT_EQ(archive_read_next_header(r, &e), STATUS_OK)
        << archive_error_string(r);
    EXPECT_STREQ(archive_entry_pathname(e), "acl.txt");
    EXPECT_EQ(archive_entry_mtime_nsec(e), 5);
    EXPECT_EQ(archive_entry_atime(e), 1400000001);
    EXPECT_EQ(archive_entry_atime_nsec(e), 250000000);
    EXPECT_EQ(archive_entry_ctime(e), 1400000002);
    ASSERT_TRUE(archive_entry_birthtime_is_set(e));
    EXPECT_EQ(archive_entry_birthtime(e), 1300000000);
    EXPECT_EQ(archive_entry_birthtime_nsec(e), 7);
    EXPECT_EQ(archive_entry_dev(e), dev_t{77});
    EXPECT_EQ(archive_entry_ino64(e), uint64_t{1} << 40);
    EXPECT_EQ(archive_entry_nlink(e), 3u);
    EXPECT_EQ(narrow(archive_entry_acl_text_w(
                  e, ACL_TYPE_ACCESS | ACL_STYLE_EXTRA_ID)),
              "user::rw-,group::r--,other::---,user:joe:rwx:1001,mask::rw-");
    // Returns the number of attributes and starts the walk; they are expected in the order in
    // which they were added.
    ASSERT_EQ(archive_entry_xattr_reset(e), 2);
    const char* name;
    const void* value;
    size_t size;
    ASSERT_EQ(archive_entry_xattr_next(e, &name, &value, &size), STATUS_OK);
    EXPECT_STREQ(name, "user.odd name=%");
    EXPECT_EQ(std::string(static_cast<const char*>(value), size), xattr_value);
    ASSERT_EQ(archive_entry_xattr_next(e, &name, &value, &size), STATUS_OK);
    EXPECT_STREQ(name, "user.empty");
    EXPECT_EQ(size, 0u);
    EXPECT_STREQ(archive_entry_fflags_text(e), "nodump");
    char data[8];
    EXPECT_EQ(archive_read_data(r, data, sizeof data), 3);

    ASSERT_EQ(archive_read_next_header(r, &e), STATUS_OK)
        << archive_error_string(r);
    EXPECT_STREQ(archive_entry_pathname(e), "chr");
    EXPECT_EQ(archive_entry_filetype(e), AE_IFCHR);
    EXPECT_EQ(archive_entry_rdevmajor(e), 300000u);
    EXPECT_EQ(archive_entry_rdevminor(e), 5u);
    EXPECT_EQ(archive_read_next_header(r, &e), STATUS_EOF);

    if (have_program("tar")) {
      const auto listing = run_command({"tar", "--acls", "-tvf", path});
      ASSERT_EQ(listing.exit_status, 0) << listing.err;
      // The "+" after the permissions is GNU tar's mark for an entry with an ACL.
      EXPECT_EQ(listing.out.rfind("-rw-r-----+ ", 0), 0u) << listing.out;
      EXPECT_NE(listing.out.find("300000,5"), std::string::npos) << listing.out;
    }
  }
}

// Walks the archive header by header up to the first zero block. The step is the header plus the
// body rounded up to whole blocks: 1024 bytes for a size of 5, 512 for a size of 0.
constexpr char raw_header_dump[] = R"PY(
import sys, tarfile
data = open(sys.argv[1], 'rb').read()
offset = 0
while offset + 512 <= len(data) and data[offset:offset + 512] != bytes(512):
    # Each block on its own, as a reader without pax support sees it; the
    # checksum is verified here too.
    ti = tarfile.TarInfo.frombuf(data[offset:offset + 512], 'utf-8', 'surrogateescape')
    print(ti.type.decode(), ti.uid, ti.gid, ti.size, ti.mtime, ti.devmajor, ti.devminor)
    offset += 512 + (ti.size + 511) // 512 * 512
)PY";

// Under the extended headers the ustar fields still hold numbers beyond
// their octal width (wider octal or base-256), so that readers without pax
// support get them; the 'x' blocks themselves stay plain.
TEST(InteropWriteTarMetadata, WideNumbersInUstarFieldsAreReadable) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 is not installed";
  temp_dir dir;
  const std::string path = dir.file("wide.tar");
  archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_pax_restricted(a), STATUS_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), STATUS_OK);
  entry_ptr f(archive_entry_new());
  archive_entry_copy_pathname(f.get(), "f");
  archive_entry_set_mode(f.get(), AE_IFREG | 0644);
  // The two ids exercise both encodings: 3000000 fits in eight octal digits, while 20000000 is
  // beyond their limit of 16777215 and needs base-256.
  archive_entry_set_uid(f.get(), 3000000);
  archive_entry_set_gid(f.get(), 20000000);
  archive_entry_set_mtime(f.get(), 1000, 0);
  archive_entry_set_size(f.get(), 5);
  ASSERT_EQ(archive_write_header(a, f.get()), STATUS_OK);
  ASSERT_EQ(archive_write_data(a, "12345", 5), 5);
  entry_ptr c(archive_entry_new());
  archive_entry_copy_pathname(c.get(), "c");
  archive_entry_set_mode(c.get(), AE_IFCHR | 0600);
  archive_entry_set_mtime(c.get(), 1000, 0);
  archive_entry_set_rdevmajor(c.get(), 300000);
  archive_entry_set_rdevminor(c.get(), 20000000);
  ASSERT_EQ(archive_write_header(a, c.get()), STATUS_OK);
  ASSERT_EQ(archive_write_close(a), STATUS_OK);
  archive_write_finish(a);

  const std::string script = dir.file("raw.py");
  ASSERT_TRUE(test_support::write_file(script, raw_header_dump));
  const auto result = run_command({"python3", script, path});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const auto lines = split(result.out, '\n');
  // Four headers, an 'x' block before each of the two entries, and the empty element after the
  // last newline.
  ASSERT_EQ(lines.size(), 5u) << result.out;
  // The owner ids in the 'x' block are held at 262143, the most that six octal digits can express.
  // Only the first 16 characters are compared, which leaves out its size and time.
  EXPECT_EQ(lines[0].substr(0, 16), "x 262143 262143 ");
  EXPECT_EQ(lines[1], "0 3000000 20000000 5 1000 0 0");
  EXPECT_EQ(lines[2].substr(0, 6), "x 0 0 ");
  EXPECT_EQ(lines[3], "3 0 0 0 1000 300000 20000000");
}

INSTANTIATE_TEST_SUITE_P(Formats, InteropWriteTar,
                         ::testing::ValuesIn(format_rows),
                         [](const ::testing::TestParamInfo<format_row>& info) {
                           // The label becomes part of the test name, where googletest accepts
                           // only letters, digits and underscores.
                           return info.param.label;
                         });

}  // namespace
