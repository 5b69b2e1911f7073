// frame/stats.cpp: series, window and column statistics.
#include "frame/stats.hpp"

#include "core/interrupt.hpp"
#include "core/parallel_for.hpp"
#include "core/target_clones.hpp"
#include "frame/keys.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <span>
#include <type_traits>

namespace vorka::frame {

namespace {

constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_v = std::numeric_limits<double>::infinity();
// Element steps between two interrupt points: a few milliseconds.
constexpr std::uint64_t poll_steps = std::uint64_t{1} << 23;


// SipHash-1-3 of one 64-bit word, inlined for the hot loop of distinct values.
inline std::uint64_t sip13_word(HashKeys keys, std::uint64_t m) {
  std::uint64_t v0 = keys.k0 ^ 0x736f6d6570736575ull, v1 = keys.k1 ^ 0x646f72616e646f6dull;
  std::uint64_t v2 = keys.k0 ^ 0x6c7967656e657261ull, v3 = keys.k1 ^ 0x7465646279746573ull;
  auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  };
  v3 ^= m;
  round();
  v0 ^= m;
  const std::uint64_t b = std::uint64_t{8} << 56;
  v3 ^= b;
  round();
  v0 ^= b;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

// Kernels over tiles of 32 rows, one lane per row, each lane adding in row order. Built for
// AVX2 and plain x86-64 alike (chosen at load time); no contraction into FMA, so the bits are
// the same either way.
namespace window_kernels {

constexpr std::size_t tile = 32;
typedef double v4 __attribute__((vector_size(32)));

// Unaligned moves, written out in place: a function taking or returning v4 would change the
// calling convention between the two builds.
#define VORKA_LOAD4(v, p) __builtin_memcpy(&(v), (p), sizeof(v4))
#define VORKA_STORE4(p, v) __builtin_memcpy((p), &(v), sizeof(v4))

// out[r] = -0.0 plus the non-NaN y among y[r .. r + w - 1], in order, for r below tiles * 32. A
// NaN enters as -0.0, which changes no sum.
VORKA_TARGET_CLONES("avx2", "default") void sums(const double* y, std::size_t w, std::size_t tiles,
                                                            double* out) {
  const v4 nz{-0.0, -0.0, -0.0, -0.0};
  for (std::size_t t = 0; t < tiles; ++t) {
    const double* base = y + t * tile;
    v4 acc[8];
    for (auto& a : acc) a = nz;
    for (std::size_t j = 0; j < w; ++j)
      for (std::size_t k = 0; k < 8; ++k) {
        v4 v;
        VORKA_LOAD4(v, base + j + 4 * k);
        acc[k] += v == v ? v : nz;
      }
    for (std::size_t k = 0; k < 8; ++k) VORKA_STORE4(out + t * tile + 4 * k, acc[k]);
  }
}

// out[r] = -0.0 + the (y - m[r])^2 of the non-NaN y among y[r .. r + w - 1], in order.
VORKA_TARGET_CLONES("avx2", "default") void squares(const double* y, const double* m, std::size_t w,
                                                               std::size_t tiles, double* out) {
  const v4 nz{-0.0, -0.0, -0.0, -0.0};
  for (std::size_t t = 0; t < tiles; ++t) {
    const double* base = y + t * tile;
    v4 acc[8], mean[8];
    for (std::size_t k = 0; k < 8; ++k) {
      acc[k] = nz;
      VORKA_LOAD4(mean[k], m + t * tile + 4 * k);
    }
    for (std::size_t j = 0; j < w; ++j)
      for (std::size_t k = 0; k < 8; ++k) {
        v4 v;
        VORKA_LOAD4(v, base + j + 4 * k);
        const v4 d = v - mean[k];
        const v4 sq = d * d;
        acc[k] += v == v ? sq : nz;
      }
    for (std::size_t k = 0; k < 8; ++k) VORKA_STORE4(out + t * tile + 4 * k, acc[k]);
  }
}

// acc[r] += (x[j] - m[r])^2 for every non-NaN x[j], j below upto, in order (32 lanes).
VORKA_TARGET_CLONES("avx2", "default") void prefix_squares(const double* x, std::size_t upto,
                                                                      const double* m, double* acc_out) {
  v4 acc[8], mean[8];
  for (std::size_t k = 0; k < 8; ++k) {
    VORKA_LOAD4(acc[k], acc_out + 4 * k);
    VORKA_LOAD4(mean[k], m + 4 * k);
  }
  for (std::size_t j = 0; j < upto; ++j) {
    const double xj = x[j];
    if (xj != xj) continue;  // a missing value adds nothing
    const v4 v{xj, xj, xj, xj};
    for (std::size_t k = 0; k < 8; ++k) {
      const v4 d = v - mean[k];
      acc[k] += d * d;
    }
  }
  for (std::size_t k = 0; k < 8; ++k) VORKA_STORE4(acc_out + 4 * k, acc[k]);
}

#undef VORKA_LOAD4
#undef VORKA_STORE4

}  // namespace window_kernels

namespace {

using window_kernels::tile;

std::size_t tiles_for(std::size_t n) { return (n + tile - 1) / tile; }

// The kernels over every tile of rows, a few milliseconds of work between two polls.
template <class Kernel>
void by_tiles(std::size_t tiles, std::size_t w, Kernel kernel) {
  const std::size_t step = std::max<std::size_t>(1, poll_steps / (tile * w));
  for (std::size_t t = 0; t < tiles; t += step) {
    kernel(t, std::min(step, tiles - t));
    interrupt_point(poll_steps);
  }
}

// Sums of (v - m[i])^2 over each prefix 0..i, from -0.0 in row order.
void expanding_squares(const double* x, std::size_t n, const double* m, double* out) {
  for (std::size_t b = 0; b < n; b += tile) {
    const std::size_t count = std::min(tile, n - b);
    double acc[tile], mean[tile];
    for (std::size_t r = 0; r < tile; ++r) {
      acc[r] = -0.0;
      mean[r] = r < count ? m[b + r] : 0.0;
    }
    // Rows before the tile are in every lane's window.
    window_kernels::prefix_squares(x, b, mean, acc);
    for (std::size_t r = 0; r < count; ++r)
      for (std::size_t j = b; j <= b + r; ++j) {
        if (std::isnan(x[j])) continue;
        const double d = x[j] - mean[r];
        acc[r] += d * d;
      }
    std::copy_n(acc, count, out + b);
    interrupt_point(b + tile);
  }
}

// First smallest (or largest) valid value of each trailing window: a monotonic deque of rows.
void rolling_extremes(const double* x, std::size_t n, std::size_t w, bool want_max, double* out) {
  std::vector<std::size_t> dq(n);
  std::size_t head = 0, tail = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = x[i];
    if (!std::isnan(v)) {
      // Equal values stay: the earlier one is the scan's pick.
      if (want_max)
        while (tail > head && x[dq[tail - 1]] < v) --tail;
      else
        while (tail > head && x[dq[tail - 1]] > v) --tail;
      dq[tail++] = i;
    }
    const std::size_t start = i + 1 >= w ? i + 1 - w : 0;
    while (head < tail && dq[head] < start) ++head;
    out[i] = head < tail ? x[dq[head]] : nan_v;  // an empty window has no extreme
  }
}

}  // namespace

namespace {

// The statistic of an empty window.
double empty_value(WindowStat stat) {
  switch (stat) {
    case WindowStat::sum: return -0.0;
    default: return nan_v;  // a mean, extreme or spread of no values
  }
}

// Prefix sums, means and extremes in one pass: the running sum from -0.0 is every prefix's sum.
ColumnRef prefix_pass(const double* x, std::size_t n, std::uint64_t min_periods, WindowStat stat) {
  FloatColumn out(n);
  double sum = -0.0, lo = inf_v, hi = -inf_v;
  std::uint64_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = x[i];
    if (!std::isnan(v)) {
      ++k;
      sum += v;
      if (v < lo) lo = v;  // only a strictly smaller value replaces: of -0.0 and 0.0 the first stays
      if (v > hi) hi = v;
    }
    double r = 0;
    switch (stat) {
      case WindowStat::sum: r = sum; break;
      case WindowStat::mean: r = sum / static_cast<double>(k); break;
      case WindowStat::min: r = k ? lo : nan_v; break;
      default: r = k ? hi : nan_v; break;
    }
    if (k < min_periods) out.set_null(i);
    else out[i] = r;
  }
  return out.finish();
}

}  // namespace

