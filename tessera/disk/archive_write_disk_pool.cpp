// The disk writer's file pool: worker threads that write the data of
// regular files the decoding thread has created, set their owner, mode and
// times and close them, with the same calls, checks and messages as the
// single-threaded writer makes for such a file.
#include "archive_write_disk_pool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "tessera.h"

using namespace tessera;

namespace {

// Descriptors a pool may hold open at once, whatever the budget allows:
// the default limit of open files is 1024.
constexpr size_t max_files_open = 256;
// Files and bytes gathered before the workers are woken for them.
constexpr size_t batch_files = 64;
constexpr size_t batch_bytes = size_t{1} << 20;

// Records a message as archive_set_error does: the last one set is the one
// the entry reports.
[[gnu::format(printf, 3, 4)]] void set_error(pooled_file& job, int error_number,
                                             const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  job.error_number = error_number;
  job.message.assign(text);
}

ssize_t write_at(int fd, const unsigned char* buf, size_t size, int64_t at) {
  for (;;) {
    const ssize_t w = pwrite(fd, buf, size, at);
    if (w >= 0 || errno != EINTR) return w;
  }
}

// The blocks as write_data_block writes them: with `sparse` the zeros are
// passed over and nothing crosses a file-system block. Returns where the
// last write ended.
int write_segments(pooled_file& job, int64_t* last_offset) {
  int64_t granularity = 0;
  if (job.sparse) {
    struct stat st;
    if (fstat(job.fd.get(), &st) != 0) {
      set_error(job, errno, "Couldn't stat file");
      return STATUS_WARN;
    }
    granularity = st.st_blksize;
  }
  for (const auto& seg : job.segments) {
    const unsigned char* buf = job.data.get() + seg.offset;
    int64_t offset = seg.offset;
    size_t size = seg.size;
    while (size > 0) {
      size_t to_write = size;
      if (granularity > 0) {
        const unsigned char* p = buf;
        const unsigned char* end = buf + size;
        while (p < end && *p == 0) ++p;
        offset += p - buf;
        size -= static_cast<size_t>(p - buf);
        buf = p;
        if (size == 0) break;
        const int64_t block_end = (offset / granularity + 1) * granularity;
        to_write =
            std::min<size_t>(size, static_cast<size_t>(block_end - offset));
      }
      const ssize_t w = write_at(job.fd.get(), buf, to_write, offset);
      if (w < 0) {
        set_error(job, errno, "Write failed");
        return STATUS_WARN;
      }
      buf += w;
      size -= static_cast<size_t>(w);
      offset += w;
      *last_offset = offset;
    }
  }
  return STATUS_OK;
}

// The file's length as the entry gives it, even when its end is a hole.
int restore_size(pooled_file& job, int64_t last_offset) {
  if (last_offset == job.file_size) return STATUS_OK;
  const int fd = job.fd.get();
  if (ftruncate(fd, job.file_size) != 0 && job.file_size == 0) {
    set_error(job, errno, "File size could not be restored");
    return STATUS_FAILED;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size < job.file_size) {
    // The file system would not extend the file: write its last byte.
    static constexpr unsigned char zero = 0;
    if (write_at(fd, &zero, 1, job.file_size - 1) != 1) {
      set_error(job, errno, "Write to restore size failed");
      return STATUS_FATAL;
    }
  }
  return STATUS_OK;
}

int restore_owner(pooled_file& job) {
  if (job.owner_refused) {
    set_error(job, EPERM, "Can't set UID=%d", static_cast<int>(job.uid));
    return STATUS_WARN;
  }
  if (fchown(job.fd.get(), job.uid, job.gid) == 0) {
    job.sgid_check = false;
    job.suid_check = false;
    return STATUS_OK;
  }
  set_error(job, errno, "Can't set user=%d/group=%d for %s",
            static_cast<int>(job.uid), static_cast<int>(job.gid),
            job.name.c_str());
  return STATUS_WARN;
}

int restore_mode(pooled_file& job) {
  int ret = STATUS_OK;
  mode_t mode = job.mode & 07777;
  if (job.sgid_check) {
    struct stat st;
    if (fstat(job.fd.get(), &st) != 0) {
      set_error(job, errno, "Couldn't stat file");
      return STATUS_WARN;
    }
    if (st.st_gid != job.gid) {
      mode &= ~static_cast<mode_t>(S_ISGID);
      if (job.restore_owner) {
        set_error(job, ERR_GENERIC, "Can't restore SGID bit");
        ret = STATUS_WARN;
      }
    }
    if (st.st_uid != job.uid && job.suid_asked) {
      mode &= ~static_cast<mode_t>(S_ISUID);
      if (job.restore_owner) {
        set_error(job, ERR_GENERIC, "Can't restore SUID bit");
        ret = STATUS_WARN;
      }
    }
  } else if (job.suid_check && job.user_uid != job.uid) {
    mode &= ~static_cast<mode_t>(S_ISUID);
    if (job.restore_owner) {
      set_error(job, ERR_GENERIC, "Can't make file SUID");
      ret = STATUS_WARN;
    }
  }
  if (fchmod(job.fd.get(), mode) != 0) {
    set_error(job, errno, "Can't set permissions to 0%o",
              static_cast<unsigned>(mode));
    ret = STATUS_WARN;
  }
  return ret;
}

int restore_times(pooled_file& job) {
  if (futimens(job.fd.get(), job.times) == 0) return STATUS_OK;
  set_error(job, errno, "Can't update time for %s", job.name.c_str());
  return STATUS_WARN;
}

}  // namespace

