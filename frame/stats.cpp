// frame/stats.cpp: series, window and column statistics.
#include "frame/stats.hpp"

#include "frame/keys.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace vorka::frame {

namespace {

constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_v = std::numeric_limits<double>::infinity();
// Rows computed together: one lane each, all in L1.
constexpr std::size_t lanes = 256;
// Element steps between two polls: a few milliseconds.
constexpr std::uint64_t poll_steps = std::uint64_t{1} << 23;

// The window view of a cell: missing (Null, Str) as NaN.
std::vector<double> window_readings(const Cells& cells) {
  std::vector<double> x(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const FrameValue& v = cells[i];
    switch (v.kind()) {
      case ValueKind::boolean: x[i] = v.as_bool() ? 1.0 : 0.0; break;
      case ValueKind::integer: x[i] = static_cast<double>(v.as_int()); break;
      case ValueKind::floating: x[i] = v.as_float(); break;
      default: x[i] = nan_v; break;
    }
  }
  return x;
}

// Unsigned keys in the IEEE 754 total order.
std::uint64_t total_key(double d) {
  auto u = std::bit_cast<std::uint64_t>(d);
  return (u >> 63) ? ~u : u | (std::uint64_t{1} << 63);
}
double from_total_key(std::uint64_t k) {
  return std::bit_cast<double>((k >> 63) ? k & ~(std::uint64_t{1} << 63) : ~k);
}

class Poller {
 public:
  explicit Poller(const std::function<void()>* poll) : poll_(poll) {}
  void step(std::uint64_t work) {
    done_ += work;
    if (done_ >= poll_steps) {
      done_ = 0;
      if (poll_ && *poll_) (*poll_)();
    }
  }

 private:
  const std::function<void()>* poll_;
  std::uint64_t done_ = 0;
};

// Sums of every trailing window of w rows (w <= n, w >= 1), each from -0.0 in row order.
std::vector<double> rolling_sums(const std::vector<double>& x, std::size_t w, Poller& poller) {
  const std::size_t n = x.size();
  // -0.0 before the first row and past the last block; missing values enter as -0.0.
  std::vector<double> z(w - 1 + n + lanes, -0.0);
  for (std::size_t i = 0; i < n; ++i) z[w - 1 + i] = std::isnan(x[i]) ? -0.0 : x[i];
  std::vector<double> out(n);
  for (std::size_t b = 0; b < n; b += lanes) {
    double acc[lanes];
    for (std::size_t r = 0; r < lanes; ++r) acc[r] = -0.0;
    for (std::size_t j = 0; j < w; ++j) {
      const double* zz = z.data() + b + j;
      for (std::size_t r = 0; r < lanes; ++r) acc[r] += zz[r];
    }
    std::copy_n(acc, std::min(lanes, n - b), out.data() + b);
    poller.step(lanes * w);
  }
  return out;
}

// Sums of (v - m[i])^2 over each row's trailing window of w rows, from -0.0 in row order.
std::vector<double> rolling_squares(const std::vector<double>& x, const std::vector<double>& m, std::size_t w,
                                    Poller& poller) {
  const std::size_t n = x.size();
  std::vector<double> y(w - 1 + n + lanes, nan_v);
  std::copy(x.begin(), x.end(), y.begin() + static_cast<std::ptrdiff_t>(w - 1));
  std::vector<double> out(n);
  for (std::size_t b = 0; b < n; b += lanes) {
    double acc[lanes], mean[lanes];
    for (std::size_t r = 0; r < lanes; ++r) {
      acc[r] = -0.0;
      mean[r] = b + r < n ? m[b + r] : 0.0;
    }
    for (std::size_t j = 0; j < w; ++j) {
      const double* yy = y.data() + b + j;
      for (std::size_t r = 0; r < lanes; ++r) {
        const double d = yy[r] - mean[r];
        const double t = d * d;
        acc[r] += yy[r] == yy[r] ? t : -0.0;
      }
    }
    std::copy_n(acc, std::min(lanes, n - b), out.data() + b);
    poller.step(lanes * w);
  }
  return out;
}

// Sums of (v - m[i])^2 over each prefix 0..i, from -0.0 in row order.
std::vector<double> expanding_squares(const std::vector<double>& x, const std::vector<double>& m, Poller& poller) {
  const std::size_t n = x.size();
  std::vector<double> out(n);
  for (std::size_t b = 0; b < n; b += lanes) {
    const std::size_t count = std::min(lanes, n - b);
    double acc[lanes], mean[lanes];
    for (std::size_t r = 0; r < lanes; ++r) {
      acc[r] = -0.0;
      mean[r] = r < count ? m[b + r] : 0.0;
    }
    // Rows before the block are in every lane's window; a missing one adds nothing.
    for (std::size_t j = 0; j < b; ++j) {
      const double v = x[j];
      if (std::isnan(v)) continue;
      for (std::size_t r = 0; r < lanes; ++r) {
        const double d = v - mean[r];
        acc[r] += d * d;
      }
    }
    for (std::size_t r = 0; r < count; ++r)
      for (std::size_t j = b; j <= b + r; ++j) {
        if (std::isnan(x[j])) continue;
        const double d = x[j] - mean[r];
        acc[r] += d * d;
      }
    std::copy_n(acc, count, out.data() + b);
    poller.step(lanes * (b + lanes));
  }
  return out;
}

// First smallest (or largest) valid value of each trailing window: a monotonic deque of rows.
std::vector<double> rolling_extremes(const std::vector<double>& x, std::size_t w, bool want_max) {
  const std::size_t n = x.size();
  std::vector<std::size_t> dq(n);
  std::size_t head = 0, tail = 0;
  std::vector<double> out(n);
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
    out[i] = head < tail ? x[dq[head]] : (want_max ? -inf_v : inf_v);
  }
  return out;
}

}  // namespace

