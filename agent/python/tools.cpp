// agent/python/tools.cpp: ToolParameter, Tool, ToolRegistry and the Python-callable tool.
//
// Threads: the classes' methods run on the calling thread with the lock held. A registered
// tool's callback runs on a blocking-pool thread, which takes the lock for the argument
// conversion, the call, the awaitable check and the result conversion; the awaiting coroutine
// (on an io thread) never holds it. A callback that is already running cannot be stopped: when
// its awaiter is dropped (a time-out, a cancelled future) it finishes on its pool thread and
// its result is dropped.
#include "core/awaitable.hpp"

#include <algorithm>
#include <atomic>
#include <cxxabi.h>
#include <thread>

#include "agent/python/classes.hpp"
#include "core/bridge/spawn.hpp"
#include "core/pool_return.hpp"
#include "core/py/cls.hpp"
#include "core/py/by_annotation.hpp"
#include "core/py/convert.hpp"
#include "core/py/exception_text.hpp"
#include "core/py/lazy.hpp"
#include "core/py/threads.hpp"
#include "core/py_json.hpp"

namespace vorka::agent::python {

namespace asio = boost::asio;
using ToolOutcome = AgentResult<json::JsonValue>;

namespace {

// ---- the pool hop ----

// Python tool calls admitted to the pool at once, as many as asyncio's default executor has
// threads: more only queue for the interpreter lock and delay the loop's own turn at it, while
// tools that wait on I/O or sleep still overlap.
bridge::BlockingGate& python_tool_gate() {
  // Leaked: a job still running at exit() releases its permit after static destructors ran.
  static auto* gate = new bridge::BlockingGate(std::min<std::size_t>(32, std::thread::hardware_concurrency() + 4));
  return *gate;
}

}  // namespace

// Runs job on the blocking pool (through the gate) and resumes the awaiting coroutine on its
// executor. Whichever comes first, the job's end or a cancellation of the awaiter, completes the
// wait (a cancelled wait leaves a running job to its end, and a job still in the gate's queue
// never starts); the way back is taken before the job is queued (core/pool_return.hpp).
asio::awaitable<ToolOutcome> on_pool(std::function<ToolOutcome()> job) {
  std::function<ToolOutcome()> guarded = [job = std::move(job)] {
    try {
      return job();
    } catch (abi::__forced_unwind&) {
      throw;  // the interpreter ended this thread inside Python after exit
    } catch (...) {  // nothing may leave a pool thread
      return ToolOutcome(AgentError::text(AgentErrorKind::tool_execution, "the call could not be made"));
    }
  };
  // The permit comes back when the queued piece ends, whether or not it ran the job.
  auto submit = [](std::function<void()> queued) {
    python_tool_gate().submit([queued = std::move(queued)] {
      queued();
      python_tool_gate().release();
    });
  };
  std::optional<std::string> refused;
  try {
    auto wait = on_blocking_pool<ToolOutcome>(std::move(guarded), submit, PoolWait::until_cancelled);
    ToolOutcome out = co_await std::move(wait);
    co_return out;
  } catch (const Error& e) {  // the pool's queue is full
    refused.emplace(e.what());
  }
  co_return AgentError::text(AgentErrorKind::tool_execution, *refused);
}

namespace {

ToolOutcome failed(std::string text) { return AgentError::text(AgentErrorKind::tool_execution, std::move(text)); }

// A value of an exact built-in JSON type: it has no "__await__", so the lookup (and the
// AttributeError it would make) is skipped.
bool plain_value(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  return o == Py_None || t == &PyDict_Type || t == &PyList_Type || t == &PyUnicode_Type || t == &PyLong_Type ||
         t == &PyFloat_Type || t == &PyBool_Type;
}

// The coroutine an async tool's call made, refused: closed, it is not reported as never awaited
// when it goes (a RuntimeWarning, an error under -W error). Other awaitables are left alone: their
// close(), if any, is theirs to define. Lock held.
void close_refused_coroutine(PyObject* result) {
  static constinit py::Lazy<> coroutine_type;
  PyObject* type = coroutine_type.get([] { return py::import_attr("types", "CoroutineType"); }).get();
  if (reinterpret_cast<PyObject*>(Py_TYPE(result)) != type) return;
  // One never started closes without running a line; the error of one that was (its finally
  // raising) does not replace the refusal.
  static py::Name close_name{"close"};
  PyObject* argv[] = {result};
  if (!py::Ref::steal(PyObject_VectorcallMethod(close_name.get(), argv, 1, nullptr))) PyErr_Clear();
}

// Calls the callback with the argument `argument()` makes, lock held, and hands its result to
// `take`; the failure's rendered text when making the argument, the call, the awaitable check or
// `take` fails.
template <class Argument, class Take>
std::optional<std::string> call_callback(PyObject* callback, Argument argument, Take take) {
  try {
    py::Ref arg = argument();
    PyObject* raw = PyObject_CallFunctionObjArgs(callback, arg.get(), nullptr);
    if (!raw) return py::take_exception_text();
    py::Ref result = py::Ref::steal(raw);
    if (!plain_value(result.get())) {
      if (PyObject* awaiting = PyObject_GetAttrString(result.get(), "__await__")) {
        Py_DECREF(awaiting);
        close_refused_coroutine(result.get());
        return "RuntimeError: Async Python tools are not yet supported. Use sync functions.";
      }
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return py::take_exception_text();
      PyErr_Clear();
    }
    take(result.get());
    return std::nullopt;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    py::set_current_exception();
    return py::take_exception_text();
  }
}

// The arguments as the declared parameter types read them (core/py/by_annotation.hpp): each
// one converted, or the refusal naming the argument ("argument 'days': expected an integer, got
// 'many'"). Lock held.
std::variant<py::Ref, std::string> checked_arguments(PyObject* readings, py::Ref arguments) {
  if (!readings || PyDict_Size(readings) == 0) return arguments;
  return py::arguments_from_json(readings, arguments.get(), "argument");
}

// The arguments checked, for call_callback's argument: a refusal is kept in `refused` and thrown,
// so the callback does not run; a check that raises fails as making the argument would. Lock held.
py::Ref checked_argument(PyObject* readings, py::Ref arguments, std::optional<std::string>& refused) {
  auto checked = checked_arguments(readings, std::move(arguments));
  if (auto* text = std::get_if<std::string>(&checked)) {
    refused = std::move(*text);
    throw Error(ErrorKind::value, *refused);
  }
  return std::get<py::Ref>(std::move(checked));
}

// A refusal of the arguments: the tool did not run, and the same arguments would be refused again.
AgentError refused_arguments(std::string text) {
  AgentError e = AgentError::text(AgentErrorKind::invalid_arguments, std::move(text));
  e.retryable = false;
  return e;
}

// The tool's call on a pool thread: JSON in, JSON out; arguments that do not match the declared
// types never reach the callback.
ToolOutcome call_python_tool(PyObject* callback, PyObject* readings, const json::JsonValue& arguments) {
  ToolOutcome out = failed("the interpreter is exiting");
  py::with_gil_unless_exiting([&] {
    json::JsonValue value;
    bool ran = false;  // the callback returned: a failure now is its result's, refused
    std::optional<std::string> refused;
    auto error = call_callback(callback, [&] { return checked_argument(readings, json_to_py(arguments), refused); },
                               [&](PyObject* r) {
      ran = true;
      value = py_json::to_json(r);
    });
    if (refused) {
      PyErr_Clear();
      out = refused_arguments(std::move(*refused));
      return;
    }
    if (!error) {
      out = ToolOutcome(std::move(value));
      return;
    }
    AgentError e = AgentError::text(AgentErrorKind::tool_execution, std::move(*error));
    e.retryable = !ran;  // calling again would repeat what the tool did, to the same refusal
    out = std::move(e);
  });
  return out;
}

class PythonCallbackTool final : public AgentTool {
 public:
  PythonCallbackTool(std::string name, std::string description, std::vector<ToolParameter> parameters, py::Ref callback,
                     py::Ref readings)
      : name_(std::move(name)),
        description_(std::move(description)),
        parameters_(std::move(parameters)),
        callback_(std::make_shared<const py::RefCarrier>(std::move(callback))),
        readings_(std::make_shared<const py::RefCarrier>(std::move(readings))) {}

