// stowel -t end to end: archives made at test time by Python's tarfile, GNU
// tar or a tiny header builder, listed by the built program; stdout, stderr
// and exit status compared exactly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using test_support::command_options;
using test_support::command_result;
using test_support::have_program;
using test_support::run_command;
using test_support::temp_dir;

// Fixed zone and locale, so that dates and month names are predictable.
command_result stowel(const std::vector<std::string>& args,
                      const std::string& cwd) {
  std::vector<std::string> argv{test_support::stowel_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  command_options o;
  o.cwd = cwd;
  o.env = {"TZ=UTC0", "LC_ALL=C"};
  return run_command(argv, o);
}

const std::string delayed =
    "stowel: Error exit delayed from previous errors.\n";

// 2001-02-03 04:05:06 UTC: far from any test run's "now".
constexpr long old_time = 981173106;

// Members of the long-listing fixture, in tarfile's ustar format. Owners,
// groups and sizes are chosen to make both columns grow.
constexpr const char* long_listing_script = R"PY(
import io, sys, tarfile
T = 981173106
def add(t, name, kind=tarfile.REGTYPE, data=b"", mode=0o644, uname="alice",
        gname="staff", uid=1000, gid=50, link="", major=0, minor=0):
    ti = tarfile.TarInfo(name)
    ti.type = kind; ti.mode = mode; ti.uname = uname; ti.gname = gname
    ti.uid = uid; ti.gid = gid; ti.mtime = T; ti.linkname = link
    ti.devmajor = major; ti.devminor = minor
    ti.size = len(data) if kind == tarfile.REGTYPE else 0
    t.addfile(ti, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
with tarfile.open(sys.argv[1], "w", format=tarfile.USTAR_FORMAT) as t:
    add(t, "f1", data=b"12345")
    add(t, "f2", data=b"12345", uname="longusername")
    add(t, "f3", uname="", gname="", uid=1234, gid=56)
    add(t, "dev", kind=tarfile.CHRTYPE, mode=0o600, uname="root",
        gname="wheel-group-long", major=3, minor=7)
    add(t, "f5", data=b"x" * 123456)
    add(t, "l", kind=tarfile.SYMTYPE, mode=0o777, link="target")
    add(t, "h", kind=tarfile.LNKTYPE, link="f1")
)PY";

TEST(StowelList, PlainNamesOnePerLineWithEscapes) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 not installed";
  temp_dir dir;
  const auto made = run_command({"python3", "-c", R"PY(
import io, sys, tarfile
with tarfile.open(sys.argv[1], "w", format=tarfile.GNU_FORMAT) as t:
    for name, kind in [("a", tarfile.REGTYPE), ("dir", tarfile.DIRTYPE),
                       ("dir/b", tarfile.REGTYPE), ("t\tab", tarfile.REGTYPE),
                       ("n\nl", tarfile.REGTYPE), ("back\\slash", tarfile.REGTYPE),
                       ("c\x01x", tarfile.REGTYPE)]:
        ti = tarfile.TarInfo(name); ti.type = kind
        data = b"data" if kind == tarfile.REGTYPE else b""
        ti.size = len(data)
        t.addfile(ti, io.BytesIO(data))
)PY",
                                 dir.file("a.tar")});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  const std::string names =
      "a\ndir/\ndir/b\nt\\tab\nn\\nl\nback\\\\slash\nc\\001x\n";

  auto r = stowel({"-tf", "a.tar"}, dir.path());
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, names);
  EXPECT_EQ(r.err, "");

  // -O moves the listing to standard error, leaving standard output free.
  r = stowel({"-t", "-O", "-f", "a.tar"}, dir.path());
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, names);

  // Standard input is the archive with -f -.
  test_support::command_options o;
  o.cwd = dir.path();
  o.input = test_support::read_file(dir.file("a.tar"));
  o.env = {"LC_ALL=C"};
  r = run_command({test_support::stowel_path(), "-tf", "-"}, o);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, names);
}

