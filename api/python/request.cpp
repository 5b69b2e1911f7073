// api/python/request.cpp: the Request class, a read-only view of a request record.
#include "api/python/classes.hpp"
#include "api/python/convert.hpp"
#include "core/py/convert.hpp"

namespace vorka::api {
namespace {

// Serves the three getters below. It returns a reference into the Python object, not a copy, so
// the result may be used only while self is alive. The methods further down go through py::borrow
// instead and hold that borrow while they read.
const PyRequest& value(PyObject* self) { return py::unwrap<PyRequest>(self); }

// The record keeps the method in its own form, and method_name turns it into text at each read.
PyObject* get_method(PyObject* self, void*) {
  return py::entry([&] { return py::str(method_name(value(self).record.method)); });
}
PyObject* get_path(PyObject* self, void*) {
  return py::entry([&] { return py::str(value(self).record.path); });
}
PyObject* get_url(PyObject* self, void*) {
  return py::entry([&] { return py::str(value(self).record.url); });
}

const py::Signature path_param_sig{"path_param($self, name)",
                                   "A path parameter's value.\n\n"
                                   "Args:\n"
                                   "    name: the parameter's name in the route's path (\"{id}\").\n\n"
                                   "Returns:\n"
                                   "    The str, or None when the route has no such parameter.",
                                   "Request"};
// The name is extracted before the request is borrowed, so a bad argument fails without touching
// the record. params and it both point into the record, so borrowed has to stay in scope until the
// result is built.
PyObject* request_path_param(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&]() -> py::Ref {
    auto name = path_param_sig.parse(args, n, kw).extract<std::string>("name");
    auto borrowed = py::borrow<PyRequest>(self);
    const auto& params = borrowed->record.path_params;
    auto it = params.find(name);
    return it == params.end() ? py::none() : py::str(it->second);
  });
}

const py::Signature query_param_sig{"query_param($self, name)",
                                    "A query parameter's value.\n\n"
                                    "Args:\n"
                                    "    name: the parameter's name.\n\n"
                                    "Returns:\n"
                                    "    Its value, or None when absent.",
                                    "Request"};
PyObject* request_query_param(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&]() -> py::Ref {
    auto name = query_param_sig.parse(args, n, kw).extract<std::string>("name");
    auto borrowed = py::borrow<PyRequest>(self);
    const auto& params = borrowed->record.query_params;
    auto it = params.find(name);
    // Unlike a path parameter, the stored value is not plain text: it goes through
    // api_value_to_py, so the result's Python type follows the value held in the record.
    return it == params.end() ? py::none() : api_value_to_py(it->second);
  });
}

const py::Signature header_sig{"header($self, name)",
                               "A request header's value.\n\n"
                               "Args:\n"
                               "    name: the header's name.\n\n"
                               "Returns:\n"
                               "    The str, or None when absent.",
                               "Request"};
PyObject* request_header(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&]() -> py::Ref {
    auto a = header_sig.parse(args, n, kw);
    // The result is dropped on purpose: the call is there to check that the argument reads as text
    // before its lower method is called.
    a.extract<std::string_view>("name");
    // Lowering runs a Python method, so it comes before the borrow and no Python code runs while
    // the lookup name is being made under it. A caller asking for "Content-Type" looks up
    // "content-type".
    std::string name = unicode_lower(a.get("name"));
    auto borrowed = py::borrow<PyRequest>(self);
    const auto& headers = borrowed->record.headers;
    auto it = headers.find(name);
    return it == headers.end() ? py::none() : py::str(it->second);
  });
}

const py::Signature body_json_sig{"body_json($self)",
                                  "The body read as JSON.\n\n"
                                  "Returns:\n"
                                  "    The value, or None when there is no body.",
                                  "Request"};
// The record already holds the body as a value, so no JSON text is parsed here. Each call converts
// that value again.
PyObject* request_body_json(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&]() -> py::Ref {
    // Nothing is read from the result: parsing serves to refuse arguments, since the signature
    // takes only $self.
    body_json_sig.parse(args, n, kw);
    auto borrowed = py::borrow<PyRequest>(self);
    const auto& body = borrowed->record.body;
    return body ? api_value_to_py(*body) : py::none();
  });
}

// No .new_ is given, unlike in Response's spec: the native side makes these objects with
// new_request_object. The null in each getset entry is the missing setter, which keeps the
// attributes read-only.
const py::ClassSpec<PyRequest> request_spec{{
    .name = "Request",
    .doc = "Python request wrapper",
    .methods =
        {
            {"path_param", request_path_param, &path_param_sig},
            {"query_param", request_query_param, &query_param_sig},
            {"header", request_header, &header_sig},
            {"body_json", request_body_json, &body_json_sig},
        },
    .getset = {{"method", get_method, nullptr, "The HTTP method (\"GET\", \"POST\", ...)."}, {"path", get_path, nullptr,
                                                                                              "The request path, without the query."}, {"url", get_url, nullptr,
                                                                                                                                        "The request target as received (path and query)."}},
}};

}  // namespace

// Shared with Response.header, so both classes lower names by the same rule. It uses Python's own
// lower, which also handles letters outside ASCII. The std::string copy is needed because the
// UTF-8 text belongs to lowered, which is released on return. The caller must hold the interpreter
// lock.
std::string unicode_lower(PyObject* text) {
  py::Ref lowered = py::call_method(text, "lower");
  return std::string(py::utf8(lowered.get()));
}

// Takes the record by value and moves it into the new object, which then owns it.
py::Ref new_request_object(RequestRecord record) { return py::new_object<PyRequest>(PyRequest{std::move(record)}); }
PyTypeObject* request_type() { return py::type_object<PyRequest>(); }

}  // namespace vorka::api
