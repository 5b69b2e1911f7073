// array/shape_ops.cpp: reshape, flatten and transpose (copies: arrays are never views).
#include "array/ops.hpp"

#include <cstring>

namespace vorka::array {

// Gives an array new dimensions while keeping its element values. reshape and flatten leave
// storage order alone and swap only the shape, so reshape rejects a different element count, while
// transpose reverses the axes and writes the elements in a new order.
NdArray reshape(const NdArray& a, Dims dims) {
  std::uint64_t count = element_count(dims);
  if (count != a.size()) throw NdArrayError::shape_mismatch(to_list(dims), to_list(a.dims()));
  return NdArray{a.data, array_shape_new(std::move(dims))};
}

NdArray flatten(const NdArray& a) {
  Dims d{a.size()};
  return NdArray{a.data, array_shape_new(std::move(d))};
}

NdArray transpose(const NdArray& a) {
  std::size_t n = a.dims().size();
  if (n < 2) return a;
  Dims rd = Dims::uninit(n);
  Dims src_stride = Dims::uninit(n);  // source stride of each result axis
  for (std::size_t i = 0; i < n; ++i) {
    rd[i] = a.dims()[n - 1 - i];
    src_stride[i] = a.shape.strides[n - 1 - i];
  }
  NdArray out = array_uninit(array_shape_new(std::move(rd)));
  if (out.size() == 0) return out;
  const Dims& t = out.shape.dims;
  Dims idx = Dims::uninit(n);
  for (auto& v : idx) v = 0;
  const double* src = a.data.data();
  double* dst = out.data.data();
  // A 2x3 source with strides {3, 1} gives t = {3, 2}, row = 2 and row_step = 3, so base 0, 1, 2
  // reads source offsets 0 and 3, then 1 and 4, then 2 and 5.
  std::uint64_t row = t[n - 1], row_step = src_stride[n - 1], base = 0;
  for (std::uint64_t done = 0; done < out.size(); done += row) {
    for (std::uint64_t k = 0; k < row; ++k) dst[done + k] = src[base + k * row_step];
    for (std::size_t i = n - 1; i > 0; --i) {
      std::size_t ax = i - 1;
      base += src_stride[ax];
      if (++idx[ax] < t[ax]) break;
      // A wrapped axis gives back all its steps before the next outer axis advances.
      base -= src_stride[ax] * idx[ax];
      idx[ax] = 0;
    }
  }
  return out;
}

}  // namespace vorka::array
