// qc/python/params.cpp: ParameterValue, Parameter, ParameterSet and ParametrizedTest.
#include <cxxabi.h>
#include <new>

#include "core/py/convert.hpp"
#include "core/py/module.hpp"
#include "qc/parametrize.hpp"

namespace vorka::qc {

namespace {

// Wraps a ParamValue for Python. The functions below read value and never write it, so a
// ParameterValue keeps what it was made with, and parameters and sets can take copies of it that
// stay in step.
struct PyParamValue {
  ParamValue value;
};
// Holds its own copies of the values, not references to the ParameterValue objects they came from.
// Nothing in this file changes param once param_new has built it.
struct PyParameter {
  Parameter param;
};
// Can be changed from Python: set_add writes through borrow_mut, while the other methods read.
struct PyParamSet {
  ParamMap set;
};
// Grows through add_parameter. The combinations are not kept in the wrapper: pt_count, pt_repr and
// pt_expand ask test for them at each call.
struct PyParametrizedTest {
  ParametrizedTest test;
};

// Takes v by value, so a caller with a temporary moves it in, while a caller with a stored value,
// such as set_get, hands over a copy and keeps its own.
py::Ref value_object(ParamValue v) { return py::new_object<PyParamValue>(PyParamValue{std::move(v)}); }

// The case numbers are positions in the variant v.v and must follow the order of its alternatives:
// 0 integer, 1 float, 2 string, 3 bool, 4 None, 5 list, and dict for the rest. If the variant is
// reordered, this switch has to change with it. A bool has its own position, so a stored true
// comes back as True and not as 1.
py::Ref to_py(const ParamValue& v) {
  switch (v.v.index()) {
    case 0: return py::integer(std::get<0>(v.v));
    case 1: return py::floating(std::get<1>(v.v));
    case 2: return py::str(std::get<2>(v.v));
    case 3: return py::boolean(std::get<3>(v.v));
    case 4: return py::none();
    // The variant has room for lists and dicts, but the static methods of ParameterValue make
    // neither. Such a value raises here instead of being converted in part.
    case 5: throw Error(ErrorKind::not_implemented, "List parameter values not yet supported for Python conversion");
    default: throw Error(ErrorKind::not_implemented, "Dict parameter values not yet supported for Python conversion");
  }
}

// ---- ParameterValue ----

const py::Signature int_sig{"int(value)",
                            "A ParameterValue holding an int.\n\n"
                            "Args:\n"
                            "    value: an int within 64 bits.\n\n"
                            "Returns:\n"
                            "    A new ParameterValue.",
                            "ParameterValue"};
const py::Signature float_sig{"float(value)",
                              "A ParameterValue holding a float.\n\n"
                              "Args:\n"
                              "    value: a number.\n\n"
                              "Returns:\n"
                              "    A new ParameterValue.",
                              "ParameterValue"};
const py::Signature string_sig{"string(value)",
                               "A ParameterValue holding a str.\n\n"
                               "Args:\n"
                               "    value: a str.\n\n"
                               "Returns:\n"
                               "    A new ParameterValue.",
                               "ParameterValue"};
const py::Signature bool_sig{"bool(value)",
                             "A ParameterValue holding a bool.\n\n"
                             "Args:\n"
                             "    value: True or False.\n\n"
                             "Returns:\n"
                             "    A new ParameterValue.\n\n"
                             "Raises:\n"
                             "    TypeError: value is not a bool.",
                             "ParameterValue"};
const py::Signature none_sig{"none()",
                             "A ParameterValue holding None.\n\n"
                             "Returns:\n"
                             "    A new ParameterValue.",
                             "ParameterValue"};
const py::Signature from_py_sig{"from_py(obj)",
                                "A ParameterValue from a Python value, by its type.\n\n"
                                "Args:\n"
                                "    obj: a bool, an int within 64 bits (or an object with __index__), a float (or "
                                "an object with __float__),\n"
                                "        a str or None.\n\n"
                                "Returns:\n"
                                "    A new ParameterValue.\n\n"
                                "Raises:\n"
                                "    TypeError: \"Unsupported parameter type: ...\" for anything else.",
                                "ParameterValue"};
const py::Signature to_py_sig{"to_py($self)",
                              "The value as a Python object.\n\n"
                              "Returns:\n"
                              "    An int, float, str, bool or None.",
                              "ParameterValue"};
const py::Signature value_name_sig{"format_for_name($self)",
                                   "The value's text in a test instance's name.\n\n"
                                   "Returns:\n"
                                   "    A str (a float by its shortest digits, a long str cut short).",
                                   "ParameterValue"};

// Sets the pattern for the entry points below: parse matches the call against the signature,
// extract converts one argument by its name, and the body runs inside py::entry because a C++
// exception must not escape into the interpreter's C code. The first parameter is unused since the
// method is static.
PyObject* pv_int(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = int_sig.parse(a, n, kw);
    return value_object(ParamValue{args.extract<std::int64_t>("value")});
  });
}
PyObject* pv_float(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = float_sig.parse(a, n, kw);
    // A whole number ends up in the float alternative here, so float(3) holds 3.0 where int(3)
    // holds the integer 3.
    return value_object(ParamValue{args.extract<double>("value")});
  });
}
PyObject* pv_string(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = string_sig.parse(a, n, kw);
    return value_object(ParamValue{args.extract<std::string>("value")});
  });
}
PyObject* pv_bool(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = bool_sig.parse(a, n, kw);
    PyObject* o = args.get("value");
    // Tests the type itself instead of asking for truth, so 1 or a non-empty str is refused and
    // not taken as True.
    if (!PyBool_Check(o)) {
      try {
        py::conversion_error(o, "PyBool");
      } catch (abi::__forced_unwind&) {
        // With glibc, a thread that is cancelled or ends by pthread_exit unwinds its stack with
        // this exception. It has to be passed on, because a catch (...) that swallows it makes the
        // runtime abort the process.
        throw;
      } catch (...) {
        // Passes the error on together with the argument's name, which conversion_error was not
        // given.
        py::Args::rethrow_for("value");
      }
    }
    // Python has exactly two bool objects, so once the type is known, comparing with Py_True gives
    // the value.
    return value_object(ParamValue{o == Py_True});
  });
}
PyObject* pv_none(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    none_sig.parse(a, n, kw);
    return value_object(ParamValue{NoneValue{}});
  });
}
// Tries the types in a fixed order: bool, integer, float, str, None. True is stored as a bool, 7
// as an integer, 2.5 as a float since it has no __index__, and "a" as a string. An object with
// both __index__ and __float__ counts as an integer if its index fits 64 bits.
PyObject* pv_from_py(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = from_py_sig.parse(a, n, kw);
    PyObject* o = args.get("obj");
    // Must come before the integer test: bool is a subclass of int in Python, so True would
    // otherwise be stored as the integer 1.
    if (PyBool_Check(o)) return value_object(ParamValue{o == Py_True});
    if (PyIndex_Check(o)) {
      PyObject* index = PyNumber_Index(o);
      if (index) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
        Py_DECREF(index);
        // The result -1 is both a valid value and the mark of a failure, so PyErr_Occurred decides
        // between them. Overflow is told apart by its own flag because it sets no Python error.
        if (!overflow && !(v == -1 && PyErr_Occurred())) return value_object(ParamValue{static_cast<std::int64_t>(v)});
      }
      // Drops an error raised by __index__, so that the next attempts do not run with an exception
      // pending. An integer beyond 64 bits also gets this far and goes on to the float step, so
      // 2**70 is stored as a float.
      PyErr_Clear();
    }
    // Keeps a str away from the float step, so an instance of a str subclass that defines
    // __float__ is still stored as text. None does go through it: the conversion fails, the error
    // is cleared, and None is matched further down.
    if (!PyUnicode_Check(o)) {
      double d = PyFloat_AsDouble(o);
      // As with the integer, -1.0 may be a real value, so it counts as a failure only when an
      // error is set.
      if (!(d == -1.0 && PyErr_Occurred())) return value_object(ParamValue{d});
      PyErr_Clear();
    }
    if (PyUnicode_Check(o)) return value_object(ParamValue{std::string(py::utf8(o))});
    if (o == Py_None) return value_object(ParamValue{NoneValue{}});
    // The text of the type, not of the value, so a list gives "Unsupported parameter type: <class
    // 'list'>".
    py::Ref type_text = py::Ref::check(PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(o))));
    throw Error(ErrorKind::type, "Unsupported parameter type: " + std::string(py::utf8(type_text.get())));
  });
}
PyObject* pv_to_py(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    to_py_sig.parse(a, n, kw);
    return to_py(py::borrow<PyParamValue>(s)->value);
  });
}
PyObject* pv_name(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    value_name_sig.parse(a, n, kw);
    return py::str(value_name_text(py::borrow<PyParamValue>(s)->value));
  });
}
PyObject* pv_str(PyObject* s) {
  return py::entry([&] { return py::str(value_name_text(py::borrow<PyParamValue>(s)->value)); });
}
// Uses the same text as format_for_name, so a long str is cut short here too. The repr is meant
// for reading and does not tell the type: it can't be used to rebuild the value.
PyObject* pv_repr(PyObject* s) {
  return py::entry([&] { return py::str("ParameterValue(" + value_name_text(py::borrow<PyParamValue>(s)->value) + ")"); });
}

