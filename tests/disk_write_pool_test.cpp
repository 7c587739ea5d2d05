// The disk writer's file pool (DISK_PARALLEL): the same archives extracted
// with and without it give the same tree and the same results, in the same
// order, whatever the entries do to each other's names; a file the pool
// fails to write reports what the writer reports without it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

#include "extract_tree.h"
#include "test_support.h"

namespace {

using member = test_support::tar_member;

// What a run reports, one line per entry that did not come out whole: the
// results extraction returns and those the pool reports, in arrival order.
struct run_log {
  std::string text;
  void add(const char* name, int status, int error_number, const char* msg) {
    // Disk-side failures reach a caller of archive_read_extract2 as
    // warnings at worst.
    status = std::max(status, static_cast<int>(STATUS_WARN));
    text += std::string(name != nullptr ? name : "?") + " " +
            std::to_string(status) + " " + std::to_string(error_number) + " " +
            (msg != nullptr ? msg : "") + "\n";
  }
};

void log_result(void* data, archive_entry* entry, int status, int error_number,
                const char* message) {
  if (status == STATUS_OK) return;
  static_cast<run_log*>(data)->add(archive_entry_pathname(entry), status,
                                   error_number, message);
}

// Extracts `archive_path` into the current directory through a disk writer
// with `options`; `threads` > 1 turns the pool on. The writer is closed
// before returning, so every file is finished.
std::string extract(const std::string& archive_path, int options, int threads,
                    bool with_callback = true) {
  run_log log;
  test_support::read_handle_ptr a(archive_read_new());
  archive_read_support_format_all(a.get());
  EXPECT_EQ(archive_read_open_filename(a.get(), archive_path.c_str(), 10240),
            STATUS_OK);
  test_support::write_handle_ptr d(archive_write_disk_new());
  archive_write_disk_set_options(d.get(),
                                 options | (threads > 1 ? DISK_PARALLEL : 0));
  archive_write_disk_set_threads(d.get(), threads);
  if (with_callback)
    archive_write_disk_set_result_callback(d.get(), &log, log_result);
  archive_entry* entry = nullptr;
  while (archive_read_next_header(a.get(), &entry) == STATUS_OK) {
    const int r = archive_read_extract2(a.get(), entry, d.get());
    if (r != STATUS_OK)
      log.add(archive_entry_pathname(entry), r, archive_errno(a.get()),
              archive_error_string(a.get()));
  }
  const int closed = archive_write_close(d.get());
  if (closed != STATUS_OK)
    log.add("(close)", closed, 0, archive_error_string(d.get()));
  return log.text;
}

// The tree as text, with every time from this run (not the archive's) as
// "now": the two extractions run at different moments.
const time_t started = time(nullptr) - 1;  // before any extraction

std::string tree_of(const std::string& dir) {
  const std::string text = extract_tree::describe(dir);
  std::string out;
  const std::regex stamp("t=([0-9]+)\\.[0-9]+");
  auto pos = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), stamp), end; it != end;
       ++it) {
    out.append(pos, (*it)[0].first);
    out += std::stoll((*it)[1].str()) >= started ? std::string("t=now")
                                                 : (*it)[0].str();
    pos = (*it)[0].second;
  }
  out.append(pos, text.cend());
  return out;
}

class DiskWritePool : public test_support::scratch_dir_test {
 protected:
  // Extracts the members once on one thread and once with `threads`
  // workers, each into a fresh directory, and compares trees and results.
  void expect_same(const std::vector<member>& members, int options, int threads,
                   const std::string& label) {
    ASSERT_TRUE(
        test_support::write_file("a.tar", test_support::tar_archive(members)));
    const std::string archive_path = work("a.tar");
    std::string logs[2], trees[2];
    for (int run = 0; run < 2; ++run) {
      const std::string dir = label + (run == 0 ? ".one" : ".pool");
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      ASSERT_EQ(chdir(dir.c_str()), 0);
      logs[run] = extract(archive_path, options, run == 0 ? 1 : threads);
      ASSERT_EQ(chdir(".."), 0);
      trees[run] = tree_of(dir);
      test_support::remove_tree(dir);
    }
    EXPECT_EQ(trees[1], trees[0]) << label << " options " << options;
    EXPECT_EQ(logs[1], logs[0]) << label << " options " << options;
  }
};

