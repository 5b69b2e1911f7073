// array/constructors.hpp: arrays built from a shape or a range.
#pragma once

#include "array/ndarray.hpp"

namespace vorka::array {

NdArray array_full(Dims dims, double value);
inline NdArray array_zeros(Dims dims) { return array_full(std::move(dims), 0.0); }
inline NdArray array_ones(Dims dims) { return array_full(std::move(dims), 1.0); }
// ceil((stop - start) / step) values start + i * step, as numpy counts and computes them (stop
// excluded). A range that cannot be allocated throws std::bad_alloc.
NdArray array_arange(double start, double stop, double step);
NdArray array_linspace(double start, double stop, std::uint64_t num);
NdArray array_eye(std::uint64_t n);
NdArray array_diag(const Data& values);

}  // namespace vorka::array
