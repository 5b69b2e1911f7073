// mongo/python/py_to_bson.cpp: the conversion rules, the one place a Python value becomes BSON.
#include "mongo/python/py_to_bson.hpp"

#include "core/py/convert.hpp"
#include "core/py/entry.hpp"
#include "mongo/bson/object_id.hpp"
#include "mongo/python/object_id_class.hpp"

#include <bson/bson.h>

#include <cmath>
#include <vector>

namespace vorka::mongo {

namespace {

struct RecursionGuard {
  RecursionGuard() {
    if (Py_EnterRecursiveCall(" while converting a value to BSON")) throw py::PythonError{};
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

// The keys above a value, innermost first: read only to name the field of a refused value.
struct Path {
  std::string_view key;
  const Path* up;
};

// " (field 'a.b.0')", or nothing for a value without a name.
std::string field_suffix(const Path& at) {
  std::vector<std::string_view> keys;
  for (const Path* p = &at; p; p = p->up)
    if (!p->key.empty()) keys.push_back(p->key);
  if (keys.empty()) return {};
  std::string path;
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    if (!path.empty()) path.push_back('.');
    path.append(*it);
  }
  return fill(" (field '{}')", path);
}

[[noreturn]] void refuse(ErrorKind kind, std::string_view what, const Path& at) {
  throw Error(kind, std::string(what) + field_suffix(at));
}

[[noreturn]] void refuse_type(PyObject* v, const Path& at) {
  refuse(ErrorKind::type, fill("Cannot convert Python type to BSON: {}", py::type_name(v)), at);
}

// The pending UnicodeEncodeError of a str with a lone surrogate, its reason naming the field.
[[noreturn]] void refuse_text(const Path& at) {
  std::string suffix = field_suffix(at);
  PyObject* exc = PyErr_GetRaisedException();
  if (exc && !suffix.empty() && PyErr_GivenExceptionMatches(exc, PyExc_UnicodeEncodeError)) {
    py::Ref reason = py::Ref::steal(PyObject_GetAttrString(exc, "reason"));
    py::Ref longer = reason && PyUnicode_Check(reason.get())
                         ? py::Ref::steal(PyUnicode_FromFormat("%U%s", reason.get(), suffix.c_str()))
                         : py::Ref{};
    if (!longer || PyObject_SetAttrString(exc, "reason", longer.get()) < 0) PyErr_Clear();
  }
  PyErr_SetRaisedException(exc);
  throw py::PythonError{};
}

const py::Name name_timestamp{"timestamp"}, name_combine{"combine"};

void write_value(BsonWriter& w, std::string_view key, PyObject* v, const Path& at);

void write_dict_entries(BsonWriter& w, PyObject* dict, const Path* up) {
  Py_ssize_t pos = 0;
  Py_ssize_t size = PyDict_Size(dict);
  Py_ssize_t seen = 0;
  PyObject *k = nullptr, *v = nullptr;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    if (++seen > size) throw Error(ErrorKind::runtime, "dictionary keys changed during iteration");
    py::Ref key = py::Ref::borrow(k), value = py::Ref::borrow(v);  // the value's code may drop them
    std::string_view name = field_name(k);
    write_value(w, name, v, Path{name, up});
    if (PyDict_Size(dict) != size) throw Error(ErrorKind::runtime, "dictionary changed size during iteration");
  }
}

void write_dict(BsonWriter& w, std::string_view key, PyObject* dict, const Path& at) {
  RecursionGuard guard;
  auto mark = w.open(BsonType::document, key);
  write_dict_entries(w, dict, &at);
  w.close(mark);
}

void write_list(BsonWriter& w, std::string_view key, PyObject* list, const Path& at) {
  RecursionGuard guard;
  auto mark = w.open(BsonType::array, key);
  char buf[24];
  // By index from the list's own storage; the list may change under a value's own code.
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    py::Ref item = py::Ref::borrow(PyList_GetItem(list, i));
    if (!item) throw py::PythonError{};
    std::string_view k = index_key(static_cast<std::size_t>(i), buf);
    write_value(w, k, item.get(), Path{k, &at});
  }
  w.close(mark);
}

// A tuple (by index) or a set or frozenset (in its iteration order): an array, as a list is.
void write_sequence(BsonWriter& w, std::string_view key, PyObject* seq, const Path& at) {
  RecursionGuard guard;
  auto mark = w.open(BsonType::array, key);
  char buf[24];
  if (PyTuple_Check(seq)) {
    for (Py_ssize_t i = 0; i < PyTuple_Size(seq); ++i) {
      py::Ref item = py::Ref::borrow(PyTuple_GetItem(seq, i));
      if (!item) throw py::PythonError{};
      std::string_view k = index_key(static_cast<std::size_t>(i), buf);
      write_value(w, k, item.get(), Path{k, &at});
    }
  } else {
    py::Ref it = py::Ref::check(PyObject_GetIter(seq));
    for (std::size_t i = 0;; ++i) {
      py::Ref item = py::Ref::steal(PyIter_Next(it.get()));
      if (!item) break;
      std::string_view k = index_key(i, buf);
      write_value(w, k, item.get(), Path{k, &at});
    }
    if (PyErr_Occurred()) throw py::PythonError{};  // the set changed size while walked
  }
  w.close(mark);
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

// Milliseconds since the epoch, floored (as pymongo writes them): a part below the millisecond
// is dropped on both sides of 1970, so an instant is never stored later than given. The whole
// seconds come from timestamp() (a float, exact to well under half a second in datetime's
// years) and the rest from the microsecond field: the float alone rounds 23:59:59.999999 of
// 9999-12-31 up into year 10000. An instant that could not be read back is refused here rather
// than written.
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
    const std::int64_t total_us = whole * 1'000'000 + us;
    ms = static_cast<double>(total_us / 1000 - (total_us % 1000 < 0 ? 1 : 0));
  } else {
    ms = std::floor(seconds * 1000.0);
  }
  if (!(ms >= static_cast<double>(first_readable_ms) && ms <= static_cast<double>(last_readable_ms)))
    throw Error(ErrorKind::value, "datetime is outside the years 1 to 9999 in UTC: it could not be read back");
  out = static_cast<std::int64_t>(ms);
  return true;
}

