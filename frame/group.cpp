// frame/group.cpp: rows ranked by key (typed words, or one hashed pass over the cells), then one
// pass per aggregated column.
#include "frame/group.hpp"

#include "core/interrupt.hpp"
#include "core/parallel_for.hpp"
#include "frame/keys.hpp"
#include "frame/sort.hpp"

#include <numeric>

namespace vorka::frame {

namespace {

// Groups numbered in order of first appearance (by the cell table), renumbered by key.
std::uint64_t rank_by_cells(const std::vector<const Cells*>& cols, std::uint64_t n, std::vector<std::uint64_t>& group) {
  KeyTable table(cols);
  group = table.insert_all(n);
  std::vector<std::uint64_t> order(table.groups());
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  merge_sort_by(order, [&](std::uint64_t a, std::uint64_t b) {
    for (const Cells* c : cols) {
      auto o = frame_value_cmp((*c)[table.first_row(a)], (*c)[table.first_row(b)]);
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
  for (const auto& k : keys) g.key_columns.push_back(&columns[k].cells());
  const std::uint64_t n = frame.nrows();
  std::uint64_t ngroups;
  if (keys.empty()) {
    // Every row has the empty key: one group when there are rows.
    g.group_of_row.assign(n, 0);
    ngroups = n > 0 ? 1 : 0;
  } else if (auto typed = rank_typed_rows(g.key_columns, n, g.group_of_row)) {
    ngroups = *typed;
  } else {
    ngroups = rank_by_cells(g.key_columns, n, g.group_of_row);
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

bool numeric(const FrameValue& v, double& x) {
  switch (v.kind()) {
    case ValueKind::boolean: x = v.as_bool() ? 1.0 : 0.0; return true;
    case ValueKind::integer: x = static_cast<double>(v.as_int()); return true;
    case ValueKind::floating: x = v.as_float(); return true;
    default: return false;
  }
}

}  // namespace

Cells aggregate_cells(const Cells& column, const RowGroups& groups, Aggregation agg) {
  const std::uint64_t ng = groups.ngroups();
  const auto& gof = groups.group_of_row;
  const std::uint64_t n = gof.size();
  interrupt_point(n);
  Cells out;
  out.reserve(ng);
  switch (agg) {
    case Aggregation::sum:
    case Aggregation::mean: {
      const bool mean = agg == Aggregation::mean;
      std::vector<double> sum(ng, -0.0);
      std::vector<std::uint64_t> count(mean ? ng : 0, 0);  // a sum needs no counts
      double x;
      for (std::uint64_t r = 0; r < n; ++r)
        if (numeric(column[r], x)) {
          sum[gof[r]] += x;
          if (mean) ++count[gof[r]];
        }
      for (std::uint64_t i = 0; i < ng; ++i) {
        if (!mean)
          out.push_back(FrameValue::floating(sum[i]));
        else
          out.push_back(count[i] ? FrameValue::floating(sum[i] / static_cast<double>(count[i])) : FrameValue::null());
      }
      break;
    }
    case Aggregation::count: {
      std::vector<std::int64_t> count(ng, 0);
      for (std::uint64_t r = 0; r < n; ++r)
        if (!column[r].is_null()) ++count[gof[r]];
      for (auto c : count) out.push_back(FrameValue::integer(c));
      break;
    }
    case Aggregation::min:
    case Aggregation::max: {
      constexpr std::uint64_t none = ~std::uint64_t{0};
      std::vector<std::uint64_t> best(ng, none);
      for (std::uint64_t r = 0; r < n; ++r) {
        if (column[r].is_null()) continue;
        std::uint64_t& b = best[gof[r]];
        if (b == none) {
          b = r;
          continue;
        }
        auto o = frame_value_cmp(column[r], column[b]);
        if (agg == Aggregation::min ? o < 0 : o >= 0) b = r;
      }
      for (auto b : best) out.push_back(b == none ? FrameValue::null() : column[b]);
      break;
    }
    case Aggregation::first:
      for (auto r : groups.first_row) out.push_back(column[r]);
      break;
    case Aggregation::last:
      for (auto r : groups.last_row) out.push_back(column[r]);
      break;
  }
  return out;
}

DataFrame frame_group_aggregate(const DataFrame& frame, const std::vector<std::string>& keys, Aggregation agg) {
  const NameSet key_names(keys.begin(), keys.end());
  std::vector<std::string> values;
  for (const auto& name : frame.names)
    if (!key_names.contains(name)) values.push_back(name);
  RowGroups g = frame_group_rows(frame, keys);
  check_cell_budget(g.ngroups() * (keys.size() + values.size()));
  std::vector<std::pair<std::string, Series>> pairs;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    Cells cells;
    cells.reserve(g.ngroups());
    for (auto r : g.first_row) cells.push_back((*g.key_columns[i])[r]);
    pairs.emplace_back(keys[i], Series(std::move(cells)));
  }
  const ColumnIndex columns(frame);
  // Each column is folded on its own, in row order, so the split over threads changes no bit.
  std::vector<Cells> folded(values.size());
  parallel_for(values.size(), columns_per_task(frame.nrows()), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) folded[i] = aggregate_cells(columns[values[i]].cells(), g, agg);
  });
  for (std::size_t i = 0; i < values.size(); ++i) pairs.emplace_back(values[i], Series(std::move(folded[i])));
  DataFrame out = frame_from_named_columns(std::move(pairs));
  return out;
}

}  // namespace vorka::frame
