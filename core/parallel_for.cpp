// core/parallel_for.cpp: the kernel pool and the chunk loop of parallel_for.
#include "core/parallel_for.hpp"

#include "core/interrupt.hpp"
#include "core/process_local.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace vorka {

namespace {

// One call: its chunks are handed out by one counter, whichever thread asks.
struct Job {
  parallel_detail::ChunkFn fn;
  void* body;
  std::size_t n, chunk, chunks;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex error_m;
  std::exception_ptr error;
  std::size_t helpers_inside = 0;  // guarded by the pool's mutex
  std::condition_variable left;

  bool take(std::size_t& begin, std::size_t& end) {
    if (stop.load(std::memory_order_relaxed)) return false;
    std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
    if (i >= chunks) return false;
    begin = i * chunk;
    end = std::min(n, begin + chunk);
    return true;
  }
  void fail(std::exception_ptr e) noexcept {
    {
      std::lock_guard lock(error_m);
      if (!error) error = std::move(e);
    }
    stop.store(true, std::memory_order_relaxed);
  }
  void help() noexcept {
    std::size_t begin, end;
    while (take(begin, end)) {
      try {
        fn(body, begin, end);
      } catch (...) {
        fail(std::current_exception());
      }
    }
  }
};

constexpr std::size_t max_grains = 64;

thread_local bool on_kernel_thread = false;

// Threads a call may use, the caller included: the CPUs, or fewer when VORKA_KERNEL_THREADS
// names a smaller positive count (anything else is ignored).
std::size_t configured_threads() {
  std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  const char* v = std::getenv("VORKA_KERNEL_THREADS");
  std::size_t limit = 0;
  if (v) {
    const char* end = v + std::strlen(v);
    auto [p, ec] = std::from_chars(v, end, limit);
    if (ec != std::errc{} || p != end) limit = 0;
  }
  return limit ? std::min(limit, cpus) : cpus;
}

// Helpers wait for tickets: a call posts one per helper it can use; whichever helper takes a
// ticket works on that call until its chunks run out. Tickets no helper took are withdrawn when
// the caller is done, so a busy pool never delays a call.
class KernelPool {
 public:
  explicit KernelPool(std::size_t threads) : threads_(1) {
    for (std::size_t i = 1; i < threads; ++i) {
      try {
        std::thread([this] { work(); }).detach();
      } catch (const std::system_error&) {
        break;  // fewer helpers; the caller still does the work
      }
      ++threads_;
    }
  }

  std::size_t threads() const noexcept { return threads_; }

  void post(Job& job, std::size_t tickets) {
    {
      std::lock_guard lock(m_);
      tickets_.insert(tickets_.end(), tickets, &job);
    }
    for (std::size_t i = 0; i < tickets; ++i) wake_.notify_one();
  }

  // After this the job is the caller's alone again.
  void leave(Job& job) {
    std::unique_lock lock(m_);
    std::erase(tickets_, &job);
    job.left.wait(lock, [&] { return job.helpers_inside == 0; });
  }

 private:
  void work() {
    on_kernel_thread = true;
    std::unique_lock lock(m_);
    for (;;) {
      wake_.wait(lock, [&] { return !tickets_.empty(); });
      Job* job = tickets_.front();
      tickets_.pop_front();
      ++job->helpers_inside;
      lock.unlock();
      job->help();
      lock.lock();
      // Notified under the lock: the caller cannot return (and free the job) before we let go.
      if (--job->helpers_inside == 0) job->left.notify_all();
    }
  }

  std::size_t threads_;
  std::mutex m_;
  std::condition_variable wake_;
  std::deque<Job*> tickets_;
};

KernelPool& kernel_pool() {
  static ProcessLocal<KernelPool> pool{[] { return new KernelPool(configured_threads()); }};
  return pool.get();
}

}  // namespace

std::size_t kernel_threads() { return on_kernel_thread ? 1 : kernel_pool().threads(); }

void parallel_detail::run(std::size_t n, std::size_t grain, ChunkFn fn, void* body) {
  if (n == 0) return;
  std::size_t threads = kernel_threads();
  // A few chunks per thread evens out uneven threads; never below grain, whose chunk is worth
  // the hand-off, and at most max_grains of them, so that a stop waits for little work.
  grain = std::max(grain, std::size_t{1});
  std::size_t per = threads * 8;
  std::size_t most = grain > n / max_grains ? n : grain * max_grains;
  std::size_t chunk = std::min({n, most, std::max(grain, n / per + (n % per != 0))});
  std::size_t chunks = n / chunk + (n % chunk != 0);
  Job job{fn, body, n, chunk, chunks};
  std::size_t helpers = std::min(chunks, threads) - 1;
  KernelPool* pool = helpers ? &kernel_pool() : nullptr;
  if (pool) pool->post(job, helpers);
  try {
    std::size_t begin, end;
    while (job.take(begin, end)) {
      fn(body, begin, end);
      interrupt_point(interrupt_detail::stride);  // a chunk is worth a clock read
    }
  } catch (...) {
    job.fail(std::current_exception());
  }
  if (pool) pool->leave(job);  // the job and the body live on this stack
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace vorka
