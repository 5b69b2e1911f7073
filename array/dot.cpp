// array/dot.cpp: the matrix product, and the product of a matrix with its own transpose.
//
// Every element is the sum over k in increasing order, from 0.0, of separate products and adds.
// Our kernel keeps that order exactly: it is blocked over rows and columns and over k in
// consecutive runs, and it vectorises across columns only (Highway, one build per instruction
// set, picked at run time; every one gives the same bits). OpenBLAS is used only where it must
// give the same bits: integer-valued operands whose products and partial sums are all exact
// integers below 2^53, so any order and any fused multiply-add agree; adding +0.0 afterwards
// turns a -0.0 (which a sum from +0.0 never gives) into +0.0.
//
// Threads: B is packed into panels (blocks of k by two vectors of columns, each one contiguous
// run; at most 64 MiB of them at a time), then the result is cut into units, a band of rows by a
// block of columns, run on the kernel threads (core/parallel_for.hpp); every unit reads the
// shared panels. Each element is computed whole by one unit, its k blocks in order, so the split
// never changes a bit.
#ifndef VORKA_ARRAY_DOT_SHARED
#define VORKA_ARRAY_DOT_SHARED
#include "array/ops.hpp"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "core/interrupt.hpp"
#include "core/parallel_for.hpp"

namespace vorka::array {
namespace {

constexpr std::size_t k_block = 256;
constexpr std::size_t j_block = 256;  // a multiple of every target's panel width
constexpr std::size_t tile_rows = 4;
constexpr std::size_t widest_panel = 16;  // two vectors of the widest target (AVX-512: 8 doubles)

// c (m x n, row stride n) = a (m x kdim, row stride lda) x B, where B[k][j] is b[k * ldb + j],
// or b[j * ldb + k] when b_transposed. With upper set, only the elements with j >= i are needed:
// whole tiles below the diagonal are skipped (left unwritten, or 0.0).
//
// B is packed a group of blocks at a time: column blocks [jb0, jb1) by k blocks [kb0, kb1), each
// block in its own slot of `slot` doubles. The k groups of one column group are added in order.
struct Product {
  const double* a;
  std::size_t lda;
  const double* b;
  std::size_t ldb;
  bool b_transposed;
  double* c;
  std::size_t m, kdim, n;
  bool upper;
  std::size_t band = 0;  // rows per unit, a multiple of tile_rows
  std::size_t jb0 = 0, jb1 = 0, kb0 = 0, kb1 = 0, slot = 0;

  std::size_t col_blocks() const { return (n + j_block - 1) / j_block; }
  std::size_t k_blocks() const { return (kdim + k_block - 1) / k_block; }
  // The packed slot of column block jb and k block kb of the current group.
  std::size_t slot_of(std::size_t jb, std::size_t kb) const { return ((jb - jb0) * (kb1 - kb0) + kb - kb0) * slot; }
};

}  // namespace
}  // namespace vorka::array
#endif  // VORKA_ARRAY_DOT_SHARED

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "array/dot.cpp"
#include <hwy/foreach_target.h>  // re-includes this file once per target
#include <hwy/highway.h>
#include <cxxabi.h>

