// The library as its users get it: a fresh prefix made by cmake --install
// serves C and C++ programs through pkg-config (shared and static) and
// through the CMake package, the shared library exports only the public
// operations and needs only the libraries it names, and the man pages
// render without warnings, name every option and carry examples that work.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tessera.h"

#include "test_support.h"

namespace {

using test_support::command_options;
using test_support::command_result;
using test_support::have_program;
using test_support::read_file;
using test_support::run_command;
using test_support::temp_dir;
using test_support::write_file;

const std::string source_dir = TESSERA_SOURCE_DIR;

std::vector<std::string> split_words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// A comma-separated list, as the build passes lists in.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> items;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, ','))
    if (!item.empty()) items.push_back(item);
  return items;
}

std::string describe(const command_result& r) {
  return "exit " + std::to_string(r.exit_status) + "\nstdout:\n" + r.out +
         "\nstderr:\n" + r.err;
}

// The NEEDED entries and the soname of an ELF file, from readelf.
struct dynamic_section {
  std::vector<std::string> needed;
  std::string soname;
};
dynamic_section read_dynamic(const std::string& path) {
  dynamic_section d;
  const auto r = run_command({"readelf", "-d", path});
  EXPECT_EQ(r.exit_status, 0) << describe(r);
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const auto open = line.find('['), close = line.rfind(']');
    if (open == std::string::npos || close < open) continue;
    const std::string value = line.substr(open + 1, close - open - 1);
    if (line.find("(NEEDED)") != std::string::npos) d.needed.push_back(value);
    if (line.find("(SONAME)") != std::string::npos) d.soname = value;
  }
  return d;
}

bool needs_tessera(const std::string& program) {
  const auto needed = read_dynamic(program).needed;
  return std::any_of(needed.begin(), needed.end(), [](const std::string& n) {
    return n.rfind("libtessera.so", 0) == 0;
  });
}

// The C and C++ runtimes and the sanitizer runtimes, which every program
// needs anyway: not dependencies the library has to declare.
bool is_runtime(const std::string& soname) {
  static const char* const runtimes[] = {
      "libc.so",    "libm.so",     "libstdc++.so",  "libgcc_s.so", "ld-linux",
      "libasan.so", "libubsan.so", "libpthread.so", "libdl.so",    "librt.so"};
  for (const char* r : runtimes)
    if (soname.rfind(r, 0) == 0) return true;
  return false;
}

// Function names the public headers declare (typedefs left out), read from
// the text: every one must be exported, and nothing else may be.
std::set<std::string> declared_functions(const std::string& include_dir) {
  std::set<std::string> names;
  const std::regex name(R"(\b(archive_[A-Za-z0-9_]+)\s*\()");
  for (const char* header : {"tessera.h", "tessera_entry.h"}) {
    const std::string text = read_file(include_dir + "/" + header);
    // Comments and preprocessor lines out, then one statement at a time.
    std::string code;
    std::istringstream lines(text);
    bool in_comment = false;
    for (std::string line; std::getline(lines, line);) {
      std::string kept;
      for (size_t i = 0; i < line.size(); i++) {
        if (in_comment) {
          if (line.compare(i, 2, "*/") == 0) in_comment = false, i++;
        } else if (line.compare(i, 2, "/*") == 0) {
          in_comment = true, i++;
        } else {
          kept += line[i];
        }
      }
      if (kept.find_first_not_of(" \t") != std::string::npos &&
          kept[kept.find_first_not_of(" \t")] == '#')
        continue;
      code += kept + "\n";
    }
    std::istringstream statements(code);
    for (std::string s; std::getline(statements, s, ';');) {
      const auto words = split_words(s);
      if (!words.empty() && words.front() == "typedef") continue;
      std::smatch m;
      if (std::regex_search(s, m, name)) names.insert(m[1]);
    }
  }
  return names;
}

