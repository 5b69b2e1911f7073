// text/rank/index.cpp: interned terms with postings, IDF slots, and the top-n order.
#include "text/rank/index.hpp"

#include <algorithm>
#include <bit>

namespace vorka::text {

// Maintains an inverted index and picks the highest scores. add writes each document twice, as its
// own term list and as postings; remove uses that list to find the postings to delete, then
// renumbers later documents. Both keep every postings list sorted by document, which the binary
// searches in remove rely on. A term id is a position in postings_ and outlives its last document,
// leaving an empty list.
std::vector<std::uint32_t> TermStore::add(const std::vector<std::string>& tokens) {
  const auto doc = static_cast<std::uint32_t>(docs_.size());
  std::vector<std::pair<std::uint32_t, std::uint64_t>> counts;
  for (const auto& t : tokens) {
    auto [it, fresh] = ids_.try_emplace(t, static_cast<std::uint32_t>(postings_.size()));
    if (fresh) postings_.emplace_back();
    auto& plist = postings_[it->second];
    // The new document has the highest index, so a repeat within it can only be the last posting:
    // tokens a b a leave counts 2 and 1.
    if (!plist.empty() && plist.back().doc == doc) {
      ++plist.back().count;
    } else {
      plist.push_back({doc, 1});
      counts.emplace_back(it->second, 0);
    }
  }
  std::vector<std::uint32_t> distinct;
  distinct.reserve(counts.size());
  for (auto& [id, c] : counts) {
    c = postings_[id].back().count;
    distinct.push_back(id);
  }
  docs_.push_back(std::move(counts));
  return distinct;
}

std::vector<std::uint32_t> TermStore::remove(std::size_t idx) {
  std::vector<std::uint32_t> distinct;
  for (auto [id, c] : docs_[idx]) {
    distinct.push_back(id);
    auto& plist = postings_[id];
    auto it = std::lower_bound(plist.begin(), plist.end(), idx, [](const Posting& p, std::size_t d) { return p.doc < d; });
    plist.erase(it);
  }
  docs_.erase(docs_.begin() + static_cast<std::ptrdiff_t>(idx));
  // Later documents move down by one.
  for (auto& plist : postings_) {
    // With document 1 gone, a list over documents 0 and 2 becomes 0 and 1.
    auto it = std::lower_bound(plist.begin(), plist.end(), idx, [](const Posting& p, std::size_t d) { return p.doc < d; });
    for (; it != plist.end(); ++it) --it->doc;
  }
  return distinct;
}

std::optional<std::uint32_t> TermStore::find(std::string_view term) const {
  auto it = ids_.find(term);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

namespace {

// Larger key = higher in the IEEE 754 total order.
std::int64_t total_order_key(double v) {
  auto bits = std::bit_cast<std::int64_t>(v);
  // Flipping the low 63 bits of a negative reverses its order, so -2.0 falls below -1.0; -0.0
  // becomes -1, just under +0.0 at 0.
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

}  // namespace

std::vector<std::uint64_t> top_n(const std::vector<double>& scores, std::uint64_t n) {
  std::vector<std::pair<std::int64_t, std::uint64_t>> keyed(scores.size());
  for (std::size_t k = 0; k < scores.size(); ++k) keyed[k] = {total_order_key(scores[k]), k};
  // The index breaks ties, so partial_sort, which is not stable, still has one possible result.
  auto better = [](const auto& x, const auto& y) { return x.first != y.first ? x.first > y.first : x.second < y.second; };
  std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(n, keyed.size()));
  std::partial_sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(keep), keyed.end(), better);
  std::vector<std::uint64_t> out(keep);
  for (std::size_t k = 0; k < keep; ++k) out[k] = keyed[k].second;
  return out;
}

}  // namespace vorka::text
