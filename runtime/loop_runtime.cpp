// runtime/loop_runtime.cpp: loop_runtime's io threads, its blocking pool and the once-only build.
#include "runtime/asio_runtime.hpp"
#include "runtime/errors.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <system_error>
#include <thread>

namespace vorka::runtime {
namespace {

thread_local bool runtime_thread = false;
thread_local bool blocking = false;

}  // namespace

bool on_runtime_thread() noexcept { return runtime_thread; }

BlockingScope::BlockingScope() {
  if (runtime_thread || blocking) fail(Errc::nested_block);
  blocking = true;
}
BlockingScope::~BlockingScope() { blocking = false; }

LoopRuntime::LoopRuntime() {
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) {
    auto* ctx = new asio::io_context(1);
    // Leaked with the runtime: its threads outlive static destructors.
    new asio::executor_work_guard<asio::io_context::executor_type>(ctx->get_executor());
    contexts_.push_back(ctx);
    std::thread([ctx] {
      runtime_thread = true;
      ctx->run();
    }).detach();
  }
}

asio::io_context& LoopRuntime::next_context() noexcept {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void BlockingPool::post(std::function<void()> job) {
  std::unique_lock lock(m_);
  jobs_.push_back(std::move(job));
  if (idle_ > 0) {
    cv_.notify_one();
  } else if (threads_ < max_threads) {
    ++threads_;
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
      --threads_;  // the job waits for a thread that is running already
    }
  }
}

void BlockingPool::run() {
  runtime_thread = true;
  std::unique_lock lock(m_);
  for (;;) {
    while (jobs_.empty()) {
      ++idle_;
      // An idle thread leaves after 10 s, so a burst of blocked steps does not keep 512 threads.
      bool woke = cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !jobs_.empty(); });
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

const RuntimeOutcome& force_loop_runtime() {
  // A function-local static runs its initialiser once, and other threads wait for it.
  static const RuntimeOutcome* outcome = [] {
    auto* out = new RuntimeOutcome;  // kept for the process, like the runtime
    try {
      out->runtime = new LoopRuntime;
    } catch (const std::system_error& e) {
      out->error = LoopError::with_text(LoopErrorKind::runtime_init, e.code().message());
    } catch (const std::exception& e) {
      out->error = LoopError::with_text(LoopErrorKind::runtime_init, e.what());
    }
    return out;
  }();
  return *outcome;
}

void post_blocking(LoopRuntime& rt, std::function<void()> job) { rt.pool().post(std::move(job)); }

}  // namespace vorka::runtime