std::string replace_all(std::string text, const std::string& from,
                        const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos;
       at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// The blocks of `text` between a line that is `open` (or `open` followed by
// a space and more) and the next line that is exactly `close`.
std::vector<std::string> blocks(const std::string& text,
                                const std::string& open,
                                const std::string& close) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  std::string body;
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    if (!inside && (line == open || line.rfind(open + " ", 0) == 0)) {
      inside = true;
      body.clear();
    } else if (inside && line == close) {
      inside = false;
      found.push_back(body);
    } else if (inside) {
      body += line + "\n";
    }
  }
  return found;
}

// The literal displays of a man page that hold a complete program, with
// the roff escapes undone.
std::vector<std::string> man_page_programs(const std::string& page) {
  std::vector<std::string> programs;
  for (std::string body : blocks(read_file(page), ".Bd -literal", ".Ed")) {
    body = replace_all(body, "\\&", "");
    body = replace_all(body, "\\-", "-");
    body = replace_all(body, "\\e", "\\");
    if (body.find("int main(") != std::string::npos) programs.push_back(body);
  }
  return programs;
}

// True when `word` stands in `text` on its own: not inside a longer option
// or word.
bool has_word(const std::string& text, const std::string& word) {
  auto is_part = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  };
  for (size_t at = 0; (at = text.find(word, at)) != std::string::npos; at++) {
    const size_t end = at + word.size();
    if ((at == 0 || !is_part(text[at - 1])) &&
        (end == text.size() || !is_part(text[end])))
      return true;
  }
  return false;
}

// A man page rendered as plain text on one very long line per paragraph,
// so that no option name is broken across lines.
std::string render_plain(const std::string& page) {
  const auto r = run_command({"groff", "-mandoc", "-Tascii", "-P-c", "-P-b",
                              "-P-u", "-rLL=3000n", "-rHY=0", page});
  EXPECT_EQ(r.exit_status, 0) << describe(r);
  return r.out;
}

// The option names a program's parser knows, read from the tables of its
// cmdline.cpp (both programs keep them in the same shape).
struct option_names {
  std::set<std::string> long_names;
  std::set<char> letters;
};
option_names parser_options(const std::string& cmdline) {
  option_names o;
  const std::string text = read_file(cmdline);
  const std::regex row(R"re(\{"([a-z0-9-]+)", (true|false), )re");
  for (std::sregex_iterator it(text.begin(), text.end(), row), end; it != end;
       ++it)
    o.long_names.insert((*it)[1]);
  std::smatch m;
  const std::regex shorts(R"re(short_options\[\]\s*=\s*"([^"]+)")re");
  if (std::regex_search(text, m, shorts))
    for (char c : std::string(m[1]))
      if (c != ':') o.letters.insert(c);
  return o;
}

// One install per test program; every test reads the same prefix.
class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<temp_dir>();
    prefix_ = dir_->file("prefix");
    const auto r = run_command({TESSERA_CMAKE, "--install",
                                test_support::bin_dir(), "--prefix", prefix_});
    if (r.exit_status != 0)
      install_error_ = "cmake --install failed: " + describe(r);
  }
  static void TearDownTestSuite() { dir_.reset(); }

  void SetUp() override {
    if (!install_error_.empty()) GTEST_FAIL() << install_error_;
    if (!have_program("pkg-config"))
      GTEST_SKIP() << "pkg-config is not installed";
  }

  static std::string libdir() { return prefix_ + "/" TESSERA_INSTALL_LIBDIR; }
  static std::string scratch(const std::string& name) {
    return dir_->file(name);
  }

  // pkg-config sees only the fresh prefix; programs linked with the shared
  // library find it there.
  static command_options env() {
    command_options o;
    o.env = {"PKG_CONFIG_PATH=" + libdir() + "/pkgconfig",
             "LD_LIBRARY_PATH=" + libdir()};
    return o;
  }

  static std::vector<std::string> pkg_config(std::vector<std::string> args) {
    args.insert(args.begin(), "pkg-config");
    args.push_back("tessera");
    const auto r = run_command(args, env());
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    return split_words(r.out);
  }

  // Compiles and links `source` (C or C++) with pkg-config's flags, linking
  // libtessera.a by its path for a static link, as build systems do.
  // Returns the program's path, or "" after recording the failure.
  static std::string build_with_pkg_config(const std::string& source,
                                           bool is_cxx, bool is_static,
                                           const std::string& output) {
    std::vector<std::string> argv = {is_cxx ? TESSERA_CXX : TESSERA_CC};
    const auto extra =
        is_cxx ? std::vector<std::string>{"-std=c++17", "-Wall", "-Wextra",
                                          "-Werror"}
               : std::vector<std::string>{"-std=c99", "-Wall", "-Wextra",
                                          "-pedantic", "-Werror"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    for (const auto& f : split_words(TESSERA_CONSUMER_FLAGS)) argv.push_back(f);
    for (const auto& f : pkg_config({"--cflags"})) argv.push_back(f);
    argv.insert(argv.end(), {"-x", is_cxx ? "c++" : "c", source, "-x", "none",
                             "-o", output});
    for (auto f :
         pkg_config(is_static ? std::vector<std::string>{"--static", "--libs"}
                              : std::vector<std::string>{"--libs"})) {
      if (is_static && f == "-ltessera") f = libdir() + "/libtessera.a";
      argv.push_back(f);
    }
    const auto r = run_command(argv, env());
    EXPECT_EQ(r.exit_status, 0) << "building " << source << ":\n"
                                << describe(r);
    return r.exit_status == 0 ? output : "";
  }

  static std::unique_ptr<temp_dir> dir_;
  static std::string prefix_;
  static std::string install_error_;
};

std::unique_ptr<temp_dir> Installed::dir_;
std::string Installed::prefix_;
std::string Installed::install_error_;

// The global symbols nm lists for `path` (with -D, the dynamic ones).
std::set<std::string> defined_symbols(const std::string& path, bool dynamic) {
  std::vector<std::string> argv = {"nm", "--defined-only", "-P", path};
  if (dynamic) argv.insert(argv.begin() + 1, "-D");
  const auto r = run_command(argv);
  EXPECT_EQ(r.exit_status, 0) << describe(r);
  std::set<std::string> names;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const auto words = split_words(line);
    // "name type value size"; an archive adds "member.o:" lines. Upper-case
    // types are global.
    if (words.size() >= 2 && words[1].size() == 1 &&
        std::isupper(static_cast<unsigned char>(words[1][0])))
      names.insert(words[0]);
  }
  return names;
}

