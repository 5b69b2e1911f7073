// runtime/python/loop_run.cpp: PyLoop's run, stop, close and shutdown methods.
//
// The run methods hold a shared borrow of the loop for their whole call, so close() from a
// callback meets "Already borrowed". They release the interpreter lock while the body runs on
// this thread (runtime/loop_impl.hpp) and refuse to nest inside another blocking run.
#include "runtime/python/types.hpp"

#include "runtime/errors.hpp"
#include "runtime/loop_runtime.hpp"
#include "runtime/running_loop.hpp"

namespace vorka::runtime::python {

using py::Ref;

namespace {

// Clears `running` on every way out of a run method.
struct RunningFlag {
  // A reference, not a copy: the state must outlive the guard. The run methods ensure this with a
  // local shared_ptr declared before it, since locals are destroyed in reverse order.
  std::atomic<bool>& flag;
  ~RunningFlag() { flag.store(false); }
};

// Turns an exception that a run handed back as a value into a raised one. An empty Ref means the
// run ended normally and the call does nothing. release() is needed because
// PyErr_SetRaisedException takes over the reference; keeping it in the Ref as well would release
// it twice.
void raise_pending(Ref& interrupt) {
  if (!interrupt) return;
  PyErr_SetRaisedException(interrupt.release());
  throw py::PythonError{};
}

}  // namespace

const py::Signature run_forever_sig{"run_forever($self)",
                                    "Run the event loop until stop() is called\n\n"
                                    "Processes all scheduled callbacks (from call_soon, call_later, etc.)\n"
                                    "in a continuous loop until stop() is called.\n\n"
                                    "Example:\n    def hello():\n        print(\"Hello\")\n        loop.stop()\n\n"
                                    "    loop.call_soon(hello)\n    loop.run_forever()",
                                    "PyLoop"};
PyObject* loop_run_forever(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    run_forever_sig.parse(a, n, kw);
    auto loop = py::borrow<PyLoopValue>(self);
    // A second owner of the state, so that it stays valid for the whole run.
    std::shared_ptr<LoopState> state = loop->state;
    if (state->closed.load()) fail(Errc::loop_closed);
    if (state->running.load()) fail(Errc::loop_running);
    // Entered before running is set, so a refused nested run leaves the flag untouched.
    BlockingScope blocking;
    RunningLoopScope as_running(self);
    state->running.store(true);
    // The guard comes straight after the store, with nothing between them that could throw and
    // leave the flag set. On the way out it is destroyed first, so running is cleared before the
    // loop stops being the current one and before the blocking scope ends.
    RunningFlag running{state->running};
    // Drops a request left from before, such as the one that ended the previous run; otherwise
    // this run could end at once. It follows that stop() has to be called during the run to have
    // an effect.
    state->stopped.store(false);
    ensure_start_instant(*state);
    // An exception that ends the turns comes back as a value and is raised on the next line.
    Ref interrupt = run_turns_until_stopped(*state);
    raise_pending(interrupt);
    return py::none();
  });
}

const py::Signature stop_sig{"stop($self)",
                             "Stop the event loop\n\n"
                             "This will cause `run_forever` to exit after the current iteration.\n\n"
                             "Example:\n    loop.call_later(1.0, loop.stop)\n    loop.run_forever()",
                             "PyLoop"};
PyObject* loop_stop(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    stop_sig.parse(a, n, kw);
    // A shared borrow can coexist with the one a run method holds, which is what lets a callback
    // call loop.stop().
    auto loop = py::borrow<PyLoopValue>(self);
    // On a loop that is not running the call does nothing and leaves no request for a later run.
    if (loop->state->running.load()) {
      // Stored before the notify: a turn woken first could find the flag still clear and go back
      // to waiting.
      loop->state->stopped.store(true);
      loop->state->wakeup->notify();  // a waiting turn sees the request now, not at its next wake-up
    }
    return py::none();
  });
}

const py::Signature close_sig{"close($self)",
                              "Close the event loop\n\n"
                              "Marks the loop as closed. The shared native runtime is not shut down:\n"
                              "other loops may still use it.",
                              "PyLoop"};
PyObject* loop_close(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    close_sig.parse(a, n, kw);
    // The exclusive borrow cannot be had while another method holds a shared one. The flag test
    // below checks the same rule again on the state itself.
    auto loop = py::borrow_mut<PyLoopValue>(self);
    if (loop->state->running.load())
      throw LoopError::with_text(LoopErrorKind::invalid_state, "Cannot close a running event loop").to_error();
    mark_closed(*loop->state);
    return py::none();
  });
}

const py::Signature run_until_complete_sig{
    "run_until_complete($self, future)",
    "Run the event loop until a future completes\n\n"
    "Args:\n    future: A Task, or a coroutine to run until it completes\n\n"
    "Returns:\n    The result of the future\n\n"
    "Example:\n    async def main():\n        return 42\n\n"
    "    print(loop.run_until_complete(main()))  # 42",
    "PyLoop"};
