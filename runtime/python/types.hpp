// runtime/python/types.hpp: the native values behind the _runtime classes, and the pieces of
// the PyLoop class that its method files share.
#pragma once

#include "core/py/cls.hpp"
#include "runtime/loop_impl.hpp"
#include "runtime/task.hpp"

namespace vorka::runtime::python {

struct PyLoopValue {
  std::shared_ptr<LoopState> state;
  // What create_future's futures are bound to, made on first use (lock held; a shared borrow
  // suffices, as create_future runs while the loop runs).
  mutable py::Ref future_loop;
  int traverse(visitproc visit, void* arg) { return state ? state->shared->traverse(visit, arg) : 0; }
  void clear() {
    if (!state) return;
    state->shared->clear();
    state->ready->clear();
  }
};

struct HandleValue {
  CancelFlag cancelled;
};
struct TimerHandleValue {
  CancelFlag cancelled;
};
struct TaskValue {
  TaskRecord record;
  int traverse(visitproc visit, void* arg) { return record.traverse(visit, arg); }
  void clear() {}  // the cells are shared with the driver; they go with the last holder
};
struct FutureValue {};
struct WakerValue {
  std::shared_ptr<WakeCell> cell;
};

// The cancellation exception class, made on first use and kept for the process.
PyObject* cancelled_error_type();
[[noreturn]] void raise_cancelled();

py::Ref new_handle(CancelFlag flag);
py::Ref new_timer_handle(CancelFlag flag);
py::Ref new_task(TaskRecord record);

// PyLoop methods defined outside loop.cpp.
extern const py::Signature run_forever_sig, stop_sig, close_sig, run_until_complete_sig, shutdown_sig;
PyObject* loop_run_forever(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* loop_stop(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* loop_close(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* loop_run_until_complete(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* loop_shutdown(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
extern const py::Signature create_future_sig;
PyObject* loop_create_future(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
extern const py::Signature set_debug_sig, get_debug_sig, get_debug_stats_sig, set_slow_sig, get_slow_sig, reset_stats_sig;
PyObject* loop_set_debug(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* loop_get_debug(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* loop_get_debug_stats(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* loop_set_slow_callback_duration(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* loop_get_slow_callbacks(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* loop_reset_debug_stats(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

}  // namespace vorka::runtime::python
