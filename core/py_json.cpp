// core/py_json.cpp: the two conversions between Python values and JSON.
#include "core/py_json.hpp"

#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json/reader.hpp"
#include "core/py/convert.hpp"
#include "core/py/entry.hpp"
#include "core/py/gc_pause.hpp"
#include "core/py/lazy.hpp"

namespace vorka::py_json {
namespace {

// The two sets of rules: `lenient` (HTTP bodies, MCP, providers, API values) is the rule of
// py_json.hpp: what JSON holds exactly, a few types as their text, TypeError for the rest;
// `strict` (task arguments) refuses everything beyond JSON's own types with ValueError.
struct Rules {
  bool strict;
  std::size_t max_depth;
};

[[noreturn]] void refuse(std::string message) { throw Error(ErrorKind::value, std::move(message)); }

[[noreturn]] void too_deep(const Rules& rules) {
  if (rules.strict) refuse(fill("Arguments are nested deeper than {} levels", rules.max_depth));
  throw py::Raise(PyExc_RecursionError,
                  fill("maximum nesting depth of {} exceeded while converting to JSON", rules.max_depth));
}

struct RuleTypes {
  PyTypeObject *date, *time, *uuid, *decimal;  // datetime is a date
  PyTypeObject* enum_type;
  py::Ref dataclass_fields;  // dataclasses.fields: the fields of an instance, in their order
  py::Ref fields_attr, name_attr, value_attr, isoformat_attr;
};

const RuleTypes& rule_types() {
  static constinit py::Lazy<RuleTypes> types;
  return types.get([] {
    auto type = [](const char* module, const char* name) {
      return reinterpret_cast<PyTypeObject*>(py::import_attr(module, name).release());  // kept for the process
    };
    auto name = [](const char* text) { return py::Ref::check(PyUnicode_InternFromString(text)); };
    return RuleTypes{type("datetime", "date"), type("datetime", "time"), type("uuid", "UUID"),
                     type("decimal", "Decimal"), type("enum", "Enum"),
                     py::import_attr("dataclasses", "fields"), name("__dataclass_fields__"), name("name"),
                     name("value"), name("isoformat")};
  });
}

}  // namespace

std::string int_digits(PyObject* exact) {
  py::Ref text = py::Ref::check(PyObject_Str(exact));  // an exact int: its digits
  return std::string(py::utf8(text.get()));
}

py::Ref set_items(PyObject* o) {
  if (!PyAnySet_Check(o)) return {};
  return py::Ref::check(PySequence_List(o));
}

py::Ref index_of(PyObject* o) {
  if (!PyIndex_Check(o)) return {};
  return py::Ref::check(PyNumber_Index(o));
}

py::Ref stand_in(PyObject* o) {
  const RuleTypes& types = rule_types();
  PyTypeObject* type = Py_TYPE(o);
  if (PyType_IsSubtype(type, types.enum_type)) return py::Ref::check(PyObject_GetAttr(o, types.value_attr.get()));
  // The rule's text types (common in values) keep their text: they are spared the look-up below,
  // whose miss costs an exception (it doubled the cost of a datetime's conversion).
  if (PyType_IsSubtype(type, types.date) || PyType_IsSubtype(type, types.time) ||
      PyType_IsSubtype(type, types.uuid) || PyType_IsSubtype(type, types.decimal))
    return {};
  // A dataclass instance: its class has the fields table (the class itself is no instance).
  if (PyType_Check(o)) return {};
  py::Ref table = py::Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), types.fields_attr.get()));
  if (!table) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::PythonError{};
    PyErr_Clear();
    return {};
  }
  // dataclasses.fields leaves out class variables and init-only pseudo-fields, as asdict does.
  py::Ref fields = py::Ref::check(PyObject_CallFunctionObjArgs(types.dataclass_fields.get(), o, nullptr));
  py::Ref sequence = py::Ref::check(PySequence_Tuple(fields.get()));
  py::Ref members = py::Ref::check(PyDict_New());
  for (Py_ssize_t i = 0, n = PyTuple_Size(sequence.get()); i < n; ++i) {
    py::Ref name = py::Ref::check(PyObject_GetAttr(PyTuple_GetItem(sequence.get(), i), types.name_attr.get()));
    py::Ref value = py::Ref::check(PyObject_GetAttr(o, name.get()));
    if (PyDict_SetItem(members.get(), name.get(), value.get()) < 0) throw py::PythonError{};
  }
  return members;
}

