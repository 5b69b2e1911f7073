// fetch/python/response.cpp: HttpResponse, the read-only view of one received response.
#include "core/json/errors.hpp"
#include "core/json/utf8.hpp"
#include "core/py/cls.hpp"
#include "core/py/convert.hpp"
#include "core/py/long_work.hpp"
#include "core/py_json.hpp"
#include "fetch/python/classes.hpp"
#include "fetch/url.hpp"
#include "core/text/unicode.hpp"

namespace vorka::fetch {
namespace {

// The same depth as core/json's own readers give to documents from outside peers.
constexpr std::size_t json_depth = 127;
// Counts bytes of the converted UTF-8 text that raise_for_status quotes, not characters. The "..."
// comes on top, so the quoted part is at most 203 bytes.
constexpr std::size_t preview_bytes = 200;

// Bodies past this are copied into their bytes object without the interpreter lock.
constexpr std::size_t unlocked_copy_bytes = 16u << 20;

// Gives a reference into the Python object, not a copy, so it holds only while self is alive. It
// is const because the methods and getters below all read the same stored value.
const PyHttpResponse& value(PyObject* self) { return py::unwrap<PyHttpResponse>(self); }

// Views the bytes object's own buffer without copying, so the view must not outlive r.body.
// Because the size is asked for as well, a body holding NUL bytes is accepted and seen in full.
std::string_view body_of(const PyHttpResponse& r) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(r.body.get(), &data, &size) < 0) throw py::PythonError{};
  return {data, static_cast<std::size_t>(size)};
}

// Both ends are inclusive.
bool status_in(PyObject* self, unsigned lo, unsigned hi) {
  unsigned s = value(self).status;
  return s >= lo && s <= hi;
}

// The method name in the signature comes from #fn, so the C++ function must be named exactly as
// Python sees it. The fn##_sig object it defines is the one response_spec lists beside the
// function.
#define VORKA_STATUS_TEST(fn, lo, hi, doc)                                                   \
  const py::Signature fn##_sig{#fn "($self)", doc, "HttpResponse"};                         \
  PyObject* fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {          \
    return py::entry([&] {                                                                   \
      fn##_sig.parse(args, n, kw);                                                           \
      return py::boolean(status_in(self, lo, hi));                                           \
    });                                                                                      \
  }
// The three ranges leave gaps: a 204 is a success, while a 304 answers False to all three tests.
VORKA_STATUS_TEST(is_success, 200, 299, "Check if response is successful (2xx)")
VORKA_STATUS_TEST(is_client_error, 400, 499, "Check if response is client error (4xx)")
VORKA_STATUS_TEST(is_server_error, 500, 599, "Check if response is server error (5xx)")
#undef VORKA_STATUS_TEST

const py::Signature text_sig{"text($self)", "Get body as text (UTF-8)", "HttpResponse"};
// Decodes strictly: a body that is valid UTF-8 becomes a str, and anything else raises
// UnicodeDecodeError with the faulty range instead of replacing characters. raise_for_status, by
// contrast, converts lossily.
PyObject* text(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&]() -> py::Ref {
    text_sig.parse(args, n, kw);
    auto body = body_of(value(self));
    if (json::is_valid_utf8(body)) return py::str(body);
    std::size_t start = 0, end = 0;
    std::string reason = utf8_fault_text(body, start, end);
    // Builds the exception from its five arguments: encoding, object, start, end and reason. The
    // lengths and positions travel as varargs, which convert nothing by themselves, so each must
    // be cast to the Py_ssize_t that "#" and "n" read. "y#" copies the body into a bytes object
    // for the exception.
    py::Ref error = py::Ref::check(PyObject_CallFunction(PyExc_UnicodeDecodeError, "sy#nns", "utf-8", body.data(),
                                                         static_cast<Py_ssize_t>(body.size()),
                                                         static_cast<Py_ssize_t>(start),
                                                         static_cast<Py_ssize_t>(end), reason.c_str()));
    // The error has to be set before the throw: PythonError{} carries no details, they live in the
    // interpreter's error state.
    PyErr_SetObject(PyExc_UnicodeDecodeError, error.get());
    throw py::PythonError{};
  });
}

