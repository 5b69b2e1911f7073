// schema/python/pattern_compiles.hpp: checks run with the interpreter lock held, while the
// patterns they meet are compiled without it.
//
//   bool ok = with_patterns_compiled([&] { return passes_in_place(value, *descriptor); });
//
// The check runs with pattern compiles deferred (schema/constraints.hpp). When it meets a pattern
// not compiled yet, the pattern is compiled with the lock released (so other threads run, and one
// that compiles the same pattern is waited for without the lock) and the check runs again from
// its start: it must run no user code and publish nothing before it returns. The searches of
// long values are done the same way: the check keeps a copy of each value it meets, they are
// searched with the lock released, and the check runs again with the answers (constraints.hpp).
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "core/py/long_work.hpp"
#include "schema/constraints.hpp"
#include "schema/regex.hpp"

namespace vorka::schema {

// `searched`: answers kept from an earlier check of the same value (its in-place check before
// the full one), and for a later one.
template <class Check>
decltype(auto) with_patterns_compiled(Check&& check, LongSearches& searched) {
  // The patterns compiled for this check are held until it ends: the cache may drop them for
  // the next one it compiles.
  PatternPins pins;
  PatternPinScope pinned(pins);
  for (;;) {
    std::string pending;
    try {
      DeferredPatternCompiles deferred;
      LongSearchScope scope(searched);
      if constexpr (std::is_void_v<std::invoke_result_t<Check&>>) {
        check();
        if (!searched.pending()) return;
      } else {
        auto result = check();
        if (!searched.pending()) return result;
      }
    } catch (PatternPending& p) {
      pending = std::move(p.pattern);
    }
    if (searched.pending()) {
      py::long_work([&] { searched.search_pending(regex_search); });
      if (pending.empty()) continue;
    }
    py::long_work([&] { pins.keep(pending, compile_pattern(pending)); });
  }
}

template <class Check>
decltype(auto) with_patterns_compiled(Check&& check) {
  LongSearches searched;
  return with_patterns_compiled(std::forward<Check>(check), searched);
}

}  // namespace vorka::schema
