// api/python/handler.cpp: the route handler bridge and the middleware bridge: the request dict,
// the handler call, the reading of its result, and the after-steps of Python middleware.
//
// Threads: the task continuations run on the runner's thread with the interpreter lock held
// (api/python/serve.hpp); run_http_job runs there too, or on a helper thread with the lock, which
// hands the job back to the runner at its first awaitable step. A job is completed exactly once
// unless the runner is stopping, when it is dropped. Every failure becomes ApiError internal
// with its fixed text around the Python exception ("Type: text", redacted).
// Awaitable results (an async def handler or middleware) run as tasks of the server's event
// loop; a coroutine starts at once, so one that never suspends finishes inside the call.
#include "api/python/serve.hpp"
#include "core/awaitable.hpp"

#include <cxxabi.h>

#include "api/handlers.hpp"
#include "api/python/app_state.hpp"
#include "api/python/classes.hpp"
#include "api/python/convert.hpp"
#include "api/python/hooks.hpp"
#include "api/response.hpp"
#include "core/py/convert.hpp"
#include "core/py/lazy.hpp"
#include "core/py/exception_text.hpp"

namespace vorka::api {
namespace {

const py::Name k_method{"method"}, k_path{"path"}, k_url{"url"}, k_headers{"headers"},
    k_query_params{"query_params"}, k_path_params{"path_params"}, k_body{"body"}, k_form_data{"form_data"},
    k_fields{"fields"}, k_field_lists{"field_lists"}, k_files{"files"}, k_field_name{"field_name"}, k_filename{"filename"},
    k_content_type{"content_type"}, k_data{"data"}, k_status{"status"}, k_await{"__await__"}, k_result{"result"};

// A step failed; the message is the whole text inside "Internal server error: {}".
struct Failed {
  std::string message;
};

// Inside a catch block: fails with the template filled with the current exception.
[[noreturn]] void fail_with(std::string_view pattern) {
  py::set_current_exception();
  note_interrupt();
  throw Failed{fill(pattern, describe_current_exception())};
}

void set_item(PyObject* dict, const py::Name& key, const py::Ref& value) {
  if (PyDict_SetItem(dict, key.get(), value.get()) < 0) throw py::PythonError{};
}

void set_item(PyObject* dict, const std::string& key, const py::Ref& value) {
  py::Ref k = py::str(key);
  if (PyDict_SetItem(dict, k.get(), value.get()) < 0) throw py::PythonError{};
}

py::Ref new_dict() { return py::Ref::check(PyDict_New()); }

py::Ref method_text(HttpMethod method) {
  static PyObject* names[7] = {};  // interned, kept for the process
  auto i = static_cast<std::size_t>(method);
  if (!names[i]) {
    auto text = method_name(method);
    names[i] = PyUnicode_InternFromString(std::string(text).c_str());
    if (!names[i]) throw py::PythonError{};
  }
  return py::Ref::borrow(names[i]);
}

py::Ref text_dict(const TextMap& map) {
  py::Ref d = new_dict();
  for (const auto& [k, v] : map) set_item(d.get(), k, py::str(v));
  return d;
}

// Every name of the form's text fields to the list of its texts, in arrival order.
py::Ref field_lists(const FormData& form) {
  py::Ref d = new_dict();
  for (const auto& [name, last] : form.fields) {
    auto all = form.repeated.find(name);
    const std::size_t n = all == form.repeated.end() ? 1 : all->second.size();
    py::Ref texts = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i) {
      py::Ref text = py::str(n == 1 ? last : all->second[i]);
      if (PyList_SetItem(texts.get(), static_cast<Py_ssize_t>(i), text.release()) < 0) throw py::PythonError{};
    }
    set_item(d.get(), name, texts);
  }
  return d;
}

// The handler's one argument, built from the record's own values.
py::Ref request_dict(RequestRecord& r) {
  py::Ref d = new_dict();
  set_item(d.get(), k_method, method_text(r.method));
  set_item(d.get(), k_path, py::str(r.path));
  set_item(d.get(), k_url, py::str(r.url));
  set_item(d.get(), k_headers, text_dict(r.headers));
  py::Ref query = new_dict();
  for (const auto& [k, v] : r.query_params) set_item(query.get(), k, api_value_to_py(v));
  set_item(d.get(), k_query_params, query);
  set_item(d.get(), k_path_params, text_dict(r.path_params));
  set_item(d.get(), k_body, r.body ? api_value_to_py(*r.body) : py::none());
  if (r.form_data) {
    py::Ref form = new_dict();
    set_item(form.get(), k_fields, text_dict(r.form_data->fields));
    set_item(form.get(), k_field_lists, field_lists(*r.form_data));
    py::Ref files = py::Ref::check(PyList_New(0));
    for (const auto& f : r.form_data->files) {
      py::Ref file = new_dict();
      set_item(file.get(), k_field_name, py::str(f.field_name));
      set_item(file.get(), k_filename, py::str(f.filename));
      set_item(file.get(), k_content_type, py::str(f.content_type));
      set_item(file.get(), k_data, py::bytes(f.data));
      if (PyList_Append(files.get(), file.get()) < 0) throw py::PythonError{};
    }
    set_item(form.get(), k_files, files);
    set_item(d.get(), k_form_data, form);
  } else {
    set_item(d.get(), k_form_data, py::none());
  }
  return d;
}

// Exact built-in types never have __await__: no lookup for the common results.
bool surely_plain(PyObject* v) {
  PyTypeObject* t = Py_TYPE(v);
  return v == Py_None || t == &PyDict_Type || t == &PyList_Type || t == &PyTuple_Type || t == &PyUnicode_Type ||
         t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || t == &PyBytes_Type;
}

// Has an "__await__" attribute; a lookup failing with anything but AttributeError is thrown.
bool is_awaitable(PyObject* v) {
  if (surely_plain(v)) return false;
  PyObject* attr = PyObject_GetAttr(v, k_await.get());
  if (attr) {
    Py_DECREF(attr);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::PythonError{};
  PyErr_Clear();
  return false;
}

// The status of a handler's answer: a signed integer index within 0..65535.
std::uint16_t status_value(PyObject* o) {
  auto v = py::extract<std::int64_t>(o);
  if (v < 0 || v > 65535) throw Error(ErrorKind::overflow, "out of range integral type conversion attempted");
  return static_cast<std::uint16_t>(v);
}

// str.lower(), with the common ASCII case done here.
std::string lower_name(PyObject* name) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(name, &n);
  if (!p) throw py::PythonError{};
  std::string out(p, static_cast<std::size_t>(n));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) return unicode_lower(name);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string text_of(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) throw py::PythonError{};
  return std::string(p, static_cast<std::size_t>(n));
}

