// Zip archives made by Info-ZIP zip, Python's zipfile and 7-Zip, in their
// usual shapes (stored, deflated, streamed to a pipe, from standard input,
// behind an executable stub, ZIP64), read back by our reader; and archives
// we write, through the library and through stowel, checked and read by
// unzip, zipfile and 7-Zip. The peers' own listings are the reference.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

#include "test_support.h"

namespace {

using test_support::command_result;
using test_support::have_program;
using test_support::hex;
using test_support::run_command;
using test_support::run_shell;
using test_support::temp_dir;

constexpr int64_t fixture_mtime = 1600000000;  // even: DOS time keeps it
const std::string utf8_name = "caf\xc3\xa9.txt";

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) parts.push_back(cur);
  return parts;
}

// Lists a zip archive as zipfile sees it: hex of the name's bytes, size,
// CRC, mode from the external attributes. Without the UTF-8 flag zipfile
// decodes names as code page 437, which gives the bytes back unchanged.
// One Python start costs more than the rest of a case: every archive of a
// test is listed in one run, each after a line with its path.
constexpr char zipfile_list[] = R"PY(
import sys, zipfile
for path in sys.argv[1:]:
    print('#' + path)
    with zipfile.ZipFile(path) as z:
        for i in z.infolist():
            raw = i.filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')
            print('%s|%d|%d|%o' % (raw.hex(), i.file_size, i.CRC, i.external_attr >> 16))
)PY";

struct listed {
  std::string name_hex;
  int64_t size;
  uint32_t crc;
  unsigned mode;
};

using listing = std::vector<listed>;

std::map<std::string, listing> zipfile_listings(
    const temp_dir& dir, const std::vector<std::string>& paths) {
  const std::string script = dir.file("list.py");
  EXPECT_TRUE(test_support::write_file(script, zipfile_list));
  std::vector<std::string> argv = {"python3", script};
  argv.insert(argv.end(), paths.begin(), paths.end());
  const command_result r = run_command(argv);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::map<std::string, listing> out;
  listing* current = nullptr;
  for (const std::string& line : split(r.out, '\n')) {
    if (!line.empty() && line[0] == '#') {
      current = &out[line.substr(1)];
      continue;
    }
    const auto f = split(line, '|');
    if (f.size() != 4 || current == nullptr) continue;
    current->push_back({f[0], std::stoll(f[1]),
                        static_cast<uint32_t>(std::stoul(f[2])),
                        static_cast<unsigned>(std::stoul(f[3], nullptr, 8))});
  }
  return out;
}

listing zipfile_listing(const temp_dir& dir, const std::string& path) {
  return zipfile_listings(dir, {path})[path];
}

struct read_back {
  std::string name;
  mode_t type;
  int64_t mtime;
  std::string data;
};

// Every entry through our reader, with all formats and filters registered,
// the way the programs read.
std::vector<read_back> read_with_tessera(const std::string& path,
                                         std::string* error) {
  std::vector<read_back> out;
  archive* a = archive_read_new();
  archive_read_support_compression_all(a);
  archive_read_support_format_all(a);
  if (archive_read_open_filename(a, path.c_str(), 10240) != STATUS_OK) {
    *error = archive_error_string(a);
    archive_read_finish(a);
    return out;
  }
  for (;;) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a, &e);
    if (r == STATUS_EOF) break;
    if (r != STATUS_OK) {
      *error = archive_error_string(a);
      break;
    }
    read_back rb{archive_entry_pathname(e), archive_entry_filetype(e),
                 archive_entry_mtime(e), ""};
    char buf[16384];
    ssize_t n = 0;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
      rb.data.append(buf, static_cast<size_t>(n));
    if (n < 0) {
      *error = rb.name + ": " + archive_error_string(a);
      break;
    }
    out.push_back(rb);
  }
  archive_read_finish(a);
  return out;
}

