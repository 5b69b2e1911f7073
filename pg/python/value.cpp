// pg/python/value.cpp: conversions between Python objects and PgValues.
#include "pg/python/value.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "core/py/convert.hpp"
#include "core/py/entry.hpp"
#include "core/py/lazy.hpp"

namespace vorka::pg {

namespace {

// Classes and functions of the standard library, looked up once and kept for the process.
struct Stdlib {
  py::Ref decimal, datetime, date, time, timedelta, utc, uuid, memoryview, dumps, enum_type;
  py::Ref uuid_unknown;  // uuid.SafeUUID.unknown
  py::Ref int_from_bytes, big;  // int.from_bytes, "big"
  // A UUID is allocated as object.__new__ would and its two slots set through their
  // descriptors, as its constructor does with object.__setattr__ (UUID's own refuses).
  allocfunc uuid_alloc = nullptr;
  py::Ref int_slot, is_safe_slot;
  descrsetfunc set_int = nullptr, set_is_safe = nullptr;
};

const Stdlib& stdlib() {
  static constinit py::Lazy<Stdlib> lib;
  return lib.get([] {
    Stdlib n;
    n.datetime = py::import_attr("datetime", "datetime");
    n.date = py::import_attr("datetime", "date");
    n.time = py::import_attr("datetime", "time");
    n.timedelta = py::import_attr("datetime", "timedelta");
    n.enum_type = py::import_attr("enum", "Enum");
    n.utc = py::import_attr("datetime", "timezone").attr("utc");
    n.uuid = py::import_attr("uuid", "UUID");
    n.memoryview = py::import_attr("builtins", "memoryview");
    n.dumps = py::import_attr("json", "dumps");
    n.uuid_unknown = py::import_attr("uuid", "SafeUUID").attr("unknown");
    n.decimal = py::import_attr("decimal", "Decimal");
    n.int_from_bytes = py::import_attr("builtins", "int").attr("from_bytes");
    n.big = py::Ref::check(PyUnicode_InternFromString("big"));
    auto* uuid_type = reinterpret_cast<PyTypeObject*>(n.uuid.get());
    n.uuid_alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(uuid_type, Py_tp_alloc));
    n.int_slot = n.uuid.attr("int");
    n.is_safe_slot = n.uuid.attr("is_safe");
    n.set_int = reinterpret_cast<descrsetfunc>(PyType_GetSlot(Py_TYPE(n.int_slot.get()), Py_tp_descr_set));
    n.set_is_safe = reinterpret_cast<descrsetfunc>(PyType_GetSlot(Py_TYPE(n.is_safe_slot.get()), Py_tp_descr_set));
    if (!n.uuid_alloc || !n.set_int || !n.set_is_safe)
      throw Error(ErrorKind::runtime, "uuid.UUID has no slots for int and is_safe");
    return n;
  });
}

bool is_instance(PyObject* o, PyObject* cls) {
  int r = PyObject_IsInstance(o, cls);
  if (r < 0) throw py::PythonError{};
  return r == 1;
}

// UTF-8 of a str; a lone surrogate raises UnicodeEncodeError (a stored U+FFFD would be another text).
std::string text_of(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) throw py::PythonError{};
  return std::string(p, static_cast<std::size_t>(n));
}

std::int64_t int_attr(PyObject* o, const char* name) {
  py::Ref v = py::Ref::check(PyObject_GetAttrString(o, name));
  long long x = PyLong_AsLongLong(v.get());
  if (x == -1 && PyErr_Occurred()) throw py::PythonError{};
  return x;
}

Date date_of(PyObject* o) {
  return Date{static_cast<std::int32_t>(int_attr(o, "year")), static_cast<std::uint8_t>(int_attr(o, "month")),
              static_cast<std::uint8_t>(int_attr(o, "day"))};
}

Time time_of(PyObject* o) {
  return Time{static_cast<std::uint32_t>(int_attr(o, "hour") * 3600 + int_attr(o, "minute") * 60 + int_attr(o, "second")),
              static_cast<std::uint32_t>(int_attr(o, "microsecond") * 1000)};
}

bool is_aware(PyObject* o) {
  py::Ref off = py::call_method(o, "utcoffset");
  return off.get() != Py_None;
}

