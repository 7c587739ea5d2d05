/*
 * Supports the tests with four kinds of help: running child programs, keeping scratch directories,
 * driving archive readers and writers from memory, and assembling archive bytes by hand. A command
 * passes through fork, a poll loop that moves all three streams, and waitpid, in that order.
 * In-memory sources and sinks hand their own address to the archive as callback data, so they must
 * stay in place until that archive is finished. The byte builders return strings that are joined
 * by concatenation; many header fields can be set apart from the real data, which lets a test
 * describe an inconsistent archive. Most helpers report trouble through gtest expectations and
 * still return a result.
 */
#include "test_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

#include "tessera_entry.h"

#include "archive_read_private.h"
#include "archive_write_private.h"

using namespace tessera;

extern char** environ;

namespace test_support {

namespace {

// Used on the child's stdin only. Poll promises some room in the pipe, not room for the whole
// remaining input, so a blocking write could still stall while the child waits for its output to
// be drained.
void set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Owns both ends of a pipe. The value -1 marks an end that is closed or handed to someone else, so
// the destructor closes just what is left and the early returns in run_command leak nothing.
struct pipe_pair {
  int fds[2] = {-1, -1};
  // Close-on-exec matters for the child: its dup2 copies on 0, 1 and 2 lose the flag and survive
  // exec, while the originals vanish. Otherwise the child would hold the write end of its own
  // stdin and never see end of file.
  bool open() { return ::pipe2(fds, O_CLOEXEC) == 0; }
  void close_end(int i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
  ~pipe_pair() {
    close_end(0);
    close_end(1);
  }
};

// Feeds the child's stdin and drains its stdout/stderr together, so that a
// child blocked on a full pipe can never deadlock us.
void pump(int in_fd, std::string_view input, int out_fd, std::string* out,
          int err_fd, std::string* err) {
  // Count of input bytes the child has accepted; writes may be short, so each one resumes from
  // here.
  size_t in_pos = 0;
  // With nothing to send, the pipe is closed at once so that a child reading stdin gets end of
  // file instead of waiting.
  if (in_fd >= 0 && input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  if (in_fd >= 0) set_nonblocking(in_fd);
  char buf[65536];
  // Runs until all three descriptors are -1. Output counts as finished at end of file, which comes
  // when every process holding the write end has closed it, including any grandchild that
  // inherited it.
  while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
    pollfd pfds[3];
    int n = 0;
    // Positions in pfds, which holds just the descriptors still open; -1 means the stream was not
    // polled in this round.
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (in_fd >= 0) {
      idx_in = n;
      pfds[n++] = {in_fd, POLLOUT, 0};
    }
    if (out_fd >= 0) {
      idx_out = n;
      pfds[n++] = {out_fd, POLLIN, 0};
    }
    if (err_fd >= 0) {
      idx_err = n;
      pfds[n++] = {err_fd, POLLIN, 0};
    }
    if (::poll(pfds, n, -1) < 0) {
      // A signal leaves revents meaningless, so the round is started again with a fresh array.
      if (errno == EINTR) continue;
      break;
    }
    // Any event counts, not just POLLOUT: when the child has closed its stdin, poll reports an
    // error, the write then fails with EPIPE, and that failure closes our end.
    if (idx_in >= 0 && pfds[idx_in].revents) {
      const ssize_t w =
          ::write(in_fd, input.data() + in_pos, input.size() - in_pos);
      if (w > 0) in_pos += static_cast<size_t>(w);
      // EAGAIN and EINTR keep the pipe open for another round. Other errors give up on the
      // remaining input, and finishing the input closes the pipe so the child sees its end.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) ||
          in_pos == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
    // Takes the descriptor by reference, so closing it here also ends its part in the outer loop.
    // A hang-up without data is covered too: the read returns 0 and the stream is closed.
    auto drain = [&](int idx, int& fd, std::string* sink) {
      if (idx < 0 || !pfds[idx].revents) return;
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        sink->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fd);
        fd = -1;
      }
    };
    drain(idx_out, out_fd, out);
    drain(idx_err, err_fd, err);
  }
  if (in_fd >= 0) ::close(in_fd);
}

}  // namespace

// On failure path_ stays empty, which the destructor takes as nothing to remove. An empty TMPDIR
// is treated like an unset one.
temp_dir::temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ =
      std::string(base && *base ? base : "/tmp") + "/tessera-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << templ << ": " << std::strerror(errno);
    return;
  }
  path_ = buf.data();
}

temp_dir::~temp_dir() {
  // Without this test, a failed mkdtemp would lead to remove_tree being called with an empty path.
  if (!path_.empty()) remove_tree(path_);
}

