// schema/python/pattern_compiles.hpp: checks run with the interpreter lock held, while the
// patterns they meet are compiled without it.
//
//   bool ok = with_patterns_compiled([&] { return passes_in_place(value, *descriptor); });
//
// The check runs with pattern compiles deferred (schema/constraints.hpp). When it meets a pattern
// not compiled yet, the pattern is compiled with the lock released (so other threads run, and one
// that compiles the same pattern is waited for without the lock) and the check runs again from
// its start: it must run no user code and publish nothing before it returns. A pattern search
// of a long value runs with the lock released too.
#pragma once

#include <string>
#include <utility>

#include "core/py/long_work.hpp"
#include "schema/constraints.hpp"
#include "schema/regex.hpp"

namespace vorka::schema {

// A long value's search without the lock. The text is copied first: the value it lies in may
// be dropped by another thread meanwhile (a list item replaced), and a copy costs a
// thousandth of the search.
inline bool search_unlocked(const CompiledPattern& pattern, std::string_view text) {
  std::string copy(text);
  return py::long_work([&] { return regex_search(pattern, copy); });
}

// The long searches of the checks in its scope run without the lock (constraints.hpp).
class UnlockedLongSearches {
 public:
  UnlockedLongSearches() noexcept : outer_(std::exchange(long_search, &search_unlocked)) {}
  ~UnlockedLongSearches() { long_search = outer_; }
  UnlockedLongSearches(const UnlockedLongSearches&) = delete;
  UnlockedLongSearches& operator=(const UnlockedLongSearches&) = delete;

 private:
  LongSearch outer_;
};

template <class Check>
decltype(auto) with_patterns_compiled(Check&& check) {
  for (;;) {
    std::string pending;
    try {
      DeferredPatternCompiles deferred;
      UnlockedLongSearches unlocked;
      return check();
    } catch (PatternPending& p) {
      pending = std::move(p.pattern);
    }
    py::long_work([&] { compile_pattern(pending); });
  }
}

}  // namespace vorka::schema