// The exact decimal of a Python Decimal's text: NaN and the infinities as the server spells
// them; a number that fits 96 bits as Decimal96, any other as its text (the server reads
// exponents itself).
Decimal decimal_from_text(std::string text) {
  if (text.find("NaN") != std::string::npos) return Decimal{std::string("NaN")};
  if (text == "Infinity" || text == "-Infinity") return Decimal{std::move(text)};
  if (auto d = Decimal96::parse(text)) return Decimal{*d};
  return Decimal{std::move(text)};
}

PgValue int_value(PyObject* index) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::PythonError{};
  if (!overflow) return PgValue::of<PgKind::big_int>(static_cast<std::int64_t>(v));
  py::Ref digits = py::Ref::check(PyObject_Str(index));
  return PgValue::of<PgKind::decimal>(decimal_from_text(std::string(py::utf8(digits.get()))));
}

PgValue from_py(PyObject* o, int depth) {
  if (o == Py_None) return PgValue::null();
  if (PyBool_Check(o)) return PgValue::of<PgKind::bool_>(o == Py_True);
  // The common exact types first: the checks below look attributes up.
  if (PyLong_CheckExact(o)) return int_value(o);
  if (PyFloat_CheckExact(o)) return PgValue::of<PgKind::double_>(PyFloat_AsDouble(o));
  if (PyUnicode_CheckExact(o)) return PgValue::string(text_of(o));
  if (py::is_numpy_bool(o)) {
    int truth = PyObject_IsTrue(o);
    if (truth < 0) throw py::PythonError{};
    return PgValue::of<PgKind::bool_>(truth == 1);
  }
  if (PyIndex_Check(o)) {
    py::Ref index = py::Ref::steal(PyNumber_Index(o));
    if (index) return int_value(index.get());
    PyErr_Clear();
  }
  const Stdlib& lib = stdlib();
  if (is_instance(o, lib.decimal.get())) {
    py::Ref text = py::Ref::check(PyObject_Str(o));
    return PgValue::of<PgKind::decimal>(decimal_from_text(std::string(py::utf8(text.get()))));
  }
  if (PyFloat_Check(o)) return PgValue::of<PgKind::double_>(PyFloat_AsDouble(o));
  if (py::is_str(o)) return PgValue::string(text_of(o));
  if (PyBytes_Check(o)) {
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(o, &p, &n) < 0) throw py::PythonError{};
    return PgValue::of<PgKind::bytes>(std::string(p, static_cast<std::size_t>(n)));
  }
  if (PyByteArray_Check(o) || is_instance(o, lib.memoryview.get())) {
    Py_buffer view;
    if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) < 0) throw py::PythonError{};
    std::string data(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
    PyBuffer_Release(&view);
    return PgValue::of<PgKind::bytes>(std::move(data));
  }
  if (is_instance(o, lib.datetime.get())) {
    if (is_aware(o)) {
      py::Ref utc = py::call_method(o, "astimezone", lib.utc.get());
      return PgValue::of<PgKind::timestamptz>(TimestampTz{date_of(utc.get()), time_of(utc.get())});
    }
    return PgValue::of<PgKind::timestamp>(Timestamp{date_of(o), time_of(o)});
  }
  if (is_instance(o, lib.date.get())) return PgValue::of<PgKind::date>(date_of(o));
  if (is_instance(o, lib.time.get()) && !is_aware(o)) return PgValue::of<PgKind::time>(time_of(o));
  if (is_instance(o, lib.uuid.get())) {
    py::Ref b = py::Ref::check(PyObject_GetAttrString(o, "bytes"));
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (!PyBytes_Check(b.get()) || PyBytes_AsStringAndSize(b.get(), &p, &n) < 0 || n != 16)
      throw Error(ErrorKind::type, "UUID.bytes is not 16 bytes");
    Uuid u;
    std::memcpy(u.bytes.data(), p, 16);
    return PgValue::of<PgKind::uuid>(u);
  }
  // A plain Enum member binds by its name, untyped, so an enum column takes it; an int or str
  // Enum was bound by its value above.
  if (is_instance(o, lib.enum_type.get())) {
    py::Ref name = py::Ref::check(PyObject_GetAttrString(o, "name"));
    if (!py::is_str(name.get())) throw Error(ErrorKind::type, "Enum member name is not a str");
    return PgValue::of<PgKind::string>(Text{text_of(name.get()), TextType::untyped});
  }
  // A timedelta as interval input text, exact to the microsecond, typed interval (as psycopg
  // binds it), so `now() - $1` is a timestamp.
  if (is_instance(o, lib.timedelta.get()))
    return PgValue::of<PgKind::string>(Text{fill("{} days {} seconds {} microseconds", int_attr(o, "days"),
                                                 int_attr(o, "seconds"), int_attr(o, "microseconds")),
                                            TextType::interval});
  if (PyNumber_Check(o) && !PySequence_Check(o)) {
    double d = PyFloat_AsDouble(o);
    if (!(d == -1.0 && PyErr_Occurred())) return PgValue::of<PgKind::double_>(d);
    PyErr_Clear();
  }
  if (PyAnySet_Check(o) || (PySequence_Check(o) && !py::is_dict(o))) {
    py::Ref it = py::Ref::steal(PyObject_GetIter(o));
    if (it) {
      std::vector<py::Ref> items;
      bool failed = false;
      while (PyObject* item = PyIter_Next(it.get())) items.push_back(py::Ref::steal(item));
      if (PyErr_Occurred()) {
        PyErr_Clear();
        failed = true;
      }
      if (!failed) {
        // A list that holds itself would recurse until the native stack ends.
        if (depth >= max_array_depth)
          throw py::Raise(PyExc_RecursionError,
                          fill("maximum nesting depth of {} exceeded while converting a sequence", max_array_depth));
        Array a;
        a.reserve(items.size());
        for (auto& item : items) a.push_back(from_py(item.get(), depth + 1));
        return PgValue::of<PgKind::array>(std::move(a));
      }
    } else {
      PyErr_Clear();
    }
  }
  throw Error(ErrorKind::type, fill("cannot bind a value of type '{}'", py::type_name(o)));
}

