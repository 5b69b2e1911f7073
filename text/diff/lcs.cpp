// text/diff/lcs.cpp: bit-parallel LCS rows with checkpoints, walked back by the table's tie rule.
#include "text/diff/lcs.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/interrupt.hpp"
#include "text/diff/edit_walk.hpp"

namespace vorka::text {

namespace {

using Word = std::uint64_t;

// One row of the inner table: bit j is 0 when T[i][j + 1] - T[i][j] is 1 (Hyyro's V vector),
// so T[i][j] is the number of zero bits below j.
struct Rows {
  std::size_t words;                 // per row
  std::vector<Word> data;            // rows back to back
  Word* row(std::size_t r) { return data.data() + r * words; }
};

class Matcher {
 public:
  // Positions in b (inner range) per id, in compressed rows.
  Matcher(const std::uint32_t* b, std::size_t n, std::uint32_t max_id) : start_(max_id + 2, 0), pos_(n) {
    for (std::size_t j = 0; j < n; ++j) ++start_[b[j] + 1];
    for (std::size_t k = 1; k < start_.size(); ++k) start_[k] += start_[k - 1];
    std::vector<std::uint32_t> fill(start_.begin(), start_.end() - 1);
    for (std::size_t j = 0; j < n; ++j) pos_[fill[b[j]]++] = static_cast<std::uint32_t>(j);
    // Items that occur often (white space among words, blank lines) get a ready mask: a row of
    // theirs then costs one pass over the words rather than one step per match. Bounded to 32 MB.
    const std::size_t words = n / 64 + 1, budget = (std::size_t{32} << 20) / sizeof(Word);
    dense_at_.assign(max_id + 1, UINT32_MAX);
    for (std::uint32_t id = 0; id <= max_id; ++id) {
      std::size_t count = start_[id + 1] - start_[id];
      if (count < 64 || dense_.size() + words > budget) continue;
      dense_at_[id] = static_cast<std::uint32_t>(dense_.size() / words);
      dense_.resize(dense_.size() + words, 0);
      Word* mask = dense_.data() + dense_.size() - words;
      for (std::uint32_t k = start_[id]; k < start_[id + 1]; ++k) mask[pos_[k] >> 6] |= Word{1} << (pos_[k] & 63);
    }
    words_ = words;
  }
  // The ready mask of an often-seen id, or nullptr.
  const Word* dense(std::uint32_t id) const {
    if (id >= dense_at_.size() || dense_at_[id] == UINT32_MAX) return nullptr;
    return dense_.data() + std::size_t{dense_at_[id]} * words_;
  }
  // Positions (ascending) in b of the items with this id.
  std::pair<const std::uint32_t*, const std::uint32_t*> positions(std::uint32_t id) const {
    if (id + 1 >= start_.size()) return {nullptr, nullptr};
    return {pos_.data() + start_[id], pos_.data() + start_[id + 1]};
  }
  // next = row after prev for an old item with this id; scratch is all zero on entry and exit.
  void advance(const Word* prev, Word* next, std::uint32_t id, std::vector<Word>& scratch) const {
    std::size_t words = scratch.size();
    std::uint32_t lo = id + 1 < start_.size() ? start_[id] : 0, hi = id + 1 < start_.size() ? start_[id + 1] : 0;
    for (std::uint32_t k = lo; k < hi; ++k) scratch[pos_[k] >> 6] |= Word{1} << (pos_[k] & 63);
    Word carry = 0;
    for (std::size_t w = 0; w < words; ++w) {
      Word v = prev[w], u = v & scratch[w];
      Word sum = v + u;
      Word c1 = sum < v;
      Word sum2 = sum + carry;
      Word c2 = sum2 < sum;
      next[w] = sum2 | (v & ~scratch[w]);
      carry = c1 | c2;
    }
    for (std::uint32_t k = lo; k < hi; ++k) scratch[pos_[k] >> 6] = 0;
  }

