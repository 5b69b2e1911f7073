// util/python/human.cpp: the human-readable text functions of vorka._util.
#include "util/human.hpp"
#include "util/python/functions.hpp"

#include "core/py/args.hpp"
#include "core/py/entry.hpp"

namespace vorka::util {
namespace {

// Exposes the human-readable text functions to Python. Each row of human_functions leads to a py_
// wrapper, which hands its signature to int_text or float_text with the C++ formatter as template
// argument; the template parses the call, extracts the one argument and converts the returned
// std::string. py_naturalsize does these steps itself because it takes two arguments of different
// types. Parsing, extraction and formatting all run inside the callable given to py::entry, so an
// error thrown by any of them arises there.
template <std::string (*Fn)(std::int64_t)>
PyObject* int_text(const py::Signature& sig, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = sig.parse(args, n, kw);
    return py::str(Fn(a.extract<std::int64_t>("value")));
  });
}

// The parameter name is passed in because the double formatters differ: "value" for intcomma_f64,
// "seconds" for the two duration functions.
template <std::string (*Fn)(double)>
PyObject* float_text(const py::Signature& sig, const char* name, PyObject* const* args, Py_ssize_t n,
                     PyObject* kw) {
  return py::entry([&] {
    auto a = sig.parse(args, n, kw);
    return py::str(Fn(a.extract<double>(name)));
  });
}

// The first string of a signature is the call form, and its parameter names are the ones the
// wrappers pass to extract, so a rename has to change both. The signatures live at namespace scope
// because human_functions keeps their addresses.
const py::Signature intcomma_sig{
    "intcomma(value)",
    "Format an integer with commas as thousands separators.\n\nArgs:\n    value: Integer to convert\n\n"
    "Returns:\n    Formatted string with commas (e.g. \"1,000,000\")"};
const py::Signature intcomma_f64_sig{
    "intcomma_f64(value)",
    "Format a float with commas as thousands separators.\n\nArgs:\n    value: Float to format\n\n"
    "Returns:\n    Formatted string with commas and decimal part"};
const py::Signature intword_sig{
    "intword(value)",
    "Convert a large integer to a friendly text representation.\n\nArgs:\n    value: Integer to convert\n\n"
    "Returns:\n    Human-readable string (e.g. \"1.2 million\")"};
const py::Signature ordinal_sig{
    "ordinal(value)",
    "Convert an integer to its ordinal string.\n\nArgs:\n    value: Integer to convert\n\n"
    "Returns:\n    Ordinal string (e.g. \"1st\", \"2nd\", \"3rd\")"};
const py::Signature apnumber_sig{
    "apnumber(value)",
    "For small numbers (1-9), return the English word.\n\nPer AP style, numbers 1-9 are spelled out.\n\n"
    "Args:\n    value: Integer to convert\n\nReturns:\n    English word for 1-9, digits otherwise"};
// The sign convention stated here is the one naturaltime applies, where a positive value ends in "
// ago"; the two must change together.
const py::Signature naturaltime_sig{
    "naturaltime(seconds)",
    "Convert seconds to a human-readable relative time string.\n\nArgs:\n"
    "    seconds: Number of seconds (positive=past, negative=future)\n\n"
    "Returns:\n    Relative time string (e.g. \"2 hours ago\", \"a minute from now\")"};
// The sign plays no part in this one: 7200 and -7200 both give "2 hours".
const py::Signature naturaldelta_sig{
    "naturaldelta(seconds)",
    "Convert seconds to a human-readable duration string.\n\nArgs:\n    seconds: Number of seconds\n\n"
    "Returns:\n    Duration string (e.g. \"2 hours\", \"a minute\")"};
const py::Signature naturalsize_sig{
    "naturalsize(bytes, binary=False)",
    "Convert bytes to a human-readable file size string.\n\nArgs:\n    bytes: Number of bytes\n"
    "    binary: If True, use base-1024 (KB); otherwise base-1000 (kB)\n\n"
    "Returns:\n    Human-readable size string (e.g. \"1.5 MB\")"};

// A plain function with the parameter list shared by all wrappers in the table. int_text takes a
// signature as well, so its instances do not have that shape and need this thin layer.
PyObject* py_intcomma(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return int_text<intcomma>(intcomma_sig, a, n, k);
}
PyObject* py_intword(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return int_text<intword>(intword_sig, a, n, k);
}
PyObject* py_ordinal(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return int_text<ordinal>(ordinal_sig, a, n, k);
}
PyObject* py_apnumber(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return int_text<apnumber>(apnumber_sig, a, n, k);
}
// NaN and the infinities come back as text here, whereas naturaltime and naturaldelta throw for
// them.
PyObject* py_intcomma_f64(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return float_text<intcomma_f64>(intcomma_f64_sig, "value", a, n, k);
}
PyObject* py_naturaltime(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return float_text<naturaltime>(naturaltime_sig, "seconds", a, n, k);
}
PyObject* py_naturaldelta(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return float_text<naturaldelta>(naturaldelta_sig, "seconds", a, n, k);
}
PyObject* py_naturalsize(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = naturalsize_sig.parse(args, n, kw);
    // Extracted as unsigned, so naturalsize has no negative case to handle.
    auto bytes = a.extract<std::uint64_t>("bytes");
    // The fallback repeats the binary=False written in naturalsize_sig; keep both equal.
    bool binary = a.extract_or<bool>("binary", false);
    return py::str(naturalsize(bytes, binary));
  });
}

}  // namespace

// The length is also fixed in the extern declaration in functions.hpp, so adding a function
// changes both. Each row must list the same signature object that its wrapper parses with.
const py::FunctionDef human_functions[8] = {
    {"intcomma", py_intcomma, &intcomma_sig},          {"intcomma_f64", py_intcomma_f64, &intcomma_f64_sig},
    {"intword", py_intword, &intword_sig},             {"ordinal", py_ordinal, &ordinal_sig},
    {"apnumber", py_apnumber, &apnumber_sig},          {"naturaltime", py_naturaltime, &naturaltime_sig},
    {"naturaldelta", py_naturaldelta, &naturaldelta_sig}, {"naturalsize", py_naturalsize, &naturalsize_sig},
};

}  // namespace vorka::util
