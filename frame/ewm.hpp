// frame/ewm.hpp: exponentially weighted running mean, variance and deviation of a series.
//
// Missing rows (Null, NaN, and a Str in a column of texts only) add no value, but the weights
// decay across them as they do across a present row (pandas' default, ignore_na=False): the mean
// and the variance carry on at a missing row once a value was seen. A column holding a text among
// its numbers is refused (frame/reduce.hpp). Each row is Null while fewer than min_periods (at
// least one) values were seen.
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
// One value per input row: the weighted variance with the unbiased correction (pandas'
// bias=False): sum_w^2 / (sum_w^2 - sum_of_squared_w) times the biased one; NaN where that
// correction is undefined (one value seen). With `deviation` its square root.
ColumnRef ewm_variance(const EwmParams& p, bool deviation);

}  // namespace vorka::frame
