// schema/python/load_settings.cpp: load_settings(): Python dicts -> SettingsRequest -> dict.
//
// Runs with the interpreter lock held throughout, file and environment reads included.
// Defaults and override values may run user code (__index__, isoformat, a dataclass field) that changes
// the dict being read; every dict is walked over a snapshot of its items and a change is
// reported the way Python's own dict iteration reports it.
#include "core/py/args.hpp"
#include "core/py/entry.hpp"
#include "core/json/writer.hpp"
#include "core/py_json.hpp"
#include "schema/errors.hpp"
#include "core/text/number_text.hpp"
#include "schema/python/functions.hpp"
#include "schema/python/py_settings.hpp"
#include "schema/python/py_value.hpp"
#include "schema/settings.hpp"
#include "core/text/unicode.hpp"

namespace vorka::schema {

namespace {

// Nested settings fields deeper than this are refused (a dict holding itself would not end).
constexpr std::size_t max_settings_depth = 64;

const py::Name k_type{"type"}, k_default{"default"}, k_is_nested{"is_nested"}, k_nested_fields{"nested_fields"},
    k_env_prefix{"env_prefix"}, k_env_file{"env_file"}, k_case_sensitive{"case_sensitive"},
    k_env_nested_delimiter{"env_nested_delimiter"}, k_secrets_dir{"secrets_dir"};

const py::Signature load_settings_sig{"load_settings(fields_dict, config_dict, overrides)",
                                      R"(Load settings values from environment, .env files, and secrets.

This is the native core behind the Python BaseSettings.__init__.
It takes the field definitions and config from the Python side and returns
a dict of resolved values.

# Arguments
* `fields_dict` — Python dict: field_name -> {"type": str, "default": Any, "is_nested": bool}
* `config_dict` — Python dict with settings config (env_prefix, env_file, etc.)
* `overrides` — Python dict of explicit keyword argument overrides

# Returns
Python dict of resolved, type-coerced values.)"};

// Calls f(key, value) for each entry of dict in order, failing like dict iteration does when
// the dict changes size or keys meanwhile.
template <class F>
void each_entry(PyObject* dict, F f) {
  py::Ref items = py::Ref::check(PyDict_Items(dict));
  Py_ssize_t size = PyDict_Size(dict);
  for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
    PyObject* pair = PyList_GetItem(items.get(), i);  // borrowed from items, which we own
    PyObject* key = PyTuple_GetItem(pair, 0);
    f(key, PyTuple_GetItem(pair, 1));
    if (PyDict_Size(dict) != size) throw Error(ErrorKind::runtime, "dictionary changed size during iteration");
    int still = PyDict_Contains(dict, key);
    if (still < 0) throw py::PythonError{};
    if (!still) throw Error(ErrorKind::runtime, "dictionary keys changed during iteration");
  }
}

// The config value under key when it is a str; anything else (or a str that is not UTF-8) counts as absent.
std::optional<std::string> config_text(PyObject* config, const py::Name& key) {
  py::Ref v = dict_lookup(config, key);
  if (!v || !PyUnicode_Check(v.get())) return std::nullopt;
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(v.get(), &n);
  if (!p) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(p, static_cast<std::size_t>(n));
}

// The path under key: absent or None gives none; a str, bytes or os.PathLike gives its bytes
// as the file system takes them (os.fsencode); anything else is a TypeError naming the key.
std::optional<std::string> config_path(PyObject* config, const py::Name& key, std::string_view key_text) {
  py::Ref v = dict_lookup(config, key);
  if (!v || v.get() == Py_None) return std::nullopt;
  py::Ref path = py::Ref::steal(PyOS_FSPath(v.get()));
  if (!path) {
    PyErr_Clear();
    throw Error(ErrorKind::type, vorka::fill("{} must be a str, bytes or os.PathLike object, not {}", key_text,
                                             py::type_name(v.get())));
  }
  py::Ref bytes = PyBytes_Check(path.get()) ? path : py::Ref::check(PyUnicode_EncodeFSDefault(path.get()));
  char* p = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &p, &n) < 0) throw py::PythonError{};
  return std::string(p, static_cast<std::size_t>(n));
}

