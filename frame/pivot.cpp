// frame/pivot.cpp: keys ranked once, readings folded into a dense grid in row order.
#include "frame/pivot.hpp"

#include "core/parallel_for.hpp"
#include "frame/keys.hpp"
#include "frame/sort.hpp"

#include <limits>
#include <numeric>

namespace vorka::frame {

SortedKeys sorted_distinct(const Cells& column, std::uint64_t nrows) {
  if (column.size() < nrows) throw FrameError::index_out_of_bounds(column.size(), column.size());
  if (auto typed = rank_typed_column(column, nrows)) {
    SortedKeys out;
    out.keys.reserve(typed->first_row.size());
    for (std::uint64_t r : typed->first_row) out.keys.push_back(column[r]);
    out.rank_of_row = std::move(typed->rank_of_row);
    return out;
  }
  KeyTable table({&column});
  std::vector<std::uint64_t> group = table.insert_all(nrows);
  std::vector<std::uint64_t> order(table.groups());
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  merge_sort_by(order, [&](std::uint64_t a, std::uint64_t b) {
    return frame_value_cmp(column[table.first_row(a)], column[table.first_row(b)]) < 0;
  });
  std::vector<std::uint64_t> rank(order.size());
  SortedKeys out;
  out.keys.reserve(order.size());
  for (std::uint64_t i = 0; i < order.size(); ++i) {
    rank[order[i]] = i;
    out.keys.push_back(column[table.first_row(order[i])]);
  }
  for (auto& g : group) g = rank[g];
  out.rank_of_row = std::move(group);
  return out;
}

namespace {

std::uint64_t grid_size(std::uint64_t rows, std::uint64_t cols) {
  std::uint64_t cells = 0;
  if (__builtin_mul_overflow(rows, cols, &cells)) throw std::bad_alloc();
  check_cell_budget(cells);
  check_cell_budget(cells + cells / 2);  // the accumulators are half again a cell's size
  return cells;
}

DataFrame assemble(std::string_view index_name, const SortedKeys& rows, const SortedKeys& cols,
                   const std::vector<double>& value, const std::vector<std::uint64_t>& filled) {
  const std::uint64_t nr = rows.keys.size(), nc = cols.keys.size();
  std::vector<std::pair<std::string, Series>> pairs;
  pairs.reserve(nc + 1);
  pairs.emplace_back(std::string(index_name), Series(rows.keys));
  for (std::uint64_t c = 0; c < nc; ++c) {
    Cells cells;
    cells.reserve(nr);
    for (std::uint64_t r = 0; r < nr; ++r) {
      std::uint64_t at = r * nc + c;
      cells.push_back(filled[at] ? FrameValue::floating(value[at]) : FrameValue::null());
    }
    pairs.emplace_back(frame_value_text(cols.keys[c]), Series(std::move(cells)));
  }
  return frame_from_named_columns(std::move(pairs));
}

// The grid's row keys and column keys, ranked side by side.
std::pair<SortedKeys, SortedKeys> row_and_column_keys(const Cells& icol, const Cells& ccol, std::uint64_t n) {
  for (const Cells* c : {&icol, &ccol})  // the row keys' error first, as one after the other
    if (c->size() < n) throw FrameError::index_out_of_bounds(c->size(), c->size());
  SortedKeys keys[2];
  parallel_for(2, columns_per_task(n), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) keys[i] = sorted_distinct(i == 0 ? icol : ccol, n);
  });
  return {std::move(keys[0]), std::move(keys[1])};
}

bool reading(const FrameValue& v, double& x) {
  switch (v.kind()) {
    case ValueKind::boolean: x = v.as_bool() ? 1.0 : 0.0; return true;
    case ValueKind::integer: x = static_cast<double>(v.as_int()); return true;
    case ValueKind::floating: x = v.as_float(); return true;
    default: return false;
  }
}

}  // namespace

DataFrame frame_pivot_table(const DataFrame& frame, std::string_view values, std::string_view index,
                            std::string_view columns, Aggregation agg) {
  const Cells& icol = frame_column_by_name(frame, index).cells();
  const Cells& ccol = frame_column_by_name(frame, columns).cells();
  const Cells& vcol = frame_column_by_name(frame, values).cells();
  const std::uint64_t n = frame.nrows();
  if (vcol.size() < n) throw FrameError::index_out_of_bounds(vcol.size(), vcol.size());
  auto [rows, cols] = row_and_column_keys(icol, ccol, n);
  const std::uint64_t cells = grid_size(rows.keys.size(), cols.keys.size());
  const double start = agg == Aggregation::min   ? std::numeric_limits<double>::infinity()
                       : agg == Aggregation::max ? -std::numeric_limits<double>::infinity()
                                                 : -0.0;
  std::vector<double> value(cells, start);
  std::vector<std::uint64_t> count(cells, 0);
  const std::uint64_t nc = cols.keys.size();
  double x;
  for (std::uint64_t p = 0; p < n; ++p) {
    if (!reading(vcol[p], x)) continue;
    const std::uint64_t at = rows.rank_of_row[p] * nc + cols.rank_of_row[p];
    double& v = value[at];
    switch (agg) {
      case Aggregation::sum:
      case Aggregation::mean: v += x; break;
      case Aggregation::count: break;
      case Aggregation::min:
        if (x < v) v = x;
        break;
      case Aggregation::max:
        if (x > v) v = x;
        break;
      case Aggregation::first:
        if (count[at] == 0) v = x;
        break;
      case Aggregation::last: v = x; break;
    }
    ++count[at];
  }
  if (agg == Aggregation::mean || agg == Aggregation::count)
    for (std::uint64_t i = 0; i < cells; ++i)
      if (count[i])
        value[i] = agg == Aggregation::count ? static_cast<double>(count[i]) : value[i] / static_cast<double>(count[i]);
  return assemble(index, rows, cols, value, count);
}

DataFrame frame_cross_tab(const DataFrame& frame, std::string_view index, std::string_view columns) {
  const Cells& icol = frame_column_by_name(frame, index).cells();
  const Cells& ccol = frame_column_by_name(frame, columns).cells();
  const std::uint64_t n = frame.nrows();
  auto [rows, cols] = row_and_column_keys(icol, ccol, n);
  const std::uint64_t cells = grid_size(rows.keys.size(), cols.keys.size());
  std::vector<std::uint64_t> count(cells, 0);
  const std::uint64_t nc = cols.keys.size();
  for (std::uint64_t p = 0; p < n; ++p) ++count[rows.rank_of_row[p] * nc + cols.rank_of_row[p]];
  std::vector<double> value(cells);
  for (std::uint64_t i = 0; i < cells; ++i) value[i] = static_cast<double>(count[i]);
  return assemble(index, rows, cols, value, count);
}

}  // namespace vorka::frame