// Exactly the declared operations the library defines are exported: no
// internal helper, no standard-library instance, and no public operation
// left hidden.
TEST_F(Installed, SharedLibraryExportsExactlyThePublicOperations) {
  const auto exported = defined_symbols(libdir() + "/libtessera.so", true);
  const auto declared = declared_functions(prefix_ + "/include/tessera");
  ASSERT_GT(declared.size(), 100u) << "the header parse found too little";
  std::set<std::string> expected;
  for (const auto& name : defined_symbols(libdir() + "/libtessera.a", false))
    if (declared.count(name) != 0) expected.insert(name);
  ASSERT_GT(expected.size(), 100u);
  std::vector<std::string> extra, missing;
  std::set_difference(exported.begin(), exported.end(), expected.begin(),
                      expected.end(), std::back_inserter(extra));
  std::set_difference(expected.begin(), expected.end(), exported.begin(),
                      exported.end(), std::back_inserter(missing));
  EXPECT_TRUE(extra.empty())
      << "exported but not public: " << testing::PrintToString(extra);
  EXPECT_TRUE(missing.empty())
      << "public but not exported: " << testing::PrintToString(missing);
}

TEST_F(Installed, SonameFollowsTheInterfaceVersion) {
  const std::string api = std::to_string(archive_api_version());
  const std::string version = std::string(archive_version_string())
                                  .substr(std::string("tessera ").size());
  EXPECT_EQ(read_dynamic(libdir() + "/libtessera.so").soname,
            "libtessera.so." + api);
  // The link a linker uses and the soname both lead to the versioned file.
  namespace fs = std::filesystem;
  for (const std::string& name :
       std::vector<std::string>{"libtessera.so", "libtessera.so." + api})
    EXPECT_EQ(fs::canonical(libdir() + "/" + name).filename(),
              "libtessera.so." + version)
        << name;
  EXPECT_TRUE(fs::is_regular_file(libdir() + "/libtessera.a"));
}

