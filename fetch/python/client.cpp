// fetch/python/client.cpp: HttpClient, its verb methods and the request task behind them.
//
// Threads: arguments are converted on the calling thread with the lock held; the request
// runs as a coroutine on the bridge's io threads without the lock (its transfer on the
// client's own io thread); the HttpResponse is built on the loop's thread by the bridge.
#include "core/awaitable.hpp"

#include <cmath>
#include <limits>

#include "core/bridge/spawn.hpp"
#include "core/py/buffer_read.hpp"
#include "core/py/cls.hpp"
#include "core/py/convert.hpp"
#include "core/py_json.hpp"
#include "core/redact.hpp"
#include "fetch/python/classes.hpp"

namespace vorka::fetch {
namespace {

namespace asio = boost::asio;

// Seconds to a duration for the constructor's time limits: refused when negative, NaN,
// infinite or beyond what a duration holds.
std::chrono::nanoseconds seconds_to_duration(double seconds, const char* name) {
  if (!(seconds >= 0) || !std::isfinite(seconds) || seconds > 9.2e9)
    throw Error(ErrorKind::value, fill("{} must be a finite, non-negative number of seconds", name));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

TextPairs text_pairs(PyObject* dict) {
  TextPairs out;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!py::is_str(key)) py::conversion_error(key, "PyString");
    if (!py::is_str(value)) py::conversion_error(value, "PyString");
    out.emplace_back(py::utf8(key), py::utf8(value));
  }
  return out;
}

// A query parameter's or form field's value as httpx writes it: a str as it is, a bool as
// "true" or "false", an int or float as str() writes it (1e+21, nan); false for anything else.
bool append_field_text(TextPairs& out, const std::string& name, PyObject* value) {
  if (PyBool_Check(value)) {
    out.emplace_back(name, value == Py_True ? "true" : "false");
  } else if (py::is_str(value)) {
    out.emplace_back(name, py::utf8(value));
  } else if (PyLong_Check(value) || PyFloat_Check(value)) {
    py::Ref text = py::Ref::check(PyObject_Str(value));
    out.emplace_back(name, py::utf8(text.get()));
  } else {
    return false;
  }
  return true;
}

// Calls each(name, value) for each item of a str-keyed dict, from a snapshot of its items: reading
// a value may run the caller's code (str() of an int subclass, a sequence's items), which may
// change the dict.
template <class Each>
void for_each_field(PyObject* dict, Each&& each) {
  py::Ref items = py::Ref::check(PyDict_Items(dict));
  for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
    PyObject* pair = PyList_GetItem(items.get(), i);  // borrowed, kept by the snapshot
    PyObject* key = PyTuple_GetItem(pair, 0);
    if (!py::is_str(key)) py::conversion_error(key, "PyString");
    each(std::string(py::utf8(key)), PyTuple_GetItem(pair, 1));
  }
}

// The type as an error names a refused value: its bare name, but "numpy.bool" where the bare
// name is one of the kinds taken ("not bool" would say nothing).
std::string refused_type_name(PyObject* value) {
  std::string name = py::type_name(value);
  if (name != "str" && name != "int" && name != "float" && name != "bool" && name != "list" && name != "tuple")
    return name;
  py::Ref module = py::Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__module__"));
  if (!module || !py::is_str(module.get())) {
    PyErr_Clear();
    return name;
  }
  std::string_view where = py::utf8(module.get());
  return where == "builtins" ? name : std::string(where) + "." + name;
}

// Query parameters or form fields (`what` names them in errors): each value a str, int, float or
// bool, or a list or tuple of them, which repeats the name once per item, in order (an empty
// one sends nothing). Anything else is refused naming the field.
TextPairs field_pairs(PyObject* dict, std::string_view what) {
  TextPairs out;
  for_each_field(dict, [&](const std::string& name, PyObject* value) {
    auto refuse = [&](PyObject* bad, bool item) {
      throw Error(ErrorKind::type, fill("{} '{}' must be a str, int, float or bool, or a list or tuple of them, not {}{}",
                                        what, name, item ? "a list holding " : "", refused_type_name(bad)));
    };
    if (PyList_Check(value) || PyTuple_Check(value)) {
      // Another snapshot: a list may change while an item's str() runs.
      py::Ref seq = py::Ref::check(PySequence_Tuple(value));
      for (Py_ssize_t k = 0; k < PyTuple_Size(seq.get()); ++k)
        if (PyObject* one = PyTuple_GetItem(seq.get(), k); !append_field_text(out, name, one)) refuse(one, true);
    } else if (!append_field_text(out, name, value)) {
      refuse(value, false);
    }
  });
  return out;
}

