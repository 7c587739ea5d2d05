// Ar archives against binutils ar: it lists and prints what we write in
// both variants, long names included, and we read the libraries it makes
// with symbol tables; stowel extracts such a library without turning its
// tables into files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

#include "extract_tree.h"
#include "test_support.h"

namespace {

using test_support::have_program;
using test_support::memory_writer;
using test_support::run_command;

// Tests name files in the scratch directory by bare names when this process or ar opens them. They
// use work() to build the path when a child may run in another directory, as the extraction runs
// do with their cwd set to out.
class InteropAr : public test_support::scratch_dir_test {
 protected:
  void SetUp() override {
    // The base class goes first because the tests need its scratch directory. A skip raised in
    // SetUp keeps the test body from running at all.
    scratch_dir_test::SetUp();
    if (!have_program("ar")) GTEST_SKIP() << "binutils ar is not installed";
  }

  // Returns what ar prints on standard output. A failing ar is reported with its error text but
  // does not stop the test, so calls that ignore the result still have their exit status checked.
  std::string ar(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ar"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = run_command(argv);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.out;
  }
};

// At 27 characters this cannot fit the 16-byte name field of an ar header, so each variant has to
// use its own long-name scheme.
const std::string long_name = "a_rather_long_member_name.o";
// Exactly 16 characters: the name fills the header field to its last byte and leaves no room for
// padding or a terminator.
const std::string sixteen = "sixteen_chars_.o";

// The size in the header is taken from the data, so the two agree. The mode and the time are
// fixed, and only name and contents vary between members.
void add_file(memory_writer& w, const std::string& name,
              const std::string& data) {
  auto e = test_support::new_entry(name, AE_IFREG | 0644,
                                   static_cast<int64_t>(data.size()));
  archive_entry_set_mtime(e.get(), 1700000000, 0);
  EXPECT_EQ(w.add(e.get(), data), STATUS_OK) << name;
}

TEST_F(InteropAr, BinutilsReadsOurBsdArchive) {
  memory_writer w(archive_write_set_format_ar_bsd);
  // Three bytes of data: ar members start on even offsets, so a pad byte must follow or ar would
  // not find the next header.
  add_file(w, "short.o", "odd");
  // The directory part is given on purpose. The listing below expects the bare long name, so the
  // writer has to drop "dir/".
  add_file(w, "dir/" + long_name, "long member data\n");
  add_file(w, sixteen, "sixteen");
  // Short BSD names are padded with blanks, so a name with a blank inside is a case of its own. It
  // must come back whole, not cut at "with".
  add_file(w, "with blank.o", "b");
  ASSERT_EQ(w.close(), STATUS_OK);
  ASSERT_TRUE(test_support::write_file("bsd.a", w.bytes()));
  EXPECT_EQ(ar({"t", "bsd.a"}),
            "short.o\n" + long_name + "\n" + sixteen + "\nwith blank.o\n");
  // BSD archives keep a long name in front of the member's data and count it in the member's size.
  // An exact match shows that ar separates the two where we meant it to.
  EXPECT_EQ(ar({"p", "bsd.a", long_name}), "long member data\n");
  EXPECT_EQ(ar({"p", "bsd.a", sixteen}), "sixteen");
  EXPECT_EQ(ar({"p", "bsd.a", "with blank.o"}), "b");
}

TEST_F(InteropAr, BinutilsReadsOurGnuArchiveWithLongNames) {
  // Each name ends in "/" and a newline. The first takes 27 + 2 bytes, so the second starts at
  // offset 29, and offsets like these are what the member headers refer to.
  const std::string table = long_name + "/\nsecond_long_name_here.o/\n";
  memory_writer w(archive_write_set_format_ar_svr4);
  // The caller supplies the long-name table itself, as an entry called "//" placed ahead of the
  // members whose names it holds.
  auto strtab = test_support::new_entry("//", AE_IFREG,
                                        static_cast<int64_t>(table.size()));
  ASSERT_EQ(w.add(strtab.get(), table), STATUS_OK);
  add_file(w, long_name, "first");
  // A short name between two long ones needs no place in the table. Its single byte of data also
  // needs padding before the next header.
  add_file(w, "x.o", "x");
  add_file(w, "second_long_name_here.o", "second\n");
  ASSERT_EQ(w.close(), STATUS_OK);
  ASSERT_TRUE(test_support::write_file("gnu.a", w.bytes()));
  // ar takes "//" as its own table and does not list it, so just the three members appear.
  EXPECT_EQ(ar({"t", "gnu.a"}), long_name + "\nx.o\nsecond_long_name_here.o\n");
  EXPECT_EQ(ar({"p", "gnu.a", long_name}), "first");
  EXPECT_EQ(ar({"p", "gnu.a", "second_long_name_here.o"}), "second\n");
}

// A library as binutils makes one: symbol table "/", long-name table "//".
TEST_F(InteropAr, WeReadBinutilsLibrariesWithSymbolTables) {
  // Plain text files would not do here: ar builds its symbol table from the symbols of real object
  // files.
  if (!have_program("cc")) GTEST_SKIP() << "no C compiler for object files";
  ASSERT_TRUE(test_support::write_file("f.c", "int f(void) { return 1; }\n"));
  ASSERT_TRUE(test_support::write_file(
      "g.c", "int g_function(void) { return 2; }\nint g_data = 3;\n"));
  ASSERT_EQ(run_command({"cc", "-c", "f.c", "-o", "f.o"}).exit_status, 0);
  // The object gets the long name so that ar has to write a "//" table as well as the symbol
  // table.
  ASSERT_EQ(run_command({"cc", "-c", "g.c", "-o", long_name}).exit_status, 0);
  // U keeps real times and owners, where ar's deterministic mode would write zeros.
  ar({"rcU", "lib.a", "f.o", long_name});
  ar({"sU", "lib.a"});

  const auto r = test_support::read_archive(test_support::read_file("lib.a"));
  ASSERT_EQ(r.end_status, STATUS_EOF) << r.end_message;
  EXPECT_EQ(r.format, FMT_AR_GNU);
  // Fatal, because the checks below index the entries from 0 to 3.
  ASSERT_EQ(r.entries.size(), 4u);
  EXPECT_EQ(r.entries[0].path, "/");
  // The symbol table names the library's symbols.
  EXPECT_NE(r.entries[0].data.find("g_function"), std::string::npos);
  EXPECT_EQ(r.entries[1].path, "//");
  EXPECT_EQ(r.entries[2].path, "f.o");
  // Byte equality also shows that padding between members is not handed out as data.
  EXPECT_EQ(r.entries[2].data, test_support::read_file("f.o"));
  EXPECT_EQ(r.entries[3].path, long_name);
  EXPECT_EQ(r.entries[3].data, test_support::read_file(long_name));
  for (const auto& e : r.entries) EXPECT_EQ(e.status, STATUS_OK) << e.path;

  // stowel lists the tables but extracts only the members.
  const auto list =
      run_command({test_support::stowel_path(), "-tf", work("lib.a")});
  EXPECT_EQ(list.exit_status, 0) << list.err;
  EXPECT_EQ(list.out, "/\n//\nf.o\n" + long_name + "\n");
  ASSERT_EQ(mkdir("out", 0755), 0);
  test_support::command_options in_out;
  // Extraction goes to the current directory, so the child runs inside out and the library is
  // named through work().
  in_out.cwd = work("out");
  // The directory is not emptied between the passes, so the second run extracts over the files of
  // the first.
  for (const char* flags : {"-xf", "-xPf"}) {
    SCOPED_TRACE(flags);
    const auto x = run_command(
        {test_support::stowel_path(), flags, work("lib.a")}, in_out);
    EXPECT_EQ(x.exit_status, 0) << x.err;
    EXPECT_EQ(x.err, "");
    const auto tree = extract_tree::scan(work("out"));
    // Exactly two files: neither "/" nor "//" has left anything behind.
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree.count("f.o"), 1u);
    EXPECT_EQ(tree.count(long_name), 1u);
    EXPECT_EQ(tree.at("f.o").content, test_support::read_file("f.o"));
  }
}

