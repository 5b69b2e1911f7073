// core/io_threads.cpp: the per-CPU io threads.
#include "core/io_threads.hpp"

#include "core/memory_reserve.hpp"
#include "core/native_thread.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <cxxabi.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <thread>

namespace vorka {

namespace asio = boost::asio;

void IoThreads::begin_park() noexcept {
  parking_.store(true);
  for (auto* ctx : contexts_) ctx->stop();
}

bool IoThreads::wait_parked(std::chrono::steady_clock::time_point until) noexcept {
  while (awake_.load() > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

IoThreads::IoThreads(Options options) : options_(std::move(options)) {
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  take_memory_reserve();  // a process that cannot have it now retries between handlers
  // Everything that may throw comes before the first thread, which uses this object.
  // Contexts whose threads start are leaked with their guards, so that they run for ever: their
  // threads outlive static destructors.
  std::vector<std::unique_ptr<asio::io_context>> made;
  for (unsigned i = 0; i < n; ++i) {
    made.push_back(std::make_unique<asio::io_context>(1));
    new asio::executor_work_guard<asio::io_context::executor_type>(made.back()->get_executor());
  }
  contexts_.reserve(n);
  std::exception_ptr failed;
  for (auto& ctx : made) {
    asio::io_context* c = ctx.get();
    try {
      start_native_thread("an io thread", [c, this] { run(*c); }).detach();
      contexts_.push_back(ctx.release());
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      failed = std::current_exception();
    }
  }
  // Fewer threads than CPUs where no more could be had; none is the caller's error.
  if (contexts_.empty()) std::rethrow_exception(failed);
}

void IoThreads::run(asio::io_context& ctx) {
  awake_.fetch_add(1);
  if (options_.on_thread_start) options_.on_thread_start();
  for (;;) {
    try {
      for (;;) {
        if (parking_.load(std::memory_order_relaxed)) {
          awake_.fetch_sub(1);
          for (;;) ::pause();  // until the process ends
        }
        auto idle_since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - idle_since < options_.spin) {
          if (ctx.poll() > 0) idle_since = std::chrono::steady_clock::now();
        }
        ctx.run_one();  // sleep until the next handler
        retake_memory_reserve();
      }
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // The handler is gone; the thread serves the others.
      report_escaped("a handler on an io thread");
    }
  }
}

asio::io_context& IoThreads::next() noexcept {
  if (options_.run_length <= 1) return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
  thread_local unsigned sent = 0;
  thread_local std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
  if (++sent % options_.run_length == 0) index = next_.fetch_add(1, std::memory_order_relaxed);
  return *contexts_[index % contexts_.size()];
}

}  // namespace vorka
