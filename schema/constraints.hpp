// schema/constraints.hpp: the constraint checks the validator applies to an accepted value.
//
// Every check appends failures at the current path and never raises; all checks of a value
// run, in order, whatever the earlier ones found. Patterns are compiled once per process and
// text (pattern_cache: one lock for lookups; compiling and matching run outside it) and a
// refused pattern is kept too.
//
// Compiling a big pattern may take a second. A caller holding the interpreter lock opens a
// DeferredPatternCompiles scope: a check there that meets a pattern not compiled yet (or still
// being compiled by another thread) throws PatternPending instead of compiling or waiting, and
// the caller, with the lock released, calls compile_pattern and runs its checks again from the
// start (schema/python/pattern_compiles.hpp). Elsewhere a check compiles in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "schema/descriptor.hpp"
#include "schema/failure.hpp"
#include "schema/value.hpp"

namespace vorka::schema {

struct PatternPending {
  std::string pattern;
};

// Scopes open on this thread. initial-exec: a plain load, on the path of every validation.
[[gnu::tls_model("initial-exec")]] inline thread_local int deferred_pattern_compiles = 0;

class DeferredPatternCompiles {
 public:
  DeferredPatternCompiles() noexcept { ++deferred_pattern_compiles; }
  ~DeferredPatternCompiles() { --deferred_pattern_compiles; }
  DeferredPatternCompiles(const DeferredPatternCompiles&) = delete;
  DeferredPatternCompiles& operator=(const DeferredPatternCompiles&) = delete;
};

class CompiledPattern;

// The search of a long value by a caller that holds the interpreter lock: set on this thread
// for the scope of its checks (schema/python/pattern_compiles.hpp) to run the search with the
// lock released; nullptr elsewhere. From long_search_bytes of value on.
using LongSearch = bool (*)(const CompiledPattern& pattern, std::string_view text);
[[gnu::tls_model("initial-exec")]] inline thread_local LongSearch long_search = nullptr;
inline constexpr std::size_t long_search_bytes = 64 * 1024;

// Compiles the pattern into the cache, or waits for the thread compiling it. Touches no Python.
void compile_pattern(const std::string& pattern);

void check_int_constraints(std::int64_t v, const IntConstraints& c, const PathLink& at,
                           FailureList& failures);

// For float and decimal: the variant test (Int or Float) and then the float constraints.
void check_number(const SchemaValue& value, const FloatConstraints& c, const PathLink& at,
                  FailureList& failures);

// Length in characters, then the pattern (unanchored search).
void check_string_constraints(std::string_view s, const StringConstraints& c, const PathLink& at,
                              FailureList& failures);

// Item counts only: the part of the list checks that needs no element.
void check_item_counts(std::uint64_t count, const ArrayConstraints& c, const PathLink& at, FailureList& failures);

// Item counts and, when asked, duplicates by debug text.
void check_list_constraints(const SchemaList& list, const ArrayConstraints& c, const PathLink& at,
                            FailureList& failures);

// One element of a set value, before the element's own validation.
void set_duplicate_test(const SchemaValue& element, std::size_t index, std::unordered_set<std::string>& seen,
                        const PathLink& at, FailureList& failures);

void check_membership(const SchemaValue& value, const std::vector<SchemaValue>& allowed,
                      const PathLink& at, FailureList& failures);

}  // namespace vorka::schema
