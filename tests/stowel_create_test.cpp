// stowel -c, -r and -u end to end: trees made at test time, the built
// program run on them, and the archives read back through the library (the
// peers' view of the same archives is in interop_stowel_create_test).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

#include "stowel.h"
#include "test_support.h"

namespace {

using test_support::command_options;
using test_support::command_result;
using test_support::have_program;
using test_support::read_file;
using test_support::run_command;
using test_support::run_shell;
using test_support::temp_dir;
using test_support::write_file;

const std::string delayed =
    "stowel: Error exit delayed from previous errors.\n";

command_result stowel(const std::vector<std::string>& args,
                      const std::string& cwd, const std::string& input = "") {
  std::vector<std::string> argv{test_support::stowel_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  command_options o;
  o.cwd = cwd;
  o.input = input;
  o.env = {"TZ=UTC0", "LC_ALL=C"};
  return run_command(argv, o);
}

struct member {
  std::string name;
  mode_t type = 0;
  std::string data;
  std::string hardlink;
  std::string symlink;
  std::int64_t size = 0;
  std::time_t mtime = 0;
};

// Every member of an archive as the library reads it, data included.
std::vector<member> read_members(const std::string& path,
                                 std::string* format = nullptr) {
  std::vector<member> out;
  archive* a = archive_read_new();
  archive_read_support_compression_all(a);
  archive_read_support_format_all(a);
  if (archive_read_open_filename(a, path.c_str(), 10240) != STATUS_OK) {
    ADD_FAILURE() << path << ": " << archive_error_string(a);
    archive_read_finish(a);
    return out;
  }
  archive_entry* e = nullptr;
  int r;
  while ((r = archive_read_next_header(a, &e)) == STATUS_OK) {
    member m;
    m.name = archive_entry_pathname(e);
    m.type = archive_entry_filetype(e);
    if (const char* h = archive_entry_hardlink(e)) m.hardlink = h;
    if (const char* s = archive_entry_symlink(e)) m.symlink = s;
    m.size = archive_entry_size(e);
    m.mtime = archive_entry_mtime(e);
    char buf[8192];
    ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
      m.data.append(buf, n);
    EXPECT_GE(n, 0) << m.name << ": " << archive_error_string(a);
    out.push_back(m);
  }
  EXPECT_EQ(r, STATUS_EOF) << path << ": " << archive_error_string(a);
  if (format != nullptr) *format = archive_format_name(a);
  archive_read_finish(a);
  return out;
}

std::vector<std::string> names_of(const std::vector<member>& members) {
  std::vector<std::string> names;
  for (const auto& m : members) names.push_back(m.name);
  return names;
}

const member* find(const std::vector<member>& members,
                   const std::string& name) {
  for (const auto& m : members)
    if (m.name == name) return &m;
  return nullptr;
}

void make_dir(const std::string& path) {
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
}

void set_mtime(const std::string& path, std::time_t when, long usec = 0) {
  const timeval tv[2] = {{when, usec}, {when, usec}};
  ASSERT_EQ(utimes(path.c_str(), tv), 0) << path;
}

TEST(StowelCreate, PathCompareRules) {
  struct row {
    const char* a;
    const char* b;
    bool same;
  };
  const row rows[] = {
      {"a/b", "a/b", true},    {"./a/b", "a/b", true}, {"a/b", "./a/b", true},
      {"dir", "dir/", true},   {"dir/", "dir", true},  {"./dir", "dir/", true},
      {"dir", "dir//", false}, {"a", "b", false},      {"a/b", "a/bc", false},
      {"./", "", false},       {".", "./", true},      {"./a", "a/", true},
      {"x/./y", "x/y", false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(pathcmp(r.a, r.b) == 0, r.same) << r.a << " vs " << r.b;
  // Unequal names order by their first unequal byte, taken as unsigned.
  EXPECT_LT(pathcmp("a", "b"), 0);
  EXPECT_GT(pathcmp("\xe9", "e"), 0);
  EXPECT_LT(pathcmp("dir", "dir/x"), 0);
}

TEST(StowelCreate, WritingModesNeedSomethingToWrite) {
  temp_dir dir;
  write_file(dir.file("old.tar"), "");
  struct row {
    std::vector<std::string> args;
    std::string err;
  };
  const row rows[] = {
      {{"-cf", "x.tar"}, "stowel: no files or directories specified\n"},
      {{"-rf", "old.tar"}, "stowel: no files or directories specified\n"},
      {{"-uf", "old.tar"}, "stowel: no files or directories specified\n"},
      {{"-rf", "-", "a"}, "stowel: Cannot append to stdout.\n"},
      {{"-uf", "-", "a"}, "stowel: Cannot append to stdout.\n"},
      {{"-rf", ".", "a"}, "stowel: Cannot append to .: not a regular file.\n"},
      {{"-uf", "missing.tar", "a"},
       "stowel: Cannot open missing.tar: No such file or directory\n"},
  };
  for (const auto& r : rows) {
    const auto res = stowel(r.args, dir.path());
    EXPECT_EQ(res.exit_status, 1) << r.args[0] << " " << r.args[1];
    EXPECT_EQ(res.err, r.err) << r.args[0] << " " << r.args[1];
  }
  // Nothing was created for the refused runs.
  EXPECT_NE(access(dir.file("x.tar").c_str(), F_OK), 0);
  EXPECT_NE(access(dir.file("missing.tar").c_str(), F_OK), 0);
}

TEST(StowelCreate, ChdirOperandsAndAbsoluteNames) {
  temp_dir dir;
  make_dir(dir.file("base"));
  make_dir(dir.file("base/b"));
  write_file(dir.file("base/a"), "from base");
  write_file(dir.file("base/b/c"), "from base/b");
  write_file(dir.file("c"), "top-level c");
  write_file(dir.file("abs"), "absolute");
  // -C base is given as an option, "-C b" and "-Cb" as operands; the
  // absolute operand between them leaves the pending "b" alone.
  const auto res = stowel({"-cf", dir.file("out.tar"), "-C", dir.file("base"),
                           "a", "-C", "b", dir.file("abs"), "c"},
                          dir.path());
  ASSERT_EQ(res.exit_status, 0) << res.err;
  EXPECT_EQ(res.err, "stowel: Removing leading '/' from member names\n");
  const auto m = read_members(dir.file("out.tar"));
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].name, "a");
  EXPECT_EQ(m[0].data, "from base");
  EXPECT_EQ(m[1].name, dir.file("abs").substr(1));
  EXPECT_EQ(m[1].data, "absolute");
  EXPECT_EQ(m[2].name, "c");
  EXPECT_EQ(m[2].data, "from base/b");

  // Attached form and a -C that has nothing after it.
  const auto res2 =
      stowel({"-cf", "out2.tar", "-Cbase", "a", "-C"}, dir.path());
  EXPECT_EQ(res2.exit_status, 1);
  EXPECT_EQ(res2.err, "stowel: Missing argument for -C\n" + delayed);
  EXPECT_EQ(names_of(read_members(dir.file("out2.tar"))),
            std::vector<std::string>{"a"});
}

TEST(StowelCreate, NamesFileWithChdirLines) {
  temp_dir dir;
  make_dir(dir.file("sub"));
  write_file(dir.file("a"), "top a");
  write_file(dir.file("sub/x"), "sub x");
  write_file(dir.file("-C"), "a file called -C");
  struct row {
    const char* label;
    std::string list;
    std::vector<std::string> extra;
    std::vector<std::string> names;
    std::vector<std::string> data;
  };
  const row rows[] = {
      {"lines", "a\n-C\nsub\nx\n", {}, {"a", "x"}, {"top a", "sub x"}},
      {"nul",
       std::string("a\0-C\0", 5),
       {"--null"},
       {"a", "-C"},
       {"top a", "a file called -C"}},
  };
  for (const auto& r : rows) {
    write_file(dir.file("list"), r.list);
    std::vector<std::string> args{"-cf", "out.tar", "-T", "list"};
    args.insert(args.end(), r.extra.begin(), r.extra.end());
    const auto res = stowel(args, dir.path());
    ASSERT_EQ(res.exit_status, 0) << r.label << ": " << res.err;
    const auto m = read_members(dir.file("out.tar"));
    ASSERT_EQ(names_of(m), r.names) << r.label;
    for (size_t i = 0; i < m.size(); ++i)
      EXPECT_EQ(m[i].data, r.data[i]) << r.label;
  }

  // Names from a file are names, even when they begin with "@".
  write_file(dir.file("list"), "@a\n");
  const auto at = stowel({"-cf", "out.tar", "-T", "list"}, dir.path());
  EXPECT_EQ(at.exit_status, 1);
  EXPECT_EQ(at.err,
            "stowel: @a: Cannot stat: No such file or directory\n" + delayed);

  write_file(dir.file("list"), "a\n-C\n");
  const auto cut = stowel({"-cf", "out.tar", "-T", "list"}, dir.path());
  EXPECT_EQ(cut.exit_status, 1);
  EXPECT_NE(cut.err.find("stowel: Unexpected end of filename list; directory "
                         "expected after -C"),
            std::string::npos)
      << cut.err;
}

TEST(StowelCreate, ArchiveOperandsCopyEntries) {
  temp_dir dir;
  make_dir(dir.file("in"));
  write_file(dir.file("in/one"), "first");
  write_file(dir.file("in/two"), "second member");
  write_file(dir.file("b"), "plain b");
  ASSERT_EQ(
      stowel({"-czf", "in.tgz", "in/one", "in/two"}, dir.path()).exit_status,
      0);
  ASSERT_EQ(stowel({"-cf", "in.tar", "in/two"}, dir.path()).exit_status, 0);

  // A gzip'd archive named in place, then a plain one on standard input.
  const auto res = stowel({"-cvf", "out.tar", "@in.tgz", "b", "@-"}, dir.path(),
                          read_file(dir.file("in.tar")));
  ASSERT_EQ(res.exit_status, 0) << res.err;
  EXPECT_EQ(res.err, "a in/one\na in/two\na b\na in/two\n");
  const auto m = read_members(dir.file("out.tar"));
  ASSERT_EQ(names_of(m),
            (std::vector<std::string>{"in/one", "in/two", "b", "in/two"}));
  EXPECT_EQ(m[0].data, "first");
  EXPECT_EQ(m[1].data, "second member");
  EXPECT_EQ(m[3].data, "second member");

  // Exclusions apply to copied entries; an archive that cannot be opened is
  // reported and the operands after it are still written.
  const auto res2 = stowel({"-cf", "out2.tar", "--exclude", "in/one", "@in.tgz",
                            "@missing.tar", "b"},
                           dir.path());
  EXPECT_EQ(res2.exit_status, 1);
  EXPECT_NE(res2.err.find("missing.tar"), std::string::npos) << res2.err;
  EXPECT_EQ(names_of(read_members(dir.file("out2.tar"))),
            (std::vector<std::string>{"in/two", "b"}));

  // A damaged source archive is an error, not a silent short copy.
  std::string tgz = read_file(dir.file("in.tar"));
  write_file(dir.file("cut.tar"), tgz.substr(0, 700));
  const auto res3 = stowel({"-cf", "out3.tar", "@cut.tar", "b"}, dir.path());
  EXPECT_EQ(res3.exit_status, 1);
  EXPECT_NE(res3.err.find("Error reading archive cut.tar"), std::string::npos)
      << res3.err;
  EXPECT_EQ(names_of(read_members(dir.file("out3.tar"))),
            (std::vector<std::string>{"in/two", "b"}));
}

TEST(StowelCreate, TotalsAndBlockSizes) {
  temp_dir dir;
  write_file(dir.file("f"), std::string(3000, 'x'));
  struct row {
    std::vector<std::string> args;
    off_t size;  // -1: only check that the total equals the file size
  };
  const row rows[] = {
      {{"-cf", "o.tar", "--totals", "f"}, -1},
      {{"-cf", "o.tar", "--totals", "-b", "4", "f"}, 2048 * 3},
      {{"-czf", "o.tar", "--totals", "f"}, -1},
  };
  for (const auto& r : rows) {
    const auto res = stowel(r.args, dir.path());
    ASSERT_EQ(res.exit_status, 0) << res.err;
    struct stat s;
    ASSERT_EQ(stat(dir.file("o.tar").c_str(), &s), 0);
    EXPECT_EQ(res.err,
              "Total bytes written: " + std::to_string(s.st_size) + "\n");
    if (r.size >= 0) {
      EXPECT_EQ(s.st_size, r.size);
    }
    EXPECT_EQ(read_members(dir.file("o.tar")).at(0).data,
              std::string(3000, 'x'));
  }
}

TEST(StowelCreate, NoDescendAndDateFloors) {
  temp_dir dir;
  make_dir(dir.file("d"));
  make_dir(dir.file("d/old"));
  write_file(dir.file("d/old/new"), "n");
  write_file(dir.file("d/old/stale"), "s");
  set_mtime(dir.file("d/old/stale"), 1000000000);
  set_mtime(dir.file("d/old"), 1000000000);
  set_mtime(dir.file("d"), 1000000000);

  auto res = stowel({"-cnf", "o.tar", "d", "d/old/new"}, dir.path());
  ASSERT_EQ(res.exit_status, 0) << res.err;
  EXPECT_EQ(names_of(read_members(dir.file("o.tar"))),
            (std::vector<std::string>{"d/", "d/old/new"}));

  // Old directories are left out but still searched for newer files.
  res =
      stowel({"-cf", "o.tar", "--newer-mtime", "2010-01-01", "d"}, dir.path());
  ASSERT_EQ(res.exit_status, 0) << res.err;
  EXPECT_EQ(names_of(read_members(dir.file("o.tar"))),
            (std::vector<std::string>{"d/old/new"}));
}

// ldir -> real; real/inner -> ../target; target/t is a file.
void make_link_tree(const temp_dir& dir) {
  make_dir(dir.file("real"));
  make_dir(dir.file("target"));
  write_file(dir.file("real/f"), "f data");
  write_file(dir.file("target/t"), "t data");
  ASSERT_EQ(symlink("real", dir.file("ldir").c_str()), 0);
  ASSERT_EQ(symlink("../target", dir.file("real/inner").c_str()), 0);
}

TEST(StowelCreate, FollowModes) {
  temp_dir dir;
  make_link_tree(dir);
  struct row {
    const char* flag;
    std::vector<std::string> names;  // sorted
    mode_t ldir_type;
    mode_t inner_type;
  };
  const row rows[] = {
      {nullptr, {"ldir"}, AE_IFLNK, 0},
      {"-H", {"ldir/", "ldir/f", "ldir/inner"}, AE_IFDIR, AE_IFLNK},
      {"-L",
       {"ldir/", "ldir/f", "ldir/inner/", "ldir/inner/t"},
       AE_IFDIR,
       AE_IFDIR},
      {"-h",
       {"ldir/", "ldir/f", "ldir/inner/", "ldir/inner/t"},
       AE_IFDIR,
       AE_IFDIR},
  };
  for (const auto& r : rows) {
    std::vector<std::string> args{"-cf", "o.tar"};
    if (r.flag != nullptr) args.push_back(r.flag);
    args.push_back("ldir");
    const auto res = stowel(args, dir.path());
    ASSERT_EQ(res.exit_status, 0) << res.err;
    const auto m = read_members(dir.file("o.tar"));
    auto names = names_of(m);
    std::sort(names.begin(), names.end());
    const char* label = r.flag != nullptr ? r.flag : "physical";
    EXPECT_EQ(names, r.names) << label;
    EXPECT_EQ(m.at(0).type, r.ldir_type) << label;
    if (r.ldir_type == AE_IFLNK) {
      EXPECT_EQ(m[0].symlink, "real");
    }
    if (r.inner_type == AE_IFLNK) {
      ASSERT_NE(find(m, "ldir/inner"), nullptr);
      EXPECT_EQ(find(m, "ldir/inner")->symlink, "../target") << label;
    }
    if (r.inner_type == AE_IFDIR) {
      EXPECT_EQ(find(m, "ldir/inner/t")->data, "t data");
    }
    if (r.ldir_type == AE_IFDIR) {
      EXPECT_EQ(find(m, "ldir/f")->data, "f data");
    }
  }
}

TEST(StowelCreate, OneFileSystemStaysOnTheFirstDevice) {
  struct stat dev, pts, ptmx;
  if (stat("/dev", &dev) != 0 || stat("/dev/pts", &pts) != 0 ||
      lstat("/dev/pts/ptmx", &ptmx) != 0 || dev.st_dev == pts.st_dev)
    GTEST_SKIP() << "/dev/pts is not a separate file system here";
  temp_dir dir;
  for (bool same_device : {false, true}) {
    std::vector<std::string> args{"-cf", "o.tar"};
    if (same_device) args.push_back("--one-file-system");
    args.push_back("/dev/pts");
    auto res = stowel(args, dir.path());
    ASSERT_EQ(res.exit_status, 0) << res.err;
    // The operand itself is on its own device: its contents come along.
    EXPECT_NE(find(read_members(dir.file("o.tar")), "dev/pts/ptmx"), nullptr);

    args.back() = "/dev";
    res = stowel(args, dir.path());
    const auto m = read_members(dir.file("o.tar"));
    ASSERT_NE(find(m, "dev/pts/"), nullptr) << same_device;
    EXPECT_EQ(find(m, "dev/pts/ptmx") == nullptr, same_device);
  }
}

TEST(StowelCreate, HardLinkedPairIsFileAndLink) {
  temp_dir dir;
  make_dir(dir.file("d"));
  write_file(dir.file("d/first"), "shared data");
  ASSERT_EQ(link(dir.file("d/first").c_str(), dir.file("d/second").c_str()), 0);
  for (const char* format : {"pax", "ustar"}) {
    const auto res =
        stowel({"-cf", "o.tar", "--format", format, "d/first", "d/second", "d"},
               dir.path());
    ASSERT_EQ(res.exit_status, 0) << res.err;
    const auto m = read_members(dir.file("o.tar"));
    ASSERT_EQ(m.size(), 5u) << format;
    EXPECT_EQ(m[0].name, "d/first");
    EXPECT_EQ(m[0].data, "shared data");
    EXPECT_EQ(m[1].name, "d/second");
    EXPECT_EQ(m[1].hardlink, "d/first") << format;
    EXPECT_EQ(m[1].data, "");
    // Both names again inside the directory: once every link was seen the
    // pair starts afresh, so the first one met carries the data again.
    EXPECT_EQ(m[2].name, "d/");
    EXPECT_EQ(m[3].hardlink, "");
    EXPECT_EQ(m[3].data, "shared data");
    EXPECT_EQ(m[4].hardlink, m[3].name);
    EXPECT_EQ(m[4].size, 0);
  }

  // A first name ustar cannot hold is left out; the next name of the file
  // then carries the data rather than linking to the missing entry.
  const std::string deep = std::string(150, 'p') + "/" + std::string(120, 'q');
  make_dir(dir.file(std::string(150, 'p')));
  write_file(dir.file(deep), "long-named data");
  ASSERT_EQ(link(dir.file(deep).c_str(), dir.file("short").c_str()), 0);
  const auto res =
      stowel({"-cf", "o.tar", "--format", "ustar", deep, "short"}, dir.path());
  EXPECT_NE(res.err.find(deep + ": "), std::string::npos) << res.err;
  const auto m = read_members(dir.file("o.tar"));
  ASSERT_EQ(names_of(m), std::vector<std::string>{"short"});
  EXPECT_EQ(m[0].hardlink, "");
  EXPECT_EQ(m[0].data, "long-named data");
}

// Runs the program in argv[1:] with standard error on a terminal and answers
// every "(y/N)?" there through answer(question), which the script that
// includes this defines, as it defines report(status, questions).
constexpr const char* terminal_driver = R"PY(
import os, subprocess, sys
master, slave = os.openpty()
p = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stderr=slave)
os.close(slave)
buf, asked = b"", []
while True:
    try:
        chunk = os.read(master, 1024)
    except OSError:
        break
    if not chunk:
        break
    buf += chunk
    while b"(y/N)? " in buf:
        question, buf = buf.split(b"(y/N)? ", 1)
        asked.append(question)
        os.write(master, answer(question))
report(p.wait(), asked)
)PY";

