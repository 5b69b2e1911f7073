// api/python/registration.cpp: register_route, include_router, register_websocket_route,
// add_middleware.
#include "api/python/app.hpp"
#include "api/python/hooks.hpp"
#include "api/python/validators.hpp"
#include "core/py/convert.hpp"

namespace vorka::api {
namespace {

const py::Name k_name{"name"}, k_operation_id{"operation_id"}, k_summary{"summary"}, k_description{"description"},
    k_tags{"tags"}, k_status_code{"status_code"}, k_deprecated{"deprecated"};

RouteMetadata parse_metadata(PyObject* dict) {
  RouteMetadata m;
  if (py::Ref v = dict_get(dict, k_name); v && PyUnicode_Check(v.get())) m.name = py::extract<std::string>(v.get());
  if (py::Ref v = dict_get(dict, k_operation_id)) m.operation_id = py::extract<std::string>(v.get());
  if (py::Ref v = dict_get(dict, k_summary)) m.summary = py::extract<std::string>(v.get());
  if (py::Ref v = dict_get(dict, k_description)) m.description = py::extract<std::string>(v.get());
  if (py::Ref v = dict_get(dict, k_tags)) {
    py::List tags = py::extract<py::List>(v.get());
    for (Py_ssize_t i = 0; i < PyList_Size(tags.get()); ++i) {
      py::Ref item = py::Ref::borrow(PyList_GetItem(tags.get(), i));
      if (!item) throw py::PythonError{};
      m.tags.push_back(py::extract<std::string>(item.get()));
    }
  }
  if (py::Ref v = dict_get(dict, k_status_code)) m.status_code = py::extract<std::uint16_t>(v.get());
  if (py::Ref v = dict_get(dict, k_deprecated)) m.deprecated = py::extract<bool>(v.get());
  return m;
}

// Path parameters are written {name}; the route table takes :name.
std::string convert_path_pattern(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '{') out.push_back(':');
    else if (c != '}') out.push_back(c);
  }
  return out;
}

// The registration step shared by register_route and include_router, with the validator and
// metadata already read. Python is called only before the state lock is taken.
std::string register_route_core(ApiAppState& state, const std::string& method_text, const std::string& path,
                                 PyObject* handler, std::shared_ptr<const RouteValidator> validator,
                                 RouteMetadata metadata) {
  auto method = parse_http_method(method_text);
  if (!method) throw error(Errc::invalid_http_method, method_text);
  // Making the handler asks Python about it, which may let another thread run: one that then
  // waits for the state lock while holding the interpreter lock would never let this one go on.
  // The application's loop state is set once when it is made, so it is read without the lock.
  std::shared_ptr<const RouteHandler> handler_object;
  if (make_python_route_handler) handler_object = make_python_route_handler(py::Ref::borrow(handler));
  RegisteredRoute registered{method_text, path, py::Ref::borrow(handler), validator, metadata};
  return with_write_lock(state, [&] {
    std::string id = fill("route_{}", state.route_counter++);
    if (!state.router) throw error(Errc::router_consumed);
    if (auto refused = state.router->insert(*method, convert_path_pattern(path), std::move(handler_object),
                                            std::move(validator), std::move(metadata)))
      throw Error(ErrorKind::runtime, refused->display());
    // Only registrations that succeeded are kept: include_router copies this list, and must
    // not register (or raise) a refused route again.
    state.routes.push_back(std::move(registered));
    return id;
  });
}

std::string register_route_core(ApiAppState& state, const std::string& method_text, const std::string& path,
                                 PyObject* handler, PyObject* validator_dict, PyObject* metadata_dict) {
  // The method is checked before the dicts are read, so that its error comes first.
  if (!parse_http_method(method_text)) throw error(Errc::invalid_http_method, method_text);
  auto validator = std::make_shared<const RouteValidator>(validator_dict ? parse_route_validator(validator_dict)
                                                                         : RouteValidator{});
  RouteMetadata metadata = metadata_dict ? parse_metadata(metadata_dict) : RouteMetadata{};
  return register_route_core(state, method_text, path, handler, std::move(validator), std::move(metadata));
}

