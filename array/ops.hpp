// array/ops.hpp: element-wise, cumulative, shape and matrix operations on NdArray.
//
// Every operation reads its operands and builds a new array. Element-wise work is computed per
// element in IEEE double arithmetic (vector width does not change a bit); running totals go in
// storage order; `exp` and `log` are the C library's scalar functions.
#pragma once

#include "array/ndarray.hpp"

#include <optional>

namespace vorka::array {

enum class BinOp : std::uint8_t { add, sub, mul, div };

// a op b with broadcasting (BroadcastError); equal shapes skip the broadcast walk.
NdArray binary(const NdArray& a, const NdArray& b, BinOp op);

NdArray add_scalar(const NdArray& a, double s);
NdArray mul_scalar(const NdArray& a, double s);
NdArray abs(const NdArray& a);
NdArray sqrt(const NdArray& a);
NdArray exp(const NdArray& a);
NdArray log(const NdArray& a);
NdArray clip(const NdArray& a, double min_val, double max_val);
NdArray cumsum(const NdArray& a);
NdArray cumprod(const NdArray& a);
std::optional<std::uint64_t> argmin(const NdArray& a);
std::optional<std::uint64_t> argmax(const NdArray& a);

NdArray reshape(const NdArray& a, Dims dims);  // ShapeMismatch
NdArray flatten(const NdArray& a);
NdArray transpose(const NdArray& a);
NdArray dot(const NdArray& a, const NdArray& b);  // ShapeMismatch
// x (2-D, [V, O]) times its transpose, each element then divided by divisor: [V, V], element
// (i, j) summed over t in order as dot sums over k.
NdArray row_products(const NdArray& x, double divisor);

}  // namespace vorka::array