// A bytes object is sent from where it is: immutable, it is read in place on the io threads
// while the request holds a reference (moved, never copied, and released through the deferred
// path when the last piece goes without the lock). Other buffers may change under us: copied.
SharedBytes byte_data(PyObject* data) {
  if (py::is_str(data)) py::conversion_error(data, "Sequence");
  if (PyBytes_Check(data)) {
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(data, &p, &n) < 0) throw py::PythonError{};
    auto owner = std::make_shared<const py::Ref>(py::Ref::borrow(data));
    return {std::string_view(p, static_cast<std::size_t>(n)), std::move(owner)};
  }
  std::string copy;
  py::read_bytes(data, copy);
  return SharedBytes::own(std::move(copy));
}

std::vector<MultipartField> multipart_fields(PyObject* dict) {
  std::vector<MultipartField> out;
  for_each_field(dict, [&](std::string name, PyObject* value) {
    MultipartField f;
    f.name = std::move(name);
    if (PyTuple_Check(value)) {
      Py_ssize_t size = PyTuple_Size(value);
      if (size < 2) throw Error(ErrorKind::value, fill("multipart field '{}': tuple must have at least (filename, data)", f.name));
      f.filename = py::extract<std::string>(PyTuple_GetItem(value, 0));
      f.data = byte_data(PyTuple_GetItem(value, 1));
      if (size > 2) {
        f.content_type = py::extract<std::string>(PyTuple_GetItem(value, 2));
        // A control character would end the part's header line: refused at the call, naming the part.
        if (!valid_header_value(*f.content_type))
          throw Error(ErrorKind::value, fill("multipart field '{}': the media type holds a control character", f.name));
      }
      // The fourth item: the part's own headers (None: none).
      if (PyObject* extra = size > 3 ? PyTuple_GetItem(value, 3) : Py_None; extra != Py_None) {
        if (!py::is_dict(extra)) py::conversion_error(extra, "PyDict");
        f.headers = text_pairs(extra);
        for (const auto& [header, text] : f.headers)
          if (!valid_header_name(header) || !valid_header_value(text))
            throw Error(ErrorKind::value, fill("multipart field '{}': invalid header '{}'", f.name, header));
      }
    } else {
      f.data = SharedBytes::own(py::extract<std::string>(value));
    }
    out.push_back(std::move(f));
  });
  return out;
}