// No for names containing "skip"; prints the status and the names asked.
const std::string confirm_script = std::string(R"PY(
def answer(question):
    return b"n\n" if b"skip" in question.split(b"'")[-2] else b"y\n"
def report(status, asked):
    print(status, " ".join(q.split(b"'")[-2].decode() for q in asked))
)PY") + terminal_driver;

TEST(StowelCreate, ConfirmationSkipsObjectsAndTheirContents) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 not installed";
  temp_dir dir;
  write_file(dir.file("keep"), "k");
  make_dir(dir.file("skipdir"));
  write_file(dir.file("skipdir/inner"), "i");
  write_file(dir.file("in-x"), "x");
  write_file(dir.file("in-skip"), "s");
  ASSERT_EQ(
      stowel({"-cf", "in.tar", "in-x", "in-skip"}, dir.path()).exit_status, 0);
  write_file(dir.file("confirm.py"), confirm_script);
  const auto res = run_command(
      {"python3", dir.file("confirm.py"), test_support::stowel_path(), "-cwf",
       "o.tar", "keep", "skipdir", "@in.tar"},
      {.input = "", .cwd = dir.path(), .env = {}});
  ASSERT_EQ(res.exit_status, 0) << res.err;
  EXPECT_EQ(res.out, "0 keep skipdir in-x in-skip\n");
  EXPECT_EQ(names_of(read_members(dir.file("o.tar"))),
            (std::vector<std::string>{"keep", "in-x"}));
}

