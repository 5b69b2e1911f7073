// core/process_runtime.cpp: the io threads and the blocking pool, built once per process, and
// their parking at exit().
#include "core/process_runtime.hpp"
#include "core/limits.hpp"
#include "core/process_local.hpp"

#include <dlfcn.h>

#include <cstdint>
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
// kinds stop at once and share the wait; a handler or job still running past it is left, as
// before. A forked child parks only what it built (the parent's are forgotten there).
void park_at_exit() {
  IoThreads* io = io_local().peek();
  BlockingPool* pool = pool_local().peek();
  if (pool) pool->begin_park();
  if (io) io->begin_park();
  const auto until = std::chrono::steady_clock::now() + limits::exit_park_wait;
  if (pool) pool->wait_parked(until);
  if (io) io->wait_parked(until);
}

// OpenSSL registers its exit cleanup at its first initialisation, which may come later (a first
// connection on an io thread, the MongoDB driver's init on the pool) and would then run before
// ours: initialise it now where it is loaded.
void register_park_at_exit() {
  using Init = int (*)(std::uint64_t, const void*);
  static const bool registered = [] {
    if (auto init = reinterpret_cast<Init>(::dlsym(RTLD_DEFAULT, "OPENSSL_init_crypto"))) init(0, nullptr);
    return std::atexit(park_at_exit) == 0;
  }();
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