// There is no .new_ entry, so instances come from the static methods or from value_object. Both
// text slots are set because they differ: str gives the bare text, repr puts "ParameterValue(...)"
// around it.
const py::ClassSpec<PyParamValue> value_spec{{
    .name = "ParameterValue",
    .doc = "ParameterValue()\n--\n\n"
        "A typed test-parameter value\n\n"
        "Made by the static methods int, float, string, bool, none and from_py; calling the class raises TypeError.",
    .methods = {{"int", pv_int, &int_sig, METH_STATIC},
                {"float", pv_float, &float_sig, METH_STATIC},
                {"string", pv_string, &string_sig, METH_STATIC},
                {"bool", pv_bool, &bool_sig, METH_STATIC},
                {"none", pv_none, &none_sig, METH_STATIC},
                {"from_py", pv_from_py, &from_py_sig, METH_STATIC},
                {"to_py", pv_to_py, &to_py_sig},
                {"format_for_name", pv_name, &value_name_sig}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&pv_repr)}, {Py_tp_str, reinterpret_cast<void*>(&pv_str)}},
}};

// ---- Parameter ----

Parameter parameter_from(const py::Args& args) {
  // Checks nothing beyond the argument types: an empty name or an empty list makes a Parameter
  // too. Such a parameter is reported later, by validate or when it is added to a
  // ParametrizedTest.
  Parameter p;
  p.name = args.extract<std::string>("name");
  // The extracted pointers belong to the Python objects in the list, so the values are copied out
  // of them and the pointers are not kept.
  for (PyParamValue* v : args.extract<std::vector<PyParamValue*>>("values")) p.values.push_back(v->value);
  return p;
}

