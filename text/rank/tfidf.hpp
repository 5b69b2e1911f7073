// text/rank/tfidf.hpp: the TF-IDF index; IDF ln(N / df), no smoothing, no floor, from the
// current N and df: after adding or removing documents every score equals a fresh build's.
#pragma once

#include "text/rank/index.hpp"

namespace vorka::text {

class TfIdfIndex {
 public:
  TfIdfIndex(const std::vector<std::vector<std::string>>& corpus, bool use_log_tf);

  std::vector<double> scores(const std::vector<std::string>& query) const;
  std::optional<double> idf(std::string_view term) const;
  void add_document(const std::vector<std::string>& doc);
  bool remove_document(std::uint64_t idx);
  std::uint64_t corpus_size() const noexcept { return store_.size(); }

 private:
  std::optional<double> idf_of(std::uint32_t term) const;  // nullopt where no document holds it

  TermStore store_;
  bool use_log_tf_;
};

}  // namespace vorka::text
