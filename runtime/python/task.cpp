// runtime/python/task.cpp: Task, the cancellation error, PyFuture and WakerCallback.
#include "runtime/python/types.hpp"

#include "core/py/lazy.hpp"
#include "core/py/module.hpp"
#include "runtime/errors.hpp"

namespace vorka::runtime::python {

using py::Ref;

// The type is made on the first call and then reused, so an except clause naming it matches each
// later raise. The pointer returned is borrowed from the static holder; callers must not release
// it. The base is Exception, so a plain "except Exception" catches it, unlike
// asyncio.CancelledError, which derives from BaseException.
PyObject* cancelled_error_type() {
  static constinit py::Lazy<> type;
  return type.get([] {
    try {
      return Ref::steal(py::new_exception_type("vorka_runtime.PyCancelledError", PyExc_Exception,
                                               "Task was cancelled\n\n"
                                               "Args:\n"
                                               "    args: the message, as for Exception."));
    } catch (abi::__forced_unwind&) {
      // The platform unwinds a thread that is being ended with this exception, and it has to
      // travel on. Without this clause the catch-all below would turn a thread's exit into a fatal
      // error of the whole process.
      throw;
    } catch (...) {
      // Ends the process: without the type no cancellation could be reported to Python.
      Py_FatalError("Failed to initialize new exception type.");
    }
  }).get();
}

// Never returns. Callers rely on that: task_result and loop_run_until_complete go on to use a
// value that this call has ruled out as empty.
void raise_cancelled() { throw py::Raise(cancelled_error_type(), "Task was cancelled"); }

namespace {

// Reads the record without a borrow, so a caller must hold one. That is the purpose of the local
// named task in the methods below, which otherwise looks unused: while it lives, set_name() cannot
// change the record.
TaskCells& cells(PyObject* self) { return *py::unwrap<TaskValue>(self).record.cells; }

const py::Signature cancel_sig{"cancel($self)",
                               "Cancel the task\n\n"
                               "Returns:\n    bool: True if the task was cancelled, False if it was already done",
                               "Task"};
PyObject* task_cancel(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    cancel_sig.parse(a, n, kw);
    auto task = py::borrow<TaskValue>(self);
    // False means the task was already done when the request came; cancel_task makes that
    // decision.
    return py::boolean(cancel_task(cells(self)));
  });
}

const py::Signature uncancel_sig{"uncancel($self)",
                                 "Decrement the cancellation count\n\n"
                                 "Returns:\n    int: The remaining number of cancellation requests",
                                 "Task"};
PyObject* task_uncancel(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    uncancel_sig.parse(a, n, kw);
    auto task = py::borrow<TaskValue>(self);
    auto& depth = cells(self).cancel_depth;
    std::uint64_t d = depth.load();
    // Lowers the count by one but never below zero; a plain subtraction at 0 would wrap to 2^64 -
    // 1. When another thread changes the count first, the failed exchange loads the new value into
    // d and the loop tries again, so the body is empty.
    while (d != 0 && !depth.compare_exchange_weak(d, d - 1)) {
    }
    // After a successful exchange d still holds the old count, hence the minus one. From 2 the
    // exchange stores 1 and 1 is returned; from 0 nothing is stored and 0 is returned.
    return py::unsigned_integer(d == 0 ? 0 : d - 1);
  });
}

const py::Signature cancelling_sig{"cancelling($self)",
                                   "Get the current cancellation count\n\n"
                                   "Returns:\n    int: The number of pending cancellation requests",
                                   "Task"};
PyObject* task_cancelling(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    cancelling_sig.parse(a, n, kw);
    auto task = py::borrow<TaskValue>(self);
    return py::unsigned_integer(cells(self).cancel_depth.load());
  });
}

const py::Signature cancelled_sig{"cancelled($self)",
                                  "Check if the task has been cancelled\n\n"
                                  "Returns:\n    bool: True if a cancellation request is recorded",
                                  "Task"};
PyObject* task_cancelled(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    cancelled_sig.parse(a, n, kw);
    auto task = py::borrow<TaskValue>(self);
    // Follows the count, not the end of the task: it can be true while done() is still false, and
    // it turns false again once uncancel() has brought the count down to 0.
    return py::boolean(cells(self).cancel_depth.load() > 0);
  });
}

const py::Signature done_sig{"done($self)",
                             "Check if the task is done\n\n"
                             "Returns:\n    bool: True once the task has finished or been cancelled",
                             "Task"};
PyObject* task_done(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    done_sig.parse(a, n, kw);
    auto task = py::borrow<TaskValue>(self);
    return py::boolean(cells(self).done.load());
  });
}

const py::Signature result_sig{"result($self)",
                               "Get the task result\n\n"
                               "Returns:\n    The value the coroutine returned\n\n"
                               "Raises:\n    RuntimeError: If the task is not done yet\n"
                               "    CancelledError: If the task was cancelled\n"
                               "    The exception the coroutine raised",
                               "Task"};
PyObject* task_result(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&]() -> Ref {
    result_sig.parse(a, n, kw);
    auto task = py::borrow<TaskValue>(self);
    TaskCells& c = cells(self);
    // Must come first, because before the task is done an empty cell only means that nothing has
    // been stored yet.
    if (!c.done.load()) fail(Errc::task_not_done);
    // An open cancellation request outranks whatever is stored: a task that holds the value 42
    // while its count is 1 raises the cancellation error and does not return 42.
    if (c.cancel_depth.load() > 0) raise_cancelled();
    // An empty Ref means the coroutine stored no exception. Otherwise the reference is handed over
    // to the interpreter, which owns it from then on.
    if (Ref e = c.read_exception()) {
      PyErr_SetRaisedException(e.release());
      throw py::PythonError{};
    }
    // Nothing stored: the coroutine never finished (cancelled, then uncancelled).
    Ref r = c.read_result();
    if (!r) raise_cancelled();
    return r;
  });
}

