// frame/reduce.cpp: each reduction is one pass over the column's storage per group map (var two,
// median a bucketing), the missing values skipped in the pass itself.
#include "frame/reduce.hpp"

#include "core/parallel_for.hpp"
#include "core/target_clones.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

namespace vorka::frame {

namespace {

constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t npos = Column::npos;

// The three forms of a GroupMap, one type each, so that no hot loop branches on the form.
struct OneGroup {
  static constexpr bool one = true;
  std::uint64_t operator()(std::uint64_t) const noexcept { return 0; }
};
struct ByRow {
  static constexpr bool one = false;
  const std::uint64_t* group;
  std::uint64_t operator()(std::uint64_t r) const noexcept { return group[r]; }
};
struct ByCell {
  static constexpr bool one = false;
  const std::uint64_t *major, *minor;
  std::uint64_t stride;
  std::uint64_t operator()(std::uint64_t r) const noexcept { return major[r] * stride + minor[r]; }
};

template <class F>
decltype(auto) with_map(const GroupMap& m, F&& f) {
  // Without rows a map's vectors may be empty (no pointers): no group is then read.
  if (!m.group_of_row && m.groups == 1) return f(OneGroup{});
  if (!m.minor) return f(ByRow{m.group_of_row});
  return f(ByCell{m.group_of_row, m.minor, m.stride});
}

bool fits_64(__int128 total) noexcept {
  return total >= std::numeric_limits<std::int64_t>::min() && total <= std::numeric_limits<std::int64_t>::max();
}

bool is_nan(const FrameValue& v) noexcept { return v.kind() == ValueKind::floating && v.as_float() != v.as_float(); }

// Whether some row of the first n is Null.
bool has_nulls(const Column& c, std::uint64_t n) {
  switch (c.type()) {
    case ColumnType::text:
      if (!c.rows_are_entries()) {
        const auto codes = c.codes().first(n);
        return std::find(codes.begin(), codes.end(), Column::null_code) != codes.end();
      }
      break;
    case ColumnType::cells: {
      const Cells& cells = c.cells();
      return std::any_of(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(n),
                         [](const FrameValue& v) { return v.is_null(); });
    }
    default: break;
  }
  const Validity& valid = c.validity();
  if (valid.all()) return false;
  for (std::uint64_t r = 0; r < n; ++r)
    if (!valid[r]) return true;
  return false;
}

}  // namespace

bool has_missing(const Column& c, std::uint64_t n) {
  if (has_nulls(c, n)) return true;
  if (c.type() == ColumnType::floating) {
    const double* const v = c.floats().data();
    bool nan = false;
    for (std::uint64_t r = 0; r < n; ++r) nan |= v[r] != v[r];  // no branch: vectorised
    return nan;
  }
  if (c.type() == ColumnType::cells) {
    const Cells& cells = c.cells();
    return std::any_of(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(n), is_nan);
  }
  return false;
}

namespace {

// f(r, present) for each row of the first n, in row order: present is 1 for a row holding a
// value (not Null, not NaN), 0 for a missing one (passed, not branched on: a tenth of rows missing
// at random mispredicts a branch often).
template <class F>
void each_presence(const Column& c, std::uint64_t n, F f) {
  const Validity& valid = c.validity();
  switch (c.type()) {
    case ColumnType::floating: {
      const double* const v = c.floats().data();
      if (valid.all()) {
        for (std::uint64_t r = 0; r < n; ++r) f(r, v[r] == v[r]);
      } else {
        for (std::uint64_t r = 0; r < n; ++r) f(r, (v[r] == v[r]) & valid[r]);
      }
      return;
    }
    case ColumnType::text:
      if (c.rows_are_entries()) break;  // its Nulls are in the validity, as below
      {
        const std::uint32_t* const codes = c.codes().data();
        for (std::uint64_t r = 0; r < n; ++r) f(r, codes[r] != Column::null_code);
      }
      return;
    case ColumnType::cells: {
      const Cells& cells = c.cells();
      for (std::uint64_t r = 0; r < n; ++r) f(r, !cells[r].is_null() & !is_nan(cells[r]));
      return;
    }
    default: break;
  }
  if (valid.all()) {
    for (std::uint64_t r = 0; r < n; ++r) f(r, true);
  } else {
    for (std::uint64_t r = 0; r < n; ++r) f(r, valid[r]);
  }
}

// sum[g] += every number of group g but NaN, in row order (from what sum holds); count[g] += 1
// for each of them where count is given.
void fold_numbers(const Column& c, const GroupMap& m, double* sum, std::uint64_t* count) {
  with_map(m, [&](auto group) {
    if constexpr (decltype(group)::one) {
      // Kept in registers: a sum through memory waits on its own store every row.
      double s = sum[0];
      std::uint64_t k = 0;
      if (c.type() == ColumnType::floating && !c.validity().all()) {
        // A Null taken as a NaN is: no branch on a tenth of rows missing at random.
        each_presence(c, m.rows, [&, v = c.floats().data()](std::uint64_t r, bool present) {
          s += present ? v[r] : -0.0;
          k += present;
        });
      } else {
        each_number(c, m.rows, [&](std::uint64_t, double x) {
          const bool number = x == x;
          s += number ? x : -0.0;  // x + -0.0 == x: a NaN is skipped without a branch
          k += number;
        });
      }
      sum[0] = s;
      if (count) count[0] += k;
    } else if (count) {
      each_number(c, m.rows, [&](std::uint64_t r, double x) {
        const bool number = x == x;
        const std::uint64_t g = group(r);
        sum[g] += number ? x : -0.0;
        count[g] += number;
      });
    } else {
      each_number(c, m.rows, [&](std::uint64_t r, double x) { sum[group(r)] += x == x ? x : -0.0; });
    }
  });
}

// Per group, whether it holds a NaN (asked only where some group has no value left).
std::vector<std::uint8_t> nan_groups(const Column& c, const GroupMap& m) {
  std::vector<std::uint8_t> nan(m.groups, 0);
  with_map(m, [&](auto group) {
    if (c.type() == ColumnType::floating) {
      const double* const v = c.floats().data();
      for (std::uint64_t r = 0; r < m.rows; ++r)
        if (v[r] != v[r] && c.validity()[r]) nan[group(r)] = 1;
    } else if (c.type() == ColumnType::cells) {
      const Cells& cells = c.cells();
      for (std::uint64_t r = 0; r < m.rows; ++r)
        if (is_nan(cells[r])) nan[group(r)] = 1;
    }
  });
  return nan;
}

// A Float column of value[g] for each group with a value left (count[g] > 0); a group without
// one is NaN where it held a NaN, Null where it did not.
ColumnRef floats_or_missing(const Column& c, const GroupMap& m, HugeVector<double> value,
                            const std::vector<std::uint64_t>& count) {
  Validity valid;
  std::vector<std::uint8_t> nan;
  for (std::uint64_t g = 0; g < m.groups; ++g) {
    if (count[g]) continue;
    if (nan.empty()) nan = nan_groups(c, m);
    if (nan[g]) {
      value[g] = nan_v;
    } else {
      value[g] = 0.0;
      valid.set_null(g);
    }
  }
  return Column::of_floats(std::move(value), std::move(valid));
}

// ---- count ----

ColumnRef counts(const Column& c, const GroupMap& m) {
  if (m.group_size && !has_missing(c, m.rows))
    return Column::of_ints(HugeVector<std::int64_t>(m.group_size, m.group_size + m.groups));
  HugeVector<std::int64_t> count(m.groups, 0);
  with_map(m, [&](auto group) {
    if constexpr (decltype(group)::one) {
      std::int64_t k = 0;
      each_presence(c, m.rows, [&](std::uint64_t, bool present) { k += present; });
      count[0] = k;
    } else {
      each_presence(c, m.rows, [&](std::uint64_t r, bool present) { count[group(r)] += present; });
    }
  });
  return Column::of_ints(std::move(count));
}

// ---- sum ----

// The groups holding a text but no number are Null in a sum (a text has no number to add); a
// group of Nulls only keeps its -0.0. Only text and cells columns hold texts.
Validity text_only_groups(const Column& c, const GroupMap& m) {
  Validity valid;
  if (c.type() != ColumnType::text && c.type() != ColumnType::cells) return valid;
  if (c.type() == ColumnType::text && !has_nulls(c, m.rows)) {
    // Every row a text: every group with a row holds one and no number.
    std::vector<std::uint8_t> rows(m.groups, 0);
    with_map(m, [&](auto group) {
      for (std::uint64_t r = 0; r < m.rows; ++r) rows[group(r)] = 1;
    });
    for (std::uint64_t g = 0; g < m.groups; ++g)
      if (rows[g]) valid.set_null(g);
    return valid;
  }
  std::vector<std::uint8_t> texts(m.groups, 0), numbers(m.groups, 0);
  with_map(m, [&](auto group) {
    if (c.type() == ColumnType::text) {
      for (std::uint64_t r = 0; r < m.rows; ++r) texts[group(r)] |= !c.is_null(r);
    } else {
      const Cells& cells = c.cells();
      for (std::uint64_t r = 0; r < m.rows; ++r) {
        const ValueKind k = cells[r].kind();
        texts[group(r)] |= k == ValueKind::text;
        numbers[group(r)] |= k != ValueKind::text && k != ValueKind::null;
      }
    }
  });
  for (std::uint64_t g = 0; g < m.groups; ++g)
    if (texts[g] && !numbers[g]) valid.set_null(g);
  return valid;
}

// The sums of a column with each group whose numbers are all Ints (one at least) summed exactly
// as an Int (OverflowError past 64 bits); the other groups' sums are Floats (Null for a group of
// texts and no number). Null when no group is all Ints. A group holds the same values however
// its column is stored, so its sum is of the same kind either way.
ColumnRef int_sums(const Column& c, const GroupMap& m, SumAs as) {
  const std::uint64_t ng = m.groups, n = m.rows;
  constexpr std::uint8_t has_int = 1, has_other = 2, wrapped = 4;
  // Sums kept in 64 bits, wrapping: a group that never passed 64 bits on the way is exact, and
  // only a group that did is summed again in 128 (rare: its total seldom fits).
  HugeVector<std::int64_t> sums(ng, 0);
  std::vector<std::uint8_t> kinds(ng, 0);
  with_map(m, [&](auto group) {
    each_int(c, n, [&](std::uint64_t r, std::int64_t v) {
      const std::uint64_t g = group(r);
      kinds[g] |= __builtin_add_overflow(sums[g], v, &sums[g]) ? has_int | wrapped : has_int;
    });
    if (c.type() == ColumnType::cells) {
      const Cells& cells = c.cells();
      for (std::uint64_t r = 0; r < n; ++r)
        if (cells[r].kind() == ValueKind::boolean || cells[r].kind() == ValueKind::floating) kinds[group(r)] |= has_other;
    }
  });
  bool all = true, any = false, again = false;
  for (std::uint8_t k : kinds) {
    all = all && (k & ~wrapped) == has_int;
    any = any || (k & ~wrapped) == has_int;
    again = again || k == (has_int | wrapped);
  }
  if (!any) return nullptr;
  // Int groups whose total is past 64 bits, where the sum is used as a Float: that total's
  // nearest Float.
  std::vector<double> past;
  if (again) {
    std::vector<__int128> total(ng, 0);
    with_map(m, [&](auto group) { each_int(c, n, [&](std::uint64_t r, std::int64_t v) { total[group(r)] += v; }); });
    for (std::uint64_t g = 0; g < ng; ++g) {
      if (kinds[g] != (has_int | wrapped)) continue;
      if (as == SumAs::exact_int || fits_64(total[g])) {
        sums[g] = checked_int_total(total[g]);
        kinds[g] = has_int;
        continue;
      }
      if (past.empty()) past.assign(ng, 0.0);
      past[g] = static_cast<double>(total[g]);  // rounded to nearest
      all = false;
    }
  }
  if (all) return Column::of_ints(std::move(sums));
  std::vector<double> floats(ng, -0.0);
  fold_numbers(c, m, floats.data(), nullptr);
  const Validity valid = text_only_groups(c, m);
  ColumnBuilder out;
  for (std::uint64_t g = 0; g < ng; ++g) {
    if (kinds[g] == (has_int | wrapped)) out.push_float(past[g]);
    else if ((kinds[g] & ~wrapped) == has_int) out.push_int(sums[g]);
    else if (!valid[g]) out.push_null();
    else out.push_float(floats[g]);
  }
  return out.finish();
}

ColumnRef sums(const Column& c, const GroupMap& m, SumAs as) {
  if (c.type() == ColumnType::integer || c.type() == ColumnType::cells)
    if (ColumnRef exact = int_sums(c, m, as)) return exact;
  HugeVector<double> sum(m.groups, -0.0);
  fold_numbers(c, m, sum.data(), nullptr);
  return Column::of_floats(std::move(sum), text_only_groups(c, m));
}

// ---- mean, var, std ----

ColumnRef means_or_spreads(const Column& c, const GroupMap& m, Reduction r) {
  HugeVector<double> value(m.groups, -0.0);
  std::vector<std::uint64_t> count(m.groups, 0);
  fold_numbers(c, m, value.data(), count.data());
  for (std::uint64_t g = 0; g < m.groups; ++g) value[g] /= static_cast<double>(count[g]);
  if (r != Reduction::mean) {
    // Sums of squares about each group's mean, in row order from -0.0.
    HugeVector<double> q(m.groups, -0.0);
    with_map(m, [&](auto group) {
      if constexpr (decltype(group)::one) {
        double s = -0.0;  // in a register, as fold_numbers keeps its sum
        const double mean = value[0];
        each_number(c, m.rows, [&](std::uint64_t, double x) {
          const double d = x - mean;
          s += x == x ? d * d : -0.0;
        });
        q[0] = s;
      } else {
        each_number(c, m.rows, [&](std::uint64_t row, double x) {
          if (x != x) return;
          const std::uint64_t g = group(row);
          const double d = x - value[g];
          q[g] += d * d;
        });
      }
    });
    for (std::uint64_t g = 0; g < m.groups; ++g) {
      double v = count[g] < 2 ? nan_v : q[g] / static_cast<double>(count[g] - 1);  // n - 1: none for one value
      if (r == Reduction::std) v = std::sqrt(v);
      value[g] = v;
    }
  }
  return floats_or_missing(c, m, std::move(value), count);
}

// ---- median ----

// The middle of x's values (the mean of the two middle ones for an even count), selected in the
// IEEE total order: the elements a full sort would pick. x holds order words; it is reordered.
double median_of(std::uint64_t* x, std::size_t n) {
  const std::size_t half = n / 2;
  std::nth_element(x, x + half, x + n);
  const double upper = float_from_order_word(x[half]);
  if (n % 2) return upper;
  const double lower = float_from_order_word(*std::max_element(x, x + half));
  return (lower + upper) * 0.5;
}

ColumnRef medians(const Column& c, const GroupMap& m) {
  // The numbers bucketed by group, each group's in row order, then selected group by group.
  std::vector<std::uint64_t> count(m.groups, 0), at(m.groups + 1, 0);
  HugeVector<double> ignored(m.groups, -0.0);
  fold_numbers(c, m, ignored.data(), count.data());
  for (std::uint64_t g = 0; g < m.groups; ++g) at[g + 1] = at[g] + count[g];
  std::vector<std::uint64_t> words(at[m.groups]);
  std::vector<std::uint64_t> next(at.begin(), at.end() - 1);
  with_map(m, [&](auto group) {
    each_number(c, m.rows, [&](std::uint64_t r, double x) {
      if (x == x) words[next[group(r)]++] = float_order_word(x);
    });
  });
  HugeVector<double> value(m.groups, 0.0);
  for (std::uint64_t g = 0; g < m.groups; ++g)
    if (count[g]) value[g] = median_of(words.data() + at[g], count[g]);
  return floats_or_missing(c, m, std::move(value), count);
}

// ---- min, max ----

// best[g]: the row each group keeps of its rows with a value (missing(r) false): the least
// (min) or the greatest (max, the last of equal ones) under less; npos where none.
template <class Group, class Missing, class Less>
void best_rows(std::uint64_t n, Group group, bool min, Missing missing, Less less, std::uint64_t* best) {
  for (std::uint64_t r = 0; r < n; ++r) {
    if (missing(r)) continue;
    std::uint64_t& b = best[group(r)];
    if (b == npos || (min ? less(r, b) : !less(r, b))) b = r;
  }
}

// best_rows over a key a row (an integer word in the value's order), each group's best key kept
// beside its row: no second row read per comparison.
template <class Group, class Missing, class Key>
void best_keyed_rows(std::uint64_t n, std::uint64_t groups, Group group, bool min, Missing missing, Key key,
                     std::uint64_t* best) {
  using K = decltype(key(0));
  auto better = [min](K k, K than) { return min ? k < than : !(k < than); };
  if constexpr (Group::one) {
    std::uint64_t b = npos;
    K bk{};
    for (std::uint64_t r = 0; r < n; ++r) {
      if (missing(r)) continue;
      const K k = key(r);
      if (b == npos || better(k, bk)) {
        b = r;
        bk = k;
      }
    }
    best[0] = b;
  } else {
    // Each group's key starts at the worst one: a max takes its first key at once (>=), and a
    // min asks whether the group has a row yet only for a key equal to that worst one.
    const K worst = min ? std::numeric_limits<K>::max() : std::numeric_limits<K>::lowest();
    std::vector<K> bk(groups, worst);
    for (std::uint64_t r = 0; r < n; ++r) {
      if (missing(r)) continue;
      const K k = key(r);
      const std::uint64_t g = group(r);
      if (better(k, bk[g]) || (k == worst && best[g] == npos)) {
        best[g] = r;
        bk[g] = k;
      }
    }
  }
}

// The first row of a text column bearing its least (min) or greatest text: each text in use
// compared once (a text that repeats is one value, whichever row has it).
std::uint64_t extreme_text_row(const Column& c, std::uint64_t n, bool min) {
  const TextDict& dict = *c.dict();
  const auto codes = c.codes().first(n);
  std::vector<std::uint8_t> used(dict.size());
  for (std::uint32_t code : codes)
    if (code != Column::null_code) used[code] = 1;
  std::uint32_t best = Column::null_code;
  for (std::uint32_t code = 0; code < used.size(); ++code) {
    if (!used[code]) continue;
    if (best == Column::null_code || (min ? dict.text(code) < dict.text(best) : dict.text(code) > dict.text(best)))
      best = code;
  }
  if (best == Column::null_code) return npos;
  return static_cast<std::uint64_t>(std::find(codes.begin(), codes.end(), best) - codes.begin());
}

std::vector<std::uint64_t> extreme_rows(const Column& c, const GroupMap& m, bool min) {
  std::vector<std::uint64_t> best(m.groups, npos);
  const Validity& valid = c.validity();
  const std::uint64_t n = m.rows;
  with_map(m, [&](auto group) {
    auto run = [&](auto missing, auto key) {
      if (valid.all()) best_keyed_rows(n, m.groups, group, min, missing, key, best.data());
      else
        best_keyed_rows(
            n, m.groups, group, min, [&](std::uint64_t r) { return !valid[r] || missing(r); }, key, best.data());
    };
    auto never = [](std::uint64_t) { return false; };
    switch (c.type()) {
      case ColumnType::integer: {
        const std::int64_t* const v = c.ints().data();
        return run(never, [v](std::uint64_t r) { return v[r]; });
      }
      case ColumnType::floating: {  // the IEEE total order, as frame_value_cmp, NaN left out
        const double* const v = c.floats().data();
        return run([v](std::uint64_t r) { return v[r] != v[r]; }, [v](std::uint64_t r) { return float_order_word(v[r]); });
      }
      case ColumnType::boolean: {
        const std::uint8_t* const v = c.bools().data();
        return run(never, [v](std::uint64_t r) { return v[r]; });
      }
      case ColumnType::text: {
        if constexpr (decltype(group)::one) {
          best[0] = extreme_text_row(c, n, min);
          return;
        }
        const std::uint32_t* const code = c.codes().data();
        const TextDict& dict = *c.dict();
        return best_rows(
            n, group, min, [code](std::uint64_t r) { return code[r] == Column::null_code; },
            [&](std::uint64_t a, std::uint64_t b) { return code[a] != code[b] && dict.text(code[a]) < dict.text(code[b]); },
            best.data());
      }
      case ColumnType::cells: {
        const Cells& cells = c.cells();
        return best_rows(
            n, group, min, [&](std::uint64_t r) { return cells[r].is_null() || is_nan(cells[r]); },
            [&](std::uint64_t a, std::uint64_t b) { return frame_value_cmp(cells[a], cells[b]) < 0; }, best.data());
      }
    }
  });
  // A group with nothing else keeps its first NaN, as a Series of NaN only gives.
  if ((c.type() == ColumnType::floating || c.type() == ColumnType::cells) &&
      std::find(best.begin(), best.end(), npos) != best.end()) {
    std::vector<std::uint8_t> open(m.groups);
    for (std::uint64_t g = 0; g < m.groups; ++g) open[g] = best[g] == npos;
    with_map(m, [&](auto group) {
      for (std::uint64_t r = 0; r < n; ++r) {
        const bool nan = c.type() == ColumnType::floating ? c.floats()[r] != c.floats()[r] && valid[r] : is_nan(c.cells()[r]);
        if (!nan) continue;
        const std::uint64_t g = group(r);
        if (open[g]) best[g] = r;
        open[g] = 0;
      }
    });
  }
  return best;
}

// ---- first, last ----

// Each group's first (or last) row holding a value; where none does, its first (last) NaN, else
// its first (last) row; npos for a group without rows.
std::vector<std::uint64_t> end_rows(const Column& c, const GroupMap& m, bool first) {
  std::vector<std::uint64_t> best(m.groups, npos);
  std::vector<std::uint8_t> rank(m.groups, 0);  // of the row kept: 2 a value, 1 a NaN, 0 a Null
  const bool floats = c.type() == ColumnType::floating;
  const bool cells = c.type() == ColumnType::cells;
  with_map(m, [&](auto group) {
    each_presence(c, m.rows, [&](std::uint64_t r, bool present) {
      std::uint8_t k = 2;
      if (!present) {
        const bool nan = floats ? c.validity()[r] : cells && is_nan(c.cells()[r]);
        k = nan ? 1 : 0;
      }
      const std::uint64_t g = group(r);
      if (best[g] == npos || (first ? k > rank[g] : k >= rank[g])) {
        best[g] = r;
        rank[g] = k;
      }
    });
  });
  return best;
}

}  // namespace

// Whole-column kernels over typed storage: vector loops (GCC vector types, four lanes of 64
// bits), built for AVX2 and plain x86-64 (chosen at load time), over the runs of rows without a
// Null; the rows among Nulls are taken one by one. Each gives what the row-by-row reduction
// gives, bit for bit: an Int total is exact, and of equal order words the bits are equal,
// whichever row holds them.
namespace whole_kernels {

typedef std::int64_t i4 __attribute__((vector_size(32)));
typedef std::uint64_t u4 __attribute__((vector_size(32)));
typedef double d4 __attribute__((vector_size(32)));

constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();

// Int values: their exact total, a bound on every |v| (each |v|, one less for a negative v,
// or-ed), the least and the greatest value.
struct IntParts {
  __int128 total = 0;
  std::uint64_t bits = 0;
  std::int64_t min = most, max = least;
  void add(std::int64_t x) noexcept { add_if(x, true); }
  // x where `valid`, else nothing: no branch on a row's being Null.
  void add_if(std::int64_t x, bool valid) noexcept {
    total += valid ? x : 0;
    bits |= valid ? static_cast<std::uint64_t>(x < 0 ? ~x : x) : 0;
    min = valid & (x < min) ? x : min;
    max = valid & (x > max) ? x : max;
  }
  // Adds another part's values (exact: in any order).
  void merge(const IntParts& o) noexcept {
    total += o.total;
    bits |= o.bits;
    min = o.min < min ? o.min : min;
    max = o.max > max ? o.max : max;
  }
};

// Unaligned moves, written out in place: a function taking or returning a vector would change
// the calling convention between the two builds.
#define VORKA_LOAD4(v, p) __builtin_memcpy(&(v), (p), 32)

// step(j, x) for each vector x of four of v's values, four vectors (j = 0 to 3) a step, each
// into its own sums: more loads in flight. Returns the rows taken (a multiple of 16).
template <class Step>
inline __attribute__((always_inline)) std::size_t by_four_vectors(const std::int64_t* v, std::size_t n, Step step) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
#pragma GCC unroll 4
    for (std::size_t j = 0; j < 4; ++j) {
      i4 x;
      VORKA_LOAD4(x, v + i + 4 * j);
      step(j, x);
    }
  }
  return i;
}

