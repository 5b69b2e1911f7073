// tests/text/native/test_distance.cpp: the bit-parallel distances equal the plain tables.
#include <gtest/gtest.h>

#include <random>

#include "text/fuzzy/distance.hpp"

namespace vorka::text {
namespace {

Chars random_chars(std::mt19937& rng, std::size_t n, bool wide) {
  Chars out(n);
  for (auto& c : out) {
    std::uint32_t r = rng() % 5;
    c = wide && r == 0 ? U'\u4e2d' + rng() % 3 : U'a' + r;
  }
  return out;
}

TEST(Distances, BitParallelEqualsPlainTables) {
  std::mt19937 rng(99);
  for (int round = 0; round < 4000; ++round) {
    std::size_t la = rng() % (round % 4 == 0 ? 300 : 70), lb = rng() % (round % 4 == 0 ? 300 : 70);
    Chars a = random_chars(rng, la, round % 2), b = random_chars(rng, lb, round % 3 == 0);
    ASSERT_EQ(levenshtein_distance(a, b), levenshtein_plain(a, b)) << round;
    ASSERT_EQ(osa_distance(a, b), osa_plain(a, b)) << round;
  }
}

TEST(Distances, KnownValues) {
  EXPECT_EQ(levenshtein_distance(collect_chars("saturday"), collect_chars("sunday")), 3u);
  EXPECT_EQ(osa_distance(collect_chars("ca"), collect_chars("abc")), 3u);
  EXPECT_EQ(osa_distance(collect_chars("ab"), collect_chars("ba")), 1u);
  EXPECT_NEAR(jaro_winkler_similarity(collect_chars("martha"), collect_chars("marhta"), 0.1), 0.9611, 1e-4);
}

}  // namespace
}  // namespace vorka::text