std::string utf8_text(PyObject* str) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(str, &n);
  if (!p) throw py::PythonError{};
  return std::string(p, static_cast<std::size_t>(n));
}

// An int beyond 64 bits (or an object whose index is one) as its exact decimal digits; nullopt
// (no error set) when o has no integer index.
std::optional<std::string> big_int_digits(PyObject* o) {
  if (!PyIndex_Check(o)) return std::nullopt;
  py::Ref text = py::Ref::check(PyNumber_ToBase(o, 10));
  return utf8_text(text.get());
}

// An os.PathLike (a pathlib.Path default is common) as its path text, as a setting holds a path;
// empty for any other object.
py::Ref path_text(PyObject* o) {
  if (!PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__fspath__")) return {};
  py::Ref path = py::Ref::check(PyOS_FSPath(o));
  if (PyBytes_Check(path.get())) return py::Ref::check(PyUnicode_DecodeFSDefault(PyBytes_AsString(path.get())));
  return path;
}

// What the rule puts in the place of a value of none of the plain kinds, for a default and an
// override alike: another value to convert (an __index__ object's int, an Enum member's value, a
// dataclass's fields), or the final text (a path, a datetime's isoformat(), a Decimal's digits);
// the rule's TypeError for anything else.
struct InPlace {
  py::Ref value;
  bool is_text;
};

InPlace in_place_of(PyObject* o, std::size_t depth) {
  if (py::Ref index = py_json::index_of(o)) return {std::move(index), false};
  if (py::Ref value = py_json::stand_in(o)) {
    if (depth >= max_value_depth) raise_too_deep(Errc::value_too_deep, max_value_depth);  // a stand-in's stand-in ...
    return {std::move(value), false};
  }
  if (py::Ref path = path_text(o)) return {std::move(path), true};
  return {py_json::text_form(o), true};
}

// A default as a SettingsValue, by core's rule for values to JSON (core/py_json.hpp): an Enum
// member by its value, a dataclass by its fields, a datetime by isoformat(), a Decimal by its
// exact digits; never a str() text or a float it is not. A float stays the float it is, inf and
// NaN too (a settings value is no JSON text). A value the rule refuses raises its TypeError (so
// do a dict key that is not a str and a str that is not UTF-8); the caller names the field.
SettingsValue py_to_settings_value(PyObject* o, std::size_t depth = 0) {
  if (o == Py_None) return SettingsValue{std::monostate{}};
  if (PyBool_Check(o)) return SettingsValue{o == Py_True};
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (i == -1 && PyErr_Occurred()) throw py::PythonError{};
    if (!overflow) return SettingsValue{static_cast<std::int64_t>(i)};
    return SettingsValue{SettingsBigInt{*big_int_digits(o)}};  // exact, never the nearest float
  }
  if (PyFloat_Check(o)) return SettingsValue{PyFloat_AsDouble(o)};
  if (PyUnicode_Check(o)) return SettingsValue{utf8_text(o)};
  // A tuple, set or frozenset is a list too: never its str() text.
  const bool is_list = PyList_Check(o) || PyTuple_Check(o) || PyAnySet_Check(o), is_dict = !is_list && PyDict_Check(o);
  if ((is_list || is_dict) && depth >= max_value_depth) raise_too_deep(Errc::value_too_deep, max_value_depth);
  if (is_list) {
    py::Ref snapshot = py::Ref::check(PySequence_List(o));
    SettingsList items;
    for (Py_ssize_t k = 0; k < PyList_Size(snapshot.get()); ++k)
      items.push_back(py_to_settings_value(PyList_GetItem(snapshot.get(), k), depth + 1));
    return SettingsValue{std::move(items)};
  }
  if (is_dict) {
    SettingsDict entries;
    py::Ref snapshot = py::Ref::check(PyDict_Items(o));
    for (Py_ssize_t k = 0; k < PyList_Size(snapshot.get()); ++k) {
      PyObject* pair = PyList_GetItem(snapshot.get(), k);
      PyObject* key = PyTuple_GetItem(pair, 0);
      if (!PyUnicode_Check(key)) py::conversion_error(key, "PyString");
      auto v = py_to_settings_value(PyTuple_GetItem(pair, 1), depth + 1);
      // Dict keys are unique: no replacement scan needed.
      entries.emplace_back(utf8_text(key), std::move(v));
    }
    return SettingsValue{std::move(entries)};
  }
  InPlace replaced = in_place_of(o, depth);
  if (!replaced.is_text) return py_to_settings_value(replaced.value.get(), depth + 1);
  return SettingsValue{utf8_text(replaced.value.get())};
}

