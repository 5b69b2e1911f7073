// frame/ewm.hpp: exponentially weighted running mean and variance of a series.
//
// Null, Str and NaN rows are missing: they show Null and change no running quantity.
#pragma once

#include "frame/table.hpp"

namespace vorka::frame {

struct EwmParams {
  const Series* series;  // borrowed for the call
  double alpha;
  std::uint64_t min_periods;
  bool adjust;
};

// One value per input row; range row index, no name.
Series ewm_mean(const EwmParams& p);
// One value per input row: (Q / W) * (W / (W - 1)) once two observations (and min_periods) are in.
ColumnRef ewm_variance(const EwmParams& p);

}  // namespace vorka::frame