TEST(StowelList, LongLinesGrowOwnerAndSizeColumns) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 not installed";
  temp_dir dir;
  const auto made =
      run_command({"python3", "-c", long_listing_script, dir.file("l.tar")});
  ASSERT_EQ(made.exit_status, 0) << made.err;

  // Owner column: 6, then 12 after longusername. Group and size share 13
  // columns, then 20 after the 16-letter group beside "3,7". A missing name
  // is the number with a trailing space.
  const std::string expected =
      "-rw-r--r--  0 alice  staff       5 Feb  3  2001 f1\n"
      "-rw-r--r--  0 longusername staff       5 Feb  3  2001 f2\n"
      "-rw-r--r--  0 1234         56          0 Feb  3  2001 f3\n"
      "crw-------  0 root         wheel-group-long 3,7 Feb  3  2001 dev\n"
      "-rw-r--r--  0 alice        staff         123456 Feb  3  2001 f5\n"
      "lrwxrwxrwx  0 alice        staff              0 Feb  3  2001 l -> "
      "target\n"
      "hrw-r--r--  0 alice        staff              0 Feb  3  2001 h link to "
      "f1\n";
  auto r = stowel({"-tvf", "l.tar"}, dir.path());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");

  // --numeric-owner drops the names, so every owner is a number.
  r = stowel({"-tv", "--numeric-owner", "-f", "l.tar", "f1", "dev"},
             dir.path());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out,
            "-rw-r--r--  0 1000   50          5 Feb  3  2001 f1\n"
            "crw-------  0 1000   50        3,7 Feb  3  2001 dev\n");
}

// Owner and group names come from the archive like path names do: control
// bytes in them are escaped, and the columns grow by the escaped length.
TEST(StowelList, LongLinesEscapeOwnerAndGroupNames) {
  temp_dir dir;
  test_support::tar_member m;
  m.name = "f";
  m.uname = "ev\x1b[2Jil";
  m.gname = "g\arp";
  m.mtime = old_time;
  test_support::tar_member plain = m;
  plain.name = "p";
  plain.uname = "a\\b";
  plain.gname = "staff";
  ASSERT_TRUE(test_support::write_file(dir.file("o.tar"),
                                       test_support::tar_archive({m, plain})));
  const auto r = stowel({"-tvf", "o.tar"}, dir.path());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out,
            "-rw-r--r--  0 ev\\033[2Jil g\\arp       0 Feb  3  2001 f\n"
            "-rw-r--r--  0 a\\\\b        staff       0 Feb  3  2001 p\n");
  EXPECT_EQ(r.err, "");
}

// An archive can carry owner and group names of any length in pax records.
// The columns grow to 32 at most: a longer name is printed whole, but the
// lines after it keep their width instead of taking on its length.
TEST(StowelList, LongLinesCapTheGrowthOfBothColumns) {
  temp_dir dir;
  using test_support::tar_pax_member;
  using test_support::tar_pax_record;
  test_support::tar_member m;
  m.mtime = old_time;
  m.uname = "u";
  m.gname = "g";
  std::vector<test_support::tar_member> members;
  const std::string huge(5000, 'o');
  // With a 1-digit size and the blank between them: 32 columns.
  const std::string group32(30, 'g');
  const struct {
    const char* name;
    std::string records;
  } rows[] = {
      {"a", tar_pax_record("uname", huge)},
      {"b", tar_pax_record("gname", huge)},
      {"c", tar_pax_record("uname", std::string(32, 'w'))},
      {"d", tar_pax_record("gname", group32)},
      {"e", ""},
  };
  for (const auto& row : rows) {
    if (!row.records.empty()) members.push_back(tar_pax_member(row.records));
    m.name = row.name;
    members.push_back(m);
  }
  ASSERT_TRUE(test_support::write_file(dir.file("w.tar"),
                                       test_support::tar_archive(members)));
  const auto r = stowel({"-tvf", "w.tar"}, dir.path());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const std::string date = " Feb  3  2001 ";
  const std::string w32(32, 'w');
  EXPECT_EQ(r.out, "-rw-r--r--  0 " + huge + " g           0" + date + "a\n" +
                       "-rw-r--r--  0 u      " + huge + " 0" + date + "b\n" +
                       "-rw-r--r--  0 " + w32 + " g           0" + date +
                       "c\n" + "-rw-r--r--  0 u" + std::string(32, ' ') +
                       group32 + " 0" + date + "d\n" + "-rw-r--r--  0 u" +
                       std::string(32, ' ') + "g" + std::string(30, ' ') + "0" +
                       date + "e\n");
  EXPECT_EQ(r.err, "");
}