FloatColumn::FloatColumn(std::size_t rows, std::size_t room) : rows_(rows) {
  check_result_bytes(price_sum(price_times(std::max(rows, room), sizeof(double)), validity_bytes(rows)));
  values_ = unwritten_huge<double>(std::max(rows, room));  // every row is written
}

ColumnRef FloatColumn::finish() {
  if (rows_ > 0 && nulls_ == rows_) return Column::of_cells(Cells(rows_));
  values_.resize(rows_);
  return Column::of_floats(std::move(values_), std::move(valid_));
}

ColumnRef window_stat(const WindowParams& p, WindowStat stat) {
  const Column& column = *p.series->column;
  const std::size_t n = column.size();

  // A trailing window as long as the series covers every prefix: the expanding case.
  const bool prefix = p.expanding || p.window >= n;
  if (!prefix && p.window == 0) {
    FloatColumn out(n);
    for (std::size_t i = 0; i < n; ++i)
      if (p.min_periods > 0) out.set_null(i);
      else out[i] = empty_value(stat);
    return out.finish();
  }

  const std::size_t w = prefix ? n : static_cast<std::size_t>(p.window);
  // One buffer of readings (NaN for a missing value) with NaN before the first row, so every
  // row's window is w long, and past the last tile. Scratch buffers are left uninitialised where
  // every element is written: fresh pages cost more than the arithmetic here.
  const std::size_t pad = prefix ? 0 : w - 1, tiles = tiles_for(n);
  const std::size_t ysize = pad + tiles * tile + tile;
  // The readings, the results (whole tiles of them) and a variance's sums of squares, at once.
  const bool squares = stat == WindowStat::var || stat == WindowStat::std;
  const std::uint64_t doubles = price_sum(ysize, price_times(tiles * tile, squares ? 2 : 1));
  check_result_bytes(price_sum(price_times(doubles, sizeof(double)), validity_bytes(n)));
  std::unique_ptr<double[]> y(new double[ysize]);
  std::fill_n(y.get(), pad, nan_v);
  double* const x = y.get() + pad;
  readings(column, x, stat == WindowStat::min ? Reduction::min : stat == WindowStat::max ? Reduction::max : Reduction::mean);
  std::fill(x + n, y.get() + ysize, nan_v);
  if (prefix && stat != WindowStat::var && stat != WindowStat::std) return prefix_pass(x, n, p.min_periods, stat);

  // Valid values in row i's window, as a sliding count (call for i = 0, 1, ... in turn).
  struct Counter {
    const double* x;
    std::size_t w;
    bool prefix;
    std::uint64_t k = 0;
    std::uint64_t next(std::size_t i) {
      k += std::isnan(x[i]) ? 0 : 1;
      if (!prefix && i >= w) k -= std::isnan(x[i - w]) ? 0 : 1;
      return k;
    }
  };

  FloatColumn out(n, tiles * tile);
  double* const values = out.data();
  if (stat == WindowStat::min || stat == WindowStat::max) {
    rolling_extremes(x, n, w, stat == WindowStat::max, values);
  } else {
    // Window sums, then means and the sums of squares about them.
    if (prefix) {
      double s = -0.0;
      for (std::size_t i = 0; i < n; ++i) {
        if (!std::isnan(x[i])) s += x[i];
        values[i] = s;
      }
    } else {
      by_tiles(tiles, w, [&](std::size_t t, std::size_t count) {
        window_kernels::sums(y.get() + t * tile, w, count, values + t * tile);
      });
    }
    if (stat == WindowStat::mean) {
      // Each mean and its min_periods check in one pass.
      Counter c{x, w, prefix};
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t k = c.next(i);
        values[i] /= static_cast<double>(k);
        if (k < p.min_periods) out.set_null(i);
      }
      return out.finish();
    }
    if (stat != WindowStat::sum) {  // var, std: the means, then the sums of squares about them
      Counter c{x, w, prefix};
      for (std::size_t i = 0; i < n; ++i) values[i] /= static_cast<double>(c.next(i));
      std::fill(values + n, values + tiles * tile, 0.0);
      std::unique_ptr<double[]> q(new double[tiles * tile]);
      if (prefix) {
        expanding_squares(x, n, values, q.get());
      } else {
        by_tiles(tiles, w, [&](std::size_t t, std::size_t count) {
          window_kernels::squares(y.get() + t * tile, values + t * tile, w, count, q.get() + t * tile);
        });
      }
      Counter c2{x, w, prefix};
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t k = c2.next(i);
        double v = k <= 1 ? nan_v : q[i] / static_cast<double>(k - 1);
        if (stat == WindowStat::std) v = std::sqrt(v);
        values[i] = v;
      }
    }
  }

  Counter c{x, w, prefix};
  for (std::size_t i = 0; i < n; ++i)
    if (c.next(i) < p.min_periods) out.set_null(i);
  return out.finish();
}

