// tests/fetch/_vorka_fetch_test.cpp: a test-only module over the native client interface that
// the language-model providers use (fetch_send_json, fetch_send_request, fetch_execute_request,
// fetch_body_chunk_stream, fetch_response_text) and over the URL and body helpers.
//
// Built beside the package, never installed. Failures of an exchange raise RuntimeError with
// the fmt_fetch_error text, unredacted, as the providers would see it.
#include "tests/test_module.hpp"
#include "core/bridge/spawn.hpp"
#include "core/json/reader.hpp"
#include "core/py/convert.hpp"
#include "core/py/module.hpp"
#include "fetch/exchange.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include "core/awaitable.hpp"

namespace {

namespace asio = boost::asio;
using namespace vorka;
using namespace vorka::fetch;
using bridge::Deliver;

// Builds a fresh client for each call, so no two calls of this module share one. A base_url that
// was left out (null) and an explicit None both keep the config's default. The extra
// x-client-default header gives a test something to look for when it asks whether a client's
// default headers reach the server.
FetchClientRef make_client(PyObject* base_url, double timeout) {
  FetchClientConfig config;
  if (base_url && base_url != Py_None) config.base_url = py::extract<std::string>(base_url);
  // Seconds become whole milliseconds and the rest is cut off: 0.25 gives 250, 0.0004 gives 0.
  config.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(timeout * 1000));
  config.default_headers.emplace_back("x-client-default", "on");
  auto made = fetch_client_new(std::move(config));
  if (auto* e = std::get_if<FetchError>(&made)) throw Error(ErrorKind::runtime, fmt_fetch_error(*e));
  return std::get<FetchClientRef>(std::move(made));
}

// Creates Python objects, so it may run only where the interpreter lock is held; the tasks below
// call it from the closure they return, never from the coroutine body. Headers go into a dict, so
// when a response repeats a name in the same spelling, only the last value is kept. The body stays
// undecoded bytes.
py::Ref response_dict(const FetchResponse& r, std::string_view body) {
  py::Ref d = py::Ref::check(PyDict_New());
  py::Ref headers = py::Ref::check(PyDict_New());
  for (const auto& [n, v] : r.headers) py::py_set_item_str(headers.get(), n.c_str(), py::str(v).get());
  py::py_set_item_str(d.get(), "status", py::integer(r.status).get());
  py::py_set_item_str(d.get(), "http_version", py::str(r.http_version).get());
  py::py_set_item_str(d.get(), "headers", headers.get());
  py::py_set_item_str(d.get(), "body", py::bytes(body).get());
  py::py_set_item_str(d.get(), "url", py::str(r.url).get());
  py::py_set_item_str(d.get(), "latency_ms", py::unsigned_integer(r.latency_ms).get());
  return d;
}

// Being noreturn, it lets callers go straight on to std::get of the success value after the error
// check.
[[noreturn]] void raise(const FetchError& e) { throw Error(ErrorKind::runtime, fmt_fetch_error(e)); }

// The parameters are taken by value so that the coroutine's frame owns them: send_json returns
// while the exchange is still to come, and references to its locals would dangle.
asio::awaitable<Deliver> send_json_task(FetchClientRef client, FetchRequestBuilder request) {
  auto out = co_await fetch_send_json(client, std::move(request));
  if (auto* e = std::get_if<FetchError>(&out)) raise(*e);
  // The closure returned below runs after this frame is finished, so the response moves into
  // shared ownership. Copies of the closure then share one response instead of duplicating the
  // body.
  auto r = std::make_shared<FetchResponse>(std::move(std::get<FetchResponse>(out)));
  co_return [r] { return response_dict(*r, r->body.view()); };
}

// send_json(base_url, path, method="POST", headers=None, json=None, timeout=5.0)
const py::Signature send_json_sig{"send_json(base_url, path, method='POST', headers=None, json=None, timeout=5.0)"};
// Arguments are read and checked before anything is spawned, so a bad method or header fails in
// the call itself, while a failed exchange comes out of send_json_task.
PyObject* send_json(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = send_json_sig.parse(args, n, kw);
    auto client = make_client(a.get("base_url"), a.extract_or<double>("timeout", 5.0));
    FetchRequestBuilder b;
    b.url = a.extract<std::string>("path");
    auto method = parse_http_method(a.extract_or<std::string>("method", "POST"));
    if (!method) throw Error(ErrorKind::value, "bad method");
    b.method = *method;
    // PyDict_Next needs pos to start at 0 and hands out borrowed references; the dict must not
    // change during the loop. The builder is moved into fetch_request_header and assigned back on
    // each turn, so b is whole again before the next header.
    if (auto headers = a.extract_optional<py::Dict>("headers")) {
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(headers->get(), &pos, &k, &v))
        b = fetch_request_header(std::move(b), py::extract<std::string_view>(k), py::extract<std::string_view>(v));
    }
    // The json argument is JSON text, not a Python object: '{"a": 1}' is parsed here and the body
    // is made from the parsed value. Left out, no body is set.
    if (auto text = a.extract_optional<std::string>("json")) b = fetch_request_json_body(std::move(b), json::parse_json(*text));
    return bridge::spawn_awaitable(send_json_task(std::move(client), std::move(b)));
  });
}

