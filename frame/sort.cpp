// frame/sort.cpp: radix sorts for one-kind keys (numbers read from typed columns; texts by the
// rank of their dictionary entries or distinct values), merge sort for the rest.
#include "frame/sort.hpp"

#include "core/interrupt.hpp"
#include "core/parallel_for.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <numeric>
#include <string_view>
#include <utility>

namespace vorka::frame {

namespace {

// Rows cut into fixed blocks for the parallel passes. Every pass below gives the same bits
// whatever the cut (a stable sort has one result), so the cut only has to be worth the hand-off.
class Blocks {
 public:
  // At most per_thread blocks for each kernel thread.
  explicit Blocks(std::size_t rows, std::size_t per_thread = 4)
      : n_(rows), count_(std::clamp<std::size_t>(rows / min_rows, 1, per_thread * kernel_threads())) {}
  std::size_t count() const noexcept { return count_; }
  // body(begin, end, block) for every block, on the kernel threads.
  template <class F>
  void each(F&& body) const {
    parallel_for(count_, 1, [&](std::size_t b0, std::size_t b1) {
      for (std::size_t b = b0; b < b1; ++b) body(start(b), start(b + 1), b);
    });
  }

 private:
  static constexpr std::size_t min_rows = std::size_t{1} << 15;
  std::size_t start(std::size_t b) const noexcept {
    return static_cast<std::size_t>(static_cast<unsigned __int128>(n_) * b / count_);
  }
  std::size_t n_, count_;
};

constexpr int radix_bits = 11;
constexpr std::size_t radix_digits = std::size_t{1} << radix_bits;

// Stable LSD sort of one bucket of the first pass on one thread: the n pairs at (k, p) by their
// low `width` bits, with (ks, ps) as scratch; the positions end in ps. The digits fit the bucket
// (a small one takes small digits, so its counters stay few) and all their counts are taken in
// one read; a digit every key shares is skipped, and the last pass moves positions only.
template <class Pos>
void sort_bucket(std::uint64_t* k, Pos* p, std::uint64_t* ks, Pos* ps, std::size_t n, int width,
                 std::vector<std::size_t>& counts) {
  if (n <= 32) {
    for (std::size_t i = 1; i < n; ++i) {
      const std::uint64_t x = k[i];
      const Pos y = p[i];
      std::size_t j = i;
      for (; j > 0 && k[j - 1] > x; --j) {
        k[j] = k[j - 1];
        p[j] = p[j - 1];
      }
      k[j] = x;
      p[j] = y;
    }
    std::copy(p, p + n, ps);
    return;
  }
  const int bits = std::clamp(static_cast<int>(std::bit_width(n)) - 2, 4, radix_bits);
  const std::size_t digits = std::size_t{1} << bits, mask = digits - 1;
  const int passes = (width + bits - 1) / bits;
  counts.assign(static_cast<std::size_t>(passes) * digits, 0);
  for (std::size_t i = 0; i < n; ++i)
    for (int j = 0; j < passes; ++j) ++counts[static_cast<std::size_t>(j) * digits + ((k[i] >> (j * bits)) & mask)];
  std::array<int, 16> needed;  // width < 64 - radix_bits, so at most 14 passes of 4 bits
  std::size_t nneeded = 0;
  for (int j = 0; j < passes; ++j) {
    std::size_t* c = &counts[static_cast<std::size_t>(j) * digits];
    if (std::find(c, c + digits, n) != c + digits) continue;  // one digit: nothing moves
    std::size_t sum = 0;
    for (std::size_t d = 0; d < digits; ++d) sum += std::exchange(c[d], sum);
    needed[nneeded++] = j;
  }
  std::uint64_t *kin = k, *kout = ks;
  Pos *pin = p, *pout = ps;
  for (std::size_t s = 0; s < nneeded; ++s) {
    const int shift = needed[s] * bits;
    std::size_t* c = &counts[static_cast<std::size_t>(needed[s]) * digits];
    if (s + 1 == nneeded) {
      for (std::size_t i = 0; i < n; ++i) pout[c[(kin[i] >> shift) & mask]++] = pin[i];
      pin = pout;
      break;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t at = c[(kin[i] >> shift) & mask]++;
      kout[at] = kin[i];
      pout[at] = pin[i];
    }
    std::swap(kin, kout);
    std::swap(pin, pout);
  }
  if (pin != ps) std::copy(pin, pin + n, ps);
}

// Stable radix sort of (key, position) pairs, 11 bits per pass. The keys first lose their
// minimum, so only the bits that vary are sorted (Ints of a small range take a pass or two).
// Keys wider than two digits (Floats) first go by their top digit into buckets, each then sorted
// on its own thread on the bits below (in the caches, and with no wait between passes), unless
// one bucket would hold over half the rows; narrower keys take LSD passes over all rows (two at
// most), where a pass in which every key has one digit is skipped. A pass over all rows counts
// the digits of each block, then every block scatters into its own slots. On return pos is in
// order and the keys are spent (the last pass moves positions only).
template <class Pos>
void radix_sort(HugeVector<std::uint64_t>& keys, HugeVector<Pos>& pos) {
  const std::size_t n = keys.size();
  if (n < 2) return;
  const Blocks blocks(n);
  std::vector<std::uint64_t> lows(blocks.count()), highs(blocks.count());
  blocks.each([&](std::size_t b, std::size_t e, std::size_t i) {
    auto [lo, hi] = std::minmax_element(keys.begin() + static_cast<std::ptrdiff_t>(b),
                                        keys.begin() + static_cast<std::ptrdiff_t>(e));
    lows[i] = *lo;
    highs[i] = *hi;
  });
  const std::uint64_t low = *std::min_element(lows.begin(), lows.end());
  const std::uint64_t span = *std::max_element(highs.begin(), highs.end()) - low;
  if (span == 0) return;
  const int width = std::bit_width(span);
  HugeVector<std::uint64_t> k2(n);
  HugeVector<Pos> p2(n);
  std::vector<std::array<std::size_t, radix_digits>> counts(blocks.count());
  auto count = [&](int shift) {
    blocks.each([&](std::size_t b, std::size_t e, std::size_t i) {
      auto& c = counts[i];
      c.fill(0);
      for (std::size_t k = b; k < e; ++k) ++c[(keys[k] >> shift) & (radix_digits - 1)];
    });
  };
  // Slots digit by digit, and within a digit block by block: equal digits keep their order.
  // False when every key has one digit (nothing would move).
  auto slots = [&] {
    std::size_t sum = 0;
    for (std::size_t d = 0; d < radix_digits; ++d) {
      const std::size_t first = sum;
      for (auto& c : counts) sum += std::exchange(c[d], sum);
      if (sum - first == n) return false;
    }
    return true;
  };
  auto scatter = [&](int shift, bool keys_too) {
    blocks.each([&](std::size_t b, std::size_t e, std::size_t i) {
      auto& c = counts[i];
      if (!keys_too) {
        for (std::size_t k = b; k < e; ++k) p2[c[(keys[k] >> shift) & (radix_digits - 1)]++] = pos[k];
        return;
      }
      for (std::size_t k = b; k < e; ++k) {
        const std::size_t at = c[(keys[k] >> shift) & (radix_digits - 1)]++;
        k2[at] = keys[k];
        p2[at] = pos[k];
      }
    });
    keys.swap(k2);
    pos.swap(p2);
  };

  const int top = std::max(0, width - radix_bits);
  blocks.each([&](std::size_t b, std::size_t e, std::size_t i) {
    auto& c = counts[i];
    c.fill(0);
    for (std::size_t k = b; k < e; ++k) ++c[(keys[k] -= low) >> top];
  });
  std::vector<std::size_t> start(radix_digits + 1);
  for (const auto& c : counts)
    for (std::size_t d = 0; d < radix_digits; ++d) start[d + 1] += c[d];
  if (width > 2 * radix_bits && *std::max_element(start.begin(), start.end()) <= n / 2) {
    std::partial_sum(start.begin(), start.end(), start.begin());
    slots();  // true: no bucket holds every row
    scatter(top, true);
    // After the swap keys/pos hold the buckets and k2/p2 are free: the scratch of each bucket.
    parallel_for(radix_digits, 4, [&](std::size_t d0, std::size_t d1) {
      std::vector<std::size_t> scratch;
      for (std::size_t d = d0; d < d1; ++d) {
        const std::size_t b = start[d], m = start[d + 1] - b;
        if (m) sort_bucket(keys.data() + b, pos.data() + b, k2.data() + b, p2.data() + b, m, top, scratch);
      }
    });
    pos.swap(p2);
    return;
  }
  const int passes = (width + radix_bits - 1) / radix_bits;
  for (int pass = 0; pass < passes; ++pass) {
    if (pass > 0 || top > 0) count(pass * radix_bits);
    if (slots()) scatter(pass * radix_bits, pass + 1 < passes);  // no pass reads the keys after the last
  }
}

// Sorts positions by radix on key_at(i), the order-preserving unsigned key of the row at
// positions[i] (reversed for descending); rows where is_null(row) apart: first ascending, last
// descending.
template <class Pos, class IsNull, class KeyAt>
void radix_sort_positions(std::vector<std::uint64_t>& positions, bool ascending, IsNull is_null, KeyAt key_at) {
  const std::size_t n = positions.size();
  const Blocks blocks(n);
  std::vector<std::size_t> present(blocks.count() + 1), nulls_before(blocks.count() + 1);
  blocks.each([&](std::size_t b, std::size_t e, std::size_t i) {
    std::size_t nulls = 0;
    for (std::size_t k = b; k < e; ++k) nulls += is_null(positions[k]);
    present[i + 1] = e - b - nulls;
    nulls_before[i + 1] = nulls;
  });
  std::partial_sum(present.begin(), present.end(), present.begin());
  std::partial_sum(nulls_before.begin(), nulls_before.end(), nulls_before.begin());
  const std::size_t m = present.back();
  HugeVector<std::uint64_t> keys(m);
  std::vector<std::uint64_t> nulls(n - m);
  HugeVector<Pos> pos(m);
  blocks.each([&](std::size_t b, std::size_t e, std::size_t i) {
    std::size_t at = present[i], null_at = nulls_before[i];
    for (std::size_t k = b; k < e; ++k) {
      const std::uint64_t p = positions[k];
      if (is_null(p)) {
        nulls[null_at++] = p;
        continue;
      }
      const std::uint64_t u = key_at(k);
      keys[at] = ascending ? u : ~u;
      pos[at++] = static_cast<Pos>(p);
    }
  });
  radix_sort(keys, pos);
  keys = {};
  auto out = positions.begin();
  if (ascending) out = std::copy(nulls.begin(), nulls.end(), out);
  out = std::copy(pos.begin(), pos.end(), out);
  if (!ascending) std::copy(nulls.begin(), nulls.end(), out);
}

// Positions below `rows` that fit 32 bits are sorted as such: less to move in every pass.
template <class IsNull, class KeyAt>
void radix_sort_positions(std::size_t rows, std::vector<std::uint64_t>& positions, bool ascending, IsNull is_null,
                          KeyAt key_at) {
  if (rows <= std::numeric_limits<std::uint32_t>::max())
    radix_sort_positions<std::uint32_t>(positions, ascending, is_null, key_at);
  else
    radix_sort_positions<std::uint64_t>(positions, ascending, is_null, key_at);
}

// The same for a column of cells, its Null cells apart.
template <class KeyAt>
void radix_sort_positions(const Cells& key, std::vector<std::uint64_t>& positions, bool ascending, KeyAt key_at) {
  radix_sort_positions(
      key.size(), positions, ascending, [&](std::uint64_t p) { return key[p].is_null(); }, key_at);
}

// Stable merge sort of positions with before(a, b) meaning "a strictly first". Every index is
// bounded by the run limits, so an inconsistent comparison can misorder but never overrun.
template <class Before>
void merge_sort(std::vector<std::uint64_t>& pos, Before before) {
  const std::size_t n = pos.size();
  constexpr std::size_t run = 16;
  for (std::size_t lo = 0; lo < n; lo += run) {
    interrupt_point(run);
    std::size_t hi = std::min(n, lo + run);
    for (std::size_t i = lo + 1; i < hi; ++i) {
      std::uint64_t x = pos[i];
      std::size_t j = i;
      while (j > lo && before(x, pos[j - 1])) {
        pos[j] = pos[j - 1];
        --j;
      }
      pos[j] = x;
    }
  }
  std::vector<std::uint64_t> buf(n);
  for (std::size_t width = run; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      interrupt_point(std::min(n - lo, 2 * width));
      std::size_t mid = std::min(n, lo + width), hi = std::min(n, lo + 2 * width);
      std::size_t i = lo, j = mid, k = lo;
      if (mid >= hi || !before(pos[mid], pos[mid - 1])) {  // already in order
        std::copy(pos.begin() + lo, pos.begin() + hi, buf.begin() + lo);
        continue;
      }
      while (i < mid && j < hi) buf[k++] = before(pos[j], pos[i]) ? pos[j++] : pos[i++];
      while (i < mid) buf[k++] = pos[i++];
      while (j < hi) buf[k++] = pos[j++];
    }
    pos.swap(buf);
  }
}

// Distinct texts by their bytes: open addressing on their SipHash-1-3 (under keys the caller
// draws, so crafted texts cannot make it quadratic), at most half full.
class TextSet {
 public:
  std::size_t size() const noexcept { return texts_.size(); }
  std::string_view text(std::uint32_t id) const noexcept { return texts_[id]; }
  std::uint64_t hash(std::uint32_t id) const noexcept { return hashes_[id]; }
  // The id of t (hashed to h): its first one, or a new one.
  std::uint32_t insert(std::string_view t, std::uint64_t h) {
    if (2 * (texts_.size() + 1) > slots_.size()) grow();
    const std::uint64_t mask = slots_.size() - 1;
    std::uint64_t i = h & mask;
    for (; slots_[i] != empty; i = (i + 1) & mask)
      if (hashes_[slots_[i]] == h && texts_[slots_[i]] == t) return slots_[i];
    slots_[i] = static_cast<std::uint32_t>(texts_.size());
    texts_.push_back(t);
    hashes_.push_back(h);
    return slots_[i];
  }

