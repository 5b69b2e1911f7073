// core/blocking_pool.hpp: a pool of threads for blocking jobs, grown on demand.
//
// Threads start when queued jobs outnumber idle threads, up to max_threads; an idle thread
// leaves after idle_exit. At the limit a job waits in the queue. Jobs run without the
// interpreter lock; the pool never touches Python.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace vorka {

class BlockingPool {
 public:
  // on_thread_start runs first on every new thread (for thread-local markers); may be empty.
  explicit BlockingPool(std::size_t max_threads = 512, std::chrono::seconds idle_exit = std::chrono::seconds(10),
                        std::function<void()> on_thread_start = {})
      : max_threads_(max_threads), idle_exit_(idle_exit), on_thread_start_(std::move(on_thread_start)) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::function<void()> job);

 private:
  void run();

  const std::size_t max_threads_;
  const std::chrono::seconds idle_exit_;
  const std::function<void()> on_thread_start_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0, idle_ = 0;
};

}  // namespace vorka
