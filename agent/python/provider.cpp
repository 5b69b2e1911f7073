// agent/python/provider.cpp: ClaudeProvider, OpenAIProvider, GeminiProvider and complete.
//
// Threads: the constructors and the argument checks of complete run on the calling thread with
// the lock held; the call itself runs on the bridge's io threads without it, holding its own
// share of the provider, and the CompletionResponse is built on the loop's thread.
#include "core/awaitable.hpp"

#include "agent/llm/claude.hpp"
#include "agent/llm/gemini.hpp"
#include "agent/llm/openai.hpp"
#include "agent/python/classes.hpp"
#include "core/bridge/spawn.hpp"
#include "core/py/cls.hpp"
#include "core/py/convert.hpp"
#include "core/py_json.hpp"
#include "fetch/client.hpp"

#include <cxxabi.h>

namespace vorka::agent::python {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Gives three model vendors one Python interface, written once as templates over an index V into
// the vendors table. provider_new turns the key, model and address into an HTTP client and a
// native provider, and the wrapper object holds a shared reference to that provider. complete
// converts its arguments to a native request and starts complete_task, a coroutine that awaits the
// exchange and returns a function to build the Python response. Argument errors are therefore
// raised by the call itself, and errors of the exchange by the awaitable.
struct Vendor {
  const char* class_name;
  const char* default_model;
  const char* base_url;  // the vendor's public endpoint: scheme and host only
  std::chrono::nanoseconds timeout;
};

// The position is the index V, so the order must agree with the branches in provider_new and with
// the provider_info calls at the end: V = 1 is the OpenAI row, with its 60 second timeout. A
// constexpr table is ready before the signatures below, which read class_name during static
// initialization.
constexpr Vendor vendors[] = {
    {"ClaudeProvider", "claude-sonnet-4-20250514", "https://api.anthropic.com", 120s},
    {"OpenAIProvider", "gpt-4o", "https://api.openai.com", 60s},
    {"GeminiProvider", "gemini-2.0-flash", "https://generativelanguage.googleapis.com", 60s},
};

template <int V>
PyObject* provider_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    static const py::Signature sig{"__new__(api_key, default_model=None, base_url=None)", "", vendors[V].class_name};
    auto a = sig.parse_tuple(args, kwargs);
    auto key = a.extract<std::string>("api_key");
    auto model = a.extract_optional<std::string>("default_model");
    auto base = a.extract_optional<std::string>("base_url");
    // Kept as a local and copied into the config, not moved, because the Gemini branch below needs
    // the address again.
    std::string base_url = base ? *base : vendors[V].base_url;
    fetch::FetchClientConfig config;
    config.base_url = base_url;
    config.timeout = vendors[V].timeout;
    auto made = fetch::fetch_client_new(std::move(config));
    // A client that cannot be built is reported here as a RuntimeError from the constructor, so a
    // provider object never exists without a client.
    if (auto* e = std::get_if<fetch::FetchError>(&made))
      throw Error(ErrorKind::runtime, AgentError::from_fetch(*e).display());
    auto client = std::get<fetch::FetchClientRef>(std::move(made));
    std::string default_model = model ? *model : vendors[V].default_model;
    LlmProviderRef provider;
    // Only the branch for this V is compiled into each class. A V beyond 1 falls to the last
    // branch, so a fourth vendor needs a branch of its own before it.
    if constexpr (V == 0) provider = std::make_shared<ClaudeProvider>(std::move(key), std::move(default_model), client);
    else if constexpr (V == 1)
      provider = std::make_shared<OpenAIProvider>(std::move(key), std::move(default_model), client);
    else
      provider = std::make_shared<GeminiProvider>(std::move(key), std::move(default_model), std::move(base_url), client);
    return py::make_instance<PyProvider<V>>(type, PyProvider<V>{std::move(provider)});
  });
}

template <int V>
PyObject* provider_name(PyObject* self, void*) {
  return py::entry([&] { return py::str(py::unwrap_checked<PyProvider<V>>(self).provider->provider_name()); });
}

template <int V>
const py::Signature supported_models_sig{"supported_models($self)",
                                         "The model names this provider knows.\n\n"
                                         "Returns:\n"
                                         "    A list of str.", vendors[V].class_name};
