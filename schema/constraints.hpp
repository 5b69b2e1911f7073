// schema/constraints.hpp: the constraint checks the validator applies to an accepted value.
//
// Every check appends failures at the current path and never raises; all checks of a value
// run, in order, whatever the earlier ones found. Patterns are compiled once per text and kept
// in a cache bounded by bytes, the least recently used dropped first (pattern_cache: one lock
// for lookups; compiling and matching run outside it); a refused pattern is kept too.
//
// Compiling a big pattern may take a second. A caller holding the interpreter lock opens a
// DeferredPatternCompiles scope: a check there that meets a pattern not compiled yet (or still
// being compiled by another thread) throws PatternPending instead of compiling or waiting, and
// the caller, with the lock released, calls compile_pattern and runs its checks again from the
// start (schema/python/pattern_compiles.hpp). Elsewhere a check compiles in place.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/hash.hpp"
#include "schema/descriptor.hpp"
#include "schema/failure.hpp"
#include "schema/regex.hpp"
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

// Patterns a caller's scope compiled (schema/python/pattern_compiles.hpp), kept for it and
// found before the cache until the scope ends: a check that needs more patterns than the cache
// holds (each compile may drop one compiled before) still finishes.
class PatternPins {
 public:
  void keep(std::string pattern, CompiledRegex compiled) { kept_.emplace_back(std::move(pattern), std::move(compiled)); }
  const CompiledRegex* find(const std::string& pattern) const {
    for (const auto& [text, compiled] : kept_)
      if (text == pattern) return &compiled;
    return nullptr;
  }

 private:
  std::vector<std::pair<std::string, CompiledRegex>> kept_;
};

// The pins of the caller's scope on this thread, or nullptr.
[[gnu::tls_model("initial-exec")]] inline thread_local PatternPins* pattern_pins = nullptr;

class PatternPinScope {
 public:
  explicit PatternPinScope(PatternPins& pins) noexcept : outer_(std::exchange(pattern_pins, &pins)) {}
  ~PatternPinScope() { pattern_pins = outer_; }
  PatternPinScope(const PatternPinScope&) = delete;
  PatternPinScope& operator=(const PatternPinScope&) = delete;

 private:
  PatternPins* outer_;
};

// Searches of long values, for a caller that holds the interpreter lock. Its checks may not
// release the lock midway (the containers they walk and the descriptor they follow may change
// meanwhile), so a check that meets a value of long_search_bytes or more not searched yet
// keeps a copy of it as pending and goes on as if it matched; the caller then searches every
// pending value with the lock released, keeps the answers, and runs its checks again from
// the start, until they ask for no search not answered.
class LongSearches {
 public:
  // The answer for this pattern and text: found, or nothing (the text is kept to be searched,
  // and the pattern held for it).
  std::optional<bool> answer(const std::shared_ptr<const CompiledPattern>& compiled, std::string_view text) {
    const CompiledPattern& pattern = *compiled;
    if (const Search* a = find(pattern, text)) {
      if (a->searched) return a->found;
      return std::nullopt;
    }
    pending_.push_back(searches_.size());
    searches_.push_back({compiled, std::string(text), false, false});
    index_.emplace(key_of(pattern, text), searches_.size() - 1);
    sizes_.insert(text.size());
    return std::nullopt;
  }

  // The answer kept for this pattern and text, if any (nothing is kept to be searched).
  std::optional<bool> known(const CompiledPattern& pattern, std::string_view text) {
    const Search* a = find(pattern, text);
    if (a && a->searched) return a->found;
    return std::nullopt;
  }

  bool pending() const noexcept { return !pending_.empty(); }

  // Searches the pending texts (touches no Python) and keeps the answers.
  template <class SearchFn>
  void search_pending(SearchFn&& search) {
    for (std::size_t i : pending_) {
      Search& p = searches_[i];
      p.found = search(*p.pattern, std::string_view(p.text));
      p.searched = true;
    }
    pending_.clear();
    last_data_ = nullptr;  // the lock was released: a text at that address may be another
  }

 private:
  struct Search {
    // Held: the cache may drop the pattern meanwhile, and another compiled later must not
    // take its address.
    std::shared_ptr<const CompiledPattern> pattern;
    std::string text;
    bool found;
    bool searched;
  };

