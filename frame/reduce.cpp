// frame/reduce.cpp: each reduction is one pass over the column's storage per group map (var two,
// median a bucketing), the missing values skipped in the pass itself.
#include "frame/reduce.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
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

// Whether some row of the first n is missing: Null or a Float NaN.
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
      each_number(c, m.rows, [&](std::uint64_t, double x) {
        const bool number = x == x;
        s += number ? x : -0.0;  // x + -0.0 == x: a NaN is skipped without a branch
        k += number;
      });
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
ColumnRef int_sums(const Column& c, const GroupMap& m) {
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
  if (again) {
    std::vector<__int128> total(ng, 0);
    with_map(m, [&](auto group) { each_int(c, n, [&](std::uint64_t r, std::int64_t v) { total[group(r)] += v; }); });
    for (std::uint64_t g = 0; g < ng; ++g)
      if (kinds[g] == (has_int | wrapped)) sums[g] = checked_int_total(total[g]);
  }
  if (all) return Column::of_ints(std::move(sums));
  std::vector<double> floats(ng, -0.0);
  fold_numbers(c, m, floats.data(), nullptr);
  const Validity valid = text_only_groups(c, m);
  ColumnBuilder out;
  for (std::uint64_t g = 0; g < ng; ++g) {
    if ((kinds[g] & ~wrapped) == has_int) out.push_int(sums[g]);
    else if (!valid[g]) out.push_null();
    else out.push_float(floats[g]);
  }
  return out.finish();
}

ColumnRef sums(const Column& c, const GroupMap& m) {
  if (c.type() == ColumnType::integer || c.type() == ColumnType::cells)
    if (ColumnRef exact = int_sums(c, m)) return exact;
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

}  // namespace

std::int64_t checked_int_total(__int128 total) {
  if (total < std::numeric_limits<std::int64_t>::min() || total > std::numeric_limits<std::int64_t>::max())
    throw Error(ErrorKind::overflow, "sum of Int values does not fit in 64 bits");
  return static_cast<std::int64_t>(total);
}

ColumnRef reduce_groups(const Column& c, const GroupMap& groups, Reduction r) {
  switch (r) {
    case Reduction::count: return counts(c, groups);
    case Reduction::sum: return sums(c, groups);
    case Reduction::mean:
    case Reduction::var:
    case Reduction::std: return means_or_spreads(c, groups, r);
    case Reduction::median: return medians(c, groups);
    case Reduction::min:
    case Reduction::max: return c.take(extreme_rows(c, groups, r == Reduction::min));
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
    case Reduction::max: return price_sum(price_times(groups, 8), taken_bytes(c, groups));  // the rows chosen
  }
  return 0;
}

FrameValue reduce_whole(const Column& c, Reduction r) {
  GroupMap whole;
  whole.rows = c.size();
  FrameValue v = reduce_groups(c, whole, r)->cell(0);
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

void readings(const Column& c, double* out) {
  std::fill_n(out, c.size(), nan_v);
  each_number(c, c.size(), [out](std::uint64_t r, double x) { out[r] = x; });
}

}  // namespace vorka::frame
