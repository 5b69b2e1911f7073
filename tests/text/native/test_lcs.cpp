// tests/text/native/test_lcs.cpp: both LCS engines give the plain table's walk.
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
    ASSERT_TRUE(same(lcs_script(a, b, max_log_entries, LcsEngine::rows), plain)) << "sparse rows, round " << round;
    ASSERT_TRUE(same(lcs_script(a, b, 0, LcsEngine::rows), plain)) << "checkpointed rows, round " << round;
    ASSERT_TRUE(same(lcs_script(a, b, max_log_entries, LcsEngine::edits), plain)) << "edits, round " << round;
  }
}

TEST(LcsScript, EditsEngineOnLongSequencesWithFewChanges) {
  // Long enough that the walk is split at middle distances many times over.
  std::mt19937 rng(99);
  for (int round = 0; round < 20; ++round) {
    std::uint32_t alphabet = round % 2 ? 3 : 5000;
    std::vector<std::uint32_t> a(3000 + rng() % 2000), b;
    for (auto& v : a) v = rng() % alphabet;
    for (auto v : a) {
      if (rng() % 25 == 0) b.push_back(rng() % alphabet);
      if (rng() % 25 != 0) b.push_back(v);
    }
    auto rows = lcs_script(a, b, max_log_entries, LcsEngine::rows);
    ASSERT_TRUE(same(lcs_script(a, b, max_log_entries, LcsEngine::edits), rows)) << "round " << round;
    ASSERT_TRUE(same(lcs_script(a, b), rows)) << "round " << round;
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
  EXPECT_TRUE(same(lcs_script(a, b, max_log_entries, LcsEngine::rows), plain));
  EXPECT_TRUE(same(lcs_script(a, b, 0, LcsEngine::rows), plain));
  EXPECT_TRUE(same(lcs_script(a, b, 200, LcsEngine::rows), plain));  // the log runs over part way through
  EXPECT_TRUE(same(lcs_script(a, b, max_log_entries, LcsEngine::edits), plain));
}

TEST(LcsScript, OftenRepeatedItemsUseReadyMasks) {
  // Items seen 64 times or more in the new sequence take the ready-mask path.
  std::mt19937 rng(3);
  std::vector<std::uint32_t> a(2500), b(2600);
  for (auto& v : a) v = rng() % 4 == 0 ? 0 : rng() % 300;
  for (auto& v : b) v = rng() % 4 == 0 ? 0 : rng() % 300;
  auto plain = lcs_script_plain(a, b);
  EXPECT_TRUE(same(lcs_script(a, b, max_log_entries, LcsEngine::rows), plain));
  EXPECT_TRUE(same(lcs_script(a, b, 0, LcsEngine::rows), plain));
  EXPECT_TRUE(same(lcs_script(a, b, max_log_entries, LcsEngine::edits), plain));
}

TEST(LcsScript, RefusesTablesPastTheLimit) {
  // Nothing in common: the distance is 2^20, too far for the edits engine, and the rows too many.
  std::vector<std::uint32_t> a(1u << 19), b(1u << 19);
  for (std::size_t k = 0; k < a.size(); ++k) a[k] = static_cast<std::uint32_t>(k), b[k] = static_cast<std::uint32_t>(k + a.size());
  EXPECT_THROW(lcs_script(a, b), TableTooLarge);
}

TEST(LcsScript, BigInputsWithFewChangesNeedNoTable) {
  // 2^20 lines against a copy with every 200th line replaced: far past the rows' limits.
  std::vector<std::uint32_t> a(1u << 20), b;
  for (std::size_t k = 0; k < a.size(); ++k) a[k] = static_cast<std::uint32_t>(k);
  b = a;
  std::size_t changed = 0;
  for (std::size_t k = 100; k < b.size(); k += 200, ++changed) b[k] = static_cast<std::uint32_t>(b.size() + k);
  auto s = lcs_script(a, b);
  std::size_t equal = 0, ins = 0, del = 0;
  for (const Step& st : s) (st.kind == StepKind::equal ? equal : st.kind == StepKind::insert ? ins : del) += 1;
  EXPECT_EQ(ins, changed);
  EXPECT_EQ(del, changed);
  EXPECT_EQ(equal, a.size() - changed);
}

}  // namespace
}  // namespace vorka::text
