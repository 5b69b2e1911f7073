// core/bridge/bridge.hpp: handing native work's results to the caller's asyncio loop.
//
// Every asynchronous Python method ends with spawn_awaitable (Asio coroutine, spawn.hpp) or
// spawn_blocking (a blocking call on the blocking pool). Both, on the calling thread with the
// interpreter lock: find the running asyncio loop (RuntimeError "no running event loop" when
// none), copy the contextvars context, make the future with loop.create_future(), and attach a
// done-callback that cancels the native work when the future is cancelled.
//
// The work runs on bridge_runtime (one io thread per CPU, plus up to 512 blocking threads) and
// never holds the interpreter lock. It finishes with a Deliver: a function that builds the
// Python result. Deliveries are queued per loop and handed over in batches: one
// call_soon_threadsafe wakes the loop, which builds each result in the caller's copied context
// and sets it on its future unless that future was cancelled meanwhile. A native exception
// becomes the Python exception of its kind (an unexpected one the internal-error exception).
// After interpreter exit has begun, late results are dropped without touching Python.
#pragma once

#include "core/py/ref.hpp"

#include <atomic>
#include <functional>

namespace vorka::bridge {

// Builds the Python result; runs on the loop's thread with the interpreter lock held.
using Deliver = std::function<py::Ref()>;

// Runs a blocking job on the blocking pool; the flag turns true when the future is cancelled.
py::Ref spawn_blocking(std::function<Deliver(const std::atomic<bool>& cancelled)> job);

// Starts bridge_runtime's threads if this is the first use (safe to call repeatedly).
void ensure_runtime();

}  // namespace vorka::bridge