// Under a UTF-8 locale the bidirectional controls in names are escaped
// wherever a name is shown: in the plain and long listings (names and link
// targets), in the "x" lines of -xv and in the echo of -s ...p.
TEST(StowelList, BidiControlsInNamesAreEscaped) {
  temp_dir dir;
  const std::string rlo = "\xe2\x80\xae", lri = "\xe2\x81\xa6";
  const std::string rlo_shown = "\\342\\200\\256",
                    lri_shown = "\\342\\201\\246";
  test_support::tar_member f;
  f.name = "invoice" + rlo + "fdp.exe";
  f.data = "x";
  f.mtime = old_time;
  f.uname = "u";
  f.gname = "g";
  test_support::tar_member l = f;
  l.name = "l";
  l.type = '2';
  l.data.clear();
  l.linkname = "t" + lri + "x";
  ASSERT_TRUE(test_support::write_file(dir.file("b.tar"),
                                       test_support::tar_archive({f, l})));
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
  const std::string shown = "invoice" + rlo_shown + "fdp.exe";
  auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{test_support::stowel_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    command_options o;
    o.cwd = dir.path();
    o.env = {"TZ=UTC0", "LC_ALL=C.UTF-8"};
    return run_command(argv, o);
  };
  auto r = run({"-tf", "b.tar"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, shown + "\nl\n");
  r = run({"-tvf", "b.tar"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out,
            "-rw-r--r--  0 u      g           1 Feb  3  2001 " + shown +
                "\nlrw-r--r--  0 u      g           0 Feb  3  2001 l -> t" +
                lri_shown + "x\n");
  r = run({"-xv", "-s", ",fdp,pdf,p", "-C", "out", "-f", "b.tar"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, shown + " >> invoice" + rlo_shown + "pdf.exe\nx invoice" +
                       rlo_shown + "pdf.exe\nx l\n");
  // The name on disk is the archive's own.
  struct stat st;
  EXPECT_EQ(lstat(dir.file("out/invoice" + rlo + "pdf.exe").c_str(), &st), 0);
}

std::string utc_date(std::time_t t, const char* format) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// The reference time is read while stowel runs. When the clock shows the same
// second before and after the run, that second was stowel's "now", so the
// boundary can be tested exactly; otherwise try again.
TEST(StowelList, HalfYearDateRuleAtTheBoundary) {
  constexpr long half_year = 15768000;
  temp_dir dir;
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::time_t now = std::time(nullptr);
    std::vector<test_support::tar_member> members;
    const std::pair<const char*, std::time_t> dates[] = {
        {"edge_past", now - half_year},
        {"past", now - half_year - 1},
        {"edge_future", now + half_year},
        {"future", now + half_year + 1},
    };
    for (const auto& [name, t] : dates) {
      test_support::tar_member m;
      m.name = name;
      m.uname = "u";
      m.gname = "g";
      m.mtime = t;
      members.push_back(m);
    }
    ASSERT_TRUE(test_support::write_file(dir.file("d.tar"),
                                         test_support::tar_archive(members)));
    const auto r = stowel({"-tvf", "d.tar"}, dir.path());
    if (std::time(nullptr) != now) continue;
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string recent = "%b %e %H:%M", distant = "%b %e  %Y";
    const std::string prefix = "-rw-r--r--  0 u      g           0 ";
    EXPECT_EQ(r.out,
              prefix + utc_date(now - half_year, recent.c_str()) +
                  " edge_past\n" + prefix +
                  utc_date(now - half_year - 1, distant.c_str()) + " past\n" +
                  prefix + utc_date(now + half_year, recent.c_str()) +
                  " edge_future\n" + prefix +
                  utc_date(now + half_year + 1, distant.c_str()) + " future\n");
    return;
  }
  GTEST_SKIP() << "the clock never stayed within one second for a run";
}

TEST(StowelList, FormatAndCompressionLineAtDoubleVerbose) {
  if (!have_program("tar")) GTEST_SKIP() << "GNU tar not installed";
  temp_dir dir;
  ASSERT_TRUE(test_support::write_file(dir.file("f"), "data"));
  struct format_case {
    const char* format;
    bool gzip;
    const char* line;
  };
  const format_case cases[] = {
      {"gnu", true, "Archive Format: GNU tar format,  Compression: gzip\n"},
      {"ustar", false,
       "Archive Format: POSIX ustar format,  Compression: none\n"},
      {"posix", false,
       "Archive Format: POSIX pax interchange format,  Compression: none\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const auto made = run_command({"tar", std::string("--format=") + c.format,
                                   c.gzip ? "-czf" : "-cf", dir.file("a.tar"),
                                   "-C", dir.path(), "f"});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    auto r = stowel({"-tvvf", "a.tar"}, dir.path());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const auto nl = r.out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_NE(r.out.find(" f\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(nl + 1), c.line);
    // One -v lists long lines without the summary.
    r = stowel({"-tvf", "a.tar"}, dir.path());
    EXPECT_EQ(r.out.find("Archive Format"), std::string::npos);
  }

  // Reading that stops before any header knows no format: the line says so
  // instead of printing a null name.
  auto r = stowel({"-tvvqf", "a.tar"}, dir.path());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "Archive Format: none,  Compression: none\n");
  r = stowel({"-tvvf", "f"}, dir.path());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "Archive Format: none,  Compression: none\n");
  EXPECT_EQ(r.err, "stowel: Unrecognized archive format\n" + delayed);
}

// a, c, then a damaged header: reading past c reports the damage.
std::string fixture_with_damage_after_c() {
  std::string out;
  for (const char* name : {"a", "b", "c"}) {
    test_support::tar_member m;
    m.name = name;
    m.data = name;
    m.mtime = old_time;
    out += test_support::tar_entry(m);
  }
  test_support::tar_member d;
  d.name = "d";
  std::string bad = test_support::tar_header(d);
  bad[148] ^= 1;  // checksum no longer matches
  out += bad;
  out.append(1024, '\0');
  return out;
}

TEST(StowelList, PatternsFastReadAndUnmatchedPatterns) {
  temp_dir dir;
  ASSERT_TRUE(test_support::write_file(dir.file("p.tar"),
                                       fixture_with_damage_after_c()));
  struct pattern_case {
    const char* label;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err_contains;  // empty: standard error must be empty
  };
  const pattern_case cases[] = {
      // -q stops right after the last pattern matched, before the damage.
      {"fast read", {"-tqf", "p.tar", "c", "a"}, 0, "a\nc\n", ""},
      {"fast read, no pattern", {"-tqf", "p.tar"}, 0, "", ""},
      // Without -q the damage is reached and reported.
      {"full read", {"-tf", "p.tar", "c", "a"}, 1, "a\nc\n", delayed},
      {"not found",
       {"-tqf", "p.tar", "zz", "a", "yy"},
       1,
       "a\n",
       "stowel: yy: Not found in archive\nstowel: zz: Not found in archive\n"},
      // An excluded entry is no match for an inclusion pattern.
      {"excluded is no match",
       {"-tq", "--exclude", "b", "-f", "p.tar", "b", "a"},
       1,
       "a\n",
       "stowel: b: Not found in archive\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto r = stowel(c.args, dir.path());
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.err_contains.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << r.err;
    }
    if (c.status != 0) {
      EXPECT_TRUE(r.err.ends_with(delayed)) << r.err;
    }
  }
}

TEST(StowelList, PatternsFromNamesFile) {
  temp_dir dir;
  ASSERT_TRUE(test_support::write_file(dir.file("p.tar"),
                                       fixture_with_damage_after_c()));
  ASSERT_TRUE(test_support::write_file(dir.file("names"), "a\nb\n"));
  ASSERT_TRUE(
      test_support::write_file(dir.file("names0"), std::string("c\0", 2)));
  auto r = stowel({"-tq", "-T", "names", "-f", "p.tar"}, dir.path());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "a\nb\n");
  r = stowel({"-tq", "--null", "-T", "names0", "-f", "p.tar"}, dir.path());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "c\n");
}