 private:
  static constexpr std::uint32_t empty = std::numeric_limits<std::uint32_t>::max();
  void grow() {
    slots_.assign(slots_.empty() ? 64 : 2 * slots_.size(), empty);
    const std::uint64_t mask = slots_.size() - 1;
    for (std::uint32_t id = 0; id < texts_.size(); ++id) {
      std::uint64_t i = hashes_[id] & mask;
      while (slots_[i] != empty) i = (i + 1) & mask;
      slots_[i] = id;
    }
  }
  std::vector<std::uint32_t> slots_;
  std::vector<std::string_view> texts_;
  std::vector<std::uint64_t> hashes_;
};

// The rank of each text among the column's distinct texts, equal texts one rank, so a column
// of repeated texts sorts its few distinct texts once. Each block of rows finds its own distinct
// texts in parallel; the blocks' sets are then merged in block order. Gives up (false) past
// max_texts distinct texts: a column of mostly distinct texts sorts better by its bytes.
class TextRanks {
 public:
  explicit TextRanks(std::size_t max_texts) : max_texts_(max_texts) {}

  // ids[i]: the distinct text of the row at positions[i] (unset for Null rows).
  template <class Texts>
  bool collect(const Texts& key, const std::vector<std::uint64_t>& positions, std::vector<std::uint32_t>& ids) {
    const std::size_t n = positions.size();
    const Blocks blocks(n, 1);  // every block's texts are merged one by one: few blocks
    std::vector<TextSet> local(blocks.count());
    std::vector<char> too_many(blocks.count(), 0);
    ids.resize(n);
    blocks.each([&](std::size_t b, std::size_t e, std::size_t i) {
      for (std::size_t k = b; k < e; ++k) {
        const std::uint64_t p = positions[k];
        if (key.null(p)) continue;
        if (local[i].size() > max_texts_) {
          too_many[i] = 1;
          return;
        }
        const std::string_view t = key.text(p);
        ids[k] = local[i].insert(t, hash(t));
      }
    });
    if (std::find(too_many.begin(), too_many.end(), 1) != too_many.end()) return false;
    std::vector<std::vector<std::uint32_t>> to_global(blocks.count());
    for (std::size_t i = 0; i < local.size(); ++i) {
      interrupt_point(local[i].size());
      to_global[i].resize(local[i].size());
      for (std::uint32_t id = 0; id < local[i].size(); ++id) {
        to_global[i][id] = all_.insert(local[i].text(id), local[i].hash(id));
        if (all_.size() > max_texts_) return false;
      }
    }
    blocks.each([&](std::size_t b, std::size_t e, std::size_t i) {
      for (std::size_t k = b; k < e; ++k)
        if (!key.null(positions[k])) ids[k] = to_global[i][ids[k]];
    });
    return true;
  }