// The peers' fixture: files of several kinds with one even mtime.
void make_tree(const std::string& root, bool with_symlink) {
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/sub").c_str(), 0750), 0);
  ASSERT_EQ(mkdir((root + "/emptydir").c_str(), 0700), 0);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(test_support::write_file(root + "/a.txt", "hello\n", 0644));
  ASSERT_TRUE(test_support::write_file(root + "/empty", "", 0600));
  ASSERT_TRUE(test_support::write_file(root + "/sub/text.txt", text, 0644));
  ASSERT_TRUE(test_support::write_file(
      root + "/sub/random.bin", test_support::random_bytes(100000, 8), 0755));
  ASSERT_TRUE(test_support::write_file(root + "/" + utf8_name, "utf8\n", 0644));
  if (with_symlink) {
    ASSERT_EQ(symlink("a.txt", (root + "/link").c_str()), 0);
  }
  const struct timeval times[2] = {{fixture_mtime, 0}, {fixture_mtime, 0}};
  for (const char* p : {"/a.txt", "/empty", "/sub/text.txt", "/sub/random.bin",
                        "/link", "/sub", "/emptydir", ""}) {
    lutimes((root + p).c_str(), times);
  }
  lutimes((root + "/" + utf8_name).c_str(), times);
}

// What a tree path holds: file contents, or a link's target when the
// archive keeps links as links (their data is the target).
std::string tree_data(const std::string& root, const std::string& name,
                      bool links_kept = false) {
  struct stat st;
  const std::string p = root + "/" + name;
  if (lstat(p.c_str(), &st) != 0) return "<missing>";
  if (S_ISLNK(st.st_mode) && links_kept) {
    char buf[4096];
    const ssize_t n = readlink(p.c_str(), buf, sizeof buf);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  if (S_ISDIR(st.st_mode)) return "";
  return test_support::read_file(p);
}

class InteropZip : public testing::Test {
 protected:
  void SetUp() override {
    // DOS times are local times: the peers and the reader agree on UTC.
    setenv("TZ", "UTC", 1);
    tzset();
    if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr)
      GTEST_SKIP() << "no C.UTF-8 locale";
    if (!have_program("python3")) GTEST_SKIP() << "python3 is not installed";
  }
  void TearDown() override {
    std::setlocale(LC_ALL, "C");
    unsetenv("TZ");
    tzset();
  }

  // Checks our reading of `path` against zipfile's listing and the tree.
  void expect_reads_back(const std::string& path, const listing& want,
                         const std::string& root, bool links_kept = false) {
    SCOPED_TRACE(path);
    std::string error;
    const std::vector<read_back> got = read_with_tessera(path, &error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(got.size(), want.size());
    ASSERT_FALSE(got.empty());
    for (size_t i = 0; i < got.size(); ++i) {
      const read_back& g = got[i];
      SCOPED_TRACE(g.name);
      EXPECT_EQ(hex(g.name), want[i].name_hex);
      const bool is_dir = !g.name.empty() && g.name.back() == '/';
      EXPECT_EQ(g.type, is_dir ? AE_IFDIR : AE_IFREG);
      EXPECT_EQ(static_cast<int64_t>(g.data.size()), want[i].size);
      EXPECT_EQ(test_support::zip_crc32(g.data), want[i].crc);
      EXPECT_EQ(g.mtime, fixture_mtime);
      if (!root.empty()) {
        const std::string name =
            is_dir ? g.name.substr(0, g.name.size() - 1) : g.name;
        // Compared as a truth value: a difference in 100 KB of random bytes
        // would drown the report.
        EXPECT_TRUE(g.data == tree_data(root, name, links_kept));
      }
    }
  }

  command_result shell(const std::string& script) {
    return run_shell(
        script,
        {.input = "", .cwd = dir_.path(), .env = {"TZ=UTC", "LC_ALL=C.UTF-8"}});
  }

  temp_dir dir_;
};

TEST_F(InteropZip, ReadsInfoZipArchives) {
  if (!have_program("zip")) GTEST_SKIP() << "Info-ZIP zip is not installed";
  const std::string root = dir_.file("src");
  make_tree(root, true);
  struct shape {
    const char* label;
    const char* script;
    bool links_kept;
  };
  // Info-ZIP writes descriptors when its output is a pipe, and ZIP64
  // sizes when it cannot know the input's size.
  const shape shapes[] = {
      {"deflated", "cd src && zip -q -r ../out.zip .", false},
      {"stored", "cd src && zip -q -0 -r ../out.zip .", false},
      {"symlinks kept", "cd src && zip -q -r -y ../out.zip .", true},
      {"to a pipe", "cd src && zip -q -r - . | cat > ../out.zip", false},
      {"stored to a pipe", "cd src && zip -q -0 -r - . | cat > ../out.zip",
       false},
      {"best compression", "cd src && zip -q -9 -r ../out.zip .", false},
  };
  std::vector<std::string> paths;
  for (const shape& s : shapes) {
    SCOPED_TRACE(s.label);
    const command_result r = shell(s.script);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    paths.push_back(dir_.file(std::to_string(paths.size()) + ".zip"));
    ASSERT_EQ(rename(dir_.file("out.zip").c_str(), paths.back().c_str()), 0);
  }
  auto listings = zipfile_listings(dir_, paths);
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(shapes[i].label);
    expect_reads_back(paths[i], listings[paths[i]], root, shapes[i].links_kept);
  }

  // Standard input has no name and no size: ZIP64 sizes, 24-byte
  // descriptors. (Info-ZIP refuses to store from a pipe.)
  const command_result r =
      shell("cat src/sub/text.txt | zip -q - - | cat > stdin.zip");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::string error;
  const auto got = read_with_tessera(dir_.file("stdin.zip"), &error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "-");
  EXPECT_EQ(got[0].data, tree_data(root, "sub/text.txt"));
}

