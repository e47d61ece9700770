#pragma once

#include <tbb/task_arena.h>

namespace tarnwick {

// Threads the operating system lets this process run on (its CPU affinity
// mask); 1 if it cannot tell.
int available_threads();

// Creates the process-wide worker pool with `threads` threads. A pool that
// already exists is kept.
void install_global_pool(int threads);

// The process-wide pool every parallel search runs on.
tbb::task_arena& global_pool();

// Threads of the global pool. Parallel work runs on them alone while the
// calling thread waits (and watches for interrupts).
int worker_thread_count();

}  // namespace tarnwick
