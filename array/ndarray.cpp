// array/ndarray.cpp: shapes, construction, broadcasting and flat offsets.
#include "array/ndarray.hpp"

#include <cstdlib>
#include <new>
#include <sys/mman.h>

namespace vorka::array {

// Turns extents into checked shapes with row-major strides and builds arrays on top of them.
// array_shape_new calls element_count first, so an impossible shape throws before strides or
// storage exist. The builders then rely on the count, dims and strides of an ArrayShape agreeing
// and do not derive them again. Broadcasting takes two stages: broadcast_shapes finds the common
// shape, then array_broadcast_to copies an operand out to it, with axes aligned from the last one.
void* alloc_large(std::size_t bytes) noexcept {
  constexpr std::size_t huge = std::size_t{2} << 20;
  // The rounding below adds up to one huge page less a byte; this close to SIZE_MAX the sum would
  // wrap to a tiny size.
  if (bytes > SIZE_MAX - huge) return nullptr;
  // Rounds up to a whole multiple of the alignment, so 3 MiB becomes 4 MiB.
  std::size_t size = (bytes + huge - 1) / huge * huge;
  void* p = std::aligned_alloc(huge, size);
  if (p) madvise(p, size, MADV_HUGEPAGE);  // advice only: without it the pages are small
  return p;
}

std::uint64_t element_count(const std::uint64_t* dims, std::size_t n) {
  // Zeros are sought before multiplying, so {2^40, 2^40, 0} is an empty array and not an overflow.
  for (std::size_t i = 0; i < n; ++i)
    if (dims[i] == 0) return 0;
  std::uint64_t count = 1;
  for (std::size_t i = 0; i < n; ++i)
    if (__builtin_mul_overflow(count, dims[i], &count)) throw std::bad_alloc();
  if (count > max_elements) throw std::bad_alloc();
  return count;
}

Data alloc_data(std::uint64_t n) {
  if (n > max_elements) throw std::bad_alloc();
  return Data::uninit(static_cast<std::size_t>(n));
}

DimList to_list(const Dims& d) { return DimList(d.begin(), d.end()); }
std::string dims_text(const Dims& d) { return fmt_dims(d.data(), d.size()); }

ArrayShape array_shape_new(Dims dims) {
  ArrayShape s;
  s.count = element_count(dims);
  std::size_t n = dims.size();
  s.strides.resize_uninit(n);
  if (n) {
    // Filled from the last axis back: dims {2, 3, 4} give strides {12, 4, 1}.
    s.strides[n - 1] = 1;
    // Strides of an empty array may wrap; they are never used to reach an element.
    for (std::size_t i = n - 1; i > 0; --i) s.strides[i - 1] = dims[i] * s.strides[i];
  }
  // Moved last because the stride loop still reads dims.
  s.dims = std::move(dims);
  return s;
}

NdArray array_from_data_shape(Data data, ArrayShape shape) {
  if (data.size() != shape.count)
    throw NdArrayError::data_length_mismatch(data.size(), to_list(shape.dims), shape.count);
  return NdArray{std::move(data), std::move(shape)};
}

NdArray array_from_data(Data data, Dims dims) {
  // The count is checked before the lengths are compared: an overflowing shape is a memory error.
  return array_from_data_shape(std::move(data), array_shape_new(std::move(dims)));
}

ArrayShape broadcast_shapes(const Dims& a, const Dims& b) {
  std::size_t na = a.size(), nb = b.size(), n = na > nb ? na : nb;
  Dims out = Dims::uninit(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A missing leading axis counts as extent 1: {3} against {2, 3} reads as 1, 3 and gives {2,
    // 3}.
    std::uint64_t x = i + na >= n ? a[i + na - n] : 1;
    std::uint64_t y = i + nb >= n ? b[i + nb - n] : 1;
    if (x != y) {
      if (x == 1)
        x = y;
      else if (y != 1)
        throw NdArrayError::broadcast(to_list(a), to_list(b));
    }
    out[i] = x;
  }
  return array_shape_new(std::move(out));
}

NdArray array_broadcast_to(const NdArray& a, const ArrayShape& target) {
  const Dims& s = a.shape.dims;
  const Dims& t = target.dims;
  std::size_t ns = s.size(), nt = t.size();
  if (nt < ns) throw NdArrayError::broadcast(to_list(s), to_list(t));
  Dims step = Dims::uninit(nt);
  for (std::size_t i = 0; i < nt; ++i) {
    if (i < nt - ns) {
      // Step 0 rereads the same source elements along an axis the source lacks; a stretched extent
      // of 1 does the same.
      step[i] = 0;
      continue;
    }
    std::size_t j = i - (nt - ns);
    if (s[j] == t[i])
      step[i] = a.shape.strides[j];
    else if (s[j] == 1)
      step[i] = 0;
    else
      throw NdArrayError::broadcast(to_list(s), to_list(t));
  }
  NdArray out{alloc_data(target.count), target};
  if (target.count == 0) return out;
  // With no axes there is no last extent to read below, just one element.
  if (nt == 0) {
    out.data[0] = a.data[0];
    return out;
  }
  Dims idx = Dims::uninit(nt);
  for (auto& v : idx) v = 0;
  const double* src = a.data.data();
  double* dst = out.data.data();
  std::uint64_t last = t[nt - 1], last_step = step[nt - 1];
  std::uint64_t base = 0;
  // Each pass writes one full run of the last axis; the empty case has returned, so last is at
  // least 1.
  for (std::uint64_t done = 0; done < target.count; done += last) {
    for (std::uint64_t k = 0; k < last; ++k) dst[done + k] = src[base + k * last_step];
    // Advance the counter over every axis but the last.
    for (std::size_t i = nt - 1; i > 0; --i) {
      std::size_t ax = i - 1;
      base += step[ax];
      if (++idx[ax] < t[ax]) break;
      // A finished axis takes back its whole advance before the next outer axis moves.
      base -= step[ax] * idx[ax];
      idx[ax] = 0;
    }
  }
  return out;
}

std::uint64_t shape_flat_offset(const ArrayShape& shape, const std::uint64_t* index, std::size_t n) {
  bool ok = n == shape.dims.size();
  std::uint64_t off = 0;
  for (std::size_t i = 0; ok && i < n; ++i) {
    // Strides {3, 1} turn index {1, 2} into 5; a zero extent rejects every index, so wrapped
    // strides never yield an offset.
    if (index[i] >= shape.dims[i])
      ok = false;
    else
      off += index[i] * shape.strides[i];
  }
  if (!ok) throw NdArrayError::index_out_of_bounds(DimList(index, index + n), to_list(shape.dims));
  return off;
}

NdArray array_uninit(ArrayShape shape) {
  Data d = alloc_data(shape.count);
  return NdArray{std::move(d), std::move(shape)};
}

NdArray array_like(const NdArray& a) { return NdArray{alloc_data(a.shape.count), a.shape}; }

}  // namespace vorka::array
