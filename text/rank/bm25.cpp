// text/rank/bm25.cpp: BM25 scores over postings, in the order a full scan would add them.
#include "text/rank/bm25.hpp"

#include <cmath>

#include "core/interrupt.hpp"

namespace vorka::text {

// Ranks documents against a query by summing one BM25 share per query token and matching document.
// Construction, adding and removing keep store_, doc_lengths_ and total_length_ in step, index for
// index, and end in recompute_avgdl, whose result scores divides by.
Bm25Index::Bm25Index(const std::vector<std::vector<std::string>>& corpus, double k1, double b) : k1_(k1), b_(b) {
  for (const auto& doc : corpus) {
    store_.add(doc);
    doc_lengths_.push_back(doc.size());
    total_length_ += doc.size();
  }
  recompute_avgdl();
}

void Bm25Index::recompute_avgdl() {
  avgdl_ = store_.size() == 0 ? 0.0 : static_cast<double>(total_length_) / static_cast<double>(store_.size());
}

std::optional<double> Bm25Index::idf_of(std::uint32_t term) const {
  std::uint64_t df = store_.df(term);
  if (df == 0) return std::nullopt;
  const double n = static_cast<double>(store_.size()), d = static_cast<double>(df);
  // With N = 4, df = 1 gives ln(3.5 / 1.5), about 0.847; df = 3 gives about -0.847 and so 0.25; df
  // = 2 gives exactly 0, which stays 0.
  double v = std::log(((n - d) + 0.5) / (d + 0.5));
  return v < 0.0 ? 0.25 : v;
}

std::vector<double> Bm25Index::scores(const std::vector<std::string>& query) const {
  std::vector<double> out(store_.size(), 0.0);
  // An average of zero means that no document holds a token; returning keeps the division below
  // defined.
  if (out.empty() || avgdl_ == 0.0 || query.empty()) return out;
  const double one_minus_b = 1.0 - b_, k1_plus_1 = k1_ + 1.0;
  for (const auto& token : query) {
    auto id = store_.find(token);
    if (!id) continue;
    auto idf = idf_of(*id);
    if (!idf) continue;
    interrupt_point(1 + store_.postings(*id).size());
    for (const Posting& p : store_.postings(*id)) {
      double dl = static_cast<double>(doc_lengths_[p.doc]);
      // With k1 = 1.5 and b = 0.75, a document of average length gives 1.5 and one twice as long
      // 2.625.
      double len = ((dl * b_) / avgdl_ + one_minus_b) * k1_;
      double tf = static_cast<double>(p.count);
      out[p.doc] = (*idf * (k1_plus_1 * tf)) / (tf + len) + out[p.doc];
    }
  }
  return out;
}

std::optional<double> Bm25Index::idf(std::string_view term) const {
  auto id = store_.find(term);
  return id ? idf_of(*id) : std::nullopt;
}

void Bm25Index::add_document(const std::vector<std::string>& doc) {
  store_.add(doc);
  doc_lengths_.push_back(doc.size());
  total_length_ += doc.size();
  recompute_avgdl();
}

bool Bm25Index::remove_document(std::uint64_t idx) {
  if (idx >= store_.size()) return false;
  store_.remove(static_cast<std::size_t>(idx));
  // Subtract before the erase, after which idx names the next document.
  total_length_ -= doc_lengths_[idx];
  doc_lengths_.erase(doc_lengths_.begin() + static_cast<std::ptrdiff_t>(idx));
  recompute_avgdl();
  return true;
}

}  // namespace vorka::text
