// runtime/python/loop.cpp: the PyLoop class: construction, queries, scheduling, create_task.
#include "runtime/python/types.hpp"

#include "runtime/errors.hpp"

namespace vorka::runtime::python {
namespace {

using py::Ref;

// ---- construction and queries ----

PyObject* loop_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The state is built before the Python object is made, so when build_loop_state throws because
  // the runtime could not start, no half-built PyLoop is left behind. The new object then holds
  // its share of the state.
  return py::entry([&] {
    static const py::Signature sig{"__new__()", "", "PyLoop"};
    // The signature has no parameters, but the arguments are still parsed so that PyLoop(1) is
    // refused rather than silently accepted.
    sig.parse_tuple(args, kwargs);
    auto state = build_loop_state();
    return py::make_instance<PyLoopValue>(type, PyLoopValue{std::move(state)});
  });
}

const py::Signature is_running_sig{"is_running($self)", "Check if the event loop is running", "PyLoop"};
// A snapshot of an atomic flag: the loop may start or stop on another thread before the caller
// acts on the answer.
PyObject* loop_is_running(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    is_running_sig.parse(a, n, kw);
    auto loop = py::borrow<PyLoopValue>(self);
    return py::boolean(loop->state->running.load());
  });
}

const py::Signature is_closed_sig{"is_closed($self)", "Check if the event loop is closed", "PyLoop"};
// True is final, since the flag is never cleared. False is only a snapshot, because another thread
// may close the loop right after the load.
PyObject* loop_is_closed(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    is_closed_sig.parse(a, n, kw);
    auto loop = py::borrow<PyLoopValue>(self);
    return py::boolean(loop->state->closed.load());
  });
}

const py::Signature time_sig{"time($self)",
                             "Get the loop's internal time\n\n"
                             "Returns the current time according to the event loop's internal clock.\n"
                             "The time is a float representing seconds since an arbitrary reference point.\n\n"
                             "Returns:\n    float: The current loop time in seconds\n\n"
                             "Example:\n    from vorka import runtime\n    loop = runtime.PyLoop()\n"
                             "    now = loop.time()",
                             "PyLoop"};
// The first call on a fresh loop also fixes the clock's origin, so it returns a value near 0.0,
// and a call made two seconds later returns about 2.0.
PyObject* loop_time_method(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    time_sig.parse(a, n, kw);
    auto loop = py::borrow<PyLoopValue>(self);
    // Must come before loop_time, which gives 0.0 for as long as no origin is set.
    ensure_start_instant(*loop->state);
    return py::floating(loop_time(*loop->state));
  });
}

// The two flags are loaded one after the other, so the text may combine values from slightly
// different moments when another thread changes the loop.
PyObject* loop_repr(PyObject* self) {
  return py::entry([&] {
    auto loop = py::borrow<PyLoopValue>(self);
    return py::str(fill("PyLoop(running={}, closed={})", loop->state->running.load(), loop->state->closed.load()));
  });
}

// ---- scheduling ----

const char* const call_soon_doc =
    "Schedule a callback to be called soon\n\n"
    "Arrange for `callback(*args)` to be called on the next iteration\n"
    "of the event loop. Callbacks are called in the order in which they\n"
    "are registered. Each callback will be called exactly once.\n\n"
    "Any positional arguments after the callback are passed to the\n"
    "callback when it is called.\n\n"
    "The returned `Handle` can be used to cancel the callback before it runs.\n\n"
    "This method is not thread-safe. Use `call_soon_threadsafe` to\n"
    "schedule callbacks from other threads.\n\n"
    "Args:\n    callback: The callable to call\n    *args: Positional arguments for the callback\n\n"
    "Returns:\n    Handle: A handle that can cancel the callback\n\n"
    "Raises:\n    RuntimeError: If the event loop is closed\n\n"
    "Example:\n    handle = loop.call_soon(print, \"Hello, World!\")";
const char* const call_soon_threadsafe_doc =
    "Schedule a callback to be called soon (thread-safe)\n\n"
    "Like `call_soon`, but thread-safe. This method can be called from\n"
    "any thread to schedule a callback in the event loop's thread.\n\n"
    "Args:\n    callback: The callable to call\n    *args: Positional arguments for the callback\n\n"
    "Returns:\n    Handle: A handle that can cancel the callback\n\n"
    "Raises:\n    RuntimeError: If the event loop is closed\n\n"
    "Example:\n    import threading\n    threading.Thread(target=lambda: loop.call_soon_threadsafe(print, \"hi\")).start()";

