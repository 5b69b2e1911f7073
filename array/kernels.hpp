// array/kernels.hpp: the flat loops behind the element-wise operations and reductions.
//
// Each loop is built once per instruction set and picked at run time (Highway, core/simd.hpp),
// so no build flag ties the library to one machine. The loops only vectorise work whose bits do
// not depend on the vector width: per-element arithmetic, comparisons, and lane-wise sums where
// each lane keeps its own order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorka::array::kernels {

// out[i] = a[i*sa] op b[i*sb] with sa, sb in {0, 1}; op 0 add, 1 sub, 2 mul, 3 div.
void binary(int op, const double* a, bool a_step, const double* b, bool b_step, double* out, std::size_t n);
void add_scalar(const double* a, double s, double* out, std::size_t n);
void mul_scalar(const double* a, double s, double* out, std::size_t n);
void abs(const double* a, double* out, std::size_t n);
void sqrt(const double* a, double* out, std::size_t n);
void clip(const double* a, double lo, double hi, double* out, std::size_t n);
// binary() on `rows` rows of length `row`: row r reads a + r * a_next and b + r * b_next and
// writes out + r * row.
void binary_rows(int op, const double* a, bool a_step, std::size_t a_next, const double* b, bool b_step,
                 std::size_t b_next, double* out, std::size_t row, std::size_t rows);

// Lanes [0, w) side by side: lane i's j-th element (j < len) is x[j * inner + i]. Each lane in
// its own order: out[i] = its sum from +0.0; its running minimum (smallest) or maximum from the
// first element, a later one taken only when smaller (greater) or NaN, so a lane's first NaN is
// its value; its sum of (x - means[i])^2 from +0.0.
void sum_lanes(const double* x, std::size_t len, std::size_t inner, std::size_t w, double* out);
void extreme_lanes(bool smallest, const double* x, std::size_t len, std::size_t inner, std::size_t w, double* out);
void sq_dev_lanes(const double* x, std::size_t len, std::size_t inner, std::size_t w, const double* means,
                  double* out);

// Sequential reductions (one accumulator, storage order): kept here so the bare C loop that the
// benchmark compares against is the same code.
double sum(const double* x, std::size_t n);
// out[r] = sum(row r), for `rows` rows of `len` at stride len: eight rows at a time, so their
// independent additions overlap (each row still one accumulator in order).
void sum_rows(const double* x, std::size_t rows, std::size_t len, double* out);
double sum_sq_dev(const double* x, std::size_t n, double m);

// The first position of a NaN, or n.
std::size_t first_nan(const double* x, std::size_t n);
// min/max in "replace only when smaller/greater" order, the first element starting; a NaN
// anywhere makes the result the first NaN. argmin/argmax: the first NaN's position, else the
// first smallest / last largest. n > 0.
double min(const double* x, std::size_t n);
double max(const double* x, std::size_t n);
std::size_t argmin(const double* x, std::size_t n);
std::size_t argmax(const double* x, std::size_t n);

}  // namespace vorka::array::kernels
