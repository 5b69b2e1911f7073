// api/python/mcp_server.cpp: the McpServer class (registrations, list_tools, run_stdio) and
// the MCP classes' place in _api.
#include "api/mcp/server.hpp"
#include "api/python/hooks.hpp"
#include "api/python/mcp.hpp"
#include "core/bridge/bridge.hpp"
#include "core/py/by_annotation.hpp"
#include "core/py/cls.hpp"
#include "core/py/convert.hpp"
#include "core/py/lazy.hpp"
#include "core/py/module.hpp"

namespace vorka::api {
namespace {

// Returns a reference, not a copy. Work handed to spawn_blocking captures shared_ptr members taken
// from it, never the reference itself, because the job may still run after the method has
// returned.
const PyMcpServer& server_of(PyObject* self) { return py::unwrap_checked<PyMcpServer>(self); }

// Each server gets its own pair of registries here. They are held by shared_ptr, so background
// jobs and a running stdio loop work on the same registries as the Python object.
PyObject* server_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    static const py::Signature sig{"__new__(name=\"vorka-mcp\", version=\"0.1.0\")", "", "McpServer"};
    auto a = sig.parse_tuple(args, kwargs);
    // The fallback strings repeat the defaults written in the signature text above; change both
    // together, or the text will disagree with what a call gets.
    PyMcpServer s{a.extract_or<std::string>("name", "vorka-mcp"), a.extract_or<std::string>("version", "0.1.0"),
                  std::make_shared<mcp::McpToolRegistry>(), std::make_shared<mcp::McpResourceRegistry>()};
    return py::make_instance<PyMcpServer>(type, std::move(s));
  });
}

// The result of a job that has nothing to return. None is made when the returned function is run,
// not when the job creates it, so the job body itself handles no Python object.
bridge::Deliver deliver_none() {
  return [] { return py::none(); };
}

const py::Signature register_tool_sig{"register_tool($self, tool_def, callback)",
                                      "Register a tool with a Python callback\n\n"
                                      "The callback receives a dict of arguments and should return a string\n"
                                      "or ToolCallResult.\n\n"
                                      "Args:\n"
                                      "    tool_def: the ToolDef describing it.\n"
                                      "    callback: the callable run for a call.",
                                      "McpServer"};
// Reads the arguments and builds the handler during the call, then leaves only the registry insert
// to a blocking job. Argument errors are therefore found before any job is started.
PyObject* server_register_tool(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = register_tool_sig.parse(args, n, kw);
    const PyMcpServer& server = server_of(self);
    a.extract<PyToolDef*>("tool_def");  // TypeError naming tool_def
    // Copies the tool out of the ToolDef, so later add_property or set_schema calls on that
    // ToolDef do not change what is registered here. The borrow ends with this statement.
    mcp::McpTool tool = py::borrow<PyToolDef>(a.get("tool_def"))->tool;
    // The args array belongs to the caller and is good only for this call, while the handler lives
    // on in the registry. The callback is therefore handed over in a Ref instead of as a bare
    // pointer.
    auto handler = std::make_shared<const mcp::McpFunctionTool>(std::move(tool),
                                                                python_tool_function(py::Ref::borrow(a.get("callback"))));
    // Captures the registry's shared_ptr by value, so the registry outlives the server object if
    // that goes first. The cancellation flag is left unnamed because the insert does not look at
    // it.
    return bridge::spawn_blocking([tools = server.tools, handler](const std::atomic<bool>&) {
      mcp::mcp_register_tool(*tools, handler);
      return deliver_none();
    });
  });
}

// Plain C++ strings, so the values can be used in a background job or with the interpreter lock
// released.
struct ResourceArgs {
  std::string uri, name, description, content;
};
// Members are read in signature order, so with several bad arguments the error is about the first
// of them. Shared by the awaitable and the synchronous registration.
ResourceArgs resource_args(const py::Args& a) {
  ResourceArgs r;
  r.uri = a.extract<std::string>("uri");
  r.name = a.extract<std::string>("name");
  r.description = a.extract<std::string>("description");
  r.content = a.extract<std::string>("content");
  return r;
}