const py::Signature json_sig{"json($self)", "Get body as JSON (converted by the native JSON library)", "HttpResponse"};
// Parses the stored body again on every call and caches nothing.
PyObject* json_fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&]() -> py::Ref {
    json_sig.parse(args, n, kw);
    try {
      // The description and its place, no excerpt frame: that would echo the peer's body.
      return py_json::parse_to_python(body_of(value(self)), {.max_depth = json_depth, .excerpt = false});
    } catch (const json::JsonError& e) {
      // Only parser failures are reworded as a value error here; other exceptions pass through
      // this handler unchanged.
      throw Error(ErrorKind::value, "JSON decode error: " + e.message());
    }
  });
}

const py::Signature bytes_sig{"bytes($self)", "Get body as bytes", "HttpResponse"};
PyObject* bytes_fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    bytes_sig.parse(args, n, kw);
    return value(self).body;  // immutable: the one object serves every call
  });
}

const py::Signature content_length_sig{"content_length($self)", "Get content length", "HttpResponse"};
// Measures the body actually held and does not consult the Content-Length header. A response to
// HEAD may announce 5000 bytes there and still give 0 here.
PyObject* content_length(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    content_length_sig.parse(args, n, kw);
    return py::unsigned_integer(body_of(value(self)).size());
  });
}

// The caller must pass the name already lower-cased, since the stored names are lower-case. An
// absent header gives None, not an empty str.
py::Ref lookup(PyObject* self, std::string_view lower) {
  auto text = header_value(value(self).headers, lower);
  return text ? py::str(*text) : py::none();
}

// The name argument lower-cased as Unicode lower-cases it.
std::string lower_name(const py::Args& a) {
  // The extracted text is dropped: the call is there to check the argument's type. Without it,
  // another object that has a lower() method, such as bytes, would get as far as the call below.
  a.extract<std::string_view>("name");
  py::Ref lower = py::call_method(a.get("name"), "lower");
  // Copied into a string because utf8() gives a view of text owned by `lower`, which is released
  // on return.
  return std::string(py::utf8(lower.get()));
}

// A repeated header's values joined with ", " (Set-Cookie: the first value).
const py::Signature header_sig{"header($self, name)",
                               "Get a header value (case-insensitive)\n\n"
                               "Args:\n"
                               "    name: the header's name.\n\n"
                               "Returns:\n"
                               "    Its value, or None when absent.",
                               "HttpResponse"};
PyObject* header(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = header_sig.parse(args, n, kw);
    return lookup(self, lower_name(a));
  });
}

const py::Signature header_list_sig{"header_list($self, name)",
                                    "Get every value of a header (case-insensitive) as a list, in the order "
                                    "received; empty when absent\n\n"
                                    "Args:\n"
                                    "    name: the header's name.",
                                    "HttpResponse"};
// Reads the raw entries rather than header_value, so nothing is joined or left out: two Set-Cookie
// lines give a list of two, where header() gives just the first.
PyObject* header_list(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = header_list_sig.parse(args, n, kw);
    std::string lower = lower_name(a);
    py::Ref list = py::Ref::check(PyList_New(0));
    for (const auto& [name, v] : value(self).headers)
      if (name == lower && PyList_Append(list.get(), py::str(v).get()) < 0) throw py::PythonError{};
    return list;
  });
}

const py::Signature content_type_sig{"content_type($self)", "Get content type", "HttpResponse"};
// Gives the whole header value, parameters such as charset included.
PyObject* content_type(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    content_type_sig.parse(args, n, kw);
    return lookup(self, "content-type");
  });
}

const py::Signature raise_sig{"raise_for_status($self)",
                              "Raise an exception if the response status indicates an error.\n"
                              "Like the method of the same name in the well-known Python HTTP clients.",
                              "HttpResponse"};
PyObject* raise_for_status(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    raise_sig.parse(args, n, kw);
    const auto& r = value(self);
    // Statuses outside 400 to 599 return None, so an unfollowed 302 does not raise.
    if (r.status < 400 || r.status > 599) return py::none();
    std::string text;
    // Converted before it is cut, so a binary body still gives valid text for the message and the
    // limit applies to the converted length.
    json::append_utf8_lossy(text, body_of(r));
    // Text of exactly 200 bytes stays whole. With 201 bytes ending in a two-byte character, a cut
    // at 200 would split it, so the text shrinks to 199 bytes before the dots are added.
    if (text.size() > preview_bytes) {
      text.resize(char_boundary_at_or_before(text, preview_bytes));  // whole characters
      text += "...";
    }
    // The URL as error texts show it: a key in its query must not reach a log.
    throw Error(ErrorKind::runtime, fill("HTTP {} error for url {}: {}", r.status, mask_url(r.url), text));
  });
}