TEST_F(InteropZip, ReadsASelfExtractingArchive) {
  if (!have_program("zip")) GTEST_SKIP() << "Info-ZIP zip is not installed";
  const std::string root = dir_.file("src");
  make_tree(root, false);
  ASSERT_TRUE(test_support::write_file(
      dir_.file("stub"), "MZ" + test_support::random_bytes(30000, 3)));
  // The first entry must be deflated for the stub to be recognised, so the
  // archive starts with the compressible text.
  const command_result r = shell(
      "cd src && zip -q ../plain.zip sub/text.txt a.txt sub/random.bin && "
      "cd .. && cat stub plain.zip > sfx.zip && zip -q -A sfx.zip");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // unzip finds the adjusted offsets: the archive is sound for it too.
  if (have_program("unzip")) {
    EXPECT_EQ(shell("unzip -tq sfx.zip").exit_status, 0);
  }
  expect_reads_back(dir_.file("sfx.zip"),
                    zipfile_listing(dir_, dir_.file("sfx.zip")), root);
}

// Writes one archive per line of shapes on standard input: path, method,
// seekable, force ZIP64.
constexpr char zipfile_write[] = R"PY(
import io, os, sys, zipfile
class Pipe(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
    def seekable(self): return False
root = sys.argv[1]
names = ['a.txt', 'empty', 'sub/', 'sub/text.txt', 'sub/random.bin', 'emptydir/', 'caf\u00e9.txt']
for line in sys.stdin:
    out, method, seekable, zip64 = line.split()
    method = int(method)
    with open(out, 'wb') as raw:
        sink = raw if seekable == '1' else Pipe(raw)
        with zipfile.ZipFile(sink, 'w', compression=method) as z:
            for n in names:
                path = os.path.join(root, n)
                if n.endswith('/'):
                    z.write(path, n)
                    continue
                info = zipfile.ZipInfo.from_file(path, n)
                info.compress_type = method
                with open(path, 'rb') as src, z.open(info, 'w', force_zip64=zip64 == '1') as dst:
                    dst.write(src.read())
)PY";