const py::Signature register_resource_sig{"register_resource($self, uri, name, description, content)",
                                          "Register a static text resource\n\n"
                                          "Args:\n"
                                          "    uri: the resource's URI.\n"
                                          "    name: its name.\n"
                                          "    description: what it holds.\n"
                                          "    content: its text.",
                                          "McpServer"};
PyObject* server_register_resource(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = register_resource_sig.parse(args, n, kw);
    const PyMcpServer& server = server_of(self);
    // The Python arguments become C++ strings here, before the job starts, so the job needs only r
    // and the registry.
    auto r = std::make_shared<ResourceArgs>(resource_args(a));
    return bridge::spawn_blocking([resources = server.resources, r](const std::atomic<bool>&) {
      mcp::mcp_register_text_resource(*resources, r->uri, r->name, r->description, r->content);
      return deliver_none();
    });
  });
}

const py::Signature register_resource_sync_sig{"register_resource_sync($self, uri, name, description, content)",
                                               "Register a static text resource (synchronous)\n\n"
                                               "Args:\n"
                                               "    uri: the resource's URI.\n"
                                               "    name: its name.\n"
                                               "    description: what it holds.\n"
                                               "    content: its text.",
                                               "McpServer"};
// Same effect as register_resource, but the insert runs on the calling thread and has finished
// when the method returns; there is nothing to await.
PyObject* server_register_resource_sync(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = register_resource_sync_sig.parse(args, n, kw);
    // A copy of the shared_ptr, so the registry stays alive through the unlocked block below
    // without relying on self.
    auto resources = server_of(self).resources;
    // Has to come before the lock is released, since it reads Python objects.
    ResourceArgs r = resource_args(a);
    {
      py::NoGil unlocked;  // the write lock is held for an insert only: never long, never across Python
      mcp::mcp_register_text_resource(*resources, std::move(r.uri), std::move(r.name), std::move(r.description),
                                      std::move(r.content));
    }
    // The block above has closed, so the interpreter lock is held again when the result is made.
    return py::none();
  });
}

// ---- register_tool_from_callable ----

// A parameter's schema from its annotation, by the shared reading (core/py/by_annotation.hpp).
json::JsonObject schema_for(PyObject* callback, PyObject* annotation, PyObject* empty) {
  // The marker is compared by identity. A parameter without an annotation is taken as a string:
  // for def f(q), q gets {"type": "string"}.
  if (annotation == empty) return json::JsonObject{{"type", json::JsonValue("string")}};
  // The shared reading is a Python value, so it passes through the same conversion as
  // ToolDef.set_schema before its object is taken.
  return schema_from_py(py::annotation_schema(callback, annotation).get()).as_object();
}

// A value of a parameter description of the expected type, else empty.
PyObject* described(PyObject* dict, const char* key, bool (*check)(PyObject*)) {
  PyObject* v = PyDict_GetItemString(dict, key);  // borrowed
  // A missing key and a value of the wrong type both give null, so the caller keeps its default in
  // either case. The pointer is borrowed from dict and must not outlive it.
  return v && check(v) ? v : nullptr;
}