// str(value) as UTF-8; false (no exception) when str() raises or its text holds a lone surrogate.
bool str_text(PyObject* value, py::Ref& holder, std::string_view& text) {
  holder = py::Ref::steal(PyObject_Str(value));
  Py_ssize_t n = 0;
  const char* p = holder ? PyUnicode_AsUTF8AndSize(holder.get(), &n) : nullptr;
  if (!p) {
    PyErr_Clear();
    return false;
  }
  text = {p, static_cast<std::size_t>(n)};
  return true;
}

// A module attribute looked up once and kept for the process (like the reader's datetime).
PyObject* module_attr(PyObject*& slot, const char* module, const char* name) {
  if (!slot) slot = py::Ref::check(PyImport_ImportModule(module)).attr(name).release();
  return slot;
}

PyObject* re_pattern = nullptr;

// A compiled pattern: a BSON regex with an option letter per flag the server knows (a str
// pattern always carries re.UNICODE, so "u"; re.ASCII and the others have no letter).
void write_regex(BsonWriter& w, std::string_view key, PyObject* v, const Path& at) {
  py::Ref pattern = py::Ref::check(PyObject_GetAttrString(v, "pattern"));
  py::Ref flags_obj = py::Ref::check(PyObject_GetAttrString(v, "flags"));
  long flags = PyLong_AsLong(flags_obj.get());
  if (flags == -1 && PyErr_Occurred()) throw py::PythonError{};
  std::string payload;
  if (PyBytes_Check(pattern.get())) {
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(pattern.get(), &p, &n) < 0) throw py::PythonError{};
    py::Ref::check(PyUnicode_DecodeUTF8(p, n, nullptr));  // the server takes UTF-8 only
    payload.assign(p, static_cast<std::size_t>(n));
  } else {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(pattern.get(), &n);
    if (!p) refuse_text(at);
    payload.assign(p, static_cast<std::size_t>(n));
  }
  if (payload.find('\0') != std::string::npos) refuse(ErrorKind::value, "Regex pattern cannot contain null characters", at);
  payload.push_back('\0');
  // re's flag bits and their option letters, in the alphabetical order BSON wants.
  constexpr std::pair<long, char> options[] = {{2, 'i'}, {4, 'l'}, {8, 'm'}, {16, 's'}, {32, 'u'}, {64, 'x'}};
  for (auto [bit, letter] : options)
    if (flags & bit) payload.push_back(letter);
  payload.push_back('\0');
  w.raw(key, BsonType::regex, payload);
}