// A dict entry looked up as the dict's own type would: exact dicts without calling Python.
py::Ref lookup(PyObject* dict, const py::Name& key) {
  if (Py_TYPE(dict) == &PyDict_Type) {
    PyObject* v = PyDict_GetItemWithError(dict, key.get());
    if (!v && PyErr_Occurred()) throw py::PythonError{};
    if (!v) throw Error(ErrorKind::key, "missing");
    return py::Ref::borrow(v);
  }
  return py::Ref::check(PyObject_GetItem(dict, key.get()));
}

ApiValue convert_or_fail(PyObject* v, std::string_view pattern) {
  try {
    return handler_result_to_api_value(v);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    fail_with(pattern);
  }
}

// Only "status", "body" and "headers" as keys, and a status (when there is one) that is an int:
// any other key, or a status of another kind ({"status": "published", "body": ...} is a record),
// makes a dict data, sent whole.
bool envelope_shape(PyObject* dict) {
  if (PyDict_Size(dict) > 3) return false;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) return false;
    bool status = key == k_status.get() || PyUnicode_CompareWithASCIIString(key, "status") == 0;
    if (status) {
      if (!PyLong_Check(value) || PyBool_Check(value)) return false;
      continue;
    }
    if (key == k_body.get() || key == k_headers.get()) continue;
    if (PyUnicode_CompareWithASCIIString(key, "body") != 0 && PyUnicode_CompareWithASCIIString(key, "headers") != 0)
      return false;
  }
  return true;
}

