// frame/pivot.hpp: pivot tables and cross tabulation.
//
// Limits: the grid (row keys x column keys) is priced against the memory guard before it is made,
// so two columns of a million distinct keys each are MemoryError, not a trillion cells.
#pragma once

#include "frame/group.hpp"

#include <string_view>

namespace vorka::frame {

DataFrame frame_pivot_table(const DataFrame& frame, std::string_view values, std::string_view index,
                            std::string_view columns, Aggregation agg);
DataFrame frame_cross_tab(const DataFrame& frame, std::string_view index, std::string_view columns);

// The distinct cells of a column in ascending order (stable among equal ones: each the first row
// of its key), and each row's position in that list.
struct SortedKeys {
  ColumnRef keys;
  std::vector<std::uint64_t> rank_of_row;
};
SortedKeys sorted_distinct(const Column& column, std::uint64_t nrows);

}  // namespace vorka::frame
