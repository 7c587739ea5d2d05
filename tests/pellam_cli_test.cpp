// pellam's command line: the option parser, the -R owner spec, the option
// effects and mode rules, and the program's texts and exit status.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cpio.h"
#include "err.h"
#include "test_support.h"

namespace {

using test_support::cli_case;

using test_support::pellam_path;
using test_support::run_command;

using test_support::argv_owner;

// The options cpio_getopt returns for `words` (argument or "-" for none),
// then the operands.
std::vector<std::string> parse(std::vector<std::string> words) {
  // The name set here begins the messages that the Messages test compares. The reset comes before
  // each parse, so that a row does not depend on the one before it.
  orle_progname = "pellam";
  cpio_getopt_reset();
  // Option arguments and operands point into this object, so they are copied into strings before
  // it goes out of scope.
  argv_owner a(std::move(words));
  pellam p{};
  p.arg_count = a.argc();
  p.arg_list = a.argv();
  std::vector<std::string> out;
  int c;
  while ((c = cpio_getopt(&p)) != -1) {
    // Codes below 32 are not printable and are written as numbers. An ordinary option, and the "?"
    // of an error, is written as its character.
    std::string item =
        c < 32 ? std::to_string(c) : std::string(1, static_cast<char>(c));
    item += "=";
    // A missing argument and an empty one stay distinct: "--format=" gives "H=", not "H=-".
    item += p.opt_argument ? p.opt_argument : "-";
    out.push_back(item);
  }
  // After the parser has returned -1, the count and list in the record hold just the operands.
  for (int i = 0; i < p.arg_count; ++i)
    out.push_back(std::string("op:") + p.arg_list[i]);
  return out;
}

// Rows cover arguments attached and separate, letters run together, long names cut to a unique
// prefix, and -W as another way to write a long option. Parsing stops at the first operand, so in
// "-i x -v" the "-v" comes back as an operand.
TEST(PellamGetopt, Table) {
  struct getopt_case {
    std::vector<std::string> words;
    std::vector<std::string> expected;
  };
  // This option has no letter, so parse() shows its code as a number.
  const std::string insecure = std::to_string(OPTION_INSECURE) + "=-";
  const getopt_case cases[] = {
      {{"pellam", "-iv", "pat"}, {"i=-", "v=-", "op:pat"}},
      {{"pellam", "-C512", "-F", "a.cpio"}, {"C=512", "F=a.cpio"}},
      {{"pellam", "-oH", "newc"}, {"o=-", "H=newc"}},
      {{"pellam", "--format=ustar", "--file", "x"}, {"H=ustar", "F=x"}},
      {{"pellam", "--for", "odc"}, {"H=odc"}},       // a unique prefix
      {{"pellam", "--pass", "d"}, {"p=-", "op:d"}},  // ditto
      {{"pellam", "-W", "insecure", "-Wformat=newc"}, {insecure, "H=newc"}},
      {{"pellam", "--format="}, {"H="}},
      {{"pellam", "-", "-i"}, {"i=-"}},  // a lone dash is skipped
      {{"pellam", "-i", "--", "-v"}, {"i=-", "op:-v"}},
      {{"pellam", "-i", "x", "-v"}, {"i=-", "op:x", "op:-v"}},
      {{"pellam", "-?"}, {"?=-"}},
      {{"pellam", "-:"}, {"?=-"}},
      {{"pellam", "--f"}, {"?=-"}},  // file or format
      {{"pellam", "-F"}, {"?=-"}},
  };
  for (const getopt_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    // Rows that end in "?" may also print a message. It is captured to keep it out of the test
    // output, and Messages checks the wording.
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse(c.words), c.expected);
    testing::internal::GetCapturedStderr();
  }
}

// Only standard error counts here; the list that parse() returns is dropped. An unsupported option
// is quoted as typed, "=1" included, and an ambiguous one names both of its matches.
TEST(PellamGetopt, Messages) {
  struct message_case {
    std::vector<std::string> words;
    std::string err;
  };
  const message_case cases[] = {
      {{"pellam", "--f"},
       "pellam: Ambiguous option --f (matches --format and --file)\n"},
      {{"pellam", "--pre"},
       "pellam: Ambiguous option --pre (matches --preserve-owner and "
       "--preserve-modification-time)\n"},
      {{"pellam", "--bogus=1"}, "pellam: Option --bogus=1 is not supported\n"},
      {{"pellam", "-W", "nope"}, "pellam: Option -W nope is not supported\n"},
      {{"pellam", "--file"}, "pellam: Option --file requires an argument\n"},
      {{"pellam", "--quiet=yes"},
       "pellam: Option --quiet does not allow an argument\n"},
      {{"pellam", "-R"}, "pellam: Option -R requires an argument\n"},
  };
  for (const message_case& c : cases) {
    SCOPED_TRACE(c.err);
    testing::internal::CaptureStderr();
    parse(c.words);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
  }
}

