// qc/python/test_server.cpp: TestServer and TestServerHandle of _farsk.
//
// Every method runs on the caller's thread with the interpreter lock; start() copies the object
// and hands the start to the bridge (qc/server/test_server.hpp runs it on the io threads).
// stop() and the collection of a handle end the server without waiting for it.
#include <cmath>
#include <memory>

#include "core/bridge/spawn.hpp"
#include "core/py/cls.hpp"
#include "core/py/convert.hpp"
#include "core/py/module.hpp"
#include "core/py_json.hpp"
#include "qc/python/records.hpp"
#include "qc/server/test_server.hpp"

#include "core/awaitable.hpp"

namespace vorka::qc {

namespace {

namespace asio = boost::asio;
using server::AppLaunchConfig;
using server::ControlSlot;

// Lets Python configure a test HTTP server, start it asynchronously and control it through a
// handle. TestServer collects either an application to launch or a table of JSON routes, plus a
// port. start copies that state into a snapshot and spawns start_task, which awaits the server and
// returns a function that creates the TestServerHandle. The running server sits in a shared
// ControlSlot, through which the handle's stop reaches it. Since start works on a copy, later
// changes to the TestServer affect only later starts.
struct PyTestServer {
  std::optional<AppLaunchConfig> app_config;
  server::RegisteredRoutes routes;
  std::optional<std::uint16_t> port;
};

// The URL and port are copies taken at start, so they can still be read after stop. The slot is
// what ties the handle to the running server.
struct PyTestServerHandle {
  std::string url;
  std::uint16_t port = 0;
  std::shared_ptr<ControlSlot> slot;
};

// A dotted Python identifier ("pkg.mod"); str.isidentifier decides each part. The names reach
// the child as arguments, but only names that an import statement could hold are launched.
bool is_identifier(const std::string& text) {
  py::Ref s = py::str(text);
  py::Ref r = py::call_method(s.get(), "isidentifier");
  return r.get() == Py_True;
}

// Checks the text part by part. For "pkg.mod" the first dot is at 3, so "pkg" is checked; the
// search goes on from 4, finds no dot, and "mod" decides. A leading, trailing or doubled dot gives
// an empty part, which isidentifier refuses.
bool is_dotted_identifier(const std::string& text) {
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    if (!is_identifier(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start))) return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

// Prefers the running interpreter, so the child process uses the same Python. sys.executable may
// be None or empty, for instance in an embedded interpreter; then the plain name python3 is used.
std::string interpreter_path() {
  py::Ref sys = py::Ref::check(PyImport_ImportModule("sys"));
  py::Ref exe = py::Ref::check(PyObject_GetAttrString(sys.get(), "executable"));
  if (PyUnicode_Check(exe.get())) {
    std::string path = py::extract<std::string>(exe.get());
    if (!path.empty()) return path;
  }
  return "python3";
}

// ---- TestServer ----

const py::Signature from_app_sig{
    "from_app(app_module, app_callable=..., port=18765, startup_timeout=10.0, health_endpoint=None)",
    "Create a test server from a Python application\n\n"
    "The application runs in a child Python process, started by start().\n\n"
    "Args:\n"
    "    app_module: the application's module, a dotted identifier.\n"
    "    app_callable: the name of the application object in it (\"app\" when not given).\n"
    "    port: the TCP port the application listens on at 127.0.0.1.\n"
    "    startup_timeout: how many seconds start() waits for the application to answer.\n"
    "    health_endpoint: the path start() asks to learn the application is ready, or None to wait for the port.\n\n"
    "Returns:\n"
    "    A new TestServer.\n\n"
    "Raises:\n"
    "    ValueError: a name is not an identifier, or startup_timeout is negative or not finite.",
    "TestServer"};
const py::Signature port_sig{"port($self, port)",
                             "Set the port to listen on\n\n"
                             "Args:\n"
                             "    port: the TCP port on 127.0.0.1 (0 to 65535).",
                             "TestServer"};
const py::Signature get_sig{"get($self, path, response)",
                            "Add a GET route with JSON response\n\n"
                            "Args:\n"
                            "    path: the request path, replacing a route of the same path.\n"
                            "    response: the value answered, as JSON.",
                            "TestServer"};
const py::Signature routes_sig{"routes($self, routes)",
                               "Add multiple routes from a dict\n\n"
                               "Args:\n"
                               "    routes: a dict from path to the value answered as JSON.",
                               "TestServer"};
const py::Signature start_sig{"start($self)", "Start the server (async)", "TestServer"};

PyObject* ts_from_app(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = from_app_sig.parse(args, n, kw);
    AppLaunchConfig config;
    config.app_module = a.extract<std::string>("app_module");
    config.app_callable = a.extract_or<std::string>("app_callable", "app");
    config.port = a.extract_or<std::uint16_t>("port", 18765);
    config.startup_timeout = a.extract_or<double>("startup_timeout", 10.0);
    config.health_endpoint = a.extract_optional<std::string>("health_endpoint");
    // The checks run after all arguments are extracted and before an object is made, so a refused
    // call leaves nothing behind.
    if (!is_dotted_identifier(config.app_module))
      throw Error(ErrorKind::value, "app_module must be a dotted Python identifier, got '" + config.app_module + "'");
    if (!is_identifier(config.app_callable))
      throw Error(ErrorKind::value, "app_callable must be a Python identifier, got '" + config.app_callable + "'");
    // isfinite is needed besides the comparison because NaN < 0 is false, so a NaN would otherwise
    // pass. Zero is allowed.
    if (!std::isfinite(config.startup_timeout) || config.startup_timeout < 0)
      throw Error(ErrorKind::value, "startup_timeout must be a finite number of seconds, at least 0");
    // Read before config is moved into the new object. The port is then held twice, and port()
    // changes only the copy outside app_config.
    const std::uint16_t port = config.port;
    return py::new_object<PyTestServer>(PyTestServer{std::move(config), {}, port});
  });
}

