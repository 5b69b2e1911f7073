// core/blocking_pool.cpp: the on-demand thread pool for blocking jobs.
#include "core/blocking_pool.hpp"
#include "core/error.hpp"
#include "core/native_thread.hpp"

#include <cxxabi.h>

#include <exception>
#include <string>
#include <system_error>

namespace vorka {

void BlockingPool::post(std::function<void()> job) {
  std::unique_lock lock(m_);
  if (jobs_.size() >= options_.max_queue)
    throw Error(ErrorKind::runtime, "blocking pool queue is full (" + std::to_string(options_.max_queue) + " jobs waiting)");
  // Idle threads only count once per queued job: a burst of posts must not all wait for the one
  // thread that happened to be idle.
  if (jobs_.size() + 1 > idle_ && threads_ < options_.max_threads) {
    ++threads_;
    lock.unlock();
    std::exception_ptr failed;
    try {
      start_native_thread([this] { run(); }).detach();
    } catch (const std::system_error& e) {
      failed = std::make_exception_ptr(Error(ErrorKind::runtime, std::string("the blocking pool could not start a thread: ") + e.what()));
    } catch (...) {
      failed = std::current_exception();  // std::bad_alloc
    }
    lock.lock();
    if (failed) {
      --threads_;
      // No thread to be had now: a running one takes the job later. With none running the job
      // would wait for ever, so it is refused.
      if (threads_ == 0) std::rethrow_exception(failed);
    }
  }
  jobs_.push_back(std::move(job));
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
    try {
      job();
    } catch (abi::__forced_unwind&) {
      // The interpreter ends this thread (it asked for the lock after exit): it counts no more.
      std::lock_guard ended(m_);
      --threads_;
      throw;
    } catch (...) {
      report_escaped("a job on the blocking pool");
    }
    lock.lock();
  }
}

}  // namespace vorka
