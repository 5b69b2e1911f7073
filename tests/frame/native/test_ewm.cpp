// tests/frame/native/test_ewm.cpp: exponentially weighted mean and variance.
#include "frame/ewm.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vorka::frame {
namespace {

using FV = FrameValue;

// By default a NaN in want stands for a null cell; with null_means_nan_cell it stands for a
// floating cell that holds NaN. NaN equals nothing, itself included, so it can never go through
// EXPECT_EQ.
void expect_cells(const Cells& got, const std::vector<double>& want, bool null_means_nan_cell = false) {
  // Stops here on a length mismatch, so the loop cannot index got past its end.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i]) && !null_means_nan_cell) {
      EXPECT_TRUE(got[i].is_null()) << i;
    } else {
      ASSERT_EQ(got[i].kind(), ValueKind::floating) << i;
      if (std::isnan(want[i]))
        EXPECT_TRUE(std::isnan(got[i].as_float())) << i;
      else
        EXPECT_EQ(got[i].as_float(), want[i]) << i;
    }
  }
}

TEST(EwmMean, Forms) {
  const double nan = std::nan("");
  Series s({FV::floating(1.0), FV::floating(2.0)});
  // The third field is the minimum count of values, the fourth picks the weights. With true the
  // older value weighs 0.5 against 1: (0.5 * 1 + 2) / 1.5.
  expect_cells(ewm_mean({&s, 0.5, 1, true}).cells(), {1.0, 1.6666666666666667});
  // With false the mean is a running blend: 0.5 * 1 + 0.5 * 2.
  expect_cells(ewm_mean({&s, 0.5, 1, false}).cells(), {1.0, 1.5});
  Series missing({FV::null(), FV::floating(nan), FV::floating(1.0)});
  // Null and NaN input both count as missing, so the output stays null until the first number.
  expect_cells(ewm_mean({&missing, 0.5, 1, true}).cells(), {nan, nan, 1.0});
  // A missing row carries the mean and decays the weights.
  Series gap({FV::integer(1), FV::null(), FV::integer(4)});
  // The value 1 is two rows old at the last row, so its weight has halved twice to 0.25; the
  // result is 4.25 / 1.25 = 3.4.
  expect_cells(ewm_mean({&gap, 0.5, 0, true}).cells(), {1.0, 1.0, (0.25 * 1.0 + 4.0) / 1.25});
  // The same gap, but the new value weighs 0.5, giving 2.25 / 0.75 = 3.
  expect_cells(ewm_mean({&gap, 0.5, 0, false}).cells(), {1.0, 1.0, (0.25 * 1.0 + 0.5 * 4.0) / 0.75});
  Series text({FV::floating(1.0), FV::text("x")});
  EXPECT_THROW(ewm_mean({&text, 0.5, 1, true}), FrameError);
  Series empty(Cells{});
  EXPECT_EQ(ewm_mean({&empty, 0.5, 1, true}).size(), 0u);
  EXPECT_EQ(ewm_variance({&empty, 0.5, 1, true}, false)->size(), 0u);
}

TEST(EwmMean, AlphaZeroIsTheArithmeticMean) {
  Series s({FV::floating(1.0), FV::floating(2.0), FV::floating(6.0)});
  expect_cells(ewm_mean({&s, 0.0, 1, true}).cells(), {1.0, 1.5, 3.0});
  // At alpha 1 nothing older keeps any weight, so each output is its own input.
  expect_cells(ewm_mean({&s, 1.0, 1, true}).cells(), {1.0, 2.0, 6.0});
  expect_cells(ewm_mean({&s, 1.0, 1, false}).cells(), {1.0, 2.0, 6.0});
}

TEST(EwmVariance, Values) {
  Series s({FV::floating(1.0), FV::floating(2.0)});
  // Weights 0.5 and 1: mean 5/3, the biased variance cov, corrected by W^2 / (W^2 - sum w^2).
  const double m = (0.5 * 1.0 + 1.0 * 2.0) / 1.5;
  // The squared deviations are 4/9 and 1/9, so cov is (2/9 + 1/9) / 1.5 = 2/9.
  const double cov = (0.5 * (0.0 + (1.0 - m) * (1.0 - m)) + 1.0 * ((2.0 - m) * (2.0 - m))) / 1.5;
  const Cells got = ewm_variance({&s, 0.5, 1, true}, false)->cells();
  ASSERT_EQ(got[0].kind(), ValueKind::floating);  // one value: NaN, not Null
  EXPECT_TRUE(std::isnan(got[0].as_float()));
  // W is 1.5, so W^2 is 2.25, and the squared weights add up to 1.25. The factor 2.25 turns 2/9
  // into 0.5. EXPECT_EQ is exact: regrouping the expected expression may change its last bit.
  EXPECT_EQ(got[1].as_float(), 2.25 / (2.25 - 1.25) * cov);
  EXPECT_EQ(ewm_variance({&s, 0.5, 1, true}, true)->cell(1).as_float(), std::sqrt(2.25 / (2.25 - 1.25) * cov));
  // alpha 1: one weight only, every variance NaN.
  Series three({FV::floating(1.0), FV::floating(2.0), FV::floating(4.0)});
  const Cells ones = ewm_variance({&three, 1.0, 1, true}, false)->cells();
  for (std::size_t i : {0u, 1u, 2u}) EXPECT_TRUE(ones[i].kind() == ValueKind::floating && std::isnan(ones[i].as_float()));
  // min_periods 3 hides the first two; alpha 0 weighs all alike: the sample variance.
  const Cells v = ewm_variance({&three, 0.0, 3, true}, false)->cells();
  EXPECT_TRUE(v[0].is_null());
  EXPECT_TRUE(v[1].is_null());
  const double m3 = 7.0 / 3.0;
  const double sq = (1.0 - m3) * (1.0 - m3) + (2.0 - m3) * (2.0 - m3) + (4.0 - m3) * (4.0 - m3);
  // The squares add up to 14/3, halved because three values leave two degrees of freedom.
  EXPECT_DOUBLE_EQ(v[2].as_float(), sq / 2.0);
}

}  // namespace
}  // namespace vorka::frame