void set_mtime(const std::string& path, std::time_t sec, long nsec) {
  const timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(StowelList, NewerMtimeThanExcludesEqualTimes) {
  if (!have_program("tar")) GTEST_SKIP() << "GNU tar not installed";
  temp_dir dir;
  const std::string src = dir.file("src");
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  constexpr std::time_t base = 1500000000;
  struct dated {
    const char* name;
    std::time_t sec;
    long nsec;
  };
  // The pax format keeps nanoseconds, so equality is exact to the nanosecond.
  const dated files[] = {
      {"older", base - 1, 900000000},
      {"equal", base, 500},
      {"one_ns_newer", base, 501},
      {"newer", base + 1, 0},
  };
  for (const auto& f : files) {
    ASSERT_TRUE(test_support::write_file(src + "/" + f.name, f.name));
    set_mtime(src + "/" + f.name, f.sec, f.nsec);
  }
  ASSERT_TRUE(test_support::write_file(dir.file("ref"), ""));
  set_mtime(dir.file("ref"), base, 500);
  const auto made =
      run_command({"tar", "--format=posix", "-cf", dir.file("a.tar"), "-C", src,
                   "older", "equal", "one_ns_newer", "newer"});
  ASSERT_EQ(made.exit_status, 0) << made.err;

  auto r =
      stowel({"-t", "--newer-mtime-than", "ref", "-f", "a.tar"}, dir.path());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "one_ns_newer\nnewer\n");
  // An operand naming a filtered entry is reported as not found.
  r = stowel({"-t", "--newer-mtime-than", "ref", "-f", "a.tar", "equal"},
             dir.path());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "stowel: equal: Not found in archive\n" + delayed);
}

