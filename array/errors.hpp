// array/errors.hpp: NdArrayError, the one error type of the array library.
//
// Eight kinds, each with its own fields and fixed text. It is a vorka::Error of kind `value`,
// so at the Python boundary py::entry raises ValueError with exactly the text; native callers
// (the dataframe engine carries it inside its own error) read the kind and the fields.
// Each error owns copies of the lists it names, so it outlives the arrays it describes.
#pragma once

#include "core/error.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vorka::array {

enum class NdArrayErrc : std::uint8_t {
  shape_mismatch,
  broadcast_error,
  index_out_of_bounds,
  invalid_axis,
  data_length_mismatch,
  invalid_slice,
  division_by_zero,
  invalid_operation,
};

using DimList = std::vector<std::uint64_t>;

struct NdArrayErrorFields {
  NdArrayErrc kind;
  DimList first;               // expected / left / index / shape (data_length_mismatch)
  DimList second;              // got / right / shape
  std::uint64_t a = 0;         // axis / len / expected count / slice axis length
  std::uint64_t b = 0;         // ndim / data length
  std::int64_t start = 0, stop = 0, step = 0;
  std::string text;            // invalid_operation
};

// The text of an error as the library writes it ("Shape mismatch: expected [2], got [1]").
std::string fmt_array_error(const NdArrayErrorFields& f);
// "[2, 3]"; "[]" for the empty list.
std::string fmt_dims(const std::uint64_t* dims, std::size_t n);

class NdArrayError : public Error {
 public:
  explicit NdArrayError(NdArrayErrorFields f) : Error(ErrorKind::value, fmt_array_error(f)), fields_(std::move(f)) {}

  static NdArrayError shape_mismatch(DimList expected, DimList got);
  static NdArrayError broadcast(DimList left, DimList right);
  static NdArrayError index_out_of_bounds(DimList index, DimList shape);
  static NdArrayError invalid_axis(std::uint64_t axis, std::uint64_t ndim);
  static NdArrayError data_length_mismatch(std::uint64_t len, DimList shape, std::uint64_t expected);
  static NdArrayError invalid_slice(std::int64_t start, std::int64_t stop, std::int64_t step, std::uint64_t len);
  static NdArrayError division_by_zero();
  static NdArrayError invalid_operation(std::string text);

  NdArrayErrc code() const noexcept { return fields_.kind; }  // kind() is the Python exception kind
  const NdArrayErrorFields& fields() const noexcept { return fields_; }

 private:
  NdArrayErrorFields fields_;
};

}  // namespace vorka::array
