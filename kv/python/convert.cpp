// kv/python/convert.cpp: the conversions between Python objects and KvValue.
#include "kv/python/convert.hpp"

#include "core/py/convert.hpp"
#include "core/py/entry.hpp"

namespace vorka::kv {

namespace {

// Turns Python objects into KvValue trees for requests, and the values in replies back into Python
// objects. On the way in, one function recurses through lists and dicts and counts the depth; on
// the way out, a visitor picks the builder for the held type and recurses for nested values,
// moving them out as it goes. Converting a Decimal can run user code, so a per-thread counter
// tells the enclosing dicts when to check themselves again. Both directions call the Python C API,
// so the caller must hold the interpreter lock.
const py::Name decimal_name{"Decimal"};

// Counts str() calls on Decimal-named objects: a container checks itself again only when user
// code may have run while one of its items was converted.
thread_local std::uint64_t user_code_runs = 0;

[[noreturn]] void too_deep() {
  throw py::Raise(PyExc_RecursionError, fill("value nested deeper than {} levels", max_depth));
}

// Compares only the type's own name, without importing decimal: a class called Decimal from
// another module matches, a subclass with another name does not. A failed name lookup is cleared
// and counts as no match.
bool type_named_decimal(PyObject* obj) {
  PyObject* name = PyType_GetName(Py_TYPE(obj));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  int eq = PyUnicode_CompareWithASCIIString(name, "Decimal");
  Py_DECREF(name);
  return eq == 0;
}

[[noreturn]] void unsupported(PyObject* obj) {
  std::string name = "unknown";
  if (PyObject* n = PyType_GetName(Py_TYPE(obj))) {
    Py_ssize_t len = 0;
    // s points into n's own buffer, so the name is copied before n is released. Errors raised
    // while looking up the name are cleared, leaving only the type error thrown below.
    if (const char* s = PyUnicode_AsUTF8AndSize(n, &len)) name.assign(s, static_cast<std::size_t>(len));
    else PyErr_Clear();
    Py_DECREF(n);
  } else {
    PyErr_Clear();
  }
  throw Error(ErrorKind::type, "Unsupported type: " + name);
}

KvValue convert(PyObject* obj, unsigned depth) {
  if (obj == Py_None) return KvNull{};
  // bool is a subclass of int in Python, so True is taken here and becomes the integer 1.
  if (PyLong_Check(obj)) {
    long long v = PyLong_AsLongLong(obj);
    // -1 is both a valid value and the error mark, so only a pending exception tells them apart.
    // An int outside 64 bits, such as 2**63, ends here with Python's OverflowError.
    if (v == -1 && PyErr_Occurred()) throw py::PythonError{};
    return static_cast<std::int64_t>(v);
  }
  if (PyFloat_Check(obj)) {
    double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) throw py::PythonError{};
    return v;
  }
  if (py::is_str(obj)) return std::string(py::utf8(obj));
  if (PyBytes_Check(obj)) {
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(obj, &p, &n) < 0) throw py::PythonError{};
    return KvBytes{std::string(p, static_cast<std::size_t>(n))};
  }
  if (PyList_Check(obj)) {
    // The outermost value has depth 0, so max_depth nested containers pass and one more is
    // refused; scalars are not checked. This also ends the recursion for a list that contains
    // itself.
    if (depth >= max_depth) too_deep();
    KvList out;
    Py_ssize_t n = PyList_Size(obj);
    out.reserve(static_cast<std::size_t>(n < 0 ? 0 : n));
    // The size is read again each time: a Decimal's str() may shrink the list.
    for (Py_ssize_t i = 0; i < PyList_Size(obj); ++i) {
      // The list's own reference is not enough: a Decimal's str() further down may remove this
      // item from the list while it is being converted.
      py::Ref item = py::Ref::borrow(PyList_GetItem(obj, i));
      if (!item) throw py::PythonError{};
      out.push_back(convert(item.get(), depth + 1));
    }
    return out;
  }
  if (py::is_dict(obj)) {
    if (depth >= max_depth) too_deep();
    // A snapshot of the items: every key and value stays referenced while user code may run.
    py::Ref items = py::Ref::check(PyDict_Items(obj));
    Py_ssize_t n = PyList_Size(items.get());
    KvMap out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* pair = PyList_GetItem(items.get(), i);  // owned by the snapshot
      PyObject* key = PyTuple_GetItem(pair, 0);
      PyObject* value = PyTuple_GetItem(pair, 1);
      if (!key || !value) throw py::PythonError{};
      if (!py::is_str(key)) py::conversion_error(key, "PyString");
      std::string k(py::utf8(key));
      // The limit counts UTF-8 bytes, not characters: 32767 two-byte letters make 65534 bytes and
      // fit, 32768 make 65536 and do not.
      if (k.size() > max_short) throw Error(ErrorKind::value, "map key is longer than 65535 bytes");
      // The counter only grows, so a Decimal at any depth below this value is noticed by each dict
      // around it. For {"a": 1} it stays the same and the checks are skipped; for {"a":
      // Decimal("1")} it goes up by one and they run.
      auto runs = user_code_runs;
      KvValue v = convert(value, depth + 1);
      if (runs != user_code_runs) {
        if (PyDict_Size(obj) != n) throw Error(ErrorKind::runtime, "dictionary changed size during iteration");
        // An equal size can hide a swap: if str() deletes this key and adds another, the size is
        // still n, and only this lookup shows the change.
        int has = PyDict_Contains(obj, key);
        if (has < 0) throw py::PythonError{};
        if (!has) throw Error(ErrorKind::runtime, "dictionary keys changed during iteration");
      }
      out.push_back({std::move(k), std::move(v)});
    }
    return out;
  }
  if (type_named_decimal(obj)) {
    ++user_code_runs;
    py::Ref text = py::Ref::check(PyObject_Str(obj));
    auto d = Decimal96::parse(py::utf8(text.get()));
    if (!d) throw Error(ErrorKind::value, fill("Invalid Decimal: Invalid decimal: {}", d.error()));
    return *d;
  }
  unsupported(obj);
}

