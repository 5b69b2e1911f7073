// tests/api/_vorka_api_test.cpp: a test-only module over the web API framework's native cores
// that Python cannot reach without a server: request extraction, parameter binding, response
// writing, the JSON reader and writer, the path router, and Request objects.
#include "tests/test_module.hpp"
#include "api/bind.hpp"
#include "api/python/classes.hpp"
#include "api/python/convert.hpp"
#include "api/python/types.hpp"
#include "api/python/validators.hpp"
#include "api/request.hpp"
#include "api/response.hpp"
#include "api/route_table.hpp"
#include "api/validation.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/py/module.hpp"

namespace {

using namespace vorka;
using namespace vorka::api;

// Parses the method name before any request work starts; text that names no method raises an error
// carrying that text, so callers can use the result unchecked.
api::HttpMethod method_arg(const std::string& text) {
  auto m = parse_http_method(text);
  if (!m) throw error(Errc::invalid_http_method, text);
  return *m;
}

// [(name, value)] of str or bytes values, kept alive by the caller's list.
std::vector<RawHeader> headers_arg(PyObject* list, std::vector<py::Ref>& keep) {
  // The result holds views, not copies, so it is usable only while the objects pushed to keep are
  // alive.
  std::vector<RawHeader> out;
  for (auto& pair : py::extract<std::vector<py::Ref>>(list)) {
    auto items = py::extract<std::vector<py::Ref>>(pair.get());
    // The length is checked first because the loop below indexes exactly items 0 and 1.
    if (items.size() != 2) throw Error(ErrorKind::value, "a header is a (name, value) pair");
    std::string_view parts[2];
    for (int i = 0; i < 2; ++i) {
      PyObject* o = items[i].get();
      // Bytes are taken as they are, so a test can send a header that is not valid text; anything
      // else has to convert as a string.
      if (PyBytes_Check(o)) {
        char* p = nullptr;
        Py_ssize_t n = 0;
        PyBytes_AsStringAndSize(o, &p, &n);
        parts[i] = {p, static_cast<std::size_t>(n)};
      } else {
        parts[i] = py::extract<std::string_view>(o);
      }
      // The view in parts points into this object's own buffer, and items is destroyed at the end
      // of the iteration. Without the extra reference in keep, the view could outlive its object.
      keep.push_back(items[i]);
    }
    out.push_back({parts[0], parts[1]});
  }
  return out;
}

// Returns a view into the bytes object's buffer without copying, so o has to stay alive while the
// view is used. Because a length is requested, zero bytes inside the data are accepted and
// counted. Only bytes will do: a str goes to conversion_error.
std::string_view bytes_view(PyObject* o) {
  char* p = nullptr;
  Py_ssize_t n = 0;
  if (!PyBytes_Check(o)) py::conversion_error(o, "PyBytes");
  PyBytes_AsStringAndSize(o, &p, &n);
  return {p, static_cast<std::size_t>(n)};
}

// Builds a dict of plain strings. Each py::str temporary dies at the end of its statement, so the
// dict has to hold its own reference to the value.
py::Ref text_map(const TextMap& m) {
  py::Ref d = py::Ref::check(PyDict_New());
  for (const auto& [k, v] : m) py::py_set_item_str(d.get(), k.c_str(), py::str(v).get());
  return d;
}

// Differs from text_map in converting each value with api_value_to_py, so a test sees the value's
// converted type and not just its text.
py::Ref value_map(const ValueMap& m) {
  py::Ref d = py::Ref::check(PyDict_New());
  for (const auto& [k, v] : m) py::py_set_item_str(d.get(), k.c_str(), api_value_to_py(v).get());
  return d;
}

// Writes the same eight keys for every record, with None for an absent body, content type or form,
// so a test can index without checking. The record's path_params are not among them.
py::Ref record_dict(const RequestRecord& r) {
  py::Ref d = py::Ref::check(PyDict_New());
  py::py_set_item_str(d.get(), "method", py::str(method_name(r.method)).get());
  py::py_set_item_str(d.get(), "path", py::str(r.path).get());
  py::py_set_item_str(d.get(), "url", py::str(r.url).get());
  py::py_set_item_str(d.get(), "headers", text_map(r.headers).get());
  py::py_set_item_str(d.get(), "query_params", value_map(r.query_params).get());
  // The temporary Ref made in the conditional lives until the whole statement ends, which keeps
  // the raw pointer valid for the call. Saving that pointer in a variable first would leave it
  // dangling.
  py::py_set_item_str(d.get(), "body", r.body ? api_value_to_py(*r.body).get() : Py_None);
  py::py_set_item_str(d.get(), "content_type", r.content_type ? py::str(*r.content_type).get() : Py_None);
  if (!r.form_data) {
    py::py_set_item_str(d.get(), "form_data", Py_None);
  } else {
    py::Ref form = py::Ref::check(PyDict_New());
    py::py_set_item_str(form.get(), "fields", text_map(r.form_data->fields).get());
    py::Ref files = py::Ref::check(PyList_New(0));
    for (const auto& f : r.form_data->files) {
      py::Ref file = py::Ref::check(PyDict_New());
      py::py_set_item_str(file.get(), "field_name", py::str(f.field_name).get());
      py::py_set_item_str(file.get(), "filename", py::str(f.filename).get());
      py::py_set_item_str(file.get(), "content_type", py::str(f.content_type).get());
      // File content goes out as bytes because an upload need not be text, while the three names
      // beside it become str.
      py::py_set_item_str(file.get(), "data", py::bytes(f.data).get());
      // PyList_Append takes its own reference, so file can be released at the end of each
      // iteration.
      PyList_Append(files.get(), file.get());
    }
    py::py_set_item_str(form.get(), "files", files.get());
    py::py_set_item_str(d.get(), "form_data", form.get());
  }
  return d;
}

// Shared by the functions that show an HTTP answer. Headers become a list of pairs and not a dict,
// so their order stays visible to the test; the body stays bytes.
py::Ref http_response_tuple(const HttpResponse& r) {
  py::Ref headers = py::Ref::check(PyList_New(0));
  for (const auto& [k, v] : r.headers) {
    // PyTuple_Pack adds its own references, so the temporary strings may die with this statement.
    py::Ref pair = py::Ref::check(PyTuple_Pack(2, py::str(k).get(), py::str(v).get()));
    PyList_Append(headers.get(), pair.get());
  }
  return py::Ref::check(PyTuple_Pack(3, py::integer(r.status).get(), headers.get(), py::bytes(r.body).get()));
}

// Cuts the query off: "/a?x=1" gives "/a". Without a '?', find returns npos and substr keeps the
// whole string.
std::string path_of(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

// A str, or bytes for a target that is not UTF-8.
std::string text_or_bytes(PyObject* o) {
  // The bytes are copied into the string unchanged, so the result does not depend on o staying
  // alive.
  if (PyBytes_Check(o)) return std::string(bytes_view(o));
  return py::extract<std::string>(o);
}

// Runs extraction; the record, or the error's HTTP response.
std::variant<RequestRecord, ApiError> extract(const py::Args& a, HttpMethod method, std::vector<py::Ref>& keep) {
  // The full target and its path part are passed separately: for "/a?x=1" the path is "/a" and the
  // url stays "/a?x=1". The header views rely on keep, which belongs to the caller and so outlasts
  // the extraction.
  auto url = text_or_bytes(a.get("url"));
  auto headers = headers_arg(a.get("headers"), keep);
  return extract_request(headers, path_of(url), url, method, bytes_view(a.get("body")));
}

const py::Signature request_sig{"request(method, url, headers, body)",
                                "{'record': dict} or {'response': (status, headers, body)} of the 400 answer."};
// A refused request is an ordinary result here, returned under "response", so tests can compare
// the whole answer. An unknown method raises instead, because method_arg runs before the
// extraction.
PyObject* request(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = request_sig.parse(args, n, kw);
    HttpMethod method = method_arg(a.extract<std::string>("method"));
    std::vector<py::Ref> keep;
    auto out = extract(a, method, keep);
    py::Ref d = py::Ref::check(PyDict_New());
    if (auto* record = std::get_if<RequestRecord>(&out)) {
      py::py_set_item_str(d.get(), "record", record_dict(*record).get());
    } else {
      // The variant has only two alternatives, so a record that is not there means std::get finds
      // the error. The request's own method goes into the response builder, as it does in bind.
      auto response = build_http_response(error_response(std::get<ApiError>(out)), method);
      py::py_set_item_str(d.get(), "response", http_response_tuple(response).get());
    }
    return d;
  });
}

