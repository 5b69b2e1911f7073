// core/process_runtime.cpp: the io threads and the blocking pool, built once per process.
#include "core/process_runtime.hpp"
#include "core/limits.hpp"
#include "core/process_local.hpp"

namespace vorka {
namespace {
thread_local bool runtime_thread = false;
void mark_runtime_thread() { runtime_thread = true; }
}  // namespace

// Threads poll 50 us before they sleep and a caller sends runs of 64 tasks to one context, so
// a burst of posts finds its thread awake and posting needs no system call.
IoThreads& io_threads() {
  static ProcessLocal<IoThreads> threads{[] {
    return new IoThreads(
        {.spin = std::chrono::microseconds(50), .run_length = 64, .on_thread_start = mark_runtime_thread});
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