  const std::string& name() const noexcept override { return name_; }
  const std::string& description() const noexcept override { return description_; }
  std::vector<ToolParameter> parameters() const override { return parameters_; }
  const std::shared_ptr<const py::RefCarrier>& callback() const noexcept { return callback_; }
  const std::shared_ptr<const py::RefCarrier>& readings() const noexcept { return readings_; }

  asio::awaitable<ToolOutcome> execute(json::JsonValue arguments) const override {
    // The job owns its share of the callback: a call outliving its tool still has it.
    // Shared, not copied, as the job's function object is copied on its way to a pool thread.
    auto args = std::make_shared<const json::JsonValue>(std::move(arguments));
    std::function<ToolOutcome()> job = [callback = callback_, readings = readings_, args] {
      return call_python_tool(callback->get(), readings->get(), *args);
    };
    ToolOutcome out = co_await on_pool(std::move(job));
    co_return out;
  }

 private:
  std::string name_, description_;
  std::vector<ToolParameter> parameters_;
  std::shared_ptr<const py::RefCarrier> callback_;  // read under the lock; the last owner's release is deferred
  std::shared_ptr<const py::RefCarrier> readings_;  // name -> the declared type's reading; the same
};

// The readings of the declared parameter types, by name (core/py/by_annotation.hpp). Lock held.
py::Ref declared_readings(const std::vector<ToolParameter>& parameters) {
  py::Ref list = py::Ref::check(PyList_New(0));
  for (const auto& p : parameters) {
    py::Ref entry = py::Ref::check(Py_BuildValue("(s#s#O)", p.name.data(), static_cast<Py_ssize_t>(p.name.size()),
                                                 p.parameter_type.data(),
                                                 static_cast<Py_ssize_t>(p.parameter_type.size()),
                                                 p.required ? Py_True : Py_False));
    if (PyList_Append(list.get(), entry.get()) < 0) throw py::PythonError{};
  }
  return py::declared_readings(list.get());
}

// ---- ToolParameter ----

PyObject* parameter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    static const py::Signature sig{"__new__(name, description, parameter_type, required=True)", "", "ToolParameter"};
    auto a = sig.parse_tuple(args, kwargs);
    ToolParameter p;
    p.name = a.extract<std::string>("name");
    p.description = a.extract<std::string>("description");
    p.parameter_type = a.extract<std::string>("parameter_type");
    p.required = a.extract_or<bool>("required", true);
    return py::make_instance<PyToolParameter>(type, PyToolParameter{std::move(p)});
  });
}

