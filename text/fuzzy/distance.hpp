// text/fuzzy/distance.hpp: string distances over Unicode scalar values, and candidate ranking.
//
// Levenshtein and OSA run bit-parallel (Hyyro 2003: 64 cells a step, blocks of words for long
// patterns); both equal the plain tables cell for cell. Pure functions; no Python.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorka::text {

using Chars = std::vector<char32_t>;

Chars collect_chars(std::string_view text);

std::uint64_t levenshtein_distance(const Chars& a, const Chars& b);
std::uint64_t osa_distance(const Chars& a, const Chars& b);
double jaro_winkler_similarity(const Chars& a, const Chars& b, double prefix_weight);

// Plain-table versions, for tests.
std::uint64_t levenshtein_plain(const Chars& a, const Chars& b);
std::uint64_t osa_plain(const Chars& a, const Chars& b);

// The bit masks of one pattern, built once and matched against many texts.
class PatternMasks {
 public:
  explicit PatternMasks(const Chars& pattern);
  std::uint64_t levenshtein(const Chars& text) const;  // equals levenshtein_distance(pattern, text)
  std::uint64_t osa(const Chars& text) const;          // equals osa_distance(pattern, text)
  std::size_t size() const noexcept { return length_; }
  // The mask words of c (bit i set where pattern[i] == c).
  const std::uint64_t* masks(char32_t c) const;

 private:
  std::size_t length_, words_;
  std::vector<std::uint64_t> ascii_;              // 256 x words_
  std::vector<char32_t> keys_;                    // open addressing for the rest; 0 = empty
  std::vector<std::uint64_t> other_;              // keys_.size() x words_
  std::vector<std::uint64_t> zero_;
};

// The query side of Jaro-Winkler, prepared once per search: its distinct characters indexed,
// so each candidate costs one pass over its characters and one over the query's.
class JaroQuery {
 public:
  explicit JaroQuery(const Chars& query);
  // Equals jaro_winkler_similarity(query, item, prefix_weight).
  double similarity(const Chars& item, double prefix_weight) const;

 private:
  int index(char32_t c) const;  // the character's index among the query's, or -1
  Chars q_;
  std::vector<std::int8_t> ascii_;         // 128 entries, -1 for absent
  std::vector<char32_t> others_;           // the query's distinct non-ASCII characters
  std::vector<std::uint8_t> other_index_;  // their indexes
  std::vector<std::uint8_t> pos_index_;    // index of each query position's character
  std::size_t distinct_ = 0;
};

enum class FuzzyMetric : std::uint8_t { levenshtein = 0, jaro_winkler = 1 };

struct FuzzyItem {
  std::string text;   // as given
  Chars lowered;      // full lower-case mapping, cached when the item is added
};

FuzzyItem make_fuzzy_item(std::string text);

struct FuzzyMatch {
  std::string text;
  double score;
  std::uint64_t index;
};

// Scores every item against the lower-cased query; keeps score >= threshold (NaN keeps none);
// best first, equal scores by index.
std::vector<FuzzyMatch> rank_candidates(const std::vector<FuzzyItem>& items, std::string_view query,
                                        FuzzyMetric metric, double threshold, double prefix_weight);

}  // namespace vorka::text