// The total of v's values (n below 2^31) and, with `bound`, their bits: each value read as its
// unsigned high and low halves (neither sum can wrap), less 2^64 for each negative one.
template <bool bound>
inline __attribute__((always_inline)) void int_total_body(const std::int64_t* v, std::size_t n, IntParts* out) {
  u4 high[4] = {}, low[4] = {}, bits[4] = {};
  i4 negatives[4] = {};
  const u4 low_mask = {0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu};
  std::size_t i = by_four_vectors(v, n, [&](std::size_t j, i4 x) {
    const u4 ux = reinterpret_cast<u4>(x);
    high[j] += ux >> 32;
    low[j] += ux & low_mask;
    const i4 negative = x < 0;  // -1 for a negative value
    negatives[j] += negative;
    if constexpr (bound) bits[j] |= reinterpret_cast<u4>(x ^ negative);
  });
  __int128 total = 0;
  for (std::size_t j = 0; j < 4; ++j)
    for (std::size_t k = 0; k < 4; ++k) {
      total += (static_cast<__int128>(high[j][k]) << 32) + static_cast<__int128>(low[j][k]);
      total += static_cast<__int128>(negatives[j][k]) * (static_cast<__int128>(1) << 64);
      out->bits |= bits[j][k];
    }
  for (; i < n; ++i) {
    total += v[i];
    if constexpr (bound) out->bits |= static_cast<std::uint64_t>(v[i] < 0 ? ~v[i] : v[i]);
  }
  out->total += total;
}

