// core/blocking_pool.hpp: a pool of threads for blocking jobs, grown on demand.
//
// Threads start when queued jobs outnumber idle threads, up to max_threads; an idle thread
// leaves after idle_exit. At the limit a job waits in the queue, and past max_queue waiting
// jobs post() refuses it (RuntimeError "blocking pool queue is full ..."): a flood of blocking
// calls gets an error, not unbounded memory. Jobs run without the interpreter lock; the pool
// never touches Python (a job that needs it uses py::with_gil_unless_exiting, and the thread's
// Python state goes with the thread).
//
// A thread takes its thread-local storage (core/thread_storage.hpp) before it runs a job; one
// that cannot leaves the jobs to the others, and the last one waits until it can. When no thread
// runs and none can start, post() refuses the job (std::bad_alloc, or vorka::Error) rather than
// queue it for nobody. A job that throws is reported on standard error and its thread goes on:
// nothing thrown there ends the process. At exit() the threads park between jobs, before other
// libraries' exit cleanup runs (begin_park(), called by core/process_runtime.cpp's exit handler).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace vorka {

class BlockingPool {
 public:
  struct Options {
    std::size_t max_threads = 512;
    std::chrono::seconds idle_exit{10};
    std::size_t max_queue = static_cast<std::size_t>(-1);
    std::function<void()> on_thread_start;  // runs first on every new thread; may be empty
  };

  explicit BlockingPool(Options options) : options_(std::move(options)) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Throws vorka::Error when the queue is full; see above for a pool without threads.
  void post(std::function<void()> job);

  // At exit(): every thread stops before its next job and sleeps until the process ends; jobs
  // queued from now on stay queued.
  void begin_park() noexcept;
  // Waits until no job runs or `until` has passed; false: one is still running.
  bool wait_parked(std::chrono::steady_clock::time_point until) noexcept;
  // True from begin_park() on: a job must not be run in place of a post then.
  bool parking() const noexcept { return parking_.load(std::memory_order_relaxed); }

 private:
  void run();
  [[noreturn]] void park(std::unique_lock<std::mutex>& lock) noexcept;

  const Options options_;
  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable settled_;  // a job ended while parking
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0, idle_ = 0, running_ = 0;
  std::atomic<bool> parking_{false};
};

}  // namespace vorka
