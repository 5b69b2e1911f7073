// text/fuzzy/distance.cpp: bit-parallel edit distances, Jaro-Winkler and candidate ranking.
#include "text/fuzzy/distance.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

#include "core/interrupt.hpp"
#include "core/text/unicode.hpp"

namespace vorka::text {

using Word = std::uint64_t;

// A character takes at least one byte, so reserving the byte count avoids regrowth.
Chars collect_chars(std::string_view text) {
  Chars out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(next_char(text, pos));
  return out;
}

// Builds, for each pattern character, a bit mask of the positions where it stands, words_ words
// long. Characters below 256 index ascii_ directly; the others go through a small hash table.
// words_ is one more than needed when the length is a multiple of 64, so it serves as the stride
// between masks, while the distance loops work out their own word count.
PatternMasks::PatternMasks(const Chars& pattern)
    : length_(pattern.size()), words_(pattern.size() / 64 + 1), ascii_(256 * words_, 0), zero_(words_, 0) {
  std::size_t others = 0;
  for (char32_t c : pattern) others += c >= 256;
  // cap ends as a power of two at least twice the number of other characters: 3 of them give 8
  // slots. The table thus keeps free slots, which ends every probe, and the "& (size - 1)" wrap
  // works.
  std::size_t cap = 1;
  while (cap < others * 2) cap <<= 1;
  keys_.assign(others ? cap : 0, 0);
  other_.assign(keys_.size() * words_, 0);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char32_t c = pattern[i];
    // Position 70 is bit 6 of word 1.
    Word bit = Word{1} << (i & 63);
    if (c < 256) {
      ascii_[c * words_ + i / 64] |= bit;
      continue;
    }
    // Linear probing with 0 as the free mark, which cannot clash with a key because keys here are
    // 256 or more. masks() must use the same hash and the same steps, or it misses stored
    // characters.
    std::size_t slot = (c * 2654435761u) & (keys_.size() - 1);
    while (keys_[slot] != 0 && keys_[slot] != c) slot = (slot + 1) & (keys_.size() - 1);
    keys_[slot] = c;
    other_[slot * words_ + i / 64] |= bit;
  }
}

// Gives words_ words owned by this object. A character that is not in the pattern gets the
// all-zero mask, so callers need no null check.
const Word* PatternMasks::masks(char32_t c) const {
  if (c < 256) return &ascii_[c * words_];
  if (keys_.empty()) return zero_.data();
  std::size_t slot = (c * 2654435761u) & (keys_.size() - 1);
  while (keys_[slot] != 0) {
    if (keys_[slot] == c) return &other_[slot * words_];
    slot = (slot + 1) & (keys_.size() - 1);
  }
  return zero_.data();
}