// Answers yes to every "(y/N)?" on a terminal, but first changes the object
// asked about: a name containing "shrink" is cut to 1000 bytes, one
// containing "vanish" is removed, "fifo" is replaced by a FIFO, "swap" by
// a symbolic link to ../secret, and "grow" gets 1000 more bytes. Prints the
// exit status and everything the program wrote to the terminal; a program
// silent for 10 s is killed.
constexpr const char* meddle_script = R"PY(
import os, select, subprocess, sys
master, slave = os.openpty()
p = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stderr=slave)
os.close(slave)
buf, log = b"", b""
while True:
    if not select.select([master], [], [], 10)[0]:
        p.kill()
        log += b"(hung)\n"
        break
    try:
        chunk = os.read(master, 1024)
    except OSError:
        break
    if not chunk:
        break
    buf += chunk
    log += chunk
    while b"(y/N)? " in buf:
        question, buf = buf.split(b"(y/N)? ", 1)
        name = question.split(b"'")[-2].decode()
        if "shrink" in name:
            os.truncate(name, 1000)
        if "vanish" in name:
            os.unlink(name)
        if "fifo" in name:
            os.unlink(name)
            os.mkfifo(name)
        if "swap" in name:
            os.unlink(name)
            os.symlink("../secret", name)
        if "grow" in name:
            with open(name, "ab") as f:
                f.write(b"m" * 1000)
        os.write(master, b"y\n")
