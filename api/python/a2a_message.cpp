// api/python/a2a_message.cpp: the A2aMessage class.
#include "api/python/a2a.hpp"
#include "core/py/cls.hpp"
#include "core/py/convert.hpp"

namespace vorka::api {
namespace {

const py::Signature user_sig{"user(text)",
                             "Create a user message\n\n"
                             "Args:\n"
                             "    text: the message text.\n\n"
                             "Returns:\n"
                             "    A new A2aMessage.",
                             "A2aMessage"};
// The first parameter is unnamed because the method is registered with METH_STATIC, for which
// CPython passes no object. The result is a plain A2aMessage even when the method is called
// through a subclass.
PyObject* message_user(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto text = user_sig.parse(args, n, kw).extract<std::string>("text");
    return message_into_py(a2a::text_message(a2a::MessageRole::user, std::move(text)));
  });
}

const py::Signature agent_sig{"agent(text)",
                              "Create an agent message\n\n"
                              "Args:\n"
                              "    text: the message text.\n\n"
                              "Returns:\n"
                              "    A new A2aMessage.",
                              "A2aMessage"};
// The same steps as message_user with the agent role. A str returned by an A2aAgent handler
// becomes this kind of message too.
PyObject* message_agent(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto text = agent_sig.parse(args, n, kw).extract<std::string>("text");
    return message_into_py(a2a::text_message(a2a::MessageRole::agent, std::move(text)));
  });
}

// Any role other than agent reads as "user". The texts are string literals, so the pointer never
// expires.
const char* role_text(const a2a::MessageRecord& m) { return m.role == a2a::MessageRole::agent ? "agent" : "user"; }

PyObject* message_role(PyObject* self, void*) {
  return py::entry([&] { return py::str(role_text(py::borrow<PyA2aMessage>(self)->record)); });
}

PyObject* message_text(PyObject* self, void*) {
  return py::entry([&] {
    // The pointer leads into the record inside self. It stays usable after the temporary borrow
    // ends because the caller holds self and the class has no method that changes a record.
    const std::string* text = a2a::first_text(py::borrow<PyA2aMessage>(self)->record);
    // A message without a text part gives None, which differs from a message whose text is empty.
    return text ? py::str(*text) : py::none();
  });
}

PyObject* message_repr(PyObject* self) {
  return py::entry([&] {
    auto m = py::borrow<PyA2aMessage>(self);
    const std::string* text = a2a::first_text(m->record);
    // A missing text is shown as an empty one, so here the two cases look alike: both print
    // A2aMessage(role=user, text=).
    return py::str(vorka::fill("A2aMessage(role={}, text={})", role_text(m->record), text ? *text : std::string()));
  });
}

// There is no constructor entry: messages come from the two static methods or, from native code,
// through message_into_py.
const py::ClassSpec<PyA2aMessage> message_spec{{
    .name = "A2aMessage",
    .doc = "A2A message\n\n"
           "# Example\n"
           "```python\n"
           "question = A2aMessage.user(\"What is 2 + 2?\")\n"
           "answer = A2aMessage.agent(\"4\")\n"
           "```",
    .methods =
        {
            {"user", message_user, &user_sig, METH_STATIC},
            {"agent", message_agent, &agent_sig, METH_STATIC},
        },
    .getset = {{"role", message_role, nullptr, "Get the message role"},
               {"text", message_text, nullptr, "Get the text content (first text part)"}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(message_repr)}},
}};

}  // namespace

// Takes the record by value, so a caller that is done with it can move it in, while task_history
// passes an element and pays for a copy. It creates a Python object, so the caller must hold the
// interpreter lock.
py::Ref message_into_py(a2a::MessageRecord record) { return py::new_object<PyA2aMessage>(PyA2aMessage{std::move(record)}); }

PyTypeObject* a2a_message_type() { return py::type_object<PyA2aMessage>(); }

}  // namespace vorka::api
