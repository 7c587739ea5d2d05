// Archives written by stowel -c and -r, read by the independent peers: GNU
// tar and Python's tarfile must list them and extract exactly the source
// tree, and stowel -x must restore what stowel -c wrote.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using test_support::command_options;
using test_support::command_result;
using test_support::have_program;
using test_support::run_command;
using test_support::run_shell;
using test_support::temp_dir;
using test_support::write_file;

// "make ROOT LONG" builds the source tree (LONG=1 adds names a ustar
// header cannot hold); "describe ROOT" prints one line per object with
// everything extraction must restore, and the hard-link groups.
constexpr const char* tree_script = R"PY(
import hashlib, os, stat, sys

T = 1234567890

def make(root, with_long):
    os.mkdir(root)
    def put(rel, data=b"", mode=0o644):
        p = os.path.join(root, rel)
        with open(p, "wb") as f:
            f.write(data)
        os.chmod(p, mode)
        return p
    put("file", b"plain contents\n" * 100, 0o640)
    put("empty")
    put("exec", b"#!/bin/sh\necho hi\n", 0o755)
    os.mkdir(os.path.join(root, "dir"))
    os.chmod(os.path.join(root, "dir"), 0o750)
    put("dir/nested", b"nested data")
    # Directories inside directories, with siblings after them: GNU tar
    # sets each one's time when the run of entries below it ends.
    os.makedirs(os.path.join(root, "dir/sub/deeper"))
    put("dir/sub/deeper/leaf", b"three levels down")
    put("dir/sub/after", b"beside deeper")
    put("zlast", b"after dir")
    os.symlink("file", os.path.join(root, "link"))
    os.symlink("dir/nested", os.path.join(root, "dirlink"))
    put("hard1", b"two names, one file")
    os.link(os.path.join(root, "hard1"), os.path.join(root, "dir/hard2"))
    put("caf\u00e9 \u65e5\u672c", b"non-ASCII name")
    deep = os.path.join(root, "d" * 70)
    os.mkdir(deep)
    put(os.path.join("d" * 70, "n" * 90), b"long path that splits")
    if with_long:
        put("L" * 150, b"one long component")
        os.symlink("t" * 150, os.path.join(root, "longlink"))
    sparse = os.path.join(root, "sparse")
    with open(sparse, "wb") as f:
        f.write(b"start")
        f.seek(3 << 20)
        f.write(b"end")
    owned = put("owned", b"someone else's")
    if os.geteuid() == 0:
        os.chown(owned, 1234, 5678)
        os.lchown(os.path.join(root, "link"), 4321, 8765)
    # Leaves first, so that writing a child does not move a parent's time.
    for dirpath, dirnames, filenames in os.walk(root, topdown=False):
        for n in filenames + dirnames:
            os.utime(os.path.join(dirpath, n), (T, T + 7), follow_symlinks=False)
    os.utime(root, (T, T + 9))

def describe(root):
    groups = {}
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for n in sorted(filenames + dirnames) + ([] if dirpath != root else [None]):
            p = dirpath if n is None else os.path.join(dirpath, n)
            rel = os.path.relpath(p, root)
            s = os.lstat(p)
            owner = "%d:%d" % (s.st_uid, s.st_gid)
            if stat.S_ISLNK(s.st_mode):
                out.append("%s link %s -> %s" % (rel, owner, os.readlink(p)))
                continue
            line = "%s %o %s mtime=%d" % (rel, s.st_mode, owner, s.st_mtime)
            if stat.S_ISREG(s.st_mode):
                with open(p, "rb") as f:
                    line += " size=%d sha=%s" % (s.st_size, hashlib.sha256(f.read()).hexdigest()[:16])
                if s.st_nlink > 1:
                    groups.setdefault((s.st_dev, s.st_ino), []).append(rel)
            out.append(line)
    for names in sorted(sorted(g) for g in groups.values()):
        out.append("hard links: " + " ".join(names))
    print("\n".join(out))

