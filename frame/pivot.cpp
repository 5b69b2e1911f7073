// frame/pivot.cpp: keys ranked once, readings folded into a dense grid (column-major) in row
// order.
#include "frame/pivot.hpp"

#include "core/parallel_for.hpp"
#include "frame/keys.hpp"
#include "frame/sort.hpp"

#include <limits>
#include <numeric>

namespace vorka::frame {

SortedKeys sorted_distinct(const Column& column, std::uint64_t nrows) {
  if (column.size() < nrows) throw FrameError::index_out_of_bounds(column.size(), column.size());
  SortedKeys out;
  if (auto typed = rank_typed_column(column, nrows)) {
    out.keys = column.take(typed->first_row);
    out.rank_of_row = std::move(typed->rank_of_row);
    return out;
  }
  const Cells& cells = column.cells();
  KeyTable table({&cells});
  std::vector<std::uint64_t> group = table.insert_all(nrows);
  std::vector<std::uint64_t> order(table.groups());
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  merge_sort_by(order, [&](std::uint64_t a, std::uint64_t b) {
    return frame_value_cmp(cells[table.first_row(a)], cells[table.first_row(b)]) < 0;
  });
  std::vector<std::uint64_t> rank(order.size()), first(order.size());
  for (std::uint64_t i = 0; i < order.size(); ++i) {
    rank[order[i]] = i;
    first[i] = table.first_row(order[i]);
  }
  for (auto& g : group) g = rank[g];
  out.keys = column.take(first);
  out.rank_of_row = std::move(group);
  return out;
}

namespace {

std::uint64_t grid_size(std::uint64_t rows, std::uint64_t cols) {
  std::uint64_t cells = 0;
  if (__builtin_mul_overflow(rows, cols, &cells)) throw std::bad_alloc();
  // A grid cell's reading and count while folding, and its 8-byte result; a bitmap a column.
  check_result_bytes(price_sum(price_times(cells, 24), price_times(cols, validity_bytes(rows))));
  return cells;
}

// value and filled are column-major (a grid column's cells side by side): each result column
// is one slice of them.
DataFrame assemble(std::string_view index_name, const SortedKeys& rows, const SortedKeys& cols,
                   const std::vector<double>& value, const std::vector<std::uint64_t>& filled) {
  const std::uint64_t nr = rows.keys->size(), nc = cols.keys->size();
  std::vector<std::pair<std::string, Series>> pairs;
  pairs.reserve(nc + 1);
  pairs.emplace_back(std::string(index_name), Series(rows.keys));
  std::vector<FrameValue> keys;
  keys.reserve(nc);
  for (std::uint64_t c = 0; c < nc; ++c) keys.push_back(cols.keys->cell(c));
  std::vector<std::string> names = key_column_names(keys);
  for (std::uint64_t c = 0; c < nc; ++c) {
    const auto from = value.begin() + static_cast<std::ptrdiff_t>(c * nr);
    HugeVector<double> cells(from, from + static_cast<std::ptrdiff_t>(nr));
    Validity valid;
    for (std::uint64_t r = 0; r < nr; ++r)
      if (!filled[c * nr + r]) valid.set_null(r);
    pairs.emplace_back(std::move(names[c]), Series(Column::of_floats(std::move(cells), std::move(valid))));
  }
  return frame_from_named_columns(std::move(pairs));
}

// The grid's row keys and column keys, ranked side by side.
std::pair<SortedKeys, SortedKeys> row_and_column_keys(const Column& icol, const Column& ccol, std::uint64_t n) {
  for (const Column* c : {&icol, &ccol})  // the row keys' error first, as one after the other
    if (c->size() < n) throw FrameError::index_out_of_bounds(c->size(), c->size());
  SortedKeys keys[2];
  parallel_for(2, columns_per_task(n), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) keys[i] = sorted_distinct(i == 0 ? icol : ccol, n);
  });
  return {std::move(keys[0]), std::move(keys[1])};
}

}  // namespace

DataFrame frame_pivot_table(const DataFrame& frame, std::string_view values, std::string_view index,
                            std::string_view columns, Aggregation agg) {
  const Column& icol = *frame_column_by_name(frame, index).column;
  const Column& ccol = *frame_column_by_name(frame, columns).column;
  const Column& vcol = *frame_column_by_name(frame, values).column;
  const std::uint64_t n = frame.nrows();
  if (vcol.size() < n) throw FrameError::index_out_of_bounds(vcol.size(), vcol.size());
  auto [rows, cols] = row_and_column_keys(icol, ccol, n);
  const std::uint64_t nr = rows.keys->size();
  const std::uint64_t cells = grid_size(nr, cols.keys->size());
  const double start = agg == Aggregation::min   ? std::numeric_limits<double>::infinity()
                       : agg == Aggregation::max ? -std::numeric_limits<double>::infinity()
                                                 : -0.0;
  std::vector<double> value(cells, start);
  std::vector<std::uint64_t> count(cells, 0);
  if (agg == Aggregation::count) {
    // Non-Null cells of every kind count, texts too, as in cross_tab.
    for (std::uint64_t p = 0; p < n; ++p)
      if (!vcol.is_null(p)) ++count[cols.rank_of_row[p] * nr + rows.rank_of_row[p]];
    for (std::uint64_t i = 0; i < cells; ++i)
      if (count[i]) value[i] = static_cast<double>(count[i]);
    return assemble(index, rows, cols, value, count);
  }
  each_number(vcol, n, [&](std::uint64_t p, double x) {
    const std::uint64_t at = cols.rank_of_row[p] * nr + rows.rank_of_row[p];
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
  });
  if (agg == Aggregation::mean || agg == Aggregation::count)
    for (std::uint64_t i = 0; i < cells; ++i)
      if (count[i])
        value[i] = agg == Aggregation::count ? static_cast<double>(count[i]) : value[i] / static_cast<double>(count[i]);
  return assemble(index, rows, cols, value, count);
}

DataFrame frame_cross_tab(const DataFrame& frame, std::string_view index, std::string_view columns) {
  const Column& icol = *frame_column_by_name(frame, index).column;
  const Column& ccol = *frame_column_by_name(frame, columns).column;
  const std::uint64_t n = frame.nrows();
  auto [rows, cols] = row_and_column_keys(icol, ccol, n);
  const std::uint64_t nr = rows.keys->size();
  const std::uint64_t cells = grid_size(nr, cols.keys->size());
  std::vector<std::uint64_t> count(cells, 0);
  for (std::uint64_t p = 0; p < n; ++p) ++count[cols.rank_of_row[p] * nr + rows.rank_of_row[p]];
  std::vector<double> value(cells);
  for (std::uint64_t i = 0; i < cells; ++i) value[i] = static_cast<double>(count[i]);
  return assemble(index, rows, cols, value, count);
}

}  // namespace vorka::frame