TEST_F(InteropZip, ReadsPythonZipfileArchives) {
  const std::string root = dir_.file("src");
  make_tree(root, false);
  const std::string script = dir_.file("write.py");
  ASSERT_TRUE(test_support::write_file(script, zipfile_write));
  struct shape {
    const char* label;
    const char* args;  // method, seekable, force ZIP64
  };
  // On a stream that cannot seek back zipfile writes descriptors, and for
  // stored entries leaves the local sizes 0.
  const shape shapes[] = {
      {"deflated", "8 1 0"},
      {"stored", "0 1 0"},
      {"deflated to a pipe", "8 0 0"},
      {"stored to a pipe", "0 0 0"},
      {"ZIP64 deflated to a pipe", "8 0 1"},
      {"ZIP64 stored to a pipe", "0 0 1"},
      {"ZIP64 stored", "0 1 1"},
  };
  std::vector<std::string> paths;
  std::string requests;
  for (const shape& s : shapes) {
    paths.push_back(dir_.file("py" + std::to_string(paths.size()) + ".zip"));
    requests += paths.back() + " " + s.args + "\n";
  }
  const command_result r = run_command(
      {"python3", script, root}, {.input = requests, .cwd = "", .env = {}});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  auto listings = zipfile_listings(dir_, paths);
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(shapes[i].label);
    expect_reads_back(paths[i], listings[paths[i]], root);
  }
}

TEST_F(InteropZip, Reads7ZipArchives) {
  if (!have_program("7zz")) GTEST_SKIP() << "7zz is not installed";
  const std::string root = dir_.file("src");
  make_tree(root, false);
  std::vector<std::string> paths;
  for (const char* level : {"-mx5", "-mx0", "-mx9"}) {
    paths.push_back(dir_.file(std::string("7") + level + ".zip"));
    const command_result r = shell(std::string("cd src && 7zz a -tzip -bso0 ") +
                                   level + " " + paths.back() + " .");
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }
  auto listings = zipfile_listings(dir_, paths);
  for (const std::string& p : paths) expect_reads_back(p, listings[p], root);
}

// ---- Archives we write.

struct source_file {
  std::string name;  // directories end in "/"
  mode_t mode;
  std::string data;
};

std::vector<source_file> write_fixture() {
  std::string text;
  for (int i = 0; i < 30000; ++i) text += "entry " + std::to_string(i) + "\n";
  return {{"top/", AE_IFDIR | 0755, ""},
          {"top/a.txt", AE_IFREG | 0644, "hello\n"},
          {"top/empty", AE_IFREG | 0600, ""},
          {"top/sub/", AE_IFDIR | 0700, ""},
          {"top/sub/text.txt", AE_IFREG | 0640, text},
          {"top/sub/random.bin", AE_IFREG | 0755,
           test_support::random_bytes(200000, 6)},
          {"top/" + utf8_name, AE_IFREG | 0644, "utf8\n"}};
}

std::string write_with_library(const temp_dir& dir, const char* options) {
  const std::string path = dir.file("ours.zip");
  archive* a = archive_write_new();
  EXPECT_EQ(archive_write_set_format_zip(a), STATUS_OK);
  EXPECT_EQ(archive_write_set_format_options(a, options), STATUS_OK);
  EXPECT_EQ(archive_write_open_filename(a, path.c_str()), STATUS_OK);
  for (const source_file& f : write_fixture()) {
    test_support::entry_ptr e(archive_entry_new());
    std::string name = f.name;
    if (name.back() == '/') name.pop_back();  // the writer adds it
    archive_entry_copy_pathname(e.get(), name.c_str());
    archive_entry_set_mode(e.get(), f.mode);
    archive_entry_set_size(e.get(), static_cast<int64_t>(f.data.size()));
    archive_entry_set_mtime(e.get(), fixture_mtime, 0);
    EXPECT_EQ(archive_write_header(a, e.get()), STATUS_OK)
        << archive_error_string(a);
    if (!f.data.empty()) {
      EXPECT_EQ(archive_write_data(a, f.data.data(), f.data.size()),
                static_cast<ssize_t>(f.data.size()));
    }
  }
  EXPECT_EQ(archive_write_close(a), STATUS_OK) << archive_error_string(a);
  archive_write_finish(a);
  return path;
}