PyObject* loop_run_until_complete(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&]() -> Ref {
    auto args = run_until_complete_sig.parse(a, n, kw);
    auto loop = py::borrow<PyLoopValue>(self);
    Ref future = Ref::borrow(args.get("future"));
    std::shared_ptr<LoopState> state = loop->state;
    if (state->closed.load()) fail(Errc::loop_closed);
    if (state->running.load()) fail(Errc::loop_running);
    BlockingScope blocking;  // before a task is made: a refused call starts nothing

    TaskRecord record;
    if (py::is_instance<TaskValue>(future.get())) {
      // Copies the record, which refers to the same cells, and ends the borrow with this
      // statement. A borrow kept for the whole run would make set_name() fail in every callback,
      // as it needs an exclusive one.
      record = py::borrow<TaskValue>(future.get())->record;
    } else {
      // Anything that is neither a Task nor has send, such as an int, is refused before a task is
      // made or running is set.
      if (!has_send(future.get())) fail(Errc::run_needs_coroutine_or_task);
      record = spawn_loop_task(*state, future.get(), std::nullopt, self);
    }

    state->running.store(true);
    Ref interrupt;
    {
      // The inner scope ends before the outcome is read, so the loop no longer counts as running
      // when a result is returned or the task's exception is raised.
      RunningFlag running{state->running};
      ensure_start_instant(*state);
      // A task already done returns at once, before any ready callback would run.
      if (!record.cells->done.load()) {
        RunningLoopScope as_running(self);
        interrupt = run_turns_until_done(*state, *record.cells);
        // Raised before the task's own outcome is looked at, so an interrupt wins over a result or
        // an exception the task may have stored.
        raise_pending(interrupt);
      }
    }

    TaskCells& cells = *record.cells;
    // The turns may come back with the task unfinished; that is an error here, not an empty
    // result.
    if (!cells.done.load()) fail(Errc::task_not_done);
    // From here the order is the same as in task_result: cancellation, then exception, then value.
    // Keep the two in step, or the same task would report different outcomes through the two
    // calls.
    if (cells.cancel_depth.load() > 0) raise_cancelled();
    if (Ref e = cells.read_exception()) {
      PyErr_SetRaisedException(e.release());
      throw py::PythonError{};
    }
    // Nothing stored, as Task.result() reads it: cancelled, then uncancelled.
    Ref result = cells.read_result();
    if (!result) raise_cancelled();
    return result;
  });
}

const py::Signature shutdown_sig{
    "shutdown_with_timeout($self, timeout_secs=30.0)",
    "Gracefully shutdown the event loop with a timeout\n\n"
    "1. Sets the stopped flag to prevent new callbacks\n"
    "2. Drains the task queue, executing pending callbacks, and runs the timers\n"
    "   that fall due before the deadline (cancelled timers count for nothing)\n"
    "3. Stops the timer wheel\n"
    "4. Marks the loop as closed\n\n"
    "Callbacks still queued when the deadline passes, and timers due after it,\n"
    "are dropped and the loop is forcefully closed.\n\n"
    "Arguments:\n    timeout_secs: Maximum time to wait for tasks to complete (in seconds)\n\n"
    "Returns:\n    True: completed gracefully, all tasks drained\n"
    "    False: completed with timeout, some tasks dropped\n    or an error\n\n"
    "Example:\n    if loop.shutdown_with_timeout(5.0):\n        print(\"All tasks completed\")\n"
    "    else:\n        print(\"Timeout - some tasks were dropped\")",
    "PyLoop"};
PyObject* loop_shutdown(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = shutdown_sig.parse(a, n, kw);
    double timeout_secs = args.extract_or<double>("timeout_secs", 30.0);
    auto loop = py::borrow<PyLoopValue>(self);
    std::shared_ptr<LoopState> state = loop->state;
    // A closed loop has nothing left to drain, so a repeated shutdown returns True without waiting
    // and without looking at the timeout's value.
    if (state->closed.load()) return py::boolean(true);
    // Unlike stop(), this sets the request whether or not the loop is running.
    state->stopped.store(true);
    state->wakeup->notify();
    Duration timeout = duration_from_secs(timeout_secs);  // a failure leaves the stop request set
    BlockingScope blocking;
    Ref interrupt;
    bool drained = shutdown_wait(*state, timeout, interrupt);
    // Closed before a pending interrupt is raised: the caller then sees the exception, but the
    // loop is closed all the same. In the other order an interrupt would leave it open.
    mark_closed(*state);
    raise_pending(interrupt);
    return py::boolean(drained);
  });
}

}  // namespace vorka::runtime::python
