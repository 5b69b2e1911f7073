// text/rank/index.hpp: the term store under BM25 and TF-IDF, and the ranking order they share.
//
// Terms are interned; each document keeps its (term, count) list and each term its postings
// (document, count) in document order, so a query visits only the documents holding its terms
// and document frequencies are the postings' lengths (no rescan when a document is added).
// IDF values are computed from those lengths and the document count when asked, so after any
// add or remove every term's IDF is the one a fresh build over the same documents gives.
// Scores still add up per document in query-token order, as a scan of every document would.
// Threads: scoring only reads; add and remove need exclusive access. No Python here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorka::text {

struct Posting {
  std::uint32_t doc;
  std::uint64_t count;
};

struct TermHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class TermStore {
 public:
  // Appends a document; returns its distinct term ids in first-occurrence order.
  std::vector<std::uint32_t> add(const std::vector<std::string>& tokens);
  // Removes document idx (the caller checks the range); returns its distinct term ids.
  std::vector<std::uint32_t> remove(std::size_t idx);

  std::size_t size() const noexcept { return docs_.size(); }
  std::optional<std::uint32_t> find(std::string_view term) const;
  const std::vector<Posting>& postings(std::uint32_t id) const { return postings_[id]; }
  std::uint64_t df(std::uint32_t id) const { return postings_[id].size(); }
  std::uint32_t term_count() const noexcept { return static_cast<std::uint32_t>(postings_.size()); }

 private:
  std::unordered_map<std::string, std::uint32_t, TermHash, std::equal_to<>> ids_;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint64_t>>> docs_;
  std::vector<std::vector<Posting>> postings_;
};

// Indices of the best n scores: highest first by the IEEE 754 total order, ties by index.
std::vector<std::uint64_t> top_n(const std::vector<double>& scores, std::uint64_t n);

}  // namespace vorka::text