// The three peers' checks, and zipfile's view of names, sizes, CRCs and
// modes against what was written.
void expect_peers_accept(const temp_dir& dir, const std::string& path,
                         const std::vector<source_file>& files) {
  if (have_program("unzip")) {
    const command_result r = run_command({"unzip", "-t", path});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("No errors detected"), std::string::npos) << r.out;
  }
  if (have_program("7zz")) {
    const command_result r = run_command({"7zz", "t", path});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Everything is Ok"), std::string::npos) << r.out;
  }
  const command_result t = run_command(
      {"python3", "-c",
       "import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).testzip())",
       path});
  EXPECT_EQ(t.exit_status, 0) << t.err;
  EXPECT_EQ(t.out, "None\n");
  const std::vector<listed> got = zipfile_listing(dir, path);
  ASSERT_EQ(got.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].name);
    EXPECT_EQ(got[i].name_hex, hex(files[i].name));
    EXPECT_EQ(got[i].size, static_cast<int64_t>(files[i].data.size()));
    EXPECT_EQ(got[i].crc, test_support::zip_crc32(files[i].data));
    EXPECT_EQ(got[i].mode, files[i].mode);
  }
}

// unzip extracts with modes and times from the central directory.
void expect_unzip_extracts(const temp_dir& dir, const std::string& path,
                           const std::vector<source_file>& files) {
  if (!have_program("unzip")) return;
  const std::string out = dir.file("unzipped");
  const command_result r = run_command(
      {"unzip", "-q", "-o", path, "-d", out},
      {.input = "", .cwd = "", .env = {"TZ=UTC", "LC_ALL=C.UTF-8"}});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  for (const source_file& f : files) {
    SCOPED_TRACE(f.name);
    struct stat st;
    const std::string p = out + "/" + f.name;
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, f.mode & 07777);
    EXPECT_EQ(st.st_mtime, fixture_mtime);
    if ((f.mode & AE_IFMT) == AE_IFREG) {
      EXPECT_TRUE(test_support::read_file(p) == f.data);
    }
  }
}

TEST_F(InteropZip, PeersAcceptWhatTheLibraryWrites) {
  const std::vector<source_file> files = write_fixture();
  for (const char* options : {"compression=deflate", "compression=store"}) {
    SCOPED_TRACE(options);
    const std::string path = write_with_library(dir_, options);
    expect_peers_accept(dir_, path, files);
    expect_unzip_extracts(dir_, path, files);
    test_support::remove_tree(dir_.file("unzipped"));
  }
}

std::string options_arg(const char* options) {
  return *options != '\0' ? std::string("--options ") + options : "";
}