template <class F>
PyObject* read_parameter(PyObject* self, F&& f) {
  return py::entry([&] {
    py::unwrap_checked<PyToolParameter>(self);
    auto p = py::borrow<PyToolParameter>(self);
    return f(p->parameter);
  });
}

PyObject* parameter_name(PyObject* self, void*) {
  return read_parameter(self, [](const ToolParameter& p) { return py::str(p.name); });
}
PyObject* parameter_description(PyObject* self, void*) {
  return read_parameter(self, [](const ToolParameter& p) { return py::str(p.description); });
}
PyObject* parameter_type(PyObject* self, void*) {
  return read_parameter(self, [](const ToolParameter& p) { return py::str(p.parameter_type); });
}
PyObject* parameter_required(PyObject* self, void*) {
  return read_parameter(self, [](const ToolParameter& p) { return py::boolean(p.required); });
}
PyObject* parameter_repr(PyObject* self) {
  return read_parameter(self, [](const ToolParameter& p) {
    return py::str(vorka::fill("<ToolParameter name={} type={} required={}>", p.name, p.parameter_type,
                               p.required ? "true" : "false"));
  });
}

const py::ClassSpec<PyToolParameter> parameter_spec{{
    .name = "ToolParameter",
    .doc = "ToolParameter(name, description, parameter_type, required=True)\n--\n\n"
        "A parameter of a Tool.\n\n"
        "Args:\n"
        "    name: the parameter's name.\n"
        "    description: what it is, for the model.\n"
        "    parameter_type: its JSON Schema type (\"string\", \"number\", ...).\n"
        "    required: whether a call must give it.",
    .new_ = parameter_new,
    .getset = {{"name", parameter_name, nullptr, "The parameter's name."},
               {"description", parameter_description, nullptr, "What the parameter is, for the model."},
               {"parameter_type", parameter_type, nullptr, "Its JSON Schema type."},
               {"required", parameter_required, nullptr, "Whether a call must give it."}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(parameter_repr)}},
}};

// ---- Tool ----