if sys.argv[1] == "make":
    make(sys.argv[2], sys.argv[3] == "1")
elif sys.argv[1] == "describe":
    describe(sys.argv[2])
elif sys.argv[1] == "extract":
    import tarfile
    with tarfile.open(sys.argv[2]) as t:
        t.extractall(sys.argv[3], numeric_owner=True)
elif sys.argv[1] == "list":
    import tarfile
    with tarfile.open(sys.argv[2]) as t:
        print("\n".join(t.getnames()))
)PY";

// Names are UTF-8 throughout; times print in UTC.
const std::vector<std::string> utf8_env = {"LC_ALL=C.UTF-8", "TZ=UTC0"};

// Relative names such as out.tar and src resolve inside cwd, and utf8_env is passed each time so
// that names are read as UTF-8 and tar's messages keep the English wording that gnu_tar_complaints
// matches.
command_result run_in(const std::vector<std::string>& argv,
                      const std::string& cwd) {
  command_options o;
  o.cwd = cwd;
  o.env = utf8_env;
  return run_command(argv, o);
}

// Owns one temporary directory that holds the script, the source tree, the archive and the trees
// extracted from it. The description of src is taken once, before anything archives it, so a later
// comparison measures against the tree as it was built.
class tree_fixture {
 public:
  // The order matters: python() needs script_ set and the script written, and describe() needs the
  // tree to exist. The flag reaches the script as its third argument, where "1" adds the 150-byte
  // names.
  explicit tree_fixture(bool with_long) {
    script_ = dir_.file("tree.py");
    write_file(script_, tree_script);
    const auto made = python({"make", dir_.file("src"), with_long ? "1" : "0"});
    // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
    // or a function with a return value does not allow. A failure is recorded and construction
    // carries on.
    EXPECT_EQ(made.exit_status, 0) << made.err;
    expected_ = describe("src");
  }

  const temp_dir& dir() const { return dir_; }
  const std::string& expected() const { return expected_; }

  // The first element of args picks the branch of tree.py: make, describe, extract or list. For
  // example {"list", a} runs python3 tree.py list a in the temporary directory.
  command_result python(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"python3", script_};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_in(argv, dir_.path());
  }
  // The description of `rel` (a tree under the fixture's directory).
  std::string describe(const std::string& rel) const {
    // The script prints paths relative to the root it is given, and hard links as groups of names
    // instead of inode numbers, so src and gnu/src give equal text when they hold equal trees.
    // Times are compared in whole seconds.
    const auto r = python({"describe", dir_.file(rel)});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.out;
  }
  // A fresh directory for an extraction.
  std::string fresh(const std::string& name) const {
    // Plain mkdir fails when the directory exists, so each name can be used once per fixture. The
    // path is returned even after a failure, which the EXPECT has by then recorded.
    const auto r = run_command({"mkdir", dir_.file(name)});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return dir_.file(name);
  }

 private:
  temp_dir dir_;
  std::string script_;
  std::string expected_;
};

// GNU tar names every SCHILY.dev, SCHILY.ino and SCHILY.nlink record it
// skips (the pax writers add them beside the records an entry needs); the
// rest of its standard error must be empty.
std::string gnu_tar_complaints(const std::string& err) {
  std::string rest;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    // A last line without a newline ends at the last byte. For "ab", end becomes 1, the substring
    // takes both characters, and start moves to 2, which ends the loop.
    if (end == std::string::npos) end = err.size() - 1;
    const std::string line = err.substr(start, end + 1 - start);
    // With position 0, rfind can match only at the start of the line, so this is a prefix test.
    // The newline stays in line, so rest keeps the remaining text exactly as tar wrote it.
    if (line.rfind("tar: Ignoring unknown extended header keyword 'SCHILY.",
                   0) != 0)
      rest += line;
    start = end + 1;
  }
  return rest;
}

