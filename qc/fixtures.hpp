// qc/fixtures.hpp: the two walks over fixture dependencies (set-up order and cycle search).
// Both keep an explicit stack, so a chain of any length is walked without deep recursion.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vorka::qc {

// The dependencies of a fixture, or nullptr for a name that is not registered.
using DependencyLookup = std::function<const std::vector<std::string>*(const std::string&)>;

struct OrderWalk {
  std::unordered_set<std::string> visited, in_progress;
  std::vector<std::string> output;
};

// Places name and what it depends on (post-order) into walk.output; returns the failure text
// "Circular dependency detected involving '{}'" on a cycle, else an empty optional.
std::optional<std::string> visit_fixture_order(const DependencyLookup& deps, const std::string& name, OrderWalk& walk);

struct CycleWalk {
  std::unordered_set<std::string> visited, in_progress;
};

// A cycle reachable from name, as the path from the closing fixture to the last one.
std::optional<std::vector<std::string>> detect_fixture_cycle(const DependencyLookup& deps, const std::string& name,
                                                             CycleWalk& walk);

}  // namespace vorka::qc