sys.stdout.buffer.write(b"%d\n" % p.wait() + log.replace(b"\r\n", b"\n"))
)PY";

TEST(StowelCreate, FilesChangedAfterTheirStatusWasTakenAreErrors) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 not installed";
  temp_dir dir;
  make_dir(dir.file("d"));
  const std::string data = test_support::random_bytes(100000);
  write_file(dir.file("d/shrink"), data);
  write_file(dir.file("d/vanish"), "gone before it is read");
  write_file(dir.file("d/fifo"), "becomes a FIFO");
  write_file(dir.file("d/swap"), "becomes a link");
  write_file(dir.file("secret"), "not to be archived as d/swap");
  write_file(dir.file("meddle.py"), meddle_script);
  struct row {
    const char* operand;
    std::string message;
  };
  const row rows[] = {
      {"d/shrink",
       "stowel: d/shrink: File shrank by 99000 bytes; padding with zeros\n"},
      {"d/vanish",
       "stowel: d/vanish: could not open file: No such file or directory\n"},
      {"d/fifo", "stowel: d/fifo: File was replaced before it could be read\n"},
      {"d/swap", "stowel: d/swap: File was replaced before it could be read\n"},
  };
  for (const auto& r : rows) {
    const auto res =
        run_command({"python3", dir.file("meddle.py"),
                     test_support::stowel_path(), "-cwf", "o.tar", r.operand},
                    {.input = "", .cwd = dir.path(), .env = {"LC_ALL=C"}});
    // The archive is complete, but what it holds is not the file: the run
    // must not report success.
    EXPECT_EQ(res.out, "1\nadd '" + std::string(r.operand) + "' (y/N)? y\n" +
                           r.message + delayed)
        << r.operand;
    // Nothing of what took the file's place went into the archive.
    if (std::string(r.operand) != "d/shrink") {
      EXPECT_TRUE(read_members(dir.file("o.tar")).empty()) << r.operand;
    }
  }
  // A file with three names whose first name vanished: the second carries
  // the data instead of linking to an entry the archive lacks, the third
  // links to the second.
  make_dir(dir.file("d2"));
  write_file(dir.file("d/vanish"), "three names");
  ASSERT_EQ(link(dir.file("d/vanish").c_str(), dir.file("d2/second").c_str()),
            0);
  ASSERT_EQ(link(dir.file("d/vanish").c_str(), dir.file("d2/third").c_str()),
            0);
  const auto linked = run_command(
      {"python3", dir.file("meddle.py"), test_support::stowel_path(), "-cf",
       "o.tar", "-w", "d/vanish", "d2/second", "d2/third"},
      {.input = "", .cwd = dir.path(), .env = {"LC_ALL=C"}});
  EXPECT_EQ(linked.out.substr(0, 2), "1\n") << linked.out;
  const auto kept = read_members(dir.file("o.tar"));
  ASSERT_EQ(names_of(kept),
            (std::vector<std::string>{"d2/second", "d2/third"}));
  EXPECT_EQ(kept[0].hardlink, "");
  EXPECT_EQ(kept[0].data, "three names");
  EXPECT_EQ(kept[1].hardlink, "d2/second");

  // The header promised 100000 bytes: the first 1000 are the file's, the
  // rest is padding, and the archive stays readable.
  write_file(dir.file("d/shrink"), data);
  const auto res =
      run_command({"python3", dir.file("meddle.py"),
                   test_support::stowel_path(), "-cwf", "o.tar", "d/shrink"},
                  {.input = "", .cwd = dir.path(), .env = {"LC_ALL=C"}});
  ASSERT_EQ(res.out.substr(0, 2), "1\n") << res.out;
  const auto m = read_members(dir.file("o.tar"));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].size, 100000);
  EXPECT_EQ(m[0].data, data.substr(0, 1000) + std::string(99000, '\0'));
}