// A date is the UTC midnight that begins it, whatever the host's zone.
bool write_date(BsonWriter& w, std::string_view key, PyObject* v) {
  py::Ref datetime = py::Ref::check(PyImport_ImportModule("datetime"));
  py::Ref cls = datetime.attr("datetime");
  py::Ref utc = datetime.attr("timezone").attr("utc");
  py::Ref zero = py::integer(0);
  py::Ref time = datetime.attr("time").call(zero.get(), zero.get(), zero.get(), zero.get(), utc.get());
  py::Ref midnight = py::call_method(cls.get(), name_combine, v, time.get());
  std::int64_t ms = 0;
  if (!timestamp_ms(midnight.get(), ms)) return false;
  w.date_time(key, ms);
  return true;
}

bool write_date_time(BsonWriter& w, std::string_view key, PyObject* v) {
  std::int64_t ms = 0;
  if (!timestamp_ms(v, ms)) return false;
  w.date_time(key, ms);
  return true;
}

// The parser refuses what decimal128 cannot hold exactly, where a float would round it.
bool write_decimal(BsonWriter& w, std::string_view key, PyObject* v, const Path& at) {
  py::Ref holder;
  std::string_view text;
  if (!str_text(v, holder, text)) return false;
  std::string z(text);
  bson_decimal128_t d;
  if (z.find('\0') != std::string::npos || !bson_decimal128_from_string(z.c_str(), &d))
    refuse(ErrorKind::value, "Decimal has no decimal128 form: more than 34 digits or an exponent out of range", at);
  unsigned char bytes[16];
  std::memcpy(bytes, &d.low, 8);
  std::memcpy(bytes + 8, &d.high, 8);
  w.decimal128(key, bytes);
  return true;
}

PyObject *decimal_cls = nullptr, *datetime_cls = nullptr, *date_cls = nullptr, *uuid_cls = nullptr;

bool is_instance(PyObject* v, PyObject*& slot, const char* module, const char* name) {
  int is = PyObject_IsInstance(v, module_attr(slot, module, name));
  if (is < 0) throw py::PythonError{};
  return is != 0;
}

// The type-name rules; true when one decided the value.
bool write_by_type_name(BsonWriter& w, std::string_view key, PyObject* v, const Path& at) {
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
  if (type_name == "date") return write_date(w, key, v);
  if (type_name == "datetime") return write_date_time(w, key, v);
  if (type_name == "Decimal") return write_decimal(w, key, v, at);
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
  if (type_name == "UUID") {
    // Stored as its text, as before.
    py::Ref holder;
    std::string_view text;
    if (!str_text(v, holder, text)) return false;
    w.string(key, text);
    return true;
  }
  if (type_name == "Pattern") {
    int is = PyObject_IsInstance(v, module_attr(re_pattern, "re", "Pattern"));
    if (is < 0) throw py::PythonError{};
    if (!is) return false;
    write_regex(w, key, v, at);
    return true;
  }
  return false;
}