  // rank[id] in byte order; the texts are distinct, so each has its own.
  std::vector<std::uint32_t> ranks() const {
    std::vector<std::uint32_t> order(all_.size()), rank(all_.size());
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    // Bytewise order is a strict weak order, so std::sort may see it.
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return all_.text(a) < all_.text(b); });
    for (std::size_t i = 0; i < order.size(); ++i) rank[order[i]] = static_cast<std::uint32_t>(i);
    return rank;
  }

 private:
  std::uint64_t hash(std::string_view t) const {
    SipHasher13 h(keys_.k0, keys_.k1);
    h.write(t.data(), t.size());
    return h.finish();
  }

  HashKeys keys_ = HashKeys::random();
  std::size_t max_texts_;
  TextSet all_;
};

// TextDict::text, always inlined: the byte sort reads a text several times per row and level.
[[gnu::always_inline]] inline std::string_view entry_text(const TextDict& dict, std::uint64_t i) noexcept {
  const std::uint64_t* const at = dict.offsets.data() + i;
  return {dict.bytes.data() + at[0], static_cast<std::size_t>(at[1] - at[0])};
}

// The texts of a column of cells (Str or Null), and of a text column's rows read in place from
// its dictionary's arena, as sort_text_positions reads them.
struct CellTexts {
  const Cells& cells;
  std::size_t rows() const noexcept { return cells.size(); }
  bool null(std::uint64_t p) const noexcept { return cells[p].is_null(); }
  std::string_view text(std::uint64_t p) const noexcept { return cells[p].as_text(); }
};
struct DictTexts {
  const TextDict& dict;
  std::span<const std::uint32_t> codes;
  std::size_t rows() const noexcept { return codes.size(); }
  bool null(std::uint64_t p) const noexcept { return codes[p] == Column::null_code; }
  [[gnu::always_inline]] std::string_view text(std::uint64_t p) const noexcept { return entry_text(dict, codes[p]); }
};
// A text column whose rows are its dictionary's entries: read with no code between.
struct RowTexts {
  const TextDict& dict;
  const Validity& valid;
  std::size_t rows() const noexcept { return dict.size(); }
  bool null(std::uint64_t p) const noexcept { return !valid[p]; }
  [[gnu::always_inline]] std::string_view text(std::uint64_t p) const noexcept { return entry_text(dict, p); }
};
// Texts held as views.
struct ViewTexts {
  std::span<const std::string_view> texts;
  std::size_t rows() const noexcept { return texts.size(); }
  bool null(std::uint64_t) const noexcept { return false; }
  std::string_view text(std::uint64_t p) const noexcept { return texts[p]; }
};
// A dictionary's own entries, each once.
struct EntryTexts {
  const TextDict& dict;
  std::size_t rows() const noexcept { return dict.size(); }
  bool null(std::uint64_t) const noexcept { return false; }
  [[gnu::always_inline]] std::string_view text(std::uint64_t p) const noexcept { return entry_text(dict, p); }
};

