// runtime/python/handle.cpp: Handle and TimerHandle, the cancel handles of scheduled callbacks.
#include "runtime/python/types.hpp"

namespace vorka::runtime::python {

using py::Ref;

namespace {

const py::Signature handle_cancel_sig{"cancel($self)",
                                      "Cancel the callback\n\n"
                                      "If the callback has not yet been executed, it will be skipped.\n"
                                      "Calling cancel() on an already-executed or already-cancelled handle\n"
                                      "has no effect.",
                                      "Handle"};
// Cancelling only sets the flag that the handle shares with its queued entry. The entry stays in
// the ready queue until a batch takes it; the drain then skips it as cancelled instead of calling
// it. A second cancel() stores true again and changes nothing.
PyObject* handle_cancel(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    handle_cancel_sig.parse(a, n, kw);
    py::borrow<HandleValue>(self)->cancelled->store(true);
    return py::none();
  });
}

const py::Signature handle_cancelled_sig{"cancelled($self)",
                                         "Check if the callback has been cancelled\n\n"
                                         "Returns:\n    bool: True if the callback was cancelled, False otherwise",
                                         "Handle"};
// Reports whether cancel() was asked for, not whether the callback ran: cancelling a handle after
// its callback has run still makes this return True.
PyObject* handle_cancelled(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    handle_cancelled_sig.parse(a, n, kw);
    return py::boolean(py::borrow<HandleValue>(self)->cancelled->load());
  });
}

PyObject* handle_repr(PyObject* self) {
  return py::entry([&] {
    return py::str(fill("Handle(cancelled={})", py::borrow<HandleValue>(self)->cancelled->load()));
  });
}

// Instances come from new_handle, which puts the entry's flag in the HandleValue. Both methods and
// the repr work on that one atomic, so they need no further lock between threads.
const py::ClassSpec<HandleValue> handle_spec{{
    .name = "Handle",
    .doc = "Handle to a scheduled callback\n\n"
           "Represents a scheduled callback in the event loop. The callback can be\n"
           "cancelled by calling `cancel()` before it executes.\n\n"
           "# Thread Safety\n"
           "Handle is thread-safe and can be passed between threads. The cancellation\n"
           "flag uses atomic operations for lock-free cancellation.\n\n"
           "Example:\n    handle = loop.call_soon(print, \"Hello\")\n    handle.cancel()",
    .methods = {{"cancel", handle_cancel, &handle_cancel_sig}, {"cancelled", handle_cancelled, &handle_cancelled_sig}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&handle_repr)}},
}};

const py::Signature timer_cancel_sig{"cancel($self)", "Cancel the timer", "TimerHandle"};
// Works like Handle's cancel: the flag is set and nothing else is touched here. The timer is not
// taken back from the driver and no deadline is moved, so the cost does not depend on how many
// timers are pending.
PyObject* timer_cancel(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    timer_cancel_sig.parse(a, n, kw);
    py::borrow<TimerHandleValue>(self)->cancelled->store(true);
    return py::none();
  });
}

const py::Signature timer_cancelled_sig{"cancelled($self)", "Check if cancelled", "TimerHandle"};
PyObject* timer_cancelled(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    timer_cancelled_sig.parse(a, n, kw);
    return py::boolean(py::borrow<TimerHandleValue>(self)->cancelled->load());
  });
}

// The flag is the only thing read, so "active" means no more than not cancelled; it does not
// promise that the callback is still to come.
PyObject* timer_repr(PyObject* self) {
  return py::entry([&] {
    bool cancelled = py::borrow<TimerHandleValue>(self)->cancelled->load();
    return py::str(cancelled ? "TimerHandle(cancelled)" : "TimerHandle(active)");
  });
}

const py::ClassSpec<TimerHandleValue> timer_handle_spec{{
    .name = "TimerHandle",
    .doc = "Handle to a scheduled timer callback\n\n"
           "The timer can be cancelled with `cancel()` until its callback runs.\n\n"
           "TimerHandle is thread-safe and can be passed between threads.\n\n"
           "Example:\n    handle = loop.call_later(1.0, print, \"later\")\n    handle.cancel()",
    .methods = {{"cancel", timer_cancel, &timer_cancel_sig}, {"cancelled", timer_cancelled, &timer_cancelled_sig}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&timer_repr)}},
}};

}  // namespace

// The flag must be the one returned by the call that queued the entry, since a fresh flag would
// make cancel() reach nothing. PyLoop's call_soon methods and those of FutureLoop both end here,
// with the interpreter lock held because a Python object is made.
Ref new_handle(CancelFlag flag) { return py::new_object<HandleValue>(HandleValue{std::move(flag)}); }
Ref new_timer_handle(CancelFlag flag) { return py::new_object<TimerHandleValue>(TimerHandleValue{std::move(flag)}); }

}  // namespace vorka::runtime::python