// Passes on the type it was called with, so that a Python subclass gets an instance of itself. A
// constructor receives a tuple and a dict, hence parse_tuple where the methods use parse.
PyObject* param_new(PyTypeObject* type, PyObject* a, PyObject* kw) {
  return py::entry([&] {
    static const py::Signature sig{"Parameter(name, values)", "", "Parameter"};
    auto args = sig.parse_tuple(a, kw);
    return py::make_instance<PyParameter>(type, PyParameter{parameter_from(args)});
  });
}
PyObject* param_name(PyObject* s, void*) {
  return py::entry([&] { return py::str(py::borrow<PyParameter>(s)->param.name); });
}
PyObject* param_values(PyObject* s, void*) {
  return py::entry([&] {
    // Copies the values in one statement, so the borrow has ended before Python objects are
    // created. The list built from the copy is new at each read, and changing it leaves the
    // parameter as it was.
    std::vector<ParamValue> values = py::borrow<PyParameter>(s)->param.values;
    // The list starts with empty slots that the loop must fill. PyList_SetItem takes over the
    // reference it is given, which is why release() is called on each new object.
    py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), value_object(std::move(values[i])).release());
    return list;
  });
}
const py::Signature validate_sig{"validate($self)",
                                 "Check the parameter can be used.\n\n"
                                 "Raises:\n"
                                 "    ValueError: the name is empty or there are no values.",
                                 "Parameter"};
