/*
 * Runs the stowel program as a child process and compares its exit status, standard output and
 * standard error with the exact texts expected. The helpers at the top build the version, usage
 * and help texts for a given program name, and the tests combine them with single messages. Most
 * runs go through run_command. Two tests fork by themselves, one to signal a child that is blocked
 * on a full pipe and one to start it without any argv. Files are created in a temporary directory
 * for each test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "tessera.h"

#include "test_support.h"

namespace {

using test_support::cli_case;

using test_support::run_command;

// The library part is asked from the library at run time, so only the program's own version has to
// be kept in step here. The help text ends with this line too.
const std::string version_line =
    std::string("stowel 2.8.4 - ") + archive_version() + "\n";

// The short text that follows an option error on standard error, with exit status 1. Asking for
// help gives the long text on standard output and status 0 instead.
std::string usage_text(const std::string& prog) {
  return "Usage:\n"
         "  List:    " +
         prog +
         " -tf <archive-filename>\n"
         "  Extract: " +
         prog +
         " -xf <archive-filename>\n"
         "  Create:  " +
         prog +
         " -cf <archive-filename> [filenames...]\n"
         "  Help:    " +
         prog + " --help\n";
}

// tag goes between the name and the colon. It is empty when the program runs as stowel and
// "(stowel)" when it runs under another name, so the user can still tell what it is.
std::string help_text(const std::string& prog, const std::string& tag) {
  return prog + tag +
         ": manipulate archive files\n"
         "First option must be a mode specifier:\n"
         "  -c Create  -r Add/Replace  -t List  -u Update  -x Extract\n"
         "Common Options:\n"
         "  -b #  Use # 512-byte records per I/O block\n"
         "  -f <filename>  Location of archive (default /dev/tape)\n"
         "  -v    Verbose\n"
         "  -w    Interactive\n"
         "Create: " +
         prog +
         " -c [options] [<file> | <dir> | @<archive> | -C <dir> ]\n"
         "  <file>, <dir>  add these items to archive\n"
         "  -z, -j, -J, --lzma  Compress archive with gzip/bzip2/xz/lzma\n"
         "  --format {ustar|pax|cpio|shar}  Select archive format\n"
         "  --exclude <pattern>  Skip files that match pattern\n"
         "  -C <dir>  Change to <dir> before processing remaining files\n"
         "  @<archive>  Add entries from <archive> to output\n"
         "List: " +
         prog +
         " -t [options] [<patterns>]\n"
         "  <patterns>  If specified, list only entries that match\n"
         "Extract: " +
         prog +
         " -x [options] [<patterns>]\n"
         "  <patterns>  If specified, extract only entries that match\n"
         "  -k    Keep (don't overwrite) existing files\n"
         "  -m    Don't restore modification times\n"
         "  -O    Write entries to stdout, don't restore to disk\n"
         "  -p    Restore exact permissions (set-user-id bits, no umask)\n"
         "Extensions (options of GNU tar):\n"
         "  --zstd  Compress archive with zstd; -a  Compress by archive "
         "suffix\n"
         "  --sort=name  Archive directory contents in name order\n"
         "  --mtime=DATE [--clamp-mtime]  Give entries this time (or at most "
         "it)\n"
         "  --owner=NAME[:UID], --group=NAME[:GID]  Store this owner and "
         "group\n"
         "  --exclude-vcs  Skip version-control files (.git, CVS, ...)\n"
         "  --wildcards, --no-wildcards  Patterns have wildcards, or are "
         "literal\n"
         "  --full-time, --utc  List dates as YYYY-MM-DD HH:MM:SS (in UTC)\n"
         "  --skip-old-files  Leave existing files alone, silently\n"
         "  --checkpoint[=N]  Say so every N records (default 10)\n"
         "  --xattrs, --acls  Archive (or restore) extended attributes, ACLs\n"
         "  --no-xattrs, --no-acls  Neither archive nor restore them\n"
         "  --threads=N  Threads to compress and extract with (default: the "
         "processors, at most 8)\n" +
         version_line;
}

TEST(StowelCli, TextsAndExitStatus) {
  test_support::temp_dir dir;
  // Each case gives a label, the arguments, the exit status, standard output and standard error.
  // "--vers" is the shortest prefix that "--verbose" does not share. In the two conflict messages
  // the later option comes first: "-c -x" reports "both -x and -c".
  const cli_case cases[] = {
      {"version", {"--version"}, 0, version_line, ""},
      {"version by prefix", {"--vers"}, 0, version_line, ""},
      {"help", {"--help"}, 0, help_text("stowel", ""), ""},
      {"help wins over later options",
       {"--help", "-x", "--bogus"},
       0,
       help_text("stowel", ""),
       ""},
      {"-h without a mode", {"-h"}, 0, help_text("stowel", ""), ""},
      {"no mode",
       {},
       1,
       "",
       "stowel: Must specify one of -c, -r, -t, -u, -x\n"},
      {"unknown letter", {"-x%"}, 1, "", usage_text("stowel")},
      {"unknown long option",
       {"--frobnicate"},
       1,
       "",
       "stowel: Option --frobnicate is not supported\n" + usage_text("stowel")},
      {"argument not allowed",
       {"--verbose=yes"},
       1,
       "",
       "stowel: Option --verbose does not allow an argument\n" +
           usage_text("stowel")},
      {"missing argument",
       {"-x", "-f"},
       1,
       "",
       "stowel: Option -f requires an argument\n" + usage_text("stowel")},
      {"two modes",
       {"-c", "-x"},
       1,
       "",
       "stowel: Can't specify both -x and -c\n"},
      {"two compressions",
       {"-x", "-z", "--lzma"},
       1,
       "",
       "stowel: Can't specify both --lzma and -z\n"},
      {"mode rule",
       {"-t", "-o"},
       1,
       "",
       "stowel: Option -o is not permitted in mode -t\n"},
      {"block size",
       {"-c", "-b", "0"},
       1,
       "",
       "stowel: Argument to -b is out of range (1..8192)\n"},
      {"bad substitution",
       {"-x", "-s", "|x|y|q"},
       1,
       "",
       "stowel: Invalid replacement flag q\n"},
  };
  // Runs in the temporary directory, so that a case which gets further than expected leaves
  // nothing behind in the working directory.
  test_support::expect_cli_cases(test_support::stowel_path(), cases,
                                 dir.path());
}

TEST(StowelCli, ProgramNameFromArgv0) {
  test_support::temp_dir dir;
  // The program is reached through a link, so argv[0] is a full path ending in "mytar". The
  // messages must show that last part only.
  const std::string link = dir.file("mytar");
  ASSERT_EQ(symlink(test_support::stowel_path().c_str(), link.c_str()), 0);

  auto r = run_command({link, "--help"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, help_text("mytar", "(stowel)"));

  r = run_command({link, "-Q"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, usage_text("mytar"));

  // -v is a valid option, so what fails here is the missing mode, and no usage text follows.
  r = run_command({link, "-v"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "mytar: Must specify one of -c, -r, -t, -u, -x\n");
}

TEST(StowelCli, BadLocaleIsOnlyAWarning) {
  test_support::command_options opts;
  // LC_ALL overrides the other locale variables, so a locale that does not exist makes the
  // program's setup fail wherever the test runs.
  opts.env = {"LC_ALL=xx_XX.no-such-locale"};
  const auto r = run_command({test_support::stowel_path(), "--version"}, opts);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, version_line);
  EXPECT_EQ(r.err, "stowel: Failed to set default locale\n");
}

// Without -f the archive is $TAPE, else /dev/tape; "-f -" is standard input.
TEST(StowelCli, TapeNamesTheDefaultArchive) {
  test_support::temp_dir dir;
  test_support::write_file(dir.file("f"), "data");
  test_support::command_options opts;
  opts.cwd = dir.path();
  // A relative name, resolved in the child's working directory, so the archive lands in the
  // temporary directory.
  opts.env = {"TAPE=tape.tar"};
  auto r = run_command({test_support::stowel_path(), "-c", "f"}, opts);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  r = run_command({test_support::stowel_path(), "-t"}, opts);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "f\n");

  opts.input = test_support::read_file(dir.file("tape.tar"));
  // Points TAPE at a file that was never created. The listing can then only come from standard
  // input, which shows that -f takes precedence.
  opts.env = {"TAPE=elsewhere.tar"};
  r = run_command({test_support::stowel_path(), "-tf", "-"}, opts);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "f\n");

  // With a real device present the last step would try to read it.
  if (access("/dev/tape", F_OK) == 0) GTEST_SKIP() << "/dev/tape exists here";
  const char* saved = std::getenv("TAPE");
  // Copied before unsetenv, which may invalidate the pointer that getenv returned.
  const std::string saved_value = saved != nullptr ? saved : "";
  // The child could inherit TAPE from this process, so it is removed here and put back right after
  // the run, before any check.
  unsetenv("TAPE");
  opts.env.clear();
  opts.input.clear();
  r = run_command({test_support::stowel_path(), "-t"}, opts);
  if (saved != nullptr) setenv("TAPE", saved_value.c_str(), 1);
  EXPECT_EQ(r.exit_status, 1);
  // Only the quoted name is checked, because the rest of the message may depend on the system.
  EXPECT_NE(r.err.find("'/dev/tape'"), std::string::npos) << r.err;
}

// SIGUSR1 asks for a progress report. Arriving while the listing waits for
// a full pipe to drain, it must not cost a line of output.
TEST(StowelCli, ProgressSignalLosesNoListingOutput) {
  test_support::temp_dir dir;
  // The 3000 names give lines of about 33 bytes, roughly 100000 bytes in all, so the pipe fills
  // before the listing is done.
  const std::string tree = dir.file("tree");
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  // Well over a pipe's 64 KiB of listing.
  for (int i = 0; i < 3000; ++i)
    test_support::write_file(
        tree + "/a_rather_long_file_name_" + std::to_string(i), "");
  const std::string archive = dir.file("a.tar");
  auto r = run_command(
      {test_support::stowel_path(), "-cf", archive, "-C", dir.path(), "tree"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // An undisturbed run supplies the expected output, since the order of the entries depends on the
  // file system.
  const auto full = run_command({test_support::stowel_path(), "-tf", archive});
  ASSERT_EQ(full.exit_status, 0);

  // With a pipe of its own the test decides when reading starts.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const std::string program = test_support::stowel_path();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(program.c_str(), "stowel", "-tf", archive.c_str(),
          static_cast<char*>(nullptr));
    // Reached only if exec fails. _exit leaves without running the test program's own exit
    // handlers in the child, and 98 makes the cause visible.
    _exit(98);
  }
  // The parent must give up its write end, or read would never report the end and the loop below
  // would hang.
  close(out[1]);
  // Let the pipe fill and the listing block in write(), then signal it.
  usleep(300000);
  // Sent only after the pause, because SIGUSR1 ends a process that has not installed its handler
  // yet. WIFEXITED below would catch that.
  ASSERT_EQ(kill(pid, SIGUSR1), 0);
  // A reader that drains at once would let the write finish before the
  // signal is seen; a pager waiting for its user does not.
  usleep(100000);
  std::string listed;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0)
    listed.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  // Waiting comes after draining: the child cannot finish while its output is stuck in a full
  // pipe.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The sizes give a short message on failure. The contents are compared with EXPECT_TRUE so that
  // two long listings are not printed.
  EXPECT_EQ(listed.size(), full.out.size());
  EXPECT_TRUE(listed == full.out);
}

// A listing that could not be written is a failure, not success.
TEST(StowelCli, UnwritableListingFailsTheRun) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  test_support::temp_dir dir;
  test_support::write_file(dir.file("f"), "data");
  test_support::command_options opts;
  opts.cwd = dir.path();
  auto r =
      run_command({test_support::stowel_path(), "-cf", "a.tar", "f"}, opts);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // The shell sets up the redirection, then exec replaces it with the program, whose own status is
  // returned. The path arrives as $0 and needs no quoting inside the script. Every write to
  // /dev/full fails for lack of space.
  r = run_command({"/bin/sh", "-c", "exec \"$0\" -tf a.tar >/dev/full",
                   test_support::stowel_path()},
                  opts);
  EXPECT_EQ(r.exit_status, 1);
  // The system text is there when the last flush is what failed.
  EXPECT_EQ(r.err.rfind("stowel: Write error on standard output", 0), 0u)
      << r.err;
  const std::string last = "stowel: Error exit delayed from previous errors.\n";
  // Guards the subtraction below, which would wrap around if the output were shorter than the
  // expected line.
  ASSERT_GE(r.err.size(), last.size());
  EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last);
}

// Linux hands an empty argv[0] to a program started without arguments;
// either way the messages keep a name.
TEST(StowelCli, AbsentArgv0UsesDefaultName) {
  test_support::temp_dir dir;
  const std::string err_path = dir.file("err");
  const std::string program = test_support::stowel_path();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Standard error goes to a file that the parent reads after the child has ended. Status 99
    // marks a failure here, 98 a failed exec.
    const int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 2) < 0) _exit(99);
    // Only the terminating null pointer, so the program is started with no arguments and no name.
    char* const no_args[] = {nullptr};
    execve(program.c_str(), no_args, environ);
    _exit(98);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(test_support::read_file(err_path),
            "stowel: Must specify one of -c, -r, -t, -u, -x\n");
}

}  // namespace