std::vector<ToolParameter> py_to_parameters(PyObject* obj) {
  std::vector<ToolParameter> out;
  if (PyUnicode_Check(obj)) throw Error(ErrorKind::type, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(obj)) py::conversion_error(obj, "Sequence");
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) PyErr_Clear();
  else out.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(n, 1024)));
  py::Ref it = py::Ref::check(PyObject_GetIter(obj));
  for (;;) {
    PyObject* raw = PyIter_Next(it.get());
    if (!raw) {
      if (PyErr_Occurred()) throw py::PythonError{};
      break;
    }
    py::Ref item = py::Ref::steal(raw);
    if (!py::is_instance<PyToolParameter>(item.get())) py::conversion_error(item.get(), "ToolParameter");
    out.push_back(py::borrow<PyToolParameter>(item.get())->parameter);
  }
  return out;
}

PyObject* tool_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    static const py::Signature sig{"__new__(name, description, callback, parameters=None)", "", "Tool"};
    auto a = sig.parse_tuple(args, kwargs);
    PyTool t;
    t.name = a.extract<std::string>("name");
    t.description = a.extract<std::string>("description");
    t.callback = py::Ref::borrow(a.get("callback"));
    if (PyObject* p = a.get("parameters"); p && p != Py_None) {
      try {
        t.parameters = py_to_parameters(p);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        py::Args::rethrow_for("parameters");
      }
    }
    return py::make_instance<PyTool>(type, std::move(t));
  });
}

template <class F>
PyObject* read_tool(PyObject* self, F&& f) {
  return py::entry([&] {
    py::unwrap_checked<PyTool>(self);
    auto t = py::borrow<PyTool>(self);
    return f(*t);
  });
}

PyObject* tool_name(PyObject* self, void*) {
  return read_tool(self, [](const PyTool& t) { return py::str(t.name); });
}
PyObject* tool_description(PyObject* self, void*) {
  return read_tool(self, [](const PyTool& t) { return py::str(t.description); });
}
PyObject* tool_parameters(PyObject* self, void*) {
  return read_tool(self, [](const PyTool& t) {
    py::Ref list = py::Ref::check(PyList_New(0));
    for (const auto& p : t.parameters)
      if (PyList_Append(list.get(), py::new_object<PyToolParameter>(PyToolParameter{p}).get()) < 0)
        throw py::PythonError{};
    return list;
  });
}
PyObject* tool_repr(PyObject* self) {
  return read_tool(self, [](const PyTool& t) {
    return py::str(vorka::fill("<Tool name={} params={}>", t.name, t.parameters.size()));
  });
}

const py::Signature tool_execute_sig{"execute($self, arguments)",
                                     "Call the tool's callback on this thread.\n\n"
                                     "Args:\n"
                                     "    arguments: the value passed to the callback (a dict of arguments).\n\n"
                                     "Returns:\n"
                                     "    What the callback returns.\n\n"
                                     "Raises:\n"
                                     "    RuntimeError: the callback was cleared; what the callback raises.",
                                     "Tool"};
PyObject* tool_execute(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = tool_execute_sig.parse(args, n, kw);
    py::Ref callback;
    {
      py::unwrap_checked<PyTool>(self);
      auto t = py::borrow<PyTool>(self);
      callback = t->callback;
    }
    if (!callback) throw Error(ErrorKind::runtime, "the tool's callback was cleared");
    return py::Ref::check(PyObject_CallFunctionObjArgs(callback.get(), a.get("arguments"), nullptr));
  });
}

const py::ClassSpec<PyTool> tool_spec{{
    .name = "Tool",
    .doc = "Tool(name, description, callback, parameters=None)\n--\n\n"
        "A tool the model may call.\n\n"
        "Args:\n"
        "    name: the tool's name.\n"
        "    description: what it does, for the model.\n"
        "    callback: called with the arguments dict; its return value is the result.\n"
        "    parameters: a list of ToolParameter, or None.",
    .new_ = tool_new,
    .methods = {{"execute", tool_execute, &tool_execute_sig}},
    .getset = {{"name", tool_name, nullptr, "The tool's name."}, {"description", tool_description, nullptr,
                                                                  "What the tool does."}, {"parameters", tool_parameters, nullptr,
                                                                                           "A list of its ToolParameters."}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(tool_repr)}},
}};

// ---- ToolRegistry ----

ToolRegistryRef registry_of(PyObject* self) {
  py::unwrap_checked<PyToolRegistry>(self);
  auto r = py::borrow<PyToolRegistry>(self);
  return r->registry;
}

