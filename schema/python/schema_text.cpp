// schema/python/schema_text.cpp: to_json_schema(), to_protobuf() and coerce_env_value().
#include "core/py/args.hpp"
#include "core/py/entry.hpp"
#include "schema/json_schema.hpp"
#include "schema/protobuf.hpp"
#include "schema/python/functions.hpp"
#include "schema/python/py_descriptor.hpp"
#include "schema/python/py_settings.hpp"
#include "schema/settings_value.hpp"

namespace vorka::schema {

namespace {

// The parameter names inside the parentheses are the ones to_json_schema_fn passes to extract, so
// renaming a parameter means changing both places.
const py::Signature to_json_schema_sig{"to_json_schema(type_desc_dict)",
                                       R"(Convert a type descriptor to JSON Schema string

# Arguments
* `type_desc_dict` - A dict describing the type

# Returns
The JSON Schema as one line of JSON text.

# Example (Python)
```python
from vorka import schema
schema.to_json_schema({"type": "string", "constraints": {"min_length": 1}})
# '{"type": "string", "minLength": 1}'
```)"};

// The raw string ends at the first closing parenthesis directly followed by a double quote. An
// example containing that pair would cut the text short unless the literal gets its own delimiter.
const py::Signature to_protobuf_sig{"to_protobuf(name, type_desc_dict)",
                                    R"(Convert a type descriptor to Protobuf message definition

# Arguments
* `name` - The message name, used as given
* `type_desc_dict` - A dict describing the type

# Returns
The message definition, preceded by the nested messages and enums it needs.

# Example (Python)
```python
from vorka import schema
schema.to_protobuf("User", {"type": "object", "fields": [
    {"name": "id", "type": {"type": "int64"}},
    {"name": "name", "type": {"type": "string"}},
]})
```)"};

// These type names go to parse_field_type, while the "type" of a descriptor dict goes to
// kind_from_type_name; a name added to one is not thereby known to the other.
const py::Signature coerce_env_value_sig{"coerce_env_value(value, type_name)",
                                         "Coerce a single string value to the given type.\n\n"
                                         "Useful for Python-side coercion of individual env values.\n\n"
                                         "Args:\n"
                                         "    value: the text, as an environment variable holds it.\n"
                                         "    type_name: \"str\", \"int\", \"float\", \"bool\", \"list\", \"dict\", \"json\" ... (a field type name)."};

PyObject* to_json_schema_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::entry([&]() -> py::Ref {
    auto a = to_json_schema_sig.parse(args, nargs, kwnames);
    // Extracted as a dict first because parse_type_descriptor checks nested descriptors for being
    // dicts, but not its own argument.
    auto desc_dict = a.extract<py::Dict>("type_desc_dict");
    // Parsing may run user code, such as an __index__ in a constraint, and stops at the first
    // error. Rendering then works from the finished descriptor: {"min_length": 1} has become
    // string.min_length = 1 by then.
    auto descriptor = parse_type_descriptor(desc_dict.get());
    return py::str(render_schema_node(build_schema_node(descriptor)));
  });
}

PyObject* to_protobuf_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::entry([&]() -> py::Ref {
    auto a = to_protobuf_sig.parse(args, nargs, kwnames);
    // Read before the dict, so when both arguments are bad the error is about the name.
    auto name = a.extract<std::string>("name");
    auto desc_dict = a.extract<py::Dict>("type_desc_dict");
    auto descriptor = parse_type_descriptor(desc_dict.get());
    return py::str(render_protobuf_message(name, descriptor));
  });
}

PyObject* coerce_env_value_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::entry([&]() -> py::Ref {
    auto a = coerce_env_value_sig.parse(args, nargs, kwnames);
    auto value = a.extract<std::string>("value");
    auto type_name = a.extract<std::string>("type_name");
    auto coerced = coerce_env_string(value, parse_field_type(type_name));
    // A failed coercion comes back as a result with no value and a message in error, so this test
    // must precede the dereference below.
    if (!coerced.value) throw Error(ErrorKind::value, coerced.error);
    return settings_value_to_py(*coerced.value);
  });
}

}  // namespace

// Each definition keeps the address of its signature, which therefore has to live at namespace
// scope rather than in a function's locals.
const py::FunctionDef to_json_schema_def{"to_json_schema", to_json_schema_fn, &to_json_schema_sig};
const py::FunctionDef to_protobuf_def{"to_protobuf", to_protobuf_fn, &to_protobuf_sig};
const py::FunctionDef coerce_env_value_def{"coerce_env_value", coerce_env_value_fn, &coerce_env_value_sig};

}  // namespace vorka::schema
