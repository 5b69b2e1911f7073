// text/segment/segmenter.hpp: the Chinese word segmenter: dictionary prefix tree, HMM tables,
// precise, full and search cuts.
//
// Threads: cuts only read a Segmenter, so any number may run at once without the interpreter
// lock; trie_insert needs exclusive access. default_segmenter() is built once and never
// changed: holders copy it before their first insertion. No Python here.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorka::text {

extern const std::string_view default_dictionary;

struct HmmModel {
  std::array<std::unordered_map<char32_t, double>, 4> emission;  // B, M, E, S
  std::array<double, 4> start;
  std::array<std::array<double, 4>, 4> transition;  // [previous][next]
  std::array<double, 4> fallback;
};

// Byte offsets into the input text, end exclusive; the word is text[start, end). The tokens of
// a precise cut cover the text in order, white-space runs included.
struct SegToken {
  std::size_t start, end;
};

struct WordEntry {
  std::uint64_t frequency;
  const std::optional<std::string>* tag;  // borrowed from the tree
};

class Segmenter {
 public:
  Segmenter();  // empty tree, the HMM tables set up

  void trie_insert(std::string_view word, std::uint64_t freq, std::optional<std::string> tag);
  std::optional<WordEntry> trie_lookup(std::string_view word) const;
  std::uint64_t total() const noexcept { return total_; }
  void load(std::string_view dictionary_text);

  // Caches ln(frequency / total) per word for the cuts; cuts of a segmenter changed since its
  // last prepare() compute the logarithms as they go (same values, slower). Call it where no
  // cut of this segmenter can be running (the binding does, under the interpreter lock).
  void prepare();

  std::vector<SegToken> cut_precise(std::string_view text) const;
  std::vector<SegToken> cut_full(std::string_view text) const;
  std::vector<SegToken> cut_search(std::string_view text) const;
  // 0 precise, 1 full, anything else search.
  std::vector<SegToken> cut(std::string_view text, std::uint8_t mode) const;

  // Pieces of a word (byte lengths) by the four-state Viterbi cut.
  std::vector<std::size_t> hmm_cut(const std::vector<char32_t>& chars, const std::vector<std::size_t>& widths) const;

 private:
  struct Node {
    std::optional<std::uint64_t> frequency;
    std::optional<std::string> tag;
    double logp = 0.0;  // ln(frequency / total) as of prepare()
  };
  struct CutScratch {  // buffers reused by the Han blocks of one cut
    std::vector<std::size_t> offs, route;
    std::vector<char32_t> chars;
    std::vector<double> score;
    std::vector<std::uint8_t> is_word;
  };
  std::uint32_t child(std::uint32_t node, char32_t c) const;
  void cut_han(std::string_view text, std::size_t begin, std::size_t end, CutScratch& scratch,
               std::vector<SegToken>& out) const;

  // Child links in one open-addressing table keyed by (node << 21 | char): the cut's inner loop
  // is this lookup.
  struct ChildTable {
    std::vector<std::uint64_t> keys;  // key + 1; 0 marks an empty slot
    std::vector<std::uint32_t> values;
    std::size_t used = 0;
    std::uint32_t find(std::uint64_t key) const;
    std::uint32_t insert(std::uint64_t key, std::uint32_t value);  // the existing value, or value
  };

  std::vector<Node> nodes_;  // nodes_[0] is the root
  ChildTable children_;
  std::uint64_t total_ = 0, logp_total_ = 0;
  double single_logp_ = 0.0;  // ln(1 / total): a character where no word starts
  bool logp_ready_ = false;
  HmmModel hmm_;
};

// The default dictionary loaded into a new segmenter (shared, immutable).
const std::shared_ptr<const Segmenter>& default_segmenter();

bool is_han(char32_t c);

}  // namespace vorka::text
