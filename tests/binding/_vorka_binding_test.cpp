// tests/binding/_vorka_binding_test.cpp: a test-only module exercising the binding layer:
// argument parsing, conversions, classes with borrow flags, enumerations, exception classes.
#include "tests/test_module.hpp"
#include "core/py/lazy.hpp"
#include "core/py/module.hpp"
#include "core/simd.hpp"

#include <thread>

namespace {

using namespace vorka;

// ---- functions with every kind of parameter ----

const py::Signature describe_sig{"describe(a, b=None, /, c=1, *args, d, e=2, **kwargs)",
                                 "Echo what each parameter received."};
PyObject* describe(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = describe_sig.parse(args, n, kw);
    py::Ref out = py::Ref::check(PyDict_New());
    // A parameter for which get returns null is left out of the dict, so a test can tell it from
    // one that received None.
    for (const char* name : {"a", "b", "c", "d", "e"})
      if (PyObject* v = a.get(name)) py::py_set_item_str(out.get(), name, v);
    py::py_set_item_str(out.get(), "args", a.varargs().get());
    py::py_set_item_str(out.get(), "kwargs", a.varkw().get());
    return out;
  });
}

const py::Signature convert_sig{"convert(kind, value)", "Extract value as the native type named by kind."};
PyObject* convert(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  // The branches return different types, such as py::Dict and py::Ref, so the lambda has to name a
  // common return type.
  return py::entry([&]() -> py::Ref {
    auto a = convert_sig.parse(args, n, kw);
    auto kind = a.extract<std::string>("kind");
    if (kind == "str") return py::str(a.extract<std::string>("value"));
    if (kind == "bytes") return py::bytes(a.extract<py::Bytes>("value").data);
    if (kind == "i64") return py::integer(a.extract<std::int64_t>("value"));
    if (kind == "u8") return py::integer(a.extract<std::uint8_t>("value"));
    if (kind == "u16") return py::integer(a.extract<std::uint16_t>("value"));
    if (kind == "f64") return py::floating(a.extract<double>("value"));
    if (kind == "bool") return py::boolean(a.extract<bool>("value"));
    if (kind == "dict") return a.extract<py::Dict>("value");
    if (kind == "list") return a.extract<py::List>("value");
    if (kind == "opt_str") {
      auto v = a.extract<std::optional<std::string>>("value");
      return v ? py::str(*v) : py::none();
    }
    if (kind == "vec_i64") {
      // Returns the sum and not the list, which is enough to show that each element was converted:
      // [1, 2, 3] gives 6 and an empty list gives 0.
      auto v = a.extract<std::vector<std::int64_t>>("value");
      std::int64_t sum = 0;
      for (auto x : v) sum += x;
      return py::integer(sum);
    }
    throw Error(ErrorKind::value, fill("unknown kind {}", kind));
  });
}

const py::Signature fault_sig{"fault(kind)", "Raise the failure named by kind."};
PyObject* fault(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  // Every path throws, so without the stated return type the lambda would be deduced as returning
  // void.
  return py::entry([&]() -> py::Ref {
    auto kind = fault_sig.parse(args, n, kw).extract<std::string>("kind");
    // This is a standard exception and not the project's Error, so it tests how py::entry handles
    // a type from outside.
    if (kind == "native") throw std::logic_error("broken invariant");
    if (kind == "timeout") throw Error(ErrorKind::timeout, "took too long");
    if (kind == "key") throw Error(ErrorKind::key, "missing");
    if (kind == "unset") throw py::PythonError{};  // a failure that set no exception
    if (kind == "python") {
      // The interpreter's exception is set first; the PythonError thrown next carries no details
      // and only signals that one is pending.
      PyErr_SetString(PyExc_ZeroDivisionError, "from the C API");
      throw py::PythonError{};
    }
    throw Error(ErrorKind::value, "no such fault");
  });
}

// ---- a class with state, a constructor, getters, a callback method and borrow checks ----