const py::Signature make_request_sig{"make_request(method, url, headers, body, path_params=None)",
                                     "A Request object over the extracted record."};
// Where request returns a refusal as data, this raises ValueError with the error's text, since
// there is no record to wrap in an object.
PyObject* make_request(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = make_request_sig.parse(args, n, kw);
    HttpMethod method = method_arg(a.extract<std::string>("method"));
    std::vector<py::Ref> keep;
    auto out = extract(a, method, keep);
    if (auto* e = std::get_if<ApiError>(&out)) throw Error(ErrorKind::value, e->display());
    // Moves the record out of the variant; out must not be read after this.
    auto record = std::get<RequestRecord>(std::move(out));
    if (auto params = a.extract_optional<py::Dict>("path_params")) {
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      // PyDict_Next lends k and v without adding references and needs the dict to keep its size
      // during the loop. Both are copied into strings at once, and a name already in path_params
      // is overwritten.
      while (PyDict_Next(params->get(), &pos, &k, &v))
        record.path_params[py::extract<std::string>(k)] = py::extract<std::string>(v);
    }
    return new_request_object(std::move(record));
  });
}

const py::Signature bind_sig{"bind(pattern, validator_dict, method, url, headers, body)",
                             "Matches one route and binds: {'values': ...}, {'failures': [...]}, or {'response': ...}."};
