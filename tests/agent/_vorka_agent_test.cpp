// tests/agent/_vorka_agent_test.cpp: a test-only module over what no Python method reaches:
// the providers' stream and validate_model, the event parser alone, the reply readers and the
// agent error texts, and the structured answers' schema check.
//
// Built beside the package, never installed.
#include "agent/llm/claude.hpp"
#include "core/awaitable.hpp"
#include "agent/llm/gemini.hpp"
#include "agent/llm/openai.hpp"
#include "agent/python/classes.hpp"
#include "agent/structured.hpp"
#include "core/py_json.hpp"
#include "core/bridge/spawn.hpp"
#include "core/py/cls.hpp"
#include "core/py/convert.hpp"
#include "core/py/module.hpp"
#include "tests/test_module.hpp"

namespace {

namespace asio = boost::asio;
using namespace vorka;
using namespace vorka::agent;
using namespace vorka::agent::python;

// Takes the shared native provider out of whichever of the three wrapper classes the object is.
// conversion_error has to throw, since no return follows it.
LlmProviderRef provider_of(PyObject* o) {
  if (py::is_instance<PyClaudeProvider>(o)) return py::unwrap<PyClaudeProvider>(o).provider;
  if (py::is_instance<PyOpenAIProvider>(o)) return py::unwrap<PyOpenAIProvider>(o).provider;
  if (py::is_instance<PyGeminiProvider>(o)) return py::unwrap<PyGeminiProvider>(o).provider;
  py::conversion_error(o, "LlmProvider");
}

// A missing finish_reason becomes None, so Python can tell it from an empty one.
py::Ref chunk_dict(const StreamChunk& c) {
  py::Ref d = py::Ref::check(PyDict_New());
  py::py_set_item_str(d.get(), "content", py::str(c.content).get());
  py::py_set_item_str(d.get(), "finish_reason", (c.finish_reason ? py::str(*c.finish_reason) : py::none()).get());
  py::py_set_item_str(d.get(), "done", py::boolean(c.done).get());
  return d;
}

// An error item becomes a dict with the single key "error"; a chunk never has that key, so tests
// can tell the two apart by it.
py::Ref item_object(const StreamItem& item) {
  if (auto* e = std::get_if<AgentError>(&item)) {
    py::Ref d = py::Ref::check(PyDict_New());
    py::py_set_item_str(d.get(), "error", py::str(e->display()).get());
    return d;
  }
  return chunk_dict(std::get<StreamChunk>(item));
}

// The counters are filled on every run, the items only when the caller asked to keep them.
struct Collected {
  std::vector<StreamItem> items;
  std::size_t chunks = 0, chars = 0, errors = 0;
};

// Gathers the stream into plain C++ data and leaves the making of Python objects to the closure it
// returns. A failure to open the stream is thrown as a RuntimeError, while an error met inside the
// stream is an ordinary item and does not end the loop. The parameters are taken by value because
// the coroutine outlives the call that made it.
asio::awaitable<bridge::Deliver> stream_task(LlmProviderRef provider, CompletionRequest request, bool keep) {
  auto made = co_await provider->stream(std::move(request));
  if (auto* e = std::get_if<AgentError>(&made)) throw Error(ErrorKind::runtime, e->display());
  auto stream = std::move(std::get<std::unique_ptr<ChunkStream>>(made));
  // Shared with the returned closure, which reads it after this coroutine has finished.
  auto out = std::make_shared<Collected>();
  // An empty optional from next() marks the end of the stream.
  while (auto item = co_await stream->next()) {
    if (auto* c = std::get_if<StreamChunk>(&*item)) {
      ++out->chunks;
      out->chars += c->content.size();
    } else {
      ++out->errors;
    }
    // Moved only after the counting above, because `c` points into the item.
    if (keep) out->items.push_back(std::move(*item));
  }
  co_return [out, keep]() -> py::Ref {
    if (!keep) {
      py::Ref d = py::Ref::check(PyDict_New());
      // "bytes" adds up the sizes of the contents in bytes, so a three-byte character counts as 3,
      // whatever the field's name suggests.
      py::py_set_item_str(d.get(), "chunks", py::unsigned_integer(out->chunks).get());
      py::py_set_item_str(d.get(), "bytes", py::unsigned_integer(out->chars).get());
      py::py_set_item_str(d.get(), "errors", py::unsigned_integer(out->errors).get());
      return d;
    }
    py::Ref list = py::Ref::check(PyList_New(0));
    for (const auto& item : out->items)
      if (PyList_Append(list.get(), item_object(item).get()) < 0) throw py::PythonError{};
    return list;
  };
}

const py::Signature stream_sig{
    "stream(provider, messages, model=None, temperature=None, max_tokens=None, tools=None, schema=None, keep=True)",
    "Every item of the provider's stream: chunk dicts and {'error': text}; with keep=False only counts."};
// Builds a CompletionRequest from the Python arguments and hands back the awaitable that runs
// stream_task. Options left out stay unset in the request, except the model, which becomes an
// empty string.
PyObject* stream_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = stream_sig.parse(args, n, kw);
    auto provider = provider_of(a.get("provider"));
    CompletionRequest r(py_to_messages(a.get("messages")), a.extract_optional<std::string>("model").value_or(""));
    if (auto t = a.extract_optional<double>("temperature")) r.temperature = temperature_f32(*t);
    // The argument may be absent (null) or given as None; both leave max_tokens unset.
    if (PyObject* m = a.get("max_tokens"); m && m != Py_None) r.max_tokens = to_max_tokens(m);
    if (auto tools = a.extract_optional<py::List>("tools")) {
      r.tools.emplace();
      Py_ssize_t count = PyList_Size(tools->get());
      for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* t = PyList_GetItem(tools->get(), i);
        // Only the name and the description come from the dict; the parameter schema is an empty
        // object for every tool.
        r.tools->push_back(ToolDefinition{py::extract<std::string>(PyDict_GetItemString(t, "name")),
                                          py::extract<std::string>(PyDict_GetItemString(t, "description")),
                                          json::JsonValue(json::JsonObject{})});
      }
    }
    // The text is wrapped as a JSON string value and not parsed, so the provider gets a string
    // here, not an object.
    if (auto schema = a.extract_optional<std::string>("schema")) r.response_schema = json::JsonValue(*schema);
    return bridge::spawn_awaitable(stream_task(std::move(provider), std::move(r), a.extract_or<bool>("keep", true)));
  });
}

