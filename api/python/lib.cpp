// api/python/lib.cpp: validate_value, the request validation run on a Python dict.
#include "api/python/lib.hpp"

#include "api/python/convert.hpp"
#include "api/python/types.hpp"
#include "api/python/validators.hpp"
#include "api/validation.hpp"
#include "core/py/convert.hpp"
#include "core/py/entry.hpp"
#include "schema/python/description_cache.hpp"
#include "schema/python/pattern_compiles.hpp"
#include "schema/python/py_check.hpp"

#include <cxxabi.h>

namespace vorka::api {
namespace {

const py::Signature validate_value_sig{
    "validate_value(data, type_descriptor)",
    "Validate a Python value against a type descriptor\n\n"
    "This is the core validation function exposed for `vorka.api`.\n"
    "It takes a Python dict (data) and a type descriptor dict, validates the data,\n"
    "and returns the validated/coerced data or raises a ValidationError.\n\n"
    "Args:\n"
    "    data: the value to validate.\n"
    "    type_descriptor: the type description dict."};

// The references a call holds to its description: the argument slot and the checked handle.
constexpr Py_ssize_t held_by_call = 2;

// A description read is checked whole before any value: its patterns compiled (PatternPending
// out of the cache within with_patterns_compiled, the lock released for the compile).
schema::TypeDescriptor read_description(PyObject* description) {
  schema::TypeDescriptor d = read_api_description(description);
  refuse_bad_patterns(d);
  return d;
}

schema::DescriptionCache& descriptions() {
  static auto* cache = new schema::DescriptionCache(read_description);  // kept for the process
  return *cache;
}

// The ValueError of a value that failed, set rather than thrown: a value that fails is an
// everyday result, and unwinding costs more than the validation.
py::Ref validation_failed(std::size_t count) {
  const Error e = error(Errc::validation_failed, text(Errc::validation_error_count, count));
  py::set_error(e.kind(), e.message());
  return py::Ref{};
}

// Args::extract by the parameter's place rather than its name: the lookup by name costs more
// than a small validation. Both parameters are required, so parsing has made sure they came.
py::Dict dict_argument(const py::Args& a, std::size_t i, std::string_view name) {
  try {
    return py::extract<py::Dict>(a[i]);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    py::Args::rethrow_for(name);
  }
}

PyObject* validate_value(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = validate_value_sig.parse(args, n, kw);
    py::Dict data = dict_argument(a, 0, "data");
    py::Dict description = dict_argument(a, 1, "type_descriptor");
    // A value of plain types that passes is copied and checked where it lies; anything else
    // takes the full path, which reports as it always has.
    // (Run again from its start after a pattern compiled without the lock: it runs no user code.)
    py::Ref copy;
    FailureList failures;
    schema::LongSearches searched;  // long values searched once for both checks
    schema::with_patterns_compiled([&] {
      copy = py::Ref{};
      failures.clear();
      const schema::TypeDescriptor* descriptor = descriptions().get_pure(description.get(), held_by_call);
      if (!descriptor) return;
      if (schema::passes_in_place(data.get(), *descriptor, copy)) return;
      // A plain value that did not pass is nearly always invalid: it is converted without the
      // copy it will not need (converting it runs no Python code, so the descriptor stays).
      if (schema::plain_value(data.get()))
        validate_with_schema(py_to_api_value(data.get()), *descriptor, "body", "", failures);
    }, searched);
    if (copy) return copy;
    if (!failures.empty()) return validation_failed(failures.size());
    py::Ref result;  // made with the value, returned when it validates
    ApiValue value = py_to_api_value(data.get(), result);
    // Looked up after the conversion, which may run code that changes the description. Its
    // patterns are compiled without the lock (a description the cache does not keep is read
    // again after each: reading one runs no code of its own but an int's __index__).
    std::shared_ptr<const schema::TypeDescriptor> descriptor;
    schema::with_patterns_compiled([&] { descriptor = descriptions().get(description.get(), held_by_call); });
    schema::with_patterns_compiled([&] {
      failures.clear();
      validate_with_schema(value, *descriptor, "body", "", failures);
    }, searched);
    if (failures.empty()) return result;
    return validation_failed(failures.size());
  });
}

}  // namespace

const py::FunctionDef validate_value_def{"validate_value", validate_value, &validate_value_sig};

}  // namespace vorka::api