// The libraries the shared library really needs are the ones the build
// names in tessera.pc and the CMake package: nothing missing, nothing extra.
TEST_F(Installed, DeclaresExactlyTheLibrariesItUses) {
  std::set<std::string> needed;
  for (const auto& n : read_dynamic(libdir() + "/libtessera.so").needed)
    if (!is_runtime(n)) needed.insert(n.substr(0, n.find(".so")));
  std::set<std::string> declared;
  for (const auto& lib : split_list(TESSERA_DEPENDENCY_LIBS))
    declared.insert("lib" + lib);
  EXPECT_EQ(needed, declared);

  // A shared link names the library alone; a static one every dependency.
  // The .pc file finds its prefix relative to itself.
  namespace fs = std::filesystem;
  auto same_dir = [](const std::string& flag, const std::string& dir) {
    std::error_code ec;
    return fs::equivalent(flag.substr(2), dir, ec);
  };
  const auto shared = pkg_config({"--libs"});
  ASSERT_EQ(shared.size(), 2u) << testing::PrintToString(shared);
  EXPECT_TRUE(shared[0].rfind("-L", 0) == 0 && same_dir(shared[0], libdir()))
      << shared[0];
  EXPECT_EQ(shared[1], "-ltessera");
  const auto static_libs = pkg_config({"--static", "--libs"});
  for (const auto& lib : split_list(TESSERA_DEPENDENCY_LIBS))
    EXPECT_NE(std::find(static_libs.begin(), static_libs.end(), "-l" + lib),
              static_libs.end())
        << "-l" << lib << " missing from "
        << testing::PrintToString(static_libs);
  EXPECT_NE(std::find(static_libs.begin(), static_libs.end(), "-lstdc++"),
            static_libs.end());
  // The headers are found as <tessera/tessera.h>. (Modules of
  // Requires.private may add their own directories.)
  const auto cflags = pkg_config({"--cflags"});
  EXPECT_TRUE(std::any_of(cflags.begin(), cflags.end(), [&](const auto& f) {
    return f.rfind("-I", 0) == 0 && same_dir(f, prefix_ + "/include");
  })) << testing::PrintToString(cflags);
}

TEST_F(Installed, PkgConfigServesCAndCxxProgramsSharedAndStatic) {
  const std::string expected_line =
      std::string(archive_version_string()) + ", interface " +
      std::to_string(archive_api_version()) + "\n";
  struct consumer_case {
    const char* source;
    bool is_cxx;
    bool is_static;
  };
  for (const consumer_case c : {consumer_case{"consumer.c", false, false},
                                consumer_case{"consumer.c", false, true},
                                consumer_case{"consumer.cpp", true, false},
                                consumer_case{"consumer.cpp", true, true}}) {
    SCOPED_TRACE(std::string(c.source) + (c.is_static ? " static" : " shared"));
    const std::string program = build_with_pkg_config(
        source_dir + "/tests/consumer/" + c.source, c.is_cxx, c.is_static,
        scratch(std::string(c.is_cxx ? "cxx_" : "c_") +
                (c.is_static ? "static" : "shared")));
    if (program.empty()) continue;
    EXPECT_EQ(needs_tessera(program), !c.is_static);
    const auto r = run_command({program}, env());
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_NE(r.out.find(expected_line), std::string::npos) << r.out;
  }
}

