// text/diff/edit_walk.cpp: furthest-reaching levels, and the walk back split at middle distances.
#include "text/diff/edit_walk.hpp"

#include <algorithm>
#include <limits>

#include "core/interrupt.hpp"

namespace vorka::text {

namespace {

using Pos = std::int64_t;
constexpr Pos unreached = std::numeric_limits<Pos>::min() / 4;

// Levels this far apart or closer are kept whole for the walk: 64 levels of at most 129
// diagonals. Wider spans are split at the middle.
constexpr Pos kept_levels = 64;
// Entries of the whole levels the search keeps for the walk (32 MiB).
constexpr std::size_t max_kept_entries = std::size_t{1} << 22;

// One level d of the search: on each diagonal k = x - y of d's parity from lo on, the largest x
// with D(x, x - k) <= d, or `unreached`; v[(k - lo) / 2] (diagonals of the other parity are
// never asked of it).
struct Level {
  Pos lo = 0;
  std::vector<Pos> v;
  Pos at(Pos k) const {
    auto q = static_cast<std::uint64_t>(k - lo) >> 1;  // past the end when k < lo
    return k >= lo && q < v.size() ? v[q] : unreached;
  }
};

struct OverBudget {};

class EditWalk {
 public:
  EditWalk(const std::uint32_t* a, Pos m, const std::uint32_t* b, Pos n, std::size_t base, std::uint64_t max_work,
           std::vector<Step>& out)
      : a_(a), b_(b), m_(m), n_(n), base_(base), work_left_(max_work), out_(out), x_(m), y_(n) {
    // An upper bound of the distance: keep the items equal at the same index, edit the rest.
    bound_ = m + n;
    for (Pos k = 0, common = std::min(m, n); k < common; ++k) bound_ -= a[k] == b[k] ? 2 : 0;
  }

  // The distance of the whole inputs; throws OverBudget. Keeps every stride_-th level whole
  // for the walk, within max_kept_entries (the stride doubles when they would pass it).
  // Level d leaves out the diagonals more than bound_ - d from the end's: no path within the
  // bound crosses them, so the cells next to such paths (all the walk asks about) keep their
  // values.
  Pos distance() {
    Level cur = first_level(), next;
    const Pos end = m_ - n_;
    for (Pos d = 0;; ++d) {
      if (d % stride_ == 0) keep(cur);
      if (cur.at(end) >= m_) return d;
      const Pos reach = bound_ - (d + 1);
      next_level(cur, d + 1, end - reach, end + reach, next);
      std::swap(cur, next);
    }
  }

  // Walks back one stride of distances at a time, each from the level kept at its foot: the
  // walk recomputes about stride_ levels per stride instead of the search's all.
  void walk_all(Pos total) {
    work_left_ = std::numeric_limits<std::uint64_t>::max();  // bounded by the search's work
    for (Pos c = total > 0 ? (total - 1) / stride_ : 0, e = total; e > 0 && !done_; e = c * stride_, --c)
      walk(kept_[static_cast<std::size_t>(c)], c * stride_, e);
    slide_back();
  }

  std::size_t i() const { return static_cast<std::size_t>(x_); }
  std::size_t j() const { return static_cast<std::size_t>(y_); }

 private:
  Level first_level() {
    Level l;
    l.v.push_back(slide(0, 0));
    return l;
  }

  Pos slide(Pos x, Pos y) {
    Pos from = x;
    while (x < m_ && y < n_ && a_[x] == b_[y]) ++x, ++y;
    spend(static_cast<std::uint64_t>(x - from));
    return x;
  }

  void spend(std::uint64_t steps) {
    if (steps > work_left_) throw OverBudget{};
    work_left_ -= steps;
    interrupt_point(steps);
  }

  // Level d on the diagonals of [lo, hi] it can reach, from level d - 1 (which must cover
  // [lo - 1, hi + 1]), into out (its storage reused).
  void next_level(const Level& prev, Pos d, Pos lo, Pos hi, Level& out) {
    lo = std::max({lo, -d, -n_});
    hi = std::min({hi, d, m_});
    if ((lo - d) & 1) ++lo;
    if ((hi - d) & 1) --hi;
    out.lo = lo;
    out.v.clear();
    if (lo > hi) return;
    out.v.resize(static_cast<std::size_t>((hi - lo) / 2 + 1));
    std::uint64_t steps = out.v.size();
    for (Pos k = lo, q = 0; k <= hi; k += 2, ++q) {
      // From diagonal k + 1 by an insertion, or from k - 1 by a deletion; both stay in the grid
      // once clipped to the end of diagonal k.
      Pos x = std::min(std::max(prev.at(k + 1), prev.at(k - 1) + 1), std::min(m_, n_ + k));
      if (x < std::max<Pos>(0, k)) {
        out.v[static_cast<std::size_t>(q)] = unreached;
        continue;
      }
      const Pos from = x;
      for (Pos y = x - k; x < m_ && y < n_ && a_[x] == b_[y]; ++x, ++y) {}
      steps += static_cast<std::uint64_t>(x - from);
      out.v[static_cast<std::size_t>(q)] = x;
    }
    spend(steps);
  }

