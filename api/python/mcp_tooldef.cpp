// api/python/mcp_tooldef.cpp: the ToolDef class and set_schema's conversion of Python values.
#include <cmath>
#include <cxxabi.h>

#include "api/python/mcp.hpp"
#include "core/py/cls.hpp"
#include "core/py/convert.hpp"
#include "core/py/lazy.hpp"

namespace vorka::api {
namespace {

// Deeper schemas raise RecursionError: a dict or list that holds itself ends here, not in a
// stack overflow.
constexpr std::size_t schema_depth_limit = 512;

// The two ABCs serve as the last resort in convert. The two integers, 2^128 and -2^127, only
// decide which error from_int raises for a number that doesn't fit.
struct SchemaTypes {
  py::Ref sequence, mapping, two_to_128, minus_two_to_127;
};

// Filled on first use. A schema made of plain dicts, lists, strings, bools, floats and 64-bit
// integers never gets here, because convert settles those types first.
const SchemaTypes& schema_types() {
  static constinit py::Lazy<SchemaTypes> t;
  return t.get([] {
    return SchemaTypes{py::import_attr("collections.abc", "Sequence"), py::import_attr("collections.abc", "Mapping"),
                       py::Ref::check(PyLong_FromString("340282366920938463463374607431768211456", nullptr, 10)),
                       py::Ref::check(PyLong_FromString("-170141183460469231731687303715884105728", nullptr, 10))};
  });
}

[[noreturn]] void unexpected_type(PyObject* o, std::string_view target) {
  throw Error(ErrorKind::type, vorka::fill("unexpected type: '{}' object cannot be converted to '{}'", py::type_name(o), target));
}

// The comparison has three outcomes: -1 means that it raised, and that must not be read as true or
// false.
bool compare(PyObject* a, PyObject* b, int op) {
  int r = PyObject_RichCompareBool(a, b, op);
  if (r < 0) throw py::PythonError{};
  return r == 1;
}

// Declared early because the container helpers below call convert for their members, and convert
// calls them.
json::JsonValue convert(PyObject* o, std::size_t depth);

// Keys are not turned into text: {1: "a"} is a type error, not a member named "1".
std::string key_text(PyObject* key) {
  if (!py::is_str(key)) unexpected_type(key, "PyString");
  return std::string(py::utf8(key));
}

// Used for sets and for sequences other than list and tuple. Iterates the object directly, so the
// array follows its iteration order, and an error raised midway ends the conversion.
json::JsonValue from_iterable(PyObject* o, std::size_t depth) {
  py::Ref it = py::Ref::check(PyObject_GetIter(o));
  json::JsonArray items;
  while (PyObject* raw = PyIter_Next(it.get())) {
    py::Ref item = py::Ref::steal(raw);
    items.push_back(convert(item.get(), depth + 1));
  }
  if (PyErr_Occurred()) throw py::PythonError{};
  return items;
}

// Values from -2^63 to 2^63-1 are stored signed, and those up to 2^64-1 unsigned; the rest raise.
// For example 2^63 overflows the first read and is stored unsigned, 2^64 gives "JSON number out of
// range", and 2^128 gives OverflowError.
json::JsonValue from_int(PyObject* o) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  // -1 is also an ordinary value, so only a pending exception marks a failure.
  if (v == -1 && PyErr_Occurred()) throw py::PythonError{};
  if (overflow == 0) return json::JsonValue(static_cast<std::int64_t>(v));
  const SchemaTypes& t = schema_types();
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(o);
    if (!PyErr_Occurred()) return json::JsonValue(static_cast<std::uint64_t>(u));
    // The failed unsigned read leaves an OverflowError pending. It has to be cleared before the
    // comparison, which calls back into Python.
    PyErr_Clear();
    if (compare(o, t.two_to_128.get(), Py_LT)) throw py::Raise(PyExc_Exception, "JSON number out of range");
  } else if (compare(o, t.minus_two_to_127.get(), Py_GE)) {
    throw py::Raise(PyExc_Exception, "JSON number out of range");
  }
  throw py::Raise(PyExc_OverflowError, "int too big to convert");
}