// Goes through the edit table one text character (column) at a time, keeping only the differences
// between neighbouring cells as bits: vp marks rows one higher than the row above, vn rows one
// lower. score follows the bottom row. Pattern "ab" against "b": score starts at 2, the match in
// row 2 sets the last bit of hn, and the result is 1.
std::uint64_t PatternMasks::levenshtein(const Chars& text) const {
  const std::size_t m = length_;
  if (m == 0) return text.size();
  if (text.empty()) return m;
  const Word last = Word{1} << ((m - 1) & 63);
  if (m <= 64) {
    // The first column is 0, 1, 2 and so on, so every vertical difference starts as +1. A shift by
    // 64 would be undefined, hence the separate case for a full word.
    Word vp = m == 64 ? ~Word{0} : (Word{1} << m) - 1, vn = 0;
    std::uint64_t score = m;
    for (char32_t c : text) {
      Word eq = masks(c)[0];
      // d0 marks the rows whose cell equals its upper-left neighbour. The addition carries a match
      // upward through a run of vp bits, which settles all rows of the word at once.
      Word d0 = (((eq & vp) + vp) ^ vp) | eq | vn;
      Word hp = vn | ~(d0 | vp), hn = d0 & vp;
      // hp and hn are the horizontal differences, +1 and -1. They must be tested before the shift
      // below, while bit m - 1 still stands for the bottom row.
      if (hp & last) ++score;
      else if (hn & last) --score;
      hp = (hp << 1) | 1;
      hn <<= 1;
      vp = hn | ~(d0 | hp);
      vn = hp & d0;
    }
    return score;
  }
  // Blocks of 64 rows; each hands its bottom row's horizontal delta to the next as carry bits.
  const std::size_t words = (m + 63) / 64;
  struct Block {
    Word vp, vn;
  };
  // Bits above the pattern in the last block also start as ones. Carries and shifts only move
  // upward, so those bits never reach the row that last tests.
  std::vector<Block> v(words, {~Word{0}, 0});
  Block* blocks = v.data();
  std::uint64_t score = m;
  for (char32_t c : text) {
    const Word* eqs = masks(c);
    Word hp_carry = 1, hn_carry = 0;  // row 0 grows by one per column
    for (std::size_t w = 0; w < words; ++w) {
      // A -1 coming in from the previous block acts like a match in this block's first row.
      Word x = eqs[w] | hn_carry, p = blocks[w].vp, mv = blocks[w].vn;
      Word d0 = (((x & p) + p) ^ p) | x | mv;
      Word hp = mv | ~(d0 | p), hn = d0 & p;
      // The bits that leave the block: its top row, or the pattern's last row in the last block.
      Word high = w + 1 == words ? last : Word{1} << 63;
      // The outgoing bits are read before the shift drops them, and kept apart because the
      // incoming carries are still needed for it.
      Word hp_out = (hp & high) != 0, hn_out = (hn & high) != 0;
      hp = (hp << 1) | hp_carry;
      hn = (hn << 1) | hn_carry;
      hp_carry = hp_out;
      hn_carry = hn_out;
      blocks[w].vp = hn | ~(d0 | hp);
      blocks[w].vn = hp & d0;
    }
    // After the last block the carries hold the bottom row's change for this column.
    score += hp_carry;
    score -= hn_carry;
  }
  return score;
}

// Like levenshtein(), but swapping two adjacent characters also counts as one edit: "ab" against
// "ba" is 1, not 2.
std::uint64_t PatternMasks::osa(const Chars& text) const {
  const std::size_t m = length_;
  if (m == 0) return text.size();
  if (text.empty()) return m;
  const Word last = Word{1} << ((m - 1) & 63);
  // Hyyro 2003 with the transposition vector; each block also needs its lower neighbour's
  // previous D0 and current match mask for the bit that the shift carries in.
  struct Column {
    Word vp, vn, d0, pm;
  };
  const std::size_t words = (m + 63) / 64;
  // Entry 0 stays as set here, and block w lives at w + 1. Its zero pm lets the first block read a
  // lower neighbour that shifts nothing in. The zero pm of the starting column also rules out a
  // swap at the first text character.
  std::vector<Column> old_cols(words + 1, {~Word{0}, 0, 0, 0}), new_cols(words + 1, {~Word{0}, 0, 0, 0});
  std::uint64_t score = m;
  for (char32_t c : text) {
    const Word* eqs = masks(c);
    Word hp_carry = 1, hn_carry = 0;
    for (std::size_t w = 0; w < words; ++w) {
      const Column& o = old_cols[w + 1];
      Word pm = eqs[w];
      // A row's bit is set when its pattern character equals the previous text character, the one
      // before it equals the current text character, and the previous column's d0 is clear there.
      // For "ab" against "ba", the second column gives pm = 01, the old pm = 10, so tr = 10.
      Word tr = ((((~o.d0) & pm) << 1) | (((~old_cols[w].d0) & new_cols[w].pm) >> 63)) & o.pm;
      Word x = pm | hn_carry;
      Word d0 = (((x & o.vp) + o.vp) ^ o.vp) | x | o.vn | tr;
      Word hp = o.vn | ~(d0 | o.vp), hn = d0 & o.vp;
      Word hp_in = hp_carry, hn_in = hn_carry;
      Word high = w + 1 == words ? last : Word{1} << 63;
      hp_carry = (hp & high) != 0;
      hn_carry = (hn & high) != 0;
      hp = (hp << 1) | hp_in;
      hn = (hn << 1) | hn_in;
      // Stored before the next block runs, since that block reads this pm for its carried-in bit.
      new_cols[w + 1] = {hn | ~(d0 | hp), hp & d0, d0, pm};
    }
    score += hp_carry;
    score -= hn_carry;
    std::swap(old_cols, new_cols);
  }
  return score;
}

