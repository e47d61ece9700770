#include "traversal/pool.h"

#include <sched.h>
#include <tbb/global_control.h>

#include <cerrno>

#include <memory>
#include <mutex>
#include <thread>

namespace tarnwick {

namespace {

std::mutex pool_mutex;
tbb::task_arena* pool = nullptr;  // lives until the process ends

int affinity_threads() {
  // Grow the mask until it holds every CPU the kernel knows about.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) return 0;
    size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    int rc = sched_getaffinity(0, size, set);
    int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count;
    if (errno != EINVAL) return 0;
  }
  return 0;
}

}  // namespace

int available_threads() {
  int n = affinity_threads();
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return n > 0 ? n : 1;
}

void install_global_pool(int threads) {
  std::lock_guard lock(pool_mutex);
  if (pool) return;
  try {
    const int n = threads > 0 ? threads : 1;
    // Parallel work is handed to the pool while the calling thread waits
    // and watches for interrupts (see run_on_pool), so every slot goes to a
    // worker, and the scheduler may start one worker per slot (by default it
    // keeps one core for a calling thread that would work along).
    static tbb::global_control workers(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(n) + 1);
    auto arena = std::make_unique<tbb::task_arena>(n, 0);
    arena->initialize();
    pool = arena.release();
  } catch (...) {
    // Without a pool of our own, parallel work falls back to a default
    // arena; the module still loads.
  }
}

tbb::task_arena& global_pool() {
  {
    std::lock_guard lock(pool_mutex);
    if (pool) return *pool;
  }
  install_global_pool(available_threads());
  std::lock_guard lock(pool_mutex);
  if (!pool) {
    static tbb::task_arena fallback(1);
    return fallback;
  }
  return *pool;
}

int worker_thread_count() { return global_pool().max_concurrency(); }

}  // namespace tarnwick
