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
// acc[j] = acc[j] + x[j] (one step of a lane-wise sum in lane order).
void add_into(double* acc, const double* x, std::size_t n);
// acc[j] = acc[j] + (x[j] - m[j]) * (x[j] - m[j]).
void add_sq_dev_into(double* acc, const double* x, const double* m, std::size_t n);
// acc[j] = x[j] when x[j] < acc[j] (min) / x[j] > acc[j] (max).
void min_into(double* acc, const double* x, std::size_t n);
void max_into(double* acc, const double* x, std::size_t n);

// Sequential reductions (one accumulator, storage order): kept here so the bare C loop that the
// benchmark compares against is the same code.
double sum(const double* x, std::size_t n);
double sum_sq_dev(const double* x, std::size_t n, double m);

// min/max in "replace only when smaller/greater" order; the first element starts. n > 0.
double min(const double* x, std::size_t n);
double max(const double* x, std::size_t n);
std::size_t argmin(const double* x, std::size_t n);
std::size_t argmax(const double* x, std::size_t n);

}  // namespace vorka::array::kernels