// The eight bytes of t from `at`, zeros past its end, big-endian: the integer order is the
// byte order.
[[gnu::always_inline]] inline std::uint64_t text_word(std::string_view t, std::size_t at) noexcept {
  if (at >= t.size()) return 0;
  const std::size_t n = std::min<std::size_t>(8, t.size() - at);
  std::uint64_t w;
  if (n == 8) {
    std::memcpy(&w, t.data() + at, 8);
    return __builtin_bswap64(w);
  }
  if (t.size() >= 8) {  // the text's last eight bytes, the ones before `at` shifted out
    std::memcpy(&w, t.data() + t.size() - 8, 8);
    return __builtin_bswap64(w) << (8 * (8 - n));
  }
  std::uint64_t k = 0;
  for (std::size_t i = 0; i < 8; ++i) k = (k << 8) | (i < n ? static_cast<unsigned char>(t[at + i]) : 0u);
  return k;
}

// Past this depth a run of rows sharing their first bytes is merge-sorted on whole texts: a
// few long equal texts cost compares, not a pass per eight bytes.
constexpr std::size_t word_depth_limit = 64;

// Runs at least this long sort their next eight bytes by radix passes over the threads.
constexpr std::size_t long_run = std::size_t{1} << 16;

// starts, when not null, lies beside pos: the sorts below set starts[i] for 0 < i < n to whether
// the text at pos[i] differs from the one at pos[i - 1] (what tells them apart is at hand while
// sorting), so runs of equal texts come out of the sort with no compare of their own.
template <class Texts>
void sort_text_run(const Texts& key, std::uint64_t* pos, std::size_t n, std::size_t depth, bool ascending,
                   std::uint8_t* starts);