// Whole milliseconds, truncated; negative and NaN give 0, huge values the largest.
std::uint64_t timeout_ms(double seconds) {
  double ms = seconds * 1000.0;
  if (!(ms > 0)) return 0;
  if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

ErrorKind exception_kind(const FetchError& e) {
  switch (e.kind) {
    case FetchErrorKind::connection:
    case FetchErrorKind::network: return ErrorKind::connection;
    case FetchErrorKind::request_timeout: return ErrorKind::timeout;
    case FetchErrorKind::http:
      if (e.cause == FetchCause::connect) return ErrorKind::connection;
      if (e.cause == FetchCause::timeout) return ErrorKind::timeout;
      return ErrorKind::runtime;
    default: return ErrorKind::runtime;
  }
}

struct Call {
  std::string method;
  FetchRequest request;
  FetchClientRef client;
};

asio::awaitable<bridge::Deliver> run_http_request(Call call) {
  auto method = parse_http_method(call.method);
  if (!method) throw Error(ErrorKind::value, "Invalid HTTP method: " + call.method);
  call.request.method = *method;
  auto outcome = co_await fetch_execute(std::move(call.client), std::move(call.request));
  if (auto* e = std::get_if<FetchError>(&outcome))
    throw Error(exception_kind(*e), redact_error_message(fmt_fetch_error(*e)));
  auto response = std::make_shared<FetchResponse>(std::move(std::get<FetchResponse>(outcome)));
  co_return [response] { return new_http_response(std::move(*response)); };
}

// The shared tail of every verb: check and convert, then start the task.
py::Ref start_request(PyObject* self, const py::Args& a, std::string method, bool with_body) {
  auto& client = py::unwrap<PyHttpClient>(self);
  Call call;
  call.method = std::move(method);
  call.request.url = a.extract<std::string>("path");
  std::optional<py::Dict> headers = a.extract_optional<py::Dict>("headers");
  std::optional<py::Dict> params = a.extract_optional<py::Dict>("params");
  std::optional<py::Dict> form, multipart;
  if (with_body) {
    // An empty form or multipart is no body at all, as it is none beside json.
    form = a.extract_optional<py::Dict>("form");
    multipart = a.extract_optional<py::Dict>("multipart");
    if (form && PyDict_Size(form->get()) == 0) form.reset();
    if (multipart && PyDict_Size(multipart->get()) == 0) multipart.reset();
  }
  std::optional<double> timeout = a.extract_optional<double>("timeout");
  if (headers) call.request.headers = text_pairs(headers->get());
  if (params) call.request.params = field_pairs(params->get(), "query parameter");
  PyObject* json = with_body ? a.get("json") : nullptr;
  if (json == Py_None) json = nullptr;
  if (json && (form || multipart)) throw Error(ErrorKind::value, "json cannot be sent together with form or multipart");
  if (json) {
    call.request.body = py_json::to_json(json);
  } else if (multipart) {
    // Form fields with files: text parts of the one multipart body, before the files.
    std::vector<MultipartField> fields;
    if (form)
      for (auto& [name, text] : field_pairs(form->get(), "form field"))
        fields.push_back({.name = std::move(name), .data = SharedBytes::own(std::move(text))});
    for (auto& f : multipart_fields(multipart->get())) fields.push_back(std::move(f));
    call.request.body = std::move(fields);
  } else if (form) {
    call.request.body = field_pairs(form->get(), "form field");
  }
  if (timeout && std::isnan(*timeout)) throw Error(ErrorKind::value, "timeout must not be NaN");
  if (timeout) call.request.timeout_ms = timeout_ms(*timeout);
  call.client = client.client;
  return bridge::spawn_awaitable(run_http_request(std::move(call)));
}

// The text signature carries the Python name: the C++ name delete_ avoids the keyword.
#define VORKA_VERB(fn, pyname, name, with_body, params, doc)                                        \
  const py::Signature fn##_sig{pyname "($self, path, headers=None, params=None" params, doc, "HttpClient"}; \
  PyObject* fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {                 \
    return py::entry([&] {                                                                          \
      auto a = fn##_sig.parse(args, n, kw);                                                         \
      py::unwrap_checked<PyHttpClient>(self);                                                       \
      return start_request(self, a, name, with_body);                                               \
    });                                                                                             \
  }
#define VORKA_BODY ", json=None, form=None, multipart=None, timeout=None)"
#define VORKA_NO_BODY ", timeout=None)"
VORKA_VERB(get, "get", "GET", false, VORKA_NO_BODY,
           "Send a GET request" "\n\nArgs:\n    path: the URL, or a path joined to base_url.\n    headers: a dict of request headers, or None.\n    params: a dict of query parameters (str, int, float or bool values, or lists of them), or None.\n    timeout: seconds for the whole request, or None for the client's.\n\nReturns:\n    An awaitable of the HttpResponse.")
VORKA_VERB(post, "post", "POST", true, VORKA_BODY,
           "Send a POST request" "\n\nArgs:\n    path: the URL, or a path joined to base_url.\n    headers: a dict of request headers, or None.\n    params: a dict of query parameters (str, int, float or bool values, or lists of them), or None.\n    json: a value sent as a JSON body, or None.\n    form: a dict sent as a form body (values as params'), or None.\n    multipart: a dict of multipart fields, or None.\n    timeout: seconds for the whole request, or None for the client's.\n\nReturns:\n    An awaitable of the HttpResponse.")
VORKA_VERB(put, "put", "PUT", true, VORKA_BODY,
           "Send a PUT request" "\n\nArgs:\n    path: the URL, or a path joined to base_url.\n    headers: a dict of request headers, or None.\n    params: a dict of query parameters (str, int, float or bool values, or lists of them), or None.\n    json: a value sent as a JSON body, or None.\n    form: a dict sent as a form body (values as params'), or None.\n    multipart: a dict of multipart fields, or None.\n    timeout: seconds for the whole request, or None for the client's.\n\nReturns:\n    An awaitable of the HttpResponse.")
VORKA_VERB(patch, "patch", "PATCH", true, VORKA_BODY,
           "Send a PATCH request" "\n\nArgs:\n    path: the URL, or a path joined to base_url.\n    headers: a dict of request headers, or None.\n    params: a dict of query parameters (str, int, float or bool values, or lists of them), or None.\n    json: a value sent as a JSON body, or None.\n    form: a dict sent as a form body (values as params'), or None.\n    multipart: a dict of multipart fields, or None.\n    timeout: seconds for the whole request, or None for the client's.\n\nReturns:\n    An awaitable of the HttpResponse.")
VORKA_VERB(delete_, "delete", "DELETE", false, VORKA_NO_BODY,
           "Send a DELETE request" "\n\nArgs:\n    path: the URL, or a path joined to base_url.\n    headers: a dict of request headers, or None.\n    params: a dict of query parameters (str, int, float or bool values, or lists of them), or None.\n    timeout: seconds for the whole request, or None for the client's.\n\nReturns:\n    An awaitable of the HttpResponse.")
VORKA_VERB(head, "head", "HEAD", false, VORKA_NO_BODY,
           "Send a HEAD request" "\n\nArgs:\n    path: the URL, or a path joined to base_url.\n    headers: a dict of request headers, or None.\n    params: a dict of query parameters (str, int, float or bool values, or lists of them), or None.\n    timeout: seconds for the whole request, or None for the client's.\n\nReturns:\n    An awaitable of the HttpResponse.")
VORKA_VERB(options, "options", "OPTIONS", false, VORKA_NO_BODY,
           "Send an OPTIONS request" "\n\nArgs:\n    path: the URL, or a path joined to base_url.\n    headers: a dict of request headers, or None.\n    params: a dict of query parameters (str, int, float or bool values, or lists of them), or None.\n    timeout: seconds for the whole request, or None for the client's.\n\nReturns:\n    An awaitable of the HttpResponse.")
#undef VORKA_VERB

const py::Signature request_sig{"request($self, method, path, headers=None, params=None" VORKA_BODY,
                                "Generic request method\n\n"
                                "Args:\n"
                                "    method: the HTTP method (\"GET\", \"POST\", ...).\n"
                                "    path: the URL, or a path joined to base_url.\n"
                                "    headers: a dict of request headers, or None.\n"
                                "    params: a dict of query parameters (str, int, float or bool values, or lists of them), or None.\n"
                                "    json: a value sent as a JSON body, or None.\n"
                                "    form: a dict sent as a form body (values as params'), or None.\n"
                                "    multipart: a dict of multipart fields, or None.\n"
                                "    timeout: seconds for the whole request, or None for the client's.\n\n"
                                "Returns:\n"
                                "    An awaitable of the HttpResponse.",
                                "HttpClient"};
PyObject* request(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = request_sig.parse(args, n, kw);
    py::unwrap_checked<PyHttpClient>(self);
    auto method = a.extract<std::string>("method");
    return start_request(self, a, std::move(method), true);
  });
}
#undef VORKA_BODY
#undef VORKA_NO_BODY

