// api/router.hpp: PathRouter, a segment trie from path patterns to values (route ids).
//
// Patterns and paths are split at every "/" into segments and matched segment by segment.
// In a pattern segment, ":name" is a parameter that takes the rest of one path segment, and
// "*name" a catch-all that takes the rest of the path, "/" included; either may follow static
// text in its segment ("/v:version"). A segment holds at most one parameter, a catch-all only
// ends a pattern, and neither matches an empty remainder. A parameter does not take a segment
// holding "%2F" (any case): its capture, once decoded, would hold a "/" (the catch-all may).
// Everything else is literal: nothing is percent-decoded and a trailing "/" is significant.
// Priority, with backtracking: a static segment, then parameters (longest static prefix first),
// then catch-alls. A match visits each trie node at most once, so its cost is bounded by the
// size of the trie, whatever the path.
// Refusals (nothing is added): the same pattern again, or a parameter or catch-all under
// another name at the same place of an existing one, conflicts with the pattern already there.
// Threads: insert needs exclusive access; match is const and may run concurrently.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorka::api {

class PathRouter {
 public:
  PathRouter();
  ~PathRouter();
  PathRouter(PathRouter&&) noexcept;
  PathRouter& operator=(PathRouter&&) noexcept;

  // Adds pattern -> value. Returns the refusal text, or nullopt when the pattern was added.
  std::optional<std::string> insert(std::string_view pattern, std::string value);

  struct Match {
    const std::string* value;  // owned by the router
    // Parameter name (owned by the router) and captured text (a view into the path), in
    // pattern order.
    std::vector<std::pair<std::string_view, std::string_view>> params;
  };
  std::optional<Match> match(std::string_view path) const;

 private:
  struct Node;
  std::unique_ptr<Node> root_;
};

}  // namespace vorka::api