PyObject* registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    static const py::Signature sig{"__new__()", "", "ToolRegistry"};
    sig.parse_tuple(args, kwargs);
    return py::make_instance<PyToolRegistry>(type, PyToolRegistry{std::make_shared<ToolRegistry>()});
  });
}

const py::Signature register_sig{"register($self, tool)",
                                 "Register a tool\n\n"
                                 "Args:\n"
                                 "    tool: a Tool.\n\n"
                                 "Raises:\n"
                                 "    RuntimeError: the registry refused it (a tool of that name is registered).",
                                 "ToolRegistry"};
PyObject* registry_register(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = register_sig.parse(args, n, kw);
    auto registry = registry_of(self);
    PyObject* obj = a.get("tool");
    AgentToolRef tool;
    try {
      py::unwrap_checked<PyTool>(obj);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      py::Args::rethrow_for("tool");
    }
    {
      auto t = py::borrow<PyTool>(obj);
      tool = std::make_shared<PythonCallbackTool>(t->name, t->description, t->parameters, t->callback,
                                                  declared_readings(t->parameters));
    }
    if (auto e = registry->register_tool(std::move(tool))) throw Error(ErrorKind::runtime, e->display());
    return py::none();
  });
}

const py::Signature unregister_sig{"unregister($self, name)",
                                   "Unregister a tool by name\n\n"
                                   "Args:\n"
                                   "    name: the tool's name.\n\n"
                                   "Raises:\n"
                                   "    KeyError: no tool has that name.",
                                   "ToolRegistry"};
PyObject* registry_unregister(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = unregister_sig.parse(args, n, kw);
    auto name = a.extract<std::string>("name");
    if (auto e = registry_of(self)->unregister(name)) throw Error(ErrorKind::key, e->display());
    return py::none();
  });
}

const py::Signature contains_sig{"contains($self, name)",
                                 "Check if a tool is registered\n\n"
                                 "Args:\n"
                                 "    name: the tool's name.\n\n"
                                 "Returns:\n"
                                 "    True when a tool of that name is registered.",
                                 "ToolRegistry"};
PyObject* registry_contains(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = contains_sig.parse(args, n, kw);
    auto name = a.extract<std::string>("name");
    return py::boolean(registry_of(self)->contains(name));
  });
}

int registry_sq_contains(PyObject* self, PyObject* key) {
  return py::entry_status([&] {
    std::string name;
    try {
      name = py::extract<std::string>(key);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      py::Args::rethrow_for("name");
    }
    return registry_of(self)->contains(name) ? 1 : 0;
  });
}

const py::Signature names_sig{"tool_names($self)", "Get all tool names", "ToolRegistry"};
PyObject* registry_tool_names(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    names_sig.parse(args, n, kw);
    py::Ref list = py::Ref::check(PyList_New(0));
    for (const auto& name : registry_of(self)->tool_names())
      if (PyList_Append(list.get(), py::str(name).get()) < 0) throw py::PythonError{};
    return list;
  });
}

const py::Signature count_sig{"count($self)", "Get the number of registered tools", "ToolRegistry"};
PyObject* registry_count(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    count_sig.parse(args, n, kw);
    return py::unsigned_integer(registry_of(self)->count());
  });
}

Py_ssize_t registry_len(PyObject* self) {
  return py::entry_size([&] { return registry_of(self)->count(); });
}

const py::Signature clear_sig{"clear($self)", "Clear all registered tools", "ToolRegistry"};
PyObject* registry_clear(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    clear_sig.parse(args, n, kw);
    registry_of(self)->clear();
    return py::none();
  });
}

asio::awaitable<bridge::Deliver> execute_task(ToolRegistryRef registry, std::string name, json::JsonValue arguments) {
  AgentToolRef tool = registry->get(name);
  registry.reset();
  if (!tool) throw Error(ErrorKind::key, AgentError::text(AgentErrorKind::tool_not_found, name).display());
  ToolOutcome out = co_await tool->execute(std::move(arguments));
  tool.reset();
  if (auto* e = std::get_if<AgentError>(&out)) throw Error(ErrorKind::runtime, e->display());
  auto result = std::make_shared<json::JsonValue>(std::get<json::JsonValue>(std::move(out)));
  co_return [result] { return json_to_py(*result); };
}

