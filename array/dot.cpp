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

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/interrupt.hpp"

// The vector helpers below are always inlined and local to this file: no call ever passes a
// vector type across a function boundary, so GCC's note about the vector calling convention
// does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"


namespace vorka::array {

namespace {

constexpr std::size_t k_block = 256;
constexpr std::size_t j_block = 256;

// One row of a tile is two vectors wide. The compiler lowers these generic vector types to
// the instruction set of the function they are inlined into (AVX-512, AVX2 or SSE2); each lane
// does a multiply and then an add, exactly as the scalar loop would.
template <class V>
[[gnu::always_inline]] inline V load(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
[[gnu::always_inline]] inline void store(double* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}
// x in every lane, as 0.0 + x: GCC folds that into one scalar add and a broadcast (other
// spellings come out as eight masked inserts). It turns a -0.0 factor into +0.0, which cannot
// change a bit of the result: the product is then a zero of the other sign, and adding a zero
// of either sign to a running sum that starts at +0.0 gives the same value (such a sum is never
// -0.0). Infinite and NaN products are the same NaN either way.
template <class V>
[[gnu::always_inline]] inline V splat(double x) {
  return V{} + x;
}

// c (R rows of 2W at stride ldc) += a (R rows at stride lda, kk columns) x panel (kk rows of 2W).
// The 2R accumulators stay in registers (R = 4: eight of them).
template <class V, std::size_t W, std::size_t tile_rows>
[[gnu::always_inline]] inline void tile(double* c, std::size_t ldc, const double* a, std::size_t lda,
                                        const double* panel, std::size_t kk) {
  V acc[tile_rows][2];
  for (std::size_t r = 0; r < tile_rows; ++r) {
    acc[r][0] = load<V>(c + r * ldc);
    acc[r][1] = load<V>(c + r * ldc + W);
  }
  for (std::size_t k = 0; k < kk; ++k) {
    V b0 = load<V>(panel + k * 2 * W), b1 = load<V>(panel + k * 2 * W + W);
    for (std::size_t r = 0; r < tile_rows; ++r) {
      V ar = splat<V>(a[r * lda + k]);
      acc[r][0] = acc[r][0] + ar * b0;
      acc[r][1] = acc[r][1] + ar * b1;
    }
  }
  for (std::size_t r = 0; r < tile_rows; ++r) {
    store(c + r * ldc, acc[r][0]);
    store(c + r * ldc + W, acc[r][1]);
  }
}

// Any rows x cols edge, the same order per element.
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

// c = a (m x kdim) x b (kdim x n), c zeroed first; blocks of columns and of k (in order), B
// packed into panels two vectors wide so a tile streams one contiguous panel.
template <class V, std::size_t W, std::size_t tile_rows>
[[gnu::always_inline]] inline void blocked(const double* a, const double* b, double* c, std::size_t m,
                                           std::size_t kdim, std::size_t n, double* pack) {
  constexpr std::size_t pw = 2 * W;
  for (std::size_t i = 0; i < m * n; ++i) c[i] = 0.0;
  for (std::size_t j0 = 0; j0 < n; j0 += j_block) {
    std::size_t jn = n - j0 < j_block ? n - j0 : j_block;
    std::size_t panels = jn / pw, jfull = panels * pw;
    for (std::size_t k0 = 0; k0 < kdim; k0 += k_block) {
      std::size_t kk = kdim - k0 < k_block ? kdim - k0 : k_block;
      for (std::size_t p = 0; p < panels; ++p)
        for (std::size_t k = 0; k < kk; ++k)
          std::memcpy(pack + (p * kk + k) * pw, b + (k0 + k) * n + j0 + p * pw, pw * sizeof(double));
      for (std::size_t i0 = 0; i0 < m; i0 += tile_rows) {
        std::size_t rows = m - i0 < tile_rows ? m - i0 : tile_rows;
        interrupt_point(rows * jn * kk);
        const double* at = a + i0 * kdim + k0;
        double* ct = c + i0 * n + j0;
        if (rows == tile_rows)
          for (std::size_t p = 0; p < panels; ++p) tile<V, W, tile_rows>(ct + p * pw, n, at, kdim, pack + p * kk * pw, kk);
        else
          tile_edge(ct, n, at, kdim, b + k0 * n + j0, n, kk, rows, jfull);
        if (jfull < jn) tile_edge(ct + jfull, n, at, kdim, b + k0 * n + j0 + jfull, n, kk, rows, jn - jfull);
      }
    }
  }
}

typedef double v8 __attribute__((vector_size(64)));
typedef double v4 __attribute__((vector_size(32)));
typedef double v2 __attribute__((vector_size(16)));

[[gnu::target("avx512f")]] void blocked_avx512(const double* a, const double* b, double* c, std::size_t m,
                                               std::size_t k, std::size_t n, double* pack) {
  blocked<v8, 8, 4>(a, b, c, m, k, n, pack);
}
[[gnu::target("avx2")]] void blocked_avx2(const double* a, const double* b, double* c, std::size_t m, std::size_t k,
                                          std::size_t n, double* pack) {
  blocked<v4, 4, 4>(a, b, c, m, k, n, pack);
}
void blocked_sse2(const double* a, const double* b, double* c, std::size_t m, std::size_t k, std::size_t n,
                  double* pack) {
  blocked<v2, 2, 4>(a, b, c, m, k, n, pack);
}

void exact_kernel(const double* a, const double* b, double* c, std::size_t m, std::size_t kdim, std::size_t n) {
  static const int level = __builtin_cpu_supports("avx512f") ? 2 : __builtin_cpu_supports("avx2") ? 1 : 0;
  Data pack = alloc_data(k_block * j_block);
  if (level == 2)
    blocked_avx512(a, b, c, m, kdim, n, pack.data());
  else if (level == 1)
    blocked_avx2(a, b, c, m, kdim, n, pack.data());
  else
    blocked_sse2(a, b, c, m, kdim, n, pack.data());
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
    // Bands of rows with an interrupt point between them (about 2^26 multiply-adds each, at
    // least 32 rows so each call stays a matrix product); exact integers agree in any order.
    const std::uint64_t band = std::max<std::uint64_t>((std::uint64_t{1} << 26) / (kdim * n), 32);
    for (std::uint64_t i0 = 0; i0 < m; i0 += band) {
      const std::uint64_t rows = std::min(band, m - i0);
      interrupt_point(rows * kdim * n);
      cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(rows), static_cast<int>(n),
                  static_cast<int>(kdim), 1.0, a.data.data() + i0 * kdim, static_cast<int>(kdim), b.data.data(),
                  static_cast<int>(n), 0.0, c + i0 * n, static_cast<int>(n));
    }
    for (std::uint64_t i = 0; i < out.size(); ++i) c[i] = c[i] + 0.0;
    return out;
  }
  exact_kernel(a.data.data(), b.data.data(), c, m, kdim, n);
  return out;
}

}  // namespace vorka::array