template <int V>
PyObject* supported_models(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    supported_models_sig<V>.parse(args, n, kw);
    auto models = py::unwrap_checked<PyProvider<V>>(self).provider->supported_models();
    py::Ref list = py::Ref::check(PyList_New(0));
    // PyList_Append takes its own reference, so the temporary str can be dropped after each turn.
    for (const auto& m : models)
      if (PyList_Append(list.get(), py::str(m).get()) < 0) throw py::PythonError{};
    return list;
  });
}

// Both parameters are taken by value because the coroutine outlives the call that starts it;
// references to the caller's locals would dangle at the first suspension.
asio::awaitable<bridge::Deliver> complete_task(LlmProviderRef provider, CompletionRequest request) {
  auto out = co_await provider->complete(std::move(request));
  // The exchange is over, so this share is given up now and not when the coroutine frame is
  // destroyed.
  provider.reset();
  if (auto* e = std::get_if<AgentError>(&out)) throw Error(ErrorKind::runtime, e->display());
  // Holding the response by shared_ptr lets the returned function be copied without copying the
  // response. Calling it moves the content out, so it is good for one call: a second would wrap an
  // emptied response.
  auto response = std::make_shared<CompletionResponse>(std::move(std::get<CompletionResponse>(out)));
  co_return [response] { return py::new_object<PyCompletionResponse>(PyCompletionResponse{std::move(*response)}); };
}

// Tool dicts as definitions, item by item and key by key.
std::vector<ToolDefinition> py_to_tool_definitions(PyObject* list) {
  std::vector<ToolDefinition> out;
  // The size is read again at each step because looking up a key can run Python code that shortens
  // the list. If a list of three shrinks to one during the first item, the loop ends with one
  // definition and no index past the end. Items appended meanwhile are ignored, as n is fixed at
  // the start.
  Py_ssize_t n = PyList_Size(list);
  for (Py_ssize_t i = 0; i < n && i < PyList_Size(list); ++i) {
    py::Ref item = py::Ref::borrow(PyList_GetItem(list, i));
    if (!py::is_dict(item.get())) py::conversion_error(item.get(), "PyDict");
    // Returns an owned reference, which lives until the end of the caller's full expression and so
    // covers the conversion of the value.
    auto lookup = [&](const char* key, const char* missing) {
      PyObject* v = PyDict_GetItemString(item.get(), key);  // borrowed; no __missing__
      if (!v) {
        if (PyErr_Occurred()) throw py::PythonError{};
        throw Error(ErrorKind::key, missing);
      }
      return py::Ref::borrow(v);
    };
    // Keys are read in a fixed order and the first one absent is reported: a dict with only "name"
    // fails with "Missing 'description' in tool". The value of "parameters" is converted to JSON
    // without a check here that it is a schema.
    ToolDefinition t;
    t.name = py::extract<std::string>(lookup("name", "Missing 'name' in tool").get());
    t.description = py::extract<std::string>(lookup("description", "Missing 'description' in tool").get());
    t.parameters = py_json::to_json(lookup("parameters", "Missing 'parameters' in tool").get());
    out.push_back(std::move(t));
  }
  return out;
}

template <int V>
const py::Signature complete_sig{"complete($self, messages, model=None, temperature=None, max_tokens=None, tools=None)",
                                 "Ask the model for one completion (one exchange, never retried).\n\n"
                                 "Args:\n"
                                 "    messages: a list of Message.\n"
                                 "    model: the model name, or None for the provider's default.\n"
                                 "    temperature: the sampling temperature, or None for the vendor's default.\n"
                                 "    max_tokens: the most tokens to generate, or None.\n"
                                 "    tools: a list of dicts with \"name\", \"description\" and \"parameters\" (a "
                                 "JSON Schema), or None.\n\n"
                                 "Returns:\n"
                                 "    An awaitable of the CompletionResponse.\n\n"
                                 "Raises:\n"
                                 "    KeyError: a tool dict lacks a key.\n"
                                 "    RuntimeError: (from the awaitable) the exchange failed or the vendor refused "
                                 "it.", vendors[V].class_name};