PyObject* ts_port(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = port_sig.parse(args, n, kw);
    // The 16-bit type sets the range, so 65536 or -1 fails here and the old port stays.
    auto port = a.extract<std::uint16_t>("port");
    py::borrow_mut<PyTestServer>(self)->port = port;
    return py::none();
  });
}

PyObject* ts_get(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = get_sig.parse(args, n, kw);
    auto path = a.extract<std::string>("path");
    PyObject* response = a.get("response");
    if (!response) a.extract<py::Ref>("response");  // the missing-argument error
    // Converted before the server is borrowed, so a value that cannot become JSON leaves the
    // routes unchanged.
    json::JsonValue value = py_json::to_json(response);  // exact integers, core's rule for JSON
    py::borrow_mut<PyTestServer>(self)->routes.insert_or_assign(std::move(path), std::move(value));
    return py::none();
  });
}

// Merges the dict into the existing routes: a path already present gets the new value, and paths
// not in the dict stay.
PyObject* ts_routes(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = routes_sig.parse(args, n, kw);
    py::Dict routes = a.extract<py::Dict>("routes");
    auto server = py::borrow_mut<PyTestServer>(self);
    // Each item is stored before the next is converted: a failing item keeps the ones before it.
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(routes.get(), &pos, &key, &value)) {
      py::Ref k = py::Ref::borrow(key), v = py::Ref::borrow(value);  // the dict may change while a value converts
      std::string path = py::extract<std::string>(k.get());
      json::JsonValue json_value = py_json::to_json(v.get());
      server->routes.insert_or_assign(std::move(path), std::move(json_value));
    }
    return py::none();
  });
}

// Declared ahead because start_task needs it, while its definition follows the handle's class
// spec.
py::Ref new_handle(std::string url, std::uint16_t port, std::shared_ptr<ControlSlot> slot);

// Takes the snapshot by value, so the coroutine owns its data while it is suspended and does not
// depend on the Python object. It creates no Python object itself but leaves that to the function
// it returns, as this needs the interpreter lock.
asio::awaitable<bridge::Deliver> start_task(server::StartSnapshot snapshot) {
  server::RunningServer running = co_await server::start_test_server(std::move(snapshot));
  auto slot = std::make_shared<ControlSlot>();
  // The URL and port must be read before the next statements move running into the slot.
  std::string url = running.url;
  const std::uint16_t port = running.port;
  slot->server.emplace(std::move(running));
  // The closure owns the slot until the handle takes it over. It is mutable because it moves its
  // captures out, so it can deliver only one handle.
  co_return [url = std::move(url), port, slot = std::move(slot)]() mutable {
    return new_handle(std::move(url), port, std::move(slot));
  };
}

