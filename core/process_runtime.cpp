// core/process_runtime.cpp: the io threads and the blocking pool, built once per process.
#include "core/process_runtime.hpp"
#include "core/limits.hpp"
#include "core/process_local.hpp"

namespace vorka {
namespace {
thread_local bool runtime_thread = false;
void mark_runtime_thread() { runtime_thread = true; }
}  // namespace

// A caller sends runs of 64 tasks to one context, so a burst finds its thread awake. No spinning
// before sleep: shared by the loops' timer drivers and every client, spinning threads took CPU
// from the callers (measured: 100k call_later 2.4 -> 0.8-1.2 us each, bridged no-ops 75k ->
// 87-93k/s without it, on a machine with other work).
IoThreads& io_threads() {
  static ProcessLocal<IoThreads> threads{[] {
    return new IoThreads({.run_length = 64, .on_thread_start = mark_runtime_thread});
  }};
  return threads.get();
}

BlockingPool& blocking_pool() {
  static ProcessLocal<BlockingPool> pool{[] {
    return new BlockingPool({.max_threads = limits::blocking_threads,
                             .idle_exit = limits::blocking_idle_exit,
                             .max_queue = limits::blocking_queue,
                             .on_thread_start = mark_runtime_thread});
  }};
  return pool.get();
}

bool on_runtime_thread() noexcept { return runtime_thread; }

}  // namespace vorka