// Just joins the names; nothing is created or checked.
std::string temp_dir::file(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

// Walks the tree from descriptors, one directory at a time, going back up
// through "..": trees deeper than PATH_MAX (the deep-name tests make them)
// are removed whole, at a cost linear in their depth, with a descriptor or
// two open at any moment. Directories get back enough permission for the
// removal to get inside (tests chmod things to 0 to provoke errors).
void remove_tree(const std::string& path) {
  // lstat rather than stat: a symbolic link given as path is unlinked itself, and its target is
  // left alone.
  struct stat top;
  if (::lstat(path.c_str(), &top) != 0) return;
  if (!S_ISDIR(top.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  ::chmod(path.c_str(), 0700);
  int cur =
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (cur < 0) return;
  // Its last element is the name of cur within its parent, needed to remove cur after stepping up.
  // When it is empty, cur is path itself.
  std::vector<std::string> names;  // of the directories entered below path
  // Directories left behind once (something in them would not go): never
  // entered again.
  std::vector<std::pair<dev_t, ino_t>> stuck;
  // Each pass lists cur, unlinks what is not a directory and enters the first subdirectory it can.
  // With none left it steps up and removes the directory just left. For path/a/b the passes visit
  // path, a, b, then a again, then path again.
  for (;;) {
    // The names are collected before anything is deleted, so removals do not disturb a running
    // readdir.
    std::vector<std::string> children;
    // closedir closes the descriptor given to fdopendir, so a duplicate is used and cur stays
    // usable for the *at calls. The two share a read position, which is at the start because cur
    // is newly opened before each pass.
    const int listing = ::dup(cur);
    if (DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr) {
      while (const dirent* de = ::readdir(d)) {
        if (std::strcmp(de->d_name, ".") != 0 &&
            std::strcmp(de->d_name, "..") != 0)
          children.emplace_back(de->d_name);
      }
      ::closedir(d);
    } else if (listing >= 0) {
      ::close(listing);
    }
    bool descended = false;
    for (const auto& child : children) {
      struct stat st;
      // Does not follow links, so a symbolic link to a directory is unlinked below and never
      // entered.
      if (::fstatat(cur, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        continue;
      if (!S_ISDIR(st.st_mode)) {
        ::unlinkat(cur, child.c_str(), 0);
        continue;
      }
      // Identified by device and inode rather than by name, as the same name can occur at many
      // depths.
      if (std::find(stuck.begin(), stuck.end(),
                    std::make_pair(st.st_dev, st.st_ino)) != stuck.end())
        continue;
      ::fchmodat(cur, child.c_str(), 0700, 0);
      const int sub = ::openat(cur, child.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // A directory that cannot be opened is passed over; its parent then cannot be removed either
      // and ends up in stuck.
      if (sub < 0) continue;
      ::close(cur);
      cur = sub;
      names.push_back(child);
      descended = true;
      // The list of children belongs to the old cur, so it is dropped here; the parent is listed
      // again after the walk comes back up.
      break;
    }
    if (descended) continue;
    if (names.empty()) break;
    // Opened while cur is still held, since the parent is reached from the descriptor and not from
    // a path that might be too long.
    const int up = ::openat(cur, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat here;
    // The identity is taken before cur is closed, in case the removal below fails and it has to be
    // remembered.
    const bool known = ::fstat(cur, &here) == 0;
    ::close(cur);
    if (up < 0) return;
    cur = up;
    // Without the record in stuck, the next pass would list this directory again, enter it again
    // and never end.
    if (::unlinkat(cur, names.back().c_str(), AT_REMOVEDIR) != 0 && known)
      stuck.emplace_back(here.st_dev, here.st_ino);
    names.pop_back();
  }
  ::close(cur);
  ::rmdir(path.c_str());
}

// An empty argv, or a failing pipe or fork, returns the result as default-constructed. A child
// that cannot change directory or start the program exits with 127, the status a shell gives for a
// command it cannot find.
command_result run_command(const std::vector<std::string>& argv,
                           const command_options& options) {
  command_result result;
  if (argv.empty()) return result;
  pipe_pair in, out, err;
  if (!in.open() || !out.open() || !err.open()) return result;

  // The pointers refer to the caller's strings, which stay alive through the exec; the cast is
  // there because exec takes non-const pointers.
  std::vector<char*> args;
  for (const auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);
  // The environment is put together before fork, because allocating memory in the child is not
  // async-signal-safe.
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  for (const auto& e : options.env) {
    const auto eq = e.find('=');
    const std::string name = e.substr(0, eq);
    std::erase_if(env_store, [&](const std::string& s) {
      // The "=" is part of the comparison, so setting LANG=C drops an inherited LANG=... but keeps
      // LANGUAGE=.... An entry without "=" drops the variable and adds just the bare word.
      return s.compare(0, name.size() + 1, name + "=") == 0;
    });
    env_store.push_back(e);
  }
  std::vector<char*> envp;
  // Pointers are taken once env_store has stopped growing; a later push_back could move the
  // strings and leave these dangling.
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    ::dup2(in.fds[0], 0);
    ::dup2(out.fds[1], 1);
    ::dup2(err.fds[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
    // The change happens in the child, so the test's own directory is untouched. A relative
    // program path containing a slash is therefore resolved from options.cwd.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) _exit(127);
    ::execvpe(args[0], args.data(), envp.data());
    // Reached if exec failed. _exit skips the exit handlers and stdio buffers copied from the
    // parent, which would otherwise run or be flushed twice.
    _exit(127);
  }
  // The parent must drop its copies of the child's ends. If it kept the write ends of stdout and
  // stderr, pump would never read end of file from them.
  in.close_end(0);
  out.close_end(1);
  err.close_end(1);
  // Writing to a child that exits early must not kill the test.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  // Hands the descriptors over to pump, which closes them. The -1 left behind stops the pipe_pair
  // destructors from closing the same numbers again after they may have been reused.
  const int in_fd = std::exchange(in.fds[1], -1);
  const int out_fd = std::exchange(out.fds[0], -1);
  const int err_fd = std::exchange(err.fds[0], -1);
  // Must finish before waitpid: a child blocked on a full output pipe would never exit, and the
  // wait would hang.
  pump(in_fd, options.input, out_fd, &result.out, err_fd, &result.err);
  ::sigaction(SIGPIPE, &old, nullptr);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // Follows the shell's convention for death by signal: SIGKILL, number 9, gives 137.
    result.exit_status = 128 + WTERMSIG(status);
  }
  return result;
}

// The whole script is one argument after -c, so the shell does all the quoting and splitting.
command_result run_shell(const std::string& script,
                         const command_options& options) {
  return run_command({"/bin/sh", "-c", script}, options);
}

bool have_program(std::string_view name) {
  // A directory usually has its execute bit set too, hence the test for a regular file besides
  // access.
  auto executable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return false;
  // A name with a slash is tested as it stands, as exec does; PATH is not consulted.
  if (name.find('/') != std::string_view::npos)
    return executable(std::string(name));
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  // Takes one element per turn. "/bin::/opt" yields "/bin", then an empty element read as ".",
  // then "/opt". With no colon left, substr takes the rest and the loop ends after testing it.
  while (true) {
    const auto colon = dirs.find(':');
    // An empty PATH element means the current directory.
    std::string candidate(dirs.substr(0, colon));
    if (candidate.empty()) candidate.push_back('.');
    candidate.push_back('/');
    candidate.append(name);
    if (executable(candidate)) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

std::string bin_dir() {
  const char* d = std::getenv("TESSERA_BIN_DIR");
  // An unset variable gives an empty string, so the program paths built from it begin at the root
  // directory.
  return d ? d : "";
}

std::string stowel_path() { return bin_dir() + "/stowel"; }

// Clears *out first. After a read error it returns false and *out holds the bytes read before the
// error. Records no gtest failure, unlike read_file.
bool try_read_file(const std::string& path, std::string* out) {
  out->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  bool ok = true;
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) ok = false;
    if (r <= 0) break;
    out->append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return ok;
}

// A failure is recorded but does not stop the test; the caller gets whatever was read, possibly
// nothing.
std::string read_file(const std::string& path) {
  std::string s;
  if (!try_read_file(path, &s))
    ADD_FAILURE() << "cannot read " << path << ": " << std::strerror(errno);
  return s;
}

// mode applies just when the file is created, and the umask is taken off it; an existing file is
// truncated and keeps its permissions.
bool write_file(const std::string& path, std::string_view data, mode_t mode) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    ADD_FAILURE() << "cannot create " << path << ": " << std::strerror(errno);
    return false;
  }
  size_t done = 0;
  // A write may take fewer bytes than offered, so the loop goes on from done. Empty data skips it
  // and leaves an empty file.
  while (done < data.size()) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure as well, since retrying it could loop forever.
    if (w <= 0) {
      ADD_FAILURE() << "cannot write " << path << ": " << std::strerror(errno);
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(w);
  }
  // Some file systems report a write error as late as close, so its result decides the return
  // value; no gtest failure is added here.
  return ::close(fd) == 0;
}

// The standard fixes the output sequence of mt19937, so one seed gives the same bytes on every
// platform. Taking the low eight bits avoids the distributions, whose results differ between
// libraries.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// A chunk_size of 0 means that one read returns all the remaining data.
memory_source::memory_source(std::string data, size_t chunk_size)
    : data_(std::move(data)), chunk_size_(chunk_size) {}

// Has to come before open, which decides there whether a skip callback is passed. Returns the
// object so settings can be chained.
memory_source& memory_source::with_skip(bool can_skip) {
  can_skip_ = can_skip;
  return *this;
}

// The limit counts bytes delivered by read_cb. With n = 10 and chunks of 4, the reads give 4, 4
// and 2 bytes, and the next one fails. If the data ends before n bytes, the reader sees a normal
// end instead.
memory_source& memory_source::fail_after(size_t n) {
  fails_ = true;
  fail_after_ = n;
  return *this;
}

// The archive keeps this as callback data, so the source must neither move nor be destroyed while
// the archive can still call it.
int memory_source::open(archive* a) {
  return archive_read_open2(a, this, nullptr, read_cb,
                            can_skip_ ? skip_cb : nullptr, close_cb);
}

ssize_t memory_source::read_cb(archive* a, void* self, const void** buffer) {
  auto* s = static_cast<memory_source*>(self);
  ++s->read_calls_;
  // Becomes 0 once the data is used up, and a return of 0 tells the reader that the input has
  // ended.
  size_t n = s->data_.size() - s->pos_;
  if (s->chunk_size_ != 0) n = std::min(n, s->chunk_size_);
  if (s->fails_) {
    // Tested before the end of data takes effect: with fail_after_ equal to the data size, the
    // read after the last byte fails instead of reporting the end.
    if (s->read_ >= s->fail_after_) {
      archive_set_error(a, EIO, "Test source failed after %jd bytes",
                        static_cast<intmax_t>(s->read_));
      return STATUS_FATAL;
    }
    n = std::min(n, s->fail_after_ - s->read_);
  }
  *buffer = s->data_.data() + s->pos_;
  s->pos_ += n;
  s->read_ += n;
  return static_cast<ssize_t>(n);
}

// Moves pos_ without touching read_, so skipped bytes do not bring the failure point nearer. A
// request past the end is cut down, and the count returned says how far it really went.
int64_t memory_source::skip_cb(archive*, void* self, int64_t request) {
  auto* s = static_cast<memory_source*>(self);
  ++s->skip_calls_;
  // Must precede the cast below, where a negative request would turn into a huge unsigned number.
  if (request <= 0) return 0;
  const size_t n =
      std::min(static_cast<size_t>(request), s->data_.size() - s->pos_);
  s->pos_ += n;
  s->skipped_ += static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

// Counts the calls so that a test can check how often the source was closed.
int memory_source::close_cb(archive*, void* self) {
  ++static_cast<memory_source*>(self)->close_calls_;
  return STATUS_OK;
}

namespace {

// Bids without looking at the input, because the entry comes from the block_list and not from the
// stream.
int blocks_bid(archive_read*) { return 1; }

// Offers a single entry, then the end. The flag lives in the block_list and is not reset here, so
// a list that has been read once gives no further header.
int blocks_read_header(archive_read* a, archive_entry* entry) {
  auto* s = __archive_read_format_state<block_list>(a);
  if (s->header_done) return STATUS_EOF;
  s->header_done = true;
  archive_entry_copy_pathname(entry, "sparse");
  return STATUS_OK;
}

// Hands out one block per call, in list order and with the offset stored beside it, so gaps and
// odd orders reach the caller unchanged.
int blocks_read_data(archive_read* a, const void** buff, size_t* size,
                     int64_t* offset) {
  auto* s = __archive_read_format_state<block_list>(a);
  // The end is reported with a size of 0; *buff and *offset are left as they were.
  if (s->next == s->blocks.size()) {
    *size = 0;
    return STATUS_EOF;
  }
  // The buffer returned points into the string stored in the list, so the blocks must not change
  // while the reader is using them.
  const auto& b = s->blocks[s->next++];
  *offset = b.first;
  *buff = b.second.data();
  *size = b.second.size();
  return STATUS_OK;
}

constexpr read_format_ops block_list_ops = {.bid = blocks_bid,
                                            .read_header = blocks_read_header,
                                            .read_data = blocks_read_data};
// The same reader without a data operation; its own bid keeps the two apart
// when a test registers both.
int blocks_bid_no_data(archive_read*) { return 1; }
constexpr read_format_ops block_list_no_data_ops = {
    .bid = blocks_bid_no_data, .read_header = blocks_read_header};

}  // namespace

// The archive is given a pointer to the caller's list, which must therefore stay alive while the
// archive reads from it.
int register_block_list(archive* a, block_list* list, bool with_data) {
  return __archive_read_register_format(
      a, with_data ? &block_list_ops : &block_list_no_data_ops,
      module_state::unowned(list));
}

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // unsigned char keeps bytes from 0x80 up positive; as plain char they could shift to a negative
  // index. 0xAF gives "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// EVP_Digest sets length to the digest's real size, 32 bytes for SHA-256, so the result has 64
// digits.
std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), md, &length, EVP_sha256(), nullptr);
  return hex(std::string_view(reinterpret_cast<const char*>(md), length));
}

// Keeps the old directory as a descriptor, not a path, so the way back still works if that
// directory is renamed. The current directory belongs to the whole process, so nested objects must
// be destroyed in reverse order.
in_directory::in_directory(const std::string& dir)
    : saved_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  EXPECT_GE(saved_, 0) << std::strerror(errno);
  EXPECT_EQ(::chdir(dir.c_str()), 0) << dir << ": " << std::strerror(errno);
}

in_directory::~in_directory() {
  // The old directory could not be opened, so there is nothing to go back to.
  if (saved_ < 0) return;
  EXPECT_EQ(::fchdir(saved_), 0) << std::strerror(errno);
  ::close(saved_);
}

// Creates "work" and "outside" side by side, then enters "work", so that a test can tell whether
// something written there escaped into its sibling.
void scratch_dir_test::SetUp() {
  root_ = std::make_unique<temp_dir>();
  ASSERT_EQ(::mkdir(root_->file("outside").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root_->file("work").c_str(), 0755), 0);
  inside_ = std::make_unique<in_directory>(root_->file("work"));
  // A fixed umask makes the modes of created files independent of the user's settings: 0666
  // becomes 0644.
  saved_umask_ = ::umask(022);
}

void scratch_dir_test::TearDown() {
  ::umask(saved_umask_);
  // The order matters: the process leaves "work" before root_ deletes the tree that contains it.
  inside_.reset();
  root_.reset();
}

std::string scratch_dir_test::work(std::string_view name) const {
  return root_->file("work") + "/" + std::string(name);
}

// An empty name gives the directory itself, without the trailing slash that work would leave.
std::string scratch_dir_test::outside(std::string_view name) const {
  return root_->file("outside") + (name.empty() ? "" : "/" + std::string(name));
}

// Replaces equal lengths, so the block keeps its size. Short text leaves the rest of the field as
// it was, and text that fills the width has no terminating NUL.
void tar_put_text(std::string& block, size_t offset, size_t width,
                  std::string_view text) {
  block.replace(offset, std::min(width, text.size()), text.substr(0, width));
}

// Writes width - 1 zero-padded octal digits and a NUL: width 8 and value 0644 give "0000644" and
// the NUL. The value has to fit; the largest for width 8 is 07777777.
void tar_put_octal(std::string& block, size_t offset, size_t width,
                   uint64_t value) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(width - 1),
                static_cast<unsigned long long>(value));
  block.replace(offset, width - 1, digits, width - 1);
  block[offset + width - 1] = '\0';
}

namespace {

// Regular files carry their data; so does any other member given data (a
// hard link with a body, as some writers make).
bool has_body(const tar_member& m) { return m.type == '0' || !m.data.empty(); }

// The sum runs over the header with the checksum field itself taken as eight blanks, so these must
// be in place before the loop.
void put_checksum(std::string& b, bool signed_sum) {
  b.replace(148, 8, "        ");
  int64_t sum = 0;
  // The two sums differ just for bytes from 0x80 up: 0xE9 adds 233 unsigned but -23 signed. The
  // unsigned total is at most 512 * 255 = 130560 and fits six octal digits; the mask matters for a
  // negative signed total.
  for (unsigned char c : b) sum += signed_sum ? static_cast<signed char>(c) : c;
  char digits[16];
  // Six digits, a NUL, then the space.
  std::snprintf(digits, sizeof digits, "%06o",
                static_cast<unsigned>(sum) & 0777777u);
  b.replace(148, 6, digits, 6);
  b[154] = '\0';
  b[155] = ' ';
}

}  // namespace

std::string tar_header(const tar_member& m) {
  std::string b(512, '\0');
  // A size of 0 or more in the member is written as given, even if it disagrees with the data; a
  // negative one means derive it.
  const int64_t size =
      m.size >= 0 ? m.size
                  : (has_body(m) ? static_cast<int64_t>(m.data.size()) : 0);
  tar_put_text(b, 0, 100, m.name);
  tar_put_octal(b, 100, 8, m.mode);
  tar_put_octal(b, 108, 8, m.uid);
  tar_put_octal(b, 116, 8, m.gid);
  tar_put_octal(b, 124, 12, static_cast<uint64_t>(size));
  tar_put_octal(b, 136, 12, static_cast<uint64_t>(m.mtime));
  b[156] = m.type;
  tar_put_text(b, 157, 100, m.linkname);
  // The length is given explicitly because the text contains a NUL. The literal is split so that
  // the NUL escape does not swallow the following zeros as octal digits.
  if (m.kind == tar_dialect::ustar) {
    b.replace(257, 8,
              std::string("ustar\0"
                          "00",
                          8));
    tar_put_text(b, 345, 155, m.prefix);
  } else if (m.kind == tar_dialect::gnu) {
    // Here magic and version form one run: "ustar", two blanks and a NUL.
    b.replace(257, 8, std::string("ustar  \0", 8));
  }
  // The v7 form has none of these fields, so their bytes stay zero.
  if (m.kind != tar_dialect::v7) {
    tar_put_text(b, 265, 32, m.uname);
    tar_put_text(b, 297, 32, m.gname);
    tar_put_octal(b, 329, 8, m.devmajor);
    tar_put_octal(b, 337, 8, m.devminor);
  }
  // Runs after the fields are filled and before the checksum, so a tweaked header still has a
  // matching sum. Changes to bytes 148 to 155 are overwritten by put_checksum.
  if (m.tweak) m.tweak(b);
  put_checksum(b, m.signed_checksum);
  return b;
}

std::string tar_padded(std::string_view data) {
  std::string out(data);
  // Rounds up to whole 512-byte blocks: 0 stays 0, 1 becomes 512, 512 stays 512 and 513 becomes
  // 1024.
  out.resize((data.size() + 511) / 512 * 512, '\0');
  return out;
}

std::string tar_entry(const tar_member& m) {
  std::string out = tar_header(m);
  // The body follows the real data, not m.size, so a size set by hand changes the header alone.
  if (has_body(m)) out += tar_padded(m.data);
  return out;
}

// Two zero blocks mark the end of a tar archive.
std::string tar_end_marker() { return std::string(1024, '\0'); }

std::string tar_archive(const std::vector<tar_member>& members) {
  std::string out;
  for (const auto& m : members) out += tar_entry(m);
  return out + tar_end_marker();
}

// ---- Compression filters

ssize_t capture_sink::write_cb(archive* a, void* self, const void* p,
                               size_t n) {
  auto* s = static_cast<capture_sink*>(self);
  // Records the size offered, not the size taken, and does so for the failing call too.
  s->calls.push_back(n);
  // fail_at_call counts from 0, so 0 fails the first call and a negative value fails none.
  if (static_cast<int>(s->calls.size()) - 1 == s->fail_at_call) {
    archive_set_error(a, EIO, "Test sink failed");
    return -1;
  }
  // Taking less than offered imitates a short write; the caller has to offer the remainder again.
  // A max_per_call of 0 sets no limit.
  const size_t taken = s->max_per_call ? std::min(n, s->max_per_call) : n;
  s->data.append(static_cast<const char*>(p), taken);
  return static_cast<ssize_t>(taken);
}

compress_result compress_with(int (*setter)(archive*), const std::string& data,
                              const compress_options& o, capture_sink sink) {
  compress_result out;
  // The sink is moved into the result before open, since the archive keeps the address of out.sink
  // until it is finished.
  out.sink = std::move(sink);
  archive* a = archive_write_new();
  EXPECT_EQ(setter(a), STATUS_OK);
  if (o.options != nullptr)
    out.option_status = archive_write_set_compressor_options(a, o.options);
  EXPECT_EQ(archive_write_set_bytes_per_block(a, o.bytes_per_block), STATUS_OK);
  archive_write_set_bytes_in_last_block(a, o.bytes_in_last_block);
  // pad_uncompressed is set straight in the writer's structure, before open.
  auto* w = static_cast<archive_write*>(a);
  w->pad_uncompressed = o.pad_uncompressed ? 1 : 0;
  out.open_status = archive_write_open(a, &out.sink, nullptr,
                                       capture_sink::write_cb, nullptr);
  // If open fails, no data is sent, but the close below still runs and its status is recorded.
  if (out.open_status == STATUS_OK) {
    const char* name = archive_compression_name(a);
    out.compression = name != nullptr ? name : "";
    size_t done = 0;
    while (done < data.size()) {
      // A piece of 0 sends everything in one call. Pieces of 4 over 10 bytes give calls of 4, 4
      // and 2. Empty data makes no call and leaves write_status at its initial value.
      const size_t n =
          o.piece ? std::min(o.piece, data.size() - done) : data.size() - done;
      // Feeds the output side directly, with no entry header written and no format set, so the
      // stream holds exactly the given data.
      out.write_status = __archive_write_output(w, data.data() + done, n);
      if (out.write_status != STATUS_OK) break;
      done += n;
    }
    out.uncompressed = archive_position_uncompressed(a);
  }
  out.close_status = archive_write_close(a);
  // Read after close, because closing may still push out buffered data that belongs in the count.
  out.compressed = archive_position_compressed(a);
  const char* message = archive_error_string(a);
  // Copied before archive_write_finish frees the archive that owns the text.
  out.message = message != nullptr ? message : "";
  archive_write_finish(a);
  return out;
}

// setup registers the filters on a new reader, then the stream is opened and drained. The filter
// names, the data and the first error are collected on the way.
decompress_result decompress_through(const std::function<void(archive*)>& setup,
                                     const std::string& stream, size_t chunk,
                                     size_t fail_after) {
  decompress_result out;
  archive* a = archive_read_new();
  setup(a);
  memory_source source(stream, chunk);
  // npos means that the source never fails.
  if (fail_after != std::string::npos) source.fail_after(fail_after);
  out.open_status = source.open(a);
  auto* r = static_cast<archive_read*>(a);
  // Goes from the filter nearest the reader towards the source, joining the names with "/". It
  // also runs after a failed open, when the chain may be empty.
  for (archive_read_filter* f = r->chain_top; f != nullptr; f = f->upstream) {
    if (!out.compression.empty()) out.compression += "/";
    out.compression += f->name;
  }
  if (out.open_status == STATUS_OK) {
    for (;;) {
      ssize_t avail = 0;
      // Asks for at least one byte and takes whatever is ready. A null pointer ends the loop: a
      // negative avail is an error, anything else the end of the data.
      const void* p = __archive_read_ahead(r, 1, &avail);
      if (p == nullptr) {
        if (avail < 0) out.status = STATUS_FATAL;
        break;
      }
      out.data.append(static_cast<const char*>(p), static_cast<size_t>(avail));
      // Everything just copied is consumed; without this the next call would return the same
      // bytes.
      __archive_read_consume(r, avail);
    }
  }
  out.message = archive_error_string(a);
  // Closing clears the message; keep the first failure's.
  const int closed = archive_read_close(a);
  // An error on close counts just when reading reported none, so it cannot hide an earlier one.
  if (out.status == STATUS_OK && closed != STATUS_OK) {
    out.status = closed;
    out.message = archive_error_string(a);
  }
  archive_read_finish(a);
  return out;
}

decompress_result decompress_with(std::vector<int (*)(archive*)> kinds,
                                  const std::string& stream, size_t chunk,
                                  size_t fail_after) {
  return decompress_through(
      [&](archive* a) {
        for (auto kind : kinds) EXPECT_EQ(kind(a), STATUS_OK);
      },
      stream, chunk, fail_after);
}

// Uses two archives: one just registers the filter, which puts it in slot 0, and the other opens
// the stream with no filter registered. The bid is then called directly on the second one's input,
// so the raw bytes are judged.
int filter_bid(int (*support)(archive*), const std::string& stream) {
  archive* kinds = archive_read_new();
  EXPECT_EQ(support(kinds), STATUS_OK);
  auto* k = static_cast<archive_read*>(kinds);
  archive* plain = archive_read_new();
  memory_source source(stream);
  EXPECT_EQ(source.open(plain), STATUS_OK);
  const int bid = k->filter_kinds[0].ops->bid(
      &k->filter_kinds[0], static_cast<archive_read*>(plain)->chain_top);
  archive_read_finish(plain);
  archive_read_finish(kinds);
  return bid;
}

// The first half compresses well and the second hardly at all. For n = 101 that is 50 bytes of
// text and 51 random ones; the text loop may overshoot, and resize cuts it back.
std::string mixed_sample(size_t n, uint32_t seed) {
  std::string s;
  s.reserve(n);
  for (size_t i = 0; s.size() < n / 2; ++i)
    s += "line " + std::to_string(i) + " of some fairly repetitive text\n";
  s.resize(n / 2);
  s += random_bytes(n - s.size(), seed);
  return s;
}

// ---- Ar members.

namespace {
// Longer values are cut to the field, and shorter ones leave the blanks already there as padding.
void ar_put(std::string& h, size_t offset, size_t width, std::string_view v) {
  h.replace(offset, std::min(width, v.size()), v.substr(0, width));
}
}  // namespace

// Fields other than the size are taken as text, so a test can store values that are not numbers. A
// negative m.size means the length of the data.
std::string ar_header(const ar_member& m) {
  std::string h(60, ' ');
  const int64_t size =
      m.size >= 0 ? m.size : static_cast<int64_t>(m.data.size());
  ar_put(h, 0, 16, m.name);
  ar_put(h, 16, 12, m.mtime);
  ar_put(h, 28, 6, m.uid);
  ar_put(h, 34, 6, m.gid);
  ar_put(h, 40, 8, m.mode);
  ar_put(h, 48, 10, std::to_string(size));
  ar_put(h, 58, 2, m.fmag);
  return h;
}

std::string ar_archive(const std::vector<ar_member>& members) {
  std::string out = "!<arch>\n";
  for (const auto& m : members) {
    out += ar_header(m) + m.data;
    // Keeps the next header on an even offset: 8 bytes of magic, a 60-byte header and 3 of data
    // make 71, and the newline makes 72. The real data length decides, not m.size.
    if (m.pad && m.data.size() % 2 == 1) out += '\n';
  }
  return out;
}

// ---- Reading every entry.

read_result read_archive(std::string data, size_t chunk,
                         void (*setup)(archive*)) {
  read_result result;
  archive* a = archive_read_new();
  if (setup != nullptr)
    setup(a);
  else
    archive_read_support_format_all(a);
  memory_source src(std::move(data), chunk);
  const int opened = src.open(a);
  EXPECT_EQ(opened, STATUS_OK) << archive_error_string(a);
  // Maps a null pointer to an empty string, so an absent value and an empty one look the same in
  // the result.
  auto text = [](const char* p) { return std::string(p != nullptr ? p : ""); };
  // The bound stops a reader that never reports an end from hanging the test. Nothing is read if
  // the open failed.
  for (int guard = 0; opened == STATUS_OK && guard < 100000; ++guard) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a, &e);
    // An entry with a warning is still kept and its data read; any other status ends the list and
    // becomes end_status.
    if (r != STATUS_OK && r != STATUS_WARN) {
      result.end_status = r;
      result.end_message = archive_error_string(a);
      break;
    }
    // The values are copied out now, since the entry belongs to the archive and is reused for the
    // next header.
    read_entry re;
    re.status = r;
    if (r != STATUS_OK) re.message = archive_error_string(a);
    re.path = text(archive_entry_pathname(e));
    re.hardlink = text(archive_entry_hardlink(e));
    re.symlink = text(archive_entry_symlink(e));
    re.mode = archive_entry_mode(e);
    re.size = archive_entry_size(e);
    re.size_is_set = archive_entry_size_is_set(e) != 0;
    re.uid = archive_entry_uid(e);
    re.gid = archive_entry_gid(e);
    re.uname = text(archive_entry_uname(e));
    re.gname = text(archive_entry_gname(e));
    re.mtime = archive_entry_mtime(e);
    re.mtime_nsec = archive_entry_mtime_nsec(e);
    re.rdevmajor = archive_entry_rdevmajor(e);
    re.rdevminor = archive_entry_rdevminor(e);
    re.nlink = archive_entry_nlink(e);
    re.ino = archive_entry_ino64(e);
    re.dev = archive_entry_dev(e);
    re.fflags = text(archive_entry_fflags_text(e));
    char buf[4096];
    for (;;) {
      const ssize_t n = archive_read_data(a, buf, sizeof buf);
      // data_status is 0 after a normal end and the negative code after an error. The loop then
      // goes on to the next header in either case.
      if (n <= 0) {
        re.data_status = static_cast<int>(n);
        // A warning from the header keeps its message; the data error fills it in just when it is
        // empty.
        if (n < 0 && re.message.empty()) re.message = archive_error_string(a);
        break;
      }
      re.data.append(buf, static_cast<size_t>(n));
    }
    result.entries.push_back(std::move(re));
  }
  // Asked after the headers have been read, since the format is recognised from the input.
  result.format = archive_format(a);
  result.format_name = text(archive_format_name(a));
  archive_read_finish(a);
  return result;
}

