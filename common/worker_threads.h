// Worker threads for the pools of the library and the programs, and the
// number of processors to size them by. Header-only and dependent on
// nothing but the C library and POSIX threads, like the other owners here.
//
// The threads come from pthread_create, not std::thread: built without
// exceptions, a std::thread that cannot start ends the process, while a
// pool can just as well run with the threads that did start, or none.
#ifndef TESSERA_COMMON_WORKER_THREADS_H_INCLUDED
#define TESSERA_COMMON_WORKER_THREADS_H_INCLUDED

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tessera_common {

// Threads that each run owner->work() until it returns. The owner tells
// them to stop its own way, then calls join().
class worker_threads {
 public:
  worker_threads() = default;
  worker_threads(const worker_threads&) = delete;
  worker_threads& operator=(const worker_threads&) = delete;
  ~worker_threads() { join(); }

  // Starts up to `count` threads; false when not even one started.
  template <typename Owner>
  bool start(Owner* owner, int count) {
    threads_.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int i = 0; i < count; i++) {
      pthread_t t;
      if (pthread_create(&t, nullptr, &run<Owner>, owner) != 0) break;
      threads_.push_back(t);
    }
    return !threads_.empty();
  }

  // Waits for every thread to return.
  void join() {
    for (const pthread_t t : threads_) pthread_join(t, nullptr);
    threads_.clear();
  }

 private:
  template <typename Owner>
  static void* run(void* owner) {
    static_cast<Owner*>(owner)->work();
    return nullptr;
  }

  std::vector<pthread_t> threads_;
};

// Processors this process may run on (its affinity, as taskset sets it);
// at least 1.
inline int processors_available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace tessera_common

#endif  // TESSERA_COMMON_WORKER_THREADS_H_INCLUDED
