// runtime/python/loop_debug.cpp: PyLoop's debug-statistics methods.
//
// The loop never updates the statistics itself; these methods only read, set and reset them.
#include "runtime/python/types.hpp"

namespace vorka::runtime::python {

using py::Ref;

namespace {

// Adds the fraction and the whole seconds first, then scales: sec 1 and nsec 500000000 give (0.5 +
// 1.0) * 1000 = 1500.0. The result is a double, so parts of a millisecond are kept.
double millis(Duration d) { return (static_cast<double>(d.nsec) / 1e9 + static_cast<double>(d.sec)) * 1000.0; }

// The dict takes its own reference to the value, so the caller's Ref still releases the one it
// holds. A failed insert has already set the Python error, and the throw only carries it out of
// the method.
void set_item(PyObject* dict, const char* key, const Ref& value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) throw py::PythonError{};
}

// Takes no borrow of its own: the methods below first borrow the loop and keep that borrow while
// they use the reference. The statistics sit behind a pointer in the loop's state, which is why a
// shared borrow is enough even for the methods that write.
LoopStats& stats(PyObject* self) { return *py::unwrap<PyLoopValue>(self).state->stats; }

}  // namespace

const py::Signature set_debug_sig{"set_debug($self, enabled)",
                                  "Enable or disable debug mode\n\n"
                                  "When debug mode is enabled:\n- Slow callbacks are logged\n"
                                  "- Resource warnings are enabled\n- More verbose error messages are produced\n\n"
                                  "# Arguments\n* `enabled` - True to enable debug mode, False to disable",
                                  "PyLoop"};
PyObject* loop_set_debug(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = set_debug_sig.parse(a, n, kw);
    // Converted before the loop is touched, so an argument that is not accepted leaves the mode as
    // it was.
    bool enabled = args.extract<bool>("enabled");
    auto loop = py::borrow<PyLoopValue>(self);
    // The flag is atomic, so it can be switched through a shared borrow, also from a callback
    // while a run method holds its own shared borrow.
    loop->state->debug.store(enabled);
    return py::none();
  });
}

const py::Signature get_debug_sig{"get_debug($self)",
                                  "Get the current debug mode state\n\n"
                                  "Returns:\n    bool: True if debug mode is enabled, False otherwise",
                                  "PyLoop"};
PyObject* loop_get_debug(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    get_debug_sig.parse(a, n, kw);
    auto loop = py::borrow<PyLoopValue>(self);
    return py::boolean(loop->state->debug.load());
  });
}

const py::Signature get_debug_stats_sig{"get_debug_stats($self)",
                                        "Get loop statistics for debugging\n\n"
                                        "Returns a dictionary with:\n"
                                        "- callbacks_executed: Total number of callbacks executed\n"
                                        "- slow_callbacks_count: Number of callbacks exceeding threshold\n"
                                        "- tasks_created: Total tasks created\n"
                                        "- tasks_completed: Total tasks completed\n"
                                        "- tasks_cancelled: Total tasks cancelled\n"
                                        "- pending_tasks: Currently pending tasks\n"
                                        "- iterations: Number of loop iterations\n\n"
                                        "Returns:\n    dict: Statistics dictionary",
                                        "PyLoop"};
PyObject* loop_get_debug_stats(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    get_debug_stats_sig.parse(a, n, kw);
    auto loop = py::borrow<PyLoopValue>(self);
    LoopStats& s = stats(self);
    Duration total;
    {
      // A Duration has two parts, seconds and nanoseconds. Without the lock a reader could pair
      // the seconds of one update with the nanoseconds of another. The lock covers just the copy
      // and is gone before any Python object is made.
      std::shared_lock lock(s.total_m);
      total = s.total_callback_time;
    }
    // Each task counter is loaded once into a local, so that pending_tasks agrees with the three
    // counts shown beside it in the same dict. Loading them again for the subtraction could mix in
    // later changes. The other counters are independent loads and do not form one snapshot with
    // these.
    std::uint64_t created = s.tasks_created.load(), completed = s.tasks_completed.load(),
                  cancelled = s.tasks_cancelled.load();
    Ref dict = Ref::check(PyDict_New());
    set_item(dict.get(), "callbacks_executed", py::unsigned_integer(s.callbacks_executed.load()));
    set_item(dict.get(), "slow_callbacks_count", py::unsigned_integer(s.slow_callbacks_count.load()));
    set_item(dict.get(), "tasks_created", py::unsigned_integer(created));
    set_item(dict.get(), "tasks_completed", py::unsigned_integer(completed));
    set_item(dict.get(), "tasks_cancelled", py::unsigned_integer(cancelled));
    // A derived value, with no counter of its own: 10 created, 6 completed and 1 cancelled give 10
    // - (6 + 1) = 3.
    set_item(dict.get(), "pending_tasks", py::unsigned_integer(created - (completed + cancelled)));  // mod 2^64
    set_item(dict.get(), "iterations", py::unsigned_integer(s.iterations.load()));
    // A float in milliseconds, unlike the integer counts above, made from the copy taken under the
    // lock.
    set_item(dict.get(), "total_callback_time_ms", py::floating(millis(total)));
    return dict;
  });
}

