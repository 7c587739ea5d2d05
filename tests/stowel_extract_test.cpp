// stowel -x end to end: the options that change what lands on disk (-O, -k,
// -U, -p, -m, -w, -s, --strip-components, --chroot), the "x" lines of -v and
// the per-entry error lines, on archives built at test time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "extract_tree.h"
#include "test_support.h"

namespace {

using member = test_support::tar_member;
using test_support::command_result;
using test_support::run_command;
using test_support::temp_dir;

const std::string delayed =
    "stowel: Error exit delayed from previous errors.\n";

command_result stowel(const std::vector<std::string>& args,
                      const std::string& cwd) {
  std::vector<std::string> argv{test_support::stowel_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  test_support::command_options o;
  o.cwd = cwd;
  o.env = {"LC_ALL=C"};
  return run_command(argv, o);
}

member file(const std::string& name, const std::string& data,
            unsigned mode = 0644, std::int64_t mtime = 1000000000) {
  member m;
  m.name = name;
  m.data = data;
  m.mode = mode;
  m.mtime = mtime;
  return m;
}

member typed(const std::string& name, char type, const std::string& link = "",
             unsigned mode = 0755) {
  member m;
  m.name = name;
  m.type = type;
  m.linkname = link;
  m.mode = mode;
  m.mtime = 1000000000;
  return m;
}

void put_archive(const temp_dir& dir, const std::vector<member>& members,
                 const std::string& name = "a.tar") {
  ASSERT_TRUE(test_support::write_file(dir.file(name),
                                       test_support::tar_archive(members)));
}

std::string contents(const std::string& path) {
  std::string s;
  if (!test_support::try_read_file(path, &s)) return "<missing>";
  return s;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(StowelExtract, ToStandardOutputConcatenatesAndCreatesNothing) {
  temp_dir dir;
  put_archive(dir, {file("a", "AAA"), typed("d/", '5'), file("d/b", "BBBB"),
                    typed("l", '2', "a"), file("e", "")});
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
  auto r = stowel({"-xOf", "../a.tar"}, dir.file("out"));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "AAABBBB");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(extract_tree::describe(dir.file("out")), "");

  // Patterns select what is written; -v names each entry on stderr.
  r = stowel({"-xvOf", "../a.tar", "d"}, dir.file("out"));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "BBBB");
  EXPECT_EQ(r.err, "x d/\nx d/b\n");
  EXPECT_EQ(extract_tree::describe(dir.file("out")), "");
}

// Holes, a trailing one too, come out as zero bytes, so what follows a
// sparse entry lands where GNU tar puts it, on a pipe or an appending file.
TEST(StowelExtract, ToStandardOutputWritesHolesAsZeros) {
  if (!test_support::have_program("tar"))
    GTEST_SKIP() << "GNU tar not installed";
  temp_dir dir;
  const std::string sparse = dir.file("sparse");
  const int fd = open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "middle", 6, 200000), 6);
  ASSERT_EQ(ftruncate(fd, 400000), 0);
  close(fd);
  ASSERT_TRUE(test_support::write_file(dir.file("after"), "after"));
  auto r = run_command({"tar", "--format=posix", "-S", "-cf", dir.file("a.tar"),
                        "-C", dir.path(), "sparse", "after"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto gnu = run_command({"tar", "-xOf", dir.file("a.tar")});
  ASSERT_EQ(gnu.exit_status, 0) << gnu.err;
  ASSERT_EQ(gnu.out.size(), 400005u);

  r = stowel({"-xOf", "a.tar"}, dir.path());  // standard output is a pipe
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(r.out == gnu.out) << "differs on a pipe, size " << r.out.size();

  // The -vvv summary stays out of the data too.
  r = stowel({"-xvvvOf", "a.tar"}, dir.path());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(r.out == gnu.out) << "differs with -vvv, size " << r.out.size();
  EXPECT_EQ(
      r.err,
      "x sparse\nx after\n"
      "Archive Format: POSIX pax interchange format,  Compression: none\n");

  ASSERT_TRUE(test_support::write_file(dir.file("out"), "head"));
  test_support::command_options o;
  o.cwd = dir.path();
  r = test_support::run_shell(
      "'" + test_support::stowel_path() + "' -xOf a.tar >> out", o);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(test_support::read_file(dir.file("out")) == "head" + gnu.out)
      << "differs when appending";
}

TEST(StowelExtract, KeepOldFilesReportsEachRefusal) {
  temp_dir dir;
  put_archive(dir, {file("a", "new a"), file("b", "new b")});
  ASSERT_TRUE(test_support::write_file(dir.file("a"), "old a"));
  auto r = stowel({"-xkf", "a.tar"}, dir.path());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "a: Already exists: File exists\n" + delayed);
  EXPECT_EQ(contents(dir.file("a")), "old a");
  EXPECT_EQ(contents(dir.file("b")), "new b");

  // With -v the message completes the "x" line.
  ASSERT_EQ(unlink(dir.file("b").c_str()), 0);
  r = stowel({"-xvkf", "a.tar"}, dir.path());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "x a: Already exists: File exists\nx b\n" + delayed);

  // Without -k the file is replaced.
  r = stowel({"-xf", "a.tar"}, dir.path());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(contents(dir.file("a")), "new a");
}

