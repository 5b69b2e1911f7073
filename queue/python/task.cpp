// queue/python/task.cpp: Task, TaskSignature and AsyncResult.
#include "core/awaitable.hpp"

#include "core/py_json.hpp"
#include "core/bridge/spawn.hpp"
#include "core/py/cls.hpp"
#include "queue/python/classes.hpp"
#include "queue/python/convert.hpp"

namespace vorka::queue::python {

namespace asio = boost::asio;
using bridge::Deliver;

namespace {

// Turns Python calls on tasks, signatures and result handles into native records, then into
// coroutines handed back as awaitables. The methods parse arguments and convert them to JSON
// first, so a bad argument raises at the call and not when the awaitable is awaited. Each
// coroutine owns copies of what it needs, because the Python object may be gone before it ends. It
// touches no Python object itself: it awaits the queue operation and returns a callable that
// builds the Python value. A signature differs in that it submits nothing when made, and keeps its
// converted arguments for later use.
constexpr const char* task_params = "(name, queue=..., max_retries=3, retry_delay_secs=1.0)";

// Both Task.__new__ and create_task build their record here, so they accept the same fields. An
// argument that was not passed keeps the default of TaskRecord; the defaults printed in the
// signatures must therefore be kept in step with that struct.
TaskRecord record_from_args(const py::Args& a) {
  TaskRecord t;
  t.name = a.extract<std::string>("name");
  if (a.has("queue")) t.queue = a.extract<std::string>("queue");
  if (a.has("max_retries")) t.max_retries = a.extract<std::uint32_t>("max_retries");
  if (a.has("retry_delay_secs")) t.retry_delay_secs = a.extract<double>("retry_delay_secs");
  return t;
}

const py::Signature task_new_sig{"__new__(name, queue=..., max_retries=3, retry_delay_secs=1.0)", "", "Task"};

// Passes on the type it was called with, so a Python subclass gets an instance of its own type.
PyObject* task_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] { return py::make_instance<TaskValue>(type, TaskValue{task_record_from_tuple(args, kwargs)}); });
}

// Positional arguments as an array, keyword arguments as an object (null when none came).
std::pair<json::JsonValue, json::JsonValue> call_arguments(const py::Args& a) {
  // For delay(1, x=2) this gives [1] and the second value is {"x": 2}; for delay(1) the second
  // stays null and is not an empty object. With no positional arguments the first is an empty
  // array.
  json::JsonValue args = py_json::strict_to_json(a.varargs().get());
  json::JsonValue kwargs;
  if (PyDict_Size(a.varkw().get()) > 0) kwargs = py_json::strict_to_json(a.varkw().get());
  return {std::move(args), std::move(kwargs)};
}

// Takes the call by value so the coroutine frame owns the JSON arguments across the suspension,
// then moves them on without another copy.
asio::awaitable<Deliver> submit_body(TaskCall call) {
  co_await submit_task(std::move(call));
  co_return [] { return py::none(); };
}

const py::Signature delay_sig{"delay($self, *args, **kwargs)",
                              "Send task for async execution with positional args\n\n"
                              "Args:\n"
                              "    args: the task's positional arguments.\n"
                              "    kwargs: its keyword arguments.\n\n"
                              "Returns:\n"
                              "    An awaitable of an AsyncResult.",
                              "Task"};
// Has no options of its own, so every keyword goes to the task: delay(countdown=5) passes an
// argument named countdown, where apply_async would take it as the delay.
PyObject* task_delay(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = delay_sig.parse(args, n, kw);
    const TaskValue& t = py::unwrap_checked<TaskValue>(self);
    auto [pos, named] = call_arguments(a);
    // The call carries the task's name and not the rest of its record. The two empty fields are
    // countdown and eta.
    TaskCall call{t.task.name, std::move(pos), std::move(named), std::nullopt, std::nullopt};
    return bridge::spawn_awaitable(submit_body(std::move(call)));
  });
}

const py::Signature apply_async_sig{"apply_async($self, *args, countdown=None, eta=None, **kwargs)",
                                    "Send task with options\n\n"
                                    "Args:\n"
                                    "    args: the task's positional arguments.\n"
                                    "    countdown: seconds to wait before it runs, or None.\n"
                                    "    eta: when it runs, as an ISO 8601 text, or None.\n"
                                    "    kwargs: its keyword arguments.\n\n"
                                    "Returns:\n"
                                    "    An awaitable of an AsyncResult.",
                                    "Task"};
// countdown and eta follow *args in the signature, so they can only be given by keyword, and they
// are taken out before **kwargs is collected. A task with a parameter of either name cannot
// receive it by keyword through this method.
PyObject* task_apply_async(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = apply_async_sig.parse(args, n, kw);
    const TaskValue& t = py::unwrap_checked<TaskValue>(self);
    // Both options are passed on as given: eta stays text, and giving both raises nothing here.
    auto countdown = a.extract_optional<double>("countdown");
    auto eta = a.extract_optional<std::string>("eta");
    auto [pos, named] = call_arguments(a);
    TaskCall call{t.task.name, std::move(pos), std::move(named), countdown, std::move(eta)};
    return bridge::spawn_awaitable(submit_body(std::move(call)));
  });
}

