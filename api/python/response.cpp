// api/python/response.cpp: the Response class, a builder of one handler response.
#include "api/python/classes.hpp"
#include "api/python/convert.hpp"
#include "core/py/convert.hpp"

namespace vorka::api {
namespace {

// A missing status_code gives 200, and one that is given must fit in 16 bits. The instance is made
// from the type passed in, so a Python subclass gets an object of its own class.
PyObject* response_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    static const py::Signature sig{"__new__(status_code=200)", "", "Response"};
    auto status = sig.parse_tuple(args, kwargs).extract_or<std::uint16_t>("status_code", 200);
    PyResponse r;
    r.response.status = status;
    return py::make_instance<PyResponse>(type, std::move(r));
  });
}

const py::Signature json_sig{"json(body)",
                             "A JSON response (content-type application/json), status 200.\n\n"
                             "Args:\n"
                             "    body: the value sent as JSON.\n\n"
                             "Returns:\n"
                             "    A new Response.",
                             "Response"};
// A static method, so the first parameter is unused and the result is a plain Response, made by
// new_object without a type argument. The status is not set here but left at the record's default.
PyObject* response_json(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = json_sig.parse(args, n, kw);
    // The body is converted before the response is built, so a value that cannot be converted
    // fails first.
    ApiValue body = py_to_api_value(a.get("body"));
    PyResponse r;
    // The key must be lower case, because header() lowers its name before storing it. That way
    // header("Content-Type", "text/csv") replaces this entry instead of adding a second one.
    r.response.headers.emplace("content-type", "application/json");
    r.response.body = std::move(body);
    return py::new_object<PyResponse>(std::move(r));
  });
}

const py::Signature text_sig{"text(body)",
                             "A text response (content-type text/plain; charset=utf-8), status 200.\n\n"
                             "Args:\n"
                             "    body: the text sent.\n\n"
                             "Returns:\n"
                             "    A new Response.",
                             "Response"};
// Built the same way as json, but the argument has to extract as a string, which is moved into the
// same body field.
PyObject* response_text(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto body = text_sig.parse(args, n, kw).extract<std::string>("body");
    PyResponse r;
    r.response.headers.emplace("content-type", "text/plain; charset=utf-8");
    r.response.body = std::move(body);
    return py::new_object<PyResponse>(std::move(r));
  });
}

const py::Signature status_sig{"status($self, code)",
                               "Set the status code.\n\n"
                               "Args:\n"
                               "    code: the HTTP status code.",
                               "Response"};
// Changes the response in place and returns None, so calls cannot be chained: the result of
// Response.json(x).status(201) is None, not the response.
PyObject* response_status(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto code = status_sig.parse(args, n, kw).extract<std::uint16_t>("code");
    // The code has been extracted by now, so a bad argument leaves the old status in place. The
    // mutable borrow is a temporary and ends with this statement.
    py::borrow_mut<PyResponse>(self)->response.status = code;
    return py::none();
  });
}

const py::Signature header_sig{"header($self, name, value)",
                               "Set a header, replacing one of the same name.\n\n"
                               "Args:\n"
                               "    name: the header's name.\n"
                               "    value: its value.",
                               "Response"};
PyObject* response_header(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = header_sig.parse(args, n, kw);
    // Called only for its check, as in Request.header: the name must read as text before it is
    // lowered.
    a.extract<std::string_view>("name");
    auto value = a.extract<std::string>("value");
    // Lowering calls into Python, so it is done before the mutable borrow is taken; otherwise that
    // code could reach this response while it is borrowed.
    std::string name = unicode_lower(a.get("name"));
    py::borrow_mut<PyResponse>(self)->response.headers.insert_or_assign(std::move(name), std::move(value));
    return py::none();
  });
}

// Reads through py::borrow, since status() can change this field, whereas Request's getters use
// py::unwrap.
PyObject* get_status_code(PyObject* self, void*) {
  return py::entry([&] { return py::integer(py::borrow<PyResponse>(self)->response.status); });
}

// METH_STATIC on json and text goes with their signatures, which have no $self; the flag and the
// signature must change together.
const py::ClassSpec<PyResponse> response_spec{{
    .name = "Response",
    .doc = "Response(status_code=200)\n--\n\n"
        "Python response builder\n\n"
        "Args:\n"
        "    status_code: the HTTP status code.",
    .new_ = response_new,
    .methods =
        {
            {"json", response_json, &json_sig, METH_STATIC},
            {"text", response_text, &text_sig, METH_STATIC},
            {"status", response_status, &status_sig},
            {"header", response_header, &header_sig},
        },
    .getset = {{"status_code", get_status_code, nullptr, "The HTTP status code."}},
}};

}  // namespace

PyTypeObject* response_type() { return py::type_object<PyResponse>(); }

}  // namespace vorka::api