// Reads parameters as a dict from parameter name to a dict describing it. For example {"n":
// {"type": "integer", "required": True}} adds property n with type integer, an empty description
// and required set.
void add_described_parameters(mcp::McpTool& tool, PyObject* parameters) {
  // The list of pairs is a snapshot that holds its own references, so the borrowed key and value
  // below stay valid for the whole loop body.
  py::Ref items = py::Ref::check(PyDict_Items(parameters));
  Py_ssize_t n = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GetItem(items.get(), i);  // borrowed
    PyObject* key = PyTuple_GetItem(pair, 0);
    PyObject* value = PyTuple_GetItem(pair, 1);
    auto name = py::extract<std::string>(key);
    // Stricter than the checks on the inner members: a description that is not a dict is an error,
    // while a wrongly typed member inside it just leaves the default.
    if (!py::is_dict(value)) py::conversion_error(value, "PyDict");
    std::string type = "string", description;
    if (PyObject* t = described(value, "type", [](PyObject* o) { return py::is_str(o); })) type = py::extract<std::string>(t);
    if (PyObject* d = described(value, "description", [](PyObject* o) { return py::is_str(o); }))
      description = py::extract<std::string>(d);
    bool required = false;
    // Only a real bool counts. A value such as 1 is not one, so required stays false.
    if (PyObject* r = described(value, "required", [](PyObject* o) { return PyBool_Check(o) != 0; })) required = r == Py_True;
    mcp::mcp_tool_add_property(tool, name, type, description, required);
  }
}

// The schema from the signature; returns the positional-only parameters' names, in order, and
// fills `readings` (name -> the annotation's reading, by which the call converts the argument).
// *args and **kwargs are left out: no JSON member can name them.
std::vector<std::string> add_inferred_parameters(mcp::McpTool& tool, PyObject* callback, PyObject* readings) {
  py::Ref inspect = py::Ref::check(PyImport_ImportModule("inspect"));
  // inspect.signature raises for callables whose signature it can't find, as with some builtins.
  // Such a callable can still be registered by passing parameters, which skips this function.
  py::Ref signature = py::call_method(inspect.get(), "signature", callback);
  py::Ref parameters = signature.attr("parameters");
  py::Ref kinds = inspect.attr("Parameter");
  // inspect uses this one marker both for a missing annotation and for a missing default, so it
  // serves both tests in the loop.
  py::Ref empty = kinds.attr("empty");
  py::Ref positional_only = kinds.attr("POSITIONAL_ONLY");
  py::Ref var_positional = kinds.attr("VAR_POSITIONAL");
  py::Ref var_keyword = kinds.attr("VAR_KEYWORD");
  py::Ref values = py::call_method(parameters.get(), "values");
  py::Ref it = py::Ref::check(PyObject_GetIter(values.get()));
  std::vector<std::string> by_position;
  while (PyObject* raw = PyIter_Next(it.get())) {
    py::Ref param = py::Ref::steal(raw);
    py::Ref kind = param.attr("kind");
    // The kinds are enum members, each a single object, so comparing pointers is enough.
    if (kind.get() == var_positional.get() || kind.get() == var_keyword.get()) continue;
    py::Ref name = param.attr("name");
    py::Ref annotation = param.attr("annotation");
    py::Ref fallback = param.attr("default");
    auto text = py::extract<std::string>(name.get());
    // A parameter is required exactly when it has no default: for def f(a, b=1), a is required and
    // b is not. A default of None still counts as a default, because the test is against the
    // marker.
    mcp::mcp_tool_add_property_schema(tool, text, schema_for(callback, annotation.get(), empty.get()), text,
                                      fallback.get() == empty.get());
    py::AnnotationReading reading = py::read_annotation(callback, annotation.get());
    // A reading of kind any is left out of the dict, so readings may hold fewer names than the
    // schema has properties.
    if (reading.kind != py::ValueKind::any && PyDict_SetItem(readings, name.get(), reading.reading.get()) < 0)
      throw py::PythonError{};
    // The move must stay the last use of text, which the schema call above still needs. For def
    // f(a, /, b) the result is ["a"].
    if (kind.get() == positional_only.get()) by_position.push_back(std::move(text));
  }
  // PyIter_Next returns null both at the end and on an error; only the pending exception tells
  // them apart. Without this check a failed iteration would pass for a complete signature.
  if (PyErr_Occurred()) throw py::PythonError{};
  return by_position;
}