// ---- Writing into memory.

memory_writer::memory_writer(int (*setter)(archive*), const char* options)
    : a_(archive_write_new()) {
  EXPECT_EQ(setter(a_), STATUS_OK);
  if (options != nullptr) {
    EXPECT_EQ(archive_write_set_format_options(a_, options), STATUS_OK)
        << options;
  }
  // A block size of 0 turns off blocking, so the output is not padded to a full block.
  EXPECT_EQ(archive_write_set_bytes_per_block(a_, 0), STATUS_OK);
  // The writer's own address is the callback data, so the object must stay where it is until it is
  // destroyed.
  EXPECT_EQ(archive_write_open(a_, this, nullptr, write_cb, nullptr),
            STATUS_OK);
}

// Finishing may still flush data through write_cb; out_ is alive then, as members are destroyed
// after this body.
memory_writer::~memory_writer() { archive_write_finish(a_); }

// Data is written just after a clean STATUS_OK; a warning skips it. The return value is that of
// the header, not of the data.
int memory_writer::add(archive_entry* entry, std::string_view data) {
  const int r = archive_write_header(a_, entry);
  if (r == STATUS_OK && !data.empty())
    archive_write_data(a_, data.data(), data.size());
  return r;
}

ssize_t memory_writer::write_cb(archive*, void* self, const void* buffer,
                                size_t n) {
  static_cast<memory_writer*>(self)->out_.append(
      static_cast<const char*>(buffer), n);
  return static_cast<ssize_t>(n);
}