json::JsonValue from_items(PyObject* keys, PyObject* values, std::size_t depth) {
  py::Ref k = py::Ref::check(PySequence_List(keys));
  py::Ref v = py::Ref::check(PySequence_List(values));
  json::JsonObject members;
  // Keys and values come from two separate calls on a user's mapping and may differ in length. The
  // shorter one decides: three keys and two values give two members.
  Py_ssize_t n = std::min(PyList_Size(k.get()), PyList_Size(v.get()));
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::Ref key = py::Ref::borrow(PyList_GetItem(k.get(), i));
    py::Ref value = py::Ref::borrow(PyList_GetItem(v.get(), i));
    std::string name = key_text(key.get());
    members.emplace_back(std::move(name), convert(value.get(), depth + 1));
  }
  return members;
}

// The order of the tests matters, going from concrete types to the abstract ones. bool precedes
// int, and str and bytes precede the Sequence test, since each would also match the later one.
json::JsonValue convert(PyObject* o, std::size_t depth) {
  // schema_from_py starts at depth 0 and each level of nesting adds one, so depth 512 is still
  // converted and 513 raises.
  if (depth > schema_depth_limit)
    throw py::Raise(PyExc_RecursionError, "maximum recursion depth exceeded while converting a schema value");
  if (o == Py_None) return json::JsonValue();
  // bool is a subclass of int, so without this test True would be stored as the number 1.
  if (Py_TYPE(o) == &PyBool_Type) return json::JsonValue(o == Py_True);
  if (PyLong_Check(o)) return from_int(o);
  if (PyList_Check(o) || PyTuple_Check(o)) {
    // A snapshot: converting an item may run code that changes the list.
    py::Ref items = py::Ref::check(PySequence_Tuple(o));
    json::JsonArray out;
    Py_ssize_t n = PyTuple_Size(items.get());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(convert(PyTuple_GetItem(items.get(), i), depth + 1));
    return out;
  }
  if (py::is_dict(o)) {
    // A copy of the pairs, so code run while a member is converted can change the dict without
    // disturbing this loop.
    py::Ref items = py::Ref::check(PyDict_Items(o));
    json::JsonObject members;
    Py_ssize_t n = PyList_Size(items.get());
    members.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* pair = PyList_GetItem(items.get(), i);  // borrowed; the list holds it
      std::string name = key_text(PyTuple_GetItem(pair, 0));
      members.emplace_back(std::move(name), convert(PyTuple_GetItem(pair, 1), depth + 1));
    }
    return members;
  }
  // A str is also a Sequence whose items are strs. If it got as far as that test, "a" would
  // contain "a" again and again until the depth limit.
  if (py::is_str(o)) return json::JsonValue(std::string(py::utf8(o)));
  if (PyBytes_Check(o)) throw py::Raise(PyExc_Exception, "invalid type: byte array, expected any valid JSON value");
  if (PyByteArray_Check(o)) unexpected_type(o, "PyBytes");
  if (PyFloat_Check(o)) {
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) throw py::PythonError{};
    // JSON has no NaN or infinity, so these become null instead of raising an error.
    return std::isfinite(d) ? json::JsonValue(d) : json::JsonValue();
  }
  if (PyAnySet_Check(o)) return from_iterable(o, depth);
  const SchemaTypes& t = schema_types();
  // The instance check can run Python code and fail, hence the separate test for a negative
  // result. This branch takes types such as range: range(3) becomes [0, 1, 2].
  int is = PyObject_IsInstance(o, t.sequence.get());
  if (is < 0) throw py::PythonError{};
  if (is) return from_iterable(o, depth);
  is = PyObject_IsInstance(o, t.mapping.get());
  if (is < 0) throw py::PythonError{};
  if (is) {
    // Only keys() and values() are asked of a mapping that is not a dict, such as a mappingproxy.
    py::Ref keys = py::call_method(o, "keys");
    py::Ref values = py::call_method(o, "values");
    return from_items(keys.get(), values.get(), depth);
  }
  // The name is only for the message. Trouble in reading it is cleared, so the caller sees the
  // unsupported type error, with "unknown" in place of the name.
  std::string name;
  if (PyObject* n = PyType_GetName(Py_TYPE(o))) {
    py::Ref held = py::Ref::steal(n);
    if (py::is_str(n)) {
      if (const char* s = PyUnicode_AsUTF8AndSize(n, nullptr)) name = s;
      else PyErr_Clear();
    }
  } else {
    PyErr_Clear();
  }
  throw Error(ErrorKind::type, vorka::fill("unsupported type {}", name.empty() ? "unknown" : name));
}

// ---- the class ----