 private:
  std::vector<std::uint32_t> start_, pos_, dense_at_;
  std::vector<Word> dense_;
  std::size_t words_ = 0;
};

std::uint64_t zeros_below(const Word* row, std::size_t j) {
  std::uint64_t ones = 0;
  std::size_t full = j >> 6;
  for (std::size_t w = 0; w < full; ++w) ones += std::popcount(row[w]);
  if (j & 63) ones += std::popcount(row[full] & ((Word{1} << (j & 63)) - 1));
  return j - ones;
}

inline bool zero_at(const Word* row, std::size_t j) { return !((row[j >> 6] >> (j & 63)) & 1); }

std::size_t checkpoint_block(std::size_t rows) {
  return std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(std::sqrt(double(rows)))));
}

// Zero bits of word w of a row below column j.
inline std::uint64_t zeros_in(Word x, std::size_t w, std::size_t j) {
  std::size_t lo = w * 64;
  if (lo >= j) return 0;
  std::size_t bits = std::min<std::size_t>(64, j - lo);
  Word mask = bits == 64 ? ~Word{0} : (Word{1} << bits) - 1;
  return bits - std::popcount(x & mask);
}

struct Change {
  std::uint32_t word;
  Word old;
};

// Most rows change only the words holding their matches and the word where a carry stops, so
// each row is computed sparsely and logged as the words it changed; the walk back then undoes
// rows one at a time. False (nothing emitted) when the log would pass max_log entries.
bool sparse_walk(const std::uint32_t* a, const std::uint32_t* b, std::size_t p, std::size_t mi, std::size_t ni,
                 const Matcher& match, std::size_t max_log, std::vector<Step>& out, std::size_t& ii_out,
                 std::size_t& jj_out) {
  const std::size_t words = ni / 64 + 1;
  std::vector<Word> v(words, ~Word{0});
  std::vector<Word> full(words / 64 + 1, 0);  // bit w: v[w] is all ones
  for (std::size_t w = 0; w < words; ++w) full[w >> 6] |= Word{1} << (w & 63);
  auto next_not_full = [&](std::size_t from) {
    std::size_t q = from >> 6;
    if (q >= full.size()) return words;
    Word x = ~full[q] & (~Word{0} << (from & 63));
    while (!x) {
      if (++q >= full.size()) return words;
      x = ~full[q];
    }
    return std::min(words, q * 64 + static_cast<std::size_t>(std::countr_zero(x)));
  };
  std::vector<Change> log;
  std::vector<std::size_t> row_end(mi + 1, 0);
  for (std::size_t r = 1; r <= mi; ++r) {
    auto [pb, pe] = match.positions(a[p + r - 1]);
    const Word* dm = match.dense(a[p + r - 1]);
    const std::uint32_t* k = pb;
    Word carry = 0;
    std::size_t w = k != pe ? (*k >> 6) : words;
    interrupt_point();
    while (w < words) {
      interrupt_point();
      Word mw = 0;
      if (dm) {
        mw = dm[w];
      } else {
        while (k != pe && (*k >> 6) == w) mw |= Word{1} << (*k++ & 63);
      }
      Word vw = v[w];
      unsigned __int128 sum = static_cast<unsigned __int128>(vw) + (vw & mw) + carry;
      Word nw = static_cast<Word>(sum) | (vw & ~mw);
      carry = static_cast<Word>(sum >> 64);
      if (nw != vw) {
        log.push_back({static_cast<std::uint32_t>(w), vw});
        v[w] = nw;
        if (nw == ~Word{0}) full[w >> 6] |= Word{1} << (w & 63);
        else full[w >> 6] &= ~(Word{1} << (w & 63));
      }
      std::size_t next_match = dm ? w + 1 : k != pe ? (*k >> 6) : words;
      // A carry passes all-ones words without matches and leaves them as they are.
      w = carry ? std::min(next_not_full(w + 1), next_match) : next_match;
    }
    row_end[r] = log.size();
    if (log.size() > max_log) return false;
  }

  // Walk back: cur holds row ii, prev row ii - 1.
  std::vector<Word>& cur = v;
  std::vector<Word> prev(cur);
  std::size_t ii = mi, jj = ni;
  auto row_log = [&](std::size_t r) { return std::pair{log.begin() + static_cast<std::ptrdiff_t>(row_end[r - 1]),
                                                       log.begin() + static_cast<std::ptrdiff_t>(row_end[r])}; };
  for (auto [it, e] = row_log(ii); it != e; ++it) prev[it->word] = it->old;
  std::uint64_t zc_cur = zeros_below(cur.data(), jj), zc_prev = zeros_below(prev.data(), jj);
  while (ii > 0 && jj > 0) {
    if (a[p + ii - 1] == b[p + jj - 1]) {
      out.push_back({StepKind::equal, static_cast<std::uint32_t>(p + ii - 1)});
      zc_cur = zc_prev - (zero_at(prev.data(), jj - 1) ? 1 : 0);
      --ii, --jj;
    } else {
      std::uint64_t left = zc_cur - (zero_at(cur.data(), jj - 1) ? 1 : 0);
      if (zc_prev >= left) {
        out.push_back({StepKind::del, static_cast<std::uint32_t>(p + ii - 1)});
        zc_cur = zc_prev;
        --ii;
      } else {
        out.push_back({StepKind::insert, static_cast<std::uint32_t>(p + jj - 1)});
        zc_prev -= zero_at(prev.data(), jj - 1) ? 1 : 0;
        zc_cur = left;
        --jj;
        continue;
      }
    }
    // Row ii + 1 became row ii: undo it on cur; then undo row ii on prev, counting the change.
    for (auto [it, e] = row_log(ii + 1); it != e; ++it) cur[it->word] = it->old;
    if (ii == 0) break;
    zc_prev = zc_cur;
    for (auto [it, e] = row_log(ii); it != e; ++it) {
      zc_prev += zeros_in(it->old, it->word, jj);
      zc_prev -= zeros_in(prev[it->word], it->word, jj);
      prev[it->word] = it->old;
    }
  }
  ii_out = ii;
  jj_out = jj;
  return true;
}