TEST(StowelCreate, FileThatGrowsWhileReadIsCappedWithAWarning) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 not installed";
  temp_dir dir;
  write_file(dir.file("grow"), std::string(1 << 20, 'g'));
  write_file(dir.file("meddle.py"), meddle_script);
  // The file grows after its size was taken for the header.
  const auto res =
      run_command({"python3", dir.file("meddle.py"),
                   test_support::stowel_path(), "-cwf", "o.tar", "grow"},
                  {.input = "", .cwd = dir.path(), .env = {"LC_ALL=C"}});
  EXPECT_EQ(res.out,
            "0\nadd 'grow' (y/N)? y\nstowel: grow: Truncated write; file may "
            "have grown while being archived.\n");
  const auto m = read_members(dir.file("o.tar"));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].size, 1 << 20);
  EXPECT_EQ(m[0].data, std::string(1 << 20, 'g'));
}

// No to every question; prints the status and the questions as they came.
const std::string questions_script = std::string(R"PY(
def answer(question):
    return b"n\n"
def report(status, asked):
    lines = [q.split(b"\n")[-1] for q in asked]
    sys.stdout.buffer.write(b"%d\n" % status + b"\n".join(lines) + b"\n")
)PY") + terminal_driver;

TEST(StowelCreate, NamesInQuestionsAndWarningsAreEscaped) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 not installed";
  temp_dir dir;
  // A name that would reset the terminal, on disk and inside an archive
  // (where a name too long for ustar also draws a warning quoting it).
  const std::string red =
      "red\x01\x1b"
      "c";
  const std::string long_red = std::string(120, 'n') +
                               "\x1b"
                               "c";
  write_file(dir.file(red), "r");
  write_file(dir.file(long_red), "l");
  ASSERT_EQ(stowel({"-cf", "in.tar", red, long_red}, dir.path()).exit_status,
            0);
  write_file(dir.file("ask.py"), questions_script);
  const auto asked =
      run_command({"python3", dir.file("ask.py"), test_support::stowel_path(),
                   "-cwf", "o.tar", red, "@in.tar"},
                  {.input = "", .cwd = dir.path(), .env = {"LC_ALL=C"}});
  EXPECT_EQ(asked.out,
            "0\nadd 'red\\001\\033c' \ncopy 'red\\001\\033c' \ncopy '" +
                std::string(120, 'n') + "\\033c' \n");

  const auto warned =
      stowel({"-cf", "o.tar", "--format", "ustar", "@in.tar"}, dir.path());
  EXPECT_EQ(warned.err.find('\x1b'), std::string::npos) << warned.err;
  EXPECT_EQ(
      warned.err.rfind("stowel: " + std::string(120, 'n') + "\\033c: ", 0), 0u)
      << warned.err;
}