// The handler's value as a response. A dict is a response envelope when it holds "body", no key
// but "status", "body" and "headers", and an int status if any; every other dict is the body.
HandlerResponse read_result(PyObject* v) {
  if (PyDict_Check(v)) {
    int has_body = Py_TYPE(v) == &PyDict_Type ? PyDict_Contains(v, k_body.get()) : PySequence_Contains(v, k_body.get());
    if (has_body < 0) {
      try {
        throw py::PythonError{};
      } catch (const py::PythonError&) {
        fail_with("Dict check error: {}");
      }
    }
    if (!has_body || !envelope_shape(v))
      return json_response_new(convert_or_fail(v, "Failed to convert dict to body: {}"));
    std::uint16_t status = 200;
    py::Ref status_obj;
    try {
      status_obj = lookup(v, k_status);
    } catch (const Error& e) {
      if (e.kind() != ErrorKind::key) fail_with("Invalid status code: {}");  // absent: 200
    } catch (const py::PythonError&) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) fail_with("Invalid status code: {}");
      PyErr_Clear();
    }
    // A status that cannot be one is the handler's error, not a success.
    if (status_obj) {
      try {
        status = status_value(status_obj.get());
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        fail_with("Invalid status code: {}");
      }
    }
    ApiValue body;
    py::Ref body_obj;
    try {
      body_obj = lookup(v, k_body);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      PyErr_Clear();  // the body is null
    }
    if (body_obj) body = convert_or_fail(body_obj.get(), "Failed to convert body: {}");
    HandlerResponse response = json_response_new(std::move(body));
    response.status = status;
    py::Ref headers;
    try {
      headers = lookup(v, k_headers);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      PyErr_Clear();
    }
    if (headers && PyDict_Check(headers.get())) {
      PyObject *name, *value;
      Py_ssize_t pos = 0;
      while (PyDict_Next(headers.get(), &pos, &name, &value)) {
        py::Ref keep_name = py::Ref::borrow(name), keep_value = py::Ref::borrow(value);
        std::string n, t;
        try {
          if (!PyUnicode_Check(name)) py::conversion_error(name, "PyString");
          n = lower_name(name);
        } catch (abi::__forced_unwind&) {
          throw;
        } catch (...) {
          fail_with("Invalid header name: {}");
        }
        try {
          if (!PyUnicode_Check(value)) py::conversion_error(value, "PyString");
          t = text_of(value);
        } catch (abi::__forced_unwind&) {
          throw;
        } catch (...) {
          fail_with("Invalid header value: {}");
        }
        response.headers.insert_or_assign(std::move(n), std::move(t));
      }
    }
    return response;
  }
  // A Response object is sent as built: its status, headers and body (a text body keeps its own
  // content type).
  if (Py_TYPE(v) == response_type()) return py::unwrap<PyResponse>(v).response;
  if (PyTuple_Check(v) && PyTuple_Size(v) == 2) {
    std::uint16_t status = 200;
    try {
      status = status_value(PyTuple_GetItem(v, 0));
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      fail_with("Invalid status code: {}");
    }
    HandlerResponse response = json_response_new(convert_or_fail(PyTuple_GetItem(v, 1), "Failed to convert body: {}"));
    response.status = status;
    return response;
  }
  return json_response_new(convert_or_fail(v, "Failed to convert response: {}"));
}

HandlerResponse internal_error(std::string message) {
  return error_response(ApiError(ApiErrorKind::internal, std::move(message)));
}

// Calls f(); a C++ or Python failure becomes Failed with the pattern around the exception.
template <class F>
py::Ref call_or_fail(F&& f, std::string_view pattern) {
  try {
    return f();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    fail_with(pattern);
  }
}

// The finished task's value; its exception fails the step.
py::Ref task_result(PyObject* task, std::string_view pattern) {
  return call_or_fail([&] { return py::call_method(task, k_result); }, pattern);
}

}  // namespace