// Sorts each run (start, length) of pos[] as sort_text_run does: the long ones on this thread,
// one after another (their radix passes use the threads, and Ctrl+C reaches their interrupt
// points here), the others side by side.
template <class Texts>
void sort_text_runs(const Texts& key, std::uint64_t* pos, const std::vector<std::pair<std::size_t, std::size_t>>& runs,
                    std::size_t depth, bool ascending, std::uint8_t* starts) {
  auto at = [starts](std::size_t start) { return starts ? starts + start : nullptr; };
  std::vector<std::pair<std::size_t, std::size_t>> shorter;
  for (const auto& [start, length] : runs)
    if (length >= long_run) sort_text_run(key, pos + start, length, depth, ascending, at(start));
    else shorter.emplace_back(start, length);
  parallel_for(shorter.size(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r)
      sort_text_run(key, pos + shorter[r].first, shorter[r].second, depth, ascending, at(shorter[r].first));
  });
}

// sort_text_run of a long run (texts that agree up to `end`): the texts that end by then apart,
// by length; the others by a stable radix sort on their next eight bytes (its passes split over
// the threads, with interrupt points between their chunks), then each run of equal ones.
template <class Texts>
void sort_long_text_run(const Texts& key, std::uint64_t* pos, std::size_t n, std::size_t end, bool ascending,
                        std::uint8_t* starts) {
  std::vector<std::uint64_t> done, rest;
  for (std::size_t i = 0; i < n; ++i) (key.text(pos[i]).size() <= end ? done : rest).push_back(pos[i]);
  std::stable_sort(done.begin(), done.end(), [&](std::uint64_t a, std::uint64_t b) {
    return ascending ? key.text(a).size() < key.text(b).size() : key.text(b).size() < key.text(a).size();
  });
  radix_sort_positions(
      key.rows(), rest, ascending, [](std::uint64_t) { return false; },
      [&](std::size_t i) { return text_word(key.text(rest[i]), end); });
  std::uint64_t* const first = ascending ? pos + done.size() : pos;
  std::copy(rest.begin(), rest.end(), first);
  std::copy(done.begin(), done.end(), ascending ? pos : pos + rest.size());
  std::uint8_t* const rest_starts = starts ? starts + (first - pos) : nullptr;
  if (starts) {
    // The texts that ended are told apart by their sizes; both groups are nonempty where they meet.
    std::uint8_t* const done_starts = starts + (ascending ? 0 : rest.size());
    for (std::size_t i = 1; i < done.size(); ++i)
      done_starts[i] = key.text(done[i]).size() != key.text(done[i - 1]).size();
    if (!done.empty() && !rest.empty()) starts[ascending ? done.size() : rest.size()] = 1;
  }
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  std::uint64_t previous = rest.empty() ? 0 : text_word(key.text(rest[0]), end);
  for (std::size_t i = 1, start = 0; i <= rest.size(); ++i) {
    const std::uint64_t word = i == rest.size() ? 0 : text_word(key.text(rest[i]), end);
    if (i < rest.size() && rest_starts) rest_starts[i] = word != previous;
    if (i == rest.size() || word != previous) {
      if (i - start > 1) runs.emplace_back(start, i - start);
      start = i;
    }
    previous = word;
  }
  sort_text_runs(key, first, runs, end, ascending, rest_starts);
}