PyObject* param_validate(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    validate_sig.parse(a, n, kw);
    // problem() gives the reason as text, and an empty text means the parameter can be used.
    if (auto why = py::borrow<PyParameter>(s)->param.problem(); !why.empty()) throw Error(ErrorKind::value, why);
    return py::none();
  });
}
// Gives the number of values and not the values, as in Parameter(name='size', values=3 items).
PyObject* param_repr(PyObject* s) {
  return py::entry([&] {
    auto p = py::borrow<PyParameter>(s);
    return py::str("Parameter(name='" + p->param.name + "', values=" + std::to_string(p->param.values.size()) + " items)");
  });
}

const py::ClassSpec<PyParameter> parameter_spec{{
    .name = "Parameter",
    .doc = "Parameter(name, values)\n--\n\n"
        "A test parameter with the values it takes\n\n"
        "Args:\n"
        "    name: the parameter's name.\n"
        "    values: a list of ParameterValue.",
    .new_ = param_new,
    .methods = {{"validate", param_validate, &validate_sig}},
    .getset = {{"name", param_name, nullptr, "Parameter name"}, {"values", param_values, nullptr, "Parameter values"}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&param_repr)}},
}};

// ---- ParameterSet ----

const py::Signature add_sig{"add($self, name, value)",
                            "Set a parameter's value (replacing one of the same name).\n\n"
                            "Args:\n"
                            "    name: the parameter's name.\n"
                            "    value: a ParameterValue.",
                            "ParameterSet"};
const py::Signature get_sig{"get($self, name)",
                            "A parameter's value.\n\n"
                            "Args:\n"
                            "    name: the parameter's name.\n\n"
                            "Returns:\n"
                            "    Its ParameterValue, or None when the set has no such name.",
                            "ParameterSet"};
const py::Signature set_name_sig{"format_for_name($self)",
                                 "The set's part of a test instance's name.\n\n"
                                 "Returns:\n"
                                 "    \"name=value,...\" with the names sorted.",
                                 "ParameterSet"};
const py::Signature to_dict_sig{"to_dict($self)",
                                "The values as Python objects.\n\n"
                                "Returns:\n"
                                "    A new dict from each name to its value (int, float, str, bool or None).",
                                "ParameterSet"};

PyObject* set_add(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = add_sig.parse(a, n, kw);
    auto name = args.extract<std::string>("name");
    // Copies the value before the set is borrowed for writing, so the set shares nothing with the
    // ParameterValue passed in.
    ParamValue v = args.extract<PyParamValue*>("value")->value;
    // Adding "a" twice leaves one entry with the second value, so the length stays 1.
    py::borrow_mut<PyParamSet>(s)->set.insert_or_assign(std::move(name), std::move(v));
    return py::none();
  });
}
PyObject* set_get(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = get_sig.parse(a, n, kw);
    auto name = args.extract<std::string>("name");
    auto set = py::borrow<PyParamSet>(s);
    auto it = set->set.find(name);
    // A missing name gives a plain None, while a stored None comes back as a ParameterValue
    // holding None, so a caller can tell the two apart.
    return it == set->set.end() ? py::none() : value_object(it->second);
  });
}
PyObject* set_format(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    set_name_sig.parse(a, n, kw);
    return py::str(set_name_text(py::borrow<PyParamSet>(s)->set));
  });
}
PyObject* set_to_dict(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    to_dict_sig.parse(a, n, kw);
    // Works on a copy, so no borrow of the set is held while keys and values are created and put
    // in the dict.
    ParamMap copy = py::borrow<PyParamSet>(s)->set;
    py::Ref dict = py::Ref::check(PyDict_New());
    for (const auto& [k, v] : copy) {
      py::Ref value = to_py(v);
      py::Ref key = py::str(k);
      // Unlike PyList_SetItem, PyDict_SetItem takes references of its own, so key and value keep
      // theirs and drop them at the end of each pass. On failure the Python error is already set,
      // and PythonError carries it out.
      if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw py::PythonError{};
    }
    return dict;
  });
}
// Returns a number and not an object, so it does not go through py::entry. Python also uses the
// length for truth: a set without values is false.
Py_ssize_t set_len(PyObject* s) { return static_cast<Py_ssize_t>(py::unwrap<PyParamSet>(s).set.size()); }
PyObject* set_repr(PyObject* s) {
  return py::entry([&] { return py::str("ParameterSet(" + set_name_text(py::borrow<PyParamSet>(s)->set) + ")"); });
}

