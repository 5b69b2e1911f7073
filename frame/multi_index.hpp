// frame/multi_index.hpp: MultiIndex, a standalone list of named label levels of one length.
//
// Never changed once built; derived indexes share the kept levels.
#pragma once

#include "frame/table.hpp"

#include <memory>
#include <string>
#include <vector>

namespace vorka::frame {

struct MultiIndex {
  std::vector<std::string> names;
  std::vector<std::shared_ptr<const Cells>> levels;
  std::uint64_t len = 0;
  std::size_t nlevels() const noexcept { return levels.size(); }
};

// Level i of the result is level order[i]; repeats copy, missing positions drop.
// InvalidOperation for a wrong count, IndexOutOfBounds for the first position past the end.
MultiIndex multi_index_reorder_levels(const MultiIndex& index, const std::vector<std::uint64_t>& order);

}  // namespace vorka::frame
