// frame/ewm.cpp: single passes over the values, in pandas' operation order (the weights kept
// normalised, a value equal to the mean leaving it as it is), so the bits follow pandas'.
#include "frame/ewm.hpp"

#include "frame/stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace vorka::frame {

namespace {

// The series' numbers, NaN where a row is missing; priced with the column of results made from
// them while they are held.
std::vector<double> series_readings(const Series& s) {
  check_result_bytes(price_sum(price_times(s.size(), 2 * sizeof(double)), validity_bytes(s.size())));
  std::vector<double> x(s.size());
  readings(*s.column, x.data(), Reduction::mean);
  return x;
}

}  // namespace

Series ewm_mean(const EwmParams& p) {
  const std::vector<double> xs = series_readings(*p.series);
  const double d = 1.0 - p.alpha, new_wt = p.adjust ? 1.0 : p.alpha;
  const std::uint64_t min_periods = std::max<std::uint64_t>(p.min_periods, 1);
  FloatColumn out(xs.size());
  double mean = 0.0, old_wt = 1.0;
  std::uint64_t k = 0;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const double x = xs[i];
    const bool seen = x == x;
    if (k > 0) {
      old_wt *= d;  // a missing row decays the weights too
      if (seen) {
        if (mean != x) mean = (old_wt * mean + new_wt * x) / (old_wt + new_wt);
        old_wt = p.adjust ? old_wt + new_wt : 1.0;
      }
    } else if (seen) {
      mean = x;
    }
    k += seen;
    if (k >= min_periods) out[i] = mean;
    else out.set_null(i);
  }
  return Series(out.finish());
}

ColumnRef ewm_variance(const EwmParams& p, bool deviation) {
  const std::vector<double> xs = series_readings(*p.series);
  const double d = 1.0 - p.alpha, new_wt = p.adjust ? 1.0 : p.alpha;
  const std::uint64_t min_periods = std::max<std::uint64_t>(p.min_periods, 1);
  FloatColumn out(xs.size());
  double mean = 0.0, cov = 0.0, sum_wt = 1.0, sum_wt2 = 1.0, old_wt = 1.0;
  std::uint64_t k = 0;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const double x = xs[i];
    const bool seen = x == x;
    if (k > 0) {
      sum_wt *= d;
      sum_wt2 *= d * d;
      old_wt *= d;
      if (seen) {
        const double old_mean = mean;
        if (mean != x) mean = (old_wt * old_mean + new_wt * x) / (old_wt + new_wt);
        cov = (old_wt * (cov + (old_mean - mean) * (old_mean - mean)) + new_wt * ((x - mean) * (x - mean))) /
              (old_wt + new_wt);
        sum_wt += new_wt;
        sum_wt2 += new_wt * new_wt;
        old_wt += new_wt;
        if (!p.adjust) {
          sum_wt /= old_wt;
          sum_wt2 /= old_wt * old_wt;
          old_wt = 1.0;
        }
      }
    } else if (seen) {
      mean = x;
    }
    k += seen;
    if (k < min_periods) {
      out.set_null(i);
      continue;
    }
    const double numerator = sum_wt * sum_wt, denominator = numerator - sum_wt2;
    const double v = denominator > 0 ? numerator / denominator * cov : std::numeric_limits<double>::quiet_NaN();
    out[i] = deviation ? std::sqrt(v) : v;
  }
  return out.finish();
}

}  // namespace vorka::frame