// The names of user 0 and group 0 are looked up at run time, because they differ between systems;
// group 0 is not called "root" everywhere.
TEST(PellamOwner, Specs) {
  const passwd* root = getpwuid(0);
  ASSERT_NE(root, nullptr);
  const std::string root_name = root->pw_name;
  const int root_group = static_cast<int>(root->pw_gid);
  const group* g0 = getgrgid(0);
  ASSERT_NE(g0, nullptr);
  const std::string group0 = g0->gr_name;
  struct owner_case {
    std::string spec;
    // -1 stands for a part that the spec does not set. A bare user name leaves the group at -1,
    // while a name with a trailing "." or ":" takes the user's primary group from the password
    // database.
    int uid;
    int gid;
    // Null marks a spec that must be accepted. Text that is not wholly a number in range, such as
    // "12x", "-5" or "99999999999", is looked up as a name and fails as one.
    const char* error;
  };
  const owner_case cases[] = {
      {"0:0", 0, 0, nullptr},
      {"1234", 1234, -1, nullptr},
      {"1234:", 1234, -1, nullptr},  // a number has no primary group
      {"1234.77", 1234, 77, nullptr},
      {":" + group0, -1, 0, nullptr},
      {"." + group0, -1, 0, nullptr},
      {root_name, 0, -1, nullptr},
      {root_name + ".", 0, root_group, nullptr},
      {root_name + ":55", 0, 55, nullptr},
      {"", -1, -1, "Invalid empty user/group spec"},
      {"nosuchuser-pellam", -1, -1,
       "Couldn't lookup user ``nosuchuser-pellam''"},
      {"12x", -1, -1, "Couldn't lookup user ``12x''"},
      {"-5", -1, -1, "Couldn't lookup user ``-5''"},
      {"99999999999", -1, -1, "Couldn't lookup user ``99999999999''"},
      {"0:nosuchgroup-pellam", 0, -1,
       "Couldn't lookup group ``nosuchgroup-pellam''"},
  };
  for (const owner_case& c : cases) {
    SCOPED_TRACE(c.spec);
    // Starting from 7 shows that owner_parse itself stores the -1 for an absent part; starting
    // from -1 would let an untouched output pass.
    int uid = 7;
    int gid = 7;
    const char* error = owner_parse(c.spec.c_str(), &uid, &gid);
    if (c.error != nullptr) {
      ASSERT_NE(error, nullptr);
      EXPECT_STREQ(error, c.error);
      // After an error the ids are not compared, so the ids in those rows have no effect.
      continue;
    }
    EXPECT_EQ(error, nullptr) << error;
    EXPECT_EQ(uid, c.uid);
    EXPECT_EQ(gid, c.gid);
  }
  // The message is cut to its buffer.
  int uid = 0;
  int gid = 0;
  // The whole message would be 23 characters before the name, 300 for the name and 2 closing
  // quotes, 325 in all. 127 characters and the terminator are kept.
  const char* error = owner_parse(std::string(300, 'u').c_str(), &uid, &gid);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(std::string(error).size(), 127u);
}

// The record after parsing `words` (the defaults of main set first).
// The record borrows its texts from the argument vector, which lives as long.
struct parsed {
  std::unique_ptr<argv_owner> args;
  pellam p{};
  std::vector<std::string> operands;
};
// Expects a fresh record: operands are appended, and the fields not set below keep what they held,
// so a second call on one record would mix two command lines.
void parse_settings(std::vector<std::string> words, parsed* out) {
  orle_progname = "pellam";
  cpio_getopt_reset();
  out->args = std::make_unique<argv_owner>(std::move(words));
  // -1 means that no owner override was given. It must be set before parsing, since the zero that
  // p{} leaves is a real user id.
  out->p.uid_override = -1;
  out->p.gid_override = -1;
  // The expected values in SettingsFromOptions are worked out from this same starting value, so a
  // change here has to be made there too.
  out->p.disk_options = 0xf62 | DISK_GUARD_ABSOLUTE;
  out->p.block_bytes = 512;
  out->p.arg_count = out->args->argc();
  out->p.arg_list = out->args->argv();
  pellam_parse_command_line(&out->p);
  for (int i = 0; i < out->p.arg_count; ++i)
    out->operands.push_back(out->p.arg_list[i]);
}