// Builds the request against the client's base URL and throws at once when that fails, so execute
// and stream report a bad path from the call, before any task exists. It must run before the
// client is moved into the task.
PreparedRequest prepared_get(const FetchClientRef& client, std::string path) {
  FetchRequest r;
  r.url = std::move(path);
  auto built = fetch_build_request(r, client->base_url());
  if (auto* e = std::get_if<FetchError>(&built)) raise(*e);
  return std::get<PreparedRequest>(std::move(built));
}

// Does in two steps what send_json_task gets from one call: first the head of the response, then
// its body. The results are gathered into a FetchResponse so that both paths give Python the same
// dict.
asio::awaitable<Deliver> execute_task(FetchClientRef client, PreparedRequest request) {
  auto head = co_await fetch_send_request(client, std::move(request));
  if (auto* e = std::get_if<FetchError>(&head)) raise(*e);
  // A reference into head, which must therefore stay in place until the last field is read below,
  // across the wait for the body.
  auto& received = std::get<ReceivedResponse>(head);
  auto body = co_await fetch_execute_request(received);
  if (auto* e = std::get_if<FetchError>(&body)) raise(*e);
  auto r = std::make_shared<FetchResponse>();
  r->status = received.status();
  r->http_version = received.http_version();
  r->headers = received.headers();
  r->url = received.url();
  r->latency_ms = received.latency_ms();
  r->body = std::move(std::get<Body>(body));
  co_return [r] { return response_dict(*r, r->body.view()); };
}

// execute(base_url, path, timeout=5.0): fetch_send_request, then fetch_execute_request.
const py::Signature execute_sig{"execute(base_url, path, timeout=5.0)"};
PyObject* execute(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = execute_sig.parse(args, n, kw);
    auto client = make_client(a.get("base_url"), a.extract_or<double>("timeout", 5.0));
    auto request = prepared_get(client, a.extract<std::string>("path"));
    return bridge::spawn_awaitable(execute_task(std::move(client), std::move(request)));
  });
}

// The stream's items: bytes for data, str for an error item; `pause_ms` waits after the first
// item before reading on (a reader that stops for a while).
asio::awaitable<Deliver> stream_task(FetchClientRef client, PreparedRequest request, std::int64_t pause_ms) {
  auto head = co_await fetch_send_request(client, std::move(request));
  if (auto* e = std::get_if<FetchError>(&head)) raise(*e);
  // The stream takes over the response; head holds only a moved-from value from here on.
  auto stream = fetch_body_chunk_stream(std::move(std::get<ReceivedResponse>(head)));
  // Both alternatives are std::string, so they can be told apart only by index: 0 is data, 1 is
  // the text of an error. Access by type would not compile.
  auto items = std::make_shared<std::vector<std::variant<std::string, std::string>>>();
  bool first = true;
  // Only an empty result ends the loop. An error item is recorded like data and reading goes on,
  // so a test sees whatever the stream gives after it.
  while (auto item = co_await stream.next()) {
    if (auto* e = std::get_if<FetchError>(&*item)) items->emplace_back(std::in_place_index<1>, fmt_fetch_error(*e));
    else items->emplace_back(std::in_place_index<0>, std::move(std::get<std::string>(*item)));
    // Waits at most once, after the first item of either sort; zero or a negative pause_ms means
    // no wait. The timer suspends this coroutine without blocking its thread.
    if (first && pause_ms > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(pause_ms));
      co_await t.async_wait(asio::use_awaitable);
    }
    first = false;
  }
  co_return [items] {
    py::Ref list = py::Ref::check(PyList_New(0));
    for (auto& it : *items) {
      // Data stays bytes because a chunk may end in the middle of a UTF-8 character.
      py::Ref o = it.index() == 0 ? py::bytes(std::get<0>(it)) : py::str(std::get<1>(it));
      // PyList_Append takes a reference of its own, so o can drop its one at the end of each turn.
      if (PyList_Append(list.get(), o.get()) < 0) throw py::PythonError{};
    }
    return list;
  };
}