// An already-completed asyncio future of the running loop.
py::Ref completed_future(PyObject* value) {
  py::Ref asyncio = py::Ref::check(PyImport_ImportModule("asyncio"));
  py::Ref loop = py::call_method(asyncio.get(), "get_running_loop");
  py::Ref future = py::call_method(loop.get(), "create_future");
  py::call_method(future.get(), "set_result", value);
  return future;
}

const py::Signature aenter_sig{"__aenter__($self)",
                               "Async context manager support: async with HttpClient(...) as client:", "HttpClient"};
PyObject* aenter(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    aenter_sig.parse(args, n, kw);
    return completed_future(self);
  });
}

const py::Signature aexit_sig{"__aexit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)",
                              "Async context manager exit (no-op \xe2\x80\x94 connection pool is managed internally)",
                              "HttpClient"};
PyObject* aexit(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    aexit_sig.parse(args, n, kw);
    return completed_future(Py_False);
  });
}

PyObject* get_base_url(PyObject* self, void*) {
  return py::entry([&]() -> py::Ref {
    const auto& base = py::unwrap<PyHttpClient>(self).client->base_url();
    return base ? py::str(*base) : py::none();
  });
}

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    static const py::Signature sig{
        "__new__(base_url=None, timeout=30.0, connect_timeout=10.0, pool_max_idle_per_host=10, "
        "follow_redirects=True, max_redirects=10, user_agent=None, danger_accept_invalid_certs=False)",
        "", "HttpClient"};
    auto a = sig.parse_tuple(args, kwargs);
    auto base_url = a.extract_optional<std::string>("base_url");
    double timeout = a.extract_or<double>("timeout", 30.0);
    double connect_timeout = a.extract_or<double>("connect_timeout", 10.0);
    auto idle = a.extract_or<std::uint64_t>("pool_max_idle_per_host", 10);
    bool follow = a.extract_or<bool>("follow_redirects", true);
    auto max_redirects = a.extract_or<std::uint64_t>("max_redirects", 10);
    auto user_agent = a.extract_optional<std::string>("user_agent");
    bool danger = a.extract_or<bool>("danger_accept_invalid_certs", false);

    FetchClientConfig config;
    config.timeout = seconds_to_duration(timeout, "timeout");
    config.connect_timeout = seconds_to_duration(connect_timeout, "connect_timeout");
    config.pool_max_idle_per_host = idle;
    config.follow_redirects = follow;
    config.max_redirects = max_redirects;
    config.accept_invalid_certs = danger;
    if (base_url) config.base_url = std::move(*base_url);
    if (user_agent) config.user_agent = std::move(*user_agent);
    auto made = fetch_client_new(std::move(config));
    if (auto* e = std::get_if<FetchError>(&made)) throw Error(ErrorKind::runtime, fmt_fetch_error(*e));
    return py::make_instance<PyHttpClient>(type, PyHttpClient{std::get<FetchClientRef>(std::move(made))});
  });
}