// Each block parses into its own record and checks the fields that its options touch.
TEST(PellamCommandLine, SettingsFromOptions) {
  parsed r;
  parse_settings({"pellam", "-t"}, &r);
  EXPECT_EQ(r.p.mode_letter, 'i');  // -t alone lists
  EXPECT_TRUE(r.p.list_only);

  parsed b;
  parse_settings({"pellam", "-o", "-B", "-c", "-z", "-v", "-v", "--quiet"}, &b);
  // -B stands for ten blocks of 512 bytes.
  EXPECT_EQ(b.p.block_bytes, 5120);
  EXPECT_STREQ(b.p.format_name, "odc");
  EXPECT_EQ(b.p.compression_code, 'z');
  EXPECT_EQ(b.p.verbosity, 2);
  EXPECT_TRUE(b.p.quiet);

  parsed c;
  // The block size is read up to the first character that is not a digit, so "10240x" counts as
  // 10240. With no digit at all, as in "-Cx" further down, the option is refused.
  parse_settings({"pellam", "-i", "-C", "10240x", "-d", "-u", "-m",
                  "--no-preserve-owner", "-F", "a.cpio", "pat1", "pat2"},
                 &c);
  EXPECT_EQ(c.p.block_bytes, 10240);
  // -d clears DISK_NO_AUTO_DIRS, -u clears DISK_KEEP_NEWER and -m sets DISK_RESTORE_TIMES; the
  // guard against absolute names stays on in copy-in.
  EXPECT_EQ(c.p.disk_options, ((0xf62 | DISK_GUARD_ABSOLUTE) &
                               ~DISK_NO_AUTO_DIRS & ~DISK_KEEP_NEWER) |
                                  DISK_RESTORE_TIMES);
  EXPECT_STREQ(c.p.archive_name, "a.cpio");
  EXPECT_EQ(c.operands, (std::vector<std::string>{"pat1", "pat2"}));

  parsed d;
  parse_settings({"pellam", "-p", "-l", "--preserve-owner", "-R", "12:34", "-0",
                  "-L", "-a", "dest"},
                 &d);
  EXPECT_EQ(d.p.mode_letter, 'p');
  // Pass mode expects neither the guard against absolute names nor the one against "..", unlike
  // plain copy-in. DISK_RESTORE_OWNER comes from --preserve-owner.
  EXPECT_EQ(d.p.disk_options,
            (0xf62 & ~DISK_GUARD_DOTDOT) | DISK_RESTORE_OWNER);
  EXPECT_EQ(d.p.uid_override, 12);
  EXPECT_EQ(d.p.gid_override, 34);
  EXPECT_TRUE(d.p.link_files && d.p.follow_links && d.p.reset_atime);
  EXPECT_EQ(d.p.null_names, 1);

  parsed e;
  parse_settings({"pellam", "-i", "--insecure", "--lzma", "-R", ":0"}, &e);
  // --insecure takes away three guards: the two cleared here and DISK_GUARD_ABSOLUTE, which the
  // expected value no longer adds.
  EXPECT_EQ(e.p.disk_options,
            0xf62 & ~(DISK_GUARD_DOTDOT | DISK_GUARD_SYMLINKS));
  EXPECT_EQ(e.p.compression_code, pellam_lzma_code);
  parsed z;
  parse_settings({"pellam", "-o", "-z", "--zstd"}, &z);
  EXPECT_EQ(z.p.compression_code, pellam_zstd_code);  // the last one counts
  parsed zs;
  // A unique prefix is enough for this long option too.
  parse_settings({"pellam", "-o", "--zs"}, &zs);
  EXPECT_EQ(zs.p.compression_code, pellam_zstd_code);
  EXPECT_EQ(e.p.uid_override, -1);  // -R :group keeps the uid
  EXPECT_EQ(e.p.gid_override, 0);
}

// ---- Through the program: texts and exit status.

const std::string version_line =
    std::string("pellam 2.8.4 -- ") + archive_version() + "\n";

// The usage text follows a command line that could not be parsed and goes to standard error. The
// name is a parameter because it changes with the name the program is run by.
std::string usage_text(const std::string& prog) {
  return "Brief Usage:\n  List:    " + prog +
         " -it < archive\n  Extract: " + prog +
         " -i < archive\n  Create:  " + prog +
         " -o < filenames > archive\n  Help:    " + prog + " --help\n";
}

