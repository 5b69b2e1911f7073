// runtime/loop_impl.hpp: the loop record and the loop's cycle.
//
// Threads and the interpreter lock:
// - Python-level calls (scheduling, queries, debug methods, create_task) run on the caller's
//   thread with the lock held, from any thread.
// - run_forever, run_until_complete and shutdown_with_timeout run the loop body on the calling
//   thread with the lock released; it is taken once per batch of at most 64 ready callbacks
//   (shutdown's drain holds it across batches). The body peeks at the ready queue without the
//   lock and sleeps on the wake-up notification while there is nothing to run.
// - The timer driver runs on a loop_runtime io thread without the lock (timer_wheel.hpp);
//   coroutines are stepped by stepper threads (task.hpp). Neither calls a ready callback.
// - While a run method is active its thread also moves due timers into the ready queue
//   (timer_wheel.hpp) and sleeps at most until the next deadline (a deadline within 50 us is
//   waited for on the clock, and so is the last millisecond before a burst of timers, whose
//   objects it asks into the cache meanwhile); while idle it puts the buckets of the next
//   timers in order. The loop is asyncio's running loop there (running_loop.hpp).
// Every push onto the ready queue, every timer delivery or registration during a run, stop(),
// close(), shutdown and the end of a task awaited by run_until_complete notify `wakeup`, so an
// idle turn sleeps without polling (on the main thread it wakes every 50 ms to let signal
// handlers run).
#pragma once

#include "runtime/clock.hpp"
#include "runtime/handle.hpp"
#include "runtime/loop_error.hpp"
#include "runtime/notify.hpp"
#include "runtime/registry.hpp"
#include "runtime/stats.hpp"
#include "runtime/timer_wheel.hpp"

namespace vorka::runtime {

struct LoopState {
  LoopRuntime* runtime = nullptr;
  std::atomic<bool> running{false};
  std::atomic<bool> closed{false};   // never cleared
  std::atomic<bool> stopped{false};  // the stop request; cleared when run_forever starts
  std::shared_ptr<ReadyQueue> ready;
  std::mutex start_m;
  std::optional<Instant> start_instant;  // the loop clock's origin, set on first need
  std::shared_ptr<LoopSharedState> shared;
  std::shared_ptr<Notify> wakeup;
  std::shared_ptr<TaskRegistry> registry;
  std::atomic<bool> debug{false};
  std::shared_ptr<LoopStats> stats;

  // The receiving end goes (queued entries are released uncalled) and the timer driver ends.
  ~LoopState();
};

// The loop record of a new loop, its timer driver started. Throws the RuntimeInit error when
// loop_runtime could not be built (then, and for the rest of the process).
std::shared_ptr<LoopState> build_loop_state();

Error loop_closed_error();  // InvalidState "Event loop is closed", as raised

// call_soon: queues (callback, args) and notifies the loop; returns the entry's cancel flag.
CancelFlag push_ready_entry(LoopState& loop, py::Ref callback, py::Ref args);
// call_later (and call_at, which passes its `when` too): hands a timer to the driver;
// returns its cancel flag.
CancelFlag schedule_timer(LoopState& loop, py::Ref callback, py::Ref args, double delay,
                          std::optional<double> when = std::nullopt);

void ensure_start_instant(LoopState& loop);
double loop_time(LoopState& loop);  // seconds since start_instant; 0.0 before it is set

// Marks the loop closed and ends its timer driver.
void mark_closed(LoopState& loop);

struct DrainResult {
  bool took = false;     // at least one entry was called or skipped as cancelled
  py::Ref interrupt;     // a KeyboardInterrupt raised by a callback, handed to the caller
};
// Takes one batch and runs it; the caller holds the interpreter lock.
DrainResult drain_ready_batch(ReadyQueue& queue);

// The bodies the run methods block on. Each releases the interpreter lock and returns with it
// held again; a non-empty result is a pending exception (KeyboardInterrupt) to raise.
py::Ref run_turns_until_stopped(LoopState& loop);
py::Ref run_turns_until_done(LoopState& loop, TaskCells& task);
// shutdown_wait; true when the queue was drained empty in time.
bool shutdown_wait(LoopState& loop, Duration timeout, py::Ref& interrupt);

}  // namespace vorka::runtime
