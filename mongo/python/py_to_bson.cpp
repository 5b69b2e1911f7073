// mongo/python/py_to_bson.cpp: the conversion rules.
#include "mongo/python/py_to_bson.hpp"

#include "core/py/convert.hpp"
#include "core/py/entry.hpp"
#include "mongo/bson/object_id.hpp"

#include <bson/bson.h>

#include <cmath>

namespace vorka::mongo {

namespace {

struct RecursionGuard {
  RecursionGuard() {
    if (Py_EnterRecursiveCall(" while converting a value to BSON")) throw py::PythonError{};
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

const py::Name name_timestamp{"timestamp"}, name_combine{"combine"};

void write_dict_entries(BsonWriter& w, PyObject* dict) {
  Py_ssize_t pos = 0;
  Py_ssize_t size = PyDict_Size(dict);
  Py_ssize_t seen = 0;
  PyObject *k = nullptr, *v = nullptr;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    if (++seen > size) throw Error(ErrorKind::runtime, "dictionary keys changed during iteration");
    py::Ref key = py::Ref::borrow(k), value = py::Ref::borrow(v);  // the value's code may drop them
    write_py_value(w, field_name(k), v);
    if (PyDict_Size(dict) != size) throw Error(ErrorKind::runtime, "dictionary changed size during iteration");
  }
}

void write_dict(BsonWriter& w, std::string_view key, PyObject* dict) {
  RecursionGuard guard;
  auto at = w.open(BsonType::document, key);
  write_dict_entries(w, dict);
  w.close(at);
}

void write_list(BsonWriter& w, std::string_view key, PyObject* list) {
  RecursionGuard guard;
  auto at = w.open(BsonType::array, key);
  char buf[24];
  // By index from the list's own storage; the list may change under a value's own code.
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    py::Ref item = py::Ref::borrow(PyList_GetItem(list, i));
    if (!item) throw py::PythonError{};
    write_py_value(w, index_key(static_cast<std::size_t>(i), buf), item.get());
  }
  w.close(at);
}

void write_bytes_like(BsonWriter& w, std::string_view key, PyObject* v) {
  py::Ref b = PyBytes_Check(v) ? py::Ref::borrow(v) : py::Ref::check(PyBytes_FromObject(v));
  char* p = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(b.get(), &p, &n) < 0) throw py::PythonError{};
  w.binary(key, 0, {p, static_cast<std::size_t>(n)});
}

// The instants a BSON date-time may hold and still be read back as a datetime.
constexpr std::int64_t first_readable_ms = -62'135'596'800'000;  // 0001-01-01T00:00:00Z
constexpr std::int64_t last_readable_ms = 253'402'300'799'999;   // 9999-12-31T23:59:59.999Z

// Milliseconds since the epoch, truncated toward zero. The whole seconds come from timestamp()
// (a float, exact to well under half a second in datetime's years) and the rest from the
// microsecond field: the float alone rounds 23:59:59.999999 of 9999-12-31 up into year 10000.
// An instant that could not be read back is refused here rather than written.
bool timestamp_ms(PyObject* value, std::int64_t& out) {
  PyObject* argv[] = {value};
  py::Ref ts = py::Ref::steal(PyObject_VectorcallMethod(name_timestamp.get(), argv, 1, nullptr));
  if (!ts) {
    PyErr_Clear();
    return false;
  }
  double seconds = PyFloat_AsDouble(ts.get());
  if (seconds == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  py::Ref micro = py::Ref::steal(PyObject_GetAttrString(value, "microsecond"));
  long us = micro ? PyLong_AsLong(micro.get()) : -1;
  if (us == -1 && PyErr_Occurred()) PyErr_Clear();
  double ms;
  if (us >= 0 && us < 1'000'000 && std::fabs(seconds) < 1e13) {
    auto whole = static_cast<std::int64_t>(std::llround(seconds - static_cast<double>(us) / 1e6));
    ms = static_cast<double>((whole * 1'000'000 + us) / 1000);
  } else {
    ms = std::trunc(seconds * 1000.0);
  }
  if (!(ms >= static_cast<double>(first_readable_ms) && ms <= static_cast<double>(last_readable_ms)))
    throw Error(ErrorKind::value, "datetime is outside the years 1 to 9999 in UTC: it could not be read back");
  out = static_cast<std::int64_t>(ms);
  return true;
}

// str(value) as UTF-8; false (no exception) when str() raises.
bool str_text(PyObject* value, py::Ref& holder, std::string_view& text) {
  holder = py::Ref::steal(PyObject_Str(value));
  if (!holder) {
    PyErr_Clear();
    return false;
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(holder.get(), &n);
  if (!p) {
    // Lone surrogates: through with surrogatepass, back with every bad sequence as U+FFFD.
    PyErr_Clear();
    py::Ref raw = py::Ref::check(PyUnicode_AsEncodedString(holder.get(), "utf-8", "surrogatepass"));
    char* rp = nullptr;
    Py_ssize_t rn = 0;
    if (PyBytes_AsStringAndSize(raw.get(), &rp, &rn) < 0) throw py::PythonError{};
    holder = py::Ref::check(PyUnicode_DecodeUTF8(rp, rn, "replace"));
    p = PyUnicode_AsUTF8AndSize(holder.get(), &n);
    if (!p) throw py::PythonError{};
  }
  text = {p, static_cast<std::size_t>(n)};
  return true;
}

// Rule 4: true when the type name decided the value.
bool write_by_type_name(BsonWriter& w, std::string_view key, PyObject* v) {
  py::Ref name = py::Ref::steal(PyType_GetName(Py_TYPE(v)));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(name.get(), &n);
  if (!p) {
    PyErr_Clear();
    return false;
  }
  std::string_view type_name(p, static_cast<std::size_t>(n));
  if (type_name == "date") {
    // A date is the local midnight that begins it.
    py::Ref datetime = py::Ref::check(PyImport_ImportModule("datetime"));
    py::Ref cls = datetime.attr("datetime");
    py::Ref time = datetime.attr("time").call();
    py::Ref midnight = py::call_method(cls.get(), name_combine, v, time.get());
    std::int64_t ms = 0;
    if (!timestamp_ms(midnight.get(), ms)) return false;
    w.date_time(key, ms);
    return true;
  }
  if (type_name == "datetime") {
    std::int64_t ms = 0;
    if (!timestamp_ms(v, ms)) return false;
    w.date_time(key, ms);
    return true;
  }
  if (type_name == "Decimal") {
    py::Ref holder;
    std::string_view text;
    if (!str_text(v, holder, text)) return false;
    std::string z(text);
    bson_decimal128_t d;
    if (z.find('\0') != std::string::npos || !bson_decimal128_from_string(z.c_str(), &d)) return false;
    unsigned char bytes[16];
    std::memcpy(bytes, &d.low, 8);
    std::memcpy(bytes + 8, &d.high, 8);
    w.decimal128(key, bytes);
    return true;
  }
  if (type_name == "ObjectId" || type_name == "PydanticObjectId") {
    py::Ref holder;
    std::string_view text;
    ObjectId id;
    if (!str_text(v, holder, text) || !object_id_from_hex(text, id)) return false;
    unsigned char bytes[12];
    std::memcpy(bytes, id.bytes.data(), 12);
    w.object_id(key, bytes);
    return true;
  }
  return false;
}

void write_str(BsonWriter& w, std::string_view key, PyObject* v) {
  py::Ref holder;
  std::string_view text;
  if (!str_text(v, holder, text))
    throw Error(ErrorKind::value, fill("Cannot convert Python type to BSON: {}", py::type_name(v)));
  w.string(key, text);
}

void write_slow(BsonWriter& w, std::string_view key, PyObject* v) {
  if (PyBytes_Check(v) || PyByteArray_Check(v) || PyObject_TypeCheck(v, &PyMemoryView_Type))
    return write_bytes_like(w, key, v);
  if (write_by_type_name(w, key, v)) return;
  long as_long = PyLong_AsLong(v);
  if (!(as_long == -1 && PyErr_Occurred())) return w.int64(key, as_long);
  PyErr_Clear();
  double as_double = PyFloat_AsDouble(v);
  if (!(as_double == -1.0 && PyErr_Occurred())) return w.double_(key, as_double);
  PyErr_Clear();
  if (PyUnicode_Check(v)) {
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(v, &n)) return w.string(key, {p, static_cast<std::size_t>(n)});
    PyErr_Clear();
  } else if (PyDict_Check(v)) {
    return write_dict(w, key, v);
  } else if (PyList_Check(v)) {
    return write_list(w, key, v);
  }
  write_str(w, key, v);
}

}  // namespace

void check_field_name(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) throw Error(ErrorKind::value, "Field name cannot contain null characters");
}

