// The worker threads of the compressors that cut their stream into blocks:
// blocks go out to the workers in stream order and come back to the calling
// thread in the same order, so the output never depends on how many
// workers there are or which finishes first.
//
// Threads start with pthread_create rather than std::thread: without
// exceptions a failed std::thread start ends the process, and a failure
// here must reach the caller as a status.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "tessera.h"

#include "archive_private.h"
#include "archive_write_private.h"
#include "worker_threads.h"

using namespace tessera;

namespace {

// More workers than this rarely help a tar stream, whose producer is one
// thread reading files.
constexpr int default_max_threads = 8;

}  // namespace

void tessera::compressor_job::fail(int number, const char* text) {
  status = STATUS_FATAL;
  error_number = number;
  std::snprintf(message, sizeof message, "%s", text);
}

int tessera::__archive_compressor_parse_threads(const char* value,
                                                int* threads) {
  if (value == nullptr || value[0] == '\0') return STATUS_WARN;
  int n = 0;
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return STATUS_WARN;
    n = n * 10 + (*p - '0');
    if (n > compressor_max_threads) return STATUS_WARN;
  }
  *threads = n;
  return STATUS_OK;
}

int tessera::__archive_compressor_thread_count(int threads) {
  if (threads > 0) return threads;
  return std::clamp(tessera_common::processors_available(), 1,
                    default_max_threads);
}

struct tessera::compressor_pool::impl {
  compressor_work work = nullptr;
  const void* params = nullptr;
  compressor_emit emit = nullptr;
  void* emit_context = nullptr;
  size_t block_size = 0;
  size_t prefix_size = 0;
  size_t max_jobs = 0;

  // Every job there is; the others hold pointers into it.
  std::vector<std::unique_ptr<compressor_job>> jobs;
  std::vector<compressor_job*> idle;
  compressor_job* filling = nullptr;
  // Handed over and not yet emitted, in stream order (the calling thread's).
  std::deque<compressor_job*> in_order;

  std::mutex lock;
  std::condition_variable has_work;
  std::condition_variable has_done;
  // Guarded by `lock`.
  std::deque<compressor_job*> queue;
  std::vector<compressor_job*> done;
  bool is_stopping = false;

  std::vector<pthread_t> threads;
  // The calling thread's scratch, when there are no workers.
  module_state inline_scratch;

  static void* worker_main(void* self);
  void worker_loop();
  bool is_done(compressor_job* job);
  compressor_job* new_job();
  int emit_head(archive_write* a, bool must_wait);
  int hand_over(archive_write* a, compressor_job* job);
  int submit(archive_write* a, size_t carry);
  void stop();
};

void* tessera::compressor_pool::impl::worker_main(void* self) {
  static_cast<impl*>(self)->worker_loop();
  return nullptr;
}

void tessera::compressor_pool::impl::worker_loop() {
  module_state scratch;
  std::unique_lock<std::mutex> guard(lock);
  for (;;) {
    has_work.wait(guard, [&] { return is_stopping || !queue.empty(); });
    if (is_stopping) return;
    compressor_job* job = queue.front();
    queue.pop_front();
    guard.unlock();
    work(params, scratch, *job);
    guard.lock();
    done.push_back(job);
    has_done.notify_all();
  }
}

// Whether a worker has finished `job`; takes it off the done list if so.
bool tessera::compressor_pool::impl::is_done(compressor_job* job) {
  auto it = std::find(done.begin(), done.end(), job);
  if (it == done.end()) return false;
  done.erase(it);
  return true;
}

compressor_job* tessera::compressor_pool::impl::new_job() {
  auto job = try_make_unique<compressor_job>();
  if (!job) return nullptr;
  job->input_size = prefix_size + block_size;
  job->input = try_make_buffer(job->input_size);
  if (!job->input) return nullptr;
  compressor_job* p = job.get();
  jobs.push_back(std::move(job));
  return p;
}

// Emits the oldest block handed over if it is finished (or, with
// `must_wait`, once it is), and makes it idle.
int tessera::compressor_pool::impl::emit_head(archive_write* a,
                                              bool must_wait) {
  compressor_job* job = in_order.front();
  if (!threads.empty()) {
    std::unique_lock<std::mutex> guard(lock);
    if (must_wait)
      has_done.wait(guard, [&] { return is_done(job); });
    else if (!is_done(job))
      return STATUS_RETRY;
  }
  in_order.pop_front();
  idle.push_back(job);
  if (job->status != STATUS_OK) {
    archive_set_error(a, job->error_number, "%s", job->message);
    return STATUS_FATAL;
  }
  return emit(a, emit_context, *job);
}

