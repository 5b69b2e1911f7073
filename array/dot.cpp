// array/dot.cpp: the matrix product.
//
// Every element is the sum over k in increasing order, from 0.0, of separate products and adds.
// Our kernel keeps that order exactly: it is blocked over rows and columns and over k in
// consecutive runs, and it vectorises across columns only. OpenBLAS is used only where it must
// give the same bits: integer-valued operands whose products and partial sums are all exact
// integers below 2^53, so any order and any fused multiply-add agree; adding +0.0 afterwards
// turns a -0.0 (which a sum from +0.0 never gives) into +0.0.
#include "array/ops.hpp"

#include <cblas.h>

#include <cmath>
#include <cstring>

#define VORKA_MULTIVERSION __attribute__((target_clones("avx512f", "avx2", "default")))

namespace vorka::array {

namespace {

constexpr std::size_t tile_rows = 4;
constexpr std::size_t tile_cols = 16;
constexpr std::size_t k_block = 256;
constexpr std::size_t j_block = 512;

// c (rows x n, row stride ldc) += a (rows x kk, stride lda) * b (kk x n, stride ldb), k in order.
VORKA_MULTIVERSION
void tile_4x16(double* c, std::size_t ldc, const double* a, std::size_t lda, const double* b, std::size_t ldb,
               std::size_t kk) {
  double acc[tile_rows][tile_cols];
  for (std::size_t r = 0; r < tile_rows; ++r)
    for (std::size_t j = 0; j < tile_cols; ++j) acc[r][j] = c[r * ldc + j];
  for (std::size_t k = 0; k < kk; ++k) {
    const double* bk = b + k * ldb;
    for (std::size_t r = 0; r < tile_rows; ++r) {
      double ar = a[r * lda + k];
      for (std::size_t j = 0; j < tile_cols; ++j) acc[r][j] = acc[r][j] + ar * bk[j];
    }
  }
  for (std::size_t r = 0; r < tile_rows; ++r)
    for (std::size_t j = 0; j < tile_cols; ++j) c[r * ldc + j] = acc[r][j];
}

// The same for any small rows x cols edge.
void tile_edge(double* c, std::size_t ldc, const double* a, std::size_t lda, const double* b, std::size_t ldb,
               std::size_t kk, std::size_t rows, std::size_t cols) {
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t k = 0; k < kk; ++k) {
      double ar = a[r * lda + k];
      const double* bk = b + k * ldb;
      double* cr = c + r * ldc;
      for (std::size_t j = 0; j < cols; ++j) cr[j] = cr[j] + ar * bk[j];
    }
}

void exact_kernel(const double* a, const double* b, double* c, std::size_t m, std::size_t kdim, std::size_t n) {
  for (std::size_t i = 0; i < m * n; ++i) c[i] = 0.0;
  for (std::size_t j0 = 0; j0 < n; j0 += j_block) {
    std::size_t jn = n - j0 < j_block ? n - j0 : j_block;
    for (std::size_t k0 = 0; k0 < kdim; k0 += k_block) {
      std::size_t kk = kdim - k0 < k_block ? kdim - k0 : k_block;
      for (std::size_t i0 = 0; i0 < m; i0 += tile_rows) {
        std::size_t rows = m - i0 < tile_rows ? m - i0 : tile_rows;
        for (std::size_t j = 0; j < jn; j += tile_cols) {
          std::size_t cols = jn - j < tile_cols ? jn - j : tile_cols;
          double* ct = c + i0 * n + j0 + j;
          const double* at = a + i0 * kdim + k0;
          const double* bt = b + k0 * n + j0 + j;
          if (rows == tile_rows && cols == tile_cols)
            tile_4x16(ct, n, at, kdim, bt, n, kk);
          else
            tile_edge(ct, n, at, kdim, bt, n, kk, rows, cols);
        }
      }
    }
  }
}

// The largest |x|, or -1 when some element is not an integer (NaN and infinities included).
double integer_bound(const double* x, std::size_t n) {
  double m = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double v = std::fabs(x[i]);
    if (!(v == std::trunc(v))) return -1.0;  // NaN fails too
    if (v > m) m = v;
  }
  return m;
}

bool blas_gives_same_bits(const double* a, std::size_t na, const double* b, std::size_t nb, std::size_t m,
                          std::size_t kdim, std::size_t n) {
  constexpr std::size_t int_limit = std::size_t{1} << 31;
  if (m >= int_limit || n >= int_limit || kdim >= int_limit || kdim == 0) return false;
  constexpr double two53 = 9007199254740992.0;
  double ma = integer_bound(a, na);
  if (ma < 0 || ma > two53) return false;
  double mb = integer_bound(b, nb);
  if (mb < 0 || mb > two53) return false;
  unsigned __int128 bound = static_cast<unsigned __int128>(static_cast<std::uint64_t>(ma)) *
                            static_cast<std::uint64_t>(mb);
  if (bound > (static_cast<unsigned __int128>(1) << 53)) return false;
  bound *= kdim;
  return bound <= (static_cast<unsigned __int128>(1) << 53);
}

}  // namespace

NdArray dot(const NdArray& a, const NdArray& b) {
  if (a.dims().size() != 2 || b.dims().size() != 2)
    throw NdArrayError::shape_mismatch({2}, {a.dims().size(), b.dims().size()});
  std::uint64_t m = a.dims()[0], kdim = a.dims()[1], k2 = b.dims()[0], n = b.dims()[1];
  if (kdim != k2) throw NdArrayError::shape_mismatch(to_list(a.dims()), to_list(b.dims()));
  NdArray out = array_uninit(array_shape_new(Dims{m, n}));
  if (out.size() == 0) return out;
  double* c = out.data.data();
  if (blas_gives_same_bits(a.data.data(), a.size(), b.data.data(), b.size(), m, kdim, n)) {
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(m), static_cast<int>(n),
                static_cast<int>(kdim), 1.0, a.data.data(), static_cast<int>(kdim), b.data.data(),
                static_cast<int>(n), 0.0, c, static_cast<int>(n));
    for (std::uint64_t i = 0; i < out.size(); ++i) c[i] = c[i] + 0.0;
    return out;
  }
  exact_kernel(a.data.data(), b.data.data(), c, m, kdim, n);
  return out;
}

}  // namespace vorka::array
