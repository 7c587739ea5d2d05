// The read-ahead pool of stowel -c.

#include "read_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "io.h"
#include "unique_fd.h"

int walk_dir::live = 0;

std::shared_ptr<walk_dir> walk_dir::open_current() {
  const int fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_shared<walk_dir>(fd);
}

walk_dir::~walk_dir() {
  // A descriptor opened with O_PATH has nothing to flush; a failed close
  // has nothing to report.
  close(fd_);
  --live;
}

int open_source(const file_source& source) {
  return openat(source.dir ? source.dir->fd() : AT_FDCWD, source.name.c_str(),
                O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

// The worker's part of a job: the same checks the writer makes on a file
// it opens itself, then the contents up to the job's limit.
void read_ahead_pool::read_file(read_ahead_job& job) {
  if (job.status_first) {
    if (fstatat(job.source.dir->fd(), job.source.name.c_str(), &job.status,
                AT_SYMLINK_NOFOLLOW) != 0) {
      job.status_error = errno;
      return;
    }
    const struct stat& s = job.status;
    if (!S_ISREG(s.st_mode) || s.st_nlink != 1 || s.st_size <= 0 ||
        static_cast<std::uint64_t>(s.st_size) > file_limit_) {
      job.left_to_writer = true;
      return;
    }
    job.dev = s.st_dev;
    job.ino = static_cast<std::uint64_t>(s.st_ino);
    job.limit = static_cast<std::size_t>(s.st_size) + 1;
  }
  const int fd = open_source(job.source);
  if (fd < 0) {
    job.open_error = errno;
    return;
  }
  const tessera_common::unique_fd owner(fd);
  struct stat s;
  if (fstat(fd, &s) != 0 || !S_ISREG(s.st_mode) ||
      (job.ino != 0 && (s.st_dev != job.dev ||
                        static_cast<std::uint64_t>(s.st_ino) != job.ino))) {
    job.replaced = true;
    return;
  }
  job.size = s.st_size;
  if (held_.fetch_add(job.limit) + job.limit > budget_) {
    held_ -= job.limit;
    job.left_to_writer = true;
    return;
  }
  job.data.reset(static_cast<unsigned char*>(std::malloc(job.limit)));
  if (!job.data) {
    held_ -= job.limit;
    job.left_to_writer = true;
    return;
  }
  while (job.length < job.limit) {
    const ssize_t n =
        orle_read(fd, job.data.get() + job.length, job.limit - job.length);
    if (n < 0) {
      job.read_error = errno;
      return;
    }
    if (n == 0) return;
    job.length += static_cast<std::size_t>(n);
  }
}

void read_ahead_pool::release(read_ahead_job& job) {
  if (!job.data) return;
  job.data.reset();
  held_ -= job.limit;
}

std::unique_ptr<read_ahead_pool> read_ahead_pool::start(
    int threads, std::size_t budget, std::size_t file_limit) {
  auto pool = std::make_unique<read_ahead_pool>();
  pool->budget_ = budget;
  pool->file_limit_ = file_limit;
  // A thread that cannot start leaves the work to those that did.
  if (!pool->workers_.start(pool.get(), threads)) return nullptr;
  return pool;
}

read_ahead_pool::~read_ahead_pool() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  workers_.join();
}

// Jobs per batch: enough to make hand-over cheap, few enough that the
// writer seldom waits for a batch to fill.
constexpr std::size_t batch_jobs = 16;

void read_ahead_pool::run(const batch& jobs) {
  for (read_ahead_job* job : jobs) {
    read_file(*job);
    job->done.store(true);
  }
}

void read_ahead_pool::work() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    work_ready_.wait(hold, [&] { return stopping_ || !to_do_.empty(); });
    if (stopping_) return;
    const batch jobs = std::move(to_do_.front());
    to_do_.pop_front();
    hold.unlock();
    for (read_ahead_job* job : jobs) {
      read_file(*job);
      job->done.store(true);
      // Both flags are sequentially consistent: the writer sets `waiting_`
      // and then looks at `done`, the worker the other way round, so one of
      // them sees the other's store.
      if (waiting_.load()) {
        // Under the lock, the wake-up cannot fall between the writer's
        // check and its sleep.
        const std::lock_guard<std::mutex> signal(lock_);
        work_done_.notify_all();
      }
    }
    hold.lock();
  }
}

void read_ahead_pool::release_batch() {
  if (batch_.empty()) return;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    to_do_.push_back(std::move(batch_));
  }
  batch_.clear();
  work_ready_.notify_one();
}

void read_ahead_pool::submit(read_ahead_job* job) {
  batch_.push_back(job);
  if (batch_.size() >= batch_jobs) release_batch();
}

void read_ahead_pool::wait(read_ahead_job& job) {
  if (is_done(job)) return;
  if (std::find(batch_.begin(), batch_.end(), &job) != batch_.end()) {
    // Not handed over yet: cheaper to read it here than to wake a worker.
    const batch jobs = std::move(batch_);
    batch_.clear();
    run(jobs);
    return;
  }
  std::unique_lock<std::mutex> hold(lock_);
  for (auto it = to_do_.begin(); it != to_do_.end(); ++it) {
    if (std::find(it->begin(), it->end(), &job) == it->end()) continue;
    const batch jobs = std::move(*it);
    to_do_.erase(it);
    hold.unlock();
    run(jobs);
    return;
  }
  waiting_.store(true);
  work_done_.wait(hold, [&] { return is_done(job); });
  waiting_.store(false);
}
