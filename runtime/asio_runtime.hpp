// runtime/asio_runtime.hpp: loop_runtime's Asio side, for the .cpp files that arm timers or
// post work to its io threads. Include only from .cpp files: Asio is heavy.
#pragma once

#include "runtime/loop_runtime.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/process_runtime.hpp"

namespace vorka::runtime {

namespace asio = boost::asio;

// The loop's view of the process runtime (core/process_runtime.hpp): the same io threads and
// blocking pool as the bridge and every client.
class LoopRuntime {
 public:
  LoopRuntime();  // throws std::system_error when a thread cannot be started
  // Contexts are handed out round robin; each is run by exactly one thread, so handlers bound
  // to one context never run concurrently.
  asio::io_context& next_context() noexcept { return io_.next(); }
  BlockingPool& pool() noexcept { return pool_; }

 private:
  IoThreads& io_;
  BlockingPool& pool_;
};

}  // namespace vorka::runtime