Cells window_stat(const WindowParams& p, WindowStat stat) {
  const Cells& cells = *p.series->values;
  const std::size_t n = cells.size();
  const std::vector<double> x = window_readings(cells);
  Poller poller(p.poll);

  // A trailing window as long as the series covers every prefix: the expanding case.
  const bool prefix = p.expanding || p.window >= n;
  const bool empty = !prefix && p.window == 0;
  const std::size_t w = prefix ? n : static_cast<std::size_t>(p.window);

  // Valid values per window from prefix counts.
  std::vector<std::uint64_t> counts(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) counts[i + 1] = counts[i] + (std::isnan(x[i]) ? 0 : 1);
  auto count_at = [&](std::size_t i) -> std::uint64_t {
    if (empty) return 0;
    const std::size_t start = prefix ? 0 : (i + 1 >= w ? i + 1 - w : 0);
    return counts[i + 1] - counts[start];
  };

  std::vector<double> values(n);
  if (empty) {
    const double v = stat == WindowStat::sum ? -0.0
                     : stat == WindowStat::min ? inf_v
                     : stat == WindowStat::max ? -inf_v
                                               : nan_v;
    std::fill(values.begin(), values.end(), v);
  } else if (stat == WindowStat::min || stat == WindowStat::max) {
    const bool want_max = stat == WindowStat::max;
    if (prefix) {
      double cur = want_max ? -inf_v : inf_v;
      for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i];
        if (want_max ? v > cur : v < cur) cur = v;  // NaN never replaces
        values[i] = cur;
      }
    } else {
      values = rolling_extremes(x, w, want_max);
    }
  } else {
    std::vector<double> sums;
    if (prefix) {
      sums.resize(n);
      double s = -0.0;
      for (std::size_t i = 0; i < n; ++i) {
        if (!std::isnan(x[i])) s += x[i];
        sums[i] = s;
      }
    } else {
      sums = rolling_sums(x, w, poller);
    }
    if (stat == WindowStat::sum) {
      values = std::move(sums);
    } else {
      std::vector<double> means(n);
      for (std::size_t i = 0; i < n; ++i) means[i] = sums[i] / static_cast<double>(count_at(i));
      if (stat == WindowStat::mean) {
        values = std::move(means);
      } else {
        const std::vector<double> q = prefix ? expanding_squares(x, means, poller) : rolling_squares(x, means, w, poller);
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint64_t k = count_at(i);
          double v = k <= 1 ? nan_v : q[i] / static_cast<double>(k - 1);
          if (stat == WindowStat::std) v = std::sqrt(v);
          values[i] = v;
        }
      }
    }
  }

  check_cell_budget(n);
  Cells out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(count_at(i) < p.min_periods ? FrameValue::null() : FrameValue::floating(values[i]));
  return out;
}