// Sorts pos[0, n), whose texts agree on their eight bytes from `depth` (zeros past an end),
// stably by their texts. Texts that end within those bytes are prefixes of the longer ones:
// they go first, shorter first; the rest sort on their next sixteen bytes, each run of equal
// ones again from the last eight of them (multikey, sixteen bytes a level: a time or an id of
// up to 24 bytes is placed in two levels). Descending reverses every key, equal texts keep order.
template <class Texts>
void sort_text_run(const Texts& key, std::uint64_t* pos, std::size_t n, std::size_t depth, bool ascending,
                   std::uint8_t* starts) {
  if (n < 2) return;
  interrupt_point(n);
  // The texts agree on their bytes up to depth with zeros past an end, so their real bytes agree
  // up to the shorter one's end or depth: from there on the compare is of whole texts (two that
  // end before depth differ by their trailing NULs, the shorter first).
  auto compare = [&](std::uint64_t a, std::uint64_t b) {
    const std::string_view ta = key.text(a), tb = key.text(b);
    const std::size_t from = std::min({depth, ta.size(), tb.size()});
    return ta.substr(from).compare(tb.substr(from));
  };
  auto before = [&](std::uint64_t a, std::uint64_t b) { return ascending ? compare(a, b) < 0 : compare(b, a) < 0; };
  auto mark = [&] {
    if (starts)
      for (std::size_t i = 1; i < n; ++i) starts[i] = compare(pos[i], pos[i - 1]) != 0;
  };
  if (n <= 16) {  // in place: no room to take for the many short runs of the last levels
    for (std::size_t i = 1; i < n; ++i) {
      const std::uint64_t x = pos[i];
      std::size_t j = i;
      for (; j > 0 && before(x, pos[j - 1]); --j) pos[j] = pos[j - 1];
      pos[j] = x;
    }
    return mark();
  }
  if (depth >= word_depth_limit) {
    std::vector<std::uint64_t> run(pos, pos + n);
    merge_sort(run, before);
    std::copy(run.begin(), run.end(), pos);
    return mark();
  }
  const std::size_t end = depth + 8;
  if (n >= long_run) return sort_long_text_run(key, pos, n, end, ascending, starts);
  struct Item {
    std::uint64_t word, next;  // the next sixteen bytes of a text that goes on past this window
    std::uint64_t size;        // its length when it ends within the window, else past it
    std::uint64_t order;       // its place in the run: ties keep it
    std::uint64_t pos;
  };
  std::vector<Item> items(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 8 < n) __builtin_prefetch(key.text(pos[i + 8]).data() + end);  // the reads below wait on memory
    const std::string_view t = key.text(pos[i]);
    items[i] = t.size() <= end ? Item{0, 0, t.size(), i, pos[i]}
                               : Item{text_word(t, end), text_word(t, end + 8), end + 1, i, pos[i]};
  }
  if (ascending)
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
      if (a.size != b.size) return a.size < b.size;
      if (a.word != b.word) return a.word < b.word;
      return a.next != b.next ? a.next < b.next : a.order < b.order;
    });
  else
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
      if (a.size != b.size) return a.size > b.size;
      if (a.word != b.word) return a.word > b.word;
      return a.next != b.next ? a.next > b.next : a.order < b.order;
    });
  for (std::size_t i = 0; i < n; ++i) pos[i] = items[i].pos;
  // Texts that agree up to end and end at one size are equal; those that go on and agree on
  // the sixteen bytes after it are sorted on from the last eight.
  for (std::size_t lo = 0; lo < n;) {
    const Item& first = items[lo];
    std::size_t hi = lo + 1;
    while (hi < n && items[hi].size == first.size && items[hi].word == first.word && items[hi].next == first.next) {
      if (starts) starts[hi] = 0;
      ++hi;
    }
    if (starts && hi < n) starts[hi] = 1;
    if (hi - lo > 1 && first.size > end)
      sort_text_run(key, pos + lo, hi - lo, end + 8, ascending, starts ? starts + lo : nullptr);
    lo = hi;
  }
}