HWY_BEFORE_NAMESPACE();
namespace vorka::array::HWY_NAMESPACE {
namespace {
namespace hn = hwy::HWY_NAMESPACE;
using D = hn::ScalableTag<double>;
static_assert(2 * HWY_MAX_BYTES / sizeof(double) <= widest_panel && j_block % widest_panel == 0);

// c rows (tile_rows of them, two vectors wide) += a rows (kk values each) x panel (kk rows of
// two vectors). The accumulators stay in registers; each lane multiplies, then adds.
HWY_INLINE void tile(D d, double* const* c, const double* const* a, const double* panel, std::size_t kk) {
  const std::size_t w = hn::Lanes(d);
  hn::Vec<D> lo[tile_rows], hi[tile_rows];
  for (std::size_t r = 0; r < tile_rows; ++r) {
    lo[r] = hn::LoadU(d, c[r]);
    hi[r] = hn::LoadU(d, c[r] + w);
  }
  for (std::size_t k = 0; k < kk; ++k) {
    const auto b0 = hn::LoadU(d, panel + 2 * w * k), b1 = hn::LoadU(d, panel + 2 * w * k + w);
    for (std::size_t r = 0; r < tile_rows; ++r) {
      const auto x = hn::Set(d, a[r][k]);
      lo[r] = hn::Add(lo[r], hn::Mul(x, b0));
      hi[r] = hn::Add(hi[r], hn::Mul(x, b1));
    }
  }
  for (std::size_t r = 0; r < tile_rows; ++r) {
    hn::StoreU(lo[r], d, c[r]);
    hn::StoreU(hi[r], d, c[r] + w);
  }
}

// B's rows k0 .. k0+kk, columns j0 .. j0+jn, as panels of pw columns (the last one padded with
// zeros, whose lanes are computed and dropped): a tile then reads one contiguous run.
void pack_block(D d, const Product& p, std::size_t k0, std::size_t kk, std::size_t j0, std::size_t jn, double* pack) {
  const std::size_t w = hn::Lanes(d), pw = 2 * w;
  for (std::size_t q = 0; q * pw < jn; ++q) {
    const std::size_t jq = j0 + q * pw, cols = std::min(pw, j0 + jn - jq);
    double* dst = pack + q * kk * pw;
    if (!p.b_transposed && cols == pw) {
      for (std::size_t k = 0; k < kk; ++k) {
        const double* src = p.b + (k0 + k) * p.ldb + jq;
        hn::StoreU(hn::LoadU(d, src), d, dst + k * pw);
        hn::StoreU(hn::LoadU(d, src + w), d, dst + k * pw + w);
      }
      continue;
    }
    if (cols < pw)
      for (std::size_t k = 0; k < kk; ++k) std::fill(dst + k * pw + cols, dst + (k + 1) * pw, 0.0);
    if (!p.b_transposed) {
      for (std::size_t k = 0; k < kk; ++k)
        for (std::size_t j = 0; j < cols; ++j) dst[k * pw + j] = p.b[(k0 + k) * p.ldb + jq + j];
    } else {
      for (std::size_t j = 0; j < cols; ++j) {
        const double* src = p.b + (jq + j) * p.ldb + k0;
        for (std::size_t k = 0; k < kk; ++k) dst[k * pw + j] = src[k];
      }
    }
  }
}

// Blocks [first, end) of the current group (column block major, then k block) into their slots.
void pack_blocks(const Product& p, std::size_t first, std::size_t end, double* packed) {
  const D d;
  const std::size_t gk = p.kb1 - p.kb0;
  for (std::size_t u = first; u < end; ++u) {
    const std::size_t jb = p.jb0 + u / gk, kb = p.kb0 + u % gk;
    const std::size_t j0 = jb * j_block, k0 = kb * k_block;
    pack_block(d, p, k0, std::min(k_block, p.kdim - k0), j0, std::min(j_block, p.n - j0), packed + p.slot_of(jb, kb));
  }
}

// Units [first, end) of the current group, a band of rows by a column block each: the first k
// group zeroes its part of c, then each adds its k blocks in order. Returns early once `abandon`
// is set (another unit failed or was interrupted; the result is dropped).
void product_units(const Product& p, std::size_t first, std::size_t end, const double* packed,
                   const std::atomic<bool>* abandon) {
  const D d;
  const std::size_t pw = 2 * hn::Lanes(d);
  const std::size_t gj = p.jb1 - p.jb0;
  for (std::size_t u = first; u < end; ++u) {
    const std::size_t i0 = u / gj * p.band, i1 = std::min(p.m, i0 + p.band);
    const std::size_t jb = p.jb0 + u % gj, j0 = jb * j_block, jn = std::min(j_block, p.n - j0);
    if (p.upper && j0 + jn <= i0) continue;
    if (p.kb0 == 0)
      for (std::size_t i = i0; i < i1; ++i) std::fill(p.c + i * p.n + j0, p.c + i * p.n + j0 + jn, 0.0);
    for (std::size_t kb = p.kb0; kb < p.kb1; ++kb) {
      const std::size_t k0 = kb * k_block, kk = std::min(k_block, p.kdim - k0);
      const double* pack = packed + p.slot_of(jb, kb);
      // Panel by panel, each (32 KiB at most) staying in the first-level cache for the band.
      for (std::size_t q = 0; q * pw < jn; ++q) {
        const std::size_t jq = j0 + q * pw, cols = std::min(pw, j0 + jn - jq);
        const double* panel = pack + q * kk * pw;
        for (std::size_t i = i0; i < i1; i += tile_rows) {
          if (abandon->load(std::memory_order_relaxed)) return;
          if (p.upper && jq + cols <= i) break;  // this tile and the ones below it are left of the diagonal
          const std::size_t rows = std::min(tile_rows, i1 - i);
          interrupt_point(rows * cols * kk);
          // Rows past the edge read row i again and write into the scratch tile.
          const double* a[tile_rows];
          for (std::size_t r = 0; r < tile_rows; ++r) a[r] = p.a + (i + (r < rows ? r : 0)) * p.lda + k0;
          double* c[tile_rows];
          if (rows == tile_rows && cols == pw) {
            for (std::size_t r = 0; r < tile_rows; ++r) c[r] = p.c + (i + r) * p.n + jq;
            tile(d, c, a, panel, kk);
            continue;
          }
          alignas(64) double edge[tile_rows * widest_panel] = {};
          for (std::size_t r = 0; r < tile_rows; ++r) {
            c[r] = edge + r * pw;
            if (r < rows) std::memcpy(c[r], p.c + (i + r) * p.n + jq, cols * sizeof(double));
          }
          tile(d, c, a, panel, kk);
          for (std::size_t r = 0; r < rows; ++r) std::memcpy(p.c + (i + r) * p.n + jq, c[r], cols * sizeof(double));
        }
      }
    }
  }
}

}  // namespace
}  // namespace vorka::array::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "core/simd.hpp"