double series_sum(const Series& s) {
  double sum = -0.0;
  for (const auto& v : *s.values) {
    switch (v.kind()) {
      case ValueKind::boolean: sum += v.as_bool() ? 1.0 : 0.0; break;
      case ValueKind::integer: sum += static_cast<double>(v.as_int()); break;
      case ValueKind::floating: sum += v.as_float(); break;
      default: throw FrameError::type_mismatch("cannot convert to f64");
    }
  }
  return sum;
}

double series_mean(const Series& s) {
  const double sum = series_sum(s);
  if (s.size() == 0) throw FrameError::invalid_operation("mean of empty series");
  return sum / static_cast<double>(s.size());
}

double series_var(const Series& s, const char* too_few) {
  const std::vector<double> x = frame_values_to_f64(s.values->data(), s.size());
  if (x.size() < 2) throw FrameError::invalid_operation(too_few);
  double sum = -0.0;
  for (double v : x) sum += v;
  const double m = sum / static_cast<double>(x.size());
  double q = -0.0;
  for (double v : x) {
    const double d = v - m;
    q += d * d;
  }
  return q / static_cast<double>(x.size() - 1);
}

double series_median(const Series& s) {
  const std::vector<double> x = frame_values_to_f64(s.values->data(), s.size());
  if (x.empty()) throw FrameError::invalid_operation("median of empty series");
  // Selection in the total order picks the same elements a full sort would.
  std::vector<std::uint64_t> keys(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) keys[i] = total_key(x[i]);
  const std::size_t half = keys.size() / 2;
  std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(half), keys.end());
  const double upper = from_total_key(keys[half]);
  if (keys.size() % 2) return upper;
  const double lower = from_total_key(*std::max_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(half)));
  return (lower + upper) * 0.5;
}

const FrameValue& series_min(const Series& s) {
  const FrameValue* pick = nullptr;
  for (const auto& v : *s.values) {
    if (v.is_null()) continue;
    if (!pick || frame_value_cmp(v, *pick) < 0) pick = &v;
  }
  if (!pick) throw FrameError::invalid_operation("min of empty series");
  return *pick;
}

const FrameValue& series_max(const Series& s) {
  const FrameValue* pick = nullptr;
  for (const auto& v : *s.values) {
    if (v.is_null()) continue;
    if (!pick || frame_value_cmp(v, *pick) >= 0) pick = &v;
  }
  if (!pick) throw FrameError::invalid_operation("max of empty series");
  return *pick;
}

Cells series_unique(const Series& s) {
  const Cells& cells = *s.values;
  KeyTable table({&cells});
  Cells out;
  for (std::size_t i = 0; i < cells.size(); ++i)
    if (table.insert(i) == out.size()) out.push_back(cells[i]);
  return out;
}

std::vector<ColumnStats> frame_describe(const DataFrame& frame) {
  std::vector<ColumnStats> out;
  const std::size_t ncols = std::min(frame.columns.size(), frame.names.size());
  out.reserve(ncols);
  for (std::size_t c = 0; c < ncols; ++c) {
    ColumnStats st;
    const Cells& cells = *frame.columns[c].values;
    st.numeric = std::none_of(cells.begin(), cells.end(), [](const FrameValue& v) {
      return v.kind() == ValueKind::null || v.kind() == ValueKind::text;
    });
    if (st.numeric) {
      const std::vector<double> x = frame_values_to_f64(cells.data(), cells.size());
      std::uint64_t lo = ~std::uint64_t{0}, hi = 0;
      for (double v : x) {
        st.sum += v;
        const std::uint64_t k = total_key(v);
        lo = std::min(lo, k);
        hi = std::max(hi, k);
      }
      st.count = static_cast<double>(x.size());
      st.mean = st.sum / st.count;
      if (!x.empty()) {
        st.min = from_total_key(lo);
        st.max = from_total_key(hi);
      }
    }
    out.push_back(st);
  }
  return out;
}

}  // namespace vorka::frame
