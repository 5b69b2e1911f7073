// array/ndarray.hpp: NdArray, the value type of the array library, and its shape rules.
//
// An NdArray is float64 data, flat in row-major order, with its shape; it is never a view and is
// never changed once built (operations build new arrays). Every element count is a checked
// product of the dims: a zero extent gives 0 elements, and a product that overflows (or a byte
// size no allocation can hold) throws std::bad_alloc before anything is allocated, which
// reaches Python as MemoryError.
//
// Threads: plain values; any number of threads may read one array at once. Nothing here
// touches Python.
#pragma once

#include "array/errors.hpp"
#include "array/small_vec.hpp"

#include <cstdint>
#include <optional>

namespace vorka::array {

using Dims = SmallVec<std::uint64_t, 4>;
using Data = SmallVec<double, 4>;

struct ArrayShape {
  Dims dims;
  Dims strides;             // elements one step along each axis skips (row-major)
  std::uint64_t count = 1;  // the element count: the product of dims, 1 for no dims

  std::size_t ndim() const noexcept { return dims.size(); }
};

struct NdArray {
  Data data;
  ArrayShape shape;

  std::uint64_t size() const noexcept { return shape.count; }
  const Dims& dims() const noexcept { return shape.dims; }
};

// The largest element count any array may have: its bytes must fit a signed size.
inline constexpr std::uint64_t max_elements = static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(double);

// The product of dims; 0 when any is 0. Throws std::bad_alloc on overflow or above max_elements.
std::uint64_t element_count(const std::uint64_t* dims, std::size_t n);
inline std::uint64_t element_count(const Dims& d) { return element_count(d.data(), d.size()); }
// n uninitialised elements (std::bad_alloc when they cannot be allocated).
Data alloc_data(std::uint64_t n);

DimList to_list(const Dims& d);
std::string dims_text(const Dims& d);

ArrayShape array_shape_new(Dims dims);
NdArray array_from_data(Data data, Dims dims);                // DataLengthMismatch
NdArray array_from_data_shape(Data data, ArrayShape shape);   // DataLengthMismatch
ArrayShape broadcast_shapes(const Dims& a, const Dims& b);     // BroadcastError
NdArray array_broadcast_to(const NdArray& a, const ArrayShape& target);  // BroadcastError
std::uint64_t shape_flat_offset(const ArrayShape& shape, const std::uint64_t* index, std::size_t n);  // IndexOutOfBounds

// An array of the given shape whose data the caller fills (every element must be written).
NdArray array_uninit(ArrayShape shape);
// The same shape as a, data unwritten.
NdArray array_like(const NdArray& a);

}  // namespace vorka::array