namespace vorka::array {

namespace {

HWY_EXPORT(pack_blocks);
HWY_EXPORT(product_units);

// Work worth handing to another thread: about 2^20 multiply-adds (0.1 ms), or as many copies.
constexpr std::uint64_t chunk_work = std::uint64_t{1} << 20;

// Runs body(first, end) over [0, n) on the kernel threads; once one chunk throws (an interrupt
// on the calling thread), the others see `abandon` and stop at their next check.
template <class F>
void run_abandonable(std::size_t n, std::size_t grain, std::atomic<bool>& abandon, F body) {
  parallel_for(n, grain, [&](std::size_t first, std::size_t end) {
    try {
      body(first, end);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      abandon.store(true, std::memory_order_relaxed);
      throw;
    }
  });
}

void run_product(Product p) {
  if (p.m == 0 || p.n == 0) return;
  if (p.kdim == 0) {
    std::fill(p.c, p.c + p.m * p.n, 0.0);
    return;
  }
  // Packed B takes at most 128 blocks (64 MiB) at a time: all of it for k up to 32768 and as
  // many columns as that leaves room for, so every block is packed once.
  constexpr std::size_t group_blocks = 128;
  const std::size_t jbs = p.col_blocks(), kbs = p.k_blocks();
  const std::size_t gk = std::min(kbs, group_blocks), gj = std::min(jbs, std::max<std::size_t>(1, group_blocks / gk));
  const std::size_t padded_n = (p.n + widest_panel - 1) / widest_panel * widest_panel;
  p.slot = std::min(k_block, p.kdim) * std::min(j_block, padded_n);
  Data packed = alloc_data(gj * gk * p.slot);
  // Bands of 64 rows use each panel 16 times from the first-level cache; narrower ones while
  // that leaves fewer than four units per thread, so the threads stay evenly loaded.
  const std::size_t want = 4 * kernel_threads();
  p.band = 64;
  while (p.band > 2 * tile_rows && (p.m + p.band - 1) / p.band * gj < want) p.band /= 2;
  const std::size_t units = (p.m + p.band - 1) / p.band * gj;
  const std::uint64_t unit_work = std::uint64_t{p.band} * std::min(p.n, j_block) * std::min(p.kdim, gk * k_block);
  std::atomic<bool> abandon{false};
  for (p.jb0 = 0; p.jb0 < jbs; p.jb0 = p.jb1) {
    p.jb1 = std::min(jbs, p.jb0 + gj);
    for (p.kb0 = 0; p.kb0 < kbs; p.kb0 = p.kb1) {
      p.kb1 = std::min(kbs, p.kb0 + gk);
      // A block is 2^16 copies (some of them strided); two are worth handing to another thread.
      parallel_for((p.jb1 - p.jb0) * (p.kb1 - p.kb0), 2, [&](std::size_t first, std::size_t end) {
        VORKA_SIMD_CALL(pack_blocks)(p, first, end, packed.data());
      });
      run_abandonable(units / gj * (p.jb1 - p.jb0), std::max<std::uint64_t>(1, chunk_work / unit_work), abandon,
                      [&](std::size_t first, std::size_t end) {
                        VORKA_SIMD_CALL(product_units)(p, first, end, packed.data(), &abandon);
                      });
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

// Bands of rows on the kernel threads, each one call of the serial OpenBLAS (its buffer pool is
// locked, so calls may run at once). A band is about 2^24 multiply-adds and at least 8 rows, so
// each call stays a matrix product and a stop waits for little.
void blas_product(const double* a, const double* b, double* c, std::uint64_t m, std::uint64_t kdim, std::uint64_t n) {
  const std::uint64_t band = std::max<std::uint64_t>((std::uint64_t{1} << 24) / (kdim * n), 8);
  std::atomic<bool> abandon{false};
  run_abandonable((m + band - 1) / band, 1, abandon, [&](std::size_t first, std::size_t end) {
    for (std::uint64_t i0 = first * band; i0 < std::min<std::uint64_t>(m, end * band); i0 += band) {
      if (abandon.load(std::memory_order_relaxed)) return;
      const std::uint64_t rows = std::min(band, m - i0);
      interrupt_point(rows * kdim * n);
      cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(rows), static_cast<int>(n),
                  static_cast<int>(kdim), 1.0, a + i0 * kdim, static_cast<int>(kdim), b, static_cast<int>(n), 0.0,
                  c + i0 * n, static_cast<int>(n));
      for (std::uint64_t i = i0 * n; i < (i0 + rows) * n; ++i) c[i] = c[i] + 0.0;
    }
  });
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
    blas_product(a.data.data(), b.data.data(), c, m, kdim, n);
    return out;
  }
  run_product({.a = a.data.data(), .lda = kdim, .b = b.data.data(), .ldb = n, .b_transposed = false, .c = c,
               .m = m, .kdim = kdim, .n = n, .upper = false});
  return out;
}

NdArray row_products(const NdArray& x, double divisor) {
  const std::uint64_t v = x.dims()[0], o = x.dims()[1];
  NdArray out = array_uninit(array_shape_new(Dims{v, v}));
  double* c = out.data.data();
  if (out.size() == 0) return out;
  // Element (i, j) and (j, i) multiply the same pairs in the same order (x * y == y * x to the
  // bit), so the upper half is computed, then divided and mirrored.
  run_product({.a = x.data.data(), .lda = o, .b = x.data.data(), .ldb = o, .b_transposed = true, .c = c, .m = v,
               .kdim = o, .n = v, .upper = true});
  // In 32 x 32 blocks, which stay in the first-level cache, about 2^17 elements a chunk. A band
  // of rows owns its blocks left of the diagonal and their mirror images above it, so no two
  // threads touch one element.
  constexpr std::size_t block = 32;
  parallel_for((v + block - 1) / block, std::max<std::uint64_t>(1, (std::uint64_t{1} << 17) / (block * v)),
               [&](std::size_t first, std::size_t end) {
    for (std::size_t i0 = first * block; i0 < std::min<std::size_t>(v, end * block); i0 += block) {
      const std::size_t i1 = std::min<std::size_t>(v, i0 + block);
      for (std::size_t j0 = 0; j0 < i1; j0 += block)
        for (std::size_t i = i0; i < i1; ++i)
          for (std::size_t j = j0; j < std::min(j0 + block, i); ++j) c[i * v + j] = c[j * v + i] = c[j * v + i] / divisor;
      for (std::size_t i = i0; i < i1; ++i) c[i * v + i] = c[i * v + i] / divisor;
    }
  });
  return out;
}

}  // namespace vorka::array
#endif  // HWY_ONCE
