// schema/python/pattern_cache.cpp: pattern_cache_info() and set_pattern_cache_limit(), the view
// and the budget of the process's cache of compiled patterns (schema/constraints.hpp).
#include "core/py/args.hpp"
#include "core/py/convert.hpp"
#include "core/py/entry.hpp"
#include "core/py/module.hpp"
#include "schema/constraints.hpp"
#include "schema/python/functions.hpp"

namespace vorka::schema {
namespace {

// Gives Python a reading of the process's compiled-pattern cache and a way to change its budget.
// Each function parses its arguments with its signature inside py::entry, then calls the cache; no
// state is kept here. The definitions at the end tie name, function and signature together for
// module registration.
const py::Signature pattern_cache_info_sig{
    "pattern_cache_info()",
    "Report the cache of compiled patterns.\n\n"
    "Patterns are compiled once and kept within a budget of bytes; past it the least recently\n"
    "used are dropped, and compiled again when met.\n\n"
    "Returns:\n"
    "    A dict: \"patterns\" (how many are kept), \"bytes\" (about what they hold once compiled)\n"
    "    and \"max_bytes\" (the budget)."};

const py::Signature set_pattern_cache_limit_sig{
    "set_pattern_cache_limit(max_bytes)",
    "Set the budget of the cache of compiled patterns.\n\n"
    "The least recently used patterns past it are dropped at once; the one used last is\n"
    "always kept.\n\n"
    "Args:\n"
    "    max_bytes: the budget in bytes, an int of 0 or more (64 MiB at start)."};

PyObject* pattern_cache_info_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::entry([&]() -> py::Ref {
    pattern_cache_info_sig.parse(args, nargs, kwnames);
    // Taken once, so the three numbers reported come from the same call.
    const PatternCacheStats stats = pattern_cache_stats();
    py::Ref out = py::Ref::check(PyDict_New());
    py::py_set_item_str(out.get(), "patterns", py::unsigned_integer(stats.patterns).get());
    py::py_set_item_str(out.get(), "bytes", py::unsigned_integer(stats.bytes).get());
    py::py_set_item_str(out.get(), "max_bytes", py::unsigned_integer(stats.max_bytes).get());
    return out;
  });
}

PyObject* set_pattern_cache_limit_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::entry([&]() -> py::Ref {
    auto a = set_pattern_cache_limit_sig.parse(args, nargs, kwnames);
    PyObject* given = a.get("max_bytes");
    // bool is a subclass of int, so PyLong_Check alone would take True as a budget of 1 byte.
    if (PyBool_Check(given) || !PyLong_Check(given)) py::conversion_error(given, "PyInt");
    const unsigned long long max_bytes = PyLong_AsUnsignedLongLong(given);
    // The all-ones result is both the error mark and the valid input 2**64 - 1, so PyErr_Occurred
    // tells them apart. For -5 it finds an OverflowError, which is cleared so that the Error
    // thrown next takes its place.
    if (max_bytes == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      throw Error(ErrorKind::value, "max_bytes must be an int of 0 or more");
    }
    set_pattern_cache_limit(static_cast<std::size_t>(max_bytes));
    return py::none();
  });
}

}  // namespace

// A namespace-scope const is internal to its file by default; module.cpp can take this address
// only because an extern declaration comes first.
const py::FunctionDef pattern_cache_info_def{"pattern_cache_info", pattern_cache_info_fn, &pattern_cache_info_sig};
const py::FunctionDef set_pattern_cache_limit_def{"set_pattern_cache_limit", set_pattern_cache_limit_fn,
                                                  &set_pattern_cache_limit_sig};

}  // namespace vorka::schema
