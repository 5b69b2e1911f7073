// agent/python/message.cpp: the Message class.
#include "agent/python/classes.hpp"
#include "core/py/cls.hpp"
#include "core/py/convert.hpp"
#include "core/py_json.hpp"
#include "core/text/unicode.hpp"

#include <cxxabi.h>

namespace vorka::agent::python {
namespace {

// Exposes a native chat message to Python. An object comes either from message_new, which takes
// the role as text, or from a static constructor that fixes the role and goes through new_message.
// Afterwards the attributes are read-only views made by read, which converts the native fields to
// fresh Python objects at each access. The one change possible later is set_tool_calls, which
// replaces the whole list of calls under an exclusive borrow.
py::Ref new_message(Message m) { return py::new_object<PyMessage>(PyMessage{std::move(m)}); }

PyObject* message_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    static const py::Signature sig{"__new__(role, content, name=None, tool_call_id=None)", "", "Message"};
    auto a = sig.parse_tuple(args, kwargs);
    auto role_text = a.extract<std::string>("role");
    auto content = a.extract<std::string>("content");
    auto name = a.extract_optional<std::string>("name");
    auto tool_call_id = a.extract_optional<std::string>("tool_call_id");
    auto role = parse_role(role_text);
    // The role is judged after all four arguments are converted, so Message("bot", 5) fails on the
    // content's type and not on the role. The name and tool_call_id are accepted with any valid
    // role.
    if (!role) throw Error(ErrorKind::value, "Invalid role: " + role_text);
    Message m = Message::make(*role, std::move(content));
    m.name = std::move(name);
    m.tool_call_id = std::move(tool_call_id);
    // Passing type on keeps a Python subclass: its constructor yields an instance of the subclass.
    // The static constructors receive no class, so calling them through a subclass still gives a
    // plain Message.
    return py::make_instance<PyMessage>(type, PyMessage{std::move(m)});
  });
}

// Each use defines a signature and a function from one word: (user, user) gives user_sig and
// user_fn, which builds a message with MessageRole::user. A new role also needs a row in the
// methods table of message_spec. The tool role stays outside the macro because its constructor
// takes a second argument.
#define VORKA_ROLE_CTOR(fn, role)                                                       \
  const py::Signature fn##_sig{#fn "(content)",                                         \
                               "A " #fn " message.\n\nArgs:\n    content: the message text.\n\n" \
                               "Returns:\n    A new Message with role \"" #fn "\".",        \
                               "Message"};                                              \
  PyObject* fn##_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {     \
    return py::entry([&] {                                                              \
      auto a = fn##_sig.parse(args, n, kw);                                             \
      return new_message(Message::make(MessageRole::role, a.extract<std::string>("content"))); \
    });                                                                                 \
  }
VORKA_ROLE_CTOR(system, system)
VORKA_ROLE_CTOR(user, user)
VORKA_ROLE_CTOR(assistant, assistant)
#undef VORKA_ROLE_CTOR

const py::Signature tool_sig{"tool(tool_call_id, content)",
                             "A tool-result message.\n\n"
                             "Args:\n"
                             "    tool_call_id: the id of the call it answers.\n"
                             "    content: the result text.\n\n"
                             "Returns:\n"
                             "    A new Message with role \"tool\".",
                             "Message"};
PyObject* tool_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = tool_sig.parse(args, n, kw);
    auto id = a.extract<std::string>("tool_call_id");
    Message m = Message::make(MessageRole::tool, a.extract<std::string>("content"));
    m.tool_call_id = std::move(id);
    return new_message(std::move(m));
  });
}

// Looks a key up in a dict (or subclass) without its __missing__: KeyError with `missing`.
PyObject* required_item(PyObject* dict, const char* key, const char* missing) {
  PyObject* v = PyDict_GetItemString(dict, key);  // borrowed
  if (!v) {
    if (PyErr_Occurred()) throw py::PythonError{};
    throw Error(ErrorKind::key, missing);
  }
  // Still borrowed from the dict, so the caller must finish with it before anything can change
  // that dict.
  return v;
}

const py::Signature set_tool_calls_sig{
    "set_tool_calls($self, tool_calls)",
    "Set tool calls on an assistant message.\n"
    "Each call should be a dict with keys: id (str), name (str), arguments (dict).\n\n"
    "Args:\n"
    "    tool_calls: a list of those dicts, replacing the message's calls.\n\n"
    "Raises:\n"
    "    KeyError: a dict lacks a key.",
    "Message"};
