// frame/ewm.cpp: single passes over the cells, in the exact operation order of the results.
#include "frame/ewm.hpp"

#include <cmath>
#include <limits>

namespace vorka::frame {

namespace {

inline double reading(const FrameValue& v) {
  switch (v.kind()) {
    case ValueKind::boolean: return v.as_bool() ? 1.0 : 0.0;
    case ValueKind::integer: return static_cast<double>(v.as_int());
    case ValueKind::floating: return v.as_float();
    default: return std::numeric_limits<double>::quiet_NaN();
  }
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
  const Cells& cells = p.series->cells();
  RunningMean mean(p.alpha, p.adjust);
  Cells out;
  out.reserve(cells.size());
  std::uint64_t k = 0;
  for (const auto& cell : cells) {
    const double x = reading(cell);
    if (std::isnan(x)) {
      out.push_back(FrameValue::null());
      continue;
    }
    const double m = mean.add(x);
    ++k;
    out.push_back(k >= p.min_periods ? FrameValue::floating(m) : FrameValue::null());
  }
  return Series(std::move(out));
}

Cells ewm_variance(const EwmParams& p) {
  const Cells& cells = p.series->cells();
  RunningMean mean(p.alpha, p.adjust);
  const double d = 1.0 - p.alpha;
  const std::uint64_t t = std::max<std::uint64_t>(p.min_periods, 2);
  Cells out;
  out.reserve(cells.size());
  double q = 0.0, w = 0.0;
  std::uint64_t k = 0;
  for (const auto& cell : cells) {
    const double x = reading(cell);
    if (std::isnan(x)) {
      out.push_back(FrameValue::null());
      continue;
    }
    const double dev = x - mean.add(x);
    q = q * d + dev * dev;
    w = w * d + 1.0;
    ++k;
    if (k >= t) {
      const double a = q / w, b = w / (w - 1.0);
      out.push_back(FrameValue::floating(a * b));
    } else {
      out.push_back(FrameValue::null());
    }
  }
  return out;
}

}  // namespace vorka::frame