TEST(StowelCreate, AnArchiveIsNotCopiedIntoItself) {
  temp_dir dir;
  make_dir(dir.file("many"));
  // More than one block of the reader and of the writer, so that a copy
  // that reads what it has just written never reaches an end.
  for (int i = 0; i < 30; ++i)
    write_file(dir.file("many/f" + std::to_string(i)),
               test_support::random_bytes(3000));
  // A runaway copy is stopped by the file-size limit (10 MB) instead of
  // filling the disk.
  const std::string limit = "ulimit -f 20000; TZ=UTC0 LC_ALL=C '" +
                            test_support::stowel_path() + "' ";
  struct row {
    std::string command;
    std::string err;
  };
  const row rows[] = {
      {"-cf self.tar many @self.tar",
       "stowel: self.tar: Can't add archive to itself\n"},
      {"-rf self.tar many/f0 @self.tar",
       "stowel: self.tar: Can't add archive to itself\n"},
      {"-rf self.tar many/f0 @- < self.tar",
       "stowel: -: Can't add archive to itself\n"},
      {"-rf self.tar many/f0 @ < self.tar",
       "stowel: : Can't add archive to itself\n"},
  };
  for (const auto& r : rows) {
    if (r.command.rfind("-r", 0) == 0) {
      ASSERT_EQ(stowel({"-cf", "self.tar", "many"}, dir.path()).exit_status, 0);
    }
    const auto res = run_shell(limit + r.command,
                               {.input = "", .cwd = dir.path(), .env = {}});
    EXPECT_EQ(res.exit_status, 1) << r.command;
    EXPECT_EQ(res.err, r.err + delayed) << r.command;
    // Every other operand is written once.
    const auto m = read_members(dir.file("self.tar"));
    EXPECT_EQ(m.size(), r.command[1] == 'c' ? 31u : 32u) << r.command;
  }
}