namespace {

// Single-word Levenshtein with each match mask found by scanning the pattern: for small pairs
// this beats building the mask table.
std::uint64_t levenshtein_small(const Chars& pat, const Chars& txt) {
  // The pattern must hold 1 to 64 characters; levenshtein_distance sees to that before the call.
  const std::size_t m = pat.size();
  const Word last = Word{1} << (m - 1);
  // An ASCII pattern gets a 128-entry table on the stack; others are scanned per character.
  bool ascii = true;
  for (char32_t c : pat) ascii &= c < 128;
  Word table[128];
  if (ascii) {
    std::fill(std::begin(table), std::end(table), Word{0});
    for (std::size_t i = 0; i < m; ++i) table[pat[i]] |= Word{1} << i;
  }
  Word vp = ~Word{0}, vn = 0;
  std::uint64_t score = m;
  for (char32_t c : txt) {
    Word eq = 0;
    if (ascii) {
      // Text characters of 128 and up lie outside the table and cannot match an ASCII pattern.
      eq = c < 128 ? table[c] : 0;
    } else {
      for (std::size_t i = 0; i < m; ++i) eq |= Word{pat[i] == c} << i;
    }
    Word d0 = (((eq & vp) + vp) ^ vp) | eq | vn;
    Word hp = vn | ~(d0 | vp), hn = d0 & vp;
    if (hp & last) ++score;
    else if (hn & last) --score;
    hp = (hp << 1) | 1;
    hn <<= 1;
    vp = hn | ~(d0 | hp);
    vn = hp & d0;
  }
  return score;
}

}  // namespace

// The distance is the same in both directions, so the arguments may trade places.
std::uint64_t levenshtein_distance(const Chars& a, const Chars& b) {
  if (a.empty()) return b.size();
  if (b.empty()) return a.size();
  const Chars& pat = a.size() <= b.size() ? a : b;
  const Chars& txt = a.size() <= b.size() ? b : a;
  // 20 characters against 200 make 4000 and take the small path; 21 against 200 make 4200 and
  // build the mask table.
  if (pat.size() <= 64 && pat.size() * txt.size() <= 4096) return levenshtein_small(pat, txt);
  // The shorter string as the pattern: fewer words per step.
  return a.size() <= b.size() ? PatternMasks(a).levenshtein(b) : PatternMasks(b).levenshtein(a);
}

std::uint64_t osa_distance(const Chars& a, const Chars& b) {
  if (a.empty()) return b.size();
  if (b.empty()) return a.size();
  return a.size() <= b.size() ? PatternMasks(a).osa(b) : PatternMasks(b).osa(a);
}

// Fills the full table cell by cell with two rows: prev[j] is the distance between the first i - 1
// characters of a and the first j of b.
std::uint64_t levenshtein_plain(const Chars& a, const Chars& b) {
  if (a.empty()) return b.size();
  if (b.empty()) return a.size();
  std::vector<std::uint64_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    // The finished row becomes prev, which is why the result is read from there.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::uint64_t osa_plain(const Chars& a, const Chars& b) {
  const std::size_t m = a.size(), n = b.size();
  if (m == 0) return n;
  if (n == 0) return m;
  // Three rows suffice: the transposition step reads two rows back.
  std::vector<std::uint64_t> r2(n + 1), r1(n + 1), r0(n + 1);
  for (std::size_t j = 0; j <= n; ++j) r1[j] = j;
  for (std::size_t i = 1; i <= m; ++i) {
    r0[0] = i;
    for (std::size_t j = 1; j <= n; ++j) {
      std::uint64_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      std::uint64_t v = std::min({r1[j] + 1, r0[j - 1] + 1, r1[j - 1] + cost});
      // The swap step for "ab" against "ba" at i = j = 2 takes r2[0] + 1 = 1. cost is 0 here only
      // when both characters are the same, where nothing needs swapping.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) v = std::min(v, r2[j - 2] + cost);
      r0[j] = v;
    }
    // The two swaps rotate the rows: r1 becomes r2, r0 becomes r1, and the oldest buffer is reused
    // for the next row.
    std::swap(r2, r1);
    std::swap(r1, r0);
  }
  return r1[n];
}