// Texts by their bytes: a stable radix pass on the first eight bytes, then each run of equal
// prefixes sorted by the rest of its texts (the runs side by side). Nulls apart. With starts,
// sets starts[i] to whether the text at positions[i] differs from the one before (the first
// position, and the first after the Nulls, included; Nulls equal each other).
template <class Texts>
void sort_texts_by_bytes(const Texts& key, std::vector<std::uint64_t>& positions, bool ascending,
                         std::vector<std::uint8_t>* starts = nullptr) {
  auto is_null = [&](std::uint64_t p) { return key.null(p); };
  const std::size_t n = positions.size();
  // The first eight bytes of every row, read side by side, before the sort and after it.
  HugeVector<std::uint64_t> words(n);
  auto read_words = [&] {
    parallel_for(n, std::size_t{1} << 14, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) words[i] = is_null(positions[i]) ? 0 : text_word(key.text(positions[i]), 0);
    });
  };
  read_words();
  // Positions that were the rows in order (a whole column) take their words back from the
  // ones read, one load each, instead of from their texts (three).
  std::atomic<bool> rows_in_order{true};
  parallel_for(n, std::size_t{1} << 16, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      if (positions[i] != i) return rows_in_order.store(false, std::memory_order_relaxed);
  });
  radix_sort_positions(key.rows(), positions, ascending, is_null, [&](std::size_t i) { return words[i]; });
  if (rows_in_order.load()) {
    HugeVector<std::uint64_t> sorted(n);
    parallel_for(n, std::size_t{1} << 14, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) sorted[i] = words[positions[i]];
    });
    words.swap(sorted);
  } else {
    read_words();
  }
  std::size_t lo = 0, end = n;
  while (lo < end && is_null(positions[lo])) ++lo;        // ascending: Nulls first
  while (end > lo && is_null(positions[end - 1])) --end;  // descending: Nulls last
  if (starts) {
    starts->assign(n, 0);
    std::uint8_t* const s = starts->data();
    if (n) s[0] = 1;
    if (lo < end) s[lo] = 1;
    if (end < n) s[end] = 1;
    parallel_for(end - lo, std::size_t{1} << 16, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = lo + std::max<std::size_t>(b, 1); i < lo + e; ++i) s[i] = words[i] != words[i - 1];
    });
  }
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t i = lo + 1, start = lo; i <= end; ++i) {
    if (i == end || words[i] != words[i - 1]) {
      if (i - start > 1) runs.emplace_back(start, i - start);
      start = i;
    }
  }
  words = {};
  sort_text_runs(key, positions.data(), runs, 0, ascending, starts ? starts->data() : nullptr);
}

// Texts: by the ranks of the distinct texts when there are few of them; else a stable radix
// pass on the first eight bytes, then each run of equal prefixes sorted by the rest of its
// texts (the runs side by side). Nulls apart.
template <class Texts>
void sort_text_positions(const Texts& key, std::vector<std::uint64_t>& positions, bool ascending) {
  auto is_null = [&](std::uint64_t p) { return key.null(p); };
  TextRanks texts(std::min<std::size_t>(std::max<std::size_t>(std::size_t{1} << 16, positions.size() / 8),
                                        std::numeric_limits<std::uint32_t>::max() - 1));
  std::vector<std::uint32_t> ids;
  if (texts.collect(key, positions, ids)) {
    const std::vector<std::uint32_t> rank = texts.ranks();
    radix_sort_positions(key.rows(), positions, ascending, is_null,
                         [&](std::size_t i) { return std::uint64_t{rank[ids[i]]}; });
    return;
  }
  ids = {};
  sort_texts_by_bytes(key, positions, ascending);
}

// A column of cells: one kind besides Null sorts by radix, anything else through the merge sort.
void sort_cell_positions(const Cells& key, std::vector<std::uint64_t>& positions, bool ascending) {
  bool ints = true, floats = true, texts = true;
  for (std::uint64_t p : positions) {
    const ValueKind k = key[p].kind();
    if (k == ValueKind::null) continue;
    ints = ints && k == ValueKind::integer;
    floats = floats && k == ValueKind::floating;
    texts = texts && k == ValueKind::text;
    if (!ints && !floats && !texts) break;
  }
  if (ints && floats) return;  // all Null (or nothing): already in order
  if (ints) {
    radix_sort_positions(key, positions, ascending, [&](std::size_t i) { return int_order_word(key[positions[i]].as_int()); });
    return;
  }
  if (floats) {
    radix_sort_positions(key, positions, ascending,
                         [&](std::size_t i) { return float_order_word(key[positions[i]].as_float()); });
    return;
  }
  if (texts && positions.size() > 64) {
    sort_text_positions(CellTexts{key}, positions, ascending);
    return;
  }
  if (ascending)
    merge_sort(positions, [&](std::uint64_t a, std::uint64_t b) { return frame_value_cmp(key[a], key[b]) < 0; });
  else
    merge_sort(positions, [&](std::uint64_t a, std::uint64_t b) { return frame_value_cmp(key[b], key[a]) < 0; });
}