// A failed system call's reason ends the message, so a missing file and
// an unusable path, or a missing link target, can be told apart.
TEST(StowelExtract, MessagesEndWithTheSystemsReason) {
  temp_dir dir;
  put_archive(dir, {typed("src/a", '1', "src/missing")});
  ASSERT_TRUE(test_support::write_file(dir.file("plain"), "not a directory"));
  struct message_case {
    std::vector<std::string> args;
    std::string err;
  };
  const message_case cases[] = {
      {{"-xf", "nope.tar"},
       "stowel: Error opening archive: Failed to open 'nope.tar': No such "
       "file or directory\n"},
      {{"-xf", "plain/a.tar"},
       "stowel: Error opening archive: Failed to open 'plain/a.tar': Not a "
       "directory\n"},
      {{"-xf", "a.tar", "-C", "/nonexistent/x"},
       "stowel: could not chdir to '/nonexistent/x': No such file or "
       "directory\n"},
      {{"-xf", "a.tar"},
       "src/a: Can't create 'src/a': No such file or directory\n" + delayed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto r = stowel(c.args, dir.path());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(StowelExtract, UnlinkFirstRemovesASymlinkInThePath) {
  temp_dir dir;
  put_archive(dir, {file("d/x", "payload")});
  ASSERT_EQ(mkdir(dir.file("elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../elsewhere", dir.file("out/d").c_str()), 0);

  // Without -U the symbolic link in the way is refused.
  auto r = stowel({"-xf", "../a.tar"}, dir.file("out"));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("d/x: Cannot extract through symlink"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(exists(dir.file("elsewhere/x")));

  r = stowel({"-xUf", "../a.tar"}, dir.file("out"));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(contents(dir.file("out/d/x")), "payload");
  EXPECT_FALSE(exists(dir.file("elsewhere/x")));
  struct stat st;
  ASSERT_EQ(lstat(dir.file("out/d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(StowelExtract, PermissionsWithAndWithoutP) {
  temp_dir dir;
  put_archive(dir, {file("s", "x", 04755), file("w", "x", 0777)});
  struct perm_case {
    const char* label;
    std::vector<std::string> options;
    mode_t s_mode, w_mode;
  };
  // The umask applies, and set-id bits go, unless permissions are restored.
  const perm_case cases[] = {
      {"no-same-permissions", {"--no-same-permissions"}, 0755, 0755},
      {"-p", {"--no-same-permissions", "-p"}, 04755, 0777},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test_support::remove_tree(dir.file("out"));
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
    std::string script =
        "umask 022; exec '" + test_support::stowel_path() + "' -x";
    for (const auto& o : c.options) script += " " + o;
    script += " -f ../a.tar";
    test_support::command_options o;
    o.cwd = dir.file("out");
    const auto r = test_support::run_shell(script, o);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(mode_of(dir.file("out/s")), c.s_mode);
    EXPECT_EQ(mode_of(dir.file("out/w")), c.w_mode);
  }
}

TEST(StowelExtract, ModificationTimesUnlessM) {
  temp_dir dir;
  put_archive(dir, {file("f", "x", 0644, 1000000000), typed("d/", '5')});
  auto r = stowel({"-xf", "a.tar"}, dir.path());
  ASSERT_EQ(r.exit_status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(dir.file("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  ASSERT_EQ(stat(dir.file("d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);

  test_support::remove_tree(dir.file("d"));
  ASSERT_EQ(unlink(dir.file("f").c_str()), 0);
  const std::time_t before = std::time(nullptr);
  r = stowel({"-xmf", "a.tar"}, dir.path());
  ASSERT_EQ(r.exit_status, 0) << r.err;
  ASSERT_EQ(stat(dir.file("f").c_str(), &st), 0);
  EXPECT_GE(st.st_mtime, before);
  ASSERT_EQ(stat(dir.file("d").c_str(), &st), 0);
  EXPECT_GE(st.st_mtime, before);
}

struct prompt_result {
  int exit_status = -1;
  std::string err;  // prompts and messages, as written to descriptor 2
};

// The -w prompts are read from descriptor 2, the terminal standard error is
// attached to; a socket pair stands in for it. Each " (y/N)? " is answered
// with the next text, and once they run out the far end is shut, which reads
// as end of input.
prompt_result run_with_answers(const std::vector<std::string>& args,
                               const std::string& cwd,
                               const std::vector<std::string>& answers) {
  prompt_result result;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return result;
  std::vector<std::string> argv{test_support::stowel_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    dup2(sv[1], 2);
    close(sv[0]);
    close(sv[1]);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  close(sv[1]);
  signal(SIGPIPE, SIG_IGN);
  const std::string prompt = " (y/N)? ";
  size_t answered = 0, scan_from = 0;
  char buf[512];
  for (;;) {
    const ssize_t n = read(sv[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.err.append(buf, static_cast<size_t>(n));
    size_t at;
    while ((at = result.err.find(prompt, scan_from)) != std::string::npos) {
      scan_from = at + prompt.size();
      if (answered < answers.size()) {
        const std::string& a = answers[answered++];
        if (write(sv[0], a.data(), a.size()) < 0) break;
      } else {
        shutdown(sv[0], SHUT_WR);
      }
    }
  }
  close(sv[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    result.exit_status = WEXITSTATUS(status);
  return result;
}

TEST(StowelExtract, ConfirmationAsksForEachEntry) {
  temp_dir dir;
  put_archive(dir, {file("a", "1"), file("b", "2"), file("c", "3"),
                    file("d", "4"), file("e", "5")});
  // Leading blanks are skipped; only y or Y means yes; end of input is no.
  const auto r = run_with_answers({"-xwf", "a.tar"}, dir.path(),
                                  {"y\n", "n\n", "  Y\n", "\n"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err,
            "extract 'a' (y/N)? extract 'b' (y/N)? extract 'c' (y/N)? "
            "extract 'd' (y/N)? extract 'e' (y/N)? ");
  EXPECT_EQ(contents(dir.file("a")), "1");
  EXPECT_FALSE(exists(dir.file("b")));
  EXPECT_EQ(contents(dir.file("c")), "3");
  EXPECT_FALSE(exists(dir.file("d")));
  EXPECT_FALSE(exists(dir.file("e")));

  // Names reach the terminal escaped, as in every other line.
  temp_dir esc;
  put_archive(esc, {file("a\033[2Jb", "x")});
  const auto e = run_with_answers({"-xwf", "a.tar"}, esc.path(), {"y\n"});
  EXPECT_EQ(e.exit_status, 0) << e.err;
  EXPECT_EQ(e.err, "extract 'a\\033[2Jb' (y/N)? ");
  EXPECT_EQ(contents(esc.file("a\033[2Jb")), "x");
}

TEST(StowelExtract, SubstitutionsRenameNamesAndLinkTargets) {
  temp_dir dir;
  put_archive(dir, {file("a/x", "payload"), typed("a/h", '1', "a/x", 0644),
                    typed("a/s", '2', "a/x", 0777)});
  struct subst_case {
    const char* label;
    const char* expr;
    int status;
    bool hard_link_made;
    const char* symlink_text;
  };
  const subst_case cases[] = {
      // Without the s flag the hard-link target keeps its old name, which
      // does not exist on disk.
      {"names only", ",^a,b,", 1, false, "a/x"},
      {"names and links", ",^a,b,s", 0, true, "b/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test_support::remove_tree(dir.file("out"));
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
    const auto r =
        stowel({"-x", "-s", c.expr, "-f", "../a.tar"}, dir.file("out"));
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_FALSE(exists(dir.file("out/a")));
    EXPECT_EQ(contents(dir.file("out/b/x")), "payload");
    struct stat x, h;
    ASSERT_EQ(stat(dir.file("out/b/x").c_str(), &x), 0);
    EXPECT_EQ(
        stat(dir.file("out/b/h").c_str(), &h) == 0 && h.st_ino == x.st_ino,
        c.hard_link_made);
    char text[64] = {};
    ASSERT_GT(readlink(dir.file("out/b/s").c_str(), text, sizeof text - 1), 0);
    EXPECT_STREQ(text, c.symlink_text);
    if (c.status != 0) {
      EXPECT_NE(r.err.find("b/h: "), std::string::npos) << r.err;
    }
  }

  // The p flag shows each rename on standard error.
  test_support::remove_tree(dir.file("out"));
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
  const auto r =
      stowel({"-x", "-s", ",x$,y,p", "-f", "../a.tar", "a/x"}, dir.file("out"));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "a/x >> a/y\n");
  EXPECT_EQ(contents(dir.file("out/a/y")), "payload");
}

TEST(StowelExtract, StripComponents) {
  temp_dir dir;
  put_archive(dir, {typed("top/", '5'), typed("top/sub/", '5'),
                    file("top/sub/f", "data"), file("top/g", "gg"),
                    typed("top/h", '1', "top/g", 0644), file("lone", "skip")});
  const auto r =
      stowel({"-xv", "--strip-components", "1", "-f", "a.tar"}, dir.path());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // "top/" and "lone" have nothing left and are skipped silently.
  EXPECT_EQ(r.err, "x sub/\nx sub/f\nx g\nx h\n");
  EXPECT_EQ(contents(dir.file("sub/f")), "data");
  EXPECT_EQ(contents(dir.file("g")), "gg");
  struct stat g, h;
  ASSERT_EQ(stat(dir.file("g").c_str(), &g), 0);
  ASSERT_EQ(stat(dir.file("h").c_str(), &h), 0);
  EXPECT_EQ(g.st_ino, h.st_ino);
  EXPECT_FALSE(exists(dir.file("top")));
  EXPECT_FALSE(exists(dir.file("lone")));
}

TEST(StowelExtract, ChrootKeepsAbsoluteNamesInside) {
  if (geteuid() != 0) GTEST_SKIP() << "--chroot needs the super-user";
  temp_dir dir;
  const std::string name = "stowel_chroot_test_" + std::to_string(getpid());
  put_archive(dir, {file("/" + name, "data")});
  ASSERT_EQ(mkdir(dir.file("root").c_str(), 0755), 0);
  std::vector<std::string> argv{test_support::stowel_path(),
                                "-xP",
                                "--chroot",
                                "-C",
                                "root",
                                "-f",
                                "a.tar"};
  test_support::command_options o;
  o.cwd = dir.path();
  // The leak checker reads /proc at exit, which the new root lacks.
  const char* asan = std::getenv("ASAN_OPTIONS");
  o.env = {std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
           ":detect_leaks=0"};
  const auto r = run_command(argv, o);
  const bool escaped = exists("/" + name);
  if (escaped) unlink(("/" + name).c_str());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(contents(dir.file("root/" + name)), "data");
  EXPECT_FALSE(escaped);
}

TEST(StowelExtract, NumericOwnerRestoresIdsNotNames) {
  if (geteuid() != 0) GTEST_SKIP() << "restoring owners needs the super-user";
  temp_dir dir;
  member m = file("f", "x");
  m.uname = "root";  // exists on every system, as id 0
  m.gname = "root";
  m.uid = 4321;
  m.gid = 4322;
  put_archive(dir, {m});
  struct owner_case {
    const char* label;
    std::vector<std::string> args;
    uid_t uid;
    gid_t gid;
  };
  const owner_case cases[] = {
      {"names win", {"-xf", "../a.tar"}, 0, 0},
      {"numeric", {"-x", "--numeric-owner", "-f", "../a.tar"}, 4321, 4322},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test_support::remove_tree(dir.file("out"));
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
    const auto r = stowel(c.args, dir.file("out"));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(dir.file("out/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
  }
}

// SIGUSR1 during extraction prints the progress lines. The archive comes
// through a pipe; once a write blocks, stowel is reading (so its handler is
// installed) and the signal lands in the middle of the big entry.
TEST(StowelExtract, ProgressReportOnSigusr1) {
  temp_dir dir;
  constexpr size_t big_size = 1 << 20;
  const std::string bytes = test_support::tar_archive(
      {file("small", "s"), file("big", std::string(big_size, 'b'))});
  signal(SIGPIPE, SIG_IGN);  // a failed stowel must fail the test, not kill it
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  const std::string err_path = dir.file("err");
  std::string prog = test_support::stowel_path();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    const int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(e, 2);
    char* argv[] = {prog.data(), const_cast<char*>("-xf"),
                    const_cast<char*>("-"), nullptr};
    execv(argv[0], argv);
    _exit(127);
  }
  close(in[0]);
  // Far more than a pipe holds: this returns only after stowel read some.
  const size_t first = bytes.size() / 2;
  size_t done = 0;
  while (done < first) {
    const ssize_t n = write(in[1], bytes.data() + done, first - done);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
  ASSERT_EQ(kill(pid, SIGUSR1), 0);
  while (done < bytes.size()) {
    const ssize_t n = write(in[1], bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
  close(in[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status))
      << "stowel was killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string err = test_support::read_file(err_path);
  // Uncompressed, so nothing was saved; both headers were read by then.
  EXPECT_TRUE(err.starts_with("In: ")) << err;
  EXPECT_NE(err.find(" bytes, compression 0%;  Out: 2 files, "),
            std::string::npos)
      << err;
  EXPECT_TRUE(err.ends_with(" bytes\nCurrent: big (1048576 bytes)\n")) << err;
  EXPECT_EQ(test_support::read_file(dir.file("big")).size(), big_size);
}

}  // namespace