py::Ref text_form(PyObject* o) {
  const RuleTypes& types = rule_types();
  PyTypeObject* type = Py_TYPE(o);
  if (PyType_IsSubtype(type, types.date) || PyType_IsSubtype(type, types.time)) {
    py::Ref text = py::Ref::check(PyObject_CallMethodObjArgs(o, types.isoformat_attr.get(), nullptr));
    if (!py::is_str(text.get())) py::conversion_error(text.get(), "PyString");
    return text;
  }
  if (PyType_IsSubtype(type, types.uuid) || PyType_IsSubtype(type, types.decimal))
    return py::Ref::check(PyObject_Str(o));
  throw py::Raise(PyExc_TypeError, fill("Object of type {} is not JSON serializable", py::type_name(o)));
}

namespace {

// What a walk builds: a JsonValue tree, or at once the Python values that tree would become
// (to_python's), so a Python value goes through JSON's rules without the tree in between.
struct TreeOut {
  using Value = json::JsonValue;
  using Array = json::JsonArray;
  using Object = json::JsonObject;
  static Value none() { return Value(); }
  static Value boolean(bool b) { return Value(b); }
  static Value integer(PyObject*, long long v) {
    if (v >= 0) return Value(static_cast<std::uint64_t>(v));
    return Value(static_cast<std::int64_t>(v));
  }
  static Value unsigned_integer(std::uint64_t v) { return Value(v); }
  static Value big_integer(PyObject* exact) { return Value(json::JsonBigInteger{int_digits(exact)}); }
  static Value floating(PyObject*, double d) { return Value(d); }
  static Value text(PyObject* s) { return Value(std::string(py::utf8(s))); }
  static Array array(Py_ssize_t) { return {}; }
  static void append(Array& a, Value v) { a.push_back(std::move(v)); }
  static Object object(Py_ssize_t n) {
    Object o;
    o.reserve(static_cast<std::size_t>(n));
    return o;
  }
  static Object object_over(const py::Ref& snapshot) { return object(PyDict_Size(snapshot.get())); }
  static void member(Object& o, PyObject* key, Value v) { o.emplace_back(std::string(py::utf8(key)), std::move(v)); }
  static Value done(Array a) { return Value(std::move(a)); }
  static Value done(Object o) { return Value(std::move(o)); }
};

// Immutable values of the exact built-in types are shared rather than copied; containers and
// subclass instances are new plain values, as to_python would make them.
struct PythonOut {
  using Value = py::Ref;
  struct Array {
    py::Ref list;
  };
  struct Object {
    py::Ref dict;
  };
  static Value none() { return py::none(); }
  static Value boolean(bool b) { return py::boolean(b); }
  static Value integer(PyObject* o, long long v) {
    return Py_TYPE(o) == &PyLong_Type ? py::Ref::borrow(o) : py::integer(v);
  }
  static Value unsigned_integer(std::uint64_t v) { return py::unsigned_integer(v); }
  static Value big_integer(PyObject* exact) { return py::Ref::borrow(exact); }
  static Value floating(PyObject* o, double d) {
    return Py_TYPE(o) == &PyFloat_Type ? py::Ref::borrow(o) : py::floating(d);
  }
  static Value text(PyObject* s) {
    std::string_view t = py::utf8(s);  // refuses lone surrogates, as the tree's text does
    return Py_TYPE(s) == &PyUnicode_Type ? py::Ref::borrow(s) : py::str(t);
  }
  static Array array(Py_ssize_t) { return {py::Ref::check(PyList_New(0))}; }
  static void append(Array& a, const Value& v) {
    if (PyList_Append(a.list.get(), v.get()) < 0) throw py::PythonError{};
  }
  static Object object(Py_ssize_t) { return {py::Ref::check(PyDict_New())}; }
  // The snapshot itself when every key is an exact str: member() then only replaces values,
  // which a walk with PyDict_Next allows, and the keys keep their places.
  static Object object_over(const py::Ref& snapshot) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(snapshot.get(), &pos, &key, &value))
      if (Py_TYPE(key) != &PyUnicode_Type) return object(0);
    return {snapshot};
  }
  static void member(Object& o, PyObject* key, const Value& v) {
    py::Ref name = text(key);
    if (PyDict_SetItem(o.dict.get(), name.get(), v.get()) < 0) throw py::PythonError{};
  }
  static Value done(Array a) { return std::move(a.list); }
  static Value done(Object o) { return std::move(o.dict); }
};