int tessera::compressor_pool::impl::hand_over(archive_write* a,
                                              compressor_job* job) {
  job->status = STATUS_OK;
  in_order.push_back(job);
  if (threads.empty()) {
    work(params, inline_scratch, *job);
    return emit_head(a, true);
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    queue.push_back(job);
  }
  has_work.notify_one();
  // Whatever is ready goes out now, so the sink sees a steady stream.
  while (!in_order.empty()) {
    const int r = emit_head(a, false);
    if (r == STATUS_RETRY) break;
    if (r != STATUS_OK) return r;
  }
  return STATUS_OK;
}

void tessera::compressor_pool::impl::stop() {
  {
    std::lock_guard<std::mutex> guard(lock);
    is_stopping = true;
  }
  has_work.notify_all();
  for (pthread_t t : threads) pthread_join(t, nullptr);
  threads.clear();
}

tessera::compressor_pool::compressor_pool() = default;

tessera::compressor_pool::~compressor_pool() {
  if (impl_) impl_->stop();
}

int tessera::compressor_pool::start(archive_write* a, int workers,
                                    size_t block_size, size_t prefix_size,
                                    compressor_work work, const void* params,
                                    compressor_emit emit, void* emit_context) {
  impl_ = try_make_unique<impl>();
  if (!impl_) {
    archive_set_error(a, ENOMEM, "Can't allocate data for compression");
    return STATUS_FATAL;
  }
  impl& p = *impl_;
  p.work = work;
  p.params = params;
  p.emit = emit;
  p.emit_context = emit_context;
  p.block_size = block_size;
  p.prefix_size = prefix_size;
  p.max_jobs = 2 * static_cast<size_t>(std::max(workers, 1));
  p.jobs.reserve(p.max_jobs);
  p.idle.reserve(p.max_jobs);
  p.filling = p.new_job();
  if (p.filling == nullptr) {
    archive_set_error(a, ENOMEM, "Can't allocate data for compression buffer");
    return STATUS_FATAL;
  }
  if (workers <= 0) return STATUS_OK;

  // Signals stay with the calling thread, as before there were workers:
  // every thread starts with all of them blocked.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  p.threads.reserve(static_cast<size_t>(workers));
  int failure = 0;
  for (int i = 0; i < workers; ++i) {
    pthread_t t;
    failure = pthread_create(&t, nullptr, impl::worker_main, &p);
    if (failure != 0) break;
    p.threads.push_back(t);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Fewer workers give the same bytes, only later; none at all is a
  // failure to report.
  if (p.threads.empty()) {
    archive_set_error(a, failure, "Can't start a compression thread");
    return STATUS_FATAL;
  }
  return STATUS_OK;
}

int tessera::compressor_pool::impl::submit(archive_write* a, size_t carry) {
  impl& p = *this;
  compressor_job* full = p.filling;
  // A new block: an idle one, a new one while under the bound, else the
  // oldest once it is finished and emitted.
  compressor_job* next = nullptr;
  if (p.idle.empty() && p.jobs.size() < p.max_jobs) next = p.new_job();
  if (next == nullptr) {
    while (p.idle.empty()) {
      if (p.in_order.empty()) {
        archive_set_error(a, ENOMEM,
                          "Can't allocate data for compression buffer");
        return STATUS_FATAL;
      }
      const int r = p.emit_head(a, true);
      if (r != STATUS_OK) return r;
    }
    next = p.idle.back();
    p.idle.pop_back();
  }
  // The next block's prefix is the end of the stream so far.
  // The last `carry` bytes move on to open the next block.
  full->length -= carry;
  const size_t have = full->prefix + full->length;
  next->prefix = std::min(p.prefix_size, have);
  std::memcpy(next->input.get(), full->input.get() + have - next->prefix,
              next->prefix);
  std::memcpy(next->input.get() + next->prefix, full->input.get() + have,
              carry);
  next->length = carry;
  next->is_last = false;
  p.filling = next;
  return p.hand_over(a, full);
}

int tessera::compressor_pool::append(archive_write* a, const void* bytes,
                                     size_t length) {
  impl& p = *impl_;
  const auto* from = static_cast<const unsigned char*>(bytes);
  while (length > 0) {
    compressor_job& job = *p.filling;
    const size_t n = std::min(length, p.block_size - job.length);
    std::memcpy(job.input.get() + job.prefix + job.length, from, n);
    job.length += n;
    from += n;
    length -= n;
    if (job.length == p.block_size && p.submit(a, 0) != STATUS_OK)
      return STATUS_FATAL;
  }
  return STATUS_OK;
}

int tessera::compressor_pool::end_block(archive_write* a, size_t carry) {
  impl& p = *impl_;
  if (p.filling->length <= carry) return STATUS_OK;
  return p.submit(a, carry) == STATUS_OK ? STATUS_OK : STATUS_FATAL;
}

int tessera::compressor_pool::finish(archive_write* a) {
  impl& p = *impl_;
  compressor_job* last = p.filling;
  last->is_last = true;
  p.filling = nullptr;
  int r = p.hand_over(a, last);
  while (r == STATUS_OK && !p.in_order.empty()) r = p.emit_head(a, true);
  return r;
}
