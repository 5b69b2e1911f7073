// frame/group.cpp: one hashed pass over the rows, groups ranked by key, one pass per column.
#include "frame/group.hpp"

#include "core/interrupt.hpp"
#include "frame/keys.hpp"
#include "frame/sort.hpp"

#include <numeric>

namespace vorka::frame {

RowGroups frame_group_rows(const DataFrame& frame, const std::vector<std::string>& keys) {
  RowGroups g;
  const ColumnIndex columns(frame);
  for (const auto& k : keys) g.key_columns.push_back(columns[k].values.get());
  const std::uint64_t n = frame.nrows();
  std::vector<std::uint64_t> group;
  std::vector<std::uint64_t> first, last;
  if (keys.empty()) {
    // Every row has the empty key: one group when there are rows.
    group.assign(n, 0);
    if (n > 0) {
      first.push_back(0);
      last.push_back(n - 1);
    }
  } else {
    KeyTable table(g.key_columns);
    group = table.insert_all(n);
    for (std::uint64_t r = 0; r < n; ++r) {
      const std::uint64_t id = group[r];
      if (id == first.size()) {
        first.push_back(r);
        last.push_back(r);
      } else {
        last[id] = r;
      }
    }
  }
  // Rank the groups by key.
  std::vector<std::uint64_t> order(first.size());
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  const auto& cols = g.key_columns;
  merge_sort_by(order, [&](std::uint64_t a, std::uint64_t b) {
    for (const Cells* c : cols) {
      auto o = frame_value_cmp((*c)[first[a]], (*c)[first[b]]);
      if (o != 0) return o < 0;
    }
    return false;
  });
  std::vector<std::uint64_t> rank(order.size());
  for (std::uint64_t i = 0; i < order.size(); ++i) rank[order[i]] = i;
  for (auto& id : group) id = rank.empty() ? 0 : rank[id];
  g.group_of_row = std::move(group);
  g.first_row.resize(order.size());
  g.last_row.resize(order.size());
  for (std::uint64_t i = 0; i < order.size(); ++i) {
    g.first_row[i] = first[order[i]];
    g.last_row[i] = last[order[i]];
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
      std::vector<double> sum(ng, -0.0);
      std::vector<std::uint64_t> count(ng, 0);
      double x;
      for (std::uint64_t r = 0; r < n; ++r)
        if (numeric(column[r], x)) {
          sum[gof[r]] += x;
          ++count[gof[r]];
        }
      for (std::uint64_t i = 0; i < ng; ++i) {
        if (agg == Aggregation::sum)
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
  for (const auto& name : values) pairs.emplace_back(name, Series(aggregate_cells(*columns[name].values, g, agg)));
  DataFrame out = frame_from_named_columns(std::move(pairs));
  return out;
}

}  // namespace vorka::frame
