// core/process_runtime.hpp: the one process-wide runtime every component runs its work on.
//
//   asio::post(vorka::io_threads().next(), [] { ... });   // sockets, timers
//   vorka::blocking_pool().post([] { ... });               // blocking drivers, Python callbacks
//
// Both start on first use and are never shut down; a forked child starts its own on its first
// use (core/process_local.hpp), and work in flight in the parent is not the child's. Their
// threads never touch Python except through py::with_gil_unless_exiting (core/py/ref.hpp).
// core/README.md lists every thread the library runs.
#pragma once

#include "core/blocking_pool.hpp"
#include "core/io_threads.hpp"

namespace vorka {

IoThreads& io_threads();        // one single-threaded io_context per CPU
BlockingPool& blocking_pool();  // limits::blocking_threads threads at most

// True on a thread of this runtime: such a thread must never block waiting for the runtime.
bool on_runtime_thread() noexcept;

}  // namespace vorka
