// tests/frame/native/test_ewm.cpp: exponentially weighted mean and variance.
#include "frame/ewm.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vorka::frame {
namespace {

using FV = FrameValue;

void expect_cells(const Cells& got, const std::vector<double>& want, bool null_means_nan_cell = false) {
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
  expect_cells(ewm_mean({&s, 0.5, 1, true}).cells(), {1.0, 1.6666666666666667});
  expect_cells(ewm_mean({&s, 0.5, 1, false}).cells(), {1.0, 1.5});
  Series missing({FV::null(), FV::text("x"), FV::floating(nan), FV::floating(1.0)});
  expect_cells(ewm_mean({&missing, 0.5, 1, true}).cells(), {nan, nan, nan, 1.0});
  Series gap({FV::integer(1), FV::null(), FV::boolean(true)});
  expect_cells(ewm_mean({&gap, 0.5, 0, true}).cells(), {1.0, nan, 1.0});
  Series empty(Cells{});
  EXPECT_EQ(ewm_mean({&empty, 0.5, 1, true}).size(), 0u);
  EXPECT_EQ(ewm_variance({&empty, 0.5, 1, true})->size(), 0u);
}

TEST(EwmMean, AlphaZeroIsTheArithmeticMean) {
  Series s({FV::floating(1.0), FV::floating(2.0), FV::floating(6.0)});
  expect_cells(ewm_mean({&s, 0.0, 1, true}).cells(), {1.0, 1.5, 3.0});
  expect_cells(ewm_mean({&s, 1.0, 1, true}).cells(), {1.0, 2.0, 6.0});
  expect_cells(ewm_mean({&s, 1.0, 1, false}).cells(), {1.0, 2.0, 6.0});
}

TEST(EwmVariance, Values) {
  const double nan = std::nan("");
  Series s({FV::floating(1.0), FV::floating(2.0)});
  // W = 1.5, Q = 0.25 * 0.5 + (2 - 5/3)^2.
  const double w = 1.5, dev = 2.0 - 1.6666666666666667, q = 0.0 * 0.5 + dev * dev;
  expect_cells(ewm_variance({&s, 0.5, 1, true})->cells(), {nan, (q / w) * (w / (w - 1.0))});
  EXPECT_EQ(ewm_variance({&s, 0.5, 1, true})->cell(1).as_float(), 0.22222222222222213);
  // alpha 1: W stays 1, every shown variance is NaN.
  Series three({FV::floating(1.0), FV::floating(2.0), FV::floating(4.0)});
  const Cells ones = ewm_variance({&three, 1.0, 1, true})->cells();
  EXPECT_TRUE(ones[0].is_null());
  for (std::size_t i : {1u, 2u}) EXPECT_TRUE(ones[i].kind() == ValueKind::floating && std::isnan(ones[i].as_float()));
  // min_periods 3 hides the first two; the third uses all three running means.
  const Cells v = ewm_variance({&three, 0.0, 3, true})->cells();
  EXPECT_TRUE(v[0].is_null());
  EXPECT_TRUE(v[1].is_null());
  const double m1 = 1.0, m2 = 1.5, m3 = 7.0 / 3.0;
  const double sq = (1.0 - m1) * (1.0 - m1) + (2.0 - m2) * (2.0 - m2) + (4.0 - m3) * (4.0 - m3);
  EXPECT_DOUBLE_EQ(v[2].as_float(), sq / 2.0);
}

}  // namespace
}  // namespace vorka::frame
