// api/python/app.cpp: the ApiApp class: constructor, match_route, mount_mcp, mount_a2a.
#include "api/python/app.hpp"

#include "api/python/hooks.hpp"
#include "core/py/convert.hpp"
#include "core/py/module.hpp"

#include <cxxabi.h>
#include <utility>

namespace vorka::api {
namespace {

// The defaults appear twice, in the signature text and in the extract_or calls, and the two must
// be changed together. The raw string literal only spares escaping the quotes inside the
// signature.
PyObject* app_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    static const py::Signature sig{R"(__new__(title="API", version="1.0.0"))", "", "ApiApp"};
    auto a = sig.parse_tuple(args, kwargs);
    auto title = a.extract_or<std::string>("title", "API");
    auto version = a.extract_or<std::string>("version", "1.0.0");
    auto state = std::make_shared<ApiAppState>();
    state->router = std::make_unique<RouteTable>();
    state->title = std::move(title);
    state->version = std::move(version);
    return py::make_instance<ApiApp>(type, ApiApp{std::move(state)});
  });
}

const py::Signature match_route_sig{"match_route($self, method, path)",
                                    "Match a request to a route (for testing)\n\n"
                                    "Args:\n"
                                    "    method: the HTTP method.\n"
                                    "    path: the request path.",
                                    "ApiApp"};
PyObject* app_match_route(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&]() -> py::Ref {
    auto a = match_route_sig.parse(args, n, kw);
    auto method_text = a.extract<std::string>("method");
    auto path = a.extract<std::string>("path");
    auto method = parse_http_method(method_text);
    // The method is checked before the state is touched, and the error carries the text as the
    // caller wrote it.
    if (!method) throw error(Errc::invalid_http_method, method_text);
    auto state = app_state(self);
    // Only the native lookup runs inside the lock. The Python objects are made from found
    // afterwards, because creating them can run other Python code, which might call back into this
    // application.
    auto found = with_read_lock(*state, [&] {
      // served_router takes precedence when it is set; before that the router made by the
      // constructor answers. With neither present the call raises an error, so that None can keep
      // its single meaning of "no route matched".
      const RouteTable* table = state->served_router ? state->served_router.get() : state->router.get();
      if (!table) throw error(Errc::router_not_available);
      return table->match(*method, path);
    });
    if (!found) return py::none();
    py::Ref params = py::Ref::check(PyDict_New());
    // Parameter values are handed over as strings, without the conversion a handler's annotations
    // might ask for: a parameter id matched by 42 gives ("matched", {"id": "42"}).
    for (const auto& [name, value] : found->params) py::py_set_item_str(params.get(), name.c_str(), py::str(value).get());
    // PyTuple_Pack takes its own references, so the temporary str and params may release theirs
    // when the statement ends.
    return py::Ref::check(PyTuple_Pack(2, py::str("matched").get(), params.get()));
  });
}

// The two mounts check their arguments and then refuse: nothing serves MCP or A2A over HTTP, and a
// mount that returned would leave its routes answering 404.
const py::Signature mount_mcp_sig{R"(mount_mcp($self, server, path="/mcp"))",
                                  "Mount an MCP server on this app at the given path", "ApiApp"};
PyObject* app_mount_mcp(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&]() -> py::Ref {
    auto a = mount_mcp_sig.parse(args, n, kw);
    PyObject* server = a.get("server");
    // The hook is tested before it is called. If it is null there is no type to compare with, and
    // every argument is rejected as not being a McpServer. PyObject_TypeCheck also accepts
    // subclasses.
    PyTypeObject* type = mcp_server_type ? mcp_server_type() : nullptr;
    if (!type || !PyObject_TypeCheck(server, type)) {
      try {
        // Thrown and caught here so that rethrow_for can name the argument "server". The forced
        // unwind passes through its own clause untouched.
        py::conversion_error(server, "McpServer");
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        py::Args::rethrow_for("server");
      }
    }
    // Extracted only to check the type; the value is dropped. A path of the wrong type is thus
    // reported ahead of the refusal below.
    if (a.has("path")) a.extract<std::string>("path");
    throw error(Errc::mcp_not_mountable);
  });
}

const py::Signature mount_a2a_sig{"mount_a2a($self, agent)", "Mount an A2A agent on this app", "ApiApp"};
// Follows app_mount_mcp: a wrong argument gets a type error that names agent, and a proper
// A2aAgent gets the refusal, so no call returns normally.
PyObject* app_mount_a2a(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&]() -> py::Ref {
    auto a = mount_a2a_sig.parse(args, n, kw);
    PyObject* agent = a.get("agent");
    PyTypeObject* type = a2a_agent_type ? a2a_agent_type() : nullptr;
    if (!type || !PyObject_TypeCheck(agent, type)) {
      try {
        py::conversion_error(agent, "A2aAgent");
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        py::Args::rethrow_for("agent");
      }
    }
    throw error(Errc::a2a_not_mountable);
  });
}

// serve() joins the table between include_router and mount_mcp when the server is built.
const py::ClassSpec<ApiApp> app_spec{{
    .name = "ApiApp",
    .doc = "ApiApp(title=\"API\", version=\"1.0.0\")\n--\n\n"
        "Python API application\n\n"
        "Args:\n"
        "    title: the API's title in its OpenAPI description.\n"
        "    version: the API's version there.",
    .new_ = app_new,
    .methods =
        {
            {"register_route", app_register_route, &register_route_sig},
            {"openapi_json", app_openapi_json, &openapi_json_sig},
            {"add_middleware", app_add_middleware, &add_middleware_sig},
            {"register_websocket_route", app_register_websocket_route, &register_websocket_route_sig},
            {"include_router", app_include_router, &include_router_sig},
            {"mount_mcp", app_mount_mcp, &mount_mcp_sig},
            {"mount_a2a", app_mount_a2a, &mount_a2a_sig},
            {"match_route", app_match_route, &match_route_sig},
        },
}};

}  // namespace

// Reports to the cycle collector the Python references held in these four containers. A container
// of Python objects added to the state needs a line here and one in clear(), or cycles through it
// are never freed.
int ApiApp::traverse(visitproc visit, void* arg) {
  if (!state) return 0;
  // Py_VISIT skips null pointers, returns from this function as soon as visit gives a nonzero
  // result, and relies on the parameters being called visit and arg.
  for (auto& route : state->routes) Py_VISIT(route.handler.get());
  for (auto& m : state->middleware) Py_VISIT(m.get());
  for (auto& ws : state->websocket_handlers) Py_VISIT(ws->callable.get());
  for (auto& ws : state->websocket_routes) Py_VISIT(ws.handler.get());
  return 0;
}

void ApiApp::clear() {
  // Declared first so that it is destroyed last, after the locals below have released their Python
  // references.
  py::HoldsGil held;  // called by the cycle collector, which holds the lock
  if (!state) return;
  // Only reached for unreachable applications: no server runs them (serve() holds self).
  auto routes = std::exchange(state->routes, {});
  // The containers are emptied before the old contents are destroyed at the end of the function.
  // Releasing a handler can run Python code that reaches this application again, and it then finds
  // empty containers rather than half-destroyed ones.
  auto middleware = std::exchange(state->middleware, {});
  auto websocket_routes = std::exchange(state->websocket_routes, {});
  // The entries stay in the container and only their callables are dropped, which is enough to
  // break a cycle through them.
  for (auto& ws : state->websocket_handlers) ws->callable.reset();
}

}  // namespace vorka::api

namespace vorka::api {

PyTypeObject* app_type() { return py::type_object<ApiApp>(); }

}  // namespace vorka::api