namespace {

// The first appearance of each distinct value of a one-kind column, by its 64-bit word (equal
// values are equal words) in an open-addressing set under SipHash with fresh keys, so crafted
// values cannot make it quadratic. Nulls (absent bits) are one value.
template <class T, class Word>
ColumnRef distinct_words(std::span<const T> values, const Validity& valid, Word word) {
  const HashKeys keys = HashKeys::random();
  auto hash = [&](std::uint64_t w) { return sip13_word(keys, w); };
  // Eight-byte slots: an empty slot holds `empty`, and that word itself is tracked aside.
  constexpr std::uint64_t empty = 0x7ff4dead0000beefull;
  bool empty_seen = false, null_seen = false;
  std::vector<std::uint64_t> slots(16, empty);
  std::size_t mask = 15, used = 0;
  ColumnBuilder out;
  auto push = [&](T v) {
    if constexpr (std::is_same_v<T, double>) out.push_float(v);
    else out.push_int(v);
  };
  for (std::size_t r = 0; r < values.size(); ++r) {
    if (!valid[r]) {
      if (!null_seen) out.push_null();
      null_seen = true;
      continue;
    }
    const std::uint64_t w = word(values[r]);
    if (w == empty) {
      if (!empty_seen) push(values[r]);
      empty_seen = true;
      continue;
    }
    std::size_t i = hash(w) & mask;
    while (slots[i] != empty && slots[i] != w) i = (i + 1) & mask;
    if (slots[i] == w) continue;
    slots[i] = w;
    push(values[r]);
    if (++used * 2 > slots.size()) {  // keep the load at most one half
      std::vector<std::uint64_t> bigger(slots.size() * 2, empty);
      mask = bigger.size() - 1;
      for (std::uint64_t s : slots) {
        if (s == empty) continue;
        std::size_t j = hash(s) & mask;
        while (bigger[j] != empty) j = (j + 1) & mask;
        bigger[j] = s;
      }
      slots.swap(bigger);
    }
  }
  return out.finish();
}

}  // namespace