VORKA_TARGET_CLONES("avx2", "default") void int_sum(const std::int64_t* v, std::size_t n, IntParts* out) {
  int_total_body<false>(v, n, out);
}
VORKA_TARGET_CLONES("avx2", "default") void int_total_and_bound(const std::int64_t* v, std::size_t n,
                                                                IntParts* out) {
  int_total_body<true>(v, n, out);
}

// The least (min) or greatest of v's values.
template <bool min>
inline __attribute__((always_inline)) void int_extreme_body(const std::int64_t* v, std::size_t n, IntParts* out) {
  const std::int64_t start = min ? most : least;
  i4 acc[4];
  for (auto& a : acc) a = i4{start, start, start, start};
  std::size_t i = by_four_vectors(v, n, [&](std::size_t j, i4 x) {
    if constexpr (min) acc[j] = x < acc[j] ? x : acc[j];
    else acc[j] = x > acc[j] ? x : acc[j];
  });
  std::int64_t best = min ? out->min : out->max;
  for (std::size_t j = 0; j < 4; ++j)
    for (std::size_t k = 0; k < 4; ++k) best = min ? std::min(best, acc[j][k]) : std::max(best, acc[j][k]);
  for (; i < n; ++i) best = min ? std::min(best, v[i]) : std::max(best, v[i]);
  (min ? out->min : out->max) = best;
}

