// core/blocking_pool.cpp: the on-demand thread pool for blocking jobs.
#include "core/blocking_pool.hpp"
#include "core/error.hpp"

#include <string>
#include <system_error>
#include <thread>

namespace vorka {

void BlockingPool::post(std::function<void()> job) {
  std::unique_lock lock(m_);
  if (jobs_.size() >= options_.max_queue)
    throw Error(ErrorKind::runtime, "blocking pool queue is full (" + std::to_string(options_.max_queue) + " jobs waiting)");
  jobs_.push_back(std::move(job));
  // Idle threads only count once per queued job: a burst of posts must not all wait for the one
  // thread that happened to be idle.
  if (jobs_.size() > idle_ && threads_ < options_.max_threads) {
    ++threads_;
    try {
      std::thread([this] { run(); }).detach();
      return;
    } catch (const std::system_error&) {
      --threads_;  // no thread to be had now: a running one takes the job later
    }
  }
  cv_.notify_one();
}

void BlockingPool::run() {
  if (options_.on_thread_start) options_.on_thread_start();
  std::unique_lock lock(m_);
  for (;;) {
    while (jobs_.empty()) {
      ++idle_;
      bool woke = cv_.wait_for(lock, options_.idle_exit, [this] { return !jobs_.empty(); });
      --idle_;
      if (!woke) {
        --threads_;
        return;
      }
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace vorka
