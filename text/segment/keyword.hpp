// text/segment/keyword.hpp: keyword extraction by TF-IDF and by TextRank over the precise cut.
//
// Errors: extract throws vorka::Error (value) when two or more scores must be ordered and one
// is NaN (only a NaN IDF can make one); nothing is changed. No Python here.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "text/segment/segmenter.hpp"

namespace vorka::text {

struct ScoredWord {
  std::string word;
  double score;
};

class KeywordExtractor {
 public:
  KeywordExtractor();

  std::vector<ScoredWord> extract(std::string_view text, std::uint64_t top_k) const;
  std::vector<ScoredWord> textrank(std::string_view text, std::uint64_t top_k) const;
  void add_idf(std::string word, double idf) { idf_table_[std::move(word)] = idf; }
  void add_stop_word(std::string word) { stop_words_.push_back(std::move(word)); }

 private:
  std::vector<std::string> candidates(std::string_view text) const;

  std::shared_ptr<const Segmenter> segmenter_;  // never changed: the shared default serves
  std::vector<std::string> stop_words_;
  std::unordered_map<std::string, double> idf_table_;
  double default_idf_ = 6.0;
};

}  // namespace vorka::text