// size is stored as given and is not tied to data passed later to memory_writer::add.
entry_ptr new_entry(const std::string& path, mode_t mode, int64_t size) {
  entry_ptr e(archive_entry_new());
  archive_entry_copy_pathname(e.get(), path.c_str());
  archive_entry_set_mode(e.get(), mode);
  archive_entry_set_size(e.get(), size);
  return e;
}

// ---- ISO 9660 images built by hand.

std::string iso_both16(uint16_t v) {
  // Stores the number twice, little-endian and then big-endian, as ISO 9660 does: 0x1234 becomes
  // 34 12 12 34.
  std::string out(4, '\0');
  out[0] = static_cast<char>(v & 0xff);
  out[1] = static_cast<char>(v >> 8);
  out[2] = out[1];
  out[3] = out[0];
  return out;
}

std::string iso_both32(uint32_t v) {
  std::string out(8, '\0');
  // Fills both halves from the outer ends inwards: 0x01020304 becomes 04 03 02 01 01 02 03 04.
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    out[7 - i] = out[i];
  }
  return out;
}

// One byte per value, with the year counted from 1900, so 2020 is stored as 120. zone counts
// quarter hours from GMT; one hour east is 4.
std::string iso_date7(int year, int month, int day, int hour, int minute,
                      int second, int zone) {
  return {static_cast<char>(year - 1900), static_cast<char>(month),
          static_cast<char>(day),         static_cast<char>(hour),
          static_cast<char>(minute),      static_cast<char>(second),
          static_cast<char>(zone)};
}