// The general case: every row computed in full; every K-th row kept, the rows between recomputed
// block by block during the walk back. Memory: (mi / K + K + 2) rows of ni / 64 + 1 words.
void checkpoint_walk(const std::uint32_t* a, const std::uint32_t* b, std::size_t p, std::size_t mi, std::size_t ni,
                     const Matcher& match, std::vector<Step>& out, std::size_t& ii_out, std::size_t& jj_out) {
  const std::size_t words = ni / 64 + 1;
  const std::size_t block = checkpoint_block(mi);
  const std::size_t checkpoints = mi / block + 1;
  std::vector<Word> scratch(words, 0), cur(words, ~Word{0}), next(words);
  Rows saved{words, std::vector<Word>(checkpoints * words)};
  std::copy(cur.begin(), cur.end(), saved.row(0));
  for (std::size_t r = 1; r <= mi; ++r) {
    interrupt_point(words);
    match.advance(cur.data(), next.data(), a[p + r - 1], scratch);
    cur.swap(next);
    if (r % block == 0) std::copy(cur.begin(), cur.end(), saved.row(r / block));
  }

  // Walk back inside the inner table; rows of the current block are recomputed from its checkpoint.
  Rows blk{words, std::vector<Word>((block + 1) * words)};
  std::size_t blk_first = SIZE_MAX;  // inner row held in blk.row(0)
  auto load_block = [&](std::size_t r) {  // makes rows r - 1 and r available
    std::size_t c = (r - 1) / block;
    blk_first = c * block;
    std::copy(saved.row(c), saved.row(c) + words, blk.row(0));
    std::size_t last = std::min(mi, blk_first + block);
    for (std::size_t q = blk_first + 1; q <= last; ++q, interrupt_point(words))
      match.advance(blk.row(q - 1 - blk_first), blk.row(q - blk_first), a[p + q - 1], scratch);
  };
  auto row = [&](std::size_t r) { return blk.row(r - blk_first); };

  std::size_t ii = mi, jj = ni;
  load_block(ii);
  std::uint64_t zc_cur = zeros_below(row(ii), jj), zc_prev = zeros_below(row(ii - 1), jj);
  while (ii > 0 && jj > 0) {
    if (a[p + ii - 1] == b[p + jj - 1]) {
      out.push_back({StepKind::equal, static_cast<std::uint32_t>(p + ii - 1)});
      zc_cur = zc_prev - (zero_at(row(ii - 1), jj - 1) ? 1 : 0);
      --ii, --jj;
    } else {
      std::uint64_t left = zc_cur - (zero_at(row(ii), jj - 1) ? 1 : 0);
      if (zc_prev >= left) {
        out.push_back({StepKind::del, static_cast<std::uint32_t>(p + ii - 1)});
        zc_cur = zc_prev;
        --ii;
      } else {
        out.push_back({StepKind::insert, static_cast<std::uint32_t>(p + jj - 1)});
        zc_prev -= zero_at(row(ii - 1), jj - 1) ? 1 : 0;
        zc_cur = left;
        --jj;
        continue;
      }
    }
    if (ii == 0 || jj == 0) break;
    if (ii - 1 < blk_first) load_block(ii);
    zc_prev = zeros_below(row(ii - 1), jj);
  }
  ii_out = ii;
  jj_out = jj;
}

