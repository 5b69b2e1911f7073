// frame/group.hpp: grouping rows by key columns and the seven aggregations.
//
// Groups are ordered by their keys (frame_value_cmp cell by cell), never by the hash table.
#pragma once

#include "frame/reduce.hpp"
#include "frame/table.hpp"

#include <string>
#include <vector>

namespace vorka::frame {

enum class Aggregation : std::uint8_t { sum, mean, count, min, max, first, last };

// The reduction an aggregation is (frame/reduce.hpp).
Reduction reduction_of(Aggregation agg);

struct RowGroups {
  std::vector<const Column*> key_columns;  // borrowed from the frame, one per key name
  std::vector<std::uint64_t> group_of_row;  // the group's rank in key order
  std::vector<std::uint64_t> first_row;     // per ranked group
  std::vector<std::uint64_t> last_row;
  std::vector<std::uint64_t> group_size;    // rows per group, where counted (else empty)
  std::uint64_t ngroups() const noexcept { return first_row.size(); }
};

// ColumnNotFound for the first key name no column bears (checked before any row is read).
RowGroups frame_group_rows(const DataFrame& frame, const std::vector<std::string>& keys);
// Key columns (one per key name) then every other column aggregated; row labels 0 to n-1.
DataFrame frame_group_aggregate(const DataFrame& frame, const std::vector<std::string>& keys, Aggregation agg);
// One aggregated cell per group over the column's rows, visited in ascending order, as
// reduce_groups gives it (frame/reduce.hpp: NaN and Null left out; first and last the group's
// first and last value).
ColumnRef aggregate_column(const Column& column, const RowGroups& groups, Aggregation agg);

}  // namespace vorka::frame