const py::Signature register_from_callable_sig{
    "register_tool_from_callable($self, name, description, callback, parameters=None)",
    "Register a tool from a Python callable with automatic parameter inference.\n\n"
    "When parameters is None, the function signature is inspected with Python's inspect module\n"
    "to build the JSON Schema automatically, and the function is called with the arguments as\n"
    "keywords, each converted by its parameter's annotation; with parameters, it receives them\n"
    "as one dict.\n\n"
    "Args:\n"
    "    name: the tool's name.\n"
    "    description: what it does.\n"
    "    callback: the callable run for a call.\n"
    "    parameters: the input JSON Schema, or None to read it from the signature.",
    "McpServer"};
// The tool is built in one of two ways, and the choice also fixes how the callback is called.
// Given parameters, it gets one dict; otherwise the signature supplies the schema, the
// positional-only names and the readings, and the arguments are passed separately.
PyObject* server_register_tool_from_callable(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = register_from_callable_sig.parse(args, n, kw);
    auto tools = server_of(self).tools;
    auto name = a.extract<std::string>("name");
    auto description = a.extract<std::string>("description");
    PyObject* callback = a.get("callback");
    PyObject* parameters = a.get("parameters");
    // An explicit None is folded into null, which stands for inference from here on. An empty dict
    // is not null: it adds no properties and still selects the one-dict call.
    if (parameters == Py_None) parameters = nullptr;
    // Called only for its type check; the result is dropped. add_described_parameters relies on
    // it, since PyDict_Items needs a real dict.
    if (parameters) a.extract<py::Dict>("parameters");
    mcp::McpTool tool = mcp::mcp_tool_new(std::move(name), std::move(description));
    std::vector<std::string> by_position;
    py::Ref readings;
    if (parameters) {
      add_described_parameters(tool, parameters);
    } else {
      // Created only for inference. With described parameters, readings stays an empty Ref and
      // by_position an empty vector.
      readings = py::Ref::check(PyDict_New());
      by_position = add_inferred_parameters(tool, callback, readings.get());
    }
    // A schema from the signature is the function's own: it takes the arguments by name
    // (positional-only ones by position), each converted by its annotation.
    auto handler = std::make_shared<const mcp::McpFunctionTool>(
        std::move(tool), python_tool_function(py::Ref::borrow(callback),
                                              parameters ? ToolArguments::one_value : ToolArguments::keywords,
                                              std::move(by_position), std::move(readings)));
    {
      py::NoGil unlocked;  // see register_resource_sync
      // handler is passed without a move, so this function's own share is released only after the
      // lock is held again. That matters because the handler can hold Python references.
      mcp::mcp_register_tool(*tools, handler);
    }
    return py::none();
  });
}

// ---- list_tools, run_stdio ----

const py::Signature list_tools_sig{"list_tools($self)", "List registered tools", "McpServer"};
PyObject* server_list_tools(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    list_tools_sig.parse(args, n, kw);
    // Works in two stages: the job copies the names into C++ strings, and the function it returns
    // turns them into a Python list. Only the second stage creates Python objects.
    return bridge::spawn_blocking([tools = server_of(self).tools](const std::atomic<bool>&) -> bridge::Deliver {
      std::vector<std::string> names;
      for (auto& t : mcp::mcp_list_tool_records(*tools)) names.push_back(std::move(t.name));
      return [names = std::move(names)] {
        // PyList_New leaves the slots unset, and PyList_SetItem takes over the reference it is
        // given, hence the release() on each string.
        py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(names.size())));
        for (std::size_t i = 0; i < names.size(); ++i)
          PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py::str(names[i]).release());
        return list;
      };
    });
  });
}

