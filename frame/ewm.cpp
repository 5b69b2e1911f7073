// frame/ewm.cpp: single passes over the values, in the exact operation order of the results.
#include "frame/ewm.hpp"

#include "frame/stats.hpp"

#include <cmath>
#include <vector>

namespace vorka::frame {

namespace {

// The series' numbers, NaN where a row is missing; priced with the column of results made from
// them while they are held.
std::vector<double> series_readings(const Series& s) {
  check_result_bytes(price_sum(price_times(s.size(), 2 * sizeof(double)), validity_bytes(s.size())));
  std::vector<double> x(s.size());
  readings(*s.column, x.data());
  return x;
}

// The running mean after each observation, as the adjust form gives it.
class RunningMean {
 public:
  RunningMean(double alpha, bool adjust) : alpha_(alpha), d_(1.0 - alpha), adjust_(adjust) {}
  double add(double x) {
    if (adjust_) {
      w_ = w_ * d_ + 1.0;
      s_ = s_ * d_ + x;
      seen_ = true;
      return s_ / w_;
    }
    if (!seen_) {
      e_ = x;
    } else {
      double a = e_ * d_, b = x * alpha_;
      e_ = a + b;
    }
    seen_ = true;
    return e_;
  }

 private:
  double alpha_, d_;
  bool adjust_;
  double w_ = 0.0, s_ = 0.0, e_ = 0.0;
  bool seen_ = false;
};

}  // namespace

Series ewm_mean(const EwmParams& p) {
  const std::vector<double> xs = series_readings(*p.series);
  RunningMean mean(p.alpha, p.adjust);
  FloatColumn out(xs.size());
  std::uint64_t k = 0;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const double x = xs[i];
    if (std::isnan(x)) {
      out.set_null(i);
      continue;
    }
    const double m = mean.add(x);
    ++k;
    if (k >= p.min_periods) out[i] = m;
    else out.set_null(i);
  }
  return Series(out.finish());
}

ColumnRef ewm_variance(const EwmParams& p) {
  const std::vector<double> xs = series_readings(*p.series);
  RunningMean mean(p.alpha, p.adjust);
  const double d = 1.0 - p.alpha;
  const std::uint64_t t = std::max<std::uint64_t>(p.min_periods, 2);
  FloatColumn out(xs.size());
  double q = 0.0, w = 0.0;
  std::uint64_t k = 0;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const double x = xs[i];
    if (std::isnan(x)) {
      out.set_null(i);
      continue;
    }
    const double dev = x - mean.add(x);
    q = q * d + dev * dev;
    w = w * d + 1.0;
    ++k;
    if (k >= t) {
      const double a = q / w, b = w / (w - 1.0);
      out[i] = a * b;
    } else {
      out.set_null(i);
    }
  }
  return out.finish();
}

}  // namespace vorka::frame