// Blocks stowel on a full pipe, asks for a report, then drains the pipe.
constexpr const char* progress_script = R"PY(
import signal, subprocess, sys, time
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
time.sleep(0.5)
p.send_signal(signal.SIGUSR1)
time.sleep(0.2)
out = p.stdout.read()
err = p.stderr.read()
sys.stdout.write("%d %d\n%s" % (p.wait(), len(out), err.decode()))
)PY";

TEST(StowelCreate, ProgressReportOnSigusr1) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 not installed";
  temp_dir dir;
  write_file(dir.file("big"), test_support::random_bytes(3 << 20));
  write_file(dir.file("progress.py"), progress_script);
  const auto res = run_command({"python3", dir.file("progress.py"),
                                test_support::stowel_path(), "-cf", "-", "big"},
                               {.input = "", .cwd = dir.path(), .env = {}});
  ASSERT_EQ(res.exit_status, 0) << res.err;
  // Standard output is padded to whole 10240-byte blocks. The report comes
  // between two data blocks of the only file, so its
  // counts are not fixed; its shape and the entry's size are.
  const size_t newline = res.out.find('\n');
  ASSERT_NE(newline, std::string::npos) << res.out;
  EXPECT_EQ(
      res.out.substr(0, newline),
      "0 " + std::to_string((512 + (3 << 20) + 1024 + 10239) / 10240 * 10240));
  const std::string report = res.out.substr(newline + 1);
  EXPECT_EQ(report.rfind("In: 1 files, ", 0), 0u) << report;
  EXPECT_NE(report.find(" bytes; Out: "), std::string::npos) << report;
  EXPECT_NE(report.find("\nCurrent: big ("), std::string::npos) << report;
  EXPECT_NE(report.find("/3145728 bytes)\n"), std::string::npos) << report;
}

TEST(StowelAppend, AppendsAfterTheLastEntry) {
  temp_dir dir;
  write_file(dir.file("a"), "aaa");
  write_file(dir.file("b"), "bbb");
  // -r on a missing file creates it.
  auto res = stowel({"-rf", "new.tar", "a"}, dir.path());
  ASSERT_EQ(res.exit_status, 0) << res.err;
  EXPECT_EQ(names_of(read_members(dir.file("new.tar"))),
            std::vector<std::string>{"a"});
  res = stowel({"-rf", "new.tar", "b", "a"}, dir.path());
  ASSERT_EQ(res.exit_status, 0) << res.err;
  const auto m = read_members(dir.file("new.tar"));
  ASSERT_EQ(names_of(m), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(m[1].data, "bbb");

  // A zero-length file counts as an empty archive.
  write_file(dir.file("empty.tar"), "");
  res = stowel({"-rf", "empty.tar", "b"}, dir.path());
  ASSERT_EQ(res.exit_status, 0) << res.err;
  EXPECT_EQ(names_of(read_members(dir.file("empty.tar"))),
            std::vector<std::string>{"b"});
}

TEST(StowelAppend, RefusalsLeaveTheArchiveAlone) {
  temp_dir dir;
  write_file(dir.file("a"), "aaa");
  ASSERT_EQ(stowel({"-czf", "c.tgz", "a"}, dir.path()).exit_status, 0);
  ASSERT_EQ(stowel({"-cf", "t.tar", "a"}, dir.path()).exit_status, 0);
  write_file(dir.file("zero.tar"), "");
  write_file(dir.file("notes.txt"), "not an archive, keep me\n");
  struct row {
    std::vector<std::string> args;
    std::string err;
  };
  const row rows[] = {
      {{"-rf", "c.tgz", "a"}, "stowel: Cannot append to compressed archive.\n"},
      {{"-uf", "c.tgz", "a"}, "stowel: Cannot append to compressed archive.\n"},
      // The cpio writer's name selects nothing, whose family is no tar's.
      {{"-rf", "t.tar", "--format", "cpio", "a"},
       "stowel: Format cpio is incompatible with the archive t.tar.\n"},
      {{"-rf", "zero.tar", "--format", "cpio", "a"},
       "stowel: Format cpio is incompatible with the archive zero.tar.\n"},
      {{"-rf", "notes.txt", "a"}, ""},
  };
  for (const auto& r : rows) {
    const std::string before = read_file(dir.file(r.args[1]));
    const auto res = stowel(r.args, dir.path());
    EXPECT_EQ(res.exit_status, 1) << r.args[1];
    if (!r.err.empty()) {
      EXPECT_EQ(res.err, r.err) << r.args[1];
    } else {
      EXPECT_NE(res.err.find("stowel: Can't read archive notes.txt: "),
                std::string::npos)
          << res.err;
    }
    EXPECT_EQ(read_file(dir.file(r.args[1])), before) << r.args[1];
  }
}

TEST(StowelAppend, FormatOfTheNewEntries) {
  temp_dir dir;
  const std::string long_name(120, 'n');
  write_file(dir.file("a"), "aaa");
  write_file(dir.file(long_name), "long");
  ASSERT_EQ(
      stowel({"-cf", "p.tar", "--format", "pax", "a"}, dir.path()).exit_status,
      0);
  // Same family: accepted, and the entry is written in ustar.
  auto res = stowel({"-rf", "p.tar", "--format", "ustar", "a"}, dir.path());
  ASSERT_EQ(res.exit_status, 0) << res.err;
  EXPECT_EQ(names_of(read_members(dir.file("p.tar"))),
            (std::vector<std::string>{"a", "a"}));

  // Without --format the archive's own format is kept: pax takes the long
  // name, a plain ustar archive refuses it.
  res = stowel({"-rf", "p.tar", long_name}, dir.path());
  ASSERT_EQ(res.exit_status, 0) << res.err;
  std::string format;
  const auto m = read_members(dir.file("p.tar"), &format);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[2].name, long_name);
  EXPECT_EQ(m[2].data, "long");

  ASSERT_EQ(stowel({"-cf", "u.tar", "--format", "ustar", "a"}, dir.path())
                .exit_status,
            0);
  res = stowel({"-rf", "u.tar", long_name, "a"}, dir.path());
  EXPECT_EQ(res.exit_status, 1);  // the refused name is missing
  EXPECT_NE(res.err.find(long_name + ": "), std::string::npos) << res.err;
  EXPECT_EQ(names_of(read_members(dir.file("u.tar"))),
            (std::vector<std::string>{"a", "a"}));
}

