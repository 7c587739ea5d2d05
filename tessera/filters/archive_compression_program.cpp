// External program filters, both directions: an outside command that reads
// its standard input and writes its standard output serves as a
// decompressor or a compressor. It runs as a child process joined by two
// pipes; both ends are non-blocking and driven from this one thread, which
// waits on both at once whenever neither can move, so a child that fills
// one pipe while the other is full cannot deadlock us. The process, pipe
// and signal calls live here and nowhere else among the filters.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "tessera.h"

#include "archive_private.h"
#include "archive_read_private.h"
#include "archive_string.h"
#include "archive_write_private.h"

extern char** environ;

using namespace tessera;

namespace {

constexpr size_t program_out_block_size = 64 * 1024;

// ---- The child process.

void close_fd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

void set_blocking(int fd, bool is_blocking) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return;
  ::fcntl(fd, F_SETFL, is_blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// Keeps a new pipe end clear of descriptors 0 to 2, so that putting the
// child's ends on its standard input and output cannot clobber another.
bool move_above_stdio(int* fd) {
  if (*fd > STDERR_FILENO) return true;
  const int moved = ::fcntl(*fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(*fd);
  *fd = moved;
  return moved >= 0;
}

struct spawn_attributes {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool has_attr = false;
  bool has_actions = false;
  ~spawn_attributes() {
    if (has_attr) posix_spawnattr_destroy(&attr);
    if (has_actions) posix_spawn_file_actions_destroy(&actions);
  }
};

// Starts `command` (one program name looked up in PATH, its only argument
// itself: no shell, no word splitting) with its standard input and output
// on two new pipes. Returns the child's id with the parent's ends, both
// non-blocking, in *child_stdin and *child_stdout; -1 with *error set when
// the pipes cannot be made or the program cannot be started.
pid_t create_child(const char* command, int* child_stdin, int* child_stdout,
                   int* error) {
  int to_child[2] = {-1, -1};
  int from_child[2] = {-1, -1};
  auto fail = [&](int e) {
    for (int* fd : {&to_child[0], &to_child[1], &from_child[0], &from_child[1]})
      close_fd(fd);
    *error = e;
    return pid_t{-1};
  };
  if (::pipe2(to_child, O_CLOEXEC) != 0) return fail(errno);
  if (::pipe2(from_child, O_CLOEXEC) != 0) return fail(errno);
  for (int* fd : {&to_child[0], &to_child[1], &from_child[0], &from_child[1]})
    if (!move_above_stdio(fd)) return fail(errno);

  // posix_spawnp forks the light way (the child shares memory until exec)
  // and, unlike a bare fork, reports a program that cannot be run.
  spawn_attributes s;
  if (posix_spawn_file_actions_init(&s.actions) != 0) return fail(ENOMEM);
  s.has_actions = true;
  if (posix_spawnattr_init(&s.attr) != 0) return fail(ENOMEM);
  s.has_attr = true;
  // The dup2 copies lose close-on-exec; every other pipe end closes at exec.
  int r =
      posix_spawn_file_actions_adddup2(&s.actions, to_child[0], STDIN_FILENO);
  if (r == 0)
    r = posix_spawn_file_actions_adddup2(&s.actions, from_child[1],
                                         STDOUT_FILENO);
  // A child that stops reading early must be able to die of SIGPIPE even
  // when the caller ignores it.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (r == 0) r = posix_spawnattr_setsigdefault(&s.attr, &defaults);
  if (r == 0) r = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF);
  if (r != 0) return fail(r);

  char* argv[] = {const_cast<char*>(command), nullptr};
  pid_t pid = -1;
  r = posix_spawnp(&pid, command, &s.actions, &s.attr, argv, environ);
  if (r != 0) return fail(r);
  close_fd(&to_child[0]);
  close_fd(&from_child[1]);
  *child_stdin = to_child[1];
  *child_stdout = from_child[0];
  set_blocking(*child_stdin, false);
  set_blocking(*child_stdout, false);
  return pid;
}

// Waits until `in` (when open) can be written or `out` (when open) read.
void check_child(int in, int out) {
  pollfd fds[2];
  nfds_t n = 0;
  if (in >= 0) fds[n++] = pollfd{in, POLLOUT, 0};
  if (out >= 0) fds[n++] = pollfd{out, POLLIN, 0};
  if (n == 0) return;
  while (::poll(fds, n, -1) < 0 && errno == EINTR) {
  }
}

ssize_t read_retrying(int fd, void* buffer, size_t n) {
  ssize_t r;
  do {
    r = ::read(fd, buffer, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Writes to the child without letting a child that has gone away kill the
// whole program with SIGPIPE: the signal is held for the call and a
// SIGPIPE it caused is taken back, so the write reports EPIPE instead.
ssize_t write_to_child(int fd, const void* buffer, size_t n) {
  sigset_t pipe_only, old, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t r;
  do {
    r = ::write(fd, buffer, n);
  } while (r < 0 && errno == EINTR);
  const int saved = errno;
  if (r < 0 && saved == EPIPE && !was_pending) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return r;
}

// The handle keeps a stage's name and the compression description as plain
// pointers, also after close; the texts made from commands live as long as
// the process, one copy per distinct command.
const char* program_description(std::string_view command) {
  static std::mutex lock;
  static std::set<std::string, std::less<>> texts;
  const std::lock_guard<std::mutex> guard(lock);
  std::string text = "Program: ";
  text += command;
  return texts.insert(std::move(text)).first->c_str();
}

void report_start_failure(archive* a, const char* command, int error) {
  archive_set_error(a, ERR_MISUSE,
                    "Can't initialise filter: the program \"%s\" could not "
                    "be started (%s); it is run as one program name, "
                    "without a shell",
                    command, std::strerror(error));
}

// ---- Reading.

struct program_kind {
  archive_string command;
  archive_string signature;
  bool has_signature = false;
  bool used_once = false;
};

struct program_read_state {
  const char* description = nullptr;
  pid_t child_pid = -1;
  bool is_stopped = false;
  int wait_status = 0;
  pid_t waited = 0;         // the wait's result, -1 when it failed
  bool has_failed = false;  // reported on the read after the last good bytes
  int child_stdin = -1;
  int child_stdout = -1;
  std::unique_ptr<unsigned char[]> out_block;
  size_t out_block_size = 0;

  program_read_state() = default;
  program_read_state(const program_read_state&) = delete;
  program_read_state& operator=(const program_read_state&) = delete;
  ~program_read_state() {
    close_fd(&child_stdin);
    close_fd(&child_stdout);
    if (child_pid > 0 && !is_stopped) {
      int status;
      while (::waitpid(child_pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
};

// Records how the child ended, when that was a failure; STATUS_WARN then.
int report_stop(archive_read_filter* self, const program_read_state& s) {
  if (s.waited < 0) {
    archive_set_error(self->archive, ERR_GENERIC, "Child process exited badly");
    return STATUS_WARN;
  }
  if (WIFSIGNALED(s.wait_status)) {
    // A child we stopped reading from dies of SIGPIPE: that is no failure.
    if (WTERMSIG(s.wait_status) == SIGPIPE) return STATUS_OK;
    archive_set_error(self->archive, ERR_GENERIC,
                      "Child process exited with signal %d",
                      WTERMSIG(s.wait_status));
    return STATUS_WARN;
  }
  if (WIFEXITED(s.wait_status) && WEXITSTATUS(s.wait_status) != 0) {
    archive_set_error(self->archive, ERR_GENERIC,
                      "Child process exited with status %d",
                      WEXITSTATUS(s.wait_status));
    return STATUS_WARN;
  }
  return STATUS_OK;
}

// Closes both pipes and waits for the child; judges how it ended.
int stop_child(archive_read_filter* self, program_read_state& s) {
  if (s.is_stopped) return report_stop(self, s);
  s.is_stopped = true;
  close_fd(&s.child_stdin);
  close_fd(&s.child_stdout);
  do {
    s.waited = ::waitpid(s.child_pid, &s.wait_status, 0);
  } while (s.waited < 0 && errno == EINTR);
  return report_stop(self, s);
}

void close_child_input(program_read_state& s) {
  close_fd(&s.child_stdin);
  set_blocking(s.child_stdout, true);  // nothing else to wait for now
}

// Up to `n` bytes of the child's output, feeding it from upstream whenever
// it has nothing to say. 0 at the end of its output, negative on failure.
ssize_t child_read(archive_read_filter* self, program_read_state& s,
                   unsigned char* buffer, size_t n) {
  for (;;) {
    const ssize_t r = read_retrying(s.child_stdout, buffer, n);
    if (r > 0) return r;
    if (r == 0 || errno == EPIPE) {
      return stop_child(self, s) == STATUS_OK ? 0 : STATUS_FATAL;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      archive_set_error(self->archive, errno, "Can't read from filter");
      return STATUS_FATAL;
    }
    if (s.child_stdin >= 0) {
      ssize_t avail = 0;
      const void* p = __archive_read_filter_ahead(self->upstream, 1, &avail);
      if (p == nullptr) {
        if (avail < 0) return STATUS_FATAL;
        close_child_input(s);
        continue;
      }
      const ssize_t w =
          write_to_child(s.child_stdin, p, static_cast<size_t>(avail));
      if (w > 0) {
        __archive_read_filter_consume(self->upstream, w);
        continue;
      }
      if (w == 0 || errno == EPIPE) {
        // The child takes no more input; its output may still come.
        close_child_input(s);
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        archive_set_error(self->archive, errno, "Can't write to filter");
        close_child_input(s);
        return STATUS_FATAL;
      }
    }
    check_child(s.child_stdin, s.child_stdout);
  }
}

ssize_t program_filter_read(archive_read_filter* self, const void** buff) {
  auto& s = *self->state.as<program_read_state>();
  if (s.has_failed) {
    if (s.is_stopped) report_stop(self, s);
    return STATUS_FATAL;
  }
  size_t used = 0;
  while (used < s.out_block_size && s.child_stdout >= 0) {
    const ssize_t r =
        child_read(self, s, s.out_block.get() + used, s.out_block_size - used);
    if (r < 0) {
      // Hand out what came before the failure; the next read reports it.
      s.has_failed = true;
      if (used > 0) break;
      return STATUS_FATAL;
    }
    if (r == 0) break;
    used += static_cast<size_t>(r);
  }
  if (used == 0) {
    *buff = nullptr;
    return 0;
  }
  *buff = s.out_block.get();
  return static_cast<ssize_t>(used);
}

int program_filter_close(archive_read_filter* self) {
  auto* s = self->state.as<program_read_state>();
  return s != nullptr && s->child_pid > 0 ? stop_child(self, *s) : STATUS_OK;
}

constexpr read_filter_ops program_stage_ops = {.read = program_filter_read,
                                               .close = program_filter_close};

int program_bidder_bid(archive_read_filter_bidder* kind,
                       archive_read_filter* upstream) {
  auto* k = kind->context.as<program_kind>();
  if (k->has_signature) {
    const size_t length = k->signature.used;
    const void* p = __archive_read_filter_ahead(upstream, length, nullptr);
    if (p == nullptr || std::memcmp(p, k->signature.bytes, length) != 0)
      return 0;
    return length > INT_MAX / 8 ? INT_MAX : static_cast<int>(length * 8);
  }
  // Without a signature the program decodes once, as the outermost stage.
  if (k->used_once) return 0;
  k->used_once = true;
  return INT_MAX;
}

int program_bidder_init(archive_read_filter* self) {
  const auto* k = self->bidder->context.as<program_kind>();
  auto state = try_make_unique<program_read_state>();
  if (state) state->out_block = try_make_buffer(program_out_block_size);
  if (!state || !state->out_block) {
    archive_set_error(self->archive, ENOMEM, "Can't allocate input data");
    return STATUS_FATAL;
  }
  state->out_block_size = program_out_block_size;
  state->description = program_description(k->command.view());
  self->name = state->description;
  self->code = COMP_PROGRAM;
  int error = 0;
  state->child_pid = create_child(k->command.c_str(), &state->child_stdin,
                                  &state->child_stdout, &error);
  if (state->child_pid < 0) {
    report_start_failure(self->archive, k->command.c_str(), error);
    return STATUS_FATAL;
  }
  self->state = std::move(state);
  self->ops = &program_stage_ops;
  return STATUS_OK;
}

int program_bidder_release(archive_read_filter_bidder*) { return STATUS_OK; }

constexpr read_filter_kind_ops program_kind_ops = {
    .name = "program",
    .code = COMP_PROGRAM,
    .bid = program_bidder_bid,
    .init = program_bidder_init,
    .release = program_bidder_release,
};

// ---- Writing.

struct program_write_config {
  archive_string command;
};

struct program_write_state {
  pid_t child_pid = -1;
  bool is_reaped = false;
  int child_stdin = -1;
  int child_stdout = -1;
  std::unique_ptr<unsigned char[]> out_buffer;
  size_t out_buffer_size = 0;
  size_t out_used = 0;  // received from the child, not yet taken by the sink
  bool has_sink_failed = false;  // the sink's own message then stands

  program_write_state() = default;
  program_write_state(const program_write_state&) = delete;
  program_write_state& operator=(const program_write_state&) = delete;
  ~program_write_state() {
    close_fd(&child_stdin);
    close_fd(&child_stdout);
    if (child_pid > 0 && !is_reaped) {
      int status;
      while (::waitpid(child_pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
};

program_write_state* write_state_of(archive_write* a) {
  return __archive_write_compressor_state<program_write_state>(a);
}

// Hands what the child produced to the sink; the rest moves to the front.
int drain_to_sink(archive_write* a, program_write_state& s) {
  if (s.out_used == 0) return STATUS_OK;
  const ssize_t r =
      __archive_write_sink_once(a, s.out_buffer.get(), s.out_used);
  if (r < 0) {
    s.has_sink_failed = true;
    return STATUS_FATAL;
  }
  s.out_used -= static_cast<size_t>(r);
  std::memmove(s.out_buffer.get(), s.out_buffer.get() + r, s.out_used);
  return STATUS_OK;
}

// Gives the child up to `n` bytes, collecting its output whenever it would
// block. The count it took, 0 when it closed its input, -1 on failure.
ssize_t child_write(archive_write* a, program_write_state& s,
                    const unsigned char* buffer, size_t n) {
  if (s.child_stdin < 0 || n == 0) return -1;
  for (;;) {
    const ssize_t w = write_to_child(s.child_stdin, buffer, n);
    if (w > 0) return w;
    if (w == 0) {
      close_fd(&s.child_stdin);
      set_blocking(s.child_stdout, true);
      return 0;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (s.child_stdout < 0) {
      set_blocking(s.child_stdin, true);
      continue;
    }
    // Make room first: a read into a full buffer would look like the end.
    if (s.out_used == s.out_buffer_size && drain_to_sink(a, s) != STATUS_OK)
      return -1;
    const ssize_t r =
        read_retrying(s.child_stdout, s.out_buffer.get() + s.out_used,
                      s.out_buffer_size - s.out_used);
    if (r == 0 || (r < 0 && errno == EPIPE)) {
      close_fd(&s.child_stdout);
      set_blocking(s.child_stdin, true);
      continue;
    }
    if (r > 0) {
      s.out_used += static_cast<size_t>(r);
      if (drain_to_sink(a, s) != STATUS_OK) return -1;
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    check_child(s.child_stdin, s.child_stdout);
  }
}

int archive_compressor_program_write(archive_write* a, const void* buffer,
                                     size_t length) {
  if (a->sink_write == nullptr) return __archive_write_no_sink(a);
  program_write_state& s = *write_state_of(a);
  const auto* p = static_cast<const unsigned char*>(buffer);
  size_t left = length;
  while (left > 0) {
    const ssize_t w = child_write(a, s, p, left);
    if (w <= 0) {
      if (!s.has_sink_failed)
        archive_set_error(a, EIO, "Can't write to filter");
      return STATUS_FATAL;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  a->data_offset += static_cast<int64_t>(length);
  return STATUS_OK;
}

int archive_compressor_program_close(archive_write* a) {
  program_write_state& s = *write_state_of(a);
  int ret = STATUS_OK;
  if (a->sink_write == nullptr) ret = __archive_write_no_sink(a);
  close_fd(&s.child_stdin);
  set_blocking(s.child_stdout, true);
  while (ret == STATUS_OK && s.child_stdout >= 0) {
    if (s.out_used == s.out_buffer_size && drain_to_sink(a, s) != STATUS_OK) {
      ret = STATUS_FATAL;
      break;
    }
    const ssize_t r =
        read_retrying(s.child_stdout, s.out_buffer.get() + s.out_used,
                      s.out_buffer_size - s.out_used);
    if (r == 0 || (r < 0 && errno == EPIPE)) break;
    if (r < 0) {
      archive_set_error(a, errno, "Read from filter failed unexpectedly.");
      ret = STATUS_FATAL;
      break;
    }
    s.out_used += static_cast<size_t>(r);
    if (drain_to_sink(a, s) != STATUS_OK) ret = STATUS_FATAL;
  }
  while (ret == STATUS_OK && s.out_used > 0)
    if (drain_to_sink(a, s) != STATUS_OK) ret = STATUS_FATAL;
  close_fd(&s.child_stdout);
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(s.child_pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  s.is_reaped = true;
  if (waited < 0 || status != 0) {
    archive_set_error(a, EIO, "Filter exited with failure.");
    ret = STATUS_FATAL;
  }
  return ret;
}

int archive_compressor_program_open(archive_write* a) {
  if (a->sink_open != nullptr) {
    const int r = a->sink_open(a, a->sink_data);
    if (r != STATUS_OK) return r;
  }
  const auto* config =
      __archive_write_compressor_config<program_write_config>(a);
  auto state = try_make_unique<program_write_state>();
  if (!state) {
    archive_set_error(a, ENOMEM, "Can't allocate data for compression");
    return STATUS_FATAL;
  }
  a->compression_id = COMP_PROGRAM;
  a->compression_description = program_description(config->command.view());
  state->out_buffer_size = a->bytes_per_block > 0
                               ? static_cast<size_t>(a->bytes_per_block)
                               : program_out_block_size;
  state->out_buffer = try_make_buffer(state->out_buffer_size);
  if (!state->out_buffer) {
    archive_set_error(a, ENOMEM, "Can't allocate data for compression buffer");
    return STATUS_FATAL;
  }
  int error = 0;
  state->child_pid = create_child(config->command.c_str(), &state->child_stdin,
                                  &state->child_stdout, &error);
  if (state->child_pid < 0) {
    report_start_failure(a, config->command.c_str(), error);
    return STATUS_FATAL;
  }
  a->compressor_state = std::move(state);
  return STATUS_OK;
}

constexpr write_compressor_ops program_ops = {
    .name = "program",
    .open = archive_compressor_program_open,
    .write = archive_compressor_program_write,
    .close = archive_compressor_program_close,
};

}  // namespace

int archive_read_support_compression_program(struct archive* a,
                                             const char* command) {
  return archive_read_support_compression_program_signature(a, command, nullptr,
                                                            0);
}

int archive_read_support_compression_program_signature(struct archive* a,
                                                       const char* command,
                                                       const void* signature,
                                                       size_t length) {
  if (command == nullptr || command[0] == '\0') {
    archive_set_error(a, ERR_MISUSE, "No program given to filter through");
    return STATUS_FATAL;
  }
  auto kind = try_make_unique<program_kind>();
  if (!kind || archive_strcat(&kind->command, command) == nullptr ||
      (signature != nullptr && length > 0 &&
       __archive_string_append(&kind->signature,
                               static_cast<const char*>(signature),
                               length) == nullptr)) {
    archive_set_error(a, ENOMEM, "Can't allocate input data");
    return STATUS_FATAL;
  }
  kind->has_signature = signature != nullptr && length > 0;
  return __archive_read_register_filter(a, &program_kind_ops, std::move(kind));
}

int archive_write_set_compression_program(struct archive* handle,
                                          const char* command) {
  __archive_check_magic(handle, MAGIC_WRITE, STATE_NEW,
                        "archive_write_set_compression_program");
  auto* a = static_cast<archive_write*>(handle);
  if (command == nullptr || command[0] == '\0') {
    archive_set_error(a, ERR_MISUSE, "No program given to filter through");
    return STATUS_FATAL;
  }
  auto config = try_make_unique<program_write_config>();
  if (!config || archive_strcat(&config->command, command) == nullptr) {
    archive_set_error(a, ENOMEM, "Out of memory");
    return STATUS_FATAL;
  }
  __archive_write_install_compressor(a, &program_ops, std::move(config));
  a->compression_id = COMP_PROGRAM;
  a->compression_description = program_description(command);
  return STATUS_OK;
}
