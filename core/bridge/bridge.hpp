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
// Work that hands its result over in parts (rows as they are read) posts progress steps through
// the same queue: they run on the loop's thread in order, before the result.
#pragma once

#include "core/py/ref.hpp"

#include "core/process_local.hpp"

#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace vorka::bridge {

// Builds the Python result; runs on the loop's thread with the interpreter lock held.
using Deliver = std::function<py::Ref()>;

using BlockingJob = std::function<Deliver(const std::atomic<bool>& cancelled)>;

// The running asyncio loop of this thread; RuntimeError "no running event loop" when none.
py::Ref running_loop();

// Sets the future's result from deliver() (or its exception, or `error` when set) unless the
// future is done already (cancelled meanwhile); the loop's thread, lock held. A native exception
// becomes the Python exception of its kind. Called with no Python error set (done() may not run
// with one): a caller whose work failed in Python takes the error off the indicator first.
void settle_future(PyObject* future, std::exception_ptr error, const Deliver& deliver);

// True when `loop` can watch file descriptors (its add_reader works: every selector loop); the
// answer is found once per loop. Lock held.
bool loop_watches_descriptors(PyObject* loop);

// The way of work in flight (spawn_awaitable's second form) to hand steps to its loop before
// its result: each posted step runs on the loop's thread with the lock held, in the order
// posted and before the result is set, outside the caller's context (a step runs no user code).
// A step whose future was cancelled, or whose loop closed, is dropped unrun (destroyed on
// whichever thread drops it). Copyable; post from any thread.
class Progress {
 public:
  Progress() = default;
  explicit Progress(std::shared_ptr<void> task) : task_(std::move(task)) {}
  // False when the step will never run: the future is cancelled or done, or the loop closed.
  bool post(std::function<void()> step) const;

 private:
  std::shared_ptr<void> task_;
};

// Runs a blocking job on the blocking pool; the flag turns true when the future is cancelled.
py::Ref spawn_blocking(BlockingJob job);

// Admits at most `permits` jobs of one kind to the blocking pool at once (a driver with 20
// pooled connections, say); the others wait in the gate's queue, on no thread, in order. A
// forked child starts with an empty gate. Make it once and never destroy it (a function-local
// static pointer to a leaked gate): a job still running at exit() releases its permit after
// static destructors have run.
class BlockingGate final : ForkAware {
 public:
  explicit BlockingGate(std::size_t permits) : permits_(permits), free_(permits) {}
  void submit(std::function<void()> job);  // runs now or when a permit comes back
  void release();                          // a job of this gate ended

 private:
  void forget_after_fork() noexcept override;

  const std::size_t permits_;
  std::mutex m_;
  std::size_t free_;
  std::deque<std::function<void()>> waiting_;
};

// spawn_blocking through a gate. A job whose future was cancelled while it waited (for its
// permit or in the pool's queue) never starts: its permit goes on to the next job at once.
py::Ref spawn_blocking(BlockingGate& gate, BlockingJob job);

// Starts bridge_runtime's threads if this is the first use (safe to call repeatedly).
void ensure_runtime();

}  // namespace vorka::bridge