std::string describe_current_exception() {
  py::set_current_exception();
  py::Ref exception = py::Ref::steal(PyErr_GetRaisedException());
  if (!exception) return "Exception: <exception str() failed>";
  return py::describe_exception(exception.get());
}

namespace {

// The Python object behind a route's RouteHandler.
class PythonRouteHandler final : public RouteHandler {
 public:
  PythonRouteHandler(py::Ref callable, bool synchronous)
      : callable_(std::move(callable)), synchronous_(synchronous) {}

  // The server hands Python routes to its runner (serve.cpp), never to this interface; a
  // caller outside a server run gets an error answer.
  boost::asio::awaitable<HandlerOutcome> call(HandlerCall, RequestValues) const override {
    co_return ApiError(ApiErrorKind::internal, "Python handler execution failed: RuntimeError: no server is running");
  }

  PyObject* callable() const noexcept { return callable_.get(); }
  bool synchronous() const noexcept { return synchronous_; }

 private:
  py::Ref callable_;
  bool synchronous_;         // not a coroutine function: helper threads may call it
};

// The Python object behind a middleware of the chain; the runner calls it directly.
class PythonMiddlewareHandler final : public MiddlewareHandler {
 public:
  explicit PythonMiddlewareHandler(py::Ref callable) : callable_(std::move(callable)) {}
  boost::asio::awaitable<StepOutcome> after(const RequestRecord&, HandlerResponse&) const override {
    co_return ApiError(ApiErrorKind::internal, "Middleware error: RuntimeError: no server is running");
  }
  PyObject* callable() const noexcept { return callable_.get(); }

 private:
  py::Ref callable_;
};

// One request between its steps; owned by the task continuation while a step is suspended.
class HttpJob final : public TaskThen {
 public:
  explicit HttpJob(std::unique_ptr<StageJob> job) : job_(std::move(job)) {}

  static void start(PyRunner& runner, std::unique_ptr<HttpJob> self, bool on_loop);
  // Runner's thread: the awaitable step a helper handed back, then the rest of the job.
  static void resume(PyRunner& runner, std::unique_ptr<HttpJob> self, py::Ref awaitable);
  void done(PyRunner& runner, PyObject* task) override;

 private:
  enum class Phase : std::uint8_t { handler, middleware };
  // Runs the after-steps that are left, then completes the job, unless a step suspended or (off
  // the loop) was awaitable.
  static void continue_middleware(PyRunner& runner, std::unique_ptr<HttpJob> self, bool on_loop);
  static void hand_back(PyRunner& runner, std::unique_ptr<HttpJob> self, py::Ref awaitable);
  // The finished task of the current step into the response.
  void take_step_result(PyObject* task);
  static py::Ref start_step(PyRunner& runner, std::unique_ptr<HttpJob>& self, PyObject* awaitable,
                            std::string_view pattern);
  void after_headers(PyObject* response_dict);
  void finish() { job_->complete(std::move(response_)); }

  std::unique_ptr<StageJob> job_;
  HandlerResponse response_;
  std::size_t remaining_ = 0;  // after-steps still to run; the next is chain[remaining_ - 1]
  Phase phase_ = Phase::handler;
  py::Ref response_dict_;  // of the middleware step in flight
  std::string path_;
  HttpMethod method_ = HttpMethod::get;
};

// Starts an awaitable step. When it suspends, `self` is handed to the task (and left null);
// otherwise the finished task is returned and `self` kept.
py::Ref HttpJob::start_step(PyRunner& runner, std::unique_ptr<HttpJob>& self, PyObject* awaitable,
                            std::string_view pattern) {
  std::unique_ptr<TaskThen> then = std::move(self);
  py::Ref task;
  try {
    task = runner.start_task(awaitable, then);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    self.reset(static_cast<HttpJob*>(then.release()));
    fail_with(pattern);
  }
  if (task) self.reset(static_cast<HttpJob*>(then.release()));
  return task;
}

// A helper's awaitable step, for the runner's queue: tasks run only on the loop's thread.
class ResumeWork final : public LoopWork {
 public:
  ResumeWork(std::unique_ptr<HttpJob> job, py::Ref awaitable) : job_(std::move(job)), awaitable_(std::move(awaitable)) {}
  void run(PyRunner& runner) override { HttpJob::resume(runner, std::move(job_), std::move(awaitable_)); }