// stowel -c writes ar from files (a directory is refused and the run says
// so) and from another library, whose index it leaves behind: its offsets
// describe the library it came from.
TEST_F(InteropAr, StowelCreatesArchives) {
  // Three bytes here and four in b.o cover members with and without a pad byte.
  ASSERT_TRUE(test_support::write_file("a.o", "odd"));
  ASSERT_TRUE(test_support::write_file("b.o", "even"));
  ASSERT_EQ(mkdir("sub", 0755), 0);
  ASSERT_TRUE(test_support::write_file("sub/c.o", "in a directory"));
  // ar has no links: a second name of a file is a member with the data.
  ASSERT_EQ(link("sub/c.o", "sub/d.o"), 0);
  const auto c = run_command({test_support::stowel_path(), "-c", "--format=ar",
                              "-f", work("t.a"), "a.o", "b.o", "sub"});
  // The refused directory makes the exit status 1, yet the files inside it are still archived, as
  // the listing below shows.
  EXPECT_EQ(c.exit_status, 1);
  EXPECT_NE(c.err.find("sub: Regular file required for non-pseudo member"),
            std::string::npos)
      << c.err;
  const std::string listed = ar({"t", "t.a"});
  // The order of c.o and d.o follows the order in which the directory is read, which is not fixed,
  // so both orders are accepted.
  EXPECT_TRUE(listed == "a.o\nb.o\nc.o\nd.o\n" ||
              listed == "a.o\nb.o\nd.o\nc.o\n")
      << listed;
  EXPECT_EQ(ar({"p", "t.a", "c.o"}), "in a directory");
  EXPECT_EQ(ar({"p", "t.a", "d.o"}), "in a directory");

  // The checks above need no compiler and have already run when the test is skipped here.
  if (!have_program("cc")) GTEST_SKIP() << "no C compiler for object files";
  ASSERT_TRUE(test_support::write_file("f.c", "int f(void) { return 1; }\n"));
  ASSERT_EQ(run_command({"cc", "-c", "f.c", "-o", "f.o"}).exit_status, 0);
  // a.o is only the text "odd" and adds no symbols. The index that s asks for comes from f.o.
  ar({"rcs", "lib.a", "f.o", "a.o"});
  const auto copy =
      run_command({test_support::stowel_path(), "-c", "--format=argnu", "-f",
                   work("copy.a"), "@" + work("lib.a")});
  EXPECT_EQ(copy.exit_status, 0) << copy.err;
  EXPECT_EQ(ar({"t", "copy.a"}), "f.o\na.o\n");
  const auto r = test_support::read_archive(test_support::read_file("copy.a"));
  // ar hides an index in its listing, so the count from our own reader is what proves that "/" was
  // not copied.
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].data, test_support::read_file("f.o"));
  // binutils indexes the copy afresh.
  ar({"s", "copy.a"});
  EXPECT_EQ(test_support::read_archive(test_support::read_file("copy.a"))
                .entries.front()
                .path,
            "/");
}