const py::Signature run_stdio_sig{"run_stdio($self)", "Run the server on stdio", "McpServer"};
// Starts the stdio loop as a blocking job and returns its awaitable, which finishes when the loop
// ends.
PyObject* server_run_stdio(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    run_stdio_sig.parse(args, n, kw);
    const PyMcpServer& server = server_of(self);
    // Name and version are copied, but the registries are shared, so a tool or resource registered
    // while the loop runs goes into the same registry that the loop holds.
    auto state = std::make_shared<mcp::McpServerState>();
    state->name = server.name;
    state->version = server.version;
    state->tools = server.tools;
    state->resources = server.resources;
    // The loop that awaits us runs the awaitables that tools return.
    auto loop = std::make_shared<const py::RefCarrier>(bridge::running_loop());
    // state and loop are captured by value, which keeps both alive for as long as the job runs,
    // even if the server object is dropped.
    return bridge::spawn_blocking([state, loop](const std::atomic<bool>& cancelled) -> bridge::Deliver {
      // Holds bare pointers to the loop and to the cancellation flag, so it is good only inside
      // this job. scope is declared after it and is therefore destroyed first, before the context
      // it points to.
      ServingContext context{loop->get(), &cancelled};
      ServingScope scope(&context);
      // Serves on the standard input and output descriptors. A returned failure text becomes a
      // runtime error for whoever awaits the call; without one the awaited result is None.
      if (auto failure = mcp::mcp_stdio_loop(*state, 0, 1, cancelled)) throw Error(ErrorKind::runtime, *failure);
      return deliver_none();
    });
  });
}

const py::Signature server_name_sig{"server_name($self)",
                                    "Get a router for serving this MCP server over HTTP with a web framework\n\n"
                                    "Returns the server for integration.",
                                    "McpServer"};
PyObject* server_server_name(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    server_name_sig.parse(args, n, kw);
    return py::str(server_of(self).name);
  });
}

// Both values are inserted without added quotes: a server made with the defaults shows as
// McpServer(name=vorka-mcp, version=0.1.0).
PyObject* server_repr(PyObject* self) {
  return py::entry([&] {
    const PyMcpServer& s = server_of(self);
    return py::str(vorka::fill("McpServer(name={}, version={})", s.name, s.version));
  });
}

// Each method entry names the same Signature object that its function parses with, so keep the two
// paired when adding one. Subclassing is enabled, and server_new passes on the type it receives
// when it makes the instance.
const py::ClassSpec<PyMcpServer> server_spec{{
    .name = "McpServer",
    .doc = "McpServer(name=..., version=...)\n--\n\n"
           "MCP Server with tool and resource registration\n\n"
           "Args:\n"
           "    name: the server's name (a default when not given).\n"
           "    version: the server's version (a default when not given).\n\n"
           "# Example\n"
           "```python\n"
           "from vorka._api import McpServer, ToolDef, ToolCallResult\n\n"
           "server = McpServer(\"my-server\")\n"
           "tool = ToolDef(\"echo\", \"Echo back input\")\n"
           "tool.add_property(\"message\", \"string\", \"Message to echo\", required=True)\n"
           "await server.register_tool(tool, lambda args: \"Echo: \" + args[\"message\"])\n"
           "await server.run_stdio()\n"
           "```",
    .new_ = server_new,
    .methods =
        {
            {"register_tool", server_register_tool, &register_tool_sig},
            {"register_resource", server_register_resource, &register_resource_sig},
            {"register_tool_from_callable", server_register_tool_from_callable, &register_from_callable_sig},
            {"register_resource_sync", server_register_resource_sync, &register_resource_sync_sig},
            {"list_tools", server_list_tools, &list_tools_sig},
            {"run_stdio", server_run_stdio, &run_stdio_sig},
            {"server_name", server_server_name, &server_name_sig},
        },
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(server_repr)}},
    .subclassable = true,
}};

}  // namespace

// The names given here are the ones Python code imports, and they repeat the .name of each class
// spec.
void add_mcp_classes(PyObject* module) {
  py::module_add(module, "ToolDef", tool_def_type());
  py::module_add(module, "ToolCallResult", tool_call_result_type());
  py::module_add(module, "McpServer", py::type_object<PyMcpServer>());
}

// server_spec is local to this file, so other files get at the class through this function.
PyTypeObject* mcp_server_type() { return py::type_object<PyMcpServer>(); }

}  // namespace vorka::api