bool have_utf8_locale() {
  // The pipeline's status is that of grep, 0 when a line matched. Ignoring case and making the
  // hyphen optional accepts both spellings, C.UTF-8 and C.utf8. If locale cannot run, grep sees no
  // input and the answer is false.
  return run_command({"sh", "-c", "locale -a | grep -qi '^c.utf-\\?8$'"})
             .exit_status == 0;
}

struct create_case {
  // Becomes part of the test's name through case_name, so it must be unique and hold only letters,
  // digits and underscores.
  const char* label;
  std::vector<std::string> options;  // format and compression options
  // Must be false for ustar: its name and link-target fields hold 100 bytes, and a 150-byte
  // component has no slash at which to split. The path src/d…/n… of 165 bytes is in each tree,
  // since it splits into a prefix of 74 bytes and a name of 90.
  bool holds_long_names;
};

std::string case_name(const testing::TestParamInfo<create_case>& info) {
  return info.param.label;
}

// SetUp builds a new tree and archive for each test of each case, so tests can pick extraction
// directories without regard to one another. A skip or a fatal failure in SetUp keeps the test
// body from running.
class InteropStowelCreate : public testing::TestWithParam<create_case> {
 protected:
  void SetUp() override {
    // Both checks come before the fixture is built, because its constructor already runs python3
    // and creates a file with a non-ASCII name.
    if (!have_program("python3")) GTEST_SKIP() << "python3 is not installed";
    if (!have_utf8_locale()) GTEST_SKIP() << "no C.UTF-8 locale";
    tree_ = std::make_unique<tree_fixture>(GetParam().holds_long_names);
    // For the UstarGzip case the command becomes stowel -cf out.tar --format ustar -z src. The
    // archive name has to follow -cf directly, so the case's options go after it.
    std::vector<std::string> argv{test_support::stowel_path(), "-cf",
                                  "out.tar"};
    argv.insert(argv.end(), GetParam().options.begin(),
                GetParam().options.end());
    // Archiving the relative name makes members start with src/, which is why the tests look for
    // src/hard1 and describe gnu/src. The archive lies beside src, so writing it does not change
    // the time of src.
    argv.push_back("src");
    const auto made = run_in(argv, tree_->dir().path());
    ASSERT_EQ(made.exit_status, 0) << made.err;
    EXPECT_EQ(made.err, "");
    archive_ = tree_->dir().file("out.tar");
  }

  // Built in SetUp because its argument comes from GetParam(). It stays null when the test is
  // skipped.
  std::unique_ptr<tree_fixture> tree_;
  std::string archive_;
};

TEST_P(InteropStowelCreate, GnuTarListsAndExtractsTheTree) {
  if (!have_program("tar")) GTEST_SKIP() << "GNU tar is not installed";
  // The -v listing is needed for the "link to" text checked below. No -z is given for the gzip
  // cases, since GNU tar recognises the compression of an archive file by itself.
  const auto listed = run_in({"tar", "-tvf", archive_}, tree_->dir().path());
  EXPECT_EQ(listed.exit_status, 0);
  EXPECT_EQ(gnu_tar_complaints(listed.err), "");
  // Whichever name the walk reached first holds the data.
  EXPECT_TRUE(
      listed.out.find("src/dir/hard2 link to src/hard1") != std::string::npos ||
      listed.out.find("src/hard1 link to src/dir/hard2") != std::string::npos)
      << listed.out;

  // GNU tar sets a directory's times when the run of entries below it
  // ends, so every directory time comes out right only when each
  // directory's contents follow it at once.
  const std::string dest = tree_->fresh("gnu");
  // The -p option keeps the umask from trimming modes. The owner options matter when running as
  // root, where the script gives objects ids such as 1234:5678: numeric ids are applied without
  // looking up names.
  const auto r = run_in(
      {"tar", "-xpf", archive_, "--same-owner", "--numeric-owner", "-C", dest},
      tree_->dir().path());
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(gnu_tar_complaints(r.err), "");
  EXPECT_EQ(tree_->describe("gnu/src"), tree_->expected());
}