const py::ClassSpec<PyParamSet> set_spec{{
    .name = "ParameterSet",
    .doc = "ParameterSet()\n--\n\nThe parameter values of one test instance",
    .new_ = py::default_new<PyParamSet>,
    .methods = {{"add", set_add, &add_sig},
                {"get", set_get, &get_sig},
                {"format_for_name", set_format, &set_name_sig},
                {"to_dict", set_to_dict, &to_dict_sig}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&set_repr)}, {Py_mp_length, reinterpret_cast<void*>(&set_len)},
              {Py_sq_length, reinterpret_cast<void*>(&set_len)}},
}};

// ---- ParametrizedTest ----

std::uint64_t checked_count(const ParametrizedTest& t) {
  // Left unset on purpose: n is read only after count has returned true. A false return means the
  // product does not fit, as with 64 parameters of two values each, which make 2**64 combinations,
  // one more than the limit.
  std::uint64_t n;
  if (!t.count(n)) throw Error(ErrorKind::overflow, "the number of instances exceeds 2**64 - 1");
  return n;
}

PyObject* pt_new(PyTypeObject* type, PyObject* a, PyObject* kw) {
  return py::entry([&] {
    static const py::Signature sig{"ParametrizedTest(base_name)", "", "ParametrizedTest"};
    auto args = sig.parse_tuple(a, kw);
    PyParametrizedTest t;
    t.test.base_name = args.extract<std::string>("base_name");
    return py::make_instance<PyParametrizedTest>(type, std::move(t));
  });
}
const py::Signature add_parameter_sig{"add_parameter($self, param)",
                                      "Add a parameter to expand over.\n\n"
                                      "Args:\n"
                                      "    param: a Parameter.\n\n"
                                      "Raises:\n"
                                      "    ValueError: the parameter's name is empty, it has no values, or the name "
                                      "is already used.",
                                      "ParametrizedTest"};
const py::Signature expand_sig{"expand($self)",
                               "Every combination of the parameters' values.\n\n"
                               "Returns:\n"
                               "    A list of (name, ParameterSet) tuples, the names "
                               "\"{base}[{name}={value},...]\".\n\n"
                               "Raises:\n"
                               "    OverflowError: the count passes 2**64 - 1.\n"
                               "    MemoryError: more instances than a list holds.",
                               "ParametrizedTest"};
const py::Signature count_sig{"count_instances($self)",
                              "The number of combinations expand would give.\n\n"
                              "Returns:\n"
                              "    An int.\n\n"
                              "Raises:\n"
                              "    OverflowError: the count passes 2**64 - 1.",
                              "ParametrizedTest"};