TEST_F(InteropZip, PeersAcceptWhatStowelWrites) {
  const std::string root = dir_.file("top");
  std::vector<source_file> files;
  for (const source_file& f : write_fixture()) {
    const std::string p = dir_.file(f.name);
    if ((f.mode & AE_IFMT) == AE_IFDIR)
      ASSERT_EQ(mkdir(p.c_str(), f.mode & 07777), 0);
    else
      ASSERT_TRUE(test_support::write_file(p, f.data, f.mode & 07777));
    files.push_back(f);
  }
  // A hard link is stored as a second copy: zip has no link entries.
  ASSERT_EQ(link(dir_.file("top/a.txt").c_str(), dir_.file("top/hard").c_str()),
            0);
  files.push_back({"top/hard", AE_IFREG | 0644, "hello\n"});
  for (const source_file& f : files) {
    const struct timeval times[2] = {{fixture_mtime, 0}, {fixture_mtime, 0}};
    lutimes(dir_.file(f.name).c_str(), times);
  }
  for (const char* options : {"", "zip:compression=store"}) {
    SCOPED_TRACE(options);
    const std::string path = dir_.file("stowel.zip");
    unlink(path.c_str());
    std::vector<std::string> argv = {test_support::stowel_path(), "-cf", path,
                                     "--format", "zip"};
    if (*options != '\0') {
      argv.push_back("--options");
      argv.push_back(options);
    }
    argv.push_back("top");
    const command_result r = run_command(
        argv,
        {.input = "", .cwd = dir_.path(), .env = {"TZ=UTC", "LC_ALL=C.UTF-8"}});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // stowel walks directories in its own order: compare by name.
    std::vector<listed> got = zipfile_listing(dir_, path);
    ASSERT_EQ(got.size(), files.size());
    std::map<std::string, listed> by_name;
    for (const listed& l : got) by_name[l.name_hex] = l;
    for (const source_file& f : files) {
      SCOPED_TRACE(f.name);
      ASSERT_EQ(by_name.count(hex(f.name)), 1u);
      const listed& l = by_name[hex(f.name)];
      EXPECT_EQ(l.size, static_cast<int64_t>(f.data.size()));
      EXPECT_EQ(l.crc, test_support::zip_crc32(f.data));
      EXPECT_EQ(l.mode, f.mode);
    }
    if (have_program("unzip")) {
      const command_result t = run_command({"unzip", "-t", path});
      EXPECT_EQ(t.exit_status, 0) << t.out;
    }
    if (have_program("7zz")) {
      EXPECT_EQ(run_command({"7zz", "t", path}).exit_status, 0);
    }
    expect_unzip_extracts(dir_, path, files);
    test_support::remove_tree(dir_.file("unzipped"));

    // Written to a pipe, the archive still ends with its end record, where
    // readers look for it: no padding behind it.
    const command_result piped =
        shell("\"" + test_support::stowel_path() + "\" -cf - --format zip " +
              options_arg(options) + " top | cat > piped.zip");
    ASSERT_EQ(piped.exit_status, 0) << piped.err;
    const std::string bytes = test_support::read_file(dir_.file("piped.zip"));
    ASSERT_GE(bytes.size(), 22u);
    EXPECT_EQ(bytes.substr(bytes.size() - 22, 4), std::string("PK\x05\x06", 4));
    if (have_program("7zz")) {
      const command_result t =
          run_command({"7zz", "t", dir_.file("piped.zip")});
      EXPECT_EQ(t.out.find("data after the end"), std::string::npos) << t.out;
    }

    // And stowel extracts its own archive.
    const std::string back = dir_.file("back");
    ASSERT_EQ(mkdir(back.c_str(), 0755), 0);
    const command_result x = run_command(
        {test_support::stowel_path(), "-xf", path, "-C", back},
        {.input = "", .cwd = "", .env = {"TZ=UTC", "LC_ALL=C.UTF-8"}});
    EXPECT_EQ(x.exit_status, 0) << x.err;
    for (const source_file& f : files) {
      if ((f.mode & AE_IFMT) != AE_IFREG) continue;
      EXPECT_TRUE(test_support::read_file(back + "/" + f.name) == f.data)
          << f.name;
    }
    test_support::remove_tree(back);
  }
}

// ---- ZIP64.

// A sink that leaves a hole for every all-zero block, so that a 4 GiB
// archive of zeros costs no disk space.
struct sparse_sink {
  int fd = -1;
  int64_t size = 0;
  static ssize_t write(archive* a, void* self, const void* p, size_t n) {
    static const std::string zeros(1 << 20, '\0');
    auto* s = static_cast<sparse_sink*>(self);
    const bool is_hole =
        n <= zeros.size() && std::memcmp(p, zeros.data(), n) == 0;
    const bool ok = is_hole ? lseek(s->fd, static_cast<off_t>(n), SEEK_CUR) >= 0
                            : ::write(s->fd, p, n) == static_cast<ssize_t>(n);
    if (!ok) {
      archive_set_error(a, errno, "sparse sink failed");
      return -1;
    }
    s->size += static_cast<int64_t>(n);
    return static_cast<ssize_t>(n);
  }
};