TEST_P(InteropStowelCreate, PythonTarfileListsAndExtractsTheTree) {
  // The same call serves plain and gzip archives, because tarfile.open without a mode detects the
  // compression.
  const auto listed = tree_->python({"list", archive_});
  ASSERT_EQ(listed.exit_status, 0) << listed.err;
  EXPECT_NE(listed.out.find("src/caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\n"),
            std::string::npos)
      << listed.out;

  const std::string dest = tree_->fresh("py");
  const auto r = tree_->python({"extract", archive_, dest});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(tree_->describe("py/src"), tree_->expected());
}

TEST_P(InteropStowelCreate, StowelRestoresWhatItWrote) {
  // Through a pipe, so neither side can seek.
  const std::string dest = tree_->fresh("self");
  // The quotes keep a program path with spaces in one piece. Options are joined with spaces,
  // giving for instance -cf - --format ustar -z, followed by src.
  std::string create = "'" + test_support::stowel_path() + "' -cf -";
  for (const auto& o : GetParam().options) create += " " + o;
  // The subshell confines cd to the extracting side, so src still resolves in the fixture's
  // directory. A shell pipeline reports the status of its last command, here the extraction;
  // trouble on the creating side has to show in standard error or in the tree comparison. The
  // reader is not told the format or the compression.
  const auto r =
      run_shell(create + " src | (cd self && '" + test_support::stowel_path() +
                    "' -xpf -)",
                {.input = "", .cwd = tree_->dir().path(), .env = utf8_env});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(tree_->describe("self/src"), tree_->expected());
}

INSTANTIATE_TEST_SUITE_P(
    Formats, InteropStowelCreate,
    testing::Values(create_case{"RestrictedPax", {}, true},
                    create_case{"RestrictedPaxGzip", {"-z"}, true},
                    create_case{"Ustar", {"--format", "ustar"}, false},
                    create_case{
                        "UstarGzip", {"--format", "ustar", "-z"}, false},
                    create_case{"Pax", {"--format", "pax"}, true},
                    create_case{"PaxGzip", {"--format", "pax", "-z"}, true}),
    case_name);

struct append_case {
  const char* label;
  std::vector<std::string> make;  // command that writes old.tar from a and b
};

// Holds no state of its own: the test makes its files and its archive in a local directory.
class InteropStowelAppend : public testing::TestWithParam<append_case> {};

TEST_P(InteropStowelAppend, GnuTarListsOldEntriesThenNewOnes) {
  if (!have_program("tar")) GTEST_SKIP() << "GNU tar is not installed";
  temp_dir dir;
  for (const char* n : {"a", "b", "c", "d"})
    write_file(dir.file(n), std::string("data of ") + n);
  std::vector<std::string> make = GetParam().make;
  // Cases write the plain word stowel, which is replaced by the path of the program under test.
  // The change is made on a copy, as GetParam() returns a const reference.
  if (make[0] == "stowel") make[0] = test_support::stowel_path();
  const auto made = run_in(make, dir.path());
  ASSERT_EQ(made.exit_status, 0) << made.err;

  // A tar archive ends in zero blocks, where tar stops reading. New entries have to start at that
  // mark; placed after it, they would not be listed.
  auto r =
      run_in({test_support::stowel_path(), "-rf", "old.tar", "c"}, dir.path());
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // A second run checks that the first one left an archive that can be extended again. The name a
  // is already stored, and -r adds it once more without replacing the old entry, which gives the
  // order a, b, c, d, a.
  r = run_in({test_support::stowel_path(), "-rf", "old.tar", "d", "a"},
             dir.path());
  ASSERT_EQ(r.exit_status, 0) << r.err;

  const auto listed = run_in({"tar", "-tf", "old.tar"}, dir.path());
  EXPECT_EQ(listed.exit_status, 0);
  EXPECT_EQ(gnu_tar_complaints(listed.err), "");
  EXPECT_EQ(listed.out, "a\nb\nc\nd\na\n");
  // With -O the contents go to standard output with nothing between them, so the two files run
  // together in the expected text.
  const auto data = run_in({"tar", "-xOf", "old.tar", "c", "d"}, dir.path());
  EXPECT_EQ(data.out, "data of cdata of d");
}

