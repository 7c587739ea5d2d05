// stowel -c's read-ahead: worker threads that open and read the small files
// the walk has found while the main thread writes the archive, entry by
// entry, in the walk's order.
//
// Creating an archive of many small files is kernel time spent in open,
// fstat, read and close, one file after another. The walk hands each such
// file to the pool as a job; a worker opens it relative to a descriptor of
// the directory it was found in (the walk keeps moving the current
// directory), checks it is still the object the walk saw, and reads it
// whole. The writer takes the jobs back in its own order and writes what
// they hold, so the archive is the one a single thread writes.
//
// Used from the main thread only, apart from the workers' own part of a job.
#ifndef STOWEL_READ_AHEAD_H_INCLUDED
#define STOWEL_READ_AHEAD_H_INCLUDED

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "owners.h"
#include "worker_threads.h"

// A directory the walk has been in, held open (O_PATH) so that names the
// walk found there can be opened later, from any thread, wherever the
// current directory has moved since.
class walk_dir {
 public:
  // The current directory; null with errno set when it cannot be opened.
  static std::shared_ptr<walk_dir> open_current();
  explicit walk_dir(int fd) noexcept : fd_(fd) { ++live; }
  ~walk_dir();
  walk_dir(const walk_dir&) = delete;
  walk_dir& operator=(const walk_dir&) = delete;
  int fd() const { return fd_; }
  // How many are open: each holds a descriptor.
  static int live_count() { return live; }

 private:
  int fd_;
  static int live;
};

// Where an entry's contents are read from: a name relative to a directory,
// or to the current directory when there is none.
struct file_source {
  std::shared_ptr<walk_dir> dir;
  std::string name;
};

// Opens a source the way stowel opens every file it archives: read-only,
// non-blocking (a FIFO put in the file's place must not hang the run), no
// controlling terminal. -1 with errno set on failure.
int open_source(const file_source& source);

// One file to read ahead. The submitter fills in the first part; a worker
// the rest, after which `done` is set.
struct read_ahead_job {
  file_source source;
  // With `status_first`, the worker looks the name up itself (without
  // following a link) and reads the file only if that shows a regular file
  // with one link, of at most `file_limit` bytes; the rest is left to the
  // writer. Otherwise the submitter gives the walk's identity of the file
  // (ino 0: none to compare) and the bytes to read.
  bool status_first = false;
  dev_t dev = 0;
  std::uint64_t ino = 0;
  std::size_t limit = 0;  // bytes to read at most (size + 1 shows growth)

  int status_error = 0;    // errno of a failed lookup (status_first)
  struct stat status {};   // what it found (status_first)
  int open_error = 0;      // errno of a failed open
  bool replaced = false;   // not the regular file the walk saw
  std::int64_t size = 0;   // the size fstat gave
  owned_bytes data;        // what was read; null when nothing was
  std::size_t length = 0;  // bytes in data
  int read_error = 0;      // errno of a failed read after `length` bytes
  // Not read (not such a file, or over the budget): the writer reads it.
  bool left_to_writer = false;

  std::atomic<bool> done{false};
};

class read_ahead_pool {
 public:
  // Starts `threads` workers; null when none could start (the writer then
  // reads every file itself, as without a pool). What jobs hold at one time
  // stays within `budget` bytes; a file that does not fit is left to the
  // writer. `file_limit` bounds the files a status_first job reads.
  static std::unique_ptr<read_ahead_pool> start(int threads, std::size_t budget,
                                                std::size_t file_limit);
  // Lets the workers finish the job in hand, drops the rest and joins them.
  ~read_ahead_pool();
  read_ahead_pool(const read_ahead_pool&) = delete;
  read_ahead_pool& operator=(const read_ahead_pool&) = delete;
  read_ahead_pool() = default;

  // Queues a job. Jobs reach the workers in batches: a wake-up and a lock
  // for each small file would cost as much as reading it.
  void submit(read_ahead_job* job);
  static bool is_done(const read_ahead_job& job) { return job.done.load(); }
  // Returns once the job is done. A job no worker has taken yet is done
  // here, with the rest of its batch, rather than waited for.
  void wait(read_ahead_job& job);
  // Frees what a done job read and returns its bytes to the budget.
  void release(read_ahead_job& job);

 private:
  using batch = std::vector<read_ahead_job*>;
  friend class tessera_common::worker_threads;
  void work();
  void release_batch();
  void run(const batch& jobs);
  void read_file(read_ahead_job& job);

  std::mutex lock_;
  std::condition_variable work_ready_;
  std::condition_variable work_done_;
  std::deque<batch> to_do_;
  batch batch_;  // jobs not yet handed over; writer's thread only
  bool stopping_ = false;
  std::atomic<bool> waiting_{false};
  std::atomic<std::size_t> held_{0};  // bytes jobs hold
  std::size_t budget_ = 0;
  std::size_t file_limit_ = 0;
  tessera_common::worker_threads workers_;
};

#endif  // STOWEL_READ_AHEAD_H_INCLUDED
