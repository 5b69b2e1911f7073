// agent/python/request.cpp: the CompletionRequest and CompletionResponse classes.
#include "agent/python/classes.hpp"
#include "core/json/writer.hpp"
#include "core/py/cls.hpp"
#include "core/py/convert.hpp"

#include <cxxabi.h>

namespace vorka::agent::python {
namespace {

// Binds two Python types to the native request and reply structs. Construction parses the Python
// arguments, converts them to C++ values and moves the finished request into a new instance, so a
// failed conversion leaves no object behind. Attribute reads and repr go through one shared
// template, which checks the type of self, borrows the wrapped struct and builds a fresh Python
// object from it. The reply type has no constructor function here and only exposes what native
// code put into it. Two spec tables tie these functions to the names Python sees.
PyObject* request_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    static const py::Signature sig{"__new__(messages, model, temperature=None, max_tokens=None)", "",
                                   "CompletionRequest"};
    auto a = sig.parse_tuple(args, kwargs);
    std::vector<Message> messages;
    try {
      messages = py_to_messages(a.get("messages"));
    } catch (abi::__forced_unwind&) {
      // Forced unwinding is how glibc ends a thread, for instance in pthread_exit; a catch (...)
      // that swallowed it would abort the process. It therefore passes through untouched, ahead of
      // the general handler.
      throw;
    } catch (...) {
      // This has to leave by throwing: were it to fall through, the request would be built with an
      // empty message list.
      py::Args::rethrow_for("messages");
    }
    CompletionRequest r(std::move(messages), a.extract<std::string>("model"));
    if (auto t = a.extract_optional<double>("temperature")) r.temperature = temperature_f32(*t);
    // Null means the argument was not given; that and an explicit None both leave max_tokens
    // unset.
    if (PyObject* m = a.get("max_tokens"); m && m != Py_None) {
      try {
        r.max_tokens = to_max_tokens(m);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        py::Args::rethrow_for("max_tokens");
      }
    }
    return py::make_instance<PyCompletionRequest>(type, PyCompletionRequest{std::move(r)});
  });
}

// T is named by the caller, F is deduced. The type check comes before the borrow, and the borrow v
// lasts until f has built its result, so f may read the struct by reference but must not return a
// reference into it.
template <class T, class F>
PyObject* read(PyObject* self, F&& f) {
  return py::entry([&] {
    py::unwrap_checked<T>(self);
    auto v = py::borrow<T>(self);
    return f(*v);
  });
}

PyObject* req_model(PyObject* self, void*) {
  return read<PyCompletionRequest>(self, [](const PyCompletionRequest& r) { return py::str(r.request.model); });
}
PyObject* req_temperature(PyObject* self, void*) {
  return read<PyCompletionRequest>(self, [](const PyCompletionRequest& r) {
    // Widened because a Python float is a double; a single-precision 0.7 would show as
    // 0.699999988079071.
    return r.request.temperature ? py::floating(static_cast<double>(*r.request.temperature)) : py::none();
  });
}
PyObject* req_max_tokens(PyObject* self, void*) {
  return read<PyCompletionRequest>(self, [](const PyCompletionRequest& r) {
    return r.request.max_tokens ? py::unsigned_integer(*r.request.max_tokens) : py::none();
  });
}
PyObject* req_repr(PyObject* self) {
  return read<PyCompletionRequest>(self, [](const PyCompletionRequest& r) {
    return py::str(vorka::fill("<CompletionRequest model={} messages={}>", r.request.model, r.request.messages.size()));
  });
}

// The nullptr after each getter is the setter's place, so the attributes are read-only. The
// messages have no entry: Python sees only their number, in repr.
const py::ClassSpec<PyCompletionRequest> request_spec{{
    .name = "CompletionRequest",
    .doc = "CompletionRequest(messages, model, temperature=None, max_tokens=None)\n--\n\n"
        "A completion request.\n\n"
        "Args:\n"
        "    messages: a list of Message.\n"
        "    model: the model name.\n"
        "    temperature: the sampling temperature, or None.\n"
        "    max_tokens: the most tokens to generate, or None.",
    .new_ = request_new,
    .getset = {{"model", req_model, nullptr, "The model name."}, {"temperature", req_temperature, nullptr,
                                                                  "The sampling temperature, or None."}, {"max_tokens", req_max_tokens, nullptr,
                                                                                                          "The most tokens to generate, or None."}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(req_repr)}},
}};

// The field argument serves twice, pasted into the function name and as the member read: (content,
// py::str) yields resp_content, returning py::str(r.response.content). Renaming a struct field
// therefore also changes the getter name that response_spec must use.
#define VORKA_RESPONSE_GETTER(field, make)                                                       \
  PyObject* resp_##field(PyObject* self, void*) {                                                \
    return read<PyCompletionResponse>(self, [](const PyCompletionResponse& r) { return make(r.response.field); }); \
  }
VORKA_RESPONSE_GETTER(content, py::str)
VORKA_RESPONSE_GETTER(finish_reason, py::str)
VORKA_RESPONSE_GETTER(model, py::str)
VORKA_RESPONSE_GETTER(prompt_tokens, py::unsigned_integer)
VORKA_RESPONSE_GETTER(completion_tokens, py::unsigned_integer)
VORKA_RESPONSE_GETTER(total_tokens, py::unsigned_integer)
VORKA_RESPONSE_GETTER(tool_calls, tool_calls_to_py)
#undef VORKA_RESPONSE_GETTER

PyObject* resp_repr(PyObject* self) {
  return read<PyCompletionResponse>(self, [](const PyCompletionResponse& r) {
    return py::str(vorka::fill("<CompletionResponse model={} tokens={}>", r.response.model, r.response.total_tokens));
  });
}

const py::ClassSpec<PyCompletionResponse> response_spec{{
    .name = "CompletionResponse",
    .doc = "A model's reply, from a provider's complete(); calling the class raises TypeError.",
    .getset = {{"content", resp_content, nullptr, "The reply text."},
               {"finish_reason", resp_finish_reason, nullptr,
                "Why the model stopped (\"stop\", \"length\", \"tool_calls\" ...), as the vendor said."},
               {"model", resp_model, nullptr, "The model that answered."},
               {"tool_calls", resp_tool_calls, nullptr, "A list of the tool calls as dicts (id, name, arguments)."},
               {"prompt_tokens", resp_prompt_tokens, nullptr,
                "The tokens of the request, as the vendor counted them."},
               {"completion_tokens", resp_completion_tokens, nullptr,
                "The tokens of the reply, as the vendor counted them."},
               {"total_tokens", resp_total_tokens, nullptr, "The tokens of request and reply together."}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(resp_repr)}},
}};

}  // namespace
}  // namespace vorka::agent::python