using lcg = test_support::small_random;

// A body with runs of zeros, so holes show under DISK_SPARSE.
std::string body(lcg& rnd, size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i += 1 + rnd(20000)) {
    const size_t run = std::min<size_t>(1 + rnd(9000), size - i);
    for (size_t k = 0; k < run; ++k)
      s[i + k] = static_cast<char>('a' + (i + k) % 26);
    i += run;
  }
  return s;
}

TEST_F(DiskWritePool, PlainTreeIsTheSame) {
  std::vector<member> members;
  lcg rnd{7};
  for (int d = 0; d < 20; ++d) {
    member dir;
    dir.name = "d" + std::to_string(d) + "/";
    dir.type = '5';
    dir.mode = d % 3 ? 0755 : 0700;
    dir.mtime = 1000000000 + d;
    members.push_back(dir);
    for (int f = 0; f < 30; ++f) {
      member m;
      m.name = dir.name + "f" + std::to_string(f);
      m.data = body(rnd, f % 7 == 0 ? 0 : rnd(f % 5 == 0 ? 300000 : 3000));
      m.mode = f % 4 ? 0644 : 0600;
      m.mtime = 1200000000 + f;
      members.push_back(m);
    }
  }
  member big;
  big.name = "d0/big";
  big.data = body(rnd, 3 << 20);
  big.mtime = 1300000000;
  members.push_back(big);
  for (const int options :
       {DISK_RESTORE_TIMES | DISK_RESTORE_PERMS,
        DISK_RESTORE_TIMES | DISK_SPARSE | DISK_GUARD_SYMLINKS,
        DISK_RESTORE_OWNER | DISK_RESTORE_PERMS | DISK_RESTORE_TIMES}) {
    expect_same(members, options, 8, "plain" + std::to_string(options));
  }
}

// Directories, files, symbolic and hard links over a few names in random
// order, with the guards on and the other options mixed in: names used
// again, links to files still in the pool, files where directories go.
TEST_F(DiskWritePool, RandomSequencesGiveTheSameTreeAndResults) {
  const char* const elements[] = {"a", "b", "l"};
  const char* const link_texts[] = {"a", "b", "a/b", ".", "..", "l", "b/a"};
  const int mixed_in[] = {DISK_UNLINK_FIRST,  DISK_KEEP_NEWER,
                          DISK_KEEP_EXISTING, DISK_RESTORE_PERMS,
                          DISK_RESTORE_TIMES, DISK_RESTORE_OWNER,
                          DISK_SPARSE,        DISK_NO_AUTO_DIRS};
  lcg rnd{2025};
  auto random_name = [&] {
    return test_support::random_disk_name(rnd, elements);
  };
  for (int round = 0; round < 150; ++round) {
    const int options = test_support::random_disk_options(rnd, mixed_in);
    std::vector<member> members;
    const unsigned count = 3 + rnd(12);
    for (unsigned i = 0; i < count; ++i) {
      member m;
      m.name = random_name();
      m.mtime = rnd(2) ? 100 : 2000000000;
      m.uid = rnd(2) ? 0 : 1234;
      m.mode = rnd(2) ? 0644 : 06755;
      switch (rnd(5)) {
      case 0:
        m.type = '5';
        m.mode = 0755;
        break;
      case 1:
        m.type = '2';
        m.linkname = link_texts[rnd(std::size(link_texts))];
        m.mode = 0777;
        break;
      case 2:
        m.type = '1';
        m.linkname = random_name();
        if (rnd(2)) m.data = "linked";
        break;
      default: m.data = body(rnd, rnd(3) == 0 ? 40000 : rnd(10)); break;
      }
      members.push_back(m);
    }
    expect_same(members, options, 4, "round" + std::to_string(round));
  }
}