TEST(StowelUpdate, AddsOnlyNewerFiles) {
  temp_dir dir;
  make_dir(dir.file("d"));
  write_file(dir.file("d/same"), "same");
  write_file(dir.file("d/changed"), "v1");
  write_file(dir.file("top"), "top v1");
  for (const char* f : {"d/same", "d/changed", "d"})
    set_mtime(dir.file(f), 1000000000);
  set_mtime(dir.file("top"), 1000000000, 250000);
  // The archive names the top file "./top", the command line "top".
  ASSERT_EQ(stowel({"-cf", "u.tar", "d", "./top"}, dir.path()).exit_status, 0);
  const size_t before = read_members(dir.file("u.tar")).size();
  ASSERT_EQ(before, 4u);

  // Nothing changed: nothing is added, although "top" has a fraction of a
  // second that the archive does not keep.
  auto res = stowel({"-uf", "u.tar", "d", "top"}, dir.path());
  ASSERT_EQ(res.exit_status, 0) << res.err;
  EXPECT_EQ(read_members(dir.file("u.tar")).size(), before);

  write_file(dir.file("d/changed"), "v2");
  set_mtime(dir.file("d/changed"), 1000000100);
  write_file(dir.file("top"), "top v2");
  set_mtime(dir.file("top"), 1000000100);
  write_file(dir.file("d/new"), "new");
  set_mtime(dir.file("d"), 1000000000);  // the directory itself looks unchanged
  res = stowel({"-uvf", "u.tar", "d", "top"}, dir.path());
  ASSERT_EQ(res.exit_status, 0) << res.err;
  auto m = read_members(dir.file("u.tar"));
  std::vector<std::string> added;
  for (size_t i = before; i < m.size(); ++i) added.push_back(m[i].name);
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added, (std::vector<std::string>{"d/changed", "d/new", "top"}));
  EXPECT_EQ(find(std::vector<member>(m.begin() + before, m.end()), "top")->data,
            "top v2");

  // The last copy counts: d/changed is now up to date.
  res = stowel({"-uf", "u.tar", "d/changed"}, dir.path());
  ASSERT_EQ(res.exit_status, 0) << res.err;
  EXPECT_EQ(read_members(dir.file("u.tar")).size(), m.size());
}

TEST(StowelCreate, UnreadableOperandsAreReported) {
  temp_dir dir;
  write_file(dir.file("a"), "a");
  const auto res = stowel({"-cf", "o.tar", "nothere", "a"}, dir.path());
  EXPECT_EQ(res.exit_status, 1);
  EXPECT_EQ(
      res.err,
      "stowel: nothere: Cannot stat: No such file or directory\n" + delayed);
  EXPECT_EQ(names_of(read_members(dir.file("o.tar"))),
            std::vector<std::string>{"a"});

  const auto bad =
      stowel({"-cf", "o.tar", "--format", "nosuch", "a"}, dir.path());
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_EQ(
      bad.err.rfind(
          "stowel: Can't use format nosuch: No such format 'nosuch'\n"
          "Usage:\n",
          0),
      0u)
      << bad.err;
}

// A file the format cannot hold is left out and the run ends with status 1;
// a socket and the archive itself are left out with a warning only.
TEST(StowelCreate, EntriesTheFormatRefusesSetTheExitStatus) {
  temp_dir dir;
  const std::string long_name(120, 'n');  // no prefix split fits in ustar
  write_file(dir.file(long_name), "lost");
  write_file(dir.file("kept"), "kept");
  auto r = stowel({"-cf", "o.tar", "--format", "ustar", "kept", long_name},
                  dir.path());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find(long_name + ": "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error exit delayed from previous errors."),
            std::string::npos)
      << r.err;
  EXPECT_EQ(names_of(read_members(dir.file("o.tar"))),
            std::vector<std::string>{"kept"});

  // The default format holds the long name: nothing is refused.
  r = stowel({"-cf", "o.tar", "kept", long_name}, dir.path());
  EXPECT_EQ(r.exit_status, 0) << r.err;

  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = dir.file("sock");
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  r = stowel({"-cf", "o.tar", "kept", "sock"}, dir.path());
  close(s);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.err.find("sock: "), std::string::npos) << r.err;

  r = stowel({"-cf", "self.tar", "."}, dir.path());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.err.find("Can't add archive to itself"), std::string::npos)
      << r.err;
}

}  // namespace