struct Counter {
  std::int64_t value = 0;
  // Empty when there is no callback, which counter_add checks before calling.
  py::Ref on_change;  // called with the new value
};

const py::Signature counter_new_sig{"__new__(start=0, on_change=None)", "", "Counter"};
// The state is built in a local Counter and moved into the instance last, so a bad argument fails
// before an object exists.
PyObject* counter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    auto a = counter_new_sig.parse_tuple(args, kwargs);
    Counter c;
    c.value = a.extract_or<std::int64_t>("start", 0);
    // An omitted callback and an explicit None both leave on_change empty. The argument is only
    // lent to this call while the counter keeps it for later, hence the Ref.
    if (PyObject* cb = a.get("on_change"); cb && cb != Py_None) c.on_change = py::Ref::borrow(cb);
    return py::make_instance<Counter>(type, std::move(c));
  });
}

const py::Signature add_sig{"add($self, k=1)", "Add k and call on_change with the new value.", "Counter"};
PyObject* counter_add(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = add_sig.parse(args, n, kw);
    auto c = py::borrow_mut<Counter>(self);  // held while the callback runs
    // The value changes before the callback runs and nothing rolls it back, so the addition stays
    // if the callback raises.
    c->value += a.extract_or<std::int64_t>("k", 1);
    if (c->on_change) c->on_change.call(py::integer(c->value).get());
    return py::integer(c->value);
  });
}

const py::Signature peek_sig{"peek($self)", "Read the value under a shared borrow.", "Counter"};
PyObject* counter_peek(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    // The parsed result is unused; the call is there to refuse unexpected arguments.
    peek_sig.parse(args, n, kw);
    auto c = py::borrow<Counter>(self);
    return py::integer(c->value);
  });
}

const py::Signature spin_sig{"spin($self, ms)", "Hold a shared borrow for ms milliseconds without the lock.",
                             "Counter"};
PyObject* counter_spin(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto ms = spin_sig.parse(args, n, kw).extract<std::int64_t>("ms");
    // The borrow is taken before the lock is released and lasts until the function returns. While
    // this thread sleeps, another thread can therefore call add or reset and meet the shared
    // borrow.
    auto c = py::borrow<Counter>(self);
    {
      py::NoGil unlocked;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    return py::integer(c->value);
  });
}

// Reads the field through unwrap and takes no borrow guard, unlike peek.
PyObject* counter_value(PyObject* self, void*) {
  return py::entry([&] { return py::integer(py::unwrap<Counter>(self).value); });
}

// The null beside counter_value is the missing setter, so Python can read value but not assign it.
// The "--" line in the doc separates the signature from the text, which is how CPython fills
// __text_signature__.
const py::ClassSpec<Counter> counter_spec{{
    .name = "Counter",
    .doc = "Counter(start=0, on_change=None)\n--\n\nA counter for the binding tests.",
    .new_ = counter_new,
    .methods = {{"add", counter_add, &add_sig}, {"peek", counter_peek, &peek_sig}, {"spin", counter_spin, &spin_sig}},
    .getset = {{"value", counter_value, nullptr, "The current value."}},
}};

// A second method block of the same class, as another file of a binding would declare it.
const py::Signature reset_sig{"reset($self)", "Set the value back to 0.", "Counter"};
PyObject* counter_reset(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    reset_sig.parse(args, n, kw);
    // The exclusive borrow is a temporary, so it is released at the end of this statement.
    py::borrow_mut<Counter>(self)->value = 0;
    return py::none();
  });
}
// Nothing refers to this object by name: constructing it when the library loads is what ties reset
// to Counter. It has to exist before the module init asks for the Counter type.
const py::MethodBlock<Counter> counter_more{{.methods = {{"reset", counter_reset, &reset_sig}}}};

struct Token {
  std::int64_t id;
};
// No new_ is given, so instances come from make_token only.
const py::ClassSpec<Token> token_spec{{.name = "Token", .doc = "A class Python cannot construct."}};