// A directory the writer has just made is known to be empty, so the pool
// may create files in it without a look-up: every name made there some
// other way (a link, a FIFO, a subdirectory, a parent made for a deeper
// name, a file of the same name before) must still be found, as without the
// pool, with and without removal of what is in the way.
TEST_F(DiskWritePool, NamesMadeInANewDirectoryAreStillFound) {
  const auto dir = [](const char* name) {
    member m;
    m.name = name;
    m.type = '5';
    m.mode = 0755;
    return m;
  };
  const auto file = [](const char* name, const char* data) {
    member m;
    m.name = name;
    m.data = data;
    return m;
  };
  const auto link = [](const char* name, char type, const char* target) {
    member m;
    m.name = name;
    m.type = type;
    m.linkname = target;
    m.mode = 0777;
    return m;
  };
  member fifo;
  fifo.name = "d/x";
  fifo.type = '6';
  fifo.mode = 0644;
  const std::vector<std::vector<member>> cases = {
      {dir("d/"), link("d/x", '2', "../outside"), file("d/x", "file")},
      {dir("d/"), fifo, file("d/x", "file")},
      {file("f", "target"), dir("d/"), link("d/x", '1', "f"),
       file("d/x", "file")},
      {dir("d/"), dir("d/x/"), file("d/x", "file")},
      {dir("d/"), file("d/x", "one"), file("d/x", "two")},
      {dir("d/"), file("d/x/y", "deep"), file("d/x", "file")},
      {dir("d/"), file("d/y", "y"), dir("d/e/"), file("d/x", "x"),
       link("d/e/z", '2', "y"), file("d/e/z", "z")},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    for (const int options :
         {DISK_GUARD_SYMLINKS | DISK_GUARD_DOTDOT,
          DISK_GUARD_SYMLINKS | DISK_GUARD_DOTDOT | DISK_UNLINK_FIRST,
          DISK_GUARD_SYMLINKS | DISK_GUARD_DOTDOT | DISK_KEEP_EXISTING}) {
      expect_same(cases[i], options, 4, "new-dir" + std::to_string(i));
    }
  }
}

// A file the pool cannot write (the file-size limit, as on a full disk)
// reports what the writer reports without the pool, in entry order among
// the failures of other entries, and the rest of the tree is the same.
// Without a callback close reports the worst with the first message.
TEST_F(DiskWritePool, WorkerFailureReportsAsWithoutThePool) {
  lcg rnd{11};
  std::vector<member> members;
  auto add = [&](const std::string& name, size_t size) {
    member m;
    m.name = name;
    m.data = body(rnd, size);
    m.mtime = 1000000000;
    members.push_back(m);
  };
  add("small1", 100);
  add("big1", 200000);
  add("small2", 100);
  add("../refused", 10);
  add("big2", 300000);
  add("small3", 100);
  ASSERT_TRUE(
      test_support::write_file("a.tar", test_support::tar_archive(members)));
  const std::string archive_path = work("a.tar");
  std::string logs[3], trees[3];
  for (int run = 0; run < 3; ++run) {
    const std::string dir = "run" + std::to_string(run);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipe_fds[0]);
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{65536, 65536};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || chdir(dir.c_str()) != 0)
        _exit(2);
      const std::string log =
          extract(archive_path, DISK_RESTORE_TIMES | DISK_GUARD_DOTDOT,
                  run == 0 ? 1 : 4, run != 2);
      (void)!write(pipe_fds[1], log.data(), log.size());
      _exit(0);
    }
    close(pipe_fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0)
      logs[run].append(buf, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    trees[run] = tree_of(dir);
  }
  const std::string efbig = std::to_string(EFBIG);
  EXPECT_EQ(logs[0], "big1 -20 " + efbig + " Write failed\n" +
                         "../refused -20 -1 Path contains '..'\n" +
                         "big2 -20 " + efbig + " Write failed\n");
  EXPECT_EQ(logs[1], logs[0]);
  EXPECT_EQ(trees[1], trees[0]);
  EXPECT_EQ(logs[2],
            "../refused -20 -1 Path contains '..'\n(close) -20 0 "
            "Write failed\n");
  EXPECT_EQ(trees[2], trees[0]);
}

