// array/errors.cpp: the texts of NdArrayError.
#include "array/errors.hpp"

namespace vorka::array {

// Reads dims only below n, so with n == 0 the pointer is never dereferenced and may be the null
// that an empty vector's data() can return.
std::string fmt_dims(const std::uint64_t* dims, std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    // The separator goes before every element but the first: for 2 and 3 the text grows "[2", then
    // "[2, 3", so no comma is left to strip.
    if (i) out += ", ";
    append_piece(out, dims[i]);
  }
  out += "]";
  return out;
}

static std::string list_text(const DimList& d) { return fmt_dims(d.data(), d.size()); }

// The NdArrayError constructor runs this for its base class before moving f into fields_, so the
// lists and text are still intact here.
std::string fmt_array_error(const NdArrayErrorFields& f) {
  switch (f.kind) {
    case NdArrayErrc::shape_mismatch:
      return fill("Shape mismatch: expected {}, got {}", list_text(f.first), list_text(f.second));
    case NdArrayErrc::broadcast_error:
      return fill("Cannot broadcast shapes {} and {}", list_text(f.first), list_text(f.second));
    case NdArrayErrc::index_out_of_bounds:
      return fill("Index {} out of bounds for shape {}", list_text(f.first), list_text(f.second));
    case NdArrayErrc::invalid_axis:
      return fill("Invalid axis {} for array with {} dimensions", f.a, f.b);
    case NdArrayErrc::data_length_mismatch:
      // The placeholders take b before a: 5 values for shape [2, 3] have b = 5 and a = 6, giving
      // "Data length 5 does not match shape [2, 3] (expected 6)".
      return fill("Data length {} does not match shape {} (expected {})", f.b, list_text(f.first), f.a);
    case NdArrayErrc::invalid_slice:
      return fill("Invalid slice: start={}, stop={}, step={} for axis length {}", f.start, f.stop, f.step, f.a);
    case NdArrayErrc::division_by_zero:
      return "Division by zero";
    case NdArrayErrc::invalid_operation:
      return fill("Invalid operation: {}", f.text);
  }
  // Reached only when kind holds a value outside the enumerators; the message is then empty.
  return {};
}

NdArrayError NdArrayError::shape_mismatch(DimList expected, DimList got) {
  return NdArrayError({.kind = NdArrayErrc::shape_mismatch, .first = std::move(expected), .second = std::move(got)});
}
NdArrayError NdArrayError::broadcast(DimList left, DimList right) {
  return NdArrayError({.kind = NdArrayErrc::broadcast_error, .first = std::move(left), .second = std::move(right)});
}
NdArrayError NdArrayError::index_out_of_bounds(DimList index, DimList shape) {
  return NdArrayError(
      {.kind = NdArrayErrc::index_out_of_bounds, .first = std::move(index), .second = std::move(shape)});
}
NdArrayError NdArrayError::invalid_axis(std::uint64_t axis, std::uint64_t ndim) {
  return NdArrayError({.kind = NdArrayErrc::invalid_axis, .a = axis, .b = ndim});
}
// Designated initialisers must follow the declaration order of the fields, not of the parameters:
// expected lands in a and len in b, which the formatter relies on.
NdArrayError NdArrayError::data_length_mismatch(std::uint64_t len, DimList shape, std::uint64_t expected) {
  return NdArrayError({.kind = NdArrayErrc::data_length_mismatch, .first = std::move(shape), .a = expected, .b = len});
}
NdArrayError NdArrayError::invalid_slice(std::int64_t start, std::int64_t stop, std::int64_t step, std::uint64_t len) {
  return NdArrayError(
      {.kind = NdArrayErrc::invalid_slice, .a = len, .start = start, .stop = stop, .step = step});
}
// Fields not named here keep their defaults: empty lists and text, zero numbers.
NdArrayError NdArrayError::division_by_zero() { return NdArrayError({.kind = NdArrayErrc::division_by_zero}); }
NdArrayError NdArrayError::invalid_operation(std::string text) {
  return NdArrayError({.kind = NdArrayErrc::invalid_operation, .text = std::move(text)});
}

}  // namespace vorka::array