FrameValue series_stat(const Series& s, Reduction r) {
  const Column& c = *s.column;
  if (number_reduction(r) && holds_text(c)) throw FrameError::type_mismatch("cannot convert to f64");
  const char* too_few = nullptr;
  switch (r) {
    case Reduction::mean: too_few = c.size() == 0 ? "mean of empty series" : nullptr; break;
    case Reduction::median: too_few = c.size() == 0 ? "median of empty series" : nullptr; break;
    case Reduction::min: too_few = c.size() == 0 ? "min of empty series" : nullptr; break;
    case Reduction::max: too_few = c.size() == 0 ? "max of empty series" : nullptr; break;
    default: break;  // a sum, count, var or std of too few values is a value (-0.0, 0, NaN)
  }
  if (too_few) throw FrameError::invalid_operation(too_few);
  return reduce_whole(c, r);
}

ColumnRef series_unique(const Series& s) {
  const Column& c = *s.column;
  switch (c.type()) {
    case ColumnType::integer:
      return distinct_words(c.ints(), c.validity(), [](std::int64_t v) { return static_cast<std::uint64_t>(v); });
    case ColumnType::floating:
      // With Nulls the general key rule decides (it may join values a word set keeps apart).
      if (c.validity().all())
        return distinct_words(c.floats(), c.validity(), [](double v) { return std::bit_cast<std::uint64_t>(v); });
      break;
    case ColumnType::text: {
      if (!c.dict()->distinct) break;
      // Equal texts have equal codes: the first row of each code, Null (null_code) included.
      std::vector<std::uint8_t> seen(c.dict()->size() + 1);
      HugeVector<std::uint32_t> out;
      for (std::uint32_t code : c.codes()) {
        std::uint8_t& flag = seen[code == Column::null_code ? seen.size() - 1 : code];
        if (!flag) out.push_back(code);
        flag = 1;
      }
      return Column::of_texts(c.dict(), std::move(out));
    }
    case ColumnType::boolean: {
      // False, True and Null, in the order they first appear.
      const auto bools = c.bools();
      const Validity& valid = c.validity();
      bool seen[3] = {};
      ColumnBuilder out;
      for (std::size_t r = 0; r < bools.size(); ++r) {
        const std::size_t k = !valid[r] ? 2 : bools[r] != 0;
        if (seen[k]) continue;
        seen[k] = true;
        if (k == 2) out.push_null();
        else out.push_bool(k == 1);
      }
      return out.finish();
    }
    case ColumnType::cells: break;
  }
  const Cells& cells = c.cells();
  KeyTable table({&cells}, /*signed_zeros=*/true);  // distinct values keep -0.0 and 0.0 apart
  Cells out;
  for (std::size_t i = 0; i < cells.size(); ++i)
    if (table.insert(i) == out.size()) out.push_back(cells[i]);
  return Column::of_cells(std::move(out));
}

std::vector<ColumnStats> frame_describe(const DataFrame& frame) {
  const std::size_t ncols = std::min(frame.columns.size(), frame.names.size());
  std::vector<ColumnStats> out(ncols);
  for (std::size_t c = 0; c < ncols; ++c) refuse_text_among_numbers(*frame.columns[c].column);
  parallel_for(ncols, columns_per_task(frame.nrows()), [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      ColumnStats& st = out[c];
      const Column& column = *frame.columns[c].column;
      st.numeric = !holds_text(column);
      if (!st.numeric) continue;
      auto number = [&](Reduction r) {
        double x = 0;
        numeric_value(reduce_whole(column, r, SumAs::floating), x);
        return x;
      };
      st.count = number(Reduction::count);
      st.sum = number(Reduction::sum);
      st.mean = number(Reduction::mean);
      if (st.count > 0) {
        st.min = number(Reduction::min);
        st.max = number(Reduction::max);
      }
    }
  });
  return out;
}

}  // namespace vorka::frame