PyObject* pt_add(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = add_parameter_sig.parse(a, n, kw);
    Parameter p = args.extract<PyParameter*>("param")->param;
    // add returns the reason for a refusal, or an empty text on success. The write borrow ends
    // with this initializer, before the exception is thrown.
    if (auto why = py::borrow_mut<PyParametrizedTest>(s)->test.add(p); !why.empty()) throw Error(ErrorKind::value, why);
    return py::none();
  });
}
// Counts before it builds, so a hopeless request fails before memory is spent on it. On a 64-bit
// platform the list limit is 2**60 - 1, so 60 parameters of two values each pass checked_count but
// are refused by the next test with MemoryError.
PyObject* pt_expand(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    expand_sig.parse(a, n, kw);
    auto t = py::borrow<PyParametrizedTest>(s);
    std::uint64_t count = checked_count(t->test);
    // A list holds at most PY_SSIZE_T_MAX / sizeof(PyObject*) items.
    if (count > static_cast<std::uint64_t>(PY_SSIZE_T_MAX) / sizeof(PyObject*))
      throw py::Raise(PyExc_MemoryError, "too many instances to expand: " + std::to_string(count));
    std::vector<std::pair<std::string, ParamMap>> instances;
    try {
      instances = t->test.expand();
    } catch (const std::bad_alloc&) {
      // Reached when the count is within the list limit but the memory for the instances runs out.
      // The count in the message shows how large the request was.
      throw py::Raise(PyExc_MemoryError, "too many instances to expand: " + std::to_string(count));
    }
    py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(instances.size())));
    for (std::size_t i = 0; i < instances.size(); ++i) {
      py::Ref name = py::str(instances[i].first);
      // Moves the map out of the instance, which is not used again, so the values are not held
      // twice.
      py::Ref set = py::new_object<PyParamSet>(PyParamSet{std::move(instances[i].second)});
      // PyTuple_Pack takes its own references, so name and set release theirs at the end of the
      // pass. The list then takes over the reference to the tuple.
      py::Ref pair = py::Ref::check(PyTuple_Pack(2, name.get(), set.get()));
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair.release());
    }
    return list;
  });
}
PyObject* pt_count(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    count_sig.parse(a, n, kw);
    // Needs the unsigned conversion, since a valid count can lie above 2**63 - 1.
    return py::unsigned_integer(checked_count(py::borrow<PyParametrizedTest>(s)->test));
  });
}
PyObject* pt_base_name(PyObject* s, void*) {
  return py::entry([&] { return py::str(py::borrow<PyParametrizedTest>(s)->test.base_name); });
}
// Two parameters with 2 and 3 values show as parameters=2, instances=6. The count goes through
// checked_count, so a test with too many combinations raises here as count_instances does.
PyObject* pt_repr(PyObject* s) {
  return py::entry([&] {
    auto t = py::borrow<PyParametrizedTest>(s);
    return py::str("ParametrizedTest(base_name='" + t->test.base_name + "', parameters=" +
                   std::to_string(t->test.parameters.size()) + ", instances=" + std::to_string(checked_count(t->test)) +
                   ")");
  });
}

const py::ClassSpec<PyParametrizedTest> pt_spec{{
    .name = "ParametrizedTest",
    .doc = "ParametrizedTest(base_name)\n--\n\n"
        "A test expanded over every combination of its parameters\n\n"
        "Args:\n"
        "    base_name: the test's name before the parameter part.",
    .new_ = pt_new,
    .methods = {{"add_parameter", pt_add, &add_parameter_sig},
                {"expand", pt_expand, &expand_sig},
                {"count_instances", pt_count, &count_sig}},
    .getset = {{"base_name", pt_base_name, nullptr, "Base name"}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&pt_repr)}},
}};

}  // namespace

// Each class is asked for by its wrapper struct, so a new class needs a wrapper, a ClassSpec and a
// line here.
void add_parameter_classes(PyObject* m) {
  py::module_add(m, "ParameterValue", py::type_object<PyParamValue>());
  py::module_add(m, "ParameterSet", py::type_object<PyParamSet>());
  py::module_add(m, "Parameter", py::type_object<PyParameter>());
  py::module_add(m, "ParametrizedTest", py::type_object<PyParametrizedTest>());
}

}  // namespace vorka::qc