VORKA_TARGET_CLONES("avx2", "default") void int_min(const std::int64_t* v, std::size_t n, IntParts* out) {
  int_extreme_body<true>(v, n, out);
}
VORKA_TARGET_CLONES("avx2", "default") void int_max(const std::int64_t* v, std::size_t n, IntParts* out) {
  int_extreme_body<false>(v, n, out);
}

// Float values: the least and greatest IEEE total-order key (a signed word, its own inverse) of
// the values other than NaN, and their count.
struct FloatParts {
  std::int64_t min = most, max = least;
  std::uint64_t count = 0;
  void add(double x) noexcept { add_if(x, true); }
  // x where `valid` and a number, else nothing: no branch on a row's being Null or NaN.
  void add_if(double x, bool valid) noexcept {
    const bool use = valid & (x == x);
    const std::int64_t key = order_key(x);
    min = use & (key < min) ? key : min;
    max = use & (key > max) ? key : max;
    count += use;
  }
  static std::int64_t order_key(double x) noexcept {
    const std::int64_t bits = std::bit_cast<std::int64_t>(x);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  }
  void merge(const FloatParts& o) noexcept {
    min = o.min < min ? o.min : min;
    max = o.max > max ? o.max : max;
    count += o.count;
  }
  static double from_key(std::int64_t key) noexcept {
    return std::bit_cast<double>(key ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(key >> 63) >> 1));
  }
};