// The Python exception now set, changed to say where it arose (where: "invalid default for
// field 'x'"): a one-text exception gets it in front of its text, a UnicodeError behind its
// reason, any other a note.
void name_error(const std::string& where) {
  py::Ref e = py::Ref::steal(PyErr_GetRaisedException());
  if (!e) return;
  try {
    py::Ref args = py::Ref::check(PyObject_GetAttrString(e.get(), "args"));
    if (PyObject_IsInstance(e.get(), PyExc_UnicodeError) == 1) {
      py::Ref reason = py::Ref::check(PyObject_GetAttrString(e.get(), "reason"));
      py::Ref named = py::Ref::check(PyUnicode_FromFormat("%U (%s)", reason.get(), where.c_str()));
      if (PyObject_SetAttrString(e.get(), "reason", named.get()) < 0) throw py::PythonError{};
    } else if (PyTuple_Check(args.get()) && PyTuple_Size(args.get()) == 1 &&
               PyUnicode_Check(PyTuple_GetItem(args.get(), 0))) {
      py::Ref named =
          py::Ref::check(PyUnicode_FromFormat("%s: %U", where.c_str(), PyTuple_GetItem(args.get(), 0)));
      py::Ref new_args = py::Ref::check(PyTuple_Pack(1, named.get()));
      if (PyObject_SetAttrString(e.get(), "args", new_args.get()) < 0) throw py::PythonError{};
    } else {
      py::Ref note = py::str(where);
      py::Ref r = py::Ref::check(PyObject_CallMethod(e.get(), "add_note", "O", note.get()));
    }
  } catch (const py::PythonError&) {
    PyErr_Clear();  // the exception goes on as it was
  }
  PyErr_SetRaisedException(e.release());
}

// Runs f; an exception it raises is raised again saying where it arose.
template <class F>
auto naming_errors(const std::string& where, F f) {
  try {
    return f();
  } catch (const py::PythonError&) {
    name_error(where);
    throw;
  } catch (const py::Raise& e) {
    throw py::Raise(e.type(), vorka::fill("{}: {}", where, e.message()));
  } catch (const Error& e) {
    throw Error(e.kind(), vorka::fill("{}: {}", where, e.message()));
  }
}

// An override value as the text that competes with the environment, by the same rule as a
// default; nullopt for None, which overrides nothing.
std::optional<std::string> override_value_text(PyObject* o, std::size_t depth = 0) {
  if (o == Py_None) return std::nullopt;
  if (PyUnicode_Check(o)) return std::string(py::utf8(o));
  // A list, tuple, set or dict is its JSON text, as an environment variable would give it.
  if (PyList_Check(o) || PyTuple_Check(o) || PyAnySet_Check(o))
    return json::write_json(py_json::to_json(py::Ref::check(PySequence_List(o)).get()));
  if (PyDict_Check(o)) return json::write_json(py_json::to_json(o));
  if (PyLong_Check(o)) return big_int_digits(o);  // True and False: "1" and "0"
  if (PyFloat_Check(o)) return float_plain_text(PyFloat_AsDouble(o));
  InPlace replaced = in_place_of(o, depth);
  if (!replaced.is_text) return override_value_text(replaced.value.get(), depth + 1);
  return std::string(py::utf8(replaced.value.get()));
}