TEST(StowelList, DamagedArchiveListsWhatCameBefore) {
  temp_dir dir;
  std::string data = fixture_with_damage_after_c();
  ASSERT_TRUE(test_support::write_file(dir.file("p.tar"), data));
  auto r = stowel({"-tf", "p.tar"}, dir.path());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "a\nb\nc\n");
  EXPECT_TRUE(r.err.ends_with(delayed)) << r.err;
  EXPECT_GT(r.err.size(), delayed.size()) << "no message for the damage";

  // Cut inside c's data: the skip fails.
  data.resize(2 * 1024 + 512 + 100);
  ASSERT_TRUE(test_support::write_file(dir.file("t.tar"), data));
  r = stowel({"-tf", "t.tar"}, dir.path());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(r.out.starts_with("a\nb\nc\n")) << r.out;
  EXPECT_TRUE(r.err.ends_with(delayed)) << r.err;

  // Into one stream (a pipe, "2>&1") the names listed before the damage
  // still come before its message, though the listing is buffered there.
  command_options joined;
  joined.cwd = dir.path();
  joined.env = {"LC_ALL=C"};
  r = test_support::run_shell(
      "'" + test_support::stowel_path() + "' -tf p.tar 2>&1", joined);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(r.out.starts_with("a\nb\nc\nstowel: ")) << r.out;
  EXPECT_TRUE(r.out.ends_with(delayed)) << r.out;

  // A missing archive is fatal at once.
  r = stowel({"-tf", "missing.tar"}, dir.path());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(r.err.starts_with("stowel: Error opening archive: ")) << r.err;
}