// Starts with the 33 fixed bytes, then adds the name, a pad byte if needed and the system use
// area. The total has to fit the one-byte length field, so 255 is the limit.
std::string iso_directory_record(uint32_t location, uint32_t size,
                                 uint8_t flags, std::string_view name,
                                 std::string_view system_use,
                                 std::string_view date7) {
  std::string r(33, '\0');
  r.replace(2, 8, iso_both32(location));
  r.replace(10, 8, iso_both32(size));
  const std::string date =
      date7.empty() ? iso_date7(2020, 1, 2, 3, 4, 5) : std::string(date7);
  r.replace(18, 7, date);
  r[25] = static_cast<char>(flags);
  r.replace(28, 4, iso_both16(1));
  r[32] = static_cast<char>(name.size());
  r += name;
  // Puts the system use area on an even offset: a 12-byte name ends at 45 and is padded to 46,
  // while a 1-byte name ends at 34 and needs nothing.
  if (name.size() % 2 == 0) r += '\0';
  r += system_use;
  // Filled in last, when the full length is known.
  r[0] = static_cast<char>(r.size());
  return r;
}

std::string iso_susp(std::string_view signature, std::string_view data,
                     uint8_t version) {
  std::string e(signature);
  // The length byte covers the four header bytes too, so data can hold at most 251 bytes.
  e += static_cast<char>(4 + data.size());
  e += static_cast<char>(version);
  e += data;
  return e;
}