struct EngineCosts {
  std::uint64_t rows;       // about what the rows cost
  double least_edits;       // what the edits engine costs at least
};

// The sparse pass goes over each matching pair (capped by the dense passes' words per row) and
// every item once. The distance is at least mi + ni - 2U, with U = sum over ids of the smaller
// count on either side, and the search visits about min(d, mi) + min(d, ni) halved diagonals on
// each level d below it. Small inputs get a floor: the edits engine then costs little anyway.
EngineCosts engine_costs(const std::uint32_t* a, std::size_t mi, const std::uint32_t* b, std::size_t ni) {
  constexpr std::uint64_t floor = std::uint64_t{1} << 22;
  std::uint32_t max_id = 0;
  for (std::size_t k = 0; k < ni; ++k) max_id = std::max(max_id, b[k]);
  std::vector<std::uint32_t> count(std::size_t{max_id} + 1, 0);
  for (std::size_t k = 0; k < ni; ++k) ++count[b[k]];
  std::vector<std::uint32_t> left = count;  // items of b not yet paired with one of a
  std::uint64_t pairs = 0, common = 0;
  for (std::size_t k = 0; k < mi; ++k) {
    if (a[k] > max_id) continue;
    pairs += count[a[k]];
    if (left[a[k]] > 0) --left[a[k]], ++common;
  }
  const std::uint64_t dense = static_cast<std::uint64_t>(mi) * (ni / 64 + 1);
  const double least_distance = static_cast<double>(mi + ni - 2 * common);
  auto below = [&](double c) {  // sum of min(d, c) for d < least_distance
    double d = least_distance;
    return d <= c ? d * (d - 1) / 2 : c * (c - 1) / 2 + c * (d - c);
  };
  return {std::max(floor, std::min(pairs, dense) + mi + ni),
          (below(static_cast<double>(mi)) + below(static_cast<double>(ni))) / 2};
}

}  // namespace

