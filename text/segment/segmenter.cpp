// text/segment/segmenter.cpp: the prefix tree, dictionary loading and the three cut modes.
#include "text/segment/segmenter.hpp"

#include <cmath>
#include <limits>

#include "core/text/unicode.hpp"

namespace vorka::text {

namespace {

// Cuts text into tokens given as byte ranges, using a dictionary held as a prefix tree. load
// parses lines and passes words to trie_insert, prepare caches log probabilities, and the const
// cut methods read both. Tree nodes live in nodes_ with the root at 0; children_ is one hash table
// for all edges, keyed by node and character. cut_precise splits text into Han and other runs and
// has cut_han choose the most probable path, cut_full lists overlapping words from every Han
// character, and cut_search adds short words to the precise result.
constexpr std::uint32_t no_node = UINT32_MAX;

// Code points end at 0x10FFFF and fit in 21 bits, so node and character never overlap: node 3 with
// 0x4E2D gives 0x604E2D. A key stays below 2^53, which leaves room for the key + 1 the table
// stores.
std::uint64_t child_key(std::uint32_t node, char32_t c) { return (std::uint64_t{node} << 21) | c; }

// An unsigned 64-bit decimal: optional "+", digits only.
std::optional<std::uint64_t> parse_frequency(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d against the limit without computing it: after 1844674407370955161 a digit 5
    // still fits and 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::vector<std::string_view> split_fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < s.size()) {
    std::size_t at = pos;
    if (is_white_space(next_char(s, pos))) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace

bool is_han(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF);
}

// All tables share one state order: 0 begins a word, 1 continues it, 2 ends it, 3 is a word alone.
// Minus infinity bars a step, so a word once begun must reach state 2. nodes_ starts with the
// root, which trie_insert needs.
Segmenter::Segmenter() : nodes_(1) {
  constexpr double ninf = -std::numeric_limits<double>::infinity();
  hmm_.start = {-0.26268660809250016, ninf, ninf, -1.4652633398537678};
  hmm_.transition = {{{ninf, -0.916290731874155, -0.51082562376599, ninf},
                      {ninf, -1.2603623820268226, -0.33344856811948514, ninf},
                      {-0.5897149736854513, ninf, ninf, -0.8085250474669937},
                      {-0.7211385869380396, ninf, ninf, -0.6658631448798212}}};
  hmm_.fallback = {-5.0, -5.5, -5.0, -4.5};
  struct Group {
    std::u32string_view chars;
    std::array<double, 4> values;  // NaN: absent from that state's map
  };
  constexpr double absent = std::numeric_limits<double>::quiet_NaN();
  const Group groups[] = {
      {U"我你他她它这那什怎为因所但如虽可没就都也", {-2.0, absent, absent, -3.0}},
      {U"了的地得着过吗呢吧啊", {absent, absent, -2.0, -2.5}},
      {U"中大小国人民", {absent, -3.0, -3.5, absent}},
      {U"一二三四五六七八九十是在有和与", {absent, absent, absent, -2.0}},
  };
  // An absent value is left out of the map, so hmm_cut uses the fallback: 的 has -2.0 in state 2
  // but -5.0 in state 0.
  for (const auto& g : groups)
    for (char32_t c : g.chars)
      for (int s = 0; s < 4; ++s)
        if (!std::isnan(g.values[s])) hmm_.emission[s][c] = g.values[s];
}

namespace {

std::size_t slot_of(std::uint64_t key, std::size_t mask) {
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

}  // namespace

// Probes linearly from the hashed slot. A stored 0 means empty, hence key + 1; since insert keeps
// at least half the slots free, the loop always meets the key or an empty slot.
std::uint32_t Segmenter::ChildTable::find(std::uint64_t key) const {
  if (keys.empty()) return no_node;
  const std::size_t mask = keys.size() - 1;
  for (std::size_t slot = slot_of(key, mask);; slot = (slot + 1) & mask) {
    if (keys[slot] == key + 1) return values[slot];
    if (keys[slot] == 0) return no_node;
  }
}

// Returns the value already stored for a key, else stores and returns the given one. The table
// grows from 64 slots to 128 at the 33rd entry; sizes stay powers of two, as the mask in slot_of
// requires.
std::uint32_t Segmenter::ChildTable::insert(std::uint64_t key, std::uint32_t value) {
  if ((used + 1) * 2 > keys.size()) {  // at most half full
    std::vector<std::uint64_t> old_keys(std::max<std::size_t>(64, keys.size() * 2), 0);
    std::vector<std::uint32_t> old_values(old_keys.size());
    old_keys.swap(keys);
    old_values.swap(values);
    const std::size_t mask = keys.size() - 1;
    for (std::size_t k = 0; k < old_keys.size(); ++k) {
      if (!old_keys[k]) continue;
      std::size_t slot = slot_of(old_keys[k] - 1, mask);
      while (keys[slot]) slot = (slot + 1) & mask;
      keys[slot] = old_keys[k];
      values[slot] = old_values[k];
    }
  }
  const std::size_t mask = keys.size() - 1;
  std::size_t slot = slot_of(key, mask);
  for (; keys[slot]; slot = (slot + 1) & mask)
    if (keys[slot] == key + 1) return values[slot];
  keys[slot] = key + 1;
  values[slot] = value;
  ++used;
  return value;
}

std::uint32_t Segmenter::child(std::uint32_t node, char32_t c) const { return children_.find(child_key(node, c)); }

void Segmenter::trie_insert(std::string_view word, std::uint64_t freq, std::optional<std::string> tag) {
  std::uint32_t node = 0;
  std::size_t pos = 0;
  while (pos < word.size()) {
    char32_t c = next_char(word, pos);
    auto fresh = static_cast<std::uint32_t>(nodes_.size());
    // fresh is the index the next node would get; getting it back means the edge is new, and the
    // node must be appended at once to keep that index true.
    node = children_.insert(child_key(node, c), fresh);
    if (node == fresh) nodes_.emplace_back();
  }
  nodes_[node].frequency = freq;
  nodes_[node].tag = std::move(tag);
  logp_ready_ = false;
  // A word given twice keeps its last frequency and tag, but both frequencies count here: 大 at
  // 90000 and then 75000 adds 165000.
  total_ += freq;  // wraps, as plain unsigned arithmetic does
}

std::optional<WordEntry> Segmenter::trie_lookup(std::string_view word) const {
  std::uint32_t node = 0;
  std::size_t pos = 0;
  while (pos < word.size()) {
    node = child(node, next_char(word, pos));
    if (node == no_node) return std::nullopt;
  }
  // With the default dictionary, 清华 has a node as a prefix of 清华大学 but no frequency, so it is not
  // a word.
  if (!nodes_[node].frequency) return std::nullopt;
  return WordEntry{*nodes_[node].frequency, &nodes_[node].tag};
}

// Adds to the words already present. Lines that are blank, start with #, lack a second field or
// have a bad frequency are skipped without notice; fields past the third are ignored.
void Segmenter::load(std::string_view text) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    line = trim_white_space(line);
    if (line.empty() || line[0] == '#') continue;
    auto fields = split_fields(line);
    if (fields.size() < 2) continue;
    auto freq = parse_frequency(fields[1]);
    if (!freq) continue;
    std::optional<std::string> tag;
    if (fields.size() >= 3) tag = std::string(fields[2]);
    trie_insert(fields[0], *freq, std::move(tag));
  }
}

std::vector<std::size_t> Segmenter::hmm_cut(const std::vector<char32_t>& x, const std::vector<std::size_t>& widths) const {
  const std::size_t m = x.size();
  if (m == 1) return {widths[0]};  // one character: its start value for E is -inf, so it is S
  auto emit = [&](int s, char32_t c) {
    auto it = hmm_.emission[s].find(c);
    return it == hmm_.emission[s].end() ? hmm_.fallback[s] : it->second;
  };
  constexpr double ninf = -std::numeric_limits<double>::infinity();
  std::vector<std::array<double, 4>> v(m);
  std::vector<std::array<std::uint8_t, 4>> back(m);
  for (int s = 0; s < 4; ++s) v[0][s] = hmm_.start[s] + emit(s, x[0]);
  for (std::size_t t = 1; t < m; ++t) {
    for (int s = 0; s < 4; ++s) {
      double best = ninf;
      std::uint8_t from = 0;
      for (int p = 0; p < 4; ++p) {
        double tr = hmm_.transition[p][s];
        if (tr == ninf) continue;
        double val = tr + v[t - 1][p] + emit(s, x[t]);
        if (val > best) best = val, from = static_cast<std::uint8_t>(p);
      }
      v[t][s] = best;
      back[t][s] = from;
    }
  }
  std::vector<std::uint8_t> state(m);
  // The last character must end a word or be one; a tie goes to state 2.
  state[m - 1] = v[m - 1][2] != ninf && !(v[m - 1][3] > v[m - 1][2]) ? 2 : 3;
  for (std::size_t t = m - 1; t > 0; --t) state[t - 1] = back[t][state[t]];
  std::vector<std::size_t> pieces;
  std::size_t buffered = 0;
  for (std::size_t t = 0; t < m; ++t) {
    buffered += widths[t];
    if (state[t] == 2 || state[t] == 3 || t + 1 == m) {
      pieces.push_back(buffered);
      buffered = 0;
    }
  }
  return pieces;
}

void Segmenter::prepare() {
  // The total alone cannot show a change, as an added word of frequency 0 leaves it the same; the
  // flag cleared by trie_insert can.
  if (logp_total_ == total_ && logp_ready_) return;
  const double total = total_ == 0 ? 1.0 : static_cast<double>(total_);
  for (Node& node : nodes_)
    if (node.frequency) node.logp = std::log(static_cast<double>(*node.frequency) / total);
  // A character that starts no word is priced as if it had frequency 1.
  single_logp_ = std::log(1.0 / total);
  logp_total_ = total_;
  logp_ready_ = true;
}

// Works from the last character back: score[i] is the best log probability of the text from i on,
// and route[i] the last character of the piece chosen there. With the default dictionary 北京大学
// scores about -5.25 as one word and -25.59 as 北京, 大, 学, so it stays whole. Without prepare the
// logarithms are computed on the spot with the same result.
void Segmenter::cut_han(std::string_view text, std::size_t begin, std::size_t end, CutScratch& sc,
                        std::vector<SegToken>& out) const {
  sc.offs.clear();
  sc.chars.clear();
  for (std::size_t pos = begin; pos < end;) {
    sc.offs.push_back(pos);
    sc.chars.push_back(next_char(text, pos));
  }
  sc.offs.push_back(end);
  const std::size_t n = sc.chars.size();
  const double total = total_ == 0 ? 1.0 : static_cast<double>(total_);
  const bool cached = logp_ready_ && logp_total_ == total_;
  constexpr double ninf = -std::numeric_limits<double>::infinity();
  sc.score.assign(n + 1, 0.0);
  sc.route.assign(n + 1, 0);
  sc.is_word.assign(n + 1, 0);
  for (std::size_t i = n; i-- > 0;) {
    double best = ninf;
    std::size_t best_end = i;
    bool any = false, chosen = false, single_is_word = false;
    std::uint32_t node = 0;
    for (std::size_t j = i; j < n; ++j) {
      node = child(node, sc.chars[j]);
      if (node == no_node) break;
      const Node& nd = nodes_[node];
      if (!nd.frequency) continue;
      any = true;
      if (j == i) single_is_word = true;
      double lp = cached ? nd.logp : std::log(static_cast<double>(*nd.frequency) / total);
      double s = lp + sc.score[j + 1];
      // The strict test keeps the shorter word on a tie; a frequency of 0 gives minus infinity and
      // never wins.
      if (s > best) best = s, best_end = j, chosen = true;
    }
    if (!any) best = (cached ? single_logp_ : std::log(1.0 / total)) + sc.score[i + 1];
    sc.score[i] = best;
    sc.route[i] = best_end;
    // The piece is a dictionary word when a word won, or when the fallback single character is one.
    sc.is_word[i] = chosen || single_is_word;
  }
  for (std::size_t p = 0; p < n;) {
    std::size_t j = sc.route[p];
    if (sc.is_word[p] || j == p) {
      // A character where no word starts is cut by the model alone, which gives it back whole.
      out.push_back({sc.offs[p], sc.offs[j + 1]});
    } else {
      std::vector<char32_t> xs(sc.chars.begin() + static_cast<std::ptrdiff_t>(p),
                               sc.chars.begin() + static_cast<std::ptrdiff_t>(j) + 1);
      std::vector<std::size_t> widths;
      for (std::size_t k = p; k <= j; ++k) widths.push_back(sc.offs[k + 1] - sc.offs[k]);
      std::size_t at = sc.offs[p];
      for (std::size_t len : hmm_cut(xs, widths)) {
        out.push_back({at, at + len});
        at += len;
      }
    }
    p = j + 1;
  }
}

namespace {

// Calls f(han, begin, end) for each maximal run of Han or of other characters.
template <class F>
void for_each_block(std::string_view text, F&& f) {
  std::size_t pos = 0, start = 0;
  bool han = false, first = true;
  while (pos < text.size()) {
    std::size_t at = pos;
    bool h = is_han(next_char(text, pos));
    if (first) {
      han = h, first = false;
    } else if (h != han) {
      f(han, start, at);
      start = at;
      han = h;
    }
  }
  // The loop emits a run only when the next one begins, so the last is sent here; first is still
  // set only for empty text.
  if (!first) f(han, start, text.size());
}

}  // namespace

// Tokens come in text order and cover it without gaps: with the default dictionary, 我们ok北京 gives
// [0,6), [6,8), [8,14).
std::vector<SegToken> Segmenter::cut_precise(std::string_view text) const {
  std::vector<SegToken> out;
  CutScratch scratch;
  for_each_block(text, [&](bool han, std::size_t b, std::size_t e) {
    if (han) cut_han(text, b, e, scratch, out);
    else out.push_back({b, e});  // white space too: the tokens join back into the text
  });
  return out;
}

// Tokens may overlap and come by start, shorter first: 北京大学 gives 北京, 北京大学, 京, 大, 学 with the
// default dictionary. A character that starts no word is emitted alone even when an earlier token
// covers it.
std::vector<SegToken> Segmenter::cut_full(std::string_view text) const {
  std::vector<SegToken> out;
  for_each_block(text, [&](bool han, std::size_t b, std::size_t e) {
    if (!han) {
      out.push_back({b, e});
      return;
    }
    for (std::size_t i = b; i < e;) {
      std::size_t after_first = i;
      next_char(text, after_first);
      bool any = false;
      std::uint32_t node = 0;
      for (std::size_t pos = i; pos < e;) {
        node = child(node, next_char(text, pos));
        if (node == no_node) break;
        if (nodes_[node].frequency) {
          out.push_back({i, pos});
          any = true;
        }
      }
      if (!any) out.push_back({i, after_first});
      i = after_first;
    }
  });
  return out;
}

// Puts the two- and three-character dictionary words inside a token before the token itself, and
// only for tokens of three or more characters: by default 北京大学 gives 北京, then 北京大学.
std::vector<SegToken> Segmenter::cut_search(std::string_view text) const {
  std::vector<SegToken> out;
  for (const SegToken& tok : cut_precise(text)) {
    std::vector<std::size_t> offs;
    for (std::size_t pos = tok.start; pos < tok.end;) {
      offs.push_back(pos);
      next_char(text, pos);
    }
    offs.push_back(tok.end);
    const std::size_t m = offs.size() - 1;
    if (m >= 3) {
      for (std::size_t t = 0; t < m; ++t)
        for (std::size_t len : {std::size_t{2}, std::size_t{3}})
          if (t + len <= m && trie_lookup(text.substr(offs[t], offs[t + len] - offs[t])))
            out.push_back({offs[t], offs[t + len]});
    }
    out.push_back(tok);
  }
  return out;
}

std::vector<SegToken> Segmenter::cut(std::string_view text, std::uint8_t mode) const {
  if (mode == 0) return cut_precise(text);
  if (mode == 1) return cut_full(text);
  return cut_search(text);
}

// Built once on first use, with concurrent first calls serialised by the language. prepare must
// follow load, as each insert clears the cache flag.
const std::shared_ptr<const Segmenter>& default_segmenter() {
  static const std::shared_ptr<const Segmenter> seg = [] {
    auto s = std::make_shared<Segmenter>();
    s->load(default_dictionary);
    s->prepare();
    return std::shared_ptr<const Segmenter>(std::move(s));
  }();
  return seg;
}

}  // namespace vorka::text