std::string iso_susp_sp(uint8_t skip) {
  return iso_susp("SP", std::string("\xbe\xef", 2) + static_cast<char>(skip));
}

std::string iso_rr_px(uint32_t mode, uint32_t links, uint32_t uid, uint32_t gid,
                      int64_t serial) {
  std::string data =
      iso_both32(mode) + iso_both32(links) + iso_both32(uid) + iso_both32(gid);
  // A negative serial leaves out the last field, making the entry 36 bytes long instead of 44.
  if (serial >= 0) data += iso_both32(static_cast<uint32_t>(serial));
  return iso_susp("PX", data);
}

// The flags byte precedes the name, so the entry is five bytes longer than the name.
std::string iso_rr_nm(std::string_view name, uint8_t flags) {
  return iso_susp("NM",
                  std::string(1, static_cast<char>(flags)) + std::string(name));
}

std::string iso_susp_ce(uint32_t block, uint32_t offset, uint32_t size) {
  return iso_susp("CE",
                  iso_both32(block) + iso_both32(offset) + iso_both32(size));
}

// Starts with an all-zero image whose claimed size matches its real one.
iso_image::iso_image(uint32_t volume_blocks)
    : image_(static_cast<size_t>(volume_blocks) * iso_sector, '\0'),
      claimed_(volume_blocks) {}

// Just remembers the values; bytes writes them into the descriptor.
iso_image& iso_image::primary(uint32_t root_block, uint32_t root_size) {
  primary_root_ = root_block;
  primary_size_ = root_size;
  return *this;
}

// A level of 0 means no Joliet descriptor. Any other value goes into the image as the last byte of
// the escape sequence.
iso_image& iso_image::joliet(uint32_t root_block, uint32_t root_size,
                             uint8_t level) {
  joliet_root_ = root_block;
  joliet_size_ = root_size;
  joliet_level_ = level;
  return *this;
}

// Changes the size stated in the descriptors and not the image, so the two can be made to
// disagree.
iso_image& iso_image::claim_blocks(uint32_t blocks) {
  claimed_ = blocks;
  return *this;
}

// Writing past the end grows the image but leaves the claimed size alone. What is put from sector
// 16 on, where the descriptors go, is overwritten by bytes.
iso_image& iso_image::put(uint32_t block, std::string_view data,
                          size_t offset) {
  const size_t at = static_cast<size_t>(block) * iso_sector + offset;
  if (image_.size() < at + data.size()) image_.resize(at + data.size(), '\0');
  image_.replace(at, data.size(), data);
  return *this;
}

uint32_t iso_image::put_directory(uint32_t block,
                                  const std::vector<std::string>& records) {
  size_t at = 0;
  std::string area;
  for (const std::string& r : records) {
    // A record may not cross a sector boundary. With 2048-byte sectors, a 60-byte record due at
    // 2000 would end at 2060, so it moves to 2048 and the gap is filled with zeros.
    if (at % iso_sector + r.size() > iso_sector)
      at = (at / iso_sector + 1) * iso_sector;
    area.resize(at, '\0');
    area += r;
    at += r.size();
  }
  // Rounded up to whole sectors and returned, so the caller can work out the directory's size. No
  // records give 0, and nothing is written.
  const uint32_t used =
      static_cast<uint32_t>((area.size() + iso_sector - 1) / iso_sector);
  area.resize(static_cast<size_t>(used) * iso_sector, '\0');
  put(block, area);
  return used;
}

namespace {

std::string volume_descriptor(uint8_t type, uint32_t claimed, uint32_t root,
                              uint32_t root_size, uint8_t joliet_level) {
  std::string d(iso_sector, '\0');
  d[0] = static_cast<char>(type);
  d.replace(1, 5, "CD001");
  d[6] = 1;
  d.replace(80, 8, iso_both32(claimed));
  if (joliet_level != 0) {
    // The Joliet escape sequence is "%/" followed by one character; the standard's levels 1 to 3
    // use "@", "C" and "E". joliet_level is that character, not the number.
    d[88] = 0x25;
    d[89] = 0x2F;
    d[90] = static_cast<char>(joliet_level);
  }
  d.replace(120, 4, iso_both16(1));
  d.replace(124, 4, iso_both16(1));
  d.replace(128, 4, iso_both16(iso_sector));
  d.replace(140, 4, std::string("\x13\0\0\0", 4));  // type L table at 19
  d.replace(148, 4, std::string("\0\0\0\x14", 4));  // type M table at 20
  // The root directory's name is a single zero byte, so its record is 33 + 1 = 34 bytes long. Flag
  // 0x02 marks a directory.
  const std::string root_record =
      iso_directory_record(root, root_size, 0x02, std::string(1, '\0'));
  d.replace(156, root_record.size(), root_record);
  d[881] = 1;
  return d;
}

}  // namespace

