// core/parallel_for.cpp: the kernel pool and the chunk loop of parallel_for.
#include "core/parallel_for.hpp"

#include "core/interrupt.hpp"
#include "core/memory_headroom.hpp"
#include "core/native_thread.hpp"
#include "core/process_local.hpp"
#include "core/thread_storage.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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

[[gnu::tls_model("initial-exec")]] thread_local bool on_kernel_thread = false;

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

// What one more helper takes, by bound. Address space: its stack, and the 64 MiB glibc reserves
// for the malloc arena each new thread gets (8 x CPUs arenas at most). Memory really used: the
// pages of stack and arena it touches and what its arena keeps after a free; a few MiB.
constexpr std::uint64_t arena_reserve = std::uint64_t{64} << 20;
constexpr std::uint64_t touched_per_helper = std::uint64_t{4} << 20;
// Helpers may take a sixteenth of the room under every bound: under a limit, a call with helpers
// needs little more than one without, and where room is short the call runs on fewer threads.
constexpr std::uint64_t helper_share = 16;
// While the pool is short of threads the room is read again at most this often (a reading is a
// few file reads); after a helper could not be started (a thread limit, memory gone meanwhile),
// only after a second, so that calls near a limit do not each start and lose a thread.
constexpr auto recheck_room_after = std::chrono::milliseconds(100);
constexpr auto retry_start_after = std::chrono::seconds(1);

std::uint64_t helper_stack_bytes() {
  std::size_t bytes = 8u << 20;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &bytes);
    pthread_attr_destroy(&attr);
  }
  return bytes;
}

// How many helpers the room under every bound allows, counting as room what the `have` helpers
// there are already take (so that the pool does not creep up a sixteenth at a time).
std::size_t affordable_helpers(std::size_t have, std::uint64_t stack) {
  const MemoryRoom room = memory_room();
  auto fit = [have](std::uint64_t left, std::uint64_t cost) {
    const std::uint64_t taken = have * cost;
    const std::uint64_t without = left > UINT64_MAX - taken ? UINT64_MAX : left + taken;
    return without / helper_share / cost;
  };
  const std::uint64_t n = std::min({fit(room.address_space, stack + arena_reserve),
                                    fit(room.data, stack + touched_per_helper), fit(room.system, touched_per_helper),
                                    fit(room.cgroup, touched_per_helper)});
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX));
}

// Helpers wait for tickets: a call posts one per helper it can use; whichever helper takes a
// ticket works on that call until its chunks run out. Tickets no helper took are withdrawn when
// the caller is done, so a busy pool never delays a call.
//
// Helpers are started by callers, as many as the memory room allows, each one ready (its
// storage taken) before it counts: a thread that cannot have what it needs is never started, or
// ends before it takes work, and the call runs on the threads there are. They never end.
class KernelPool {
 public:
  explicit KernelPool(std::size_t most) : most_(most), stack_(helper_stack_bytes()) {}

  // The threads a call may use now, its caller included; starts helpers first where the room
  // allows more. Never called on a kernel thread.
  std::size_t threads() {
    if (threads_.load(std::memory_order_acquire) < most_) {
      std::unique_lock lock(start_m_, std::try_to_lock);  // another caller is starting helpers
      if (lock.owns_lock()) grow();
    }
    return threads_.load(std::memory_order_acquire);
  }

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
  void grow() {  // under start_m_
    const auto now = std::chrono::steady_clock::now();
    if (now < retry_after_) return;
    std::size_t have = threads_.load(std::memory_order_relaxed);
    const std::size_t want = 1 + std::min(most_ - 1, affordable_helpers(have - 1, stack_));
    for (; have < want; threads_.store(++have, std::memory_order_release)) {
      if (!start_helper()) {
        retry_after_ = now + retry_start_after;
        return;
      }
    }
    if (have < most_) retry_after_ = now + recheck_room_after;
  }

  bool start_helper() {
    try {
      start_native_thread("a kernel thread", [this] { work(); }).detach();
      return true;
    } catch (const std::exception&) {  // no thread (EAGAIN), or no room for it or its storage
      return false;
    }
  }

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

  const std::size_t most_;
  const std::uint64_t stack_;
  std::atomic<std::size_t> threads_{1};  // the caller counts; helpers once ready
  std::mutex start_m_;
  std::chrono::steady_clock::time_point retry_after_{};  // under start_m_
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
  // The caller runs chunks too. A Python caller's storage was taken on its way in (py::entry);
  // a native caller's is taken here, while memory is likely still there.
  thread_storage_ready();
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
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    job.fail(std::current_exception());
  }
  if (pool) pool->leave(job);  // the job and the body live on this stack
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace vorka