// A relative name means the working directory of the call that wrote it,
// also when the caller changes directory between entries.
TEST_F(DiskWritePool, NamesFollowTheWorkingDirectory) {
  for (const char* dir : {"A", "A/x", "B", "B/x"})
    ASSERT_EQ(mkdir(dir, 0755), 0);
  test_support::write_handle_ptr d(archive_write_disk_new());
  archive_write_disk_set_threads(d.get(), 2);
  archive_write_disk_set_options(
      d.get(), DISK_PARALLEL | DISK_GUARD_SYMLINKS | DISK_GUARD_DOTDOT);
  for (const char* where : {"A", "../B"}) {
    ASSERT_EQ(chdir(where), 0);
    entry_ptr e(archive_entry_new());
    archive_entry_copy_pathname(e.get(), where[0] == 'A' ? "x/f" : "x/g");
    archive_entry_set_mode(e.get(), S_IFREG | 0644);
    archive_entry_set_size(e.get(), 1);
    ASSERT_EQ(archive_write_header(d.get(), e.get()), STATUS_OK);
    ASSERT_EQ(archive_write_data(d.get(), where, 1), 1);
    EXPECT_EQ(archive_write_finish_entry(d.get()), STATUS_OK);
  }
  ASSERT_EQ(chdir(".."), 0);
  EXPECT_EQ(archive_write_close(d.get()), STATUS_OK);
  std::string a, b;
  EXPECT_TRUE(test_support::try_read_file("A/x/f", &a));
  EXPECT_TRUE(test_support::try_read_file("B/x/g", &b));
  struct stat st;
  EXPECT_NE(lstat("A/x/g", &st), 0);
  EXPECT_EQ(a, "A");
  EXPECT_EQ(b, ".");
}

// A file handed over is whole once wait returns; the thread count is
// checked.
TEST_F(DiskWritePool, WaitFinishesEveryFile) {
  test_support::write_handle_ptr d(archive_write_disk_new());
  EXPECT_EQ(archive_write_disk_set_threads(d.get(), -1), STATUS_FAILED);
  ASSERT_EQ(archive_write_disk_set_threads(d.get(), 2), STATUS_OK);
  archive_write_disk_set_options(d.get(), DISK_PARALLEL | DISK_RESTORE_TIMES);
  ASSERT_EQ(mkdir("dir", 0755), 0);
  entry_ptr e(archive_entry_new());
  archive_entry_copy_pathname(e.get(), "dir/f");
  archive_entry_set_mode(e.get(), S_IFREG | 0644);
  archive_entry_set_size(e.get(), 5);
  archive_entry_set_mtime(e.get(), 1000000000, 0);
  ASSERT_EQ(archive_write_header(d.get(), e.get()), STATUS_OK);
  ASSERT_EQ(archive_write_data(d.get(), "hello", 5), 5);
  EXPECT_EQ(archive_write_finish_entry(d.get()), STATUS_OK);
  EXPECT_EQ(archive_write_disk_wait(d.get()), STATUS_OK);
  std::string data;
  EXPECT_TRUE(test_support::try_read_file("dir/f", &data));
  EXPECT_EQ(data, "hello");
  struct stat st {};
  ASSERT_EQ(stat("dir/f", &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);

  EXPECT_EQ(archive_write_close(d.get()), STATUS_OK);
}

}  // namespace
