// frame/group.cpp: rows ranked by key (typed words, or one hashed pass over the cells), then each
// aggregated column reduced by group (frame/reduce.hpp).
#include "frame/group.hpp"

#include "core/interrupt.hpp"
#include "core/parallel_for.hpp"
#include "frame/keys.hpp"
#include "frame/reduce.hpp"
#include "frame/sort.hpp"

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

Reduction reduction_of(Aggregation agg) {
  switch (agg) {
    case Aggregation::sum: return Reduction::sum;
    case Aggregation::mean: return Reduction::mean;
    case Aggregation::count: return Reduction::count;
    case Aggregation::min: return Reduction::min;
    case Aggregation::max: return Reduction::max;
    case Aggregation::first: return Reduction::first;
    case Aggregation::last: return Reduction::last;
  }
  return Reduction::count;
}

namespace {

// What aggregate_column makes of a column over `groups` groups, and the scratch it holds.
std::uint64_t aggregate_bytes(const Column& c, std::uint64_t groups, std::uint64_t rows, Aggregation agg) {
  return reduce_bytes(c, groups, rows, reduction_of(agg));
}

}  // namespace

ColumnRef aggregate_column(const Column& column, const RowGroups& groups, Aggregation agg) {
  interrupt_point(groups.group_of_row.size());
  // Without a missing value each group's first and last value are its first and last rows.
  if ((agg == Aggregation::first || agg == Aggregation::last) &&
      !has_missing(column, std::min<std::uint64_t>(column.size(), groups.group_of_row.size())))
    return column.take(agg == Aggregation::first ? groups.first_row : groups.last_row);
  GroupMap map;
  map.rows = groups.group_of_row.size();
  map.groups = groups.ngroups();
  map.group_of_row = groups.group_of_row.data();
  if (!groups.group_size.empty()) map.group_size = groups.group_size.data();
  return reduce_groups(column, map, reduction_of(agg));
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
  for (const auto& name : values) bytes = price_sum(bytes, aggregate_bytes(*columns[name].column, ng, frame.nrows(), agg));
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
