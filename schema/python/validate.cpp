// schema/python/validate.cpp: validate(), coerce() and the ValidationError class.
#include <cxxabi.h>
#include <memory>

#include "core/py/args.hpp"
#include "core/py/entry.hpp"
#include "core/py/lazy.hpp"
#include "schema/coerce.hpp"
#include "schema/errors.hpp"
#include "schema/python/description_cache.hpp"
#include "schema/python/functions.hpp"
#include "schema/python/pattern_compiles.hpp"
#include "schema/python/py_check.hpp"
#include "schema/python/py_descriptor.hpp"
#include "schema/python/py_value.hpp"
#include "schema/validator.hpp"

namespace vorka::schema {

namespace {

const py::Signature validate_sig{"validate(value, type_desc_dict)",
                                 R"(Validate a Python value against a type descriptor

This is the main entry point for Python validation. It returns None when validation
succeeds and raises `ValidationError` with a detailed message when it fails.

# Arguments
* `value` - The Python value to validate
* `type_desc_dict` - A dict describing the expected type

# Returns
None on success; raises `ValidationError` listing every failure otherwise.

# Example (Python)
```python
from vorka import schema
schema.validate("user@example.com", {"type": "email"})  # passes
schema.validate("invalid", {"type": "email"})  # raises ValidationError
```)"};

const py::Signature coerce_sig{"coerce(value, type_desc_dict, strict=False)",
                               R"(Coerce a Python value to match a type descriptor

# Arguments
* `value` - The Python value to coerce
* `type_desc_dict` - A dict describing the target type
* `strict` - When True, convert nothing and only check the value's type

# Returns
The value itself when nothing had to change, otherwise the converted value.

# Example (Python)
```python
from vorka import schema
schema.coerce("123", {"type": "int64"})  # 123
schema.coerce(["1", "2"], {"type": "list", "items": {"type": "int64"}})  # [1, 2]
```)"};

// The references a call holds to its description: the argument slot and the checked handle.
constexpr Py_ssize_t held_by_call = 2;

DescriptionCache& descriptions() {
  // Kept for the process.
  static auto* cache = new DescriptionCache([](PyObject* d) { return parse_type_descriptor(d); });
  return *cache;
}

// Two failures or more, one line each.
std::string failure_message(const FailureList& failures) {
  std::string out = "Validation failed:";
  for (const auto& f : failures) {
    out += "\n- ";
    if (!f.loc_root.empty()) out.append(f.loc_root).append(": ");
    out += f.msg;
  }
  return out;
}

// A single failure's line without the "- " marks (the common failure: no list of lines made).
std::string_view single_failure_line(const ValidationFailure& f, std::string& made) {
  std::string_view line = f.msg;
  if (!f.loc_root.empty()) line = made = f.loc_root + ": " + f.msg;
  while (line.starts_with("- ")) line.remove_prefix(2);
  return line;
}

// Set rather than thrown, as the binding layer would set it: a value that fails is an everyday
// result, and unwinding costs more than the validation.
py::Ref raise_failures(const FailureList& failures) {
  std::string made;
  std::string_view message;
  if (failures.size() == 1) {
    message = single_failure_line(failures[0], made);
  } else {
    made = failure_message(failures);
    message = made;
  }
  py::Ref text = py::Ref::check(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  PyErr_SetObject(validation_error_type(), text.get());
  return py::Ref{};
}

// The failures of a str checked against a string description where it lies, as the full path
// finds them (a string's checks are all it runs there), without the copy that path makes: a
// long value that failed cost a copy of it. False when the description is no string one or the
// str has no UTF-8: the in-place walk and the full path decide.
bool string_failures(PyObject* text, const TypeDescriptor& descriptor, LocationPath& path, FailureList& failures) {
  const TypeDescriptor* d = &descriptor;
  while (d->kind == TypeKind::optional) d = d->inner.get();
  if (d->kind != TypeKind::string) return false;
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(text, &n);
  if (!p) {
    PyErr_Clear();
    return false;
  }
  path.clear();
  failures.clear();
  check_string_value(std::string_view(p, static_cast<std::size_t>(n)), *d, PathLink(path), failures);
  return true;
}

PyObject* validate_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::entry([&]() -> py::Ref {
    auto a = validate_sig.parse(args, nargs, kwnames);
    // By place rather than by name (the lookup by name costs more than a small validation);
    // both are required, so parsing has made sure they came.
    py::Dict desc_dict = [&] {
      try {
        return py::extract<py::Dict>(a[1]);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        py::Args::rethrow_for("type_desc_dict");
      }
    }();
    PyObject* original = a[0];
    // A value of plain types that passes is checked where it lies; anything else (every failure
    // too) is converted and validated in full, which raises or reports as it always has.
    const TypeDescriptor* pure = nullptr;
    LongSearches searched;  // long values searched once for both checks
    LocationPath path;
    FailureList failures;
    // A str against a string description is checked once, its failures kept: checked in place
    // and then again for the message, a failing value was searched twice.
    bool string_checked = false;
    const bool passed = with_patterns_compiled([&] {
      // Found again after a compile: the lock was released, so the cache may have moved.
      pure = descriptions().get_pure(desc_dict.get(), held_by_call);
      string_checked = pure && Py_TYPE(original) == &PyUnicode_Type && string_failures(original, *pure, path, failures);
      if (string_checked) return failures.empty();
      return pure && passes_in_place(original, *pure);
    }, searched);
    if (passed) return py::none();
    if (string_checked) return raise_failures(failures);
    auto value = value_from_py(original);
    // The conversion runs no Python code and makes no Python object (py_value.hpp), so a
    // descriptor already found still holds; otherwise it is looked up now, after the
    // conversion, so that the conversion's errors come first as they always have.
    std::shared_ptr<const TypeDescriptor> held;
    if (!pure) held = descriptions().get(desc_dict.get(), held_by_call);
    bool again = false;
    with_patterns_compiled([&] {
      const TypeDescriptor* descriptor = held ? held.get() : again ? descriptions().get_pure(desc_dict.get(), held_by_call) : pure;
      again = true;
      if (!descriptor) {
        // Changed by another thread while a compile ran without the lock: read it afresh.
        held = descriptions().get(desc_dict.get(), held_by_call);
        descriptor = held.get();
      }
      path.clear();
      failures.clear();
      validate_typed_value(value, *descriptor, path, failures);
    }, searched);
    if (failures.empty()) return py::none();
    return raise_failures(failures);
  });
}

PyObject* coerce_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::entry([&]() -> py::Ref {
    auto a = coerce_sig.parse(args, nargs, kwnames);
    auto desc_dict = a.extract<py::Dict>("type_desc_dict");
    PyObject* strict_obj = a.get("strict");
    if (strict_obj && !PyBool_Check(strict_obj)) {
      try {
        py::conversion_error(strict_obj, "PyBool");
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        py::Args::rethrow_for("strict");
      }
    }
    bool strict = strict_obj == Py_True;
    PyObject* original = a.get("value");
    if (!strict) {
      if (const TypeDescriptor* descriptor = descriptions().get_pure(desc_dict.get(), held_by_call)) {
        py::Ref out;
        switch (coerce_in_place(original, *descriptor, out)) {
          case CoerceInPlace::unchanged: return py::Ref::borrow(original);
          case CoerceInPlace::coerced: return out;
          case CoerceInPlace::undecided: break;  // the full path raises or decides
        }
      }
    }
    auto value = value_from_py(original);
    auto descriptor = descriptions().get(desc_dict.get(), held_by_call);
    auto outcome = coerce_value(std::move(value), *descriptor, !strict, 0);
    switch (outcome.kind) {
      case CoerceOutcome::Kind::unchanged: return py::Ref::borrow(original);
      case CoerceOutcome::Kind::coerced: return value_to_py(*outcome.value);
      case CoerceOutcome::Kind::failed: break;
    }
    if (outcome.refused_value) throw schema_error(Errc::coercion_refused, outcome.refused_value, kind_name(outcome.refused_kind));
    throw schema_error(Errc::coercion_failed);
  });
}

}  // namespace

PyObject* validation_error_type() {
  // Once per process, shared by _schema and its alias so one except clause catches both.
  static constinit py::Lazy<PyObject*> type;
  return type.get([] {
    return py::new_exception_type("vorka_schema.ValidationError", PyExc_Exception,
                                  "Raised by validate and coerce when a value does not fit its schema.\n\n"
                                  "Args:\n"
                                  "    args: the message, listing every failure.");
  });
}

const py::FunctionDef validate_def{"validate", validate_fn, &validate_sig};
const py::FunctionDef coerce_def{"coerce", coerce_fn, &coerce_sig};

}  // namespace vorka::schema