 private:
  std::unique_ptr<HttpJob> job_;
  py::Ref awaitable_;
};

void HttpJob::hand_back(PyRunner& runner, std::unique_ptr<HttpJob> self, py::Ref awaitable) {
  runner.post(std::make_unique<ResumeWork>(std::move(self), std::move(awaitable)));
}

void HttpJob::resume(PyRunner& runner, std::unique_ptr<HttpJob> self, py::Ref awaitable) {
  const bool handler = self->phase_ == Phase::handler;
  py::Ref task;
  try {
    task = start_step(runner, self, awaitable.get(),
                      handler ? "Python handler execution failed: {}" : "Middleware error: {}");
  } catch (Failed& f) {
    self->response_ = internal_error(std::move(f.message));
    if (!handler) self->remaining_ = 0;  // the remaining after-steps are skipped
    continue_middleware(runner, std::move(self), true);
    return;
  }
  if (!self) return;  // suspended: done() goes on
  self->take_step_result(task.get());
  continue_middleware(runner, std::move(self), true);
}

void HttpJob::start(PyRunner& runner, std::unique_ptr<HttpJob> self, bool on_loop) {
  StageJob& job = *self->job_;
  self->remaining_ = runner.middleware() ? runner.middleware()->size() : 0;
  self->path_ = job.call.request.path;
  self->method_ = job.call.request.method;
  const auto* route = job.route && job.route->handler ? dynamic_cast<const PythonRouteHandler*>(job.route->handler.get())
                                                      : nullptr;
  try {
    if (!route) throw Failed{"Python handler execution failed: RuntimeError: the route has no Python handler"};
    py::Ref request = call_or_fail([&] { return request_dict(job.call.request); },
                                   "Failed to convert request to Python: {}");
    job.call.request = RequestRecord{};  // consumed
    py::Ref callable = py::Ref::borrow(route->callable());
    py::Ref result = call_or_fail([&] { return callable.call(request.get()); }, "Python handler execution failed: {}");
    bool awaitable = false;
    try {
      awaitable = is_awaitable(result.get());
    } catch (const py::PythonError&) {
      fail_with("Python handler execution failed: {}");
    }
    if (awaitable) {
      if (!on_loop) return hand_back(runner, std::move(self), std::move(result));
      py::Ref task = start_step(runner, self, result.get(), "Python handler execution failed: {}");
      if (!self) return;  // suspended: done() goes on
      result = task_result(task.get(), "Python handler execution failed: {}");
    }
    self->response_ = read_result(result.get());
  } catch (Failed& f) {
    self->response_ = internal_error(std::move(f.message));
  }
  continue_middleware(runner, std::move(self), on_loop);
}

void HttpJob::done(PyRunner& runner, PyObject* task) {
  std::unique_ptr<HttpJob> self(this);  // the continuation handed its ownership back
  if (runner.stopping()) return;        // the connection is gone with the server
  take_step_result(task);
  continue_middleware(runner, std::move(self), true);
}

void HttpJob::take_step_result(PyObject* task) {
  if (phase_ == Phase::handler) {
    try {
      py::Ref result = task_result(task, "Python handler execution failed: {}");
      response_ = read_result(result.get());
    } catch (Failed& f) {
      response_ = internal_error(std::move(f.message));
    }
  } else {
    try {
      task_result(task, "Middleware error: {}");
      after_headers(response_dict_.get());
    } catch (Failed& f) {
      response_ = internal_error(std::move(f.message));
      remaining_ = 0;
    }
    response_dict_.reset();
  }
}

// Copies the headers the middleware left in the response dict into the response.
void HttpJob::after_headers(PyObject* response_dict) {
  py::Ref headers;
  try {
    headers = lookup(response_dict, k_headers);
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::key) throw;
    PyErr_SetObject(PyExc_KeyError, k_headers.get());
    try {
      throw py::PythonError{};
    } catch (const py::PythonError&) {
      fail_with("Middleware error: {}");
    }
  } catch (const py::PythonError&) {
    fail_with("Middleware error: {}");
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  try {
    if (!PyDict_Check(headers.get())) py::conversion_error(headers.get(), "PyDict");
    PyObject *name, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(headers.get(), &pos, &name, &value)) {
      if (!PyUnicode_Check(name)) py::conversion_error(name, "PyString");
      if (!PyUnicode_Check(value)) py::conversion_error(value, "PyString");
      py::Ref keep_name = py::Ref::borrow(name), keep_value = py::Ref::borrow(value);
      pairs.emplace_back(lower_name(name), text_of(value));
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    fail_with("Middleware error: {}");
  }
  for (auto& [n, v] : pairs) response_.headers.insert_or_assign(std::move(n), std::move(v));
}

void HttpJob::continue_middleware(PyRunner& runner, std::unique_ptr<HttpJob> self, bool on_loop) {
  const MiddlewareChain* chain = runner.middleware();
  while (self->remaining_ > 0 && chain) {
    const auto& handler = (*chain)[--self->remaining_];
    const auto* python = dynamic_cast<const PythonMiddlewareHandler*>(handler.get());
    if (!python) continue;
    try {
      py::Ref request = new_dict();
      set_item(request.get(), k_path, py::str(self->path_));
      set_item(request.get(), k_method, method_text(self->method_));
      py::Ref response = new_dict();
      set_item(response.get(), k_headers, new_dict());
      set_item(response.get(), k_status, py::integer(self->response_.status));
      py::Ref callable = py::Ref::borrow(python->callable());
      py::Ref result = call_or_fail([&] { return callable.call(request.get(), response.get()); },
                                    "Middleware error: {}");
      bool awaitable = false;
      try {
        awaitable = is_awaitable(result.get());
      } catch (const py::PythonError&) {
        fail_with("Middleware error: {}");
      }
      if (awaitable) {
        self->phase_ = Phase::middleware;
        self->response_dict_ = response;
        if (!on_loop) return hand_back(runner, std::move(self), std::move(result));
        py::Ref task = start_step(runner, self, result.get(), "Middleware error: {}");
        if (!self) return;  // suspended: done() goes on
        self->response_dict_.reset();
        task_result(task.get(), "Middleware error: {}");
      }
      self->after_headers(response.get());
    } catch (Failed& f) {
      self->response_ = internal_error(std::move(f.message));
      break;  // the remaining after-steps are skipped
    } catch (const py::PythonError&) {
      note_interrupt();
      self->response_ = internal_error("Middleware error: " + describe_current_exception());
      break;
    }
  }
  self->finish();
}

}  // namespace