// The rank of each entry of a distinct text dictionary in byte order, so that rows sort by the
// ranks of their codes and each text is compared once, not once per row.
std::vector<std::uint32_t> dictionary_ranks(const TextDict& dict) {
  std::vector<std::uint64_t> order(dict.size());
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  sort_texts_by_bytes(EntryTexts{dict}, order, true);
  std::vector<std::uint32_t> rank(dict.size());
  for (std::size_t i = 0; i < order.size(); ++i) rank[order[i]] = static_cast<std::uint32_t>(i);
  return rank;
}

}  // namespace

void sort_positions(const Column& key, std::vector<std::uint64_t>& positions, bool ascending) {
  const std::size_t rows = key.size();
  const Validity& valid = key.validity();
  auto invalid = [&](std::uint64_t p) { return !valid[p]; };
  switch (key.type()) {
    case ColumnType::integer: {
      const auto v = key.ints();
      radix_sort_positions(rows, positions, ascending, invalid,
                           [&](std::size_t i) { return int_order_word(v[positions[i]]); });
      return;
    }
    case ColumnType::floating: {
      const auto v = key.floats();
      radix_sort_positions(rows, positions, ascending, invalid,
                           [&](std::size_t i) { return float_order_word(v[positions[i]]); });
      return;
    }
    case ColumnType::boolean: {
      const auto v = key.bools();
      radix_sort_positions(rows, positions, ascending, invalid,
                           [&](std::size_t i) { return std::uint64_t{v[positions[i]] != 0}; });
      return;
    }
    case ColumnType::text: {
      const TextDict& dict = *key.dict();
      if (key.rows_are_entries()) return sort_texts_by_bytes(RowTexts{dict, valid}, positions, ascending);
      const auto codes = key.codes();
      // A distinct dictionary no larger than the rows is ranked once; else the rows' texts sort
      // in place (mostly distinct texts, or a few rows taken from a big column).
      if (!dict.distinct) return sort_texts_by_bytes(DictTexts{dict, codes}, positions, ascending);
      if (dict.size() > positions.size()) return sort_text_positions(DictTexts{dict, codes}, positions, ascending);
      const std::vector<std::uint32_t> rank = dictionary_ranks(dict);
      radix_sort_positions(
          rows, positions, ascending, [&](std::uint64_t p) { return codes[p] == Column::null_code; },
          [&](std::size_t i) { return std::uint64_t{rank[codes[positions[i]]]}; });
      return;
    }
    case ColumnType::cells: break;
  }
  sort_cell_positions(key.cells(), positions, ascending);
}

void sort_text_groups(const Column& key, std::vector<std::uint64_t>& positions, std::vector<std::uint8_t>& starts) {
  const TextDict& dict = *key.dict();
  if (key.rows_are_entries()) return sort_texts_by_bytes(RowTexts{dict, key.validity()}, positions, true, &starts);
  sort_texts_by_bytes(DictTexts{dict, key.codes()}, positions, true, &starts);
}

void sort_text_views(std::span<const std::string_view> texts, std::vector<std::uint64_t>& positions) {
  sort_texts_by_bytes(ViewTexts{texts}, positions, true);
}

void merge_sort_by(std::vector<std::uint64_t>& idx, const std::function<bool(std::uint64_t, std::uint64_t)>& before) {
  merge_sort(idx, before);
}

void sort_f64_stable(std::vector<double>& values) {
  // Equal keys have equal bits here, so any correct sort of the keys is stable in effect.
  std::vector<std::uint64_t> keys(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) keys[i] = float_order_word(values[i]);
  std::sort(keys.begin(), keys.end());
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = float_from_order_word(keys[i]);
}

DataFrame frame_sort_values(const DataFrame& frame, const std::vector<std::string>& by, bool ascending) {
  std::vector<const Column*> keys;  // every name found before any row is sorted
  for (const auto& name : by) keys.push_back(frame_column_by_name(frame, name).column.get());
  std::vector<std::uint64_t> positions(frame.nrows());
  std::iota(positions.begin(), positions.end(), std::uint64_t{0});
  // Stable passes from the last key to the first: rows equal on a key keep the order the keys
  // after it gave them.
  for (auto key = keys.rbegin(); key != keys.rend(); ++key) sort_positions(**key, positions, ascending);
  return frame_take_rows(frame, positions);
}

}  // namespace vorka::frame
