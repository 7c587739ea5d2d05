// Helpers shared by the test programs: a temporary directory, running peer
// programs, whole-file I/O and in-memory read sources with chosen chunk sizes
// and injected failures.
#ifndef TESSERA_TESTS_TEST_SUPPORT_H_INCLUDED
#define TESSERA_TESTS_TEST_SUPPORT_H_INCLUDED

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

namespace tessera {
struct archive_read;
}  // namespace tessera
using tessera::archive_read;

namespace test_support {

// Owns an entry made by archive_entry_new or archive_entry_clone.
struct entry_delete {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using entry_ptr = std::unique_ptr<archive_entry, entry_delete>;

// Owns a fresh directory made with mkdtemp; removes it and everything in it
// (even entries whose permissions a test removed) when destroyed.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

// Removes `path` recursively, restoring write and search permission on
// directories first. Quiet when it does not exist.
void remove_tree(const std::string& path);

struct command_result {
  // The exit code; 128 + the signal number when the program was killed;
  // -1 when it could not be started at all.
  int exit_status = -1;
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

struct command_options {
  std::string input;             // fed to standard input, which is then closed
  std::string cwd;               // working directory; empty: the current one
  std::vector<std::string> env;  // extra NAME=VALUE entries
};

// Runs argv[0] (looked up in PATH) with the arguments as given, no shell.
command_result run_command(const std::vector<std::string>& argv,
                           const command_options& options = {});
// Runs `script` with /bin/sh -c.
command_result run_shell(const std::string& script,
                         const command_options& options = {});

// Lower-case hexadecimal of the bytes, and the SHA-256 digest of `data` in
// that form: the interop tests compare names and contents with the peers'
// dumps this way, so that any byte survives the trip through text.
std::string hex(std::string_view bytes);
std::string sha256_hex(std::string_view data);

// True when `name` is an executable file in PATH (or a path that is one).
// Interop tests GTEST_SKIP naming the peer when this is false.
bool have_program(std::string_view name);

// $TESSERA_BIN_DIR (the build directory), and the stowel program in it.
std::string bin_dir();
std::string stowel_path();

// Whole-file I/O. read_file records a test failure when the file cannot be
// read and returns what it got; try_read_file reports through its result.
std::string read_file(const std::string& path);
bool try_read_file(const std::string& path, std::string* out);
// Creates or truncates `path` with `mode`; records a failure on error.
bool write_file(const std::string& path, std::string_view data,
                mode_t mode = 0644);

// Deterministic pseudo-random bytes, for inputs that must not look like any
// format.
std::string random_bytes(size_t n, uint32_t seed = 1);

// A client source over a byte string that hands out chunks of `chunk_size`
// bytes (0: everything at once). Use it with open(), which calls
// archive_read_open2 with its own callbacks, or pass the static callbacks
// and `this` to archive_read_open yourself. It must outlive the handle's
// close. Counters let tests check how the pipeline used it.
class memory_source {
 public:
  explicit memory_source(std::string data, size_t chunk_size = 0);

  // Offer a skip callback that moves forward without reading (a seekable
  // source). Off by default: the pipeline must then read and discard.
  memory_source& with_skip(bool can_skip = true);
  // After `n` bytes have been handed out, the next read fails with EIO and
  // the message "Test source failed after %jd bytes" (the count).
  memory_source& fail_after(size_t n);

  int open(archive* a);

  static ssize_t read_cb(archive* a, void* self, const void** buffer);
  static int64_t skip_cb(archive* a, void* self, int64_t request);
  static int close_cb(archive* a, void* self);

  const std::string& data() const { return data_; }
  size_t position() const { return pos_; }     // bytes handed out or skipped
  size_t bytes_read() const { return read_; }  // bytes handed out by reads
  int64_t bytes_skipped() const { return skipped_; }
  int read_calls() const { return read_calls_; }
  int skip_calls() const { return skip_calls_; }
  int close_calls() const { return close_calls_; }

 private:
  std::string data_;
  size_t chunk_size_;
  bool can_skip_ = false;
  bool fails_ = false;
  size_t fail_after_ = 0;
  size_t pos_ = 0;
  size_t read_ = 0;
  int64_t skipped_ = 0;
  int read_calls_ = 0;
  int skip_calls_ = 0;
  int close_calls_ = 0;
};

// A memory source that fails once `n` bytes have been handed out.
class failing_source : public memory_source {
 public:
  failing_source(std::string data, size_t n, size_t chunk_size = 0)
      : memory_source(std::move(data), chunk_size) {
    fail_after(n);
  }
};

// A format reader with one entry, "sparse", whose data is `blocks`: each
// (offset, bytes) pair is handed out as one data block, in order. Register
// it with register_block_list.
struct block_list {
  std::vector<std::pair<int64_t, std::string>> blocks;
  size_t next = 0;
  bool header_done = false;
};
// Registers the block-list reader on `a` over `list` (which the caller keeps
// alive); without data it registers no data operation at all.
int register_block_list(archive* a, block_list* list, bool with_data = true);

}  // namespace test_support

#endif  // TESSERA_TESTS_TEST_SUPPORT_H_INCLUDED