template <class Out>
typename Out::Value convert(PyObject* o, std::size_t depth, const Rules& rules);

// Lists and tuples read by index with the size taken afresh on every turn: converting an item
// may run code (isoformat(), __index__) that shrinks the list under us.
template <class Out>
typename Out::Value convert_sequence(PyObject* seq, std::size_t depth, const Rules& rules) {
  if (depth > rules.max_depth) too_deep(rules);
  bool is_list = PyList_Check(seq);
  auto items = Out::array(is_list ? PyList_Size(seq) : PyTuple_Size(seq));
  for (Py_ssize_t i = 0;; ++i) {
    Py_ssize_t n = is_list ? PyList_Size(seq) : PyTuple_Size(seq);
    if (n < 0) throw py::PythonError{};
    if (i >= n) break;
    py::Ref item = py::Ref::borrow(is_list ? PyList_GetItem(seq, i) : PyTuple_GetItem(seq, i));
    if (!item) throw py::PythonError{};
    Out::append(items, convert<Out>(item.get(), depth, rules));
  }
  return Out::done(std::move(items));
}

// The items are read from a snapshot of the dict's own storage, in order: converting a value
// runs str() of arbitrary objects, which may change the dict itself. A plain dict's snapshot is
// a copy (one allocation, no Python code run), which the Python walk also fills with the
// converted values when it can; a subclass's is the list of its item pairs (copying one could
// call its overridden methods).
template <class Out>
typename Out::Value convert_dict(PyObject* dict, std::size_t depth, const Rules& rules) {
  if (depth > rules.max_depth) too_deep(rules);
  auto add = [&](typename Out::Object& members, PyObject* key, PyObject* value) {
    if (!py::is_str(key)) {
      if (rules.strict) refuse(fill("Dictionary keys must be strings, not '{}'", py::type_name(key)));
      py::conversion_error(key, "PyString");
    }
    Out::member(members, key, convert<Out>(value, depth, rules));
  };
  if (Py_TYPE(dict) == &PyDict_Type) {
    py::Ref snapshot = py::Ref::check(PyDict_Copy(dict));
    auto members = Out::object_over(snapshot);
    Py_ssize_t pos = 0;
    PyObject *key, *value;  // borrowed from the snapshot
    while (PyDict_Next(snapshot.get(), &pos, &key, &value)) add(members, key, value);
    return Out::done(std::move(members));
  }
  auto members = Out::object(PyDict_Size(dict));
  py::Ref items = py::Ref::check(PyDict_Items(dict));
  Py_ssize_t n = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GetItem(items.get(), i);  // borrowed
    add(members, PyTuple_GetItem(pair, 0), PyTuple_GetItem(pair, 1));
  }
  return Out::done(std::move(members));
}