void tessera::__archive_pooled_file_run(pooled_file& job) {
  if (job.create) {
    job.fd.reset(
        openat(job.dir_fd->get(), job.base.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC,
               job.create_mode));
    job.dir_fd.reset();
    if (!job.fd) {
      set_error(job, errno, "Can't create '%s'", job.name.c_str());
      job.status = STATUS_FAILED;
      job.data.reset();
      return;
    }
    if (job.fix_create_mode) (void)fchmod(job.fd.get(), job.create_mode);
  }
  int64_t last_offset = 0;
  // A failed write ends the data, as it ends the caller's copy; finishing
  // still runs, and the write's message is the entry's.
  const int written = write_segments(job, &last_offset);
  const std::string write_message = job.message;
  const int write_errno = job.error_number;
  job.data.reset();
  job.segments.clear();
  int ret = restore_size(job, last_offset);
  if (ret == STATUS_OK) {
    if (job.set_owner) ret = std::min(ret, restore_owner(job));
    if (job.set_mode) ret = std::min(ret, restore_mode(job));
    if (job.set_times) ret = std::min(ret, restore_times(job));
  }
  job.fd.reset();
  if (written != STATUS_OK) {
    job.message = write_message;
    job.error_number = write_errno;
  }
  job.status = std::min(written, ret);
}

std::unique_ptr<disk_pool> disk_pool::start(int threads, size_t budget) {
  auto pool = try_make_unique<disk_pool>();
  if (!pool) return nullptr;
  pool->budget_ = budget;
  // A thread that cannot start leaves the work to those that did.
  if (!pool->workers_.start(pool.get(), threads)) return nullptr;
  return pool;
}

disk_pool::~disk_pool() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  workers_.join();
}

void disk_pool::work() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    work_ready_.wait(hold, [&] { return stopping_ || !to_do_.empty(); });
    if (to_do_.empty()) return;  // stopping, and nothing is left
    const std::vector<pooled_file*> batch = std::move(to_do_.front());
    to_do_.pop_front();
    for (pooled_file* job : batch) {
      hold.unlock();
      const size_t bytes = static_cast<size_t>(job->file_size);
      __archive_pooled_file_run(*job);
      hold.lock();
      bytes_waiting_ -= bytes;
      files_open_--;
      job->done = true;
      if (decoder_waiting_) work_done_.notify_all();
    }
  }
}

void disk_pool::release_batch() {
  if (batch_.empty()) return;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    to_do_.push_back(std::move(batch_));
  }
  batch_.clear();
  batch_bytes_ = 0;
  work_ready_.notify_one();
}

void disk_pool::submit(std::unique_ptr<pooled_file> job) {
  const size_t bytes = static_cast<size_t>(job->file_size);
  pooled_file* p = job.get();
  const std::string_view name = p->name;
  const std::string_view dir = name.substr(0, name.rfind('/') + 1);
  if (dir != batch_dir_) {
    release_batch();
    batch_dir_.assign(dir);
  }
  outstanding_.push_back(std::move(job));
  std::unique_lock<std::mutex> hold(lock_);
  const auto has_room = [&] {
    return files_open_ < max_files_open &&
           (bytes_waiting_ == 0 || bytes_waiting_ + bytes <= budget_);
  };
  if (!has_room()) {
    // What waits unreleased must reach the workers, or no room is made.
    hold.unlock();
    release_batch();
    hold.lock();
    decoder_waiting_ = true;
    work_done_.wait(hold, has_room);
    decoder_waiting_ = false;
  }
  bytes_waiting_ += bytes;
  files_open_++;
  hold.unlock();
  batch_.push_back(p);
  batch_bytes_ += bytes;
  if (batch_.size() >= batch_files || batch_bytes_ >= batch_bytes)
    release_batch();
}

std::unique_ptr<pooled_file> disk_pool::take_finished(bool wait) {
  if (outstanding_.empty()) return nullptr;
  pooled_file* front = outstanding_.front().get();
  if (wait) release_batch();
  {
    std::unique_lock<std::mutex> hold(lock_);
    if (!front->done && !wait) return nullptr;
    decoder_waiting_ = true;
    work_done_.wait(hold, [&] { return front->done; });
    decoder_waiting_ = false;
  }
  std::unique_ptr<pooled_file> job = std::move(outstanding_.front());
  outstanding_.pop_front();
  return job;
}