// FloatParts in four lanes (inlined into each kernel: no vector crosses a call).
struct FloatLanes {
  i4 top = {most, most, most, most}, bottom = {least, least, least, least};
  i4 lo = top, hi = bottom, count{};
  // The values of x whose lane in `use` is -1 (a row with a value).
  inline __attribute__((always_inline)) void take(d4 x, i4 use) {
    const i4 bits = reinterpret_cast<i4>(x);
    const i4 key = bits ^ reinterpret_cast<i4>(reinterpret_cast<u4>(bits < 0) >> 1);
    use &= x == x;  // NaN left out
    count -= use;
    const i4 for_min = (key & use) | (top & ~use);
    const i4 for_max = (key & use) | (bottom & ~use);
    lo = for_min < lo ? for_min : lo;
    hi = for_max > hi ? for_max : hi;
  }
  inline __attribute__((always_inline)) void into(FloatParts* out) const {
    for (std::size_t k = 0; k < 4; ++k) {
      out->min = lo[k] < out->min ? lo[k] : out->min;
      out->max = hi[k] > out->max ? hi[k] : out->max;
      out->count += static_cast<std::uint64_t>(count[k]);
    }
  }
};

VORKA_TARGET_CLONES("avx2", "default") void float_parts(const double* v, std::size_t n, FloatParts* out) {
  FloatLanes lanes;
  const i4 every = {-1, -1, -1, -1};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    d4 x;
    VORKA_LOAD4(x, v + i);
    lanes.take(x, every);
  }
  lanes.into(out);
  for (; i < n; ++i) out->add(v[i]);
}