// Runs one request through insertion, extraction, matching and binding in that order, stopping at
// the first stage that refuses. When binding fails, the dict holds both "failures" and "response";
// the other outcomes set a single key.
PyObject* bind(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = bind_sig.parse(args, n, kw);
    auto pattern = a.extract<std::string>("pattern");
    py::Dict validator_dict = a.extract<py::Dict>("validator_dict");
    HttpMethod method = method_arg(a.extract<std::string>("method"));
    RouteTable table;
    // A refused pattern is a mistake in the test's setup, so it raises, while a refused request
    // further down is returned as data.
    if (auto refused = table.insert(method, pattern, nullptr, parse_route_validator(validator_dict.get()), {}))
      throw Error(ErrorKind::value, refused->display());
    std::vector<py::Ref> keep;
    auto out = extract(a, method, keep);
    py::Ref d = py::Ref::check(PyDict_New());
    if (auto* e = std::get_if<ApiError>(&out)) {
      py::py_set_item_str(d.get(), "response", http_response_tuple(build_http_response(error_response(*e), method)).get());
      return d;
    }
    // This is a reference into out, not a copy, so the path parameters set below land in the
    // record that out owns.
    auto& record = std::get<RequestRecord>(out);
    auto match = table.match(method, record.path);
    if (!match) {
      // None under "response" marks that no route matched, which differs from the tuple given for
      // a failed extraction.
      py::py_set_item_str(d.get(), "response", py::none().get());
      return d;
    }
    // Path parameters come from the match and not from the extraction, so they have to be stored
    // before bind_parameters reads the record.
    record.path_params = match->params;
    auto bound = bind_parameters(*match->route, record);
    if (auto* failures = std::get_if<FailureList>(&bound)) {
      py::Ref list = py::Ref::check(PyList_New(0));
      for (const auto& f : *failures) {
        // Each row is (location, field_path, message, type), in the order the binder reported the
        // failures.
        py::Ref row = py::Ref::check(PyTuple_Pack(4, py::str(f.location).get(), py::str(f.field_path).get(),
                                                   py::str(f.message).get(), py::str(f.type).get()));
        PyList_Append(list.get(), row.get());
      }
      py::py_set_item_str(d.get(), "failures", list.get());
      // The same list also goes through error_response, so a test can check the rows and the
      // client's answer from one call.
      auto response = build_http_response(error_response(ApiError(*failures)), method);
      py::py_set_item_str(d.get(), "response", http_response_tuple(response).get());
      return d;
    }
    auto& values = std::get<RequestValues>(bound);
    py::Ref v = py::Ref::check(PyDict_New());
    py::py_set_item_str(v.get(), "path", value_map(values.path_values).get());
    py::py_set_item_str(v.get(), "query", value_map(values.query_values).get());
    py::py_set_item_str(v.get(), "header", value_map(values.header_values).get());
    py::py_set_item_str(v.get(), "body", values.body ? api_value_to_py(*values.body).get() : Py_None);
    py::py_set_item_str(d.get(), "values", v.get());
    return d;
  });
}