std::vector<SettingsField> parse_settings_fields(PyObject* fields, std::size_t depth) {
  if (depth >= max_settings_depth) raise_too_deep(Errc::settings_too_deep, max_settings_depth);
  std::vector<SettingsField> out;
  each_entry(fields, [&](PyObject* key, PyObject* description) {
    SettingsField field;
    field.name = py::extract<std::string>(key);
    if (!PyDict_Check(description)) py::conversion_error(description, "PyDict");
    py::Ref type = dict_lookup(description, k_type);
    if (!type) throw schema_error(Errc::missing_settings_type, field.name);
    field.field_type = parse_field_type(py::extract<std::string_view>(type.get()));
    py::Ref def = dict_lookup(description, k_default);
    if (def && def.get() != Py_None)
      field.default_ = naming_errors(vorka::fill("invalid default for field '{}'", field.name),
                                     [&] { return py_to_settings_value(def.get()); });
    py::Ref nested = dict_lookup(description, k_is_nested);
    if (nested.get() == Py_True) {
      field.is_nested = true;
      if (py::Ref sub = dict_lookup(description, k_nested_fields)) {
        if (!PyDict_Check(sub.get())) py::conversion_error(sub.get(), "PyDict");
        field.nested_fields = parse_settings_fields(sub.get(), depth + 1);
      }
    }
    out.push_back(std::move(field));
  });
  return out;
}

PyObject* load_settings_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::entry([&]() -> py::Ref {
    auto a = load_settings_sig.parse(args, nargs, kwnames);
    auto fields_dict = a.extract<py::Dict>("fields_dict");
    auto config_dict = a.extract<py::Dict>("config_dict");
    auto overrides = a.extract<py::Dict>("overrides");

    SettingsRequest request;
    auto& config = request.config;
    config.env_prefix = config_text(config_dict.get(), k_env_prefix).value_or("");
    config.env_file = config_path(config_dict.get(), k_env_file, "env_file");
    config.case_sensitive = dict_lookup(config_dict.get(), k_case_sensitive).get() == Py_True;
    config.env_nested_delimiter = config_text(config_dict.get(), k_env_nested_delimiter);
    config.secrets_dir = config_path(config_dict.get(), k_secrets_dir, "secrets_dir");

    request.fields = parse_settings_fields(fields_dict.get(), 0);
    each_entry(overrides.get(), [&](PyObject* key, PyObject* value) {
      auto name = py::extract<std::string>(key);
      auto text = naming_errors(vorka::fill("invalid override for field '{}'", name), [&] { return override_value_text(value); });
      auto map_key = config.env_prefix + name;
      if (!config.case_sensitive) map_key = to_upper_full(map_key);
      if (text) request.overrides.emplace_back(std::move(map_key), std::move(*text));
    });

    auto resolved = settings_from_env(request);
    py::Ref result = py::Ref::check(PyDict_New());
    for (const auto& [name, value] : resolved) {
      py::Ref k = py::str(name);  // not a C string: a field name may hold a NUL
      py::Ref v = settings_value_to_py(value);
      if (PyDict_SetItem(result.get(), k.get(), v.get()) < 0) throw py::PythonError{};
    }
    return result;
  });
}

}  // namespace

py::Ref settings_value_to_py(const SettingsValue& value) {
  switch (value.kind()) {
    case SettingsValue::Kind::string: return py::str(std::get<std::string>(value.v));
    case SettingsValue::Kind::int_: return py::integer(std::get<std::int64_t>(value.v));
    case SettingsValue::Kind::float_: return py::floating(std::get<double>(value.v));
    case SettingsValue::Kind::bool_: return py::boolean(std::get<bool>(value.v));
    case SettingsValue::Kind::null: return py::none();
    case SettingsValue::Kind::big_int:
      return py::Ref::check(PyLong_FromString(std::get<SettingsBigInt>(value.v).digits.c_str(), nullptr, 10));
    case SettingsValue::Kind::list: {
      py::Ref list = py::Ref::check(PyList_New(0));
      for (const auto& item : std::get<SettingsList>(value.v)) {
        py::Ref v = settings_value_to_py(item);
        if (PyList_Append(list.get(), v.get()) < 0) throw py::PythonError{};
      }
      return list;
    }
    case SettingsValue::Kind::dict: {
      py::Ref dict = py::Ref::check(PyDict_New());
      for (const auto& [key, item] : std::get<SettingsDict>(value.v)) {
        py::Ref k = py::str(key);
        py::Ref v = settings_value_to_py(item);
        if (PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) throw py::PythonError{};
      }
      return dict;
    }
  }
  return py::none();
}

const py::FunctionDef load_settings_def{"load_settings", load_settings_fn, &load_settings_sig};

}  // namespace vorka::schema