// float_parts over rows 0 to 64 * nwords - 1, row r taken where bit r % 64 of words[r / 64] is
// set: each four rows' bits widened to a lane mask.
VORKA_TARGET_CLONES("avx2", "default") void float_parts_masked(const double* v, const std::uint64_t* words,
                                                               std::size_t nwords, FloatParts* out) {
  FloatLanes lanes;
  const i4 lane_bit = {1, 2, 4, 8};
  for (std::size_t w = 0; w < nwords; ++w) {
    const std::uint64_t word = words[w];
    for (std::size_t j = 0; j < 16; ++j) {
      d4 x;
      VORKA_LOAD4(x, v + w * 64 + 4 * j);
      const std::int64_t nibble = static_cast<std::int64_t>((word >> (4 * j)) & 15);
      lanes.take(x, (i4{nibble, nibble, nibble, nibble} & lane_bit) != 0);
    }
  }
  lanes.into(out);
}

#undef VORKA_LOAD4

}  // namespace whole_kernels

namespace {

// kernel(begin, end) over each run of rows 0 to n - 1 whose 64-row words hold no Null, row(r,
// valid) for each other row.
template <class Kernel, class Row>
void by_valid_runs(const Validity& valid, std::size_t n, Kernel kernel, Row row) {
  const auto words = valid.words();
  std::size_t start = 0;
  for (std::size_t w = 0; w < words.size() && w * 64 < n; ++w) {
    const std::uint64_t word = words[w];
    if (word == ~std::uint64_t{0}) continue;
    if (start < w * 64) kernel(start, w * 64);
    for (std::size_t r = w * 64; r < std::min(n, w * 64 + 64); ++r) row(r, ((word >> (r & 63)) & 1) != 0);
    start = w * 64 + 64;
  }
  if (start < n) kernel(start, n);
}

// The parts of rows 0 to n - 1: kernel(begin, end, parts) over the runs without a Null, row(r,
// valid, parts) for the other rows. A long column without Nulls is split over the kernel
// threads, each run's parts merged (exactly: a total, an extreme, a count) under a lock.
template <class Parts, class Kernel, class Row>
Parts parts_of(const Validity& valid, std::size_t n, Kernel kernel, Row row) {
  Parts parts;
  // Only a long column pays for the hand-over to other threads (on a busy machine it costs more
  // than the pass over a million rows).
  constexpr std::size_t grain = std::size_t{1} << 21;
  if (valid.all() && n >= 2 * grain) {
    std::mutex lock;
    parallel_for(n, grain, [&](std::size_t begin, std::size_t end) {
      Parts mine;
      kernel(begin, end, mine);
      const std::lock_guard<std::mutex> held(lock);
      parts.merge(mine);
    });
    return parts;
  }
  by_valid_runs(
      valid, n, [&](std::size_t begin, std::size_t end) { kernel(begin, end, parts); },
      [&](std::size_t r, bool present) { row(r, present, parts); });
  return parts;
}

// count, sum, mean, min and max of an Int or Float column, read in vectorised passes; nothing
// where another path gives the result (a Float sum or mean is added in row order, which no vector
// does faster; a column with no value left keeps its own rule).
std::optional<FrameValue> whole_of_typed(const Column& c, Reduction r, SumAs as) {
  const std::size_t n = c.size();
  const Validity& valid = c.validity();
  if (c.type() == ColumnType::integer) {
    if (r == Reduction::count) return FrameValue::integer(static_cast<std::int64_t>(n - valid.nulls()));
    if (r != Reduction::sum && r != Reduction::mean && r != Reduction::min && r != Reduction::max) return std::nullopt;
    const std::int64_t* const v = c.ints().data();
    const auto parts = parts_of<whole_kernels::IntParts>(
        valid, n,
        [&](std::size_t begin, std::size_t end, whole_kernels::IntParts& into) {
          constexpr std::size_t most_rows = std::size_t{1} << 30;  // the kernels' halves never wrap
          for (std::size_t at = begin; at < end; at += most_rows) {
            const std::size_t rows = std::min(most_rows, end - at);
            if (r == Reduction::min) whole_kernels::int_min(v + at, rows, &into);
            else if (r == Reduction::max) whole_kernels::int_max(v + at, rows, &into);
            else if (r == Reduction::sum) whole_kernels::int_sum(v + at, rows, &into);
            else whole_kernels::int_total_and_bound(v + at, rows, &into);
          }
        },
        [&](std::size_t row, bool present, whole_kernels::IntParts& into) { into.add_if(v[row], present); });
    const std::uint64_t count = n - valid.nulls();
    if (count == 0) return std::nullopt;
    const __int128 total = parts.total;
    switch (r) {
      case Reduction::min: return FrameValue::integer(parts.min);
      case Reduction::max: return FrameValue::integer(parts.max);
      case Reduction::sum:
        if (as == SumAs::floating && !fits_64(total)) return FrameValue::floating(static_cast<double>(total));
        return FrameValue::integer(checked_int_total(total));
      default: {
        // Every partial sum an integer within 2^53: each Float addition in row order is exact,
        // so their sum is the exact total.
        const __int128 bound = (static_cast<__int128>(parts.bits) + 1) * static_cast<__int128>(count);
        if (bound > (static_cast<__int128>(1) << 53)) return std::nullopt;
        return FrameValue::floating(static_cast<double>(total) / static_cast<double>(count));
      }
    }
  }
  if (c.type() == ColumnType::floating && (r == Reduction::count || r == Reduction::min || r == Reduction::max)) {
    const double* const v = c.floats().data();
    // With Nulls: the whole words of the bitmap as lane masks, the rows past them as below.
    const auto words = valid.words();
    const std::size_t masked = std::min<std::size_t>(words.size(), n / 64);
    whole_kernels::FloatParts head;
    if (masked) whole_kernels::float_parts_masked(v, words.data(), masked, &head);
    Validity tail_valid;
    for (std::size_t row = masked * 64; row < std::min<std::size_t>(n, words.size() * 64); ++row)
      if (!valid[row]) tail_valid.set_null(row - masked * 64);
    auto parts = parts_of<whole_kernels::FloatParts>(
        tail_valid, n - masked * 64,
        [&](std::size_t begin, std::size_t end, whole_kernels::FloatParts& into) {
          whole_kernels::float_parts(v + masked * 64 + begin, end - begin, &into);
        },
        [&](std::size_t row, bool present, whole_kernels::FloatParts& into) {
          into.add_if(v[masked * 64 + row], present);
        });
    parts.merge(head);
    if (r == Reduction::count) return FrameValue::integer(static_cast<std::int64_t>(parts.count));
    if (parts.count == 0) return std::nullopt;  // NaN and Null only: their own rule
    return FrameValue::floating(whole_kernels::FloatParts::from_key(r == Reduction::min ? parts.min : parts.max));
  }
  return std::nullopt;
}

}  // namespace

