// core/process_runtime.cpp: the io threads and the blocking pool, built once per process, and
// their parking at exit().
#include "core/process_runtime.hpp"
#include "core/limits.hpp"
#include "core/process_local.hpp"

#include <cstdlib>

namespace vorka {
namespace {
thread_local bool runtime_thread = false;
void mark_runtime_thread() { runtime_thread = true; }

// A caller sends runs of 64 tasks to one context, so a burst finds its thread awake. No spinning
// before sleep: shared by the loops' timer drivers and every client, spinning threads took CPU
// from the callers (measured: 100k call_later 2.4 -> 0.8-1.2 us each, bridged no-ops 75k ->
// 87-93k/s without it, on a machine with other work).
ProcessLocal<IoThreads>& io_local() {
  static ProcessLocal<IoThreads> threads{[] {
    return new IoThreads({.run_length = 64, .on_thread_start = mark_runtime_thread});
  }};
  return threads;
}

ProcessLocal<BlockingPool>& pool_local() {
  static ProcessLocal<BlockingPool> pool{[] {
    return new BlockingPool({.max_threads = limits::blocking_threads,
                             .idle_exit = limits::blocking_idle_exit,
                             .max_queue = limits::blocking_queue,
                             .on_thread_start = mark_runtime_thread});
  }};
  return pool;
}

// exit() destroys other libraries' state while our threads go on: OpenSSL's cleanup freed the
// locks and tables of a connection still opening on an io thread, and the MongoDB driver's
// finalisers the state a blocking-pool job was using inside it (a double free, SIGSEGV). Python
// is finished by then and no result can be delivered, so every thread parks between handlers
// and jobs instead: this handler, registered after those libraries' own, runs before them. Both
// kinds stop at once; a job still running gets exit_park_wait, a handler on an io thread (never
// blocked, but perhaps inside OpenSSL: SCRAM's key derivation, a TLS record) exit_io_park_wait,
// and one still running past it is left, as before. A forked child parks only what it built
// (the parent's are forgotten there).
void park_at_exit() {
  IoThreads* io = io_local().peek();
  BlockingPool* pool = pool_local().peek();
  if (pool) pool->begin_park();
  if (io) io->begin_park();
  const auto now = std::chrono::steady_clock::now();
  if (pool) pool->wait_parked(now + limits::exit_park_wait);
  if (io) io->wait_parked(now + limits::exit_io_park_wait);
}

// OpenSSL's exit cleanup is either never registered or registered before this handler, so it
// runs after the threads parked: the library that loads with the MongoDB driver initialises
// OpenSSL without it (mongo/driver_env.c) unless something initialised OpenSSL earlier, which
// registered it then.
void register_park_at_exit() {
  static const bool registered = std::atexit(park_at_exit) == 0;
  (void)registered;
}

template <class T>
T& built(ProcessLocal<T>& local) {
  T& made = local.get();
  register_park_at_exit();
  return made;
}
}  // namespace

IoThreads& io_threads() { return built(io_local()); }

BlockingPool& blocking_pool() { return built(pool_local()); }

bool on_runtime_thread() noexcept { return runtime_thread; }

}  // namespace vorka
