// api/python/validators.hpp: route validator dicts and type dicts to native descriptors.
//
// Type dict: {"type": name, constraints...} with the names "string" (min_length, max_length,
// pattern), "int"/"integer" (minimum, maximum), "float"/"number" (minimum, maximum),
// "bool"/"boolean", "email", "url", "uuid", "datetime", "any"; other keys are ignored.
// Parameter dict: "name" (str, required), "type" (a type dict, or a type name standing for
// {"type": name}; anything else raises TypeError), "required" (only a bool counts; default
// True), "default" (any value, None included).
// validator_dict: "path_params", "query_params", "header_params" (lists of parameter dicts; any
// other value raises TypeError) and "body" (a type dict or a type name, as "type").
// Failures raise the Python exception of the first problem met; nothing half-built remains.
// Runs with the interpreter lock held.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "api/route_table.hpp"
#include "core/py/convert.hpp"
#include "schema/descriptor.hpp"

namespace vorka::api {

schema::TypeDescriptor parse_type_dict(PyObject* dict);

// The entries of a type dict that parse_type_dict reads; borrowed, the caller holds them.
struct TypeDictEntries {
  PyObject *type, *min_length, *max_length, *pattern, *minimum, *maximum;
};
// Build the descriptor in place (d is freshly constructed); the second form is given the text
// of the "type" entry, already read.
void parse_type_entries_into(const TypeDictEntries& entries, schema::TypeDescriptor& d);
void parse_named_type_into(std::string_view type, const TypeDictEntries& entries, schema::TypeDescriptor& d);

// Reads the values of the named keys in one pass over a dict's entries (cheaper than a lookup
// per name for the small dicts of descriptions): out[i] gets a strong reference to the value
// under names[i], or stays empty. A key matches a name by identity (both interned) or by text;
// of several keys that match one name, the last one iterated counts.
void read_entries(PyObject* dict, std::initializer_list<const py::Name*> names, py::Ref* out);

// The same scan for at most 32 names; bit i of the result says names[i] was found and values[i]
// set (borrowed; nothing else is written, so the caller need not clear the array first).
std::uint32_t scan_entries(PyObject* dict, PyObject* const* interned_names, std::size_t count, PyObject** values);

// The interned objects of names, in a new array kept for the process: for a static at the
// call site, so that a hot scan reads its names from one array.
template <std::size_t N>
PyObject* const* intern_names(const py::Name* const (&names)[N]) {
  auto* out = new PyObject*[N];
  for (std::size_t i = 0; i < N; ++i) out[i] = names[i]->get();
  return out;
}

// read_entries into a holder that keeps the found values (strong references) for its life.
template <std::size_t N>
class EntryScan {
  static_assert(N <= 32);

 public:
  EntryScan(PyObject* dict, PyObject* const* interned_names) {
    found_ = scan_entries(dict, interned_names, N, values_);
    for (std::uint32_t bits = found_; bits; bits &= bits - 1) py::Ref::borrow(values_[std::countr_zero(bits)]).release();
  }
  ~EntryScan() {
    for (std::uint32_t bits = found_; bits; bits &= bits - 1) py::Ref::steal(values_[std::countr_zero(bits)]);
  }
  EntryScan(const EntryScan&) = delete;
  EntryScan& operator=(const EntryScan&) = delete;

  // Borrowed from the holder; nullptr when absent.
  PyObject* operator[](std::size_t i) const { return found_ >> i & 1u ? values_[i] : nullptr; }

 private:
  std::uint32_t found_ = 0;
  PyObject* values_[N];  // strong where found_ has the bit; never read elsewhere
};

ParamSpec parse_param_spec(PyObject* dict, ParamLocation location);
RouteValidator parse_route_validator(PyObject* validator_dict);
// Truth of a "required" entry: a bool (numpy's too) gives its value, anything else True.
bool extract_required_flag(PyObject* obj);

// dict[key] without calling overrides; empty when absent; a failing lookup raises.
py::Ref dict_get(PyObject* dict, const py::Name& key);

using py::is_dict;  // the binding layer's fast type checks
using py::is_str;

}  // namespace vorka::api
