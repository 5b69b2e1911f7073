// agent/python/context.cpp: the ContextManager class (no summarizer: it only ever drops).
//
// Threads: every method runs on the calling thread with the lock held and takes the object's
// own mutex around the native context.
#include "agent/python/classes.hpp"
#include "core/py/cls.hpp"
#include "core/py/convert.hpp"

namespace vorka::agent::python {
namespace {

// Wraps one native conversation context for Python: context_new builds it, and the methods below
// add user or assistant messages or report its size. They reach the native context through
// with_context, which checks self, takes the mutex and runs a small lambda. Arguments are parsed
// before that point, so argument errors leave the conversation as it was. Messages go in but do
// not come out: Python can read back counts and token figures, not the texts.
PyObject* context_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    static const py::Signature sig{"__new__(max_tokens=128000, system_prompt=None)", "", "ContextManager"};
    auto a = sig.parse_tuple(args, kwargs);
    // The fallback repeats the number in the signature text, so the two must be changed together.
    auto max_tokens = a.extract_or<std::uint32_t>("max_tokens", 128000);
    auto prompt = a.extract_optional<std::string>("system_prompt");
    py::Ref obj = py::make_instance<PyContextManager>(type, max_tokens);
    // The mutex is not taken here because no other code holds a reference to the new object yet.
    // With None the context is left as constructed, with no call to set_system_prompt.
    if (prompt) py::unwrap<PyContextManager>(obj.get()).context.set_system_prompt(std::move(*prompt));
    return obj;
  });
}

// Runs f on the native context and returns what f builds as a new reference. The borrow is a
// shared one even for callers that add messages, so exclusion between them rests on the mutex
// alone. Keep f short, and do not call with_context on the same object from inside it. The mutex
// is released before the borrow, in reverse order of declaration.
template <class F>
PyObject* with_context(PyObject* self, F&& f) {
  return py::entry([&] {
    py::unwrap_checked<PyContextManager>(self);
    auto shared = py::borrow<PyContextManager>(self);
    auto& c = py::unwrap<PyContextManager>(self);  // mutable under the object's own mutex
    std::lock_guard lock(c.m);
    return f(c.context);
  });
}

const py::Signature add_user_sig{"add_user_message($self, content)",
                                 "Add a user message.\n\n"
                                 "Args:\n"
                                 "    content: the message text.",
                                 "ContextManager"};
PyObject* add_user_message(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto content = add_user_sig.parse(args, n, kw).extract<std::string>("content");
    // with_context is a complete entry point that hands back an owned raw pointer, so steal takes
    // over that reference without adding a second one.
    return py::Ref::steal(with_context(self, [&](ContextManager& c) {
      c.add_message(Message::user(std::move(content)));
      return py::none();
    }));
  });
}

const py::Signature add_assistant_sig{"add_assistant_message($self, content)",
                                      "Add an assistant message.\n\n"
                                      "Args:\n"
                                      "    content: the message text.",
                                      "ContextManager"};
PyObject* add_assistant_message(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto content = add_assistant_sig.parse(args, n, kw).extract<std::string>("content");
    return py::Ref::steal(with_context(self, [&](ContextManager& c) {
      c.add_message(Message::assistant(std::move(content)));
      return py::none();
    }));
  });
}

const py::Signature stats_sig{"stats($self)", "Get context stats.", "ContextManager"};
PyObject* stats(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    stats_sig.parse(args, n, kw);
    // The four figures are copied out under one hold of the mutex, so they describe the same
    // moment. Separate calls could mix a count from before an added message with an estimate from
    // after it. The dict is built once the mutex is free.
    std::size_t count = 0;
    std::uint32_t estimated = 0, budget = 0, available = 0;
    Py_DECREF(with_context(self, [&](ContextManager& c) {
      count = c.message_count();
      estimated = c.estimated_tokens();
      budget = c.max_tokens();
      available = c.available_tokens();
      return py::none();
    }));
    py::Ref dict = py::Ref::check(PyDict_New());
    // Widening to one integer type lets the size_t count and the 32-bit token figures share one
    // conversion.
    std::pair<const char*, unsigned long long> items[] = {
        {"message_count", count}, {"estimated_tokens", estimated}, {"max_tokens", budget}, {"available_tokens", available}};
    for (auto& [key, value] : items)
      if (PyDict_SetItemString(dict.get(), key, py::unsigned_integer(value).get()) < 0) throw py::PythonError{};
    return dict;
  });
}

const py::Signature count_sig{"message_count($self)", "Get the number of messages.", "ContextManager"};
PyObject* message_count(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    count_sig.parse(args, n, kw);
    return py::Ref::steal(
        with_context(self, [](ContextManager& c) { return py::unsigned_integer(c.message_count()); }));
  });
}

// Needs no entry of its own, as there are no arguments to parse. With 3 messages, an estimate of
// 120 and the default budget it gives "<ContextManager messages=3 tokens=120/128000>".
PyObject* context_repr(PyObject* self) {
  return with_context(self, [](ContextManager& c) {
    return py::str(vorka::fill("<ContextManager messages={} tokens={}/{}>", c.message_count(), c.estimated_tokens(),
                               c.max_tokens()));
  });
}

const py::ClassSpec<PyContextManager> context_spec{{
    .name = "ContextManager",
    .doc = "ContextManager(max_tokens=128000, system_prompt=None)\n--\n\n"
        "A conversation kept within a token budget (about 4 bytes a token).\n\n"
        "Args:\n"
        "    max_tokens: the budget in tokens.\n"
        "    system_prompt: a system message placed first, or None.",
    .new_ = context_new,
    .methods = {{"add_user_message", add_user_message, &add_user_sig},
                {"add_assistant_message", add_assistant_message, &add_assistant_sig},
                {"stats", stats, &stats_sig},
                {"message_count", message_count, &count_sig}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(context_repr)}},
}};

}  // namespace
}  // namespace vorka::agent::python
