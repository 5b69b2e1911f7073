// text/rank/bm25.hpp: the Okapi BM25 index.
//
// IDF: ln((N - df + 0.5) / (df + 0.5)), 0.25 when below zero, from the current N and df: after
// adding or removing documents every score equals that of a fresh build.
#pragma once

#include "text/rank/index.hpp"

namespace vorka::text {

class Bm25Index {
 public:
  Bm25Index(const std::vector<std::vector<std::string>>& corpus, double k1, double b);

  std::vector<double> scores(const std::vector<std::string>& query) const;
  std::optional<double> idf(std::string_view term) const;
  void add_document(const std::vector<std::string>& doc);
  bool remove_document(std::uint64_t idx);

  std::uint64_t corpus_size() const noexcept { return store_.size(); }
  double avgdl() const noexcept { return avgdl_; }
  const std::vector<std::uint64_t>& doc_lengths() const noexcept { return doc_lengths_; }

 private:
  std::optional<double> idf_of(std::uint32_t term) const;  // nullopt where no document holds it
  void recompute_avgdl();

  TermStore store_;
  std::vector<std::uint64_t> doc_lengths_;
  std::uint64_t total_length_ = 0;
  double avgdl_ = 0.0, k1_, b_;
};

}  // namespace vorka::text