void refuse_text_among_numbers(const Column& c) {
  if (c.type() != ColumnType::cells) return;  // a typed column holds one kind
  bool text = false, number = false;
  for (const FrameValue& v : c.cells()) {
    const ValueKind k = v.kind();
    text |= k == ValueKind::text;
    number |= k == ValueKind::integer || k == ValueKind::floating || k == ValueKind::boolean;
    if (text && number) throw FrameError::type_mismatch("cannot convert to f64");
  }
}

void missing_rows(const Column& c, std::uint8_t* out) {
  each_presence(c, c.size(), [out](std::uint64_t r, bool present) { out[r] = !present; });
}

std::int64_t checked_int_total(__int128 total) {
  if (!fits_64(total))
    throw Error(ErrorKind::overflow, "sum of Int values does not fit in 64 bits");
  return static_cast<std::int64_t>(total);
}

ColumnRef reduce_groups(const Column& c, const GroupMap& groups, Reduction r, SumAs as) {
  if (number_reduction(r)) refuse_text_among_numbers(c);
  switch (r) {
    case Reduction::count: return counts(c, groups);
    case Reduction::sum: return sums(c, groups, as);
    case Reduction::mean:
    case Reduction::var:
    case Reduction::std: return means_or_spreads(c, groups, r);
    case Reduction::median: return medians(c, groups);
    case Reduction::min:
    case Reduction::max: return c.take(extreme_rows(c, groups, r == Reduction::min));
    case Reduction::first:
    case Reduction::last: return c.take(end_rows(c, groups, r == Reduction::first));
  }
  return Column::empty();
}