  Level next_level(const Level& prev, Pos d, Pos lo, Pos hi) {
    Level out;
    next_level(prev, d, lo, hi, out);
    return out;
  }

  // Equal items keep the distance: the table walk takes them first.
  void slide_back() {
    while (x_ > 0 && y_ > 0 && a_[x_ - 1] == b_[y_ - 1]) {
      --x_, --y_;
      out_.push_back({StepKind::equal, static_cast<std::uint32_t>(base_ + static_cast<std::size_t>(x_))});
    }
  }

  // One edit step from the current cell, whose distance is d, with level d - 1 at hand.
  // False at the border, where the table walk stops.
  bool edit_step(const Level& below) {
    slide_back();
    if (x_ == 0 || y_ == 0) return false;
    // The upper neighbour (one item less of a) on a tie: when its distance is d - 1.
    if (below.at(x_ - y_ - 1) >= x_ - 1) {
      --x_;
      out_.push_back({StepKind::del, static_cast<std::uint32_t>(base_ + static_cast<std::size_t>(x_))});
    } else {
      --y_;
      out_.push_back({StepKind::insert, static_cast<std::uint32_t>(base_ + static_cast<std::size_t>(y_))});
    }
    return true;
  }

  // Walks back from the current cell, at distance e, to the first cell at distance s. `from`
  // is level s on the diagonals within e - s of the current one: the path reaches no others.
  void walk(const Level& from, Pos s, Pos e) {
    if (done_) return;
    const Pos kc = x_ - y_;
    if (e - s <= kept_levels) {
      std::vector<Level> levels;  // levels[q] is level s + 1 + q
      levels.reserve(static_cast<std::size_t>(e - s));
      for (Pos d = s + 1; d < e; ++d)
        levels.push_back(next_level(levels.empty() ? from : levels.back(), d, kc - (e - d), kc + (e - d)));
      for (Pos d = e; d > s; --d)
        if (!edit_step(d - 1 == s ? from : levels[static_cast<std::size_t>(d - 2 - s)])) {
          done_ = true;
          return;
        }
      return;
    }
    const Pos mid = s + (e - s) / 2;
    Level cur, next;
    for (Pos d = s + 1; d <= mid; ++d) {
      next_level(d == s + 1 ? from : cur, d, kc - (e - d), kc + (e - d), next);
      std::swap(cur, next);
    }
    next = Level{};
    walk(cur, mid, e);
    cur = Level{};
    walk(from, s, mid);
  }

  void keep(const Level& level) {
    kept_entries_ += level.v.size();
    kept_.push_back(level);
    if (kept_entries_ <= max_kept_entries) return;
    // Every other kept level goes: the stride doubles.
    std::size_t to = 0;
    kept_entries_ = 0;
    for (std::size_t k = 0; k < kept_.size(); k += 2) {
      kept_entries_ += kept_[k].v.size();
      kept_[to++] = std::move(kept_[k]);
    }
    kept_.resize(to);
    stride_ *= 2;
  }

  const std::uint32_t *a_, *b_;
  Pos m_, n_;
  std::size_t base_;
  std::uint64_t work_left_;
  std::vector<Step>& out_;
  Pos x_, y_;
  Pos bound_;  // the distance is at most this
  bool done_ = false;
  std::vector<Level> kept_;  // kept_[c] is level c * stride_
  std::size_t kept_entries_ = 0;
  Pos stride_ = kept_levels;
};

}  // namespace

bool edit_walk(const std::uint32_t* a, std::size_t m, const std::uint32_t* b, std::size_t n, std::size_t base,
               std::uint64_t max_work, std::vector<Step>& out, std::size_t& i, std::size_t& j) {
  const std::size_t mark = out.size();
  try {
    EditWalk w(a, static_cast<Pos>(m), b, static_cast<Pos>(n), base, max_work, out);
    const auto total = w.distance();
    w.walk_all(total);
    i = w.i();
    j = w.j();
    return true;
  } catch (const OverBudget&) {
    out.resize(mark);
    return false;
  }
}

}  // namespace vorka::text
