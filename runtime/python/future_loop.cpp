// runtime/python/future_loop.cpp: PyLoop.create_future and the loop its futures report to.
//
// An asyncio future schedules its done-callbacks with call_soon(callback, future,
// context=...), a keyword PyLoop.call_soon refuses. The futures PyLoop makes are therefore
// bound to a small companion object that takes that form and queues the callback on the
// loop's ready queue, run inside the given context. Bridged calls made while a PyLoop runs
// create their result futures here, and so does asyncio.wrap_future inside a PyLoop task (it
// asks the loop is_closed() and call_soon_threadsafe() from the executor's thread).
#include "runtime/python/types.hpp"

#include "core/py/lazy.hpp"

namespace vorka::runtime::python {

using py::Ref;

namespace {

struct FutureLoopValue {
  std::shared_ptr<LoopState> state;
};

const py::Signature fl_get_debug_sig{"get_debug($self)", "The debug flag of the loop.", "FutureLoop"};
PyObject* fl_get_debug(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    fl_get_debug_sig.parse(a, n, kw);
    return py::boolean(py::borrow<FutureLoopValue>(self)->state->debug.load());
  });
}

// call_soon and call_soon_threadsafe: one queue for both, as scheduling is safe from any thread.
PyObject* queue_callback(const py::Signature& sig, PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = sig.parse(a, n, kw);
    PyObject* context = args.get("context");
    auto loop = py::borrow<FutureLoopValue>(self);
    Ref callback = Ref::borrow(args.get("callback"));
    Ref call_args = args.varargs();
    if (context && context != Py_None) {
      // context.run(callback, *args)
      Py_ssize_t k = PyTuple_Size(call_args.get());
      Ref with = Ref::check(PyTuple_New(k + 1));
      PyTuple_SetItem(with.get(), 0, callback.release());
      for (Py_ssize_t i = 0; i < k; ++i) {
        PyObject* item = PyTuple_GetItem(call_args.get(), i);
        Py_INCREF(item);
        PyTuple_SetItem(with.get(), i + 1, item);
      }
      callback = Ref::borrow(context).attr("run");
      call_args = std::move(with);
    }
    CancelFlag flag = push_ready_entry(*loop->state, std::move(callback), std::move(call_args));
    return new_handle(std::move(flag));
  });
}

const py::Signature fl_call_soon_sig{"call_soon($self, callback, *args, context=None)",
                                     "Queue callback(*args) on the loop, inside context when one is given.",
                                     "FutureLoop"};
PyObject* fl_call_soon(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return queue_callback(fl_call_soon_sig, self, a, n, kw);
}

// What a concurrent future's done-callback calls from its worker thread (asyncio.wrap_future)
// to hand its outcome over to a future of this loop.
const py::Signature fl_call_soon_threadsafe_sig{
    "call_soon_threadsafe($self, callback, *args, context=None)",
    "Queue callback(*args) on the loop from any thread, inside context when one is given.", "FutureLoop"};
PyObject* fl_call_soon_threadsafe(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return queue_callback(fl_call_soon_threadsafe_sig, self, a, n, kw);
}

const py::Signature fl_is_closed_sig{"is_closed($self)", "Whether the loop was closed.", "FutureLoop"};
PyObject* fl_is_closed(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    fl_is_closed_sig.parse(a, n, kw);
    return py::boolean(py::borrow<FutureLoopValue>(self)->state->closed.load());
  });
}

const py::Signature fl_exception_sig{"call_exception_handler($self, context)",
                                     "Report an error nobody retrieved (a future's unread exception).",
                                     "FutureLoop"};
PyObject* fl_call_exception_handler(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = fl_exception_sig.parse(a, n, kw);
    (void)py::borrow<FutureLoopValue>(self);
    PyObject* context = args.get("context");
    // The interpreter's hook for errors that cannot be raised prints it, as a loop's default
    // handler would print it.
    PyObject* exc = PyDict_Check(context) ? PyDict_GetItemString(context, "exception") : nullptr;
    PyObject* where = PyDict_Check(context) ? PyDict_GetItemString(context, "future") : nullptr;
    if (exc) {
      Py_INCREF(exc);
      PyErr_SetRaisedException(exc);
    } else {
      PyObject* message = PyDict_Check(context) ? PyDict_GetItemString(context, "message") : nullptr;
      PyErr_SetObject(PyExc_RuntimeError, message ? message : context);
    }
    PyErr_WriteUnraisable(where ? where : context);
    return py::none();
  });
}

const py::ClassSpec<FutureLoopValue> future_loop_spec{{
    .name = "FutureLoop",
    .doc = "The loop that futures made by PyLoop.create_future() report to.",
    .methods =
        {
            {"get_debug", fl_get_debug, &fl_get_debug_sig},
            {"call_soon", fl_call_soon, &fl_call_soon_sig},
            {"call_soon_threadsafe", fl_call_soon_threadsafe, &fl_call_soon_threadsafe_sig},
            {"is_closed", fl_is_closed, &fl_is_closed_sig},
            {"call_exception_handler", fl_call_exception_handler, &fl_exception_sig},
        },
}};

}  // namespace

const py::Signature create_future_sig{"create_future($self)",
                                      "Create an asyncio future whose callbacks run on this loop\n\n"
                                      "Returns:\n    asyncio.Future: A pending future",
                                      "PyLoop"};
PyObject* loop_create_future(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    create_future_sig.parse(a, n, kw);
    auto loop = py::borrow<PyLoopValue>(self);
    static constinit py::Lazy<> future_type;
    PyObject* type = future_type.get([] { return py::import_attr("asyncio.futures", "Future"); }).get();
    // One per loop: asyncio compares the loops of futures it combines (gather, ensure_future).
    if (!loop->future_loop) loop->future_loop = py::new_object<FutureLoopValue>(FutureLoopValue{loop->state});
    Ref kwargs = Ref::check(PyDict_New());
    if (PyDict_SetItemString(kwargs.get(), "loop", loop->future_loop.get()) < 0) throw py::PythonError{};
    Ref empty = Ref::check(PyTuple_New(0));
    return Ref::check(PyObject_Call(type, empty.get(), kwargs.get()));
  });
}

}  // namespace vorka::runtime::python