// A GNU archive holds names of any length; appending to it or updating it
// must not lose a file whose name is too long for plain ustar.
TEST(InteropStowelAppendGnu, LongNamesJoinAGnuArchive) {
  if (!have_program("tar")) GTEST_SKIP() << "GNU tar is not installed";
  temp_dir dir;
  // Longer than the 100-byte name field and without a slash, so ustar's prefix field cannot help.
  const std::string long_name(150, 'g');
  write_file(dir.file("a"), "short");
  write_file(dir.file(long_name), "v1");
  auto r = run_in({"tar", "--format=gnu", "-cf", "old.tar", "a", long_name},
                  dir.path());
  ASSERT_EQ(r.exit_status, 0) << r.err;
  write_file(dir.file(long_name), "version two");
  // Update mode adds a file only if it is newer than the stored copy. Both writes may fall within
  // one second, so the time is pushed far ahead to make the difference certain.
  r = run_command({"touch", "-d", "2030-01-01", dir.file(long_name)});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // The update runs first, while the archive holds only the older copy. After an append the stored
  // time would equal the file's, and -u would have nothing to add.
  for (const char* mode : {"-uf", "-rf"}) {
    r = run_in({test_support::stowel_path(), mode, "old.tar", long_name},
               dir.path());
    EXPECT_EQ(r.exit_status, 0) << mode;
    EXPECT_EQ(r.err, "") << mode;
  }
  const auto listed = run_in({"tar", "-tf", "old.tar"}, dir.path());
  EXPECT_EQ(listed.exit_status, 0);
  EXPECT_EQ(gnu_tar_complaints(listed.err), "");
  // One copy comes from tar, one from -uf and one from -rf.
  EXPECT_EQ(listed.out,
            "a\n" + long_name + "\n" + long_name + "\n" + long_name + "\n");
  // Each copy holds the data it was written with.
  const auto data = run_in({"tar", "-xOf", "old.tar", long_name}, dir.path());
  EXPECT_EQ(data.out, "v1version twoversion two");
}

// Three archives are started by stowel and five by GNU tar, so appending is also tested on headers
// and end padding that another program wrote.
INSTANTIATE_TEST_SUITE_P(
    Archives, InteropStowelAppend,
    testing::Values(
        append_case{"StowelRestrictedPax",
                    {"stowel", "-cf", "old.tar", "a", "b"}},
        append_case{
            "StowelUstar",
            {"stowel", "-cf", "old.tar", "--format", "ustar", "a", "b"}},
        append_case{"StowelPax",
                    {"stowel", "-cf", "old.tar", "--format", "pax", "a", "b"}},
        append_case{"GnuTarGnu",
                    {"tar", "--format=gnu", "-cf", "old.tar", "a", "b"}},
        append_case{"GnuTarPosix",
                    {"tar", "--format=posix", "-cf", "old.tar", "a", "b"}},
        append_case{"GnuTarUstar",
                    {"tar", "--format=ustar", "-cf", "old.tar", "a", "b"}},
        append_case{"GnuTarOldGnu",
                    {"tar", "--format=oldgnu", "-cf", "old.tar", "a", "b"}},
        append_case{"GnuTarV7",
                    {"tar", "--format=v7", "-cf", "old.tar", "a", "b"}}),
    [](const testing::TestParamInfo<append_case>& info) {
      return info.param.label;
    });

}  // namespace
