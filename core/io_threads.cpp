// core/io_threads.cpp: the per-CPU io threads.
#include "core/io_threads.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <thread>

namespace vorka {

namespace asio = boost::asio;

IoThreads::IoThreads(Options options) : options_(std::move(options)) {
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) {
    auto* ctx = new asio::io_context(1);
    new asio::executor_work_guard<asio::io_context::executor_type>(ctx->get_executor());  // runs for ever
    contexts_.push_back(ctx);
    std::thread([ctx, this] {
      if (options_.on_thread_start) options_.on_thread_start();
      for (;;) {
        auto idle_since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - idle_since < options_.spin) {
          if (ctx->poll() > 0) idle_since = std::chrono::steady_clock::now();
        }
        ctx->run_one();  // sleep until the next handler
      }
    }).detach();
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