void write_slow(BsonWriter& w, std::string_view key, PyObject* v, const Path& at) {
  if (PyBytes_Check(v) || PyByteArray_Check(v) || PyObject_TypeCheck(v, &PyMemoryView_Type))
    return write_bytes_like(w, key, v);
  if (write_by_type_name(w, key, v, at)) return;
  if (py::is_numpy_bool(v)) {
    int truth = PyObject_IsTrue(v);
    if (truth < 0) throw py::PythonError{};
    return w.boolean(key, truth != 0);
  }
  // An int subclass or an object with __index__ (numpy integers): that int. Nothing is taken
  // through __float__: an object of no named kind is refused, never stored as a rounded float.
  if (py::Ref exact = PyLong_Check(v) || PyIndex_Check(v) ? py::Ref::steal(PyNumber_Index(v)) : py::Ref{}) {
    int overflow = 0;
    long long as_long = PyLong_AsLongLongAndOverflow(exact.get(), &overflow);
    if (overflow) refuse(ErrorKind::overflow, "Integer outside BSON's signed 64-bit range", at);
    if (as_long == -1 && PyErr_Occurred()) throw py::PythonError{};
    return w.int64(key, as_long);
  }
  if (PyErr_Occurred()) {
    if (PyLong_Check(v)) throw py::PythonError{};
    PyErr_Clear();  // an __index__ that refuses (a numpy array): no int, so refused below
  }
  // A Decimal subclass of another name is still exact: never its rounded float.
  if (is_instance(v, decimal_cls, "decimal", "Decimal") && write_decimal(w, key, v, at)) return;
  if (PyFloat_Check(v)) return w.double_(key, PyFloat_AsDouble(v));
  if (PyUnicode_Check(v)) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(v, &n);
    if (!p) refuse_text(at);
    return w.string(key, {p, static_cast<std::size_t>(n)});
  }
  if (PyDict_Check(v)) return write_dict(w, key, v, at);
  if (PyList_Check(v)) return write_list(w, key, v, at);
  if (PyTuple_Check(v) || PyAnySet_Check(v)) return write_sequence(w, key, v, at);
  // Subclasses of other names (a third-party datetime, a UUID subclass) as their base is.
  if (is_instance(v, datetime_cls, "datetime", "datetime") && write_date_time(w, key, v)) return;
  if (is_instance(v, date_cls, "datetime", "date") && write_date(w, key, v)) return;
  if (is_instance(v, uuid_cls, "uuid", "UUID")) {
    py::Ref holder;
    std::string_view text;
    if (str_text(v, holder, text)) return w.string(key, text);
  }
  refuse_type(v, at);
}

void write_value(BsonWriter& w, std::string_view key, PyObject* v, const Path& at) {
  PyTypeObject* t = Py_TYPE(v);
  if (v == Py_None) return w.null(key);
  if (t == &PyBool_Type) return w.boolean(key, v == Py_True);
  if (t == &PyUnicode_Type) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(v, &n);
    if (!p) refuse_text(at);
    return w.string(key, {p, static_cast<std::size_t>(n)});
  }
  if (t == &PyLong_Type) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow) refuse(ErrorKind::overflow, "Integer outside BSON's signed 64-bit range", at);
    if (x == -1 && PyErr_Occurred()) throw py::PythonError{};
    return w.int64(key, x);
  }
  if (t == &PyFloat_Type) return w.double_(key, PyFloat_AsDouble(v));
  if (t == &PyDict_Type) return write_dict(w, key, v, at);
  if (t == &PyList_Type) return write_list(w, key, v, at);
  if (t == &PyBytes_Type) return write_bytes_like(w, key, v);
  if (is_object_id_object(v)) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(v, &n);
    ObjectId id;
    if (p && object_id_from_hex({p, static_cast<std::size_t>(n)}, id)) {
      unsigned char bytes[12];
      std::memcpy(bytes, id.bytes.data(), 12);
      return w.object_id(key, bytes);
    }
    PyErr_Clear();  // text made past the constructor's check: the general rules decide
  }
  write_slow(w, key, v, at);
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

void write_py_value(BsonWriter& w, std::string_view key, PyObject* v) { write_value(w, key, v, Path{key, nullptr}); }

BsonValue py_to_bson(PyObject* value, std::string_view field) {
  BsonWriter w;
  write_value(w, "", value, Path{field, nullptr});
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
  write_dict_entries(w, dict, nullptr);
  return std::move(w).finish();
}

}  // namespace vorka::mongo