  // A hash of the whole text: one that read less (its ends) would put texts that differ only
  // elsewhere in one bucket, and the lookups of n such values would cost n^2 comparisons. Under
  // keys of its own (the texts come from outside), several times faster than std::hash on long
  // texts. answer() follows known() on the same text with the lock held between them
  // (found_in): the hash of the last text is kept for it, so that a value is hashed once per
  // check.
  std::size_t key_of(const CompiledPattern& pattern, std::string_view text) {
    if (text.data() == last_data_ && text.size() == last_size_ && &pattern == last_pattern_) {
      last_data_ = nullptr;
      return last_key_;
    }
    last_data_ = text.data();
    last_size_ = text.size();
    last_pattern_ = &pattern;
    // Its keys are made for the first text hashed: most checks meet no long value.
    if (!hash_) hash_.emplace(TextHasher::random());
    last_key_ = (*hash_)(text.data(), text.size()) ^ (reinterpret_cast<std::uintptr_t>(&pattern) * 0x9E3779B97F4A7C15ull);
    return last_key_;
  }

  // A text of a size none has is not hashed (a long value decided in place reads 8 KiB of it).
  const Search* find(const CompiledPattern& pattern, std::string_view text) {
    if (!sizes_.contains(text.size())) return nullptr;
    auto [first, last] = index_.equal_range(key_of(pattern, text));
    for (auto it = first; it != last; ++it) {
      const Search& a = searches_[it->second];
      if (a.pattern.get() == &pattern && a.text == text) return &a;
    }
    return nullptr;
  }

  std::optional<TextHasher> hash_;
  std::vector<Search> searches_;
  std::vector<std::size_t> pending_;  // indices into searches_
  std::unordered_multimap<std::size_t, std::size_t> index_;
  std::unordered_set<std::size_t> sizes_;  // of the texts kept
  const char* last_data_ = nullptr;
  std::size_t last_size_ = 0;
  const CompiledPattern* last_pattern_ = nullptr;
  std::size_t last_key_ = 0;
};

// The searches of the caller's scope on this thread (schema/python/pattern_compiles.hpp), or
// nullptr where checks search in place.
[[gnu::tls_model("initial-exec")]] inline thread_local LongSearches* long_searches = nullptr;
inline constexpr std::size_t long_search_bytes = 64 * 1024;

class LongSearchScope {
 public:
  explicit LongSearchScope(LongSearches& searched) noexcept : outer_(std::exchange(long_searches, &searched)) {}
  ~LongSearchScope() { long_searches = outer_; }
  LongSearchScope(const LongSearchScope&) = delete;
  LongSearchScope& operator=(const LongSearchScope&) = delete;

 private:
  LongSearches* outer_;
};

// Compiles the pattern into the cache, or waits for the thread compiling it; its outcome, for
// the caller to pin. Touches no Python.
CompiledRegex compile_pattern(const std::string& pattern);

// The cache of compiled patterns: how many it holds, their bytes (compiled_pattern_bytes), and
// its budget. Past the budget the least recently used are dropped (compiled again when met).
inline constexpr std::size_t default_pattern_cache_bytes = std::size_t{64} << 20;
struct PatternCacheStats {
  std::size_t patterns, bytes, max_bytes;
};
PatternCacheStats pattern_cache_stats();
// Sets the budget, dropping the least recently used patterns past it now (never the one used last).
void set_pattern_cache_limit(std::size_t max_bytes);

// For a description read before any value is checked (the API's): the failure text of a pattern
// the engine refuses, with the reason of a pattern RE2 cannot read ("Invalid regex pattern: a(?=b)
// (look-around is not supported)"), or nothing when it compiles. Compiles it as a check does
// (PatternPending in a DeferredPatternCompiles scope).
std::optional<std::string> pattern_refusal(const std::string& pattern);

void check_int_constraints(std::int64_t v, const IntConstraints& c, const PathLink& at,
                           FailureList& failures);
// The same for an integer beyond 64 bits (its digits): past every bound on its side of zero.
void check_big_int_constraints(const std::string& digits, const IntConstraints& c, const PathLink& at,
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