// A project with C and C++, and a C-only one, whose static link the C
// driver makes.
TEST_F(Installed, CMakePackageGivesSharedAndStaticTargets) {
  const std::string flags = TESSERA_CONSUMER_FLAGS;
  for (const bool with_cxx : {true, false}) {
    SCOPED_TRACE(with_cxx ? "C and C++ project" : "C-only project");
    const std::string build = scratch(with_cxx ? "consumer-cxx" : "consumer-c");
    const auto configure = run_command(
        {TESSERA_CMAKE, "-S", source_dir + "/tests/consumer", "-B", build,
         std::string("-DCONSUMER_CXX=") + (with_cxx ? "ON" : "OFF"),
         "-DCMAKE_PREFIX_PATH=" + prefix_, "-DCMAKE_C_COMPILER=" TESSERA_CC,
         "-DCMAKE_CXX_COMPILER=" TESSERA_CXX, "-DCMAKE_C_FLAGS=" + flags,
         "-DCMAKE_CXX_FLAGS=" + flags, "-DCMAKE_EXE_LINKER_FLAGS=" + flags});
    ASSERT_EQ(configure.exit_status, 0) << describe(configure);
    // The package found must be the fresh install, not one elsewhere.
    const std::string cache = read_file(build + "/CMakeCache.txt");
    EXPECT_NE(cache.find("tessera_DIR:PATH=" + libdir() + "/cmake/tessera"),
              std::string::npos);
    const auto compile = run_command({TESSERA_CMAKE, "--build", build, "-j2"});
    ASSERT_EQ(compile.exit_status, 0) << describe(compile);
    std::vector<std::string> languages = {"c"};
    if (with_cxx) languages.push_back("cxx");
    for (const std::string& language : languages) {
      for (const std::string kind : {"tessera", "tessera_static"}) {
        SCOPED_TRACE(language + " with tessera::" + kind);
        const std::string program = build + "/" + language + "_" + kind;
        EXPECT_EQ(needs_tessera(program), kind == "tessera");
        // No LD_LIBRARY_PATH: CMake gives the program the library's path.
        const auto r = run_command({program});
        EXPECT_EQ(r.exit_status, 0) << describe(r);
        EXPECT_NE(r.out.find(archive_version_string()), std::string::npos);
      }
    }
  }
}

TEST_F(Installed, ManPagesRenderWithoutWarnings) {
  if (!have_program("groff")) GTEST_SKIP() << "groff is not installed";
  namespace fs = std::filesystem;
  const std::string mandir = prefix_ + "/" TESSERA_INSTALL_MANDIR;
  std::vector<std::string> pages = {mandir + "/man1/stowel.1",
                                    mandir + "/man3/tessera.3"};
  if (fs::exists(test_support::bin_dir() + "/pellam"))
    pages.push_back(mandir + "/man1/pellam.1");
  for (const auto& page : pages) {
    SCOPED_TRACE(page);
    ASSERT_TRUE(fs::is_regular_file(page)) << "not installed";
    for (const char* device : {"-z", "-Tutf8"}) {
      const auto r = run_command({"groff", "-ww", "-mandoc", device, page});
      EXPECT_EQ(r.exit_status, 0) << describe(r);
      EXPECT_EQ(r.err, "") << device;
    }
  }
}

// Checks that the rendered `page` names every option of the parser in
// `cmdline` and has the given sections; returns the rendered text.
std::string expect_page_names_every_option(
    const std::string& cmdline, const std::string& page,
    std::initializer_list<const char*> sections) {
  const option_names options = parser_options(cmdline);
  EXPECT_GT(options.long_names.size(), 15u) << "the option table parse failed";
  EXPECT_GT(options.letters.size(), 20u) << "the short option parse failed";
  const std::string text = render_plain(page);
  for (const auto& name : options.long_names)
    EXPECT_TRUE(has_word(text, "--" + name)) << "--" << name;
  for (char letter : options.letters)
    EXPECT_TRUE(has_word(text, std::string("-") + letter)) << "-" << letter;
  for (const char* section : sections)
    EXPECT_NE(text.find(std::string("\n") + section + "\n"), std::string::npos)
        << section;
  return text;
}

