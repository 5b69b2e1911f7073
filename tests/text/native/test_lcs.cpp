// tests/text/native/test_lcs.cpp: the checkpointed bit-parallel LCS walk equals the plain table's.
#include <gtest/gtest.h>

#include <random>

#include "text/diff/lcs.hpp"

namespace vorka::text {
namespace {

bool same(const std::vector<Step>& x, const std::vector<Step>& y) {
  if (x.size() != y.size()) return false;
  for (std::size_t k = 0; k < x.size(); ++k)
    if (x[k].kind != y[k].kind || x[k].index != y[k].index) return false;
  return true;
}

TEST(LcsScript, MatchesPlainTableOnRandomSequences) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    std::size_t m = rng() % 150, n = rng() % 150;
    std::uint32_t alphabet = 1 + rng() % 6;
    std::vector<std::uint32_t> a(m), b(n);
    for (auto& v : a) v = rng() % alphabet;
    for (auto& v : b) v = rng() % alphabet;
    // Share prefixes and suffixes now and then, so trimming is exercised.
    if (round % 3 == 0 && m > 4 && n > 4) {
      for (std::size_t k = 0; k < 3; ++k) b[k] = a[k], b[n - 1 - k] = a[m - 1 - k];
    }
    auto plain = lcs_script_plain(a, b);
    ASSERT_TRUE(same(lcs_script(a, b), plain)) << "sparse rows, round " << round;
    ASSERT_TRUE(same(lcs_script(a, b, 0), plain)) << "checkpointed rows, round " << round;
  }
}

TEST(LcsScript, TieRuleAtTheCommonPrefix) {
  // old a,a against new a: delete, then equal.
  auto s = lcs_script({1, 1}, {1});
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].kind, StepKind::del);
  EXPECT_EQ(s[1].kind, StepKind::equal);
  EXPECT_TRUE(same(s, lcs_script_plain({1, 1}, {1})));
}

TEST(LcsScript, LongSequencesCrossManyBlocks) {
  std::mt19937 rng(7);
  std::vector<std::uint32_t> a(700), b;
  for (auto& v : a) v = rng() % 40;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (rng() % 10 == 0) b.push_back(rng() % 40);
    if (rng() % 10 != 0) b.push_back(a[k]);
  }
  auto plain = lcs_script_plain(a, b);
  EXPECT_TRUE(same(lcs_script(a, b), plain));
  EXPECT_TRUE(same(lcs_script(a, b, 0), plain));
  EXPECT_TRUE(same(lcs_script(a, b, 200), plain));  // the log runs over part way through
}

TEST(LcsScript, OftenRepeatedItemsUseReadyMasks) {
  // Items seen 64 times or more in the new sequence take the ready-mask path.
  std::mt19937 rng(3);
  std::vector<std::uint32_t> a(2500), b(2600);
  for (auto& v : a) v = rng() % 4 == 0 ? 0 : rng() % 300;
  for (auto& v : b) v = rng() % 4 == 0 ? 0 : rng() % 300;
  auto plain = lcs_script_plain(a, b);
  EXPECT_TRUE(same(lcs_script(a, b), plain));
  EXPECT_TRUE(same(lcs_script(a, b, 0), plain));
}

TEST(LcsScript, RefusesTablesPastTheLimit) {
  std::vector<std::uint32_t> a(1u << 19), b(1u << 19);
  for (std::size_t k = 0; k < a.size(); ++k) a[k] = static_cast<std::uint32_t>(k), b[k] = static_cast<std::uint32_t>(k + a.size());
  EXPECT_THROW(lcs_script(a, b), TableTooLarge);
}

}  // namespace
}  // namespace vorka::text