// cls(*args) through the class's tp_new: date, time, datetime and Decimal have no __init__, so a
// call would only add its dispatch (a seventh of what a date costs).
template <class... A>
py::Ref construct(PyObject* cls, A*... args) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  auto make = reinterpret_cast<newfunc>(PyType_GetSlot(type, Py_tp_new));
  py::Ref tuple = py::Ref::check(PyTuple_Pack(sizeof...(A), args...));
  return py::Ref::check(make(type, tuple.get(), nullptr));
}

// date, time and datetime from their pickled state (the form their __reduce__ gives): the
// constructor takes it without parsing arguments. Years are 1 to 9999 here (the decoder refuses
// others); the fold bit stays 0.
template <std::size_t N>
py::Ref from_state(PyObject* cls, const std::array<unsigned char, N>& state, PyObject* tz = nullptr) {
  py::Ref bytes = py::Ref::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(state.data()), N));
  return tz ? construct(cls, bytes.get(), tz) : construct(cls, bytes.get());
}

std::array<unsigned char, 4> date_state(const Date& d) {
  return {static_cast<unsigned char>(d.year >> 8), static_cast<unsigned char>(d.year & 0xff),
          static_cast<unsigned char>(d.month), static_cast<unsigned char>(d.day)};
}

std::array<unsigned char, 6> time_state(const Time& t) {
  auto us = static_cast<std::uint32_t>(t.nanos / 1000);
  return {static_cast<unsigned char>(t.seconds / 3600), static_cast<unsigned char>(t.seconds / 60 % 60),
          static_cast<unsigned char>(t.seconds % 60),   static_cast<unsigned char>(us >> 16),
          static_cast<unsigned char>(us >> 8 & 0xff),   static_cast<unsigned char>(us & 0xff)};
}

}  // namespace

py::Ref py_date(const Date& d) { return from_state(stdlib().date.get(), date_state(d)); }

py::Ref py_time(const Time& t) { return from_state(stdlib().time.get(), time_state(t)); }