PyObject* tool_def_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    static const py::Signature sig{"__new__(name, description)", "", "ToolDef"};
    auto a = sig.parse_tuple(args, kwargs);
    auto name = a.extract<std::string>("name");
    auto description = a.extract<std::string>("description");
    return py::make_instance<PyToolDef>(type, PyToolDef{mcp::mcp_tool_new(std::move(name), std::move(description))});
  });
}

const py::Signature add_property_sig{"add_property($self, name, prop_type, description, required=False)",
                                     "Add a property to the input schema\n\n"
                                     "Args:\n"
                                     "    name: the property's name.\n"
                                     "    prop_type: its JSON Schema type (\"string\", \"number\", ...).\n"
                                     "    description: what it is.\n"
                                     "    required: whether a call must give it.",
                                     "ToolDef"};
// All arguments are read and checked before the tool is touched, so a bad one leaves the schema as
// it was.
PyObject* tool_def_add_property(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = add_property_sig.parse(args, n, kw);
    auto name = a.extract<std::string>("name");
    auto type = a.extract<std::string>("prop_type");
    auto description = a.extract<std::string>("description");
    bool required = false;
    // Null means that the argument was left out, which keeps required at false.
    if (PyObject* r = a.get("required")) {
      // Truthiness is not used: 1 or "yes" is an error, not True.
      if (!PyBool_Check(r)) {
        try {
          py::conversion_error(r, "PyBool");
        } catch (abi::__forced_unwind&) {
          // A forced unwind comes from thread cancellation or pthread_exit and must be passed on;
          // if catch (...) swallowed it, the process would be aborted.
          throw;
        } catch (...) {
          // Raises the caught conversion error again with the argument's name attached.
          py::Args::rethrow_for("required");
        }
      }
      required = r == Py_True;
    }
    mcp::mcp_tool_add_property(py::borrow_mut<PyToolDef>(self)->tool, name, type, description, required);
    return py::none();
  });
}

const py::Signature set_schema_sig{"set_schema($self, schema)", "Set the input schema from a Python dict", "ToolDef"};
PyObject* tool_def_set_schema(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = set_schema_sig.parse(args, n, kw);
    auto def = py::borrow_mut<PyToolDef>(self);  // held while user code may run in the conversion
    auto dict = a.extract<py::Dict>("schema");
    // Replaces the whole schema instead of merging into it. The assignment happens after the
    // conversion has succeeded, so an error leaves the previous schema in place.
    def->tool.input_schema = schema_from_py(dict.get());
    return py::none();
  });
}

PyObject* tool_def_name(PyObject* self, void*) {
  return py::entry([&] { return py::str(py::borrow<PyToolDef>(self)->tool.name); });
}

PyObject* tool_def_description(PyObject* self, void*) {
  return py::entry([&] {
    auto def = py::borrow<PyToolDef>(self);
    // The description is optional in the tool record; None stands for an absent one.
    return def->tool.description ? py::str(*def->tool.description) : py::none();
  });
}

PyObject* tool_def_repr(PyObject* self) {
  return py::entry([&] { return py::str("ToolDef(name=" + debug_quote(py::borrow<PyToolDef>(self)->tool.name) + ")"); });
}

// The getters have no setter, so Python code can read name and description but not assign them.
// After construction, the methods listed here change only the input schema.
const py::ClassSpec<PyToolDef> tool_def_spec{{
    .name = "ToolDef",
    .doc = "ToolDef(name, description)\n--\n\n"
           "Tool definition with JSON Schema\n\n"
           "Args:\n"
           "    name: the tool's name.\n"
           "    description: what it does.\n\n"
           "# Example\n"
           "```python\n"
           "tool = ToolDef(\"echo\", \"Echo back input\")\n"
           "tool.add_property(\"message\", \"string\", \"Message to echo\", required=True)\n"
           "```",
    .new_ = tool_def_new,
    .methods =
        {
            {"add_property", tool_def_add_property, &add_property_sig},
            {"set_schema", tool_def_set_schema, &set_schema_sig},
        },
    .getset = {{"name", tool_def_name, nullptr, "Get the tool name"},
               {"description", tool_def_description, nullptr, "Get the tool description"}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(tool_def_repr)}},
}};

}  // namespace

// Accepts whatever convert does, not just a dict. set_schema uses it for the whole schema, and
// callable registration for the schema of a single annotated parameter.
json::JsonValue schema_from_py(PyObject* dict) { return convert(dict, 0); }

PyTypeObject* tool_def_type() { return py::type_object<PyToolDef>(); }

}  // namespace vorka::api