const py::Signature stream_sig{"stream(base_url, path, timeout=5.0, pause_ms=0)"};
PyObject* stream(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = stream_sig.parse(args, n, kw);
    auto client = make_client(a.get("base_url"), a.extract_or<double>("timeout", 5.0));
    auto request = prepared_get(client, a.extract<std::string>("path"));
    return bridge::spawn_awaitable(stream_task(std::move(client), std::move(request), a.extract_or<std::int64_t>("pause_ms", 0)));
  });
}

const py::Signature response_text_sig{"response_text(body)"};
// Works within the call, with no client and nothing spawned: the caller gets a str back directly,
// or the error raised.
PyObject* response_text(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto body = response_text_sig.parse(args, n, kw).extract<py::Bytes>("body");
    auto out = fetch_response_text(body.data);
    if (auto* e = std::get_if<FetchError>(&out)) raise(*e);
    return py::str(std::get<std::string>(out));
  });
}

const py::Signature fmt_error_sig{"fmt_error(kind, text, status=0)"};
PyObject* fmt_error(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = fmt_error_sig.parse(args, n, kw);
    FetchError e;
    // kind is the enumerator's number. 0 to 10 pass and 11 is refused below, before
    // fmt_fetch_error can see it.
    e.kind = static_cast<FetchErrorKind>(a.extract<std::uint8_t>("kind"));
    if (static_cast<int>(e.kind) > 10) throw Error(ErrorKind::value, "kind out of range");
    e.text = a.extract<std::string>("text");
    e.status = a.extract_or<std::uint16_t>("status", 0);
    return py::str(fmt_fetch_error(e));
  });
}

const py::Signature mask_url_sig{"mask_url(url)"};
// The _fn ending leaves the plain name to the library: a wrapper called mask_url would hide the
// function it has to call. The same holds for same_origin_fn.
PyObject* mask_url_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] { return py::str(mask_url(mask_url_sig.parse(args, n, kw).extract<std::string>("url"))); });
}

const py::Signature same_origin_sig{"same_origin(a, b)"};
PyObject* same_origin_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = same_origin_sig.parse(args, n, kw);
    return py::boolean(same_origin(a.extract<std::string>("a"), a.extract<std::string>("b")));
  });
}

// target(text): the URL a request for text is sent to, or None when it is refused.
const py::Signature target_sig{"target(text)"};
PyObject* target_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&]() -> py::Ref {
    // parse_target demands this second result; it is dropped here, so Python sees only the URL or
    // None.
    bool host_less = false;
    auto t = parse_target(target_sig.parse(args, n, kw).extract<std::string>("text"), host_less);
    return t ? py::str(t->url) : py::none();
  });
}

// redirect(current, location): where a redirect from current to location leads, or None.
const py::Signature redirect_sig{"redirect(current, location)"};
// A refused redirect is an ordinary None, not an exception, so tests can compare results directly.
PyObject* redirect_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&]() -> py::Ref {
    auto a = redirect_sig.parse(args, n, kw);
    auto next = resolve_redirect(a.extract<std::string>("current"), a.extract<std::string>("location"));
    return next ? py::str(*next) : py::none();
  });
}

const py::Signature media_type_sig{"is_media_type(text)"};
PyObject* media_type_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] { return py::boolean(is_media_type(media_type_sig.parse(args, n, kw).extract<std::string>("text"))); });
}

// Each row ties the Python name to its wrapper and its signature; a new function is not visible to
// Python until it has a row here. The table and the signatures have static storage, so pointers to
// them stay valid for the life of the process.
const py::FunctionDef functions[] = {
    {"send_json", send_json, &send_json_sig},   {"execute", execute, &execute_sig},
    {"stream", stream, &stream_sig},            {"response_text", response_text, &response_text_sig},
    {"fmt_error", fmt_error, &fmt_error_sig},   {"mask_url", mask_url_fn, &mask_url_sig},
    {"same_origin", same_origin_fn, &same_origin_sig}, {"is_media_type", media_type_fn, &media_type_sig},
    {"target", target_fn, &target_sig},         {"redirect", redirect_fn, &redirect_sig},
};

// The method table is null because the init function adds the functions itself. The size of -1
// tells Python that the module has no per-module state and cannot be used in sub-interpreters.
// Python keeps a pointer to this struct, so it must stay static.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_vorka_fetch_test", "Native HTTP client interface, for tests.", -1,
                          nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// Runs on import. The new module is held by a Ref while it is filled, so an exception from a later
// step releases the half-built module.
VORKA_TEST_MODULE_INIT(_vorka_fetch_test) {
  return py::entry([]() -> py::Ref {
    py::Ref m = py::Ref::check(PyModule_Create(&module_def));
    for (const auto& def : functions) py::module_add(m.get(), def.name, py::function(m.get(), def));
    return m;
  });
}
