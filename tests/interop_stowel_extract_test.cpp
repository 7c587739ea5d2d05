// Archives GNU tar writes in each of its formats, plain and gzip-compressed,
// extract with stowel -x to exactly the tree GNU tar itself extracts from
// them: contents, modes, owners, mtimes, symbolic links, hard links sharing
// an inode, long and non-ASCII names, empty files and sparse data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "extract_tree.h"
#include "test_support.h"

namespace {

using test_support::have_program;
using test_support::run_command;
using test_support::temp_dir;
using test_support::write_file;

// Sets access and modification time alike. AT_SYMLINK_NOFOLLOW changes a link itself; without it,
// setting the time of src/link would overwrite the one just given to dir/file. A failed ASSERT
// leaves only this helper, so callers check HasFatalFailure().
void set_time(const std::string& path, time_t sec, long nsec) {
  const timespec t[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0)
      << path;
}

// The umask trims the mode given to mkdir, for example 0750 to 0700 under 077. The chmod sets the
// exact bits.
void make_dir(const std::string& path, mode_t mode) {
  ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// As in make_dir, chmod makes the final mode independent of the umask.
void make_file(const std::string& path, const std::string& data, mode_t mode) {
  ASSERT_TRUE(write_file(path, data, mode));
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// Callers fill this by position, as in {true, false, true}, so the order of the fields must not
// change.
struct tree_kind {
  bool long_names;   // beyond 100 bytes in one element (GNU and pax only)
  bool split_names;  // beyond 100 bytes, but with a prefix split (ustar)
  // Adds a 3 MiB file that is mostly holes.
  bool sparse;
};

// The source tree; returns the top-level names to archive.
std::vector<std::string> make_source(const std::string& src, tree_kind k) {
  // Only the names inside src are returned, so src itself does not become an archive entry.
  make_dir(src, 0755);
  make_dir(src + "/dir", 0750);
  make_file(src + "/dir/file", "hello\n", 0640);
  make_dir(src + "/dir/sub", 0700);
  make_file(src + "/dir/sub/deep", "deep data", 0444);
  make_file(src + "/empty", "", 0600);
  make_file(src + "/exec", "#!/bin/sh\nexit 0\n", 0755);
  // 70001 bytes are 136 blocks of 512 and 369 more, so the last block needs padding that must not
  // end up in the extracted file.
  make_file(src + "/big", test_support::random_bytes(70001, 7), 0644);
  make_file(src + "/caf\xc3\xa9-\xe5\x90\x8d", "utf-8 name", 0644);
  EXPECT_EQ(symlink("dir/file", (src + "/link").c_str()), 0);
  // The target does not exist, so extraction has to create the link without following it.
  EXPECT_EQ(symlink("nowhere/at/all", (src + "/dangle").c_str()), 0);
  // Because dir comes before hard in the returned names, dir/file is archived with the data and
  // hard as a link to it.
  EXPECT_EQ(link((src + "/dir/file").c_str(), (src + "/hard").c_str()), 0);
  std::vector<std::string> names = {
      "dir",  "empty",  "exec", "big", "caf\xc3\xa9-\xe5\x90\x8d",
      "link", "dangle", "hard"};
  // Both components, 120 and 150 bytes, are beyond what a ustar name field can hold.
  if (k.long_names) {
    const std::string d = src + "/" + std::string(120, 'l');
    make_dir(d, 0755);
    make_file(d + "/" + std::string(150, 'm'), "long name", 0644);
    // The directory's time is set after its file is created, since adding an entry moves the time
    // of the directory.
    set_time(d, 1300000000, 0);
    names.push_back(std::string(120, 'l'));
  }
  // The path has 90 + 1 + 60 = 151 bytes. Split at the slash, 90 fit the 155-byte prefix field and
  // 60 the 100-byte name field.
  if (k.split_names) {
    const std::string d = src + "/" + std::string(90, 'p');
    make_dir(d, 0755);
    make_file(d + "/" + std::string(60, 'q'), "split name", 0644);
    set_time(d, 1300000000, 0);
    names.push_back(std::string(90, 'p'));
  }
  if (k.sparse) {
    const std::string p = src + "/sparse";
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    // Data lies only at 1 MiB and 2 MiB, six bytes each. The file starts with a hole as well, so a
    // reader must place data by its offsets.
    EXPECT_EQ(pwrite(fd, "middle", 6, 1 << 20), 6);
    EXPECT_EQ(pwrite(fd, "second", 6, 2 << 20), 6);
    EXPECT_EQ(ftruncate(fd, 3 << 20), 0);  // ends in a hole
    close(fd);
    names.push_back("sparse");
  }
  // Times come after all objects exist, because creating entries changes the times of dir and
  // dir/sub. The fraction may be lost in formats that store whole seconds; tests compare with what
  // GNU tar extracts, so that loss is not an error.
  set_time(src + "/dir/file", 1234567890, 250000000);
  set_time(src + "/dir/sub/deep", 1234567000, 0);
  set_time(src + "/link", 1200000000, 0);
  // The largest possible fraction: rounding instead of truncating would show as 1400000001.
  set_time(src + "/big", 1400000000, 999999999);
  set_time(src + "/dir/sub", 1111111111, 0);
  set_time(src + "/dir", 1222222222, 0);
  return names;
}

// One archive to be written by GNU tar. A sparse version is paired only with posix in the table
// below.
struct format_case {
  const char* format;
  bool gzip;
  const char* sparse_version = nullptr;  // GNU tar's default when null
};

class StowelExtractInterop : public ::testing::TestWithParam<format_case> {};

TEST_P(StowelExtractInterop, SameTreeAsGnuTar) {
  if (!have_program("tar")) GTEST_SKIP() << "GNU tar not installed";
  const format_case& c = GetParam();
  const std::string format = c.format;
  // These three formats can store both long names and sparse maps. For ustar the kind becomes
  // {false, true, false}, and for v7 all three are false.
  const bool gnu_family =
      format == "gnu" || format == "oldgnu" || format == "posix";
  tree_kind kind{gnu_family, format == "ustar", gnu_family};
  temp_dir dir;
  const auto names = make_source(dir.file("src"), kind);
  // The ASSERTs inside make_source's helpers end only those helpers, so the test has to stop here
  // itself.
  if (HasFatalFailure()) return;

  std::vector<std::string> create = {"tar", "--format=" + format};
  // Without -S tar would store the holes as ordinary zero bytes and no sparse entry would be
  // tested.
  if (kind.sparse) create.push_back("-S");
  if (c.sparse_version != nullptr)
    create.push_back(std::string("--sparse-version=") + c.sparse_version);
  create.push_back(c.gzip ? "-czf" : "-cf");
  create.push_back(dir.file("a.tar"));
  // Tar changes into src before it reads the names that follow, so they are stored without the
  // temporary directory's path.
  create.push_back("-C");
  create.push_back(dir.file("src"));
  create.insert(create.end(), names.begin(), names.end());
  test_support::command_options env;
  env.env = {"LC_ALL=C.UTF-8"};
  auto r = run_command(create, env);
  ASSERT_EQ(r.exit_status, 0) << r.err;

  // Both destinations start empty and with the same mode, so differences come from the extraction.
  make_dir(dir.file("gnu"), 0755);
  make_dir(dir.file("ours"), 0755);
  r = run_command({"tar", "-xf", dir.file("a.tar"), "-C", dir.file("gnu")},
                  env);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // The file is called a.tar even when compressed and no -z is passed, so stowel has to recognise
  // gzip from the content.
  r = run_command({test_support::stowel_path(), "-xf", dir.file("a.tar"), "-C",
                   dir.file("ours")},
                  env);
  // EXPECT lets the tree comparison below run too, which shows what a failed extraction left out.
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const std::string theirs = extract_tree::describe(dir.file("gnu"));
  EXPECT_EQ(extract_tree::describe(dir.file("ours")), theirs);
  // The fixture itself must have come through: guards against two empty
  // trees comparing equal.
  EXPECT_NE(theirs.find("hard "), std::string::npos) << theirs;
  EXPECT_NE(theirs.find(" links: dir/file"), std::string::npos) << theirs;
  if (kind.long_names) {
    EXPECT_NE(theirs.find(std::string(150, 'm')), std::string::npos);
  }
  // Checks the contents against known data, since comparing with GNU tar's tree shows only that
  // the two agree. The holes must read as zeros, including the one that ends the file at 3 MiB.
  if (kind.sparse) {
    std::string data;
    ASSERT_TRUE(test_support::try_read_file(dir.file("ours/sparse"), &data));
    std::string expected(3 << 20, '\0');
    expected.replace(1 << 20, 6, "middle");
    expected.replace(2 << 20, 6, "second");
    // Comparing inside EXPECT_TRUE keeps a failure from printing two 3 MiB strings.
    EXPECT_TRUE(data == expected) << "sparse data differs";
  }
}

// Every format GNU tar writes, plain and gzip-compressed.
const format_case format_cases[] = {
    {"v7", false},           {"v7", true},
    {"ustar", false},        {"ustar", true},
    {"oldgnu", false},       {"oldgnu", true},
    {"gnu", false},          {"gnu", true},
    {"posix", false},        {"posix", true},
    {"posix", false, "0.0"}, {"posix", false, "0.1"},
    {"posix", true, "1.0"},
};

INSTANTIATE_TEST_SUITE_P(GnuFormats, StowelExtractInterop,
                         ::testing::ValuesIn(format_cases),
                         [](const ::testing::TestParamInfo<format_case>& info) {
                           // Test names allow no dots, so {"posix", true, "1.0"} becomes
                           // posix_gz_sparse_1_0. The version has to be part of the name because
                           // uncompressed posix occurs three times.
                           std::string name = std::string(info.param.format) +
                                              (info.param.gzip ? "_gz" : "");
                           if (info.param.sparse_version != nullptr) {
                             name += "_sparse_";
                             for (const char* v = info.param.sparse_version; *v;
                                  ++v)
                               name += *v == '.' ? '_' : *v;
                           }
                           return name;
                         });

// The same archive read from a pipe, with standard input as the archive.
TEST(StowelExtractInteropPipe, GzipFromStandardInput) {
  if (!have_program("tar")) GTEST_SKIP() << "GNU tar not installed";
  temp_dir dir;
  const auto names = make_source(dir.file("src"), {true, false, true});
  if (HasFatalFailure()) return;
  std::vector<std::string> create = {"tar",          "--format=gnu",    "-S",
                                     "-czf",         dir.file("a.tgz"), "-C",
                                     dir.file("src")};
  create.insert(create.end(), names.begin(), names.end());
  auto r = run_command(create);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  make_dir(dir.file("gnu"), 0755);
  make_dir(dir.file("ours"), 0755);
  r = run_command({"tar", "-xzf", dir.file("a.tgz"), "-C", dir.file("gnu")});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  test_support::command_options o;
  // The archive's bytes become the child's standard input, which -f - reads. The working directory
  // takes the place of -C.
  o.input = test_support::read_file(dir.file("a.tgz"));
  o.cwd = dir.file("ours");
  r = run_command({test_support::stowel_path(), "-xf", "-"}, o);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(extract_tree::describe(dir.file("ours")),
            extract_tree::describe(dir.file("gnu")));
}

// Archives stowel -c writes extract with stowel -x to the tree GNU tar
// extracts from them.
struct own_case {
  const char* label;
  std::vector<std::string> options;
  // False for ustar, which then gets the path that fits by splitting.
  bool long_names;
};

class StowelRoundTrip : public ::testing::TestWithParam<own_case> {};

TEST_P(StowelRoundTrip, SameTreeAsGnuTar) {
  if (!have_program("tar")) GTEST_SKIP() << "GNU tar not installed";
  const own_case& c = GetParam();
  temp_dir dir;
  // Each case has exactly one of the two kinds of lengthy path, and no sparse file.
  const auto names =
      make_source(dir.file("src"), {c.long_names, !c.long_names, false});
  if (HasFatalFailure()) return;
  // The options go between -c and -f, giving for example stowel -c --format ustar -z -f a.tar -C
  // src dir empty and so on.
  std::vector<std::string> create = {test_support::stowel_path(), "-c"};
  create.insert(create.end(), c.options.begin(), c.options.end());
  create.push_back("-f");
  create.push_back(dir.file("a.tar"));
  create.push_back("-C");
  create.push_back(dir.file("src"));
  create.insert(create.end(), names.begin(), names.end());
  auto r = run_command(create);
  ASSERT_EQ(r.exit_status, 0) << r.err;

  make_dir(dir.file("gnu"), 0755);
  make_dir(dir.file("ours"), 0755);
  r = run_command({"tar", "-xf", dir.file("a.tar"), "-C", dir.file("gnu")});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  r = run_command({test_support::stowel_path(), "-xf", dir.file("a.tar"), "-C",
                   dir.file("ours")});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // GNU tar's tree is the reference, so an error stowel made alike in writing and reading would
  // still show as a difference.
  const std::string theirs = extract_tree::describe(dir.file("gnu"));
  EXPECT_EQ(extract_tree::describe(dir.file("ours")), theirs);
  // Guards against two trees that agree only because both lack the hard link.
  EXPECT_NE(theirs.find(" links: dir/file"), std::string::npos) << theirs;
}

const own_case own_cases[] = {
    {"default", {}, true},
    {"default_gz", {"-z"}, true},
    {"ustar", {"--format", "ustar"}, false},
    {"ustar_gz", {"--format", "ustar", "-z"}, false},
    {"pax", {"--format", "pax"}, true},
    {"pax_gz", {"--format", "pax", "-z"}, true},
};

INSTANTIATE_TEST_SUITE_P(OwnFormats, StowelRoundTrip,
                         ::testing::ValuesIn(own_cases),
                         [](const ::testing::TestParamInfo<own_case>& info) {
                           return std::string(info.param.label);
                         });

// Python's tarfile, a writer of its own: its archives extract with stowel as
// GNU tar extracts them.
class StowelExtractPython : public ::testing::TestWithParam<const char*> {};

TEST_P(StowelExtractPython, SameTreeAsGnuTar) {
  if (!have_program("tar")) GTEST_SKIP() << "GNU tar not installed";
  if (!have_program("python3")) GTEST_SKIP() << "python3 not installed";
  const std::string format = GetParam();
  const bool is_ustar = format == "USTAR";
  temp_dir dir;
  // USTAR gets the splittable path; GNU and PAX get the components over 100 bytes.
  const auto names = make_source(dir.file("src"), {!is_ustar, is_ustar, false});
  if (HasFatalFailure()) return;
  // With -c, sys.argv[0] is "-c" itself, so the archive, format and source directory are arguments
  // 1 to 3 and the names start at 4. The format word selects a constant such as
  // tarfile.USTAR_FORMAT, and arcname keeps the source directory out of the stored names.
  std::vector<std::string> argv = {"python3",         "-c",   R"PY(
import os, sys, tarfile
out, fmt, src = sys.argv[1], sys.argv[2], sys.argv[3]
with tarfile.open(out, "w", format=getattr(tarfile, fmt + "_FORMAT")) as t:
    for name in sys.argv[4:]:
        t.add(os.path.join(src, name), arcname=name)
)PY",
                                   dir.file("a.tar"), format, dir.file("src")};
  argv.insert(argv.end(), names.begin(), names.end());
  test_support::command_options env;
  // The non-ASCII file name reaches Python as an argument and has to be decoded as UTF-8.
  env.env = {"LC_ALL=C.UTF-8"};
  auto r = run_command(argv, env);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  make_dir(dir.file("gnu"), 0755);
  make_dir(dir.file("ours"), 0755);
  r = run_command({"tar", "-xf", dir.file("a.tar"), "-C", dir.file("gnu")},
                  env);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  r = run_command({test_support::stowel_path(), "-xf", dir.file("a.tar"), "-C",
                   dir.file("ours")},
                  env);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string theirs = extract_tree::describe(dir.file("gnu"));
  EXPECT_EQ(extract_tree::describe(dir.file("ours")), theirs);
  EXPECT_NE(theirs.find(" links: dir/file"), std::string::npos) << theirs;
}

// The values are the first parts of tarfile's constant names and must match their spelling.
// Without a name function, gtest numbers these tests from 0.
INSTANTIATE_TEST_SUITE_P(PythonFormats, StowelExtractPython,
                         ::testing::Values("USTAR", "GNU", "PAX"));

}  // namespace