std::uint64_t reduce_bytes(const Column& c, std::uint64_t groups, std::uint64_t rows, Reduction r) {
  switch (r) {
    case Reduction::count: return price_times(groups, 8);
    case Reduction::sum:  // an Int or cells column's kind byte a group besides its sums
      return price_times(groups, c.type() == ColumnType::integer || c.type() == ColumnType::cells ? 9 : 8);
    case Reduction::mean: return price_sum(price_times(groups, 16), validity_bytes(groups));  // sums, counts
    case Reduction::var:
    case Reduction::std: return price_sum(price_times(groups, 24), validity_bytes(groups));  // and squares
    case Reduction::median:  // the numbers bucketed, a count and a place a group
      return price_sum(price_times(rows, 8), price_sum(price_times(groups, 40), validity_bytes(groups)));
    case Reduction::min:
    case Reduction::max:
    case Reduction::first:
    case Reduction::last: return price_sum(price_times(groups, 9), taken_bytes(c, groups));  // the rows chosen
  }
  return 0;
}

FrameValue reduce_whole(const Column& c, Reduction r, SumAs as) {
  if (std::optional<FrameValue> v = whole_of_typed(c, r, as)) return *v;
  GroupMap whole;
  whole.rows = c.size();
  FrameValue v = reduce_groups(c, whole, r, as)->cell(0);
  return v.is_null() ? FrameValue::floating(nan_v) : v;
}

bool holds_text(const Column& c) {
  switch (c.type()) {
    case ColumnType::text:
      for (std::size_t r = 0; r < c.size(); ++r)
        if (!c.is_null(r)) return true;
      return false;
    case ColumnType::cells: {
      const Cells& cells = c.cells();
      return std::any_of(cells.begin(), cells.end(), [](const FrameValue& v) { return v.kind() == ValueKind::text; });
    }
    default: return false;
  }
}

void readings(const Column& c, double* out, Reduction r) {
  if (number_reduction(r)) refuse_text_among_numbers(c);
  const std::size_t n = c.size();
  const Validity& valid = c.validity();
  auto typed = [&](auto value) {
    for (std::size_t i = 0; i < n; ++i) out[i] = value(i);
    if (valid.all()) return;
    for (std::size_t i = 0; i < n; ++i)
      if (!valid[i]) out[i] = nan_v;
  };
  switch (c.type()) {
    case ColumnType::floating: {
      const double* const v = c.floats().data();
      return typed([v](std::size_t i) { return v[i]; });
    }
    case ColumnType::integer: {
      const std::int64_t* const v = c.ints().data();
      return typed([v](std::size_t i) { return static_cast<double>(v[i]); });
    }
    case ColumnType::boolean: {
      const std::uint8_t* const v = c.bools().data();
      return typed([v](std::size_t i) { return v[i] ? 1.0 : 0.0; });
    }
    default:
      std::fill_n(out, n, nan_v);
      each_number(c, n, [out](std::uint64_t row, double x) { out[row] = x; });
  }
}

}  // namespace vorka::frame
