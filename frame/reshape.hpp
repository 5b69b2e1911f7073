// frame/reshape.hpp: stack, unstack and wide-to-long.
//
// Limits: every result (and unstack's grid) is priced against the memory guard before it is built.
#pragma once

#include "frame/table.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vorka::frame {

// Id columns (names not stacked, frame order), then "variable" and "value"; grouped by stacked name.
DataFrame frame_stack(const DataFrame& frame, const std::vector<std::string>& columns);
// Row keys and column keys in order of first appearance; a second row for one (index, variable)
// pair is refused ("invalid operation: duplicate entries for index {} and variable {}, cannot
// reshape") rather than let it hide the first.
DataFrame frame_unstack(const DataFrame& frame, std::string_view index, std::string_view variable,
                        std::string_view value);
// i, j (the suffix as text), then one column per stub. A stub named twice is refused
// ("invalid operation: duplicate stub name: {}").
DataFrame frame_wide_to_long(const DataFrame& frame, const std::vector<std::string>& stubs, std::string_view i,
                             std::string_view j, std::string_view sep);

}  // namespace vorka::frame