std::string_view field_name(PyObject* key) {
  if (!py::is_str(key)) py::conversion_error(key, "PyString");
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(key, &n);
  if (!p) {
    PyErr_Clear();
    py::conversion_error(key, "PyString");
  }
  std::string_view text(p, static_cast<std::size_t>(n));
  check_field_name(text);
  return text;
}

void write_py_value(BsonWriter& w, std::string_view key, PyObject* v) {
  PyTypeObject* t = Py_TYPE(v);
  if (v == Py_None) return w.null(key);
  if (t == &PyBool_Type) return w.boolean(key, v == Py_True);
  if (t == &PyUnicode_Type) {
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(v, &n)) return w.string(key, {p, static_cast<std::size_t>(n)});
    PyErr_Clear();
    return write_str(w, key, v);
  }
  if (t == &PyLong_Type) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (!overflow) {
      if (x == -1 && PyErr_Occurred()) throw py::PythonError{};
      return w.int64(key, x);
    }
    double d = PyLong_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return write_str(w, key, v);  // too large even for a double
    }
    return w.double_(key, d);
  }
  if (t == &PyFloat_Type) return w.double_(key, PyFloat_AsDouble(v));
  if (t == &PyDict_Type) return write_dict(w, key, v);
  if (t == &PyList_Type) return write_list(w, key, v);
  if (t == &PyBytes_Type) return write_bytes_like(w, key, v);
  write_slow(w, key, v);
}

BsonValue py_to_bson(PyObject* value) {
  BsonWriter w;
  write_py_value(w, "", value);
  std::string& b = w.bytes();
  // Element layout after the 4-byte prefix: type, "" and its NUL, payload.
  BsonValue out;
  out.type = static_cast<BsonType>(static_cast<unsigned char>(b[4]));
  out.payload = b.substr(6);
  return out;
}

std::string py_dict_to_bson_document(PyObject* dict) {
  RecursionGuard guard;
  BsonWriter w;
  write_dict_entries(w, dict);
  return std::move(w).finish();
}

}  // namespace vorka::mongo