// Works on a copy, so the image can be changed and rendered again. Descriptors start at sector 16:
// the primary, the Joliet one if a level was set, and the terminator right after.
std::string iso_image::bytes() const {
  std::string out = image_;
  size_t at = 16 * static_cast<size_t>(iso_sector);
  // Leaves room for all three descriptors even if the volume was created smaller.
  if (out.size() < at + 3 * iso_sector) out.resize(at + 3 * iso_sector, '\0');
  out.replace(at, iso_sector,
              volume_descriptor(1, claimed_, primary_root_, primary_size_, 0));
  at += iso_sector;
  if (joliet_level_ != 0) {
    out.replace(at, iso_sector,
                volume_descriptor(2, claimed_, joliet_root_, joliet_size_,
                                  joliet_level_));
    at += iso_sector;
  }
  std::string terminator(iso_sector, '\0');
  terminator[0] = static_cast<char>(0xff);
  terminator.replace(1, 5, "CD001");
  terminator[6] = 1;
  out.replace(at, iso_sector, terminator);
  return out;
}

std::string zisofs_body(std::string_view data, int log2_block) {
  const size_t block = size_t{1} << log2_block;
  const size_t blocks = (data.size() + block - 1) / block;
  std::string out("\x37\xE4\x53\x96\xC9\xDB\xD6\x07", 8);
  for (int i = 0; i < 4; ++i)
    out += static_cast<char>((data.size() >> (8 * i)) & 0xff);
  // The header length in units of four bytes: 4 stands for the 16 bytes written here.
  out += static_cast<char>(4);
  out += static_cast<char>(log2_block);
  out += std::string(2, '\0');
  std::vector<std::string> streams;
  for (size_t i = 0; i < blocks; ++i) {
    const std::string_view piece = data.substr(i * block, block);
    // A block of zeros is stored as an empty stream, so its two pointers are equal and it takes no
    // room.
    if (piece.find_first_not_of('\0') == std::string_view::npos) {
      streams.emplace_back();
      continue;
    }
    // compressBound gives the worst case, so the output fits; compress then sets length to the
    // size really used.
    uLongf length = compressBound(static_cast<uLong>(piece.size()));
    std::string z(length, '\0');
    compress(reinterpret_cast<Bytef*>(z.data()), &length,
             reinterpret_cast<const Bytef*>(piece.data()),
             static_cast<uLong>(piece.size()));
    z.resize(length);
    streams.push_back(std::move(z));
  }
  // The table has one pointer more than there are blocks, so each block's end is the next one's
  // start. Two blocks put the first stream at 16 + 12 = 28; streams of 100 and 0 bytes give 28,
  // 128, 128.
  uint32_t at = static_cast<uint32_t>(out.size() + 4 * (blocks + 1));
  auto pointer = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  pointer(at);
  for (const std::string& z : streams) {
    at += static_cast<uint32_t>(z.size());
    pointer(at);
  }
  for (const std::string& z : streams) out += z;
  return out;
}

// ---- Zip records.

std::string le16(uint16_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
}
std::string le32(uint32_t v) {
  // Low half first, so 0x12345678 becomes 78 56 34 12 whatever the host's byte order.
  return le16(static_cast<uint16_t>(v & 0xffff)) +
         le16(static_cast<uint16_t>(v >> 16));
}
std::string le64(uint64_t v) {
  return le32(static_cast<uint32_t>(v & 0xffffffffu)) +
         le32(static_cast<uint32_t>(v >> 32));
}

