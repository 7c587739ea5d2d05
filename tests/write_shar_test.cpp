// The shar writers: the exact script text for each kind of entry, the
// mkdir bookkeeping, shell quoting, the sed and uuencode bodies with their
// buffering, and the dump variant's finishing lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

#include "test_support.h"

namespace {

using test_support::entry_ptr;
using test_support::memory_writer;
using test_support::new_entry;

// Goes out with the first header call, even when that entry is refused. An archive closed without
// a header has neither this nor the final exit line.
const std::string head = "#!/bin/sh\n# This is a shell archive\n";

struct item {
  entry_ptr entry;
  std::string data;
};

// Items go through one writer in the order given, which matters because the mkdir bookkeeping
// carries over between entries. The bytes are read after close because the exit line comes out
// there.
std::string write(int (*setter)(archive*), const std::vector<item>& items) {
  memory_writer w(setter);
  for (const auto& i : items) w.add(i.entry.get(), i.data);
  EXPECT_EQ(w.close(), STATUS_OK);
  return w.bytes();
}

item file(const std::string& path, const std::string& data,
          mode_t perm = 0644) {
  return {new_entry(path, AE_IFREG | perm, static_cast<int64_t>(data.size())),
          data};
}
item dir(const std::string& path) {
  return {new_entry(path, AE_IFDIR | 0755), ""};
}

TEST(WriteShar, EmptyArchiveWritesNothing) {
  EXPECT_EQ(write(archive_write_set_format_shar, {}), "");
  EXPECT_EQ(write(archive_write_set_format_shar_dump, {}), "");
}

TEST(WriteShar, PlainContentAndDirectories) {
  std::vector<item> items;
  items.push_back(dir("d/"));
  // The data has no final newline, yet the expected body ends with one: SHAR_END must stand alone
  // on its line for the shell to end the here-document. The unpacked file is thus one byte longer.
  items.push_back(file("d/a", "a\nb"));
  items.push_back(file("d/b", "line\n"));
  // An empty file needs no here-document. The test -e guard creates it only if nothing of that
  // name exists, so an existing file is not truncated.
  items.push_back(file("d/empty", ""));
  EXPECT_EQ(write(archive_write_set_format_shar, items),
            head +
                "echo x d/\n"
                "mkdir -p d/ > /dev/null 2>&1\n"
                "echo x d/a\n"
                "sed 's/^X//' > d/a << 'SHAR_END'\n"
                "Xa\nXb\n"
                "SHAR_END\n"
                "echo x d/b\n"
                "sed 's/^X//' > d/b << 'SHAR_END'\n"
                "Xline\n"
                "SHAR_END\n"
                "echo x d/empty\n"
                "test -e d/empty || :> d/empty\n"
                "exit\n");
}

TEST(WriteShar, MkdirOnlyWhereNeeded) {
  std::vector<item> items;
  items.push_back(dir("x/y/z2"));
  // x/y is the start of the last directory made: no mkdir.
  items.push_back(file("x/y/z", ""));
  // No directory entry made p, so a mkdir for the parent comes between the echo and the file. p
  // then counts as the last directory made, and p/r needs no mkdir.
  items.push_back(file("p/q", ""));
  items.push_back(file("p/r", ""));
  items.push_back(file("./top", ""));
  EXPECT_EQ(write(archive_write_set_format_shar, items),
            head +
                "echo x x/y/z2\n"
                "mkdir -p x/y/z2 > /dev/null 2>&1\n"
                "echo x x/y/z\n"
                "test -e x/y/z || :> x/y/z\n"
                "echo x p/q\n"
                "mkdir -p p > /dev/null 2>&1\n"
                "test -e p/q || :> p/q\n"
                "echo x p/r\n"
                "test -e p/r || :> p/r\n"
                "echo x ./top\n"
                "test -e ./top || :> ./top\n"
                "exit\n");
}

TEST(WriteShar, LinksAndSpecialFiles) {
  std::vector<item> items;
  // The hard link takes precedence over the file type: despite AE_IFREG and seven bytes of data,
  // the script gets only an ln line.
  item hard = file("h", "ignored");
  archive_entry_set_hardlink(hard.entry.get(), "target");
  items.push_back(std::move(hard));
  item soft{new_entry("s", AE_IFLNK | 0777), ""};
  archive_entry_set_symlink(soft.entry.get(), "some where");
  items.push_back(std::move(soft));
  items.push_back({new_entry("fifo", AE_IFIFO | 0644), ""});
  item chr{new_entry("tty", AE_IFCHR | 0600), ""};
  archive_entry_set_rdevmajor(chr.entry.get(), 5);
  archive_entry_set_rdevminor(chr.entry.get(), 1);
  items.push_back(std::move(chr));
  item blk{new_entry("disk", AE_IFBLK | 0600), ""};
  archive_entry_set_rdevmajor(blk.entry.get(), 8);
  archive_entry_set_rdevminor(blk.entry.get(), 16);
  items.push_back(std::move(blk));
  EXPECT_EQ(write(archive_write_set_format_shar, items),
            head +
                "echo x h\nln -f target h\n"
                "echo x s\nln -fs some\\ where s\n"
                "echo x fifo\nmkfifo fifo\n"
                "echo x tty\nmknod tty c 5 1\n"
                "echo x disk\nmknod disk b 8 16\n"
                "exit\n");
}

TEST(WriteShar, SocketsAreRefused) {
  memory_writer w(archive_write_set_format_shar);
  auto sock = new_entry("sock", AE_IFSOCK | 0755);
  // A warning, not a failure: the entry is skipped and the archive can still be closed normally.
  // The prologue is out by then but no echo line is, so the script is just head and exit.
  EXPECT_EQ(archive_write_header(w.handle(), sock.get()), STATUS_WARN);
  EXPECT_EQ(archive_errno(w.handle()), ERR_GENERIC);
  EXPECT_STREQ(archive_error_string(w.handle()),
               "shar format cannot archive this");
  EXPECT_EQ(w.close(), STATUS_OK);
  EXPECT_EQ(w.bytes(), head + "exit\n");
}

TEST(WriteShar, NamesAreQuotedForTheShell) {
  const std::string specials = "a b\t'`\";&<>()|*?{}[]\\$!#^~z";
  std::vector<item> items;
  items.push_back(file(specials, ""));
  items.push_back(file("new\nline", "x\n"));
  // Special characters get a backslash, the tab included. A newline cannot, since the shell drops
  // a backslash followed by a newline; the second name shows it in double quotes instead.
  const std::string quoted =
      "a\\ b\\\t\\'\\`\\\"\\;\\&\\<\\>\\(\\)\\|\\*\\?\\{\\}\\[\\]\\\\\\$\\!"
      "\\#\\^\\~z";
  EXPECT_EQ(write(archive_write_set_format_shar, items),
            head + "echo x " + quoted + "\ntest -e " + quoted + " || :> " +
                quoted +
                "\n"
                "echo x new\"\n\"line\n"
                "sed 's/^X//' > new\"\n\"line << 'SHAR_END'\nXx\nSHAR_END\n"
                "exit\n");
}

TEST(WriteShar, DumpEncodesAndRestoresAttributes) {
  std::vector<item> items;
  // abc is 0x616263, in six-bit groups 24, 22, 9 and 35; adding 32 to each gives 86)C, and the
  // length 3 becomes #. The lone backquote is a line of length zero, which ends the data.
  item f = file("f", "abc", 0640);
  archive_entry_set_uname(f.entry.get(), "joe");
  archive_entry_set_gname(f.entry.get(), "staff");
  items.push_back(std::move(f));
  // Without an owner name chown gets :wheel, which changes the group alone. The flags come last,
  // as an immutable flag set earlier would block chmod and chown.
  item g = file("g", "", 0600);
  archive_entry_set_gname(g.entry.get(), "wheel");
  archive_entry_copy_fflags_text(g.entry.get(), "nodump");
  items.push_back(std::move(g));
  item l{new_entry("l", AE_IFLNK | 0777), ""};
  archive_entry_set_symlink(l.entry.get(), "f");
  // An owner without a group is written with no colon, and -h makes chown act on the link itself
  // instead of on f.
  archive_entry_set_uname(l.entry.get(), "joe");
  items.push_back(std::move(l));
  // "." writes nothing from its header; its mode is still restored.
  items.push_back({new_entry(".", AE_IFDIR | 0700), ""});
  EXPECT_EQ(write(archive_write_set_format_shar_dump, items),
            head +
                "echo x f\n"
                "uudecode -o f << 'SHAR_END'\n"
                "begin 640 f\n"
                "#86)C\n"
                "`\nend\n"
                "SHAR_END\n"
                "chmod 640 f\n"
                "chown joe:staff f\n"
                "echo x g\n"
                "test -e g || :> g\n"
                "chmod 600 g\n"
                "chown :wheel g\n"
                "chflags nodump g\n"
                "echo x l\n"
                "ln -fs f l\n"
                // A link's mode means nothing; chmod would reach its target.
                "chown -h joe l\n"
                "chmod 700 .\n"
                "exit\n");
}

// Uudecode as the dump's reader would: the length character, then groups of
// four characters.
std::string uudecode_lines(const std::string& script) {
  std::string out;
  // The newline after begin ends that line, so at points to the first encoded line. Only the first
  // encoded file in the script is read.
  const size_t begin = script.find("\nbegin ");
  size_t at = script.find('\n', begin + 1) + 1;
  // The mask maps both a space (32 - 32 = 0) and a backquote (96 - 32 = 64, masked to 0) to zero.
  auto value = [](char c) { return static_cast<unsigned>(c - 32) & 0x3f; };
  for (;;) {
    const size_t end = script.find('\n', at);
    const std::string line = script.substr(at, end - at);
    at = end + 1;
    if (line == "`" || line == "end" || line.empty()) break;
    const unsigned n = value(line[0]);
    std::string bytes;
    for (size_t i = 1; i + 3 < line.size() + 0 && bytes.size() < n; i += 4) {
      const unsigned v = (value(line[i]) << 18) | (value(line[i + 1]) << 12) |
                         (value(line[i + 2]) << 6) | value(line[i + 3]);
      bytes += static_cast<char>(v >> 16);
      bytes += static_cast<char>((v >> 8) & 0xff);
      bytes += static_cast<char>(v & 0xff);
    }
    // The last group may hold padding: 100000 bytes leave 10 for the last line, which takes four
    // groups and decodes to 12 bytes, cut back to 10 here.
    bytes.resize(n);
    out += bytes;
    // A full line is 45 bytes: 60 characters after one length character.
    EXPECT_LE(line.size(), 61u);
  }
  return out;
}

// Pieces of 10240 bytes: the ninth completes the held bytes exactly and
// leaves none, so nothing may be encoded twice.
TEST(WriteShar, DumpInPiecesDecodesExactly) {
  // 10240 bytes are 227 lines of 45 and 25 bytes over, so a remainder is carried between pieces.
  // 45 * 2048 is exactly nine pieces, 100000 ends in a short piece and a short line, and 44 does
  // not fill even one line, so it is encoded only when the entry is finished.
  for (size_t total : {size_t{45 * 2048}, size_t{100000}, size_t{44}}) {
    SCOPED_TRACE(total);
    const std::string data = test_support::random_bytes(total, 11);
    memory_writer w(archive_write_set_format_shar_dump);
    auto e = new_entry("bin", AE_IFREG | 0644, static_cast<int64_t>(total));
    ASSERT_EQ(archive_write_header(w.handle(), e.get()), STATUS_OK);
    for (size_t at = 0; at < total; at += 10240) {
      const size_t n = std::min<size_t>(10240, total - at);
      EXPECT_EQ(archive_write_data(w.handle(), data.data() + at, n),
                static_cast<ssize_t>(n));
    }
    ASSERT_EQ(w.close(), STATUS_OK);
    EXPECT_EQ(uudecode_lines(w.bytes()), data);
  }
}

// Plain content in pieces, across the work buffer's flushes: every line
// gets its "X" exactly once.
TEST(WriteShar, PlainInPiecesAcrossFlushes) {
  std::string data;
  for (int i = 0; i < 30000; ++i) data += "line " + std::to_string(i) + "\n";
  memory_writer w(archive_write_set_format_shar);
  auto e =
      new_entry("text", AE_IFREG | 0644, static_cast<int64_t>(data.size()));
  ASSERT_EQ(archive_write_header(w.handle(), e.get()), STATUS_OK);
  for (size_t at = 0; at < data.size(); at += 777)
    archive_write_data(w.handle(), data.data() + at,
                       std::min<size_t>(777, data.size() - at));
  ASSERT_EQ(w.close(), STATUS_OK);
  const std::string& s = w.bytes();
  const size_t start = s.find("<< 'SHAR_END'\n") + 14;
  const size_t end = s.rfind("SHAR_END\n");
  std::string body = s.substr(start, end - start);
  std::string decoded;
  size_t lines = 0;
  for (size_t at = 0; at < body.size();) {
    const size_t nl = body.find('\n', at);
    ASSERT_EQ(body[at], 'X') << "line " << lines;
    // Starts past the X and runs through the newline. A doubled X would stay in the text and break
    // the comparison below.
    decoded += body.substr(at + 1, nl - at);
    at = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 30000u);
  EXPECT_EQ(decoded, data);
}

TEST(WriteShar, SelectedByNameAndCode) {
  struct row {
    const char* name;
    int code;
    const char* description;
  };
  for (const row& r : {row{"shar", FMT_SHAR_BASE, "shar"},
                       row{"shardump", FMT_SHAR_DUMP, "shar dump"}}) {
    archive* a = archive_write_new();
    EXPECT_EQ(archive_write_set_format_by_name(a, r.name), STATUS_OK);
    EXPECT_EQ(archive_format(a), r.code);
    EXPECT_STREQ(archive_format_name(a), r.description);
    EXPECT_EQ(archive_write_set_format(a, r.code), STATUS_OK);
    EXPECT_EQ(archive_format(a), r.code);
    archive_write_finish(a);
  }
  archive* a = archive_write_new();
  // FMT_SHAR is accepted as a request but reported as the code of the plain variant.
  EXPECT_EQ(archive_write_set_format(a, FMT_SHAR), STATUS_OK);
  EXPECT_EQ(archive_format(a), FMT_SHAR_BASE);
  archive_write_finish(a);
}

}  // namespace