const py::Signature respond_sig{"respond(status, headers, body=None, text=None, method='GET')",
                                "build_http_response of a handler response: (status, headers, body)."};
PyObject* respond(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = respond_sig.parse(args, n, kw);
    HandlerResponse r;
    r.status = a.extract<std::uint16_t>("status");
    auto headers = py::extract<std::vector<py::Ref>>(a.get("headers"));
    for (auto& pair : headers) {
      auto items = py::extract<std::vector<std::string>>(pair.get());
      // The last value wins for a repeated name: ("a", "1") then ("a", "2") leaves "2". A pair
      // with fewer than two items throws from at(), and further items are ignored.
      r.headers.insert_or_assign(items.at(0), items.at(1));
    }
    // A null pointer means there is no argument to convert. An explicit None is a real object, so
    // it is converted like any other value.
    if (PyObject* body = a.get("body")) r.body = py_to_api_value(body);
    // Runs after the body is set, so text replaces body when both are given.
    if (auto text = a.extract_optional<std::string>("text")) r.body = *text;
    HttpMethod method = method_arg(a.extract_or<std::string>("method", "GET"));
    return http_response_tuple(build_http_response(std::move(r), method));
  });
}

const py::Signature error_sig{"error(kind, text='')", "The HTTP response of an ApiError of the kind's number."};
PyObject* error_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = error_sig.parse(args, n, kw);
    auto kind = static_cast<ApiErrorKind>(a.extract<std::uint8_t>("kind"));
    auto text = a.extract_or<std::string>("text", "");
    // The validation kind is built from a failure list and not from a text, so one fixed failure
    // stands in and the text argument has no effect for it.
    ApiError e = kind == ApiErrorKind::validation ? ApiError(FailureList{{"body", "", "x", "type_error"}})
                                                  : ApiError(kind, text);
    return http_response_tuple(build_http_response(error_response(e), HttpMethod::get));
  });
}

const py::Signature parse_json_sig{"parse_json(data)", "The strict reader: a Python value, or ValueError."};
PyObject* parse_json(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = parse_json_sig.parse(args, n, kw);
    // The view is taken while the lock is held. Bytes objects are immutable and the caller holds
    // the argument for the whole call, so the parser can read the buffer after the lock is
    // released.
    std::string_view data = bytes_view(a.get("data"));
    ApiValue value;
    {
      // The block ends before api_value_to_py, which creates Python objects and needs the lock. If
      // the parser throws, unwinding leaves this scope before py::entry handles the exception.
      py::NoGil unlocked;
      value = parse_json_api_value(data);
    }
    return api_value_to_py(value);
  });
}

const py::Signature json_text_sig{"json_text(value)", "api_value_to_json_text of a Python value."};
PyObject* json_text(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = json_text_sig.parse(args, n, kw);
    // The value is first turned into an ApiValue and only then written, so the text shows the
    // effect of both conversions.
    return py::str(api_value_to_json_text(py_to_api_value(a.get("value"))));
  });
}

const py::Signature pairs_json_text_sig{"pairs_json_text(pairs)", "JSON text of an object given as (key, value) pairs."};
// Takes pairs because a Python dict cannot hold a key twice. With [("a", 1), ("a", 2)] both
// entries reach ApiValue::object in the given order, which json_text cannot arrange.
PyObject* pairs_json_text(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = pairs_json_text_sig.parse(args, n, kw);
    ApiObject object;
    for (auto& pair : py::extract<std::vector<py::Ref>>(a.get("pairs"))) {
      auto items = py::extract<std::vector<py::Ref>>(pair.get());
      // Only the first two items are used; at() throws if a pair is shorter.
      object.emplace_back(py::extract<std::string>(items.at(0).get()), py_to_api_value(items.at(1).get()));
    }
    return py::str(api_value_to_json_text(ApiValue::object(std::move(object))));
  });
}

const py::Signature route_sig{"route(patterns, path)",
                              "Inserts the patterns into one router: (refusals, (index, params) or None)."};