// Every option the parser accepts, and every format name, is in the manual.
TEST(ManPages, StowelPageNamesEveryOption) {
  if (!have_program("groff")) GTEST_SKIP() << "groff is not installed";
  const std::string text = expect_page_names_every_option(
      source_dir + "/tar/cmdline.cpp", source_dir + "/docs/man/stowel.1",
      {"ENVIRONMENT", "EXIT STATUS", "EXAMPLES", "DIFFERENCES FROM GNU TAR"});
  // Every name --format accepts, in the manual and in docs/stowel.md.
  const std::string writers =
      read_file(source_dir + "/tessera/write/archive_write_set_format.cpp");
  const std::regex row(R"re(\{"([a-z0-9 ]+)", )re");
  const std::string guide = read_file(source_dir + "/docs/stowel.md");
  int formats = 0;
  for (std::sregex_iterator it(writers.begin(), writers.end(), row), end;
       it != end; ++it, ++formats) {
    const std::string name = (*it)[1];
    EXPECT_TRUE(has_word(text, name)) << "--format " << name << " in stowel.1";
    EXPECT_NE(guide.find("`" + name + "`"), std::string::npos)
        << "--format " << name << " in docs/stowel.md";
  }
  EXPECT_GE(formats, 3);
}

TEST(ManPages, PellamPageNamesEveryOption) {
  if (!have_program("groff")) GTEST_SKIP() << "groff is not installed";
  if (!std::filesystem::exists(source_dir + "/cpio/cmdline.cpp"))
    GTEST_SKIP() << "pellam's sources are not in this tree";
  expect_page_names_every_option(source_dir + "/cpio/cmdline.cpp",
                                 source_dir + "/docs/man/pellam.1",
                                 {"EXIT STATUS", "EXAMPLES"});
}

// The examples of tessera(3) and docs/library.md build as they stand
// against the installed headers, and the three of the man page work
// together: write an archive, list it, extract it with the guards on.
TEST_F(Installed, DocumentedExamplesBuildAndWork) {
  const auto man = man_page_programs(source_dir + "/docs/man/tessera.3");
  ASSERT_EQ(man.size(), 3u);
  std::vector<std::string> built;
  for (size_t i = 0; i < man.size(); i++) {
    const std::string src = scratch("man_example" + std::to_string(i) + ".c");
    write_file(src, man[i]);
    built.push_back(build_with_pkg_config(
        src, false, false, scratch("man_example" + std::to_string(i))));
  }
  const auto md =
      blocks(read_file(source_dir + "/docs/library.md"), "```c", "```");
  EXPECT_GE(md.size(), 5u);
  for (size_t i = 0; i < md.size(); i++) {
    SCOPED_TRACE("docs/library.md example " + std::to_string(i + 1));
    const std::string src = scratch("md_example" + std::to_string(i) + ".c");
    write_file(src, md[i]);
    build_with_pkg_config(src, false, false,
                          scratch("md_example" + std::to_string(i)));
  }
  ASSERT_TRUE(std::none_of(built.begin(), built.end(),
                           [](const std::string& p) { return p.empty(); }));

  const std::string tree = scratch("tree");
  std::filesystem::create_directories(tree + "/src/sub");
  std::filesystem::create_directories(tree + "/out");
  write_file(tree + "/src/a.txt", "hello\n");
  write_file(tree + "/src/sub/b.txt", "world\n");
  write_file(tree + "/outside.txt", "no\n");
  auto in_dir = [](std::string cwd) {
    command_options o = env();
    o.cwd = std::move(cwd);
    return o;
  };
  const auto wrote = run_command(
      {built[0], "../o.tgz", "a.txt", "sub/b.txt", "../outside.txt"},
      in_dir(tree + "/src"));
  ASSERT_EQ(wrote.exit_status, 0) << describe(wrote);
  const auto listed = run_command({built[1], "o.tgz"}, in_dir(tree));
  EXPECT_EQ(listed.exit_status, 0) << describe(listed);
  EXPECT_EQ(
      listed.out,
      "a.txt 6\nsub/b.txt 6\n../outside.txt 3\nPOSIX ustar format, gzip\n");
  const auto extracted =
      run_command({built[2], "../o.tgz"}, in_dir(tree + "/out"));
  EXPECT_EQ(extracted.exit_status, 1) << describe(extracted);
  EXPECT_EQ(extracted.err, "../outside.txt: Path contains '..'\n");
  EXPECT_EQ(read_file(tree + "/out/a.txt"), "hello\n");
  EXPECT_EQ(read_file(tree + "/out/sub/b.txt"), "world\n");
  EXPECT_EQ(read_file(tree + "/outside.txt"), "no\n");
}

}  // namespace