std::vector<Step> lcs_script(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                             std::size_t max_log, LcsEngine engine) {
  const std::size_t m = a.size(), n = b.size();
  if (m >= UINT32_MAX || n >= UINT32_MAX) throw TableTooLarge(m, n);
  std::size_t s = 0;
  while (s < m && s < n && a[m - 1 - s] == b[n - 1 - s]) ++s;
  std::size_t p = 0;
  while (p + s < m && p + s < n && a[p] == b[p]) ++p;
  const std::size_t mi = m - s - p, ni = n - s - p;  // inner table: (mi + 1) x (ni + 1)

  std::vector<Step> out;
  out.reserve(m + n - std::min(m, n) + std::min(m, n));
  for (std::size_t k = 0; k < s; ++k) out.push_back({StepKind::equal, static_cast<std::uint32_t>(m - 1 - k)});

  std::size_t i = m - s, j = n - s;
  if (mi > 0 && ni > 0) {
    const std::size_t words = ni / 64 + 1, block = checkpoint_block(mi);
    const std::uint64_t bytes = (std::uint64_t(mi / block + 1) + block + 2) * words * sizeof(Word);
    const bool rows_fit = static_cast<std::uint64_t>(mi) * ni <= max_table_cells && bytes <= max_table_bytes;
    const EngineCosts costs = engine_costs(a.data() + p, mi, b.data() + p, ni);
    const std::uint64_t edit_budget = engine == LcsEngine::edits || !rows_fit ? max_edit_work : costs.rows;
    const bool try_edits = engine != LcsEngine::rows && costs.least_edits <= static_cast<double>(edit_budget);
    std::size_t ii = 0, jj = 0;
    if (!try_edits || !edit_walk(a.data() + p, mi, b.data() + p, ni, p, edit_budget, out, ii, jj)) {
      if (!rows_fit) throw TableTooLarge(m, n);
      std::uint32_t max_id = 0;
      for (std::size_t k = 0; k < ni; ++k) max_id = std::max(max_id, b[p + k]);
      Matcher match(b.data() + p, ni, max_id);
      const std::size_t mark = out.size();
      if (!sparse_walk(a.data(), b.data(), p, mi, ni, match, max_log, out, ii, jj)) {
        out.resize(mark);
        checkpoint_walk(a.data(), b.data(), p, mi, ni, match, out, ii, jj);
      }
    }
    i = p + ii;
    j = p + jj;
  }
  // The prefix region and the borders, where T[i][j] = min(i, j).
  while (i > 0 && j > 0) {
    if (a[i - 1] == b[j - 1]) {
      out.push_back({StepKind::equal, static_cast<std::uint32_t>(i - 1)});
      --i, --j;
    } else if (std::min(i - 1, j) >= std::min(i, j - 1)) {
      out.push_back({StepKind::del, static_cast<std::uint32_t>(i - 1)});
      --i;
    } else {
      out.push_back({StepKind::insert, static_cast<std::uint32_t>(j - 1)});
      --j;
    }
  }
  while (i > 0) out.push_back({StepKind::del, static_cast<std::uint32_t>(--i)});
  while (j > 0) out.push_back({StepKind::insert, static_cast<std::uint32_t>(--j)});
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<Step> lcs_script_plain(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  const std::size_t m = a.size(), n = b.size();
  std::vector<std::vector<std::uint64_t>> t(m + 1, std::vector<std::uint64_t>(n + 1, 0));
  for (std::size_t i = 1; i <= m; ++i)
    for (std::size_t j = 1; j <= n; ++j)
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
  std::vector<Step> out;
  std::size_t i = m, j = n;
  while (i > 0 && j > 0) {
    if (a[i - 1] == b[j - 1]) {
      out.push_back({StepKind::equal, static_cast<std::uint32_t>(i - 1)});
      --i, --j;
    } else if (t[i - 1][j] >= t[i][j - 1]) {
      out.push_back({StepKind::del, static_cast<std::uint32_t>(i - 1)});
      --i;
    } else {
      out.push_back({StepKind::insert, static_cast<std::uint32_t>(j - 1)});
      --j;
    }
  }
  while (i > 0) out.push_back({StepKind::del, static_cast<std::uint32_t>(--i)});
  while (j > 0) out.push_back({StepKind::insert, static_cast<std::uint32_t>(--j)});
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace vorka::text