template <class Out>
typename Out::Value convert_int(PyObject* o, const Rules& rules) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::PythonError{};
  if (!overflow) return Out::integer(o, v);
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(o);
    if (u != static_cast<unsigned long long>(-1) || !PyErr_Occurred())
      return Out::unsigned_integer(static_cast<std::uint64_t>(u));
    PyErr_Clear();
  }
  if (rules.strict) refuse("Integer is out of the 64-bit range and cannot be converted to JSON");
  // Exact digits whatever the size; an int subclass is read as its int value (not its __str__).
  py::Ref exact = py::Ref::check(PyNumber_Index(o));
  return Out::big_integer(exact.get());
}

template <class Out>
typename Out::Value convert(PyObject* o, std::size_t depth, const Rules& rules) {
  if (o == Py_None) return Out::none();
  if (Py_TYPE(o) == &PyBool_Type) return Out::boolean(o == Py_True);
  if (PyLong_Check(o)) return convert_int<Out>(o, rules);
  if (PyFloat_Check(o)) {
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) throw py::PythonError{};
    if (!std::isfinite(d)) refuse(rules.strict ? "Cannot convert float NaN or infinity to JSON" : "Cannot convert float to JSON");
    return Out::floating(o, d);
  }
  if (py::is_str(o)) return Out::text(o);
  if (PyList_Check(o) || PyTuple_Check(o)) return convert_sequence<Out>(o, depth + 1, rules);
  if (py::is_dict(o)) return convert_dict<Out>(o, depth + 1, rules);
  if (rules.strict) refuse(fill("Object of type '{}' cannot be converted to JSON", py::type_name(o)));
  if (py::Ref items = set_items(o)) return convert_sequence<Out>(items.get(), depth + 1, rules);
  if (py::Ref index = index_of(o)) return convert_int<Out>(index.get(), rules);
  if (py::Ref value = stand_in(o)) {
    if (depth >= rules.max_depth) too_deep(rules);  // a stand-in's stand-in, and so on
    return convert<Out>(value.get(), depth + 1, rules);
  }
  py::Ref text = text_form(o);
  return Out::text(text.get());
}

constexpr Rules lenient{false, max_to_json_depth};
constexpr Rules strict{true, max_strict_depth};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// An integer beyond 64 bits from its decimal text; one longer than the interpreter converts
// (sys.set_int_max_str_digits) raises its ValueError.
py::Ref big_int(std::string_view digits) {
  std::string text(digits);
  return py::Ref::check(PyLong_FromString(text.c_str(), nullptr, 10));
}

// Builds Python values on a stack as the reader hands them over.
class PythonBuilder final : public json::JsonSink {
 public:
  ~PythonBuilder() override {
    for (PyObject* p : values_) Py_DECREF(p);
    for (PyObject* p : keys_) Py_DECREF(p);
    for (auto& [k, p] : key_cache_) Py_DECREF(p);
  }
  void null() override { push(py::none().release()); }
  void boolean(bool b) override { push(py::boolean(b).release()); }
  void integer(std::int64_t i) override { push(PyLong_FromLongLong(i)); }
  void unsigned_integer(std::uint64_t u) override { push(PyLong_FromUnsignedLongLong(u)); }
  void floating(double d) override { push(PyFloat_FromDouble(d)); }
  bool big_integer(std::string_view digits) override {
    push(big_int(digits).release());
    return true;
  }
  void string(std::string_view s) override { push(text(s)); }
  void key(std::string_view k) override {
    // Arrays of objects repeat their member names: short names are made once per document.
    PyObject* o = nullptr;
    if (k.size() <= max_cached_key) {
      auto it = key_cache_.find(k);
      if (it != key_cache_.end()) {
        o = it->second;
        Py_INCREF(o);
      } else {
        o = text(k);
        if (!o) throw py::PythonError{};
        if (key_cache_.size() < max_cached_keys) {
          Py_INCREF(o);
          key_cache_.emplace(std::string(k), o);
        }
      }
    } else {
      o = text(k);
      if (!o) throw py::PythonError{};
    }
    keys_.push_back(o);
  }
  void end_array(std::size_t count) override {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
    if (!list) throw py::PythonError{};
    std::size_t first = values_.size() - count;
    for (std::size_t i = 0; i < count; ++i) PyList_SetItem(list, static_cast<Py_ssize_t>(i), values_[first + i]);
    values_.resize(first);
    values_.push_back(list);
  }
  void end_object(std::size_t count) override {
    py::Ref dict = py::Ref::check(PyDict_New());
    std::size_t first = values_.size() - count, first_key = keys_.size() - count;
    for (std::size_t i = 0; i < count; ++i)
      if (PyDict_SetItem(dict.get(), keys_[first_key + i], values_[first + i]) < 0) throw py::PythonError{};
    for (std::size_t i = 0; i < count; ++i) {
      Py_DECREF(values_[first + i]);
      Py_DECREF(keys_[first_key + i]);
    }
    values_.resize(first);
    keys_.resize(first_key);
    values_.push_back(dict.release());
  }
  py::Ref take() {
    PyObject* p = values_.back();
    values_.pop_back();
    return py::Ref::steal(p);
  }