py::Ref py_datetime(const Date& d, const Time& t, bool utc) {
  std::array<unsigned char, 10> state;
  auto day = date_state(d);
  auto clock = time_state(t);
  std::copy(day.begin(), day.end(), state.begin());
  std::copy(clock.begin(), clock.end(), state.begin() + 4);
  return from_state(stdlib().datetime.get(), state, utc ? stdlib().utc.get() : Py_None);
}

// A uuid.UUID made as its own constructor would make it (int and is_safe), without running
// the constructor's Python code; the int comes from int.from_bytes (a quarter fewer steps than
// parsing its hex text). The collector does not track it: it holds an int and
// SafeUUID.unknown, so it can close no cycle (like a tuple of numbers, which the collector
// untracks itself), and the rows that hold it may be untracked as well (see the row dicts).
py::Ref py_uuid(const unsigned char* bytes) {
  const Stdlib& lib = stdlib();
  py::Ref raw = py::bytes(std::string_view(reinterpret_cast<const char*>(bytes), 16));
  PyObject* args[2] = {raw.get(), lib.big.get()};
  py::Ref value = py::Ref::check(PyObject_Vectorcall(lib.int_from_bytes.get(), args, 2, nullptr));
  py::Ref obj = py::Ref::check(lib.uuid_alloc(reinterpret_cast<PyTypeObject*>(lib.uuid.get()), 0));
  PyObject_GC_UnTrack(obj.get());
  if (lib.set_int(lib.int_slot.get(), obj.get(), value.get()) < 0 ||
      lib.set_is_safe(lib.is_safe_slot.get(), obj.get(), lib.uuid_unknown.get()) < 0)
    throw py::PythonError{};
  return obj;
}

py::Ref py_decimal(std::string_view text) {
  py::Ref s = py::Ref::check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  return construct(stdlib().decimal.get(), s.get());
}

PgValue pg_value_from_py(PyObject* o) { return from_py(o, 0); }

PgValue pg_json_from_py(PyObject* o) {
  if (o == Py_None) return PgValue::null();
  if (py::is_str(o)) return PgValue::of<PgKind::json>(Json{text_of(o)});
  py::Ref args = py::Ref::check(PyTuple_Pack(1, o));
  py::Ref kwargs = py::Ref::check(PyDict_New());
  py::Ref seps = py::Ref::check(Py_BuildValue("(ss)", ",", ":"));
  if (PyDict_SetItemString(kwargs.get(), "separators", seps.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "ensure_ascii", Py_False) < 0)
    throw py::PythonError{};
  py::Ref text = py::Ref::check(PyObject_Call(stdlib().dumps.get(), args.get(), kwargs.get()));
  return PgValue::of<PgKind::json>(Json{text_of(text.get())});
}

py::Ref pg_value_to_py(PgValue value) {
  struct Visitor {
    py::Ref operator()(Null&) { return py::none(); }
    py::Ref operator()(bool b) { return py::boolean(b); }
    py::Ref operator()(std::int16_t i) { return py::integer(i); }
    py::Ref operator()(std::int32_t i) { return py::integer(i); }
    py::Ref operator()(std::int64_t i) { return py::integer(i); }
    py::Ref operator()(float f) { return py::floating(static_cast<double>(f)); }
    py::Ref operator()(double d) { return py::floating(d); }
    py::Ref operator()(Text& t) { return py::str(t.text); }
    py::Ref operator()(std::string& b) { return py::bytes(b); }
    py::Ref operator()(Uuid& u) { return py_uuid(u.bytes.data()); }
    py::Ref operator()(Date& d) { return py_date(d); }
    py::Ref operator()(Time& t) { return py_time(t); }
    py::Ref operator()(Timestamp& t) { return py_datetime(t.date, t.time, false); }
    py::Ref operator()(TimestampTz& t) { return py_datetime(t.date, t.time, true); }
    py::Ref operator()(Json& j) { return py::str(j.text); }
    py::Ref operator()(Array& a) {
      py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(a.size())));
      for (std::size_t i = 0; i < a.size(); ++i)
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pg_value_to_py(std::move(a[i])).release());
      return list;
    }
    py::Ref operator()(Decimal& d) { return py_decimal(d.text()); }
    py::Ref operator()(Held&) { throw std::logic_error("a held value has no Python form of its own"); }
  };
  return std::visit(Visitor{}, value.v);
}

}  // namespace vorka::pg