const py::ClassSpec<PyHttpClient> client_spec{{
    .name = "HttpClient",
    .doc = "HttpClient(base_url=None, timeout=30.0, connect_timeout=10.0, pool_max_idle_per_host=10, "
           "follow_redirects=True, max_redirects=10, user_agent=None, danger_accept_invalid_certs=False)\n--\n\n"
           "Python HttpClient class\n\n"
           "Args:\n"
           "    base_url: the URL request paths are joined to, or None.\n"
           "    timeout: seconds for a whole request.\n"
           "    connect_timeout: seconds to connect.\n"
           "    pool_max_idle_per_host: idle connections kept per host.\n"
           "    follow_redirects: whether redirects are followed.\n"
           "    max_redirects: the most redirects followed.\n"
           "    user_agent: the User-Agent header, or None for the default.\n"
           "    danger_accept_invalid_certs: accept any TLS certificate (testing only).",
    .new_ = client_new,
    .methods =
        {
            {"get", get, &get_sig},
            {"post", post, &post_sig},
            {"put", put, &put_sig},
            {"patch", patch, &patch_sig},
            {"delete", delete_, &delete__sig},
            {"head", head, &head_sig},
            {"options", options, &options_sig},
            {"request", request, &request_sig},
            {"__aenter__", aenter, &aenter_sig},
            {"__aexit__", aexit, &aexit_sig},
        },
    .getset = {{"base_url", get_base_url, nullptr, "Get the base URL"}},
}};

}  // namespace
}  // namespace vorka::fetch
