// text/segment/keyword.cpp: candidates, TF-IDF term scores, TextRank and the score order.
#include "text/segment/keyword.hpp"

#include <algorithm>
#include <cmath>

#include "core/error.hpp"
#include "core/text/unicode.hpp"

namespace vorka::text {

// Picks keywords from a text in two ways that share one word list. candidates takes the precise
// cut and drops short words, white space and stop words; extract then weighs each word's share of
// the list by its IDF, while textrank scores words by which others occur near them and uses no
// IDF. Both number words by first occurrence, sort by score and cut to top_k. add_idf and
// add_stop_word change what later calls see.
KeywordExtractor::KeywordExtractor()
    : segmenter_(default_segmenter()),
      stop_words_{"的", "了", "在", "是", "我", "有", "和", "就", "不", "人", "都", "一", "一个", "上",
                  "也", "很", "到", "说", "要", "去", "你", "会", "着", "没有", "看", "好", "自己", "这"} {
  const std::pair<const char*, double> defaults[] = {{"清华大学", 8.5}, {"北京", 5.2}, {"大学", 4.8},
                                                     {"学习", 4.5},     {"工作", 4.2}, {"技术", 5.8},
                                                     {"系统", 5.5},     {"数据", 6.2}, {"网络", 5.9}};
  for (const auto& [w, v] : defaults) idf_table_[w] = v;
}

std::vector<std::string> KeywordExtractor::candidates(std::string_view text) const {
  std::vector<std::string> out;
  for (const SegToken& t : segmenter_->cut_precise(text)) {
    std::string_view w = text.substr(t.start, t.end - t.start);
    // A non-Han run arrives as one token, so two Latin words and the space between them can form a
    // single candidate.
    if (char_count(w) < 2 || trim_white_space(w).empty()) continue;  // white-space runs are no words
    if (std::find(stop_words_.begin(), stop_words_.end(), w) != stop_words_.end()) continue;
    out.emplace_back(w);
  }
  return out;
}

namespace {

void sort_desc(std::vector<ScoredWord>& v) {
  // A stable sort keeps words of equal score in first-occurrence order.
  std::stable_sort(v.begin(), v.end(), [](const ScoredWord& a, const ScoredWord& b) { return a.score > b.score; });
}

void truncate(std::vector<ScoredWord>& v, std::uint64_t top_k) {
  if (top_k < v.size()) v.resize(static_cast<std::size_t>(top_k));
}

}  // namespace

std::vector<ScoredWord> KeywordExtractor::extract(std::string_view text, std::uint64_t top_k) const {
  auto words = candidates(text);
  if (words.empty()) return {};
  // The keys are views into words, which must stay unchanged while slot and counts are in use.
  std::unordered_map<std::string_view, std::size_t> slot;
  std::vector<std::pair<std::string_view, std::uint64_t>> counts;  // first-occurrence order
  for (const auto& w : words) {
    auto [it, fresh] = slot.try_emplace(w, counts.size());
    if (fresh) counts.emplace_back(w, 0);
    ++counts[it->second].second;
  }
  const double total = static_cast<double>(words.size());
  std::vector<ScoredWord> scored;
  bool nan = false;
  for (const auto& [w, c] : counts) {
    auto it = idf_table_.find(std::string(w));
    double idf = it == idf_table_.end() ? default_idf_ : it->second;
    // With the default table, 北京 twice among four candidates scores 2 / 4 * 5.2 = 2.6; a word
    // missing from the table uses default_idf_.
    double score = (static_cast<double>(c) / total) * idf;
    nan |= std::isnan(score);
    scored.push_back({std::string(w), score});
  }
  // A NaN cannot be ordered; refuse rather than sort with a broken comparison.
  if (nan && scored.size() >= 2)
    throw Error(ErrorKind::value, "keyword scores cannot be ordered: a score is NaN (an IDF given to add_idf is NaN)");
  sort_desc(scored);
  truncate(scored, top_k);
  return scored;
}

std::vector<ScoredWord> KeywordExtractor::textrank(std::string_view text, std::uint64_t top_k) const {
  auto words = candidates(text);
  const std::size_t n = words.size();
  if (n == 0) return {};
  std::unordered_map<std::string_view, std::size_t> id;
  std::vector<std::string_view> names;
  std::vector<std::size_t> seq(n);
  for (std::size_t k = 0; k < n; ++k) {
    auto [it, fresh] = id.try_emplace(words[k], names.size());
    if (fresh) names.push_back(words[k]);
    seq[k] = it->second;
  }
  const std::size_t nodes = names.size();
  std::vector<std::vector<std::pair<std::size_t, double>>> edges(nodes);  // neighbour, weight
  auto add_edge = [&](std::size_t from, std::size_t to) {
    for (auto& [u, c] : edges[from])
      if (u == to) {
        c += 1.0;
        return;
      }
    edges[from].emplace_back(to, 1.0);
  };
  // Each word links to the four after it, and a pair met again adds 1 in both directions: A B A
  // gives A and B an edge of weight 2 each way. Equal words get no edge to themselves.
  for (std::size_t i = 0; i + 1 < n; ++i)
    for (std::size_t j = i + 1; j < std::min(i + 5, n); ++j)
      if (seq[j] != seq[i]) add_edge(seq[i], seq[j]), add_edge(seq[j], seq[i]);
  std::vector<double> out_weight(nodes, 0.0);  // weights are whole numbers: any summing order is exact
  for (std::size_t u = 0; u < nodes; ++u)
    for (auto& [v, c] : edges[u]) out_weight[u] += c;

  constexpr double damping = 0.85;
  std::vector<double> score(nodes, 1.0), next(nodes);
  for (int iter = 0; iter < 50; ++iter) {
    double change = 0.0;
    for (std::size_t w = 0; w < nodes; ++w) {
      double s = 0.0;
      // Weights are symmetric, so w's own list also names the words that give it score; each u
      // hands out its score in proportion to weight. Only the previous round's scores are read, as
      // next is swapped in afterwards.
      for (auto& [u, c] : edges[w])
        if (out_weight[u] > 0) s += c * score[u] / out_weight[u];
      // A word without neighbours settles at about 0.15.
      next[w] = s * damping + (1.0 - damping);
      change = std::max(change, std::fabs(next[w] - score[w]));
    }
    score.swap(next);
    if (change < 0.0001) break;
  }
  std::vector<ScoredWord> scored;
  for (std::size_t w = 0; w < nodes; ++w) scored.push_back({std::string(names[w]), score[w]});
  sort_desc(scored);
  truncate(scored, top_k);
  return scored;
}

}  // namespace vorka::text