void run_http_job(PyRunner& runner, std::unique_ptr<StageJob> job, bool on_loop) {
  HttpJob::start(runner, std::make_unique<HttpJob>(std::move(job)), on_loop);
}

bool synchronous_route(const StageJob& job) noexcept {
  const auto* route = job.route && job.route->handler ? dynamic_cast<const PythonRouteHandler*>(job.route->handler.get())
                                                      : nullptr;
  return route && route->synchronous();
}

std::shared_ptr<const MiddlewareHandler> make_python_middleware(py::Ref callable) {
  return std::make_shared<PythonMiddlewareHandler>(std::move(callable));
}

std::shared_ptr<const RouteHandler> make_python_route_handler(py::Ref handler) {
  // Asked once here, with the lock: a helper thread must not take a request whose handler call
  // only makes a coroutine. Unknown counts as a coroutine function (the request stays on the loop).
  bool synchronous = false;
  try {
    static constinit py::Lazy<> is_coroutine_function;
    py::Ref answer =
        is_coroutine_function.get([] { return py::import_attr("inspect", "iscoroutinefunction"); }).call(handler.get());
    synchronous = PyObject_IsTrue(answer.get()) == 0;
  } catch (const py::PythonError&) {
  }
  PyErr_Clear();
  return std::make_shared<PythonRouteHandler>(std::move(handler), synchronous);
}

}  // namespace vorka::api
