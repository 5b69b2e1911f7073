// schema/python/pattern_compiles.hpp: checks run with the interpreter lock held, while the
// patterns they meet are compiled without it.
//
//   bool ok = with_patterns_compiled([&] { return passes_in_place(value, *descriptor); });
//
// The check runs with pattern compiles deferred (schema/constraints.hpp). When it meets a pattern
// not compiled yet, the pattern is compiled with the lock released (so other threads run, and one
// that compiles the same pattern is waited for without the lock) and the check runs again from
// its start: it must run no user code and publish nothing before it returns.
#pragma once

#include <string>
#include <utility>

#include "core/py/long_work.hpp"
#include "schema/constraints.hpp"

namespace vorka::schema {

template <class Check>
decltype(auto) with_patterns_compiled(Check&& check) {
  for (;;) {
    std::string pending;
    try {
      DeferredPatternCompiles deferred;
      return check();
    } catch (PatternPending& p) {
      pending = std::move(p.pattern);
    }
    py::long_work([&] { compile_pattern(pending); });
  }
}

}  // namespace vorka::schema
