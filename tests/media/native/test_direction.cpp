// tests/media/native/test_direction.cpp: canny's direction category by slope tests against the
// atan2 rule, for every gradient a 3×3 Sobel of bytes can produce.
#include <gtest/gtest.h>

#include <cmath>

#include "media/image/ops.hpp"

namespace {

int by_atan2(int gx, int gy) {
  double a = std::atan2(static_cast<double>(gy), static_cast<double>(gx)) * 57.29577951308232;
  if (a < 0) a += 180;
  return a < 22.5 || a >= 157.5 ? 0 : a < 67.5 ? 1 : a < 112.5 ? 2 : 3;
}

TEST(GradientDirection, MatchesAtan2ForEveryPair) {
  long long mismatches = 0;
  for (int gx = -1020; gx <= 1020; ++gx)
    for (int gy = -1020; gy <= 1020; ++gy)
      if (vorka::media::gradient_direction(gx, gy) != by_atan2(gx, gy)) {
        if (++mismatches < 5) ADD_FAILURE() << "gx=" << gx << " gy=" << gy;
      }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