const py::Signature s_sig{"s($self, *args, **kwargs)",
                          "Create a signature for this task (for workflows)\n\n"
                          "Args:\n"
                          "    args: the task's positional arguments.\n"
                          "    kwargs: its keyword arguments.\n\n"
                          "Returns:\n"
                          "    A TaskSignature.",
                          "Task"};
// Submits nothing and returns a plain object, not an awaitable. The arguments are converted now,
// so changing a list after passing it to s does not alter the signature.
PyObject* task_s(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = s_sig.parse(args, n, kw);
    const TaskValue& t = py::unwrap_checked<TaskValue>(self);
    auto [pos, named] = call_arguments(a);
    // Unlike a direct call, the signature stores the whole task record, so it does not depend on
    // the Task object staying alive. The record is const from the start, which is what lets Chain,
    // Group and Chord share it without copying.
    return py::new_object<SignatureValue>(
        SignatureValue{std::make_shared<const SignatureRecord>(SignatureRecord{t.task, std::move(pos), std::move(named)})});
  });
}

// Builds a new str from the native text on each access. The checked unwrap throws for a self of
// another class, and py::entry turns that into a Python exception.
PyObject* task_name(PyObject* self, void*) {
  return py::entry([&] { return py::str(py::unwrap_checked<TaskValue>(self).task.name); });
}
PyObject* task_queue(PyObject* self, void*) {
  return py::entry([&] { return py::str(py::unwrap_checked<TaskValue>(self).task.queue); });
}

// CPython takes the text between the class name and the "--" line as the signature shown by
// inspect and help, and the remainder as the docstring. The name, the parentheses and the "--"
// line must keep this exact form or the signature shows up as ordinary text.
const std::string task_doc = std::string("Task") + task_params +
                             "\n--\n\nA task that can be executed asynchronously\n\n"
                             "Created via the @task decorator. Provides methods to execute tasks\n"
                             "and create workflow signatures.\n\n"
                             "Args:\n"
                             "    name: the task's registered name.\n"
                             "    queue: the queue it is sent to (the default queue when not given).\n"
                             "    max_retries: how many times a failed run is retried.\n"
                             "    retry_delay_secs: the wait before a retry, in seconds.";

// Must stay below task_doc: objects in one source file are initialized in order of definition, and
// c_str() needs a constructed string. The spec keeps only the pointer, so task_doc must not change
// afterwards.
const py::ClassSpec<TaskValue> task_spec{{
    .name = "Task",
    .doc = task_doc.c_str(),
    .new_ = task_new,
    .methods = {{"delay", task_delay, &delay_sig},
                {"apply_async", task_apply_async, &apply_async_sig},
                {"s", task_s, &s_sig}},
    .getset = {{"name", task_name, nullptr, "Get task name"}, {"queue", task_queue, nullptr, "Get queue name"}},
}};

// --- TaskSignature -----------------------------------------------------------------------

PyObject* signature_task_name(PyObject* self, void*) {
  return py::entry([&] { return py::str(py::unwrap_checked<SignatureValue>(self).sig->task.name); });
}

const py::Signature sig_apply_sig{"apply_async($self)", "Execute this signature", "TaskSignature"};
// Can be called repeatedly on one signature, each call submitting its own copy of the arguments.
PyObject* signature_apply_async(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    sig_apply_sig.parse(args, n, kw);
    // A reference is enough because self keeps the record alive during this call, and nothing
    // built below refers to it.
    const SignatureRecord& s = *py::unwrap_checked<SignatureValue>(self).sig;
    // The arguments are copied, not moved, because the record is const and may belong to workflows
    // as well. A signature has no countdown or eta to pass.
    TaskCall call{s.task.name, s.args, s.kwargs, std::nullopt, std::nullopt};
    return bridge::spawn_awaitable(submit_body(std::move(call)));
  });
}

const py::ClassSpec<SignatureValue> signature_spec{{
    .name = "TaskSignature",
    .doc = "Python wrapper for TaskSignature",
    .methods = {{"apply_async", signature_apply_async, &sig_apply_sig}},
    .getset = {{"task_name", signature_task_name, nullptr, "Get task name"}},
}};

// --- AsyncResult -------------------------------------------------------------------------

PyObject* result_task_id(PyObject* self, void*) {
  // Gives the text form of the id; the handle itself stores the binary Uuid.
  return py::entry([&] { return py::str(py::unwrap_checked<AsyncResultValue>(self).id.to_string()); });
}

