// api/python/validators.hpp: route validator dicts and type dicts to native descriptors.
//
// Type dict: {"type": name, constraints...} with the names "string" (min_length, max_length,
// pattern), "int"/"integer" (minimum, maximum), "float"/"number" (minimum, maximum),
// "bool"/"boolean", "email", "url", "uuid", "datetime", "any"; "default" and the annotation keys
// (schema/python/descriptor_keys.hpp) check nothing; any other key, or a constraint the type
// does not read, raises ValueError "Unknown key 'k' in 'string' type descriptor".
// Parameter dict: "name" (str, required), "type" (a type dict, or a type name standing for
// {"type": name}; anything else raises TypeError), "required" (a bool, numpy's too, else
// TypeError; default True), "default" (any value, None included), the annotation keys; any
// other key raises ValueError.
// validator_dict: "path_params", "query_params", "header_params" (lists of parameter dicts; any
// other value raises TypeError) and "body" (a type name, or any description validate_value reads:
// a type dict or the "properties" form, api/python/types.hpp); any other key but an annotation
// key raises ValueError.
// Patterns: compiled when the dict is read; one the engine refuses raises ValueError "Invalid
// regex pattern: {pattern} ({reason})".
// Failures raise the Python exception of the first problem met; nothing half-built remains.
// Runs with the interpreter lock held.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

#include "api/route_table.hpp"
#include "core/py/convert.hpp"
#include "schema/descriptor.hpp"

namespace vorka::api {

schema::TypeDescriptor parse_type_dict(PyObject* dict);

// The entries of a type dict that parse_type_dict reads; borrowed, the caller holds them.
// unknown: the first key the dict holds that the type dict does not read (refused once the type
// is known).
struct TypeDictEntries {
  PyObject *type, *min_length, *max_length, *pattern, *minimum, *maximum, *unknown;
};
// Build the descriptor in place (d is freshly constructed); the second form is given the text
// of the "type" entry, already read.
void parse_type_entries_into(const TypeDictEntries& entries, schema::TypeDescriptor& d);
void parse_named_type_into(std::string_view type, const TypeDictEntries& entries, schema::TypeDescriptor& d);

// Reads the values of at most 32 named keys in one pass over a dict's entries (cheaper than a
// lookup per name for the small dicts of descriptions). A key matches a name by identity (both
// interned) or by text; of several keys that match one name, the last one iterated counts. Bit
// i of the result says names[i] was found and values[i] set (borrowed; nothing else is
// written, so the caller need not clear the array first). Given
// unknown (set to nullptr by the caller), the first key that is no name nor an annotation key
// (schema/python/descriptor_keys.hpp) is put there, borrowed.
std::uint32_t scan_entries(PyObject* dict, PyObject* const* interned_names, std::size_t count, PyObject** values,
                           PyObject** unknown = nullptr);

// The interned objects of names, in a new array kept for the process: for a static at the
// call site, so that a hot scan reads its names from one array.
template <std::size_t N>
PyObject* const* intern_names(const py::Name* const (&names)[N]) {
  auto* out = new PyObject*[N];
  for (std::size_t i = 0; i < N; ++i) out[i] = names[i]->get();
  return out;
}

// scan_entries into a holder that keeps the found values (strong references) for its life.
template <std::size_t N>
class EntryScan {
  static_assert(N <= 32);

 public:
  // check_keys: also keep the first key that is no name nor annotation key (unknown()).
  EntryScan(PyObject* dict, PyObject* const* interned_names, bool check_keys = false) {
    PyObject* unknown = nullptr;
    found_ = scan_entries(dict, interned_names, N, values_, check_keys ? &unknown : nullptr);
    for (std::uint32_t bits = found_; bits; bits &= bits - 1) py::Ref::borrow(values_[std::countr_zero(bits)]).release();
    unknown_ = py::Ref::borrow(unknown);
  }
  ~EntryScan() {
    for (std::uint32_t bits = found_; bits; bits &= bits - 1) py::Ref::steal(values_[std::countr_zero(bits)]);
  }
  EntryScan(const EntryScan&) = delete;
  EntryScan& operator=(const EntryScan&) = delete;

  // Borrowed from the holder; nullptr when absent.
  PyObject* operator[](std::size_t i) const { return found_ >> i & 1u ? values_[i] : nullptr; }
  std::uint32_t found() const { return found_; }  // bit i: names[i] is there
  PyObject* unknown() const { return unknown_.get(); }  // borrowed from the holder

 private:
  std::uint32_t found_ = 0;
  PyObject* values_[N];  // strong where found_ has the bit; never read elsewhere
  py::Ref unknown_;
};

ParamSpec parse_param_spec(PyObject* dict, ParamLocation location);
// The patterns compiled (without the interpreter lock), and a ValueError raised for the first
// the engine refuses, as for refuse_bad_patterns.
RouteValidator parse_route_validator(PyObject* validator_dict);

// Compiles the descriptor's patterns into the pattern cache, where they are read before any value
// is checked, and raises ValueError for the first the engine refuses: "Invalid regex pattern:
// ^(?=.*\d)$ (look-around is not supported)". Within a DeferredPatternCompiles scope a
// pattern not compiled yet throws PatternPending (schema/python/pattern_compiles.hpp); elsewhere
// it is compiled in place, with whatever lock the caller holds.
void refuse_bad_patterns(const schema::TypeDescriptor& descriptor);
// Truth of a "required" entry: a bool (numpy's too) gives its value, anything else raises
// TypeError "'required' must be a bool, not {type}".
[[nodiscard]] bool extract_required_flag(PyObject* obj);

// dict[key] without calling overrides; empty when absent; a failing lookup raises.
py::Ref dict_get(PyObject* dict, const py::Name& key);

using py::is_dict;  // the binding layer's fast type checks
using py::is_str;

}  // namespace vorka::api
