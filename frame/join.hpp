// frame/join.hpp: hash joins of two tables on key columns.
//
// Output columns: every left column under its name, then every right column that is not a key
// under its name + "_right". A row with no left side (right, outer) takes its key cells from its
// right row. Coinciding output names are refused ("invalid operation:
// duplicate output column name: {}") rather than merged.
#pragma once

#include "frame/table.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vorka::frame {

// how: "inner", "left", "right" or "outer" (else vorka::Error ValueError
// "how must be one of: 'inner', 'left', 'right', 'outer'", checked first).
DataFrame frame_join(const DataFrame& left, const DataFrame& right, const std::vector<std::string>& on,
                     std::string_view how);

}  // namespace vorka::frame
