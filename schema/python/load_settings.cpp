// schema/python/load_settings.cpp: load_settings(): Python dicts -> SettingsRequest -> dict.
//
// Runs with the interpreter lock held throughout, file and environment reads included.
// Defaults and override values may run user code (__index__, __float__, __str__) that changes
// the dict being read; every dict is walked over a snapshot of its items and a change is
// reported the way Python's own dict iteration reports it.
#include "core/py/args.hpp"
#include "core/py/entry.hpp"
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

// A default as a SettingsValue; nullopt (with no Python error left set) when it cannot be converted.
std::optional<SettingsValue> py_to_settings_value(PyObject* o, std::size_t depth = 0) {
  if (o == Py_None) return SettingsValue{std::monostate{}};
  if (PyBool_Check(o)) return SettingsValue{o == Py_True};
  long long i = PyLong_AsLongLong(o);
  if (!(i == -1 && PyErr_Occurred())) return SettingsValue{static_cast<std::int64_t>(i)};
  PyErr_Clear();
  double d = PyFloat_AsDouble(o);
  if (!(d == -1.0 && PyErr_Occurred())) return SettingsValue{d};
  PyErr_Clear();
  if (PyUnicode_Check(o)) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(o, &n);
    if (!p) {
      PyErr_Clear();
      return std::nullopt;
    }
    return SettingsValue{std::string(p, static_cast<std::size_t>(n))};
  }
  bool is_list = PyList_Check(o), is_dict = !is_list && PyDict_Check(o);
  if ((is_list || is_dict) && depth >= max_value_depth) return std::nullopt;
  if (is_list) {
    SettingsList items;
    for (Py_ssize_t k = 0; k < PyList_Size(o); ++k) {
      py::Ref item = py::Ref::borrow(PyList_GetItem(o, k));
      auto v = item ? py_to_settings_value(item.get(), depth + 1) : std::nullopt;
      if (!v) return std::nullopt;
      items.push_back(std::move(*v));
    }
    return SettingsValue{std::move(items)};
  }
  if (is_dict) {
    SettingsDict entries;
    py::Ref snapshot = py::Ref::steal(PyDict_Items(o));
    if (!snapshot) {
      PyErr_Clear();
      return std::nullopt;
    }
    for (Py_ssize_t k = 0; k < PyList_Size(snapshot.get()); ++k) {
      PyObject* pair = PyList_GetItem(snapshot.get(), k);
      PyObject* key = PyTuple_GetItem(pair, 0);
      if (!PyUnicode_Check(key)) return std::nullopt;
      Py_ssize_t n = 0;
      const char* p = PyUnicode_AsUTF8AndSize(key, &n);
      if (!p) {
        PyErr_Clear();
        return std::nullopt;
      }
      auto v = py_to_settings_value(PyTuple_GetItem(pair, 1), depth + 1);
      if (!v) return std::nullopt;
      // Dict keys are unique: no replacement scan needed.
      entries.emplace_back(std::string(p, static_cast<std::size_t>(n)), std::move(*v));
    }
    return SettingsValue{std::move(entries)};
  }
  py::Ref text = py::Ref::steal(PyObject_Str(o));
  if (!text) {
    PyErr_Clear();
    return std::nullopt;
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(text.get(), &n);
  if (!p) {
    PyErr_Clear();
    return std::nullopt;
  }
  return SettingsValue{std::string(p, static_cast<std::size_t>(n))};
}

// An override value as the text that competes with the environment.
std::string override_value_text(PyObject* o) {
  if (PyUnicode_Check(o)) return std::string(py::utf8(o));
  long long i = PyLong_AsLongLong(o);
  if (!(i == -1 && PyErr_Occurred())) return int_text(i);
  PyErr_Clear();
  double d = PyFloat_AsDouble(o);
  if (!(d == -1.0 && PyErr_Occurred())) return float_plain_text(d);
  PyErr_Clear();
  try {
    return py::extract<bool>(o) ? "true" : "false";
  } catch (const Error&) {
  }
  py::Ref text = py::Ref::check(PyObject_Str(o));
  return std::string(py::utf8(text.get()));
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
    if (def && def.get() != Py_None) field.default_ = py_to_settings_value(def.get());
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
    config.env_file = config_text(config_dict.get(), k_env_file);
    config.case_sensitive = dict_lookup(config_dict.get(), k_case_sensitive).get() == Py_True;
    config.env_nested_delimiter = config_text(config_dict.get(), k_env_nested_delimiter);
    config.secrets_dir = config_text(config_dict.get(), k_secrets_dir);

    request.fields = parse_settings_fields(fields_dict.get(), 0);
    each_entry(overrides.get(), [&](PyObject* key, PyObject* value) {
      auto map_key = config.env_prefix + py::extract<std::string>(key);
      if (!config.case_sensitive) map_key = to_upper_full(map_key);
      request.overrides.emplace_back(std::move(map_key), override_value_text(value));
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