// The answer is reduced to a plain bool before the callable is made, so the capture needs no
// shared ownership.
asio::awaitable<Deliver> ready_body(Uuid id) {
  bool ready = co_await result_ready(id);
  co_return [ready] { return py::boolean(ready); };
}
asio::awaitable<Deliver> state_body(Uuid id) {
  std::string state = co_await result_state(id);
  // The text is moved into the callable, which must own it because the coroutine's local ends with
  // the coroutine.
  co_return [state = std::move(state)] { return py::str(state); };
}
asio::awaitable<Deliver> info_body(Uuid id) {
  // The record sits behind a shared pointer so that copies of the callable share one record with
  // its JSON result. The dict is built only when the callable runs.
  auto record = std::make_shared<TaskResult>(co_await result_info(id));
  co_return [record] { return record_info_dict(*record); };
}
asio::awaitable<Deliver> get_body(Uuid id, std::optional<Span> timeout) {
  auto value = std::make_shared<json::JsonValue>(co_await result_get(id, timeout));
  // A result that cannot be made into a Python object fails here, in the callable, so the
  // ValueError comes from awaiting and not from calling get.
  co_return [value] { return json_value_to_py(*value); };
}

const py::Signature ready_sig{"ready($self)", "Check if task is complete", "AsyncResult"};
// Copies the Uuid out of the handle, so the awaitable works even if the AsyncResult is dropped at
// once.
PyObject* result_ready_m(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    ready_sig.parse(args, n, kw);
    return bridge::spawn_awaitable(ready_body(py::unwrap_checked<AsyncResultValue>(self).id));
  });
}
const py::Signature get_sig{"get($self, timeout=None)",
                            "Get result (waits for completion)\n\n"
                            "Args:\n"
                            "    timeout: seconds to wait, or None to wait until it completes.\n\n"
                            "Returns:\n"
                            "    An awaitable of the task's result.",
                            "AsyncResult"};
PyObject* result_get_m(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = get_sig.parse(args, n, kw);
    Uuid id = py::unwrap_checked<AsyncResultValue>(self).id;
    std::optional<Span> timeout;
    // None or no argument leaves the timeout unset; 0.0 is a zero span and not the same thing. For
    // example 0.25 becomes 0 s and 250,000,000 ns. Negative, NaN and infinite values raise
    // ValueError here, before any coroutine starts.
    if (PyObject* t = a.get("timeout"); t && t != Py_None) timeout = span_from_secs(a.extract<double>("timeout"));
    return bridge::spawn_awaitable(get_body(id, timeout));
  });
}
const py::Signature state_sig{"state($self)", "Get current state without waiting", "AsyncResult"};
PyObject* result_state_m(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    state_sig.parse(args, n, kw);
    return bridge::spawn_awaitable(state_body(py::unwrap_checked<AsyncResultValue>(self).id));
  });
}
const py::Signature info_sig{"info($self)", "Get full result object (includes state, result, error, timestamps)",
                             "AsyncResult"};
// Gives the seven-key dict of record_info_dict, where fields the record lacks are None and times
// are RFC 3339 text.
PyObject* result_info_m(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    info_sig.parse(args, n, kw);
    return bridge::spawn_awaitable(info_body(py::unwrap_checked<AsyncResultValue>(self).id));
  });
}

// All four methods return awaitables, even the quick checks, so ready() used without await is an
// awaitable object and not a bool. Only task_id can be read directly.
const py::ClassSpec<AsyncResultValue> async_result_spec{{
    .name = "AsyncResult",
    .doc = "Handle to track async task execution",
    .methods = {{"ready", result_ready_m, &ready_sig},
                {"get", result_get_m, &get_sig},
                {"state", result_state_m, &state_sig},
                {"info", result_info_m, &info_sig}},
    .getset = {{"task_id", result_task_id, nullptr, "Get task ID as string"}},
}};

}  // namespace

// Has no py::entry of its own, so failures leave as C++ exceptions and the caller must be inside
// one, as task_new is. The returned record owns its strings and keeps no reference to args or
// kwargs.
TaskRecord task_record_from_tuple(PyObject* args, PyObject* kwargs) {
  return record_from_args(task_new_sig.parse_tuple(args, kwargs));
}

// A const object at namespace scope is private to its source file by default; the extern
// declaration in classes.hpp is what lets lib.cpp link to it. There only its address is taken, so
// the order in which the two files are initialized does not matter.
const py::Signature create_task_sig{"create_task(name, queue=..., max_retries=3, retry_delay_secs=1.0)",
                                    "Create a task (helper for Python decorator)\n\n"
                                    "Args:\n"
                                    "    name: the task's registered name.\n"
                                    "    queue: the queue it is sent to (the default queue when not given).\n"
                                    "    max_retries: how many times a failed run is retried.\n"
                                    "    retry_delay_secs: the wait before a retry, in seconds.\n\n"
                                    "Returns:\n"
                                    "    A new Task."};
// Receives no type object, so it makes a plain Task, where Task.__new__ follows the subclass it is
// called on.
PyObject* create_task(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    return py::new_object<TaskValue>(TaskValue{record_from_args(create_task_sig.parse(args, n, kw))});
  });
}

PyTypeObject* task_type() { return py::type_object<TaskValue>(); }
PyTypeObject* signature_type() { return py::type_object<SignatureValue>(); }
PyTypeObject* async_result_type() { return py::type_object<AsyncResultValue>(); }

}  // namespace vorka::queue::python