const py::Signature make_token_sig{"make_token(id)", "Make a Token natively."};
PyObject* make_token(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] { return py::new_object<Token>(Token{make_token_sig.parse(args, n, kw).extract<std::int64_t>("id")}); });
}

const py::Signature token_id_sig{"token_id(token)", "The id of a Token (class-checked argument)."};
PyObject* token_id(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  // Extracting Token* makes the class check and yields a pointer into the argument itself, so the
  // id is read at once and the pointer is not kept.
  return py::entry([&] { return py::integer(token_id_sig.parse(args, n, kw).extract<Token*>("token")->id); });
}

// ---- an object looked up once ----

const py::Signature looked_up_once_sig{"looked_up_once(make)",
                                       "The object of a process-wide py::Lazy, made by make() on first use."};
PyObject* looked_up_once(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    PyObject* make = looked_up_once_sig.parse(args, n, kw).get("make");  // borrowed
    // The slot is shared by all calls in the process, so a later call with a different make still
    // gets the first object. With constinit it is initialized before any code runs, without a
    // guard at first use.
    static constinit py::Lazy<> slot;
    return slot.get([&] { return py::Ref::check(PyObject_CallNoArgs(make)); });
  });
}

// ---- the SIMD target the kernels dispatch to ----

const py::Signature simd_targets_sig{"simd_targets()",
                                     "The chosen SIMD target first, then every built target this processor runs."};
PyObject* simd_targets(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    simd_targets_sig.parse(args, n, kw);
    py::Ref out = py::Ref::check(PyList_New(0));
    py::Ref chosen = py::str(vorka::simd::chosen_target());
    // PyList_Append reports failure as a negative result with the Python exception already set,
    // which PythonError then passes on.
    if (PyList_Append(out.get(), chosen.get()) < 0) throw py::PythonError{};
    // The list is added unfiltered, so the chosen target can appear a second time after its place
    // at the front.
    for (const std::string& name : vorka::simd::runnable_targets()) {
      py::Ref item = py::str(name);
      if (PyList_Append(out.get(), item.get()) < 0) throw py::PythonError{};
    }
    return out;
  });
}

// The module init adds exactly these rows as functions; Counter, Token, Color and TestError are
// added there one by one.
const py::FunctionDef functions[] = {
    {"describe", describe, &describe_sig}, {"convert", convert, &convert_sig}, {"fault", fault, &fault_sig},
    {"make_token", make_token, &make_token_sig}, {"token_id", token_id, &token_id_sig},
    {"looked_up_once", looked_up_once, &looked_up_once_sig}, {"simd_targets", simd_targets, &simd_targets_sig},
};

// The Lazy keeps the type after it is made, so repeated calls return one and the same type object
// and its members stay comparable.
PyTypeObject* color_type() {
  static constinit py::Lazy<PyTypeObject*> t;
  return t.get([] {
    // Blue is 7 and not 2, so a mix-up of a member's value with its position would show in a test.
    return py::new_enum_type("Color", "A test enumeration.", {{"Red", 0}, {"Green", 1}, {"Blue", 7}});
  });
}

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_vorka_binding_test", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// The classes, the enumeration and the exception type are created while the module is being built,
// so an error in any of their definitions appears as a failed import.
VORKA_TEST_MODULE_INIT(_vorka_binding_test) {
  return py::entry([]() -> py::Ref {
    py::Ref m = py::Ref::check(PyModule_Create2(&module_def, 3));
    for (const auto& f : functions) py::module_add(m.get(), f.name, py::function(m.get(), f));
    py::module_add(m.get(), "Counter", py::type_object<Counter>());
    py::module_add(m.get(), "Token", py::type_object<Token>());
    py::module_add(m.get(), "Color", color_type());
    py::module_add(m.get(), "TestError", py::new_exception_type("vorka_test.TestError", PyExc_Exception));
    return m;
  });
}