const py::Signature execute_sig{
    "execute($self, name, arguments)",
    "Execute a tool by name\n\nThe callback runs on a worker thread. Cancelling the awaited future drops its "
    "result; a callback that is already running cannot be stopped and finishes on its thread, and one still "
    "waiting for a worker never starts.\n\n"
    "Args:\n"
    "    name: the tool's name.\n"
    "    arguments: the arguments, passed to the callback as a new dict from their JSON form.\n\n"
    "Returns:\n"
    "    An awaitable of the callback's result, through its JSON form.\n\n"
    "Raises:\n"
    "    RuntimeError: (from the awaitable) no such tool, the callback raised or timed out.",
    "ToolRegistry"};
PyObject* registry_execute(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = execute_sig.parse(args, n, kw);
    auto name = a.extract<std::string>("name");
    // The arguments as the tool would get them from their JSON form (a new dict), failing here
    // as that conversion would.
    py::Ref argument = py_json::json_copy(a.get("arguments"));
    auto registry = registry_of(self);
    // A Python tool goes straight to the pool and back to the loop, and its argument and result
    // go through JSON's rules without a JSON tree in between.
    if (auto tool = std::dynamic_pointer_cast<const PythonCallbackTool>(registry->get(name))) {
      return bridge::spawn_blocking(python_tool_gate(), [callback = tool->callback(), readings = tool->readings(),
                                                         argument = std::make_shared<const py::RefCarrier>(
                                                             std::move(argument))](const std::atomic<bool>&) {
        auto result = std::make_shared<py::RefCarrier>();
        std::optional<std::string> error{"the interpreter is exiting"};
        std::optional<std::string> refused;
        py::with_gil_unless_exiting([&] {
          error = call_callback(
              callback->get(),
              [&] { return checked_argument(readings->get(), py::Ref::borrow(argument->get()), refused); },
              [&](PyObject* r) { *result = py::RefCarrier(py_json::json_copy(r)); });
        });
        if (refused) throw Error(ErrorKind::runtime, refused_arguments(std::move(*refused)).display());
        if (error) throw Error(ErrorKind::runtime, AgentError::text(AgentErrorKind::tool_execution, std::move(*error)).display());
        return bridge::Deliver([result] { return py::Ref::borrow(result->get()); });
      });
    }
    json::JsonValue arguments = py_json::to_json(argument.get());
    return bridge::spawn_awaitable(execute_task(std::move(registry), std::move(name), std::move(arguments)));
  });
}

const py::Signature definitions_sig{"get_definitions($self)", "Get tool definitions for LLM", "ToolRegistry"};
PyObject* registry_get_definitions(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    definitions_sig.parse(args, n, kw);
    py::Ref list = py::Ref::check(PyList_New(0));
    for (const auto& d : registry_of(self)->tool_definitions()) {
      py::Ref dict = py::Ref::check(PyDict_New());
      py::Ref name = py::str(d.name), description = py::str(d.description), parameters = json_to_py(d.parameters);
      if (PyDict_SetItemString(dict.get(), "name", name.get()) < 0 ||
          PyDict_SetItemString(dict.get(), "description", description.get()) < 0 ||
          PyDict_SetItemString(dict.get(), "parameters", parameters.get()) < 0 || PyList_Append(list.get(), dict.get()) < 0)
        throw py::PythonError{};
    }
    return list;
  });
}

PyObject* registry_repr(PyObject* self) {
  return py::entry([&] { return py::str(vorka::fill("<ToolRegistry tools={}>", registry_of(self)->count())); });
}

const py::ClassSpec<PyToolRegistry> registry_spec{{
    .name = "ToolRegistry",
    .doc = "ToolRegistry()\n--\n\n"
        "The tools an agent may call, by name.",
    .new_ = registry_new,
    .methods = {{"register", registry_register, &register_sig},
                {"unregister", registry_unregister, &unregister_sig},
                {"contains", registry_contains, &contains_sig},
                {"tool_names", registry_tool_names, &names_sig},
                {"count", registry_count, &count_sig},
                {"clear", registry_clear, &clear_sig},
                {"execute", registry_execute, &execute_sig},
                {"get_definitions", registry_get_definitions, &definitions_sig}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(registry_repr)},
              {Py_sq_contains, reinterpret_cast<void*>(registry_sq_contains)},
              {Py_sq_length, reinterpret_cast<void*>(registry_len)},
              {Py_mp_length, reinterpret_cast<void*>(registry_len)}},
}};

}  // namespace
}  // namespace vorka::agent::python
