// qc/fixtures.cpp: both walks, depth-first with a stack of frames in place of recursion.
#include "qc/fixtures.hpp"

#include <algorithm>

namespace vorka::qc {

namespace {
// Walks a fixture dependency graph depth-first, either to list fixtures in set-up order or to
// return a cycle as a path. Each frame remembers how far its dependency list has been read, so a
// parent resumes where it left off once a child is popped. Frames hold pointers, so the names and
// lists that the lookup returns must stay in place for the whole walk. A name without a list is
// treated as a leaf.
struct Frame {
  const std::string* name;
  const std::vector<std::string>* deps;  // nullptr for a name the map lacks
  std::size_t next = 0;
};

Frame frame_for(const DependencyLookup& deps, const std::string& name) {
  return Frame{&name, deps(name)};
}
}  // namespace

std::optional<std::string> visit_fixture_order(const DependencyLookup& deps, const std::string& name, OrderWalk& walk) {
  if (walk.visited.contains(name)) return std::nullopt;
  if (walk.in_progress.contains(name)) return "Circular dependency detected involving '" + name + "'";
  std::vector<Frame> stack;
  walk.in_progress.insert(name);
  stack.push_back(frame_for(deps, name));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.deps && top.next < top.deps->size()) {
      // Advance next before pushing: push_back may reallocate the stack and leave top dangling,
      // while dep points into the dependency list and stays valid.
      const std::string& dep = (*top.deps)[top.next++];
      if (walk.visited.contains(dep)) continue;
      if (walk.in_progress.contains(dep)) return "Circular dependency detected involving '" + dep + "'";
      walk.in_progress.insert(dep);
      stack.push_back(frame_for(deps, dep));
      continue;
    }
    // All dependencies are already in output here, so a needing b and c yields b, c, a.
    walk.in_progress.erase(*top.name);
    walk.visited.insert(*top.name);
    walk.output.push_back(*top.name);
    stack.pop_back();
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> detect_fixture_cycle(const DependencyLookup& deps, const std::string& name,
                                                             CycleWalk& walk) {
  std::vector<Frame> stack;
  std::vector<std::string> path;
  walk.visited.insert(name);
  walk.in_progress.insert(name);
  path.push_back(name);
  stack.push_back(frame_for(deps, name));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.deps && top.next < top.deps->size()) {
      const std::string& dep = (*top.deps)[top.next++];
      if (walk.visited.contains(dep)) {
        if (walk.in_progress.contains(dep)) {
          // For a -> b -> c -> b the path is a, b, c, and the result is b, c; the lead-in a is
          // dropped.
          auto at = std::find(path.begin(), path.end(), dep);
          return std::vector<std::string>(at, path.end());
        }
        continue;
      }
      walk.visited.insert(dep);
      walk.in_progress.insert(dep);
      path.push_back(dep);
      stack.push_back(frame_for(deps, dep));
      continue;
    }
    walk.in_progress.erase(*top.name);
    path.pop_back();
    stack.pop_back();
  }
  return std::nullopt;
}

}  // namespace vorka::qc