// Reads a sparse file and hands out the holes from a zero block without
// reading them: the kernel's zero-filling of 4 GiB of holes would cost
// more than everything else in the test.
struct sparse_source {
  int fd = -1;
  off_t pos = 0;
  off_t size = 0;
  std::string block = std::string(1 << 20, '\0');
  std::string zeros = std::string(1 << 20, '\0');
  static ssize_t read(archive* a, void* self, const void** buffer) {
    auto* s = static_cast<sparse_source*>(self);
    if (s->pos >= s->size) return 0;
    off_t data = lseek(s->fd, s->pos, SEEK_DATA);
    if (data < 0) data = s->size;  // only a hole is left
    const off_t limit = static_cast<off_t>(s->block.size());
    if (data > s->pos) {
      const off_t n = std::min(data - s->pos, limit);
      s->pos += n;
      *buffer = s->zeros.data();
      return static_cast<ssize_t>(n);
    }
    off_t hole = lseek(s->fd, s->pos, SEEK_HOLE);
    if (hole < 0) hole = s->size;
    const ssize_t n =
        pread(s->fd, s->block.data(),
              static_cast<size_t>(std::min(hole - s->pos, limit)), s->pos);
    if (n <= 0) {
      archive_set_error(a, errno, "sparse source failed");
      return -1;
    }
    s->pos += n;
    *buffer = s->block.data();
    return n;
  }
};

constexpr char zip64_check[] = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    big, after = z.infolist()
    print(big.filename, big.file_size, big.compress_size, big.header_offset)
    print(after.filename, after.file_size, after.header_offset, z.read(after).decode().strip())
)PY";

// The one test that moves 4 GiB: a stored entry of 4 GiB and 4 KiB (mostly
// zeros, written as holes) puts its own sizes, the next entry's offset and
// the central directory beyond 32 bits. About 8 seconds: two CRC passes
// over 4 GiB, ours when writing and ours when reading back; the peers look
// at the directory and the entry behind the big one only.
TEST_F(InteropZip, Zip64SizesAndOffsetsBeyond4GiB) {
  constexpr int64_t big_size = (int64_t{4} << 30) + 4096;
  const std::string tail = test_support::random_bytes(4096, 11);
  const std::string path = dir_.file("big.zip");
  sparse_sink out;
  out.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(out.fd, 0);
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_format_options(a, "compression=store");
  archive_write_set_bytes_per_block(a, 0);
  ASSERT_EQ(archive_write_open(a, &out, nullptr, sparse_sink::write, nullptr),
            STATUS_OK);
  test_support::entry_ptr e(archive_entry_new());
  archive_entry_copy_pathname(e.get(), "big.bin");
  archive_entry_set_mode(e.get(), AE_IFREG | 0644);
  archive_entry_set_size(e.get(), big_size);
  archive_entry_set_mtime(e.get(), fixture_mtime, 0);
  ASSERT_EQ(archive_write_header(a, e.get()), STATUS_OK);
  const std::string zeros(1 << 20, '\0');
  for (int64_t left = big_size - 4096; left > 0;
       left -= static_cast<int64_t>(zeros.size())) {
    ASSERT_EQ(archive_write_data(a, zeros.data(), zeros.size()),
              static_cast<ssize_t>(zeros.size()));
  }
  ASSERT_EQ(archive_write_data(a, tail.data(), tail.size()), 4096);
  archive_entry_copy_pathname(e.get(), "after.txt");
  archive_entry_set_size(e.get(), 6);
  ASSERT_EQ(archive_write_header(a, e.get()), STATUS_OK);
  ASSERT_EQ(archive_write_data(a, "after\n", 6), 6);
  ASSERT_EQ(archive_write_close(a), STATUS_OK) << archive_error_string(a);
  archive_write_finish(a);
  ASSERT_EQ(ftruncate(out.fd, out.size), 0);
  close(out.fd);

  // zipfile finds the directory through the ZIP64 end records and reads
  // the entry behind the big one through its 64-bit offset.
  const std::string script = dir_.file("zip64.py");
  ASSERT_TRUE(test_support::write_file(script, zip64_check));
  const command_result py = run_command({"python3", script, path});
  ASSERT_EQ(py.exit_status, 0) << py.err;
  const auto lines = split(py.out, '\n');
  ASSERT_EQ(lines.size(), 2u) << py.out;
  const int64_t after_offset = 30 + 7 + 25 + 20 + big_size + 24;
  EXPECT_EQ(lines[0], "big.bin " + std::to_string(big_size) + " " +
                          std::to_string(big_size) + " 0");
  EXPECT_EQ(lines[1], "after.txt 6 " + std::to_string(after_offset) + " after");
  if (have_program("unzip")) {
    const command_result r = run_command({"unzip", "-t", path, "after.txt"});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    const command_result l = run_command({"unzip", "-Z", "-l", path});
    EXPECT_NE(l.out.find(std::to_string(big_size)), std::string::npos) << l.out;
  }
  if (have_program("7zz")) {
    const command_result r = run_command({"7zz", "t", path, "after.txt"});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  }

  // Our reader takes the sizes from the ZIP64 field and the 24-byte
  // descriptor, and checks the CRC over every byte.
  sparse_source in;
  in.fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(in.fd, 0);
  in.size = lseek(in.fd, 0, SEEK_END);
  archive* rd = archive_read_new();
  archive_read_support_format_zip(rd);
  ASSERT_EQ(archive_read_open(rd, &in, nullptr, sparse_source::read, nullptr),
            STATUS_OK);
  archive_entry* re = nullptr;
  ASSERT_EQ(archive_read_next_header(rd, &re), STATUS_OK);
  EXPECT_STREQ(archive_format_name(rd), "ZIP 4.5 (uncompressed)");
  int64_t total = 0;
  std::string last;
  for (;;) {
    const void* p = nullptr;
    size_t n = 0;
    int64_t offset = 0;
    const int r = archive_read_data_block(rd, &p, &n, &offset);
    if (r != STATUS_OK) {
      EXPECT_EQ(r, STATUS_EOF) << archive_error_string(rd);
      break;
    }
    EXPECT_EQ(offset, total);
    total += static_cast<int64_t>(n);
    last.append(static_cast<const char*>(p), n);
    if (last.size() > 8192) last.erase(0, last.size() - 4096);
  }
  EXPECT_EQ(total, big_size);
  EXPECT_TRUE(last.size() >= 4096 && last.substr(last.size() - 4096) == tail);
  ASSERT_EQ(archive_read_next_header(rd, &re), STATUS_OK);
  EXPECT_STREQ(archive_entry_pathname(re), "after.txt");
  char buf[16];
  EXPECT_EQ(archive_read_data(rd, buf, sizeof buf), 6);
  EXPECT_EQ(archive_read_next_header(rd, &re), STATUS_EOF);
  archive_read_finish(rd);
  close(in.fd);
}

