// Internal: the disk writer's file pool. The decoding thread creates each
// regular file itself (every name-space operation and path guard stays on
// that one thread) and hands the open descriptor, the file's data and the
// metadata still to set to a few worker threads, which write, set owner,
// mode and times, and close. Results come back in the order the files were
// handed over. Private to the disk subsystem; never installed.
#ifndef TESSERA_ARCHIVE_WRITE_DISK_POOL_H_INCLUDED
#define TESSERA_ARCHIVE_WRITE_DISK_POOL_H_INCLUDED

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "archive_private.h"
#include "unique_fd.h"
#include "worker_threads.h"

namespace tessera {

// A directory descriptor held by whoever still makes files in it.
using shared_dir_fd = std::shared_ptr<const tessera_common::unique_fd>;

// One regular file, created and filled in memory by the decoding thread;
// the fields under "what finishing does" are decided there exactly as the
// single-threaded writer decides them.
struct pooled_file {
  tessera_common::unique_fd fd;
  archive_entry_ptr entry;  // handed back with the result
  std::string name;         // the restored path, for messages
  // file_size bytes, each at its offset in the file; `segments` are the
  // blocks as the caller wrote them, in order.
  std::unique_ptr<unsigned char[]> data;
  struct segment {
    int64_t offset = 0;
    size_t size = 0;
  };
  std::vector<segment> segments;
  int64_t file_size = 0;
  bool sparse = false;  // zeros become holes, a file-system block at a time
  // The file is made by the worker: `base` in the directory `dir_fd`, with
  // exactly `create_mode` (set again when the umask cuts it). The
  // descriptor is shared with the writer and the other files made there,
  // so that handing a file over costs no copy of it.
  bool create = false;
  shared_dir_fd dir_fd;
  std::string base;
  mode_t create_mode = 0;
  bool fix_create_mode = false;

  // What finishing does.
  bool set_owner = false;
  bool owner_refused = false;  // not the super-user and another owner
  bool set_mode = false;
  bool sgid_check = false;
  bool suid_check = false;
  bool suid_asked = false;
  bool restore_owner = false;  // the messages about set-ID bits
  mode_t mode = 0;
  uid_t uid = 0, user_uid = 0;
  gid_t gid = 0;
  bool set_times = false;
  struct timespec times[2] = {};

  // The result, as the single-threaded writer would have returned it.
  int status = 0;
  int error_number = 0;
  std::string message;
  bool done = false;
};

// Writes, finishes and closes `job`, setting its result.
void __archive_pooled_file_run(pooled_file& job);

class disk_pool {
 public:
  // Starts up to `threads` workers; null when not even one could start, so
  // the caller keeps working on its own thread. `budget` bounds the bytes
  // of file data waiting in memory.
  static std::unique_ptr<disk_pool> start(int threads, size_t budget);
  ~disk_pool();
  disk_pool(const disk_pool&) = delete;
  disk_pool& operator=(const disk_pool&) = delete;

  // Hands a file over; waits while the data waiting or the descriptors
  // open would pass their bounds (a file larger than the budget goes when
  // nothing else waits).
  void submit(std::unique_ptr<pooled_file> job);
  // The oldest file handed over, once its work is done; with `wait` this
  // waits for it, otherwise null when it is not done yet. Null when
  // nothing is outstanding.
  std::unique_ptr<pooled_file> take_finished(bool wait);
  bool empty() const { return outstanding_.empty(); }

  disk_pool() = default;  // for try_make_unique; use start()

 private:
  friend class tessera_common::worker_threads;
  void work();
  // Moves the files gathered since the last hand-over to the workers.
  void release_batch();

  std::mutex lock_;
  std::condition_variable work_ready_;
  std::condition_variable work_done_;
  // Batches not started yet, oldest first. A worker takes a whole batch,
  // and a batch holds the files of one directory: workers creating files
  // side by side in one directory would wait for each other on its lock.
  std::deque<std::vector<pooled_file*>> to_do_;
  // Files handed over but not yet shown to the workers: waking a worker
  // for each small file would cost more than the file. Decoding thread
  // only.
  std::vector<pooled_file*> batch_;
  size_t batch_bytes_ = 0;
  std::string batch_dir_;
  bool decoder_waiting_ = false;
  // Every file handed over and not yet taken back, in order. Only the
  // decoding thread changes the deque itself.
  std::deque<std::unique_ptr<pooled_file>> outstanding_;
  size_t bytes_waiting_ = 0;
  size_t files_open_ = 0;
  size_t budget_ = 0;
  bool stopping_ = false;
  tessera_common::worker_threads workers_;
};

}  // namespace tessera

#endif  // TESSERA_ARCHIVE_WRITE_DISK_POOL_H_INCLUDED
