// frame/group.hpp: grouping rows by key columns and the seven aggregations.
//
// Groups are ordered by their keys (frame_value_cmp cell by cell), never by the hash table.
#pragma once

#include "frame/table.hpp"

#include <string>
#include <vector>

namespace vorka::frame {

enum class Aggregation : std::uint8_t { sum, mean, count, min, max, first, last };

struct RowGroups {
  std::vector<const Column*> key_columns;  // borrowed from the frame, one per key name
  std::vector<std::uint64_t> group_of_row;  // the group's rank in key order
  std::vector<std::uint64_t> first_row;     // per ranked group
  std::vector<std::uint64_t> last_row;
  std::uint64_t ngroups() const noexcept { return first_row.size(); }
};

// ColumnNotFound for the first key name no column bears (checked before any row is read).
RowGroups frame_group_rows(const DataFrame& frame, const std::vector<std::string>& keys);
// Key columns (one per key name) then every other column aggregated; row labels 0 to n-1.
DataFrame frame_group_aggregate(const DataFrame& frame, const std::vector<std::string>& keys, Aggregation agg);
// One aggregated cell per group over the column's rows, visited in ascending order: sums and
// means are Floats, counts Ints, the others the column's own values (typed as the column is).
ColumnRef aggregate_column(const Column& column, const RowGroups& groups, Aggregation agg);

// The number of a Bool (0 or 1), Int or Float cell.
inline bool numeric_value(const FrameValue& v, double& x) {
  switch (v.kind()) {
    case ValueKind::boolean: x = v.as_bool() ? 1.0 : 0.0; return true;
    case ValueKind::integer: x = static_cast<double>(v.as_int()); return true;
    case ValueKind::floating: x = v.as_float(); return true;
    default: return false;
  }
}

// f(r, x) for each row r of rows 0 to n-1 holding a number (a Bool as 0 or 1), in row order.
template <class F>
void each_number(const Column& c, std::uint64_t n, F f) {
  const Validity& valid = c.validity();
  auto over = [&](auto value) {
    if (valid.all()) {
      for (std::uint64_t r = 0; r < n; ++r) f(r, value(r));
    } else {
      for (std::uint64_t r = 0; r < n; ++r)
        if (valid[r]) f(r, value(r));
    }
  };
  switch (c.type()) {
    case ColumnType::integer: {
      const std::int64_t* const v = c.ints().data();
      return over([v](std::uint64_t r) { return static_cast<double>(v[r]); });
    }
    case ColumnType::floating: {
      const double* const v = c.floats().data();
      return over([v](std::uint64_t r) { return v[r]; });
    }
    case ColumnType::boolean: {
      const std::uint8_t* const v = c.bools().data();
      return over([v](std::uint64_t r) { return v[r] ? 1.0 : 0.0; });
    }
    case ColumnType::text: return;  // no numbers
    case ColumnType::cells: {
      const Cells& cells = c.cells();
      double x;
      for (std::uint64_t r = 0; r < n; ++r)
        if (numeric_value(cells[r], x)) f(r, x);
      return;
    }
  }
}

}  // namespace vorka::frame