PyObject* route(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = route_sig.parse(args, n, kw);
    auto patterns = a.extract<std::vector<std::string>>("patterns");
    auto path = a.extract<std::string>("path");
    PathRouter router;
    py::Ref refusals = py::Ref::check(PyList_New(0));
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      // Each pattern is stored with its own index as the value, so a match tells which pattern
      // won. For patterns "/a" and "/b", the path "/b" finds "1".
      auto refused = router.insert(patterns[i], std::to_string(i));
      // One entry per pattern, None when accepted, keeps refusals[i] in line with patterns[i]. A
      // refusal does not stop the later insertions.
      PyList_Append(refusals.get(), refused ? py::str(*refused).get() : Py_None);
    }
    auto m = router.match(path);
    if (!m) return py::Ref::check(PyTuple_Pack(2, refusals.get(), Py_None));
    py::Ref params = py::Ref::check(PyDict_New());
    // The std::string temporary supplies a zero-terminated key and lives until the call returns.
    for (const auto& [name, value] : m->params)
      py::py_set_item_str(params.get(), std::string(name).c_str(), py::str(value).get());
    // Turns the stored index text back into a number, so "1" becomes 1.
    py::Ref found = py::Ref::check(PyTuple_Pack(2, py::integer(std::stoll(*m->value)).get(), params.get()));
    return py::Ref::check(PyTuple_Pack(2, refusals.get(), found.get()));
  });
}

const py::Signature parse_body_sig{
    "parse_body(body, description=None)",
    "A JSON request body through extraction, optional validation against a JSON-Schema-style description, "
    "and conversion to Python; ValueError on a 400 or 422."};
// Covers the native path from body bytes to Python value in one call. The parsing and validation
// run without the lock; what reads or creates Python objects stays outside that block.
PyObject* parse_body(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = parse_body_sig.parse(args, n, kw);
    std::string_view body = bytes_view(a.get("body"));
    auto description = a.extract_optional<py::Dict>("description");
    std::optional<schema::TypeDescriptor> type;
    // The description is a Python dict, so it is converted here, before the lock is released.
    if (description) type = json_schema_to_type_descriptor(description->get());
    static const RawHeader headers[] = {{"content-type", "application/json"}};
    std::variant<RequestRecord, ApiError> out;
    FailureList failures;
    {
      py::NoGil unlocked;
      out = extract_request(headers, "/", "/", HttpMethod::post, body);
      // Validation needs a successful extraction, a description and a body. A request without a
      // body therefore skips it, even when a description was given.
      if (auto* record = std::get_if<RequestRecord>(&out); record && type && record->body)
        validate_with_schema(*record->body, *type, "body", "", failures);
    }
    // An extraction error is reported ahead of validation failures. Past these two checks out must
    // hold a record, so the std::get below cannot throw.
    if (auto* e = std::get_if<ApiError>(&out)) throw Error(ErrorKind::value, e->display());
    if (!failures.empty()) throw Error(ErrorKind::value, ApiError(std::move(failures)).display());
    const auto& record = std::get<RequestRecord>(out);
    return record.body ? api_value_to_py(*record.body) : py::none();
  });
}

// The first column is the name Python sees, so error_fn is called as error. The module init loops
// over this table, so a new function needs a row here to be reachable.
const py::FunctionDef defs[] = {
    {"request", request, &request_sig},
    {"make_request", make_request, &make_request_sig},
    {"bind", bind, &bind_sig},
    {"respond", respond, &respond_sig},
    {"error", error_fn, &error_sig},
    {"parse_json", parse_json, &parse_json_sig},
    {"json_text", json_text, &json_text_sig},
    {"pairs_json_text", pairs_json_text, &pairs_json_text_sig},
    {"route", route, &route_sig},
    {"parse_body", parse_body, &parse_body_sig},
};

// The method table is left null because the init function adds the functions itself. The
// definition is static because the interpreter keeps a pointer to it for the module's lifetime.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_vorka_api_test", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

VORKA_TEST_MODULE_INIT(_vorka_api_test) {
  return py::entry([&] {
    // Each step below either succeeds or throws. Until the return, m owns the module, so a failure
    // part way releases it.
    py::Ref m = py::Ref::check(PyModule_Create2(&module_def, 3));
    for (const auto& def : defs) py::module_add(m.get(), def.name, py::function(m.get(), def));
    py::module_add(m.get(), "Request", request_type());
    return m;
  });
}