template <int V>
PyObject* complete(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    py::Args a = complete_sig<V>.parse(args, n, kw);
    auto& p = py::unwrap_checked<PyProvider<V>>(self);
    CompletionRequest r;
    // Conversion errors, such as an item that is not a Message, go through rethrow_for with the
    // argument's name. A forced unwind must get past the catch-all untouched.
    try {
      r.messages = py_to_messages(a.get("messages"));
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      py::Args::rethrow_for("messages");
    }
    r.model = a.extract_optional<std::string>("model").value_or("");
    // The request holds a float, so the double is narrowed: NaN raises a ValueError, and 1e39, too
    // large for a float, becomes infinity.
    if (auto t = a.extract_optional<double>("temperature")) r.temperature = temperature_f32(*t);
    // Read by hand so that to_max_tokens can apply its own range check: 0 and 4294967295 pass,
    // while -1 and 4294967296 raise an overflow error.
    if (PyObject* m = a.get("max_tokens"); m && m != Py_None) {
      try {
        r.max_tokens = to_max_tokens(m);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        py::Args::rethrow_for("max_tokens");
      }
    }
    auto tools = a.extract_optional<py::List>("tools");
    // The request gets its own share of the provider, so the Python wrapper may be released while
    // the exchange is still running.
    LlmProviderRef provider = p.provider;
    // Outside any rethrow_for, so a missing key reaches the caller as the plain KeyError the
    // docstring promises.
    if (tools) r.tools = py_to_tool_definitions(tools->get());
    return bridge::spawn_awaitable(complete_task(std::move(provider), std::move(r)));
  });
}

template <int V>
PyObject* provider_repr(PyObject* self) {
  return py::entry([&] {
    py::unwrap_checked<PyProvider<V>>(self);
    return py::str(vorka::fill("<{}>", vendors[V].class_name));
  });
}

// Builds the class description for one V; the doc text is a parameter because it differs by
// vendor. Only the addresses of the signatures are taken here, which matters because instances of
// variable templates have no fixed initialization order relative to the specs below.
template <int V>
py::ClassInfo provider_info(const char* doc) {
  return {
      .name = vendors[V].class_name,
      .doc = doc,
      .new_ = provider_new<V>,
      .methods = {{"supported_models", supported_models<V>, &supported_models_sig<V>},
                  {"complete", complete<V>, &complete_sig<V>}},
      .getset = {{"provider_name", provider_name<V>, nullptr,
                  "The vendor's name (\"anthropic\", \"openai\" or \"google\")."}},
      .slots = {{Py_tp_repr, reinterpret_cast<void*>(provider_repr<V>)}},
  };
}

// The index must name the same class as the spec's type, since provider_new<0> creates a
// PyProvider<0>. The first doc line and the "--" after it follow CPython's convention for a text
// signature, which is split from the help text.
const py::ClassSpec<PyClaudeProvider> claude_spec{
    provider_info<0>("ClaudeProvider(api_key, default_model=None, base_url=None)\n--\n\n"
                     "A client of Anthropic's Claude completion API.\n\n"
                     "Args:\n"
                     "    api_key: the vendor key (kept out of error texts).\n"
                     "    default_model: the model used when a call names none, or None for the built-in one.\n"
                     "    base_url: the API's address, or None for the vendor's own.")};
const py::ClassSpec<PyOpenAIProvider> openai_spec{
    provider_info<1>("OpenAIProvider(api_key, default_model=None, base_url=None)\n--\n\n"
                     "A client of OpenAI's completion API.\n\n"
                     "Args:\n"
                     "    api_key: the vendor key (kept out of error texts).\n"
                     "    default_model: the model used when a call names none, or None for the built-in one.\n"
                     "    base_url: the API's address, or None for the vendor's own.")};
const py::ClassSpec<PyGeminiProvider> gemini_spec{
    provider_info<2>("GeminiProvider(api_key, default_model=None, base_url=None)\n--\n\n"
                     "A client of Google's Gemini completion API.\n\n"
                     "Args:\n"
                     "    api_key: the vendor key (kept out of error texts).\n"
                     "    default_model: the model used when a call names none, or None for the built-in one.\n"
                     "    base_url: the API's address, or None for the vendor's own.")};

}  // namespace
}  // namespace vorka::agent::python