PyObject* get_status_code(PyObject* self, void*) {
  return py::entry([&] { return py::integer(value(self).status); });
}
PyObject* get_latency_ms(PyObject* self, void*) {
  return py::entry([&] { return py::unsigned_integer(value(self).latency_ms); });
}
PyObject* get_url(PyObject* self, void*) {
  return py::entry([&] { return py::str(value(self).url); });
}
// Builds a new dict on each access, so a caller changing it leaves the response as it was. It goes
// through joined_headers because setting the raw entries one by one would let the last value of a
// repeated name replace the earlier ones.
PyObject* get_headers(PyObject* self, void*) {
  return py::entry([&] {
    py::Ref dict = py::Ref::check(PyDict_New());
    for (const auto& [name, v] : joined_headers(value(self).headers)) {
      py::Ref text = py::str(v);
      // The dict takes its own reference to the value, so `text` may release its own at the end of
      // each pass.
      if (PyDict_SetItemString(dict.get(), name.c_str(), text.get()) < 0) throw py::PythonError{};
    }
    return dict;
  });
}

// Shows the body's size but neither its content nor the URL, for example <HttpResponse status=200
// latency=35ms size=1024>.
PyObject* repr(PyObject* self) {
  return py::entry([&] {
    const auto& r = value(self);
    return py::str(fill("<HttpResponse status={} latency={}ms size={}>", r.status, r.latency_ms, body_of(r).size()));
  });
}

const py::ClassSpec<PyHttpResponse> response_spec{{
    .name = "HttpResponse",
    .doc = "Python HttpResponse class",
    .methods =
        {
            {"is_success", is_success, &is_success_sig},
            {"is_client_error", is_client_error, &is_client_error_sig},
            {"is_server_error", is_server_error, &is_server_error_sig},
            {"text", text, &text_sig},
            {"json", json_fn, &json_sig},
            {"bytes", bytes_fn, &bytes_sig},
            {"content_length", content_length, &content_length_sig},
            {"header", header, &header_sig},
            {"header_list", header_list, &header_list_sig},
            {"content_type", content_type, &content_type_sig},
            {"raise_for_status", raise_for_status, &raise_sig},
        },
    .getset =
        {
            {"status_code", get_status_code, nullptr, "The HTTP status code."},
            {"latency_ms", get_latency_ms, nullptr, "How long the exchange took, in milliseconds."},
            {"url", get_url, nullptr, "The final URL (after redirects)."},
            {"headers", get_headers, nullptr, "Get response headers as a dict"},  // each name as header() gives it
        },
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(repr)}},
}};

}  // namespace

// Consumes the response: allocates the bytes object, drains the body into it, then moves the
// remaining fields over and wraps them in a Python object.
py::Ref new_http_response(FetchResponse&& response) {
  PyHttpResponse r;
  r.url = std::move(response.url);
  std::size_t size = response.body.size();
  // A null source allocates the buffer without filling it, so the drain below must write all
  // `size` bytes before anyone reads the object. The result is taken with steal and tested by hand
  // so that a memory failure can be told from other errors.
  r.body = py::Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  if (!r.body) {
    // Other errors, such as the OverflowError for a size beyond what bytes can hold, go on to the
    // caller as Python set them.
    if (!PyErr_ExceptionMatches(PyExc_MemoryError)) throw py::PythonError{};
    // Python's own MemoryError says nothing: ours says what ran out, read once the body went.
    PyErr_Clear();
    response.body = Body{};
    py::set_memory_error();
    throw py::PythonError{};
  }
  // The pointer is fetched while the lock is still held, since the unlocked copy must make no
  // Python calls. A body of exactly 16 MiB (16,777,216 bytes) is still copied under the lock; one
  // byte more takes the unlocked path.
  char* out = PyBytes_AsString(r.body.get());
  // The new object is ours alone until it is returned: filled without the lock when large.
  if (size > unlocked_copy_bytes) py::long_work([&] { response.body.drain_into(out); });
  else response.body.drain_into(out);
  // Kept as the raw list with repeated names, which header_list needs; joining is left to the
  // readers.
  r.headers = std::move(response.headers);
  r.latency_ms = response.latency_ms;
  r.status = response.status;
  return py::new_object<PyHttpResponse>(std::move(r));
}

}  // namespace vorka::fetch
