// runtime/task.hpp: the task record and the coroutine driver.
//
// Threads: each task's coroutine is stepped (coro.send(None) inside its copied context) by a
// stepper thread from loop_runtime's blocking pool, holding the interpreter lock for a batch
// of steps. Between steps a driver occupies no thread: it waits for the done-callback of the
// object its coroutine yielded (a WakerCallback), or 10 ms when that object has no
// add_done_callback, and is then queued for its next step. Task.cancel() wakes a waiting
// driver at once; its next step throws asyncio.CancelledError into the coroutine, so its
// finally blocks and async with exits run then, on the stepper (later steps drive any awaits
// of that cleanup). The loop's own thread never steps a coroutine.
//
// The record's cells are shared by the Task object, the driver and the task's registry entry;
// the value cell is always written before `done` is set.
#pragma once

#include "core/py/ref.hpp"
#include "runtime/notify.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorka::runtime {

class LoopRuntime;
class Driver;

struct TaskCells {
  std::mutex coro_m;
  py::Ref coro;  // kept as long as the record lives
  std::atomic<std::uint64_t> cancel_depth{0};
  // Set by the first cancel(), never cleared (uncancel() lowers cancel_depth only): the driver
  // throws the cancellation into the coroutine once it sees this.
  std::atomic<bool> cancel_requested{false};
  std::atomic<bool> done{false};
  std::mutex result_m;
  py::Ref result;
  std::mutex exception_m;
  py::Ref exception;
  std::mutex join_m;
  std::weak_ptr<Driver> join;  // the driver, for cancel(); emptied by the first cancel()

  // Sets `done`; the first call also runs the completion hook and wakes every waiter.
  // Called with the interpreter lock held (the hook may release Python references).
  void mark_done();
  void add_waiter(const std::shared_ptr<Notify>& n);
  void remove_waiter(const std::shared_ptr<Notify>& n);
  void set_on_done(std::function<void()> hook);

  py::Ref read_exception();
  py::Ref read_result();

 private:
  std::mutex done_m_;
  bool fired_ = false;
  std::vector<std::shared_ptr<Notify>> waiters_;
  std::function<void()> on_done_;
};

struct TaskRecord {
  std::optional<std::string> name;
  std::shared_ptr<TaskCells> cells;
  std::uint64_t id = 0;

  int traverse(visitproc visit, void* arg);
};

// Task numbers: one counter for the process; the first task is 1.
std::uint64_t next_task_id() noexcept;

// Task.cancel(): false when already done; otherwise records the request, marks the task done
// and wakes its driver. Lock held.
bool cancel_task(TaskCells& cells);

// Starts a driver for `coro` in `context` (both moved in); its first step is queued at once.
// `loop_ref`: a weak reference to the PyLoop that is the running loop of its steps, or empty.
void start_driver(LoopRuntime& rt, py::Ref coro, py::Ref context, const std::shared_ptr<TaskCells>& cells,
                  py::Ref loop_ref = {});

// The cells a WakerCallback shares with the driver's wait for one step.
struct WakeCell {
  std::atomic<bool> triggered{false};
  std::shared_ptr<Driver> driver;
  std::uint64_t generation = 0;
  void trigger();  // any thread
};

// A new WakerCallback object over `cell` (defined with the Python class).
py::Ref make_waker_callback(std::shared_ptr<WakeCell> cell);

}  // namespace vorka::runtime