// More entries than the 16-bit counts hold: the counts go to the ZIP64 end
// record, which zipfile and unzip read.
TEST_F(InteropZip, Zip64EndRecordForManyEntries) {
  constexpr int entries = 70000;
  const std::string path = dir_.file("many.zip");
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_format_options(a, "compression=store");
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), STATUS_OK);
  test_support::entry_ptr e(archive_entry_new());
  archive_entry_set_mode(e.get(), AE_IFREG | 0644);
  archive_entry_set_mtime(e.get(), fixture_mtime, 0);
  for (int i = 0; i < entries; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%05d", i);
    archive_entry_copy_pathname(e.get(), name);
    archive_entry_set_size(e.get(), 1);
    ASSERT_EQ(archive_write_header(a, e.get()), STATUS_OK);
    ASSERT_EQ(archive_write_data(a, "x", 1), 1);
  }
  ASSERT_EQ(archive_write_close(a), STATUS_OK) << archive_error_string(a);
  archive_write_finish(a);
  const command_result py =
      run_command({"python3", "-c",
                   "import sys, zipfile\n"
                   "z = zipfile.ZipFile(sys.argv[1]); names = z.namelist()\n"
                   "print(len(names), names[-1], z.read(names[-1]).decode())",
                   path});
  EXPECT_EQ(py.exit_status, 0) << py.err;
  EXPECT_EQ(py.out, "70000 f69999 x\n");
  if (have_program("unzip")) {
    const command_result r = run_command({"unzip", "-tq", path});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  }
}

}  // namespace