PyObject* ts_start(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    start_sig.parse(args, n, kw);
    server::StartSnapshot snapshot;
    {
      // The borrow is limited to this scope, so it is over before interpreter_path calls into
      // Python and before the task is spawned.
      auto server = py::borrow<PyTestServer>(self);
      snapshot.app = server->app_config;
      // Routes are copied only without an application: when one is set, the child process answers
      // the requests.
      if (!snapshot.app) snapshot.routes = server->routes;
      snapshot.port = server->port;
    }
    // Both steps are needed only for a child process. The interpreter path is looked up now, while
    // the lock is held, and travels as plain text in the snapshot.
    if (snapshot.app) {
      snapshot.interpreter = interpreter_path();
      server::install_child_exit_step();
    }
    return bridge::spawn_awaitable(start_task(std::move(snapshot)));
  });
}

PyObject* ts_repr(PyObject* self) {
  return py::entry([&] {
    auto server = py::borrow<PyTestServer>(self);
    // With two routes and port 8080 the repr is TestServer(routes=2, port=Some(8080)); without a
    // port it ends in port=None.
    std::string port = server->port ? "Some(" + std::to_string(*server->port) + ")" : "None";
    return py::str("TestServer(routes=" + std::to_string(server->routes.size()) + ", port=" + port + ")");
  });
}

PyObject* ts_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    // Accepts no arguments. The new server has no application, routes or port; from_app is the way
    // to get one with an application.
    static const py::Signature new_sig{"TestServer()", "", nullptr};
    new_sig.parse_tuple(args, kwargs);
    return py::make_instance<PyTestServer>(type);
  });
}

// from_app is static because it creates the server; the other methods change or read an existing
// one.
const py::ClassSpec<PyTestServer> test_server_spec{{
    .name = "TestServer",
    .doc = "TestServer()\n--\n\nPython TestServer class for creating test HTTP servers",
    .new_ = ts_new,
    .methods = {{"from_app", ts_from_app, &from_app_sig, METH_STATIC},
                {"port", ts_port, &port_sig},
                {"get", ts_get, &get_sig},
                {"routes", ts_routes, &routes_sig},
                {"start", ts_start, &start_sig}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&ts_repr)}},
}};

// ---- TestServerHandle ----

const py::Signature stop_sig{"stop($self)", "Stop the server", "TestServerHandle"};

PyObject* h_url(PyObject* s, void*) {
  return py::entry([&] { return py::str(py::borrow<PyTestServerHandle>(s)->url); });
}
PyObject* h_port(PyObject* s, void*) {
  return py::entry([&] { return py::integer(static_cast<std::int64_t>(py::borrow<PyTestServerHandle>(s)->port)); });
}
PyObject* h_client(PyObject* s, void*) {
  return py::entry([&] { return py::str(py::borrow<PyTestServerHandle>(s)->url); });
}

PyObject* h_stop(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    stop_sig.parse(args, n, kw);
    // The copied pointer keeps the slot alive through the call below, even though the borrow ends
    // with this statement.
    std::shared_ptr<ControlSlot> slot = py::borrow_mut<PyTestServerHandle>(self)->slot;
    if (slot) server::stop_server(*slot);  // takes the record out; never waits for the server
    return py::none();
  });
}

PyObject* h_repr(PyObject* self) {
  return py::entry([&] {
    auto h = py::borrow<PyTestServerHandle>(self);
    return py::str("TestServerHandle(url='" + h->url + "', port=" + std::to_string(h->port) + ")");
  });
}

// There is no .new_ entry: handles are made by new_handle when a start completes. The getset
// entries have no setters, so url and port are read-only.
const py::ClassSpec<PyTestServerHandle> handle_spec{{
    .name = "TestServerHandle",
    .doc = "Python wrapper for TestServerHandle",
    .methods = {{"stop", h_stop, &stop_sig}},
    .getset = {{"url", h_url, nullptr, "Get the base URL for this server"},
               {"port", h_port, nullptr, "Get the port number"},
               {"client", h_client, nullptr, "Get an HTTP client for making requests (returns URL for now)"}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&h_repr)}},
}};

py::Ref new_handle(std::string url, std::uint16_t port, std::shared_ptr<ControlSlot> slot) {
  return py::new_object<PyTestServerHandle>(PyTestServerHandle{std::move(url), port, std::move(slot)});
}

}  // namespace

// Both types are put on the module, so Python code can also name the handle's class, for example
// in isinstance checks.
void add_test_server_classes(PyObject* m) {
  py::module_add(m, "TestServer", py::type_object<PyTestServer>());
  py::module_add(m, "TestServerHandle", py::type_object<PyTestServerHandle>());
}

}  // namespace vorka::qc