double jaro_winkler_similarity(const Chars& a, const Chars& b, double prefix_weight) {
  const std::size_t l1 = a.size(), l2 = b.size();
  double jaro;
  if (l1 == 0 && l2 == 0) {
    jaro = 1.0;
  } else if (l1 == 0 || l2 == 0) {
    jaro = 0.0;
  } else {
    std::size_t half = std::max(l1, l2) / 2;
    // A longest length of 1 gives half = 0, where subtracting 1 would wrap around.
    std::size_t w = half == 0 ? 0 : half - 1;
    std::size_t m = 0, f = 0;
    if (l1 <= 64 && l2 <= 64) {
      // Matched flags as bit masks: no buffers for the common short strings.
      Word fa = 0, fb = 0;
      for (std::size_t j = 0; j < l1; ++j) {
        std::size_t lo = j > w ? j - w : 0, hi = std::min(l2, j + w + 1);
        for (std::size_t k = lo; k < hi; ++k) {
          // Each character of a takes the first free equal character in its window, so the order
          // of both loops affects the result.
          if (!((fb >> k) & 1) && b[k] == a[j]) {
            fa |= Word{1} << j;
            fb |= Word{1} << k;
            ++m;
            break;
          }
        }
      }
      // Both masks hold m bits. Clearing the lowest bit of each in step pairs the k-th match of a
      // with the k-th match of b.
      for (; fa; fa &= fa - 1, fb &= fb - 1) f += a[std::countr_zero(fa)] != b[std::countr_zero(fb)];
    } else {
      std::vector<std::uint8_t> ma(l1, 0), mb(l2, 0);
      for (std::size_t j = 0; j < l1; ++j) {
        std::size_t lo = j > w ? j - w : 0, hi = std::min(l2, j + w + 1);
        for (std::size_t k = lo; k < hi; ++k) {
          if (!mb[k] && b[k] == a[j]) {
            ma[j] = mb[k] = 1;
            ++m;
            break;
          }
        }
      }
      // ma and mb carry equally many flags, so the inner search finds a partner for each flagged
      // j.
      for (std::size_t j = 0, k = 0; j < l1; ++j) {
        if (!ma[j]) continue;
        while (!mb[k]) ++k;
        if (a[j] != b[k]) ++f;
        ++k;
      }
    }
    if (m == 0) {
      jaro = 0.0;
    } else {
      double md = static_cast<double>(m);
      jaro = ((md - 0.5 * static_cast<double>(f)) / md + (md / static_cast<double>(l2) + md / static_cast<double>(l1))) / 3.0;
    }
  }
  // At most four leading characters count towards the bonus.
  std::size_t l = 0;
  while (l < 4 && l < l1 && l < l2 && a[l] == b[l]) ++l;
  // Below 0.25 the weight is used as given (negative too); above it, and NaN, act as 0.25.
  double p = prefix_weight < 0.25 ? prefix_weight : 0.25;
  return (1.0 - jaro) * (p * static_cast<double>(l)) + jaro;
}

// Numbers the query's distinct characters in order of first appearance and records that number for
// each position, so similarity() needs one mask per distinct character. With at most 64 characters
// the numbers fit the small integer types.
JaroQuery::JaroQuery(const Chars& query) : q_(query), ascii_(128, -1) {
  if (query.size() > 64) return;  // similarity() then takes the general path
  for (char32_t c : query) {
    int idx = index(c);
    if (idx < 0) {
      idx = static_cast<int>(distinct_++);
      if (c < 128) {
        ascii_[c] = static_cast<std::int8_t>(idx);
      } else {
        others_.push_back(c);
        other_index_.push_back(static_cast<std::uint8_t>(idx));
      }
    }
    pos_index_.push_back(static_cast<std::uint8_t>(idx));
  }
}

int JaroQuery::index(char32_t c) const {
  if (c < 128) return ascii_[c];
  for (std::size_t k = 0; k < others_.size(); ++k)
    if (others_[k] == c) return other_index_[k];
  return -1;
}