const py::Signature get_name_sig{"get_name($self)", "Get the task name\n\nReturns:\n    str or None", "Task"};
PyObject* task_get_name(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    get_name_sig.parse(a, n, kw);
    auto task = py::borrow<TaskValue>(self);
    // The name is optional, and a task without one gives None, not an empty string.
    return task->record.name ? py::str(*task->record.name) : py::none();
  });
}

const py::Signature set_name_sig{"set_name($self, name)", "Set the task name\n\nArgs:\n    name: The new name",
                                 "Task"};
PyObject* task_set_name(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = set_name_sig.parse(a, n, kw);
    // Converted before the borrow, so the exclusive hold lasts only for the assignment and a bad
    // argument never takes it.
    auto name = args.extract<std::string>("name");
    // Exclusive, because the string is replaced in place while other methods may read it; the call
    // fails if one of them still holds its shared borrow.
    auto task = py::borrow_mut<TaskValue>(self);
    task->record.name = std::move(name);
    return py::none();
  });
}

PyObject* task_repr(PyObject* self) {
  return py::entry([&] {
    auto task = py::borrow<TaskValue>(self);
    const TaskCells& c = *task->record.cells;
    // Done is tested first, so a task with a cancellation request that has not finished yet shows
    // "pending", although cancelled() already returns True. A finished task named job with a count
    // of 0 gives Task(name='job', state=done).
    const char* state = !c.done.load() ? "pending" : c.cancel_depth.load() > 0 ? "cancelled" : "done";
    if (task->record.name) return py::str(fill("Task(name='{}', state={})", *task->record.name, state));
    return py::str(fill("Task(state={})", state));
  });
}

// Each method row pairs a function with the signature that the same function parses its arguments
// with, so the two must be changed together. The repr goes in as a type slot, which holds a plain
// pointer and therefore needs the cast.
const py::ClassSpec<TaskValue> task_spec{{
    .name = "Task",
    .doc = "Task wrapping a Python coroutine\n\n"
           "A task represents a scheduled coroutine that runs to completion. It can be\n"
           "awaited through run_until_complete, cancelled, or have its result retrieved.\n\n"
           "# Thread Safety\n"
           "Task is thread-safe and uses atomic flags for state management.\n\n"
           "Example:\n    task = loop.create_task(my_coro())\n    result = loop.run_until_complete(task)",
    .methods =
        {
            {"cancel", task_cancel, &cancel_sig},
            {"uncancel", task_uncancel, &uncancel_sig},
            {"cancelling", task_cancelling, &cancelling_sig},
            {"cancelled", task_cancelled, &cancelled_sig},
            {"done", task_done, &done_sig},
            {"result", task_result, &result_sig},
            {"get_name", task_get_name, &get_name_sig},
            {"set_name", task_set_name, &set_name_sig},
        },
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&task_repr)}},
}};

// Fixed text: it reads nothing from the object, so it says nothing about the progress of the work.
PyObject* future_repr(PyObject*) {
  return py::entry([&] { return py::str("PyFuture(pending)"); });
}

const py::ClassSpec<FutureValue> future_spec{{
    .name = "PyFuture",
    .doc = "Handle to a running future on the native asynchronous runtime\n\n"
           "Represents a task spawned on the event loop; it can be awaited from\n"
           "Python code to get the result.\n\n"
           "Example:\n    # This will be implemented in later phases\n    result = await future",
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&future_repr)}},
}};

// ---- WakerCallback: the done-callback a driver hands to the object its coroutine awaits ----

PyObject* waker_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    // The call slot receives a tuple and a dict, not the argument array the other methods get,
    // hence parse_tuple. The one parameter is required because a done-callback is called with the
    // finished object; its value is not used, as the call itself is the signal.
    static const py::Signature sig{"__call__($self, _result)", "", "WakerCallback"};
    sig.parse_tuple(args, kwargs);
    py::unwrap<WakerValue>(self).cell->trigger();
    return py::none();
  });
}

const py::Signature is_done_sig{"is_done($self)", "Check if already triggered.", "WakerCallback"};
PyObject* waker_is_done(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    is_done_sig.parse(a, n, kw);
    // Reads the cell shared with the waiting side, so it also turns true when the cell was
    // triggered by something other than this object.
    return py::boolean(py::unwrap<WakerValue>(self).cell->triggered.load());
  });
}

// The call slot makes an instance callable, so it can be passed wherever Python expects a
// done-callback.
const py::ClassSpec<WakerValue> waker_spec{{
    .name = "WakerCallback",
    .doc = "Python-exposed wrapper for PythonWaker.\n\n"
           "This allows Python code to trigger the waker when an awaited\n"
           "operation completes.",
    .methods = {{"is_done", waker_is_done, &is_done_sig}},
    .slots = {{Py_tp_call, reinterpret_cast<void*>(&waker_call)}},
}};

}  // namespace

// Takes the record by value and moves it in: a caller that needs its own record passes a copy, and
// both then refer to the same cells.
Ref new_task(TaskRecord record) { return py::new_object<TaskValue>(TaskValue{std::move(record)}); }

}  // namespace vorka::runtime::python

namespace vorka::runtime {

// The Python object becomes a co-owner of the cell. It stays valid for as long as the awaited
// object keeps the callback, even if the side that made it has let go.
py::Ref make_waker_callback(std::shared_ptr<WakeCell> cell) {
  return py::new_object<python::WakerValue>(python::WakerValue{std::move(cell)});
}

}  // namespace vorka::runtime