uint32_t zip_crc32(std::string_view data) {
  return static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

std::string zip_raw_deflate(std::string_view data) {
  z_stream s{};
  // Negative window bits select raw deflate without the zlib header and trailer, which is what zip
  // stores under method 8.
  EXPECT_EQ(deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound makes the buffer big enough for a single deflate call with Z_FINISH to complete.
  std::string out(deflateBound(&s, data.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// The name and extra lengths come from the strings; crc and sizes are written as set and may
// disagree with the body.
std::string zip_local_header(const zip_local_fields& f) {
  return std::string("PK\x03\x04", 4) + le16(f.version) + le16(f.flags) +
         le16(f.method) + le16(f.dos_time) + le16(f.dos_date) + le32(f.crc) +
         le32(f.packed) + le32(f.unpacked) +
         le16(static_cast<uint16_t>(f.name.size())) +
         le16(static_cast<uint16_t>(f.extra.size())) + f.name + f.extra;
}

std::string zip_extra_block(uint16_t id, std::string_view data) {
  // The length counts the data alone, without the four bytes of id and length.
  return le16(id) + le16(static_cast<uint16_t>(data.size())) +
         std::string(data);
}

// Takes 12 bytes with 32-bit sizes or 20 with 64-bit ones, plus 4 for the optional signature.
std::string zip_descriptor(uint32_t crc, uint64_t packed, uint64_t unpacked,
                           bool zip64, bool signature) {
  std::string d = signature ? std::string("PK\x07\x08", 4) : std::string();
  d += le32(crc);
  if (zip64) return d + le64(packed) + le64(unpacked);
  return d + le32(static_cast<uint32_t>(packed)) +
         le32(static_cast<uint32_t>(unpacked));
}

std::string zip_entry(const std::string& name, std::string_view data,
                      uint16_t method) {
  const std::string body =
      method == 8 ? zip_raw_deflate(data) : std::string(data);
  zip_local_fields f;
  f.method = method;
  f.crc = zip_crc32(data);
  f.packed = static_cast<uint32_t>(body.size());
  f.unpacked = static_cast<uint32_t>(data.size());
  f.name = name;
  return zip_local_header(f) + body;
}

std::string zip_end_record() {
  // A 22-byte record stating no entries and no central directory, even when local entries come
  // before it.
  return std::string("PK\x05\x06", 4) + std::string(18, '\0');
}

refilling_source::refilling_source(std::string data, size_t chunk_size)
    : data_(std::move(data)), chunk_size_(chunk_size) {}

int refilling_source::open(archive* a) {
  return archive_read_open(a, this, nullptr, read_cb, nullptr);
}

ssize_t refilling_source::read_cb(archive*, void* self, const void** buffer) {
  auto* s = static_cast<refilling_source*>(self);
  // Returns 0 at the end of the data. Unlike memory_source, a chunk size of 0 here means an
  // immediate end.
  const size_t n = std::min(s->chunk_size_, s->data_.size() - s->pos_);
  // The old contents are gone before the new ones arrive.
  s->buffer_.assign(s->chunk_size_, '\xee');
  // The buffer keeps its full size, so after a short last block the filler bytes remain behind the
  // n valid ones. A reader that kept a pointer to an earlier block sees changed contents.
  s->buffer_.replace(0, n, s->data_, s->pos_, n);
  s->pos_ += n;
  *buffer = s->buffer_.data();
  return static_cast<ssize_t>(n);
}

// ---- cpio archives.

namespace {

void put_digits(std::string* out, uint64_t value, size_t width, int base) {
  static const char digits[] = "0123456789abcdef";
  std::string field(width, '0');
  // Fills from the right and stops when the value or the field runs out. 420 in base 8 and width 6
  // gives "000644"; 0x123 in width 2 keeps "23", dropping the high digits.
  for (size_t i = width; i-- > 0 && value != 0;
       value /= static_cast<unsigned>(base))
    field[i] = digits[value % static_cast<unsigned>(base)];
  *out += field;
}

void put_word(std::string* out, uint32_t value, bool little_endian) {
  // Keeps the low 16 bits; anything above them is dropped.
  const char lo = static_cast<char>(value & 0xff);
  const char hi = static_cast<char>((value >> 8) & 0xff);
  if (little_endian) {
    *out += lo;
    *out += hi;
  } else {
    *out += hi;
    *out += lo;
  }
}

// Two 16-bit halves, the more significant first.
void put_dword(std::string* out, uint32_t value, bool little_endian) {
  // The order of the halves does not depend on the byte order: 0x12345678 becomes 34 12 78 56 in
  // little-endian words.
  put_word(out, value >> 16, little_endian);
  put_word(out, value & 0xffff, little_endian);
}

}  // namespace

std::string cpio_entry(cpio_kind kind, const cpio_member& m) {
  std::string name = m.name;
  if (m.name_has_nul) name += '\0';
  // A size given by hand changes the header alone; the bytes written and the padding below follow
  // the real name and body.
  const uint64_t namesize =
      m.namesize >= 0 ? static_cast<uint64_t>(m.namesize) : name.size();
  const uint64_t filesize =
      m.filesize >= 0 ? static_cast<uint64_t>(m.filesize) : m.body.size();
  const uint64_t mtime = static_cast<uint64_t>(m.mtime);
  std::string out;
  size_t name_pad = 0;
  size_t body_pad = 0;
  switch (kind) {
  case cpio_kind::bin_le:
  case cpio_kind::bin_be: {
    const bool le = kind == cpio_kind::bin_le;
    // An octal number stored as one binary word, while the odc form spells the same digits as six
    // characters.
    put_word(&out, 070707, le);
    put_word(&out, static_cast<uint32_t>(m.dev), le);
    put_word(&out, static_cast<uint32_t>(m.ino), le);
    put_word(&out, m.mode, le);
    put_word(&out, m.uid, le);
    put_word(&out, m.gid, le);
    put_word(&out, m.nlink, le);
    put_word(&out, static_cast<uint32_t>(m.rdev), le);
    put_dword(&out, static_cast<uint32_t>(mtime), le);
    put_word(&out, static_cast<uint32_t>(namesize), le);
    put_dword(&out, static_cast<uint32_t>(filesize), le);
    // The binary header is 13 words, 26 bytes, so the parity of the name alone decides whether the
    // body needs a pad byte.
    name_pad = name.size() % 2;
    body_pad = m.body.size() % 2;
    break;
  }
  // Header of 76 octal characters; neither name nor body is padded in this form.
  case cpio_kind::odc:
    out = "070707";
    put_digits(&out, m.dev, 6, 8);
    put_digits(&out, m.ino, 6, 8);
    put_digits(&out, m.mode, 6, 8);
    put_digits(&out, m.uid, 6, 8);
    put_digits(&out, m.gid, 6, 8);
    put_digits(&out, m.nlink, 6, 8);
    put_digits(&out, m.rdev, 6, 8);
    put_digits(&out, mtime, 11, 8);
    put_digits(&out, namesize, 6, 8);
    put_digits(&out, filesize, 11, 8);
    break;
  case cpio_kind::newc:
  case cpio_kind::crc:
    out = kind == cpio_kind::newc ? "070701" : "070702";
    // Thirteen fields of eight hex digits after the six-character magic make 110 bytes. The last
    // is the checksum, written as 0 for the crc kind as well.
    for (uint64_t v :
         {m.ino, uint64_t{m.mode}, uint64_t{m.uid}, uint64_t{m.gid},
          uint64_t{m.nlink}, mtime, filesize, uint64_t{m.devmajor},
          uint64_t{m.devminor}, uint64_t{m.rdevmajor}, uint64_t{m.rdevminor},
          namesize, uint64_t{0}})
      put_digits(&out, v, 8, 16);
    // Header and name together are brought to a multiple of four: a 3-byte name ends at 113 and
    // gets 3 zeros, a 2-byte one ends at 112 and gets none.
    name_pad = (4 - (out.size() + name.size()) % 4) % 4;
    body_pad = (4 - m.body.size() % 4) % 4;
    break;
  }
  out += name;
  out.append(name_pad, '\0');
  out += m.body;
  out.append(body_pad, '\0');
  return out;
}

std::string cpio_archive(cpio_kind kind,
                         const std::vector<cpio_member>& members,
                         bool with_trailer) {
  std::string out;
  for (const cpio_member& m : members) out += cpio_entry(kind, m);
  // The end of a cpio archive is an ordinary entry with this reserved name; leaving it out gives
  // an archive that just stops.
  if (with_trailer) {
    cpio_member trailer;
    trailer.name = "TRAILER!!!";
    trailer.mode = 0;
    out += cpio_entry(kind, trailer);
  }
  return out;
}

std::string pellam_path() { return bin_dir() + "/pellam"; }

// Compares status, stdout and stderr exactly. The checks do not abort, so later cases still run,
// and the label shows which one failed.
void expect_cli_cases(const std::string& program,
                      std::span<const cli_case> cases, const std::string& cwd) {
  for (const cli_case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    command_options opts;
    opts.cwd = cwd;
    const auto r = run_command(argv, opts);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

argv_owner::argv_owner(std::vector<std::string> words)
    : words_(std::move(words)) {
  // The pointers refer to words_, so they are taken after the move into the member. words_ must
  // not change afterwards.
  for (auto& w : words_) ptrs_.push_back(w.data());
  // C argument vectors end with a null pointer.
  ptrs_.push_back(nullptr);
}

// ---- Pax extended headers.

std::string tar_pax_record(std::string_view key, std::string_view value) {
  const size_t rest = key.size() + value.size() + 3;  // blank, "=", newline
  // The length counts its own digits, so it is searched upwards. For "path" and "a", rest is 8 and
  // 9 fits at once; for "ab", rest is 9, 10 would need 11, and 11 fits.
  size_t len = rest + 1;
  while (std::to_string(len).size() + rest != len) ++len;
  return std::to_string(len) + " " + std::string(key) + "=" +
         std::string(value) + "\n";
}

tar_member tar_pax_member(std::string records) {
  tar_member m;
  m.name = "././@PaxHeader";
  // Type x marks a pax header whose records apply to the member that follows it. As the data is
  // not empty, has_body gives it a body although it is not a regular file.
  m.type = 'x';
  m.data = std::move(records);
  return m;
}

int random_disk_options(small_random& rnd, std::span<const int> bits) {
  // The two guard options are set whatever is drawn; each further bit is added when its own draw
  // from three gives 0.
  int options = DISK_GUARD_SYMLINKS | DISK_GUARD_DOTDOT;
  for (const int bit : bits) {
    if (rnd(3) == 0) options |= bit;
  }
  return options;
}

std::string random_disk_name(small_random& rnd,
                             std::span<const char* const> elements) {
  std::string name;
  // One to three elements joined by "/", and the same one may be drawn repeatedly. elements must
  // not be empty, as its size is the range of the draw.
  const unsigned depth = 1 + rnd(3);
  for (unsigned k = 0; k < depth; ++k)
    name += (k ? "/" : "") +
            std::string(elements[rnd(static_cast<unsigned>(elements.size()))]);
  return name;
}

}  // namespace test_support
