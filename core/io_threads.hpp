// core/io_threads.hpp: one single-threaded io_context per CPU, run for the life of the process.
//
// A shared context run by many threads costs a condition-variable wake-up per post; one context
// per thread does not, and handlers bound to one context never run concurrently. Contexts are
// handed out round-robin. Options: `spin` keeps a thread polling for a while before it sleeps,
// `run_length` sends that many tasks of one caller thread to the same context in a row (so a
// burst finds its thread awake), `on_thread_start` runs first on every thread.
//
// Each thread has taken its thread-local storage before it counts (core/native_thread.hpp);
// where fewer threads can be had than CPUs, the contexts are fewer. A handler that throws is
// reported on standard error and its thread goes on with the others: nothing thrown on an io
// thread ends the process. A coroutine whose handler threw so is dropped unfinished; a bridged
// one then fails its future (core/bridge), and its awaiter is not left waiting. At exit() the
// threads park between handlers, before other libraries' exit cleanup runs (begin_park(),
// called by core/process_runtime.cpp's exit handler).
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

namespace vorka {

class IoThreads {
 public:
  struct Options {
    std::chrono::microseconds spin{0};
    unsigned run_length = 1;
    std::function<void()> on_thread_start;
  };

  // Throws what start_native_thread threw when not one thread can start.
  explicit IoThreads(Options options);
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  boost::asio::io_context& next() noexcept;
  // At exit(): every thread stops between handlers and sleeps until the process ends.
  void begin_park() noexcept;
  // Waits until every thread has parked or `until` has passed; false: one is still in a handler.
  bool wait_parked(std::chrono::steady_clock::time_point until) noexcept;

 private:
  void run(boost::asio::io_context& ctx);

  const Options options_;
  std::vector<boost::asio::io_context*> contexts_;  // leaked: their threads outlive static destructors
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> parking_{false};
  std::atomic<int> awake_{0};  // threads not parked
};

}  // namespace vorka
