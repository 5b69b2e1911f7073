// frame/ewm.cpp: single passes over the readings, in the exact operation order of the results.
#include "frame/ewm.hpp"

#include <cmath>
#include <limits>

namespace vorka::frame {

namespace {

std::vector<double> readings(const Series& s) {
  std::vector<double> out;
  out.reserve(s.size());
  for (const auto& v : *s.values) {
    switch (v.kind()) {
      case ValueKind::boolean: out.push_back(v.as_bool() ? 1.0 : 0.0); break;
      case ValueKind::integer: out.push_back(static_cast<double>(v.as_int())); break;
      case ValueKind::floating: out.push_back(v.as_float()); break;
      default: out.push_back(std::numeric_limits<double>::quiet_NaN()); break;
    }
  }
  return out;
}

// The running mean after each observation (NaN at missing cells), as the adjust form gives it.
std::vector<double> running_means(const std::vector<double>& x, double alpha, bool adjust) {
  const double d = 1.0 - alpha;
  std::vector<double> m(x.size(), std::numeric_limits<double>::quiet_NaN());
  double w = 0.0, s = 0.0, e = 0.0;
  bool seen = false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::isnan(x[i])) continue;
    if (adjust) {
      w = w * d + 1.0;
      s = s * d + x[i];
      m[i] = s / w;
    } else {
      if (!seen) {
        e = x[i];
      } else {
        double a = e * d, b = x[i] * alpha;
        e = a + b;
      }
      m[i] = e;
    }
    seen = true;
  }
  return m;
}

}  // namespace

Series ewm_mean(const EwmParams& p) {
  const auto x = readings(*p.series);
  const auto m = running_means(x, p.alpha, p.adjust);
  Cells out;
  out.reserve(x.size());
  std::uint64_t k = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::isnan(x[i])) {
      out.push_back(FrameValue::null());
      continue;
    }
    ++k;
    out.push_back(k >= p.min_periods ? FrameValue::floating(m[i]) : FrameValue::null());
  }
  return Series(std::move(out));
}

Cells ewm_variance(const EwmParams& p) {
  const auto x = readings(*p.series);
  const auto m = running_means(x, p.alpha, p.adjust);
  const double d = 1.0 - p.alpha;
  const std::uint64_t t = std::max<std::uint64_t>(p.min_periods, 2);
  Cells out;
  out.reserve(x.size());
  double q = 0.0, w = 0.0;
  std::uint64_t k = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::isnan(x[i])) {
      out.push_back(FrameValue::null());
      continue;
    }
    const double dev = x[i] - m[i];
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
