// array/python/stats_methods.hpp: the statistics methods of ndarray (stats_methods.cpp), and
// their places in the class's method table.
#pragma once

#include "array/python/methods.hpp"

namespace vorka::array {

// Declares the statistics methods so that the table of the ndarray class can refer to them, and
// lists their table entries in two macros. Those macros write each entry as M(name), so M must be
// defined wherever they are expanded. A new method needs a declaration here, a definition in the
// source file and an entry in one of the macros.
VORKA_ARRAY_METHOD(sum);
VORKA_ARRAY_METHOD(mean);
VORKA_ARRAY_METHOD(min);
VORKA_ARRAY_METHOD(max);
VORKA_ARRAY_METHOD(std);
VORKA_ARRAY_METHOD(var);
// From here to histogram the methods are listed in VORKA_ARRAY_STATS_REST, in this order; the six
// above are in VORKA_ARRAY_STATS_FIRST.
VORKA_ARRAY_METHOD(median);
VORKA_ARRAY_METHOD(mode);
VORKA_ARRAY_METHOD(skew);
VORKA_ARRAY_METHOD(kurtosis);
VORKA_ARRAY_METHOD(zscore);
VORKA_ARRAY_METHOD(moment);
VORKA_ARRAY_METHOD(iqr);
VORKA_ARRAY_METHOD(geometric_mean);
VORKA_ARRAY_METHOD(harmonic_mean);
VORKA_ARRAY_METHOD(trim_mean);
VORKA_ARRAY_METHOD(sem);
VORKA_ARRAY_METHOD(coefficient_of_variation);
VORKA_ARRAY_METHOD(percentile);
VORKA_ARRAY_METHOD(quantile);
VORKA_ARRAY_METHOD(sum_axis);
VORKA_ARRAY_METHOD(mean_axis);
VORKA_ARRAY_METHOD(min_axis);
VORKA_ARRAY_METHOD(max_axis);
VORKA_ARRAY_METHOD(var_axis);
VORKA_ARRAY_METHOD(std_axis);
VORKA_ARRAY_METHOD(var_pop);
VORKA_ARRAY_METHOD(std_pop);
VORKA_ARRAY_METHOD(corrcoef);
VORKA_ARRAY_METHOD(cov);
VORKA_ARRAY_METHOD(histogram);

}  // namespace vorka::array

// After tolist, before reshape.
#define VORKA_ARRAY_STATS_FIRST M(sum), M(mean), M(min), M(max), M(std), M(var),
// After argmax.
#define VORKA_ARRAY_STATS_REST                                                                               \
  M(median), M(mode), M(skew), M(kurtosis), M(zscore), M(moment), M(iqr), M(geometric_mean), M(harmonic_mean), \
      M(trim_mean), M(sem), M(coefficient_of_variation), M(percentile), M(quantile), M(sum_axis), M(mean_axis), \
      M(min_axis), M(max_axis), M(var_axis), M(std_axis), M(var_pop), M(std_pop), M(corrcoef), M(cov),         \
      M(histogram),