// The tag sits between the program name and the colon. It is empty under the usual name; run as
// "mycpio", the text begins "mycpio(pellam):". The version line at the end keeps the usual name
// either way.
std::string help_text(const std::string& prog, const std::string& tag) {
  return prog + tag +
         ": manipulate archive files\n"
         "First option must be a mode specifier:\n"
         "  -i Input  -o Output  -p Pass\n"
         "Common Options:\n"
         "  -v    Verbose\n"
         "Create: " +
         prog +
         " -o [options]  < [list of files] > [archive]\n"
         "  -J,-y,-z,--lzma  Compress archive with xz/bzip2/gzip/lzma\n"
         "  --format {odc|newc|ustar}  Select archive format\n"
         "List: " +
         prog +
         " -it < [archive]\n"
         "Extract: " +
         prog +
         " -i [options] < [archive]\n"
         "Extensions:\n"
         "  --zstd  Compress archive with zstd\n"
         "  --threads=N  Compress with N threads (default: the processors, at "
         "most 8)\n" +
         version_line;
}

// A row holds a label, the arguments, the exit status, then standard output and standard error.
// When two modes clash, the message names the later one first: "-i -o" gives "both -o and -i". An
// unknown letter prints the usage text alone, an unknown long option a message before it.
TEST(PellamCli, TextsAndExitStatus) {
  test_support::temp_dir dir;
  const std::string fatal = "pellam: ";
  const cli_case cases[] = {
      {"version", {"--version"}, 0, version_line, ""},
      {"help", {"--help"}, 0, help_text("pellam", ""), ""},
      {"-h", {"-h", "-i"}, 0, help_text("pellam", ""), ""},
      {"no mode",
       {},
       1,
       "",
       fatal + "Must specify at least one of -i, -o, or -p\n"},
      {"unknown letter", {"-i", "-Q"}, 1, "", usage_text("pellam")},
      {"unknown long option",
       {"--frob"},
       1,
       "",
       fatal + "Option --frob is not supported\n" + usage_text("pellam")},
      {"two modes", {"-i", "-o"}, 1, "", fatal + "Cannot use both -o and -i\n"},
      {"mode twice",
       {"-i", "-i"},
       1,
       "",
       fatal + "Cannot use both -i and -i\n"},
      {"pass after out",
       {"-o", "-p"},
       1,
       "",
       fatal + "Cannot use both -p and -o\n"},
      {"-t with -o", {"-ot"}, 1, "", fatal + "Option -t requires -i\n"},
      {"-n without -t",
       {"-i", "-n"},
       1,
       "",
       fatal + "Option -n requires -it\n"},
      {"format outside copy-out",
       {"-i", "-c"},
       1,
       "",
       fatal + "Option --format requires -o\n"},
      {"-l outside pass",
       {"-o", "-l"},
       1,
       "",
       fatal + "Option -l requires -p\n"},
      {"block size 0",
       {"-i", "-C", "0"},
       1,
       "",
       fatal + "Invalid blocksize 0\n"},
      {"block size junk",
       {"-i", "-Cx"},
       1,
       "",
       fatal + "Invalid blocksize x\n"},
      {"no target",
       {"-p"},
       1,
       "",
       fatal + "-p mode requires a target directory\n"},
      {"empty target",
       {"-p", ""},
       1,
       "",
       fatal + "-p mode requires a target directory\n"},
      {"bad owner",
       {"-i", "-R", "nosuchuser-pellam"},
       1,
       "",
       fatal +
           "Couldn't lookup user ``nosuchuser-pellam'': Unknown error -1\n" +
           usage_text("pellam")},
      {"append", {"-oA"}, 1, "", fatal + "Append mode not yet supported.\n"},
      {"unknown format",
       {"-o", "-H", "crc"},
       1,
       "",
       fatal + "No such format 'crc'\n"},
  };
  test_support::expect_cli_cases(pellam_path(), cases, dir.path());
}

TEST(PellamCli, ProgramNameFromArgv0) {
  test_support::temp_dir dir;
  const std::string link = dir.file("mycpio");
  // Running through a symbolic link changes argv[0] without a second copy of the program. The
  // texts must show the last part of the path, "mycpio", not the whole of it.
  ASSERT_EQ(symlink(pellam_path().c_str(), link.c_str()), 0);
  auto r = run_command({link, "--help"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, help_text("mycpio", "(pellam)"));
  // An unknown letter makes the program print its usage text, which has to carry the link's name
  // as well.
  r = run_command({link, "-iQ"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, usage_text("mycpio"));
}

}  // namespace
