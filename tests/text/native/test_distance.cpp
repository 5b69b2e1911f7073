// tests/text/native/test_distance.cpp: the bit-parallel distances equal the plain tables.
#include <gtest/gtest.h>

#include <random>

#include "text/fuzzy/distance.hpp"

namespace vorka::text {
namespace {

// Draws from five symbols so that matches are frequent. With `wide` set, the draw 0 gives one of
// three code points from U+4E2D on instead of the letter a, which mixes large values in with
// ASCII.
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
    // Every fourth round allows lengths up to 299, the others up to 69, so empty inputs and inputs
    // on both sides of 64 characters can occur.
    std::size_t la = rng() % (round % 4 == 0 ? 300 : 70), lb = rng() % (round % 4 == 0 ? 300 : 70);
    Chars a = random_chars(rng, la, round % 2), b = random_chars(rng, lb, round % 3 == 0);
    ASSERT_EQ(levenshtein_distance(a, b), levenshtein_plain(a, b)) << round;
    ASSERT_EQ(osa_distance(a, b), osa_plain(a, b)) << round;
  }
}

// The rule as written: flags in byte vectors, half transpositions kept.
double jaro_plain(const Chars& a, const Chars& b) {
  std::size_t l1 = a.size(), l2 = b.size();
  if (l1 == 0 && l2 == 0) return 1.0;
  if (l1 == 0 || l2 == 0) return 0.0;
  // The window is half the longer length less one: 6 gives 2. Lengths of 1 give 0 by the first
  // branch, since 0 - 1 would wrap in the unsigned type.
  std::size_t w = std::max(l1, l2) / 2 == 0 ? 0 : std::max(l1, l2) / 2 - 1;
  std::vector<int> ma(l1), mb(l2);
  double m = 0, f = 0;
  for (std::size_t j = 0; j < l1; ++j)
    for (std::size_t k = j > w ? j - w : 0; k < std::min(l2, j + w + 1); ++k)
      if (!mb[k] && b[k] == a[j]) {
        // Flagging both sides and stopping at the first hit pairs each character at most once, so
        // `ma` and `mb` hold equally many flags and the scan for the next flag in `mb` below stays
        // in range.
        ma[j] = mb[k] = 1;
        ++m;
        break;
      }
  if (m == 0) return 0.0;
  for (std::size_t j = 0, k = 0; j < l1; ++j) {
    if (!ma[j]) continue;
    while (!mb[k]) ++k;
    // Compares the matched characters in order. For martha and marhta all 6 match and t/h differ
    // twice, so f = 2 and the result is (5/6 + 1 + 1) / 3 = 0.9444.
    f += a[j] != b[k++];
  }
  // The test compares doubles for exact equality, so regrouping these operations could change the
  // last bit and fail it.
  return ((m - 0.5 * f) / m + (m / double(l2) + m / double(l1))) / 3.0;
}

TEST(Distances, JaroEqualsTheRuleOnShortAndLongStrings) {
  std::mt19937 rng(4);
  for (int round = 0; round < 3000; ++round) {
    Chars a = random_chars(rng, rng() % 100, round % 2), b = random_chars(rng, rng() % 100, false);
    // A prefix weight of 0.0 removes the bonus for a common prefix, which leaves the plain Jaro
    // value.
    ASSERT_EQ(jaro_winkler_similarity(a, b, 0.0), jaro_plain(a, b)) << round;
  }
}

TEST(Distances, PreparedJaroQueryEqualsTheDirectOne) {
  std::mt19937 rng(6);
  for (int round = 0; round < 5000; ++round) {
    Chars q = random_chars(rng, rng() % (round % 5 == 0 ? 90 : 20), round % 2);
    // One prepared query serves five items, so anything left over from an earlier item would show
    // up as a difference.
    JaroQuery prepared(q);
    for (int k = 0; k < 5; ++k) {
      Chars item = random_chars(rng, rng() % (round % 7 == 0 ? 90 : 20), round % 3 == 0);
      // Weights run from -0.1 to 0.3 in steps of 0.1, so a negative and a zero weight are covered
      // too.
      double w = (rng() % 5) * 0.1 - 0.1;
      ASSERT_EQ(prepared.similarity(item, w), jaro_winkler_similarity(q, item, w)) << round;
    }
  }
}

TEST(Distances, KnownValues) {
  EXPECT_EQ(levenshtein_distance(collect_chars("saturday"), collect_chars("sunday")), 3u);
  // The expected 3 separates this distance from the unrestricted one, which gives 2 by swapping to
  // "ac" and then inserting b between the swapped letters.
  EXPECT_EQ(osa_distance(collect_chars("ca"), collect_chars("abc")), 3u);
  EXPECT_EQ(osa_distance(collect_chars("ab"), collect_chars("ba")), 1u);
  EXPECT_NEAR(jaro_winkler_similarity(collect_chars("martha"), collect_chars("marhta"), 0.1), 0.9611, 1e-4);
}

}  // namespace
}  // namespace vorka::text