const py::Signature parse_events_sig{"parse_events(pieces)", "The chunks the event parser makes of byte pieces."};
// One parser takes the pieces in order and keeps its state between them, so a test can cut an
// event at any byte. The result is what the feed calls appended; nothing is flushed after the last
// piece.
PyObject* parse_events_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = parse_events_sig.parse(args, n, kw);
    auto pieces = a.extract<std::vector<py::Bytes>>("pieces");
    ClaudeEventParser parser;
    std::vector<StreamChunk> chunks;
    for (const auto& p : pieces) parser.feed(p.data, chunks);
    py::Ref list = py::Ref::check(PyList_New(0));
    for (const auto& c : chunks)
      if (PyList_Append(list.get(), chunk_dict(c).get()) < 0) throw py::PythonError{};
    return list;
  });
}

const py::Signature validate_sig{"validate_model(provider, model)", "None, or RuntimeError with the error text."};
// Runs synchronously: validate_model returns an optional error rather than an awaitable, and an
// empty one becomes None.
PyObject* validate_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = validate_sig.parse(args, n, kw);
    auto provider = provider_of(a.get("provider"));
    if (auto e = provider->validate_model(a.extract<std::string>("model"))) throw Error(ErrorKind::runtime, e->display());
    return py::none();
  });
}

const py::Signature error_text_sig{"error_text(kind, payload='', number=0)", "The display text of an agent error kind."};
PyObject* error_text_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = error_text_sig.parse(args, n, kw);
    auto kind = a.extract<std::uint8_t>("kind");
    // Checked before the cast, since count_ lies one past the last real kind: the accepted numbers
    // are 0 to count_ - 1.
    if (kind >= static_cast<std::uint8_t>(AgentErrorKind::count_)) throw Error(ErrorKind::value, "no such kind");
    AgentError e{static_cast<AgentErrorKind>(kind), a.extract_or<std::string>("payload", ""),
                 a.extract_or<std::uint64_t>("number", 0)};
    return py::str(e.display());
  });
}

const py::Signature schema_check_sig{"schema_check(value, schema)",
                                     "None when the value satisfies the schema, else the validator's text."};
// Converts both Python values to JSON and returns the fault's payload rather than its display(),
// so the text is the validator's own. A mismatch is a returned string, not an exception.
PyObject* schema_check_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = schema_check_sig.parse(args, n, kw);
    auto fault = validate_structured_json(py_json::to_json(a.get("value")), py_json::to_json(a.get("schema")));
    return fault ? py::str(fault->payload) : py::none();
  });
}

// Module init walks this table, so a function without a row here is not visible from Python. Each
// row ties the callable to the signature that it parses its arguments with.
const py::FunctionDef functions[] = {
    {"schema_check", schema_check_fn, &schema_check_sig},
    {"stream", stream_fn, &stream_sig},
    {"parse_events", parse_events_fn, &parse_events_sig},
    {"validate_model", validate_fn, &validate_sig},
    {"error_text", error_text_fn, &error_text_sig},
};

// Static because the module object keeps a pointer to its definition for as long as it lives.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_vorka_agent_test", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

VORKA_TEST_MODULE_INIT(_vorka_agent_test) {
  return py::entry([&] {
    py::Ref m = py::Ref::check(PyModule_Create2(&module_def, 3));
    for (const auto& f : functions) py::module_add(m.get(), f.name, py::function(m.get(), f));
    return m;
  });
}