const py::Signature call_soon_sig{"call_soon($self, callback, *args)", call_soon_doc, "PyLoop"};
const py::Signature call_soon_threadsafe_sig{"call_soon_threadsafe($self, callback, *args)",
                                             call_soon_threadsafe_doc, "PyLoop"};

// Shared body of call_soon and call_soon_threadsafe: both push onto the same ready queue and
// notify the loop, and differ only in the signature they parse by. For call_soon(print, 1, 2),
// args[0] is print and varargs() is the tuple (1, 2).
Ref schedule_soon(const py::Signature& sig, PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  auto args = sig.parse(a, n, kw);
  auto loop = py::borrow<PyLoopValue>(self);
  // Ref::borrow takes a reference of its own, which the queued entry needs because the caller's
  // arguments may be gone by the time the loop runs the callback.
  CancelFlag flag = push_ready_entry(*loop->state, Ref::borrow(args[0]), args.varargs());
  // The entry in the queue and the handle share this flag, which is how cancel() reaches a
  // callback already queued. The loop may take the entry before the handle is even returned.
  return new_handle(std::move(flag));
}

PyObject* loop_call_soon(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] { return schedule_soon(call_soon_sig, self, a, n, kw); });
}
PyObject* loop_call_soon_threadsafe(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] { return schedule_soon(call_soon_threadsafe_sig, self, a, n, kw); });
}

const py::Signature call_later_sig{
    "call_later($self, delay, callback, *args)",
    "Schedule a callback to be called after a delay\n\n"
    "Arrange for `callback(*args)` to be called approximately `delay` seconds\n"
    "in the future, relative to the current time.\n\n"
    "Args:\n    delay: Seconds to wait (int or float)\n    callback: The callable to call\n"
    "    *args: Positional arguments for the callback\n\n"
    "Returns:\n    TimerHandle: A handle that can cancel the timer\n\n"
    "Raises:\n    RuntimeError: If the event loop is closed\n    ValueError: If delay is negative\n\n"
    "Example:\n    handle = loop.call_later(0.5, print, \"half a second later\")",
    "PyLoop"};
// Passes a relative delay and no absolute time, so schedule_timer gets an empty `when`. In
// contrast to call_at, the delay is not clamped here: a negative value reaches schedule_timer as
// given.
PyObject* loop_call_later(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = call_later_sig.parse(a, n, kw);
    // Converted before anything is scheduled, so a delay that is not a number raises and leaves no
    // timer behind.
    double delay = args.extract<double>("delay");
    auto loop = py::borrow<PyLoopValue>(self);
    // Position 0 is the delay, so the callback is args[1], and varargs() begins after it.
    CancelFlag flag = schedule_timer(*loop->state, Ref::borrow(args[1]), args.varargs(), delay);
    return new_timer_handle(std::move(flag));
  });
}

const py::Signature call_at_sig{
    "call_at($self, when, callback, *args)",
    "Schedule a callback to be called at an absolute time\n\n"
    "`when` uses the same time reference as `time()`: seconds on the loop's clock.\n\n"
    "Args:\n    when: The loop time at which to call the callback\n    callback: The callable to call\n"
    "    *args: Positional arguments for the callback\n\n"
    "Returns:\n    TimerHandle: A handle that can cancel the timer\n\n"
    "Raises:\n    RuntimeError: If the event loop is closed\n\n"
    "Example:\n    handle = loop.call_at(loop.time() + 1.0, print, \"one second later\")",
    "PyLoop"};
// Turns the absolute time into a delay from now and schedules that. With the loop clock at 10.0, a
// `when` of 12.5 gives a delay of 2.5, while a `when` of 9.0 gives -1.0, which is raised to 0.0.
PyObject* loop_call_at(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = call_at_sig.parse(a, n, kw);
    double when = args.extract<double>("when");
    auto loop = py::borrow<PyLoopValue>(self);
    // The origin has to exist before the subtraction. On a fresh loop this call sets it, so
    // call_at(5.0) then means about five seconds from now.
    ensure_start_instant(*loop->state);
    double delay = when - loop_time(*loop->state);
    // The test is written as a negation because each comparison with NaN is false: `delay <= 0`
    // would let a NaN through, whereas this form turns it into 0.0. Positive infinity passes
    // unchanged.
    if (!(delay > 0)) delay = 0.0;  // a past or NaN `when` runs at once
    // The original `when` goes along unclamped, next to the delay. The delay depends on the moment
    // the clock was read, so two calls with the same `when` compute slightly different delays, but
    // the `when` they hand over is equal.
    CancelFlag flag = schedule_timer(*loop->state, Ref::borrow(args[1]), args.varargs(), delay, when);
    return new_timer_handle(std::move(flag));
  });
}