 private:
  static PyObject* text(std::string_view s) {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  }
  void push(PyObject* o) {
    if (!o) throw py::PythonError{};
    values_.push_back(o);
  }
  static constexpr std::size_t max_cached_key = 64, max_cached_keys = 1024;
  std::vector<PyObject*> values_, keys_;  // owned references
  std::unordered_map<std::string, PyObject*, TextHash, std::equal_to<>> key_cache_;  // owned values
};

}  // namespace

json::JsonValue to_json(PyObject* obj) { return convert<TreeOut>(obj, 0, lenient); }

json::JsonValue list_to_json(PyObject* list) { return convert_sequence<TreeOut>(list, 1, lenient); }

json::JsonValue strict_to_json(PyObject* obj) { return convert<TreeOut>(obj, 0, strict); }

py::Ref json_copy(PyObject* obj) {
  py::GcPause pause;  // new containers built from values form no cycles
  return convert<PythonOut>(obj, 0, lenient);
}

namespace {
py::Ref tree_to_python(const json::JsonValue& v, std::size_t depth) {
  using json::JsonKind;
  switch (v.kind()) {
    case JsonKind::null: return py::none();
    case JsonKind::boolean: return py::boolean(v.as_bool());
    case JsonKind::integer: return py::integer(v.as_int());
    case JsonKind::unsigned_: return py::unsigned_integer(v.as_unsigned());
    case JsonKind::float_: return py::floating(v.as_float());
    case JsonKind::big_integer: return big_int(v.as_big_integer());
    case JsonKind::string: return py::str(v.as_string());
    case JsonKind::array: {
      if (depth >= max_to_python_depth) throw py::Raise(PyExc_RecursionError, "JSON value nested too deeply");
      const auto& items = v.as_array();
      py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
      for (std::size_t i = 0; i < items.size(); ++i)
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), tree_to_python(items[i], depth + 1).release());
      return list;
    }
    case JsonKind::object: {
      if (depth >= max_to_python_depth) throw py::Raise(PyExc_RecursionError, "JSON value nested too deeply");
      py::Ref dict = py::Ref::check(PyDict_New());
      for (const auto& [key, value] : v.as_object()) {
        py::Ref k = py::str(key);
        py::Ref item = tree_to_python(value, depth + 1);
        if (PyDict_SetItem(dict.get(), k.get(), item.get()) < 0) throw py::PythonError{};
      }
      return dict;
    }
  }
  return py::none();
}
}  // namespace

py::Ref to_python(const json::JsonValue& value) { return tree_to_python(value, 0); }

py::Ref parse_to_python(std::string_view text, const json::ReadOptions& options) {
  py::GcPause pause;  // new containers built from values form no cycles
  PythonBuilder builder;
  json::ReadOptions exact = options;
  exact.big_integers = true;  // every integer arrives as the exact int it was written as
  json::parse_json(text, builder, exact);
  return builder.take();
}

}  // namespace vorka::py_json