const py::Signature set_slow_sig{"set_slow_callback_duration($self, seconds)",
                                 "Set the slow callback duration threshold\n\n"
                                 "Callbacks taking longer than this threshold will be logged as slow\n"
                                 "when debug mode is enabled.\n\n"
                                 "# Arguments\n* `seconds` - Threshold in seconds (default: 0.1 = 100ms)",
                                 "PyLoop"};
PyObject* loop_set_slow_callback_duration(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = set_slow_sig.parse(a, n, kw);
    double seconds = args.extract<double>("seconds");
    auto loop = py::borrow<PyLoopValue>(self);
    // Converted before the lock is taken: if the conversion fails, the old threshold stays in
    // force and no other thread has been kept waiting.
    Duration threshold = duration_from_secs(seconds);
    LoopStats& s = stats(self);
    // An exclusive lock, because the two-part Duration is overwritten in place and a reader must
    // not see half of the new value.
    std::unique_lock lock(s.threshold_m);
    s.slow_threshold = threshold;
    return py::none();
  });
}

const py::Signature get_slow_sig{"get_slow_callbacks($self)",
                                 "Get recent slow callbacks\n\n"
                                 "Returns a list of dictionaries, each containing:\n"
                                 "- name: Callback name/description\n"
                                 "- duration_ms: How long the callback took in milliseconds\n\n"
                                 "Returns:\n    list[dict]: List of slow callback records",
                                 "PyLoop"};
PyObject* loop_get_slow_callbacks(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    get_slow_sig.parse(a, n, kw);
    auto loop = py::borrow<PyLoopValue>(self);
    LoopStats& s = stats(self);
    // The records are copied out so that slow_m is held for the copy alone. Building the list
    // allocates Python objects, which can start a garbage collection and run other Python code;
    // that must not happen under a lock the recording side needs. Records added after the copy are
    // missing from this result.
    std::deque<SlowCallbackRecord> records;
    {
      std::shared_lock lock(s.slow_m);
      records = s.slow_callbacks;
    }
    Ref list = Ref::check(PyList_New(0));
    // Keeps the order of the deque, front to back. With no records the caller gets an empty list,
    // not None.
    for (const auto& r : records) {
      Ref item = Ref::check(PyDict_New());
      set_item(item.get(), "name", py::str(r.name));
      set_item(item.get(), "duration_ms", py::floating(millis(r.duration)));
      // The list takes its own reference, so item can drop its reference at the end of each pass.
      // If an append fails, the throw releases the partly filled list and nothing is returned.
      if (PyList_Append(list.get(), item.get()) < 0) throw py::PythonError{};
    }
    return list;
  });
}

const py::Signature reset_stats_sig{"reset_debug_stats($self)",
                                    "Reset debug statistics\n\n"
                                    "Clears all accumulated statistics and slow callback history.",
                                    "PyLoop"};
PyObject* loop_reset_debug_stats(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    reset_stats_sig.parse(a, n, kw);
    auto loop = py::borrow<PyLoopValue>(self);
    // What is cleared, and under which locks, is decided in LoopStats::reset(). The objects
    // returned earlier by the two getters are copies and keep their old values.
    stats(self).reset();
    return py::none();
  });
}

}  // namespace vorka::runtime::python