// ---- tasks ----

const py::Signature create_task_sig{
    "create_task($self, coro, *, name=None)",
    "Create a task from a coroutine\n\n"
    "The coroutine starts at once on the loop's runtime, whether or not the loop runs.\n\n"
    "Args:\n    coro: The coroutine to run\n    name: An optional name for the task\n\n"
    "Returns:\n    Task: The task wrapping the coroutine\n\n"
    "Raises:\n    RuntimeError: If the event loop is closed\n    TypeError: If coro is not a coroutine\n\n"
    "Example:\n    task = loop.create_task(my_coro(), name=\"worker\")",
    "PyLoop"};
// Hands the coroutine to the runtime's stepper threads rather than to the ready queue, so the task
// makes progress even if no run method is ever called. The loop object itself is passed as well as
// its state, since the task's driver keeps a weak reference to it.
PyObject* loop_create_task(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = create_task_sig.parse(a, n, kw);
    // Read before the spawn: a name of the wrong type must raise while the coroutine has not yet
    // been started.
    auto name = args.extract_optional<std::string>("name");
    auto loop = py::borrow<PyLoopValue>(self);
    // The spawn completes before new_task wraps its result, so an error thrown by spawn_loop_task
    // means that no Task object is made.
    return new_task(spawn_loop_task(*loop->state, args.get("coro"), std::move(name), self));
  });
}

// Each row ties a Python name to its function and to the signature which that function parses by,
// so the three must be changed together. Weak references have to stay enabled: without them Python
// refuses to create one to a PyLoop, and a task's driver could not refer to its loop without
// keeping it alive.
const py::ClassSpec<PyLoopValue> loop_spec{{
    .name = "PyLoop",
    .doc = "PyLoop()\n--\n\n"
           "Native event loop implementing the Python asyncio event loop protocol.\n\n"
           "The work is delegated to the native asynchronous runtime for speed and\n"
           "reduced interpreter-lock contention.\n\n"
           "Example:\n    loop = PyLoop()\n    loop.call_soon(print, \"hello\")\n"
           "    loop.call_later(0.1, loop.stop)\n    loop.run_forever()",
    .new_ = loop_new,
    .methods =
        {
            {"is_running", loop_is_running, &is_running_sig},
            {"is_closed", loop_is_closed, &is_closed_sig},
            {"time", loop_time_method, &time_sig},
            {"call_soon", loop_call_soon, &call_soon_sig},
            {"call_soon_threadsafe", loop_call_soon_threadsafe, &call_soon_threadsafe_sig},
            {"call_later", loop_call_later, &call_later_sig},
            {"call_at", loop_call_at, &call_at_sig},
            {"create_task", loop_create_task, &create_task_sig},
            {"create_future", loop_create_future, &create_future_sig},
            {"run_forever", loop_run_forever, &run_forever_sig},
            {"run_until_complete", loop_run_until_complete, &run_until_complete_sig},
            {"stop", loop_stop, &stop_sig},
            {"close", loop_close, &close_sig},
            {"shutdown_with_timeout", loop_shutdown, &shutdown_sig},
            {"set_debug", loop_set_debug, &set_debug_sig},
            {"get_debug", loop_get_debug, &get_debug_sig},
            {"get_debug_stats", loop_get_debug_stats, &get_debug_stats_sig},
            {"set_slow_callback_duration", loop_set_slow_callback_duration, &set_slow_sig},
            {"get_slow_callbacks", loop_get_slow_callbacks, &get_slow_sig},
            {"reset_debug_stats", loop_reset_debug_stats, &reset_stats_sig},
        },
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&loop_repr)}},
    .weakrefs = true,  // a task's driver refers to its loop weakly
}};

}  // namespace
}  // namespace vorka::runtime::python
