// text/rank/tfidf.cpp: TF-IDF scores over postings, in the order a full scan would add them.
#include "text/rank/tfidf.hpp"

#include <cmath>

#include "core/interrupt.hpp"

namespace vorka::text {

// Scores documents by adding, for each query token, its IDF times a weight taken from its count in
// the document; document length plays no part. Adding and removing only touch store_, and scores
// and idf derive the IDF from it on each call, so no stored IDF can go stale.
TfIdfIndex::TfIdfIndex(const std::vector<std::vector<std::string>>& corpus, bool use_log_tf) : use_log_tf_(use_log_tf) {
  for (const auto& doc : corpus) store_.add(doc);
}

std::optional<double> TfIdfIndex::idf_of(std::uint32_t term) const {
  std::uint64_t df = store_.df(term);
  if (df == 0) return std::nullopt;
  // A term in every document gives ln 1 = 0 and adds nothing to a score.
  return std::log(static_cast<double>(store_.size()) / static_cast<double>(df));
}

std::vector<double> TfIdfIndex::scores(const std::vector<std::string>& query) const {
  std::vector<double> out(store_.size(), 0.0);
  if (out.empty() || query.empty()) return out;
  for (const auto& token : query) {
    auto id = store_.find(token);
    if (!id) continue;
    auto idf = idf_of(*id);
    if (!idf) continue;
    interrupt_point(1 + store_.postings(*id).size());
    for (const Posting& p : store_.postings(*id)) {
      double tf = static_cast<double>(p.count);
      // A stored count is at least 1, so the log weight is too: 1 gives 1.0, 3 gives about 2.10.
      double w = use_log_tf_ ? std::log(tf) + 1.0 : tf;
      out[p.doc] = *idf * w + out[p.doc];
    }
  }
  return out;
}

std::optional<double> TfIdfIndex::idf(std::string_view term) const {
  auto id = store_.find(term);
  return id ? idf_of(*id) : std::nullopt;
}

void TfIdfIndex::add_document(const std::vector<std::string>& doc) { store_.add(doc); }

bool TfIdfIndex::remove_document(std::uint64_t idx) {
  if (idx >= store_.size()) return false;
  store_.remove(static_cast<std::size_t>(idx));
  return true;
}

}  // namespace vorka::text