PyObject* set_tool_calls(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = set_tool_calls_sig.parse(args, n, kw);
    py::unwrap_checked<PyMessage>(self);
    auto guard = py::borrow_mut<PyMessage>(self);
    PyObject* arg = a.get("tool_calls");
    py::Ref seq;
    // A forced unwind is how glibc ends a thread that is cancelled or calls pthread_exit.
    // Swallowing it would abort the process, so it is passed on before the catch-all, which hands
    // other failures to rethrow_for with the argument's name.
    try {
      seq = py::sequence_fast(arg);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      py::Args::rethrow_for("tool_calls");
    }
    // Owned references to the items are gathered first, so a dict stays alive while it is
    // converted even if Python code run on the way changes the caller's list.
    std::vector<py::Ref> items;
    {
      py::Ref it = py::Ref::check(PyObject_GetIter(seq.get()));
      while (PyObject* raw = PyIter_Next(it.get())) items.push_back(py::Ref::steal(raw));
      if (PyErr_Occurred()) throw py::PythonError{};
    }
    // The calls are built apart and stored only when every dict has converted: if the second of
    // three lacks "name", the KeyError leaves the message's earlier calls in place. An empty list
    // is stored as such, and the tool_calls attribute then reads [] and not None.
    std::vector<ToolCall> calls;
    calls.reserve(items.size());
    for (const auto& item : items) {
      if (!py::is_dict(item.get())) throw Error(ErrorKind::type, "Each tool call must be a dict");
      PyObject* id = required_item(item.get(), "id", "Missing 'id' in tool call");
      // The text is copied out before the next lookup, since comparing keys can run Python code
      // that alters the dict and frees the borrowed value.
      std::string id_text = py::extract<std::string>(id);
      PyObject* name = required_item(item.get(), "name", "Missing 'name' in tool call");
      std::string name_text = py::extract<std::string>(name);
      PyObject* arguments = required_item(item.get(), "arguments", "Missing 'arguments' in tool call");
      calls.push_back(ToolCall{std::move(id_text), std::move(name_text), py_json::to_json(arguments)});
    }
    guard->message.tool_calls = std::move(calls);
    return py::none();
  });
}

// Shared body of the getters and the repr: it holds the borrow while f runs and gives f a const
// message, so f can only build a result from it.
template <class F>
PyObject* read(PyObject* self, F&& f) {
  return py::entry([&] {
    py::unwrap_checked<PyMessage>(self);
    auto m = py::borrow<PyMessage>(self);
    return f(m->message);
  });
}

PyObject* get_role(PyObject* self, void*) { return read(self, [](const Message& m) { return py::str(role_text(m.role)); }); }
PyObject* get_content(PyObject* self, void*) { return read(self, [](const Message& m) { return py::str(m.content); }); }
PyObject* get_name(PyObject* self, void*) {
  return read(self, [](const Message& m) { return m.name ? py::str(*m.name) : py::none(); });
}
PyObject* get_tool_call_id(PyObject* self, void*) {
  return read(self, [](const Message& m) { return m.tool_call_id ? py::str(*m.tool_call_id) : py::none(); });
}
// The list and its dicts are new at each read, so appending to msg.tool_calls does not change the
// message; use set_tool_calls for that.
PyObject* get_tool_calls(PyObject* self, void*) {
  return read(self, [](const Message& m) { return tool_calls_to_py(m.tool_calls); });
}

// The first `n` code points of UTF-8 text.

PyObject* message_repr(PyObject* self) {
  // The content is cut at 50 characters with no mark to show it, so two long messages with the
  // same beginning can print alike.
  return read(self, [](const Message& m) {
    return py::str(vorka::fill("<Message role={} content={}>", role_text(m.role), first_chars(m.content, 50)));
  });
}

// The null second function in each getset row is the missing setter, which makes assigning to
// these attributes an error in Python.
const py::ClassSpec<PyMessage> message_spec{{
    .name = "Message",
    .doc = "Message(role, content, name=None, tool_call_id=None)\n--\n\n"
        "A chat message.\n\n"
        "Args:\n"
        "    role: \"system\", \"user\", \"assistant\" or \"tool\".\n"
        "    content: the message text.\n"
        "    name: the sender's name, or None.\n"
        "    tool_call_id: for a tool result, the id of the call it answers; else None.",
    .new_ = message_new,
    .methods = {{"system", system_fn, &system_sig, METH_STATIC},
                {"user", user_fn, &user_sig, METH_STATIC},
                {"assistant", assistant_fn, &assistant_sig, METH_STATIC},
                {"tool", tool_fn, &tool_sig, METH_STATIC},
                {"set_tool_calls", set_tool_calls, &set_tool_calls_sig}},
    .getset = {{"role", get_role, nullptr, "The role: \"system\", \"user\", \"assistant\" or \"tool\"."},
               {"content", get_content, nullptr, "The message text."},
               {"name", get_name, nullptr, "The sender's name, or None."},
               {"tool_call_id", get_tool_call_id, nullptr, "The id of the call a tool result answers, or None."},
               {"tool_calls", get_tool_calls, nullptr, "Get tool calls as a list of dicts (id, name, arguments)."}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(message_repr)}},
}};

}  // namespace
}  // namespace vorka::agent::python