// Must give the same score as jaro_winkler_similarity, which takes over for empty or longer
// strings. Here the scan for a partner becomes a few bit operations on the item's position masks.
double JaroQuery::similarity(const Chars& item, double prefix_weight) const {
  const Chars& a = q_;
  const std::size_t l1 = a.size(), l2 = item.size();
  if (l1 == 0 || l2 == 0 || l1 > 64 || l2 > 64) return jaro_winkler_similarity(a, item, prefix_weight);
  // Masks of the item's positions per query character; only the query's characters matter.
  Word masks[64];
  for (std::size_t k = 0; k < distinct_; ++k) masks[k] = 0;
  for (std::size_t k = 0; k < l2; ++k) {
    int idx = index(item[k]);
    if (idx >= 0) masks[idx] |= Word{1} << k;
  }
  std::size_t half = std::max(l1, l2) / 2;
  std::size_t w = half == 0 ? 0 : half - 1;
  Word fa = 0, fb = 0;
  std::size_t m = 0, f = 0;
  for (std::size_t j = 0; j < l1; ++j) {
    std::size_t lo = j > w ? j - w : 0, hi = std::min(l2, j + w + 1);
    // With a query much longer than the item, the window can lie past the item's end: lengths 10
    // and 3 give w = 4, and j = 8 gives lo = 4, hi = 3. The subtraction below would then wrap.
    if (lo >= hi) continue;
    // lo = 2 and hi = 5 give 0b11100.
    Word window = (hi - lo == 64 ? ~Word{0} : ((Word{1} << (hi - lo)) - 1)) << lo;
    // The first unmatched equal character inside the window, as the scan would find it.
    Word cand = masks[pos_index_[j]] & ~fb & window;
    if (!cand) continue;
    // Takes only the lowest candidate bit, the first free match.
    fb |= cand & (~cand + 1);
    fa |= Word{1} << j;
    ++m;
  }
  double jaro;
  if (m == 0) {
    jaro = 0.0;
  } else {
    for (Word x = fa, y = fb; x; x &= x - 1, y &= y - 1) f += a[std::countr_zero(x)] != item[std::countr_zero(y)];
    double md = static_cast<double>(m);
    jaro = ((md - 0.5 * static_cast<double>(f)) / md + (md / static_cast<double>(l2) + md / static_cast<double>(l1))) / 3.0;
  }
  std::size_t l = 0;
  while (l < 4 && l < l1 && l < l2 && a[l] == item[l]) ++l;
  double p = prefix_weight < 0.25 ? prefix_weight : 0.25;
  return (1.0 - jaro) * (p * static_cast<double>(l)) + jaro;
}

// The lowered copy must be made before text is moved away.
FuzzyItem make_fuzzy_item(std::string text) {
  Chars lowered = collect_chars(to_lower_full(text));
  return FuzzyItem{std::move(text), std::move(lowered)};
}

std::vector<FuzzyMatch> rank_candidates(const std::vector<FuzzyItem>& items, std::string_view query,
                                        FuzzyMetric metric, double threshold, double prefix_weight) {
  std::vector<FuzzyMatch> out;
  if (items.empty()) return out;
  const Chars q = collect_chars(to_lower_full(query));
  std::optional<PatternMasks> masks;
  std::optional<JaroQuery> jaro;
  // An empty query gets no masks; its distance to an item is then the item's length, so a
  // non-empty item scores 0.
  if (metric == FuzzyMetric::levenshtein && !q.empty()) masks.emplace(q);
  if (metric == FuzzyMetric::jaro_winkler) jaro.emplace(q);
  for (std::size_t k = 0; k < items.size(); ++k) {
    const Chars& item = items[k].lowered;
    // The amount passed grows with the item's length times the query's blocks of 64 characters.
    interrupt_point(1 + item.size() * (q.size() / 64 + 1));
    double score;
    if (metric == FuzzyMetric::jaro_winkler) {
      score = jaro->similarity(item, prefix_weight);
    } else {
      // Distance is scaled by the longer lowered length: "kitten" against "sitting" is 3 edits
      // over 7, so 1 - 3/7 = 0.571.
      std::size_t longest = std::max(q.size(), item.size());
      if (longest == 0) {
        score = 1.0;
      } else {
        std::uint64_t d = masks ? masks->levenshtein(item) : item.size();
        score = 1.0 - static_cast<double>(d) / static_cast<double>(longest);
      }
    }
    // k keeps the item's place in the input; the stable sort leaves equal scores in that order.
    if (score >= threshold) out.push_back({items[k].text, score, k});
  }
  // Kept scores are never NaN (a NaN fails the threshold test), so the order is strict.
  std::stable_sort(out.begin(), out.end(), [](const FuzzyMatch& x, const FuzzyMatch& y) { return x.score > y.score; });
  return out;
}

}  // namespace vorka::text
