// core/blocking_pool.cpp: the on-demand thread pool for blocking jobs.
#include "core/blocking_pool.hpp"
#include "core/error.hpp"
#include "core/native_thread.hpp"
#include "core/thread_storage.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <new>
#include <string>
#include <thread>

namespace vorka {

namespace {
// How often the pool's last thread, short of memory for its thread-local storage, tries again.
constexpr auto storage_retry = std::chrono::milliseconds(10);
}  // namespace

void BlockingPool::post(std::function<void()> job) {
  std::unique_lock lock(m_);
  if (jobs_.size() >= options_.max_queue)
    throw Error(ErrorKind::runtime, "blocking pool queue is full (" + std::to_string(options_.max_queue) + " jobs waiting)");
  jobs_.push_back(std::move(job));
  // Idle threads only count once per queued job: a burst of posts must not all wait for the one
  // thread that happened to be idle.
  if (jobs_.size() > idle_ && threads_ < options_.max_threads && !parking_) {
    ++threads_;
    try {
      std::thread([this] { run(); }).detach();
      return;
    } catch (const std::exception& e) {  // no thread (EAGAIN), or no memory for its state
      --threads_;
      // No thread to be had now: a running one takes the job later. With none running it
      // would wait for ever, so it is refused (the job is the last one: the lock was held).
      if (threads_ == 0) {
        jobs_.pop_back();
        if (dynamic_cast<const std::bad_alloc*>(&e)) throw;
        throw Error(ErrorKind::runtime, std::string("the blocking pool could not start a thread: ") + e.what());
      }
    }
  }
  cv_.notify_one();
}

void BlockingPool::run() {
  ThreadStorageScope storage;
  // Storage first (core/thread_storage.hpp). A thread that cannot have it leaves the jobs to the
  // others; the last one waits for memory instead, so that queued jobs always have a thread.
  while (!thread_storage_ready()) {
    {
      std::lock_guard lock(m_);
      if (threads_ > 1 || jobs_.empty()) {
        --threads_;
        return;
      }
    }
    std::this_thread::sleep_for(storage_retry);
  }
  if (options_.on_thread_start) options_.on_thread_start();
  std::unique_lock lock(m_);
  for (;;) {
    while (jobs_.empty() && !parking_) {
      ++idle_;
      bool woke = cv_.wait_for(lock, options_.idle_exit, [this] { return !jobs_.empty() || parking_; });
      --idle_;
      if (!woke) {
        --threads_;
        return;
      }
    }
    if (parking_) park(lock);
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lock.unlock();
    try {
      job();
    } catch (abi::__forced_unwind&) {
      // The interpreter ends this thread (it asked for the lock after exit): it counts no more.
      std::lock_guard ended(m_);
      --threads_;
      --running_;
      settled_.notify_all();
      throw;
    } catch (...) {
      report_escaped("a job on the blocking pool");
    }
    lock.lock();
    --running_;
    if (parking_) settled_.notify_all();
  }
}

// exit() goes on to other libraries' cleanup (the MongoDB driver's, OpenSSL's) while this thread
// would take its next job into them: it sleeps instead, its job's objects left as they are.
void BlockingPool::park(std::unique_lock<std::mutex>& lock) noexcept {
  lock.unlock();
  for (;;) ::pause();  // until the process ends
}

void BlockingPool::begin_park() noexcept {
  std::lock_guard lock(m_);
  parking_.store(true);
  cv_.notify_all();
}

bool BlockingPool::wait_parked(std::chrono::steady_clock::time_point until) noexcept {
  std::unique_lock lock(m_);
  return settled_.wait_until(lock, until, [this] { return running_ == 0; });
}

}  // namespace vorka