TEST(StowelList, DirectoryChangeComesAfterOpening) {
  temp_dir dir;
  test_support::tar_member m;
  m.name = "x";
  ASSERT_TRUE(test_support::write_file(dir.file("a.tar"),
                                       test_support::tar_archive({m})));
  // The archive name is relative to where stowel started, not to -C.
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  auto r = stowel({"-t", "-C", "sub", "-f", "a.tar"}, dir.path());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "x\n");
  r = stowel({"-t", "-C", "nowhere", "-f", "a.tar"}, dir.path());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err,
            "stowel: could not chdir to 'nowhere': No such file or "
            "directory\n");
}

// Plain listings agree name for name with GNU tar's, for archives GNU tar
// writes in its formats and for those stowel writes.
TEST(StowelList, NamesMatchGnuTarListing) {
  if (!have_program("tar")) GTEST_SKIP() << "GNU tar not installed";
  temp_dir dir;
  const std::string src = dir.file("src");
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((src + "/d").c_str(), 0755), 0);
  const std::string long_dir = src + "/" + std::string(110, 'x');
  ASSERT_EQ(mkdir(long_dir.c_str(), 0755), 0);
  for (const std::string& name :
       {std::string("d/f"), std::string("tab\there"),
        std::string("caf\xc3\xa9"), std::string("back\\slash"),
        std::string(110, 'x') + "/" + std::string(120, 'y')})
    ASSERT_TRUE(test_support::write_file(src + "/" + name, "data"));
  ASSERT_EQ(symlink("d/f", (src + "/link").c_str()), 0);

  struct writer_case {
    const char* label;
    std::vector<std::string> create;  // the archive name and sources follow
  };
  const writer_case writers[] = {
      {"gnu", {"tar", "--format=gnu", "-cf"}},
      {"posix", {"tar", "--format=posix", "-czf"}},
      {"stowel", {test_support::stowel_path(), "-cf"}},
      {"stowel pax gz",
       {test_support::stowel_path(), "--format", "pax", "-czf"}},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.label);
    std::vector<std::string> argv = w.create;
    argv.insert(argv.end(), {dir.file("a.tar"), "-C", src, "."});
    // A UTF-8 locale: pax headers carry names in UTF-8, which the C locale
    // cannot show (both programs would warn).
    test_support::command_options o;
    o.env = {"LC_ALL=C.UTF-8"};
    o.cwd = dir.path();
    const auto made = run_command(argv, o);
    ASSERT_EQ(made.exit_status, 0) << made.err;
    const auto gnu = run_command({"tar", "-tf", dir.file("a.tar")}, o);
    ASSERT_EQ(gnu.exit_status, 0) << gnu.err;
    const auto ours =
        run_command({test_support::stowel_path(), "-tf", "a.tar"}, o);
    EXPECT_EQ(ours.exit_status, 0) << ours.err;
    EXPECT_EQ(ours.out, gnu.out);
    EXPECT_NE(ours.out.find(std::string(120, 'y')), std::string::npos);
  }
}

// Status-change times cannot be set, so the files are made before and after
// the reference file, with pauses longer than the clock's tick.
TEST(StowelList, NewerThanFiltersOnStatusChangeTime) {
  if (!have_program("tar")) GTEST_SKIP() << "GNU tar not installed";
  temp_dir dir;
  const std::string src = dir.file("src");
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  const timespec pause{0, 50000000};
  ASSERT_TRUE(test_support::write_file(src + "/before", "b"));
  nanosleep(&pause, nullptr);
  ASSERT_TRUE(test_support::write_file(dir.file("ref"), ""));
  nanosleep(&pause, nullptr);
  ASSERT_TRUE(test_support::write_file(src + "/after", "a"));
  // Old modification times do not matter to this filter.
  set_mtime(src + "/after", 1000000000, 0);
  const auto made =
      run_command({"tar", "--format=posix", "-cf", dir.file("a.tar"), "-C", src,
                   "before", "after"});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  for (const char* option : {"--newer-than", "--newer-ctime-than"}) {
    SCOPED_TRACE(option);
    const auto r = stowel({"-t", option, "ref", "-f", "a.tar"}, dir.path());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "after\n");
  }
}

}  // namespace