// Ar members are reduced to base names by writers, but a hostile table can
// name anything: extraction keeps it all inside the target.
TEST_F(InteropAr, HostileNamesStayInsideTheTarget) {
  // The first name takes 14 bytes with its "/" and newline, so the outside path starts at offset
  // 14, which "/14" below refers to.
  const std::string table = "../escaped.o/\n" + outside("abs.o") + "/\n";
  const std::string bytes = test_support::ar_archive({
      {.name = "//", .data = table},
      {.name = "/0", .data = "dotdot"},
      {.name = "/14", .data = "absolute"},
      {.name = "#1/11", .data = "../bsd-up.oBSD"},
      {.name = "fine.o/", .data = "fine"},
  });
  ASSERT_TRUE(test_support::write_file("evil.a", bytes));
  ASSERT_EQ(mkdir("out", 0755), 0);
  test_support::command_options in_out;
  in_out.cwd = work("out");
  const auto x =
      run_command({test_support::stowel_path(), "-xf", work("evil.a")}, in_out);
  // Refused members make the run fail, but it goes on to the end: fine.o comes last and is still
  // extracted.
  EXPECT_EQ(x.exit_status, 1);
  EXPECT_NE(x.err.find("Path contains '..'"), std::string::npos) << x.err;
  // The absolute name in the table points into this directory, so it must stay empty.
  EXPECT_TRUE(extract_tree::scan(outside()).empty());
  const auto tree = extract_tree::scan(work("out"));
  EXPECT_EQ(tree.count("fine.o"), 1u);
  for (const auto& [name, o] : tree)
    EXPECT_EQ(name.find(".."), std::string::npos) << name;
  const auto top = extract_tree::scan(root().path());
  for (const auto& [name, o] : top)
    EXPECT_TRUE(name.starts_with("work") || name.starts_with("outside"))
        << name;
}

}  // namespace
