// tests/qc/native/test_bench_stats.cpp: the samples sort, which takes a radix path for long
// lists and a comparison path for short ones; both must give the same order, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "qc/bench/stats.hpp"

namespace {

using vorka::qc::bench::sort_samples;

// The reference order: ascending, NaN last, -0.0 equal to 0.0, ties in given order.
std::vector<double> reference_sort(std::vector<double> v) {
  auto rank = [](double x) { return std::isnan(x) ? 1 : 0; };
  std::stable_sort(v.begin(), v.end(), [&](double a, double b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    return !std::isnan(a) && a < b;
  });
  return v;
}

std::vector<std::uint64_t> bits(const std::vector<double>& v) {
  std::vector<std::uint64_t> out;
  for (double x : v) out.push_back(std::bit_cast<std::uint64_t>(x));
  return out;
}

std::vector<double> awkward_samples(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::lognormal_distribution<double> logn(0.0, 2.0);
  const double inf = std::numeric_limits<double>::infinity();
  const double specials[] = {0.0, -0.0, inf, -inf, std::nan(""), -std::nan(""), 5e-324, -5e-324, 1.0, -1.0};
  std::vector<double> v;
  for (std::size_t i = 0; i < n; ++i) {
    switch (rng() % 4) {
      case 0: v.push_back(specials[rng() % std::size(specials)]); break;
      case 1: v.push_back(-logn(rng)); break;
      default: v.push_back(logn(rng)); break;
    }
  }
  return v;
}

class SampleSort : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SampleSort, MatchesTheReferenceOrderBitForBit) {
  for (unsigned seed = 1; seed <= 5; ++seed) {
    auto v = awkward_samples(GetParam(), seed);
    auto want = reference_sort(v);
    sort_samples(v);
    ASSERT_EQ(bits(v), bits(want)) << "n=" << GetParam() << " seed=" << seed;
  }
}

// Both sides of the switch from the comparison sort to the radix passes, and a long list.
INSTANTIATE_TEST_SUITE_P(Lengths, SampleSort, ::testing::Values(0, 1, 2, 511, 512, 513, 5000, 100000));

TEST(SampleSort, AllEqualKeysKeepTheirOrder) {
  std::vector<double> v(2000);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = i % 2 ? -0.0 : 0.0;
  auto want = bits(v);
  sort_samples(v);
  EXPECT_EQ(bits(v), want);
}

}  // namespace
