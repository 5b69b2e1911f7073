// frame/group.cpp: rows ranked by key (typed words, or one hashed pass over the cells), then one
// pass per aggregated column.
#include "frame/group.hpp"

#include "core/interrupt.hpp"
#include "core/parallel_for.hpp"
#include "frame/keys.hpp"
#include "frame/sort.hpp"
#include "frame/stats.hpp"

#include <algorithm>
#include <numeric>

namespace vorka::frame {

namespace {

// A zero number of either sign (one key with the others: keys.hpp).
bool zero_number(const FrameValue& v) noexcept {
  return (v.kind() == ValueKind::floating && v.as_float() == 0.0) || (v.kind() == ValueKind::integer && v.as_int() == 0);
}

// Groups numbered in order of first appearance (by the cell table), renumbered by key.
std::uint64_t rank_by_cells(const std::vector<const Cells*>& cols, std::uint64_t n, std::vector<std::uint64_t>& group) {
  KeyTable table(cols);
  group = table.insert_all(n);
  std::vector<std::uint64_t> order(table.groups());
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  merge_sort_by(order, [&](std::uint64_t a, std::uint64_t b) {
    for (const Cells* c : cols) {
      const FrameValue &x = (*c)[table.first_row(a)], &y = (*c)[table.first_row(b)];
      // A group's key holds -0.0 or 0.0, whichever came first: the next column decides between them.
      if (zero_number(x) && zero_number(y)) continue;
      auto o = frame_value_cmp(x, y);
      if (o != 0) return o < 0;
    }
    return false;
  });
  std::vector<std::uint64_t> rank(order.size());
  for (std::uint64_t i = 0; i < order.size(); ++i) rank[order[i]] = i;
  for (auto& id : group) id = rank[id];
  return order.size();
}

}  // namespace

RowGroups frame_group_rows(const DataFrame& frame, const std::vector<std::string>& keys) {
  RowGroups g;
  const ColumnIndex columns(frame);
  for (const auto& k : keys) g.key_columns.push_back(columns[k].column.get());
  const std::uint64_t n = frame.nrows();
  std::uint64_t ngroups;
  if (keys.empty()) {
    // Every row has the empty key: one group when there are rows.
    g.group_of_row.assign(n, 0);
    ngroups = n > 0 ? 1 : 0;
  } else if (keys.size() == 1) {
    // One column gives its ranks' first and last rows itself (texts ranked by their bytes
    // read them off the sorted rows).
    if (auto ranked = rank_typed_column(*g.key_columns[0], n, true)) {
      g.group_of_row = std::move(ranked->rank_of_row);
      g.first_row = std::move(ranked->first_row);
      g.last_row = std::move(ranked->last_row);
      g.group_size = std::move(ranked->size);
      return g;
    }
    ngroups = rank_by_cells({&g.key_columns[0]->cells()}, n, g.group_of_row);
  } else if (auto typed = rank_typed_rows(g.key_columns, n, g.group_of_row)) {
    ngroups = *typed;
  } else {
    std::vector<const Cells*> cells;
    for (const Column* c : g.key_columns) cells.push_back(&c->cells());
    ngroups = rank_by_cells(cells, n, g.group_of_row);
  }
  g.first_row.assign(ngroups, KeyTable::npos);
  g.last_row.resize(ngroups);
  for (std::uint64_t r = 0; r < n; ++r) {
    const std::uint64_t id = g.group_of_row[r];
    if (g.first_row[id] == KeyTable::npos) g.first_row[id] = r;
    g.last_row[id] = r;
  }
  return g;
}

namespace {

// Whether some row of the column is Null.
bool has_nulls(const Column& c) {
  switch (c.type()) {
    case ColumnType::text:
      if (!c.rows_are_entries()) {
        const auto codes = c.codes();
        return std::find(codes.begin(), codes.end(), Column::null_code) != codes.end();
      }
      break;
    case ColumnType::cells: {
      const Cells& cells = c.cells();
      return std::any_of(cells.begin(), cells.end(), [](const FrameValue& v) { return v.is_null(); });
    }
    default: break;
  }
  return !c.validity().all();  // the bitmap reaches the last Null
}

// The row each group keeps of its non-Null rows: the least (min) or the greatest (max, the
// last of equal ones) under less, or npos.
template <class Less>
std::vector<std::uint64_t> best_rows(const Column& c, const RowGroups& groups, bool min, Less less) {
  const auto& gof = groups.group_of_row;
  std::vector<std::uint64_t> best(groups.ngroups(), Column::npos);
  for (std::uint64_t r = 0; r < gof.size(); ++r) {
    if (c.is_null(r)) continue;
    std::uint64_t& b = best[gof[r]];
    if (b == Column::npos || (min ? less(r, b) : !less(r, b))) b = r;
  }
  return best;
}

std::vector<std::uint64_t> extreme_rows(const Column& c, const RowGroups& groups, bool min) {
  switch (c.type()) {
    case ColumnType::integer: {
      const std::int64_t* const v = c.ints().data();
      return best_rows(c, groups, min, [v](std::uint64_t a, std::uint64_t b) { return v[a] < v[b]; });
    }
    case ColumnType::floating: {  // the IEEE total order, as frame_value_cmp
      const double* const v = c.floats().data();
      return best_rows(c, groups, min, [v](std::uint64_t a, std::uint64_t b) {
        return float_order_word(v[a]) < float_order_word(v[b]);
      });
    }
    case ColumnType::boolean: {
      const std::uint8_t* const v = c.bools().data();
      return best_rows(c, groups, min, [v](std::uint64_t a, std::uint64_t b) { return v[a] < v[b]; });
    }
    case ColumnType::text: {
      const std::uint32_t* const code = c.codes().data();
      const TextDict& dict = *c.dict();
      return best_rows(c, groups, min, [&](std::uint64_t a, std::uint64_t b) {
        return code[a] != code[b] && dict.text(code[a]) < dict.text(code[b]);
      });
    }
    case ColumnType::cells: break;
  }
  const Cells& cells = c.cells();
  return best_rows(c, groups, min,
                   [&](std::uint64_t a, std::uint64_t b) { return frame_value_cmp(cells[a], cells[b]) < 0; });
}

// The groups holding a text but no number are Null in a sum (a text has no number to add);
// a group of Nulls only keeps its -0.0. Only text and cells columns hold texts.
Validity text_only_groups(const Column& c, const RowGroups& groups) {
  Validity valid;
  if (c.type() != ColumnType::text && c.type() != ColumnType::cells) return valid;
  const auto& gof = groups.group_of_row;
  if (c.type() == ColumnType::text && !has_nulls(c)) {
    // Every row a text: every group (none is empty) holds one and no number.
    for (std::uint64_t g = 0; g < groups.ngroups(); ++g) valid.set_null(g);
    return valid;
  }
  std::vector<std::uint8_t> texts(groups.ngroups(), 0), numbers(groups.ngroups(), 0);
  if (c.type() == ColumnType::text) {
    for (std::uint64_t r = 0; r < gof.size(); ++r) texts[gof[r]] |= !c.is_null(r);
  } else {
    const Cells& cells = c.cells();
    for (std::uint64_t r = 0; r < gof.size(); ++r) {
      const ValueKind k = cells[r].kind();
      texts[gof[r]] |= k == ValueKind::text;
      numbers[gof[r]] |= k != ValueKind::text && k != ValueKind::null;
    }
  }
  for (std::uint64_t g = 0; g < groups.ngroups(); ++g)
    if (texts[g] && !numbers[g]) valid.set_null(g);
  return valid;
}

// The sums of a column over `groups`, with each group whose numbers are all Ints (one at least)
// summed exactly as an Int (OverflowError past 64 bits); the other groups' sums are Floats (Null
// for a group of texts and no number). Null when no group is all Ints. A group holds the same
// values however its column is stored, so its sum is of the same kind either way.
ColumnRef int_group_sums(const Column& c, const RowGroups& groups) {
  const auto& gof = groups.group_of_row;
  const std::uint64_t ng = groups.ngroups(), n = gof.size();
  constexpr std::uint8_t has_int = 1, has_other = 2, wrapped = 4;
  // Sums kept in 64 bits, wrapping: a group that never passed 64 bits on the way is exact, and
  // only a group that did is summed again in 128 (rare: its total seldom fits).
  HugeVector<std::int64_t> sums(ng, 0);
  std::vector<std::uint8_t> kinds(ng, 0);
  each_int(c, n, [&](std::uint64_t r, std::int64_t v) {
    const std::uint64_t g = gof[r];
    kinds[g] |= __builtin_add_overflow(sums[g], v, &sums[g]) ? has_int | wrapped : has_int;
  });
  if (c.type() == ColumnType::cells) {
    const Cells& cells = c.cells();
    for (std::uint64_t r = 0; r < n; ++r)
      if (cells[r].kind() == ValueKind::boolean || cells[r].kind() == ValueKind::floating) kinds[gof[r]] |= has_other;
  }
  bool all = true, any = false, again = false;
  for (std::uint8_t k : kinds) {
    all = all && (k & ~wrapped) == has_int;
    any = any || (k & ~wrapped) == has_int;
    again = again || k == (has_int | wrapped);
  }
  if (!any) return nullptr;
  if (again) {
    std::vector<__int128> total(ng, 0);
    each_int(c, n, [&](std::uint64_t r, std::int64_t v) { total[gof[r]] += v; });
    for (std::uint64_t g = 0; g < ng; ++g)
      if (kinds[g] == (has_int | wrapped)) sums[g] = checked_int_total(total[g]);
  }
  if (all) return Column::of_ints(std::move(sums));
  std::vector<double> floats(ng, -0.0);
  each_number(c, n, [&](std::uint64_t r, double x) { floats[gof[r]] += x; });
  const Validity valid = text_only_groups(c, groups);
  ColumnBuilder out;
  for (std::uint64_t g = 0; g < ng; ++g) {
    if ((kinds[g] & ~wrapped) == has_int) out.push_int(sums[g]);
    else if (!valid[g]) out.push_null();
    else out.push_float(floats[g]);
  }
  return out.finish();
}

// What aggregate_column makes of a column over `groups` groups, and the scratch it holds.
std::uint64_t aggregate_bytes(const Column& c, std::uint64_t groups, Aggregation agg) {
  switch (agg) {
    case Aggregation::sum:  // an Int or cells column's kind byte a group besides its sums
      return price_times(groups, c.type() == ColumnType::integer || c.type() == ColumnType::cells ? 9 : 8);
    case Aggregation::count: return price_times(groups, 8);
    case Aggregation::mean: return price_sum(price_times(groups, 16), validity_bytes(groups));  // sums, counts
    case Aggregation::min:
    case Aggregation::max: return price_sum(price_times(groups, 8), taken_bytes(c, groups));  // the rows chosen
    case Aggregation::first:
    case Aggregation::last: break;
  }
  return taken_bytes(c, groups);
}

}  // namespace

ColumnRef aggregate_column(const Column& column, const RowGroups& groups, Aggregation agg) {
  const std::uint64_t ng = groups.ngroups();
  const auto& gof = groups.group_of_row;
  const std::uint64_t n = gof.size();
  interrupt_point(n);
  switch (agg) {
    case Aggregation::sum:
    case Aggregation::mean: {
      if (agg == Aggregation::sum && (column.type() == ColumnType::integer || column.type() == ColumnType::cells))
        if (ColumnRef exact = int_group_sums(column, groups)) return exact;
      HugeVector<double> sum(ng, -0.0);
      if (agg == Aggregation::sum) {
        each_number(column, n, [&](std::uint64_t r, double x) { sum[gof[r]] += x; });
        return Column::of_floats(std::move(sum), text_only_groups(column, groups));
      }
      std::vector<std::uint64_t> count(ng, 0);
      each_number(column, n, [&](std::uint64_t r, double x) {
        sum[gof[r]] += x;
        ++count[gof[r]];
      });
      Validity valid;
      for (std::uint64_t i = 0; i < ng; ++i) {
        if (count[i]) sum[i] /= static_cast<double>(count[i]);
        else valid.set_null(i);
      }
      return Column::of_floats(std::move(sum), std::move(valid));
    }
    case Aggregation::count: {
      if (!groups.group_size.empty() && !has_nulls(column))
        return Column::of_ints(HugeVector<std::int64_t>(groups.group_size.begin(), groups.group_size.end()));
      HugeVector<std::int64_t> count(ng, 0);
      const Validity& valid = column.validity();
      switch (column.type()) {
        case ColumnType::text: {
          if (column.rows_are_entries()) break;  // its Nulls are in the validity, as below
          const std::uint32_t* const codes = column.codes().data();
          for (std::uint64_t r = 0; r < n; ++r) count[gof[r]] += codes[r] != Column::null_code;
          return Column::of_ints(std::move(count));
        }
        case ColumnType::cells: {
          const Cells& cells = column.cells();
          for (std::uint64_t r = 0; r < n; ++r) count[gof[r]] += !cells[r].is_null();
          return Column::of_ints(std::move(count));
        }
        default: break;
      }
      if (valid.all()) {
        for (std::uint64_t r = 0; r < n; ++r) ++count[gof[r]];
      } else {
        for (std::uint64_t r = 0; r < n; ++r) count[gof[r]] += valid[r];
      }
      return Column::of_ints(std::move(count));
    }
    case Aggregation::min:
    case Aggregation::max: {
      const std::vector<std::uint64_t> rows = extreme_rows(column, groups, agg == Aggregation::min);
      return column.take(rows);
    }
    case Aggregation::first: return column.take(groups.first_row);
    case Aggregation::last: return column.take(groups.last_row);
  }
  return Column::empty();
}

DataFrame frame_group_aggregate(const DataFrame& frame, const std::vector<std::string>& keys, Aggregation agg) {
  const NameSet key_names(keys.begin(), keys.end());
  std::vector<std::string> values;
  for (const auto& name : frame.names)
    if (!key_names.contains(name)) values.push_back(name);
  RowGroups g = frame_group_rows(frame, keys);
  const ColumnIndex columns(frame);
  const std::uint64_t ng = g.ngroups();
  std::uint64_t bytes = 0;
  for (const Column* k : g.key_columns) bytes = price_sum(bytes, taken_bytes(*k, ng));
  for (const auto& name : values) bytes = price_sum(bytes, aggregate_bytes(*columns[name].column, ng, agg));
  check_result_bytes(bytes);
  std::vector<std::pair<std::string, Series>> pairs;
  for (std::size_t i = 0; i < keys.size(); ++i)
    pairs.emplace_back(keys[i], Series(g.key_columns[i]->take(g.first_row)));
  // Each column is folded on its own, in row order, so the split over threads changes no bit.
  std::vector<ColumnRef> folded(values.size());
  parallel_for(values.size(), columns_per_task(frame.nrows()), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) folded[i] = aggregate_column(*columns[values[i]].column, g, agg);
  });
  for (std::size_t i = 0; i < values.size(); ++i) pairs.emplace_back(values[i], Series(std::move(folded[i])));
  DataFrame out = frame_from_named_columns(std::move(pairs));
  return out;
}

}  // namespace vorka::frame
