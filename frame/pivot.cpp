// frame/pivot.cpp: keys ranked once, readings folded into a dense grid (column-major) in row
// order.
#include "frame/pivot.hpp"

#include "core/parallel_for.hpp"
#include "frame/keys.hpp"
#include "frame/reduce.hpp"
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

// per_cell: what a grid cell holds while it is folded, besides its 8-byte result and filled mark.
std::uint64_t grid_size(std::uint64_t rows, std::uint64_t cols, std::uint64_t per_cell = 8) {
  std::uint64_t cells = 0;
  if (__builtin_mul_overflow(rows, cols, &cells)) throw std::bad_alloc();
  // A grid cell's result and filled mark, and what it holds while folded; a bitmap a column.
  check_result_bytes(price_sum(price_times(cells, price_sum(16, per_cell)), price_times(cols, validity_bytes(rows))));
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
  std::vector<std::string> names = key_column_names(keys, index_name);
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
  const Reduction r = reduction_of(agg);
  // The reduction's result and scratch, a one-cell group's share per cell.
  const std::uint64_t ncols = cols.keys->size();
  const std::uint64_t reduce_share = reduce_bytes(vcol, 1, 0, r) + 1;  // and a has-row mark
  const std::uint64_t cells = grid_size(nr, ncols, reduce_share);
  std::vector<double> value(cells, 0.0);
  std::vector<std::uint64_t> filled(cells, 0);
  const std::uint64_t* const col_rank = cols.rank_of_row.data();
  const std::uint64_t* const row_rank = rows.rank_of_row.data();
  // Every cell reduced as a group of its rows (a sum read as a Float: never OverflowError); a
  // cell no row falls in stays Null, and so does a result that is no number (a text's extreme or
  // first, a sum of texts).
  GroupMap map;
  map.rows = n;
  map.groups = cells;
  map.group_of_row = col_rank;
  map.minor = row_rank;
  map.stride = nr;
  const ColumnRef reduced = reduce_groups(vcol, map, r, SumAs::floating);
  bool maybe_empty = false;  // a cell without rows reduces to Null, NaN, 0 or -0.0
  each_number(*reduced, cells, [&](std::uint64_t at, double x) {
    value[at] = x;
    filled[at] = 1;
    maybe_empty |= !(x != 0.0 && x == x);
  });
  for (std::uint64_t at = 0; at < cells && !maybe_empty; ++at) maybe_empty = !filled[at];
  if (maybe_empty) {  // only then is each cell's having a row looked up: a pass over the rows
    std::vector<std::uint8_t> has_row(cells, 0);
    for (std::uint64_t p = 0; p < n; ++p) has_row[col_rank[p] * nr + row_rank[p]] = 1;
    for (std::uint64_t at = 0; at < cells; ++at) filled[at] &= has_row[at];
  }
  return assemble(index, rows, cols, value, filled);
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