// Strings and containers are taken by non-const reference so that nested values can be moved out
// instead of copied; a converted container must not be read again.
struct ToPy {
  py::Ref operator()(KvNull) const { return py::none(); }
  py::Ref operator()(std::int64_t v) const { return py::integer(v); }
  py::Ref operator()(double v) const { return py::floating(v); }
  py::Ref operator()(const Decimal96& d) const {
    py::Ref mod = py::Ref::check(PyImport_ImportModule("decimal"));
    py::Ref cls = py::Ref::check(PyObject_GetAttr(mod.get(), decimal_name.get()));
    // The number travels as text, so its digits reach Python's Decimal without passing through a
    // binary float.
    py::Ref text = py::str(d.text());
    return py::Ref::check(PyObject_CallFunctionObjArgs(cls.get(), text.get(), nullptr));
  }
  py::Ref operator()(std::string& s) const { return py::str(s); }
  py::Ref operator()(KvBytes& b) const { return py::bytes(b.data); }
  py::Ref operator()(KvList& l) const {
    py::Ref out = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(l.size())));
    for (std::size_t i = 0; i < l.size(); ++i) {
      py::Ref item = kv_value_to_py(std::move(l[i]));
      // PyList_SetItem takes over the reference even when it fails, hence release().
      if (PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), item.release()) < 0) throw py::PythonError{};
    }
    l.clear();
    return out;
  }
  py::Ref operator()(KvMap& m) const {
    py::Ref out = py::Ref::check(PyDict_New());
    for (auto& e : m) {
      py::Ref v = kv_value_to_py(std::move(e.value));
      py::Ref k = py::str(e.key);
      // Unlike a list slot, the dict takes references of its own, so v and k keep and drop theirs.
      // If a key occurs twice, the later value wins.
      if (PyDict_SetItem(out.get(), k.get(), v.get()) < 0) throw py::PythonError{};
    }
    return out;
  }
  py::Ref operator()(KvSet& s) const {
    py::Ref out = py::Ref::check(PySet_New(nullptr));
    for (auto& m : s) {
      py::Ref k = py::str(m);
      if (PySet_Add(out.get(), k.get()) < 0) throw py::PythonError{};
    }
    return out;
  }
  // A Python set has no room for scores, so the result is a list of (member, score) tuples in the
  // order of s.
  py::Ref operator()(KvSortedSet& s) const {
    py::Ref out = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(s.size())));
    Py_ssize_t i = 0;
    for (auto& [m, score] : s) {
      py::Ref k = py::str(m);
      py::Ref f = py::floating(score);
      PyObject* t = PyTuple_Pack(2, k.get(), f.get());
      if (!t) throw py::PythonError{};
      // Hands t over to the list; i stays below the size the list was created with, so the slot
      // exists.
      PyList_SetItem(out.get(), i++, t);
    }
    return out;
  }
};

}  // namespace

KvValue py_to_kv_value(PyObject* obj) { return convert(obj, 0); }

// v.v is passed as an lvalue although v is an rvalue reference: the visitor's non-const reference
// overloads would not bind to a temporary.
py::Ref kv_value_to_py(KvValue&& v) { return std::visit(ToPy{}, v.v); }

}  // namespace vorka::kv
