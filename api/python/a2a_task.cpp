// api/python/a2a_task.cpp: the A2aTask class.
#include "api/a2a/tasks.hpp"
#include "api/python/a2a.hpp"
#include "core/py_json.hpp"
#include "core/py/cls.hpp"
#include "core/py/convert.hpp"

namespace vorka::api {
namespace {

PyObject* task_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    static const py::Signature sig{"__new__(id=None)", "", "A2aTask"};
    // Leaving id out and passing None both end as an empty optional, so A2aTask() and
    // A2aTask(None) behave the same.
    auto id = sig.parse_tuple(args, kwargs).extract_or<std::optional<std::string>>("id", std::nullopt);
    a2a::TaskRecord record = a2a::task_record_new();
    // A given id replaces the one that task_record_new put in the record; the other fields keep
    // their starting values. No check is made here, so an empty string is kept as an id.
    if (id) record.id = std::move(*id);
    return py::make_instance<PyA2aTask>(type, PyA2aTask{std::move(record)});
  });
}

PyObject* task_id(PyObject* self, void*) {
  return py::entry([&] { return py::str(py::borrow<PyA2aTask>(self)->record.id); });
}

// Uses the same state text as task_repr, so the attribute and the printed form agree.
PyObject* task_state(PyObject* self, void*) {
  return py::entry([&] { return py::str(a2a::task_state_python_text(py::borrow<PyA2aTask>(self)->record.status.state)); });
}

// None stands for a task without a session.
PyObject* task_session_id(PyObject* self, void*) {
  return py::entry([&] {
    auto t = py::borrow<PyA2aTask>(self);
    return t->record.session_id ? py::str(*t->record.session_id) : py::none();
  });
}

// Builds a new list of new A2aMessage objects, each with a copy of its record, on every read.
// Appending to task.history therefore changes nothing in the task, and a loop should read the
// attribute once.
PyObject* task_history(PyObject* self, void*) {
  return py::entry([&] {
    auto t = py::borrow<PyA2aTask>(self);
    const auto& history = t->record.history;
    py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(history.size())));
    // PyList_SetItem takes over the reference, hence release(). The list starts with null slots,
    // one for each message. If message_into_py throws midway, the Ref frees the list, and CPython
    // accepts the unfilled slots when it does so.
    for (std::size_t i = 0; i < history.size(); ++i)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), message_into_py(history[i]).release());
    return list;
  });
}

// Reads the size directly, whereas len(task.history) would copy every message first.
PyObject* task_history_len(PyObject* self, void*) {
  return py::entry([&] { return py::unsigned_integer(py::borrow<PyA2aTask>(self)->record.history.size()); });
}

const py::Signature to_dict_sig{"to_dict($self)", "Convert to dict", "A2aTask"};
PyObject* task_to_dict(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    to_dict_sig.parse(args, n, kw);
    // Converts by way of a JSON value, so the result holds plain Python data and no A2aMessage
    // objects, and editing it leaves the task unchanged.
    return py_json::to_python(a2a::task_to_json(py::borrow<PyA2aTask>(self)->record));
  });
}

PyObject* task_repr(PyObject* self) {
  return py::entry([&] {
    auto t = py::borrow<PyA2aTask>(self);
    return py::str(vorka::fill("A2aTask(id={}, state={})", t->record.id, a2a::task_state_python_text(t->record.status.state)));
  });
}

// Every attribute has a null setter: from Python a task is a snapshot. One returned by an agent
// does not follow later changes in the agent's store, so get_task has to be called again.
const py::ClassSpec<PyA2aTask> task_spec{{
    .name = "A2aTask",
    .doc = "A2aTask(id=None)\n--\n\n"
           "A2A task\n\n"
           "# Example\n"
           "```python\n"
           "task = A2aTask(\"task-1\")\n"
           "print(task.id, task.state)  # task-1 submitted\n"
           "```",
    .new_ = task_new,
    .methods = {{"to_dict", task_to_dict, &to_dict_sig}},
    .getset = {{"id", task_id, nullptr, "Get the task ID"},
               {"state", task_state, nullptr, "Get the task state"},
               {"session_id", task_session_id, nullptr, "Get the session ID"},
               {"history", task_history, nullptr, "Get the message history"},
               {"history_len", task_history_len, nullptr, "Get the number of history messages"}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(task_repr)}},
}};

}  // namespace

// Used by the closures that deliver an agent's results. Like message_into_py it needs the
// interpreter lock and takes over the record it is given.
py::Ref task_into_py(a2a::TaskRecord record) { return py::new_object<PyA2aTask>(PyA2aTask{std::move(record)}); }

PyTypeObject* a2a_task_type() { return py::type_object<PyA2aTask>(); }

}  // namespace vorka::api