// The registration step shared by register_websocket_route and include_router. Each
// registration holds its own reference to the handler (the collector counts them per table).
void register_websocket_route_core(ApiAppState& state, const std::string& path, PyObject* handler) {
  with_write_lock(state, [&] {
    if (!state.router) throw error(Errc::router_consumed);
    RouteMetadata metadata;
    metadata.name = "websocket_handler";
    auto target = std::make_shared<PythonWebSocketHandler>(py::Ref::borrow(handler));
    // Tracked before the insert: a refused pattern's entry stays in the table, and the
    // collector must still see the reference it holds.
    state.websocket_handlers.push_back(target);
    if (auto refused = state.router->insert_websocket(convert_path_pattern(path), std::move(metadata), target))
      throw Error(ErrorKind::runtime, refused->display());
    state.websocket_routes.push_back({path, py::Ref::borrow(handler)});
  });
}

}  // namespace

const py::Signature register_route_sig{
    "register_route($self, method, path, handler, validator_dict=None, metadata_dict=None)",
    "Register a route handler\n\n"
    "Args:\n"
    "    method: the HTTP method (\"GET\", \"POST\", ...).\n"
    "    path: the route's path, with \"{name}\" parameters.\n"
    "    handler: the callable that answers the request.\n"
    "    validator_dict: the request's validation description, or None.\n"
    "    metadata_dict: the route's metadata (summary, tags ...), or None.\n\n"
    "Returns:\n"
    "    A str.",
    "ApiApp"};
PyObject* app_register_route(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = register_route_sig.parse(args, n, kw);
    auto method = a.extract<std::string>("method");
    auto path = a.extract<std::string>("path");
    PyObject* handler = a.get("handler");
    auto validator = a.extract_optional<py::Dict>("validator_dict");
    auto metadata = a.extract_optional<py::Dict>("metadata_dict");
    auto state = app_state(self);
    return py::str(register_route_core(*state, method, path, handler, validator ? validator->get() : nullptr,
                                       metadata ? metadata->get() : nullptr));
  });
}

const py::Signature include_router_sig{"include_router($self, router, prefix=None)",
                                       "Include routes from another ApiApp with an optional path prefix\n\n"
                                       "Args:\n"
                                       "    router: the ApiApp whose routes are added.\n"
                                       "    prefix: a path put before each of its routes, or None.",
                                       "ApiApp"};
PyObject* app_include_router(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = include_router_sig.parse(args, n, kw);
    ApiApp* source = a.extract<ApiApp*>("router");
    std::string prefix = a.extract_optional<std::string>("prefix").value_or("");
    auto source_state = source->state;
    // The source's lock is released before this application's is taken: including an
    // application into itself, or two into each other from two threads, cannot deadlock.
    auto [copied, copied_websockets] = with_read_lock(*source_state, [&] {
      return std::pair{source_state->routes, source_state->websocket_routes};
    });
    auto state = app_state(self);
    // Each keeps the validator and metadata it was registered with.
    for (const auto& route : copied)
      register_route_core(*state, route.method, prefix + route.path, route.handler.get(), route.validator,
                          route.metadata);
    for (const auto& route : copied_websockets)
      register_websocket_route_core(*state, prefix + route.path, route.handler.get());
    return py::none();
  });
}

const py::Signature register_websocket_route_sig{"register_websocket_route($self, path, handler)",
                                                 "Register a WebSocket route handler\n\n"
                                                 "Args:\n"
                                                 "    path: the route's path.\n"
                                                 "    handler: the callable that runs the connection, given a "
                                                 "WebSocket.",
                                                 "ApiApp"};
PyObject* app_register_websocket_route(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = register_websocket_route_sig.parse(args, n, kw);
    auto path = a.extract<std::string>("path");
    register_websocket_route_core(*app_state(self), path, a.get("handler"));
    return py::none();
  });
}

const py::Signature add_middleware_sig{"add_middleware($self, middleware)", "Register a Python callable as middleware",
                                       "ApiApp"};
PyObject* app_add_middleware(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = add_middleware_sig.parse(args, n, kw);
    py::Ref middleware = py::Ref::borrow(a.get("middleware"));
    auto state = app_state(self);
    with_write_lock(*state, [&] { state->middleware.push_back(std::move(middleware)); });
    return py::none();
  });
}

}  // namespace vorka::api
