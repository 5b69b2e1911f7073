// schema/constraints.cpp: bounds, multiples, lengths, patterns, item counts, duplicates, membership.
#include "schema/constraints.hpp"

#include <cstdlib>
#include <cxxabi.h>

#include <cmath>
#include <condition_variable>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>

#include "core/error.hpp"
#include "core/text/number_text.hpp"
#include "schema/regex.hpp"
#include "schema/regex_tokens.hpp"
#include "core/text/unicode.hpp"

namespace vorka::schema {

namespace {

void value_failure(FailureList& failures, const PathLink& at, std::string msg) {
  record_failure(failures, at, FailureKind::value_error, std::move(msg));
}

// Bounds are written by `text` (integers or floats) into the four bound messages. A NaN value,
// which compares false to everything, fails every bound declared (as in pydantic) instead of
// passing them all; a NaN bound still checks nothing.
template <class T, class C, class Text>
void check_bounds(T v, const C& c, const PathLink& at, FailureList& failures, Text text) {
  bool nan = false;
  if constexpr (std::is_floating_point_v<T>) nan = std::isnan(v);
  if (c.minimum && (nan || v < *c.minimum))
    value_failure(failures, at, vorka::fill("Value must be >= {} (got {})", text(*c.minimum), text(v)));
  if (c.maximum && (nan || v > *c.maximum))
    value_failure(failures, at, vorka::fill("Value must be <= {} (got {})", text(*c.maximum), text(v)));
  if (c.exclusive_minimum && (nan || v <= *c.exclusive_minimum))
    value_failure(failures, at, vorka::fill("Value must be > {} (got {})", text(*c.exclusive_minimum), text(v)));
  if (c.exclusive_maximum && (nan || v >= *c.exclusive_maximum))
    value_failure(failures, at, vorka::fill("Value must be < {} (got {})", text(*c.exclusive_maximum), text(v)));
}

// The process-wide cache of compiled pattern constraints: text -> the outcome of compiling it
// (a refusal too). The lock covers lookups, insertions and evictions: a compile, which may take
// a second, runs after it, and a thread that meets a pattern still being compiled waits for it.
// Patterns from data (a schema per tenant, per upload) would grow it without end: it keeps the
// patterns used last within a budget of bytes (compiled_pattern_bytes), and drops the least
// recently used first, never the one just made. A check holds the outcome it reads (a
// shared_ptr), so a pattern dropped meanwhile lives until its searches end. Leaked on
// purpose: worker threads may validate during exit.
struct PatternSlot {
  bool ready = false;      // outcome made
  bool compiling = false;  // a thread is making it
  CompiledRegex outcome;
  std::size_t bytes = 0;                  // charged while ready
  std::list<const std::string*>::iterator used;  // its place in PatternCache::recency, while ready
};

struct PatternCache {
  std::mutex lock;
  std::condition_variable compiled;  // a compile ended (made its outcome, or failed)
  // Held by a thread waiting for a compile too: a slot dropped meanwhile stays whole.
  std::unordered_map<std::string, std::shared_ptr<PatternSlot>> slots;
  std::list<const std::string*> recency;  // ready slots' keys, the most recently used first
  std::size_t bytes = 0;                  // of the ready slots
  std::size_t max_bytes = default_pattern_cache_bytes;

  // Drops the least recently used ready slots until the bytes fit, keeping `keep`.
  void evict(const PatternSlot* keep) {
    while (bytes > max_bytes && !recency.empty()) {
      auto it = slots.find(*recency.back());
      if (it->second.get() == keep) {
        if (recency.size() == 1) return;
        recency.splice(recency.begin(), recency, std::prev(recency.end()));  // the one just made stays
        continue;
      }
      bytes -= it->second->bytes;
      recency.pop_back();
      slots.erase(it);
    }
  }
};

PatternCache& pattern_cache() {
  static auto* cache = new PatternCache;
  return *cache;
}

CompiledRegex cached_pattern(const std::string& pattern) {
  if (pattern_pins)
    if (const CompiledRegex* pinned = pattern_pins->find(pattern)) return *pinned;
  auto& cache = pattern_cache();
  std::unique_lock guard(cache.lock);
  // find() first: for a few patterns libstdc++ compares the texts without hashing them.
  auto it = cache.slots.find(pattern);
  if (it == cache.slots.end()) it = cache.slots.emplace(pattern, std::make_shared<PatternSlot>()).first;
  const std::string* key = &it->first;
  std::shared_ptr<PatternSlot> slot = it->second;
  if (slot->ready) {
    cache.recency.splice(cache.recency.begin(), cache.recency, slot->used);
    return slot->outcome;
  }
  while (!slot->ready) {
    if (deferred_pattern_compiles) throw PatternPending{pattern};
    if (!slot->compiling) {
      slot->compiling = true;
      guard.unlock();
      try {
        CompiledRegex outcome = compile_regex(pattern);
        const std::size_t bytes = sizeof(PatternSlot) + 2 * pattern.size() + 64 +
                                  (outcome.pattern ? compiled_pattern_bytes(*outcome.pattern) : 0);
        guard.lock();
        slot->outcome = std::move(outcome);
        slot->ready = true;
        slot->bytes = bytes;
        cache.recency.push_front(key);
        slot->used = cache.recency.begin();
        cache.bytes += bytes;
        cache.evict(slot.get());
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        // No memory: the slot is left for a later check to compile afresh.
        if (!guard.owns_lock()) guard.lock();
        slot->compiling = false;
        cache.compiled.notify_all();
        throw;
      }
      slot->compiling = false;
      cache.compiled.notify_all();
      break;
    }
    cache.compiled.wait(guard);
  }
  return slot->outcome;
}

void append_allowed(std::string& out, const SchemaValue& v) {
  switch (v.kind()) {
    case ValueKind::bool_: out += v.as_bool() ? "true" : "false"; break;
    case ValueKind::int_: out += int_text(v.as_int()); break;
    case ValueKind::float_: out += float_plain_text(v.as_float()); break;
    case ValueKind::string: out += '"' + v.as_string() + '"'; break;
    default: out += debug_text(v);
  }
}

// "Invalid regex pattern: {pattern}", then why in parentheses: the fixed reason of a refusal
// of the engine's own, or `reason` for a pattern RE2 cannot read (none: no parentheses).
std::string refusal_text(const std::string& pattern, RegexRefusal refusal, std::string_view reason) {
  switch (refusal) {
    case RegexRefusal::too_large:
      return vorka::fill("Invalid regex pattern: {} (pattern too large: the compiled form exceeds the size limit "
                         "of {} MiB)",
                         pattern, regex_memory_limit >> 20);
    case RegexRefusal::too_deep:
      return vorka::fill("Invalid regex pattern: {} (pattern too complex: groups nest deeper than {} around a word "
                         "boundary or a counted repetition)",
                         pattern, max_pattern_depth);
    case RegexRefusal::too_costly:
      return vorka::fill("Invalid regex pattern: {} (pattern too costly: its matcher cannot keep a bounded cost per "
                         "character)",
                         pattern);
    case RegexRefusal::surrogate:
      return vorka::fill("Invalid regex pattern: {} (hexadecimal literal is not a Unicode scalar value)", pattern);
    default:
      if (reason.empty()) return vorka::fill("Invalid regex pattern: {}", pattern);
      return vorka::fill("Invalid regex pattern: {} ({})", pattern, reason);
  }
}

// A long value's answer comes from the caller's scope, searched there without the lock; until
// it has it, the value counts as matching (the checks run again once it is searched).
bool found_in(const std::shared_ptr<const CompiledPattern>& compiled, std::string_view text) {
  const CompiledPattern& pattern = *compiled;
  if (!long_searches) return regex_search(pattern, text);
  // A check run again after the long searches: their answers first, not the first bytes again.
  if (std::optional<bool> found = long_searches->known(pattern, text)) return *found;
  // Most searches are decided early (an anchored pattern stops where nothing can match): no copy.
  if (std::optional<bool> quick = regex_search_within(pattern, text, long_search_bytes)) return *quick;
  return long_searches->answer(compiled, text).value_or(true);
}

}  // namespace

CompiledRegex compile_pattern(const std::string& pattern) { return cached_pattern(pattern); }

PatternCacheStats pattern_cache_stats() {
  auto& cache = pattern_cache();
  std::lock_guard guard(cache.lock);
  return {cache.recency.size(), cache.bytes, cache.max_bytes};
}

void set_pattern_cache_limit(std::size_t max_bytes) {
  auto& cache = pattern_cache();
  std::lock_guard guard(cache.lock);
  cache.max_bytes = max_bytes;
  // The pattern used last stays, as it does when a compile passes the budget.
  cache.evict(cache.recency.empty() ? nullptr : cache.slots.find(*cache.recency.front())->second.get());
}

void check_int_constraints(std::int64_t v, const IntConstraints& c, const PathLink& at,
                           FailureList& failures) {
  check_bounds(v, c, at, failures, [](std::int64_t n) { return int_text(n); });
  if (c.multiple_of && *c.multiple_of != 0) {
    std::int64_t d = *c.multiple_of;
    // INT64_MIN % -1 overflows in hardware; every integer is a multiple of -1.
    bool multiple = d == -1 || v % d == 0;
    if (!multiple) value_failure(failures, at, vorka::fill("Value must be a multiple of {}", int_text(d)));
  }
}

void check_big_int_constraints(const std::string& digits, const IntConstraints& c, const PathLink& at,
                               FailureList& failures) {
  const bool negative = digits.front() == '-';
  auto text = [](std::int64_t n) { return int_text(n); };
  // Every int64 bound lies between the negative and the positive big integers.
  if (negative && c.minimum)
    value_failure(failures, at, vorka::fill("Value must be >= {} (got {})", text(*c.minimum), digits));
  if (!negative && c.maximum)
    value_failure(failures, at, vorka::fill("Value must be <= {} (got {})", text(*c.maximum), digits));
  if (negative && c.exclusive_minimum)
    value_failure(failures, at, vorka::fill("Value must be > {} (got {})", text(*c.exclusive_minimum), digits));
  if (!negative && c.exclusive_maximum)
    value_failure(failures, at, vorka::fill("Value must be < {} (got {})", text(*c.exclusive_maximum), digits));
  if (c.multiple_of && *c.multiple_of != 0) {
    // The remainder digit by digit; 128 bits hold ten times any remainder below 2^64.
    unsigned __int128 d = *c.multiple_of < 0 ? -static_cast<unsigned __int128>(*c.multiple_of)
                                             : static_cast<unsigned __int128>(*c.multiple_of);
    unsigned __int128 r = 0;
    for (char ch : digits)
      if (ch != '-') r = (r * 10 + static_cast<unsigned>(ch - '0')) % d;
    if (r != 0) value_failure(failures, at, vorka::fill("Value must be a multiple of {}", int_text(*c.multiple_of)));
  }
}

void check_number(const SchemaValue& value, const FloatConstraints& c, const PathLink& at,
                  FailureList& failures) {
  double x;
  if (value.kind() == ValueKind::int_) {
    x = static_cast<double>(value.as_int());
  } else if (value.kind() == ValueKind::big_int) {
    x = std::strtod(value.as_big_int().c_str(), nullptr);  // nearest float, as for a float bound
  } else if (value.kind() == ValueKind::float_) {
    x = value.as_float();
  } else {
    record_failure(failures, at, FailureKind::type_error, vorka::fill("Expected number, got {}", type_word(value)));
    return;
  }
  check_bounds(x, c, at, failures, [](double n) { return float_plain_text(n); });
  if (c.multiple_of && *c.multiple_of != 0) {
    double d = *c.multiple_of;
    double a = std::fabs(d);
    double r = std::fabs(std::fmod(x, d));
    double t = 0.0001 * a;
    // NaN anywhere makes both comparisons false: NaN and infinite values pass.
    if (r > t && a - r > t)
      value_failure(failures, at, vorka::fill("Value must be a multiple of {}", float_plain_text(d)));
  }
}

void check_string_constraints(std::string_view s, const StringConstraints& c, const PathLink& at,
                              FailureList& failures) {
  if (c.min_length || c.max_length) {
    std::uint64_t length = char_count(s);
    if (c.min_length && length < *c.min_length)
      value_failure(failures, at,
                    vorka::fill("String must be at least {} characters (got {})", *c.min_length, length));
    if (c.max_length && length > *c.max_length)
      value_failure(failures, at, vorka::fill("String must be at most {} characters (got {})", *c.max_length, length));
  }
  if (c.pattern) {
    const CompiledRegex re = cached_pattern(*c.pattern);  // held while searched, after the cache lock is released
    if (!re.pattern)
      value_failure(failures, at, refusal_text(*c.pattern, re.refusal, {}));
    else if (!found_in(re.pattern, s))
      value_failure(failures, at, vorka::fill("String does not match pattern: {}", *c.pattern));
  }
}

std::optional<std::string> pattern_refusal(const std::string& pattern) {
  const CompiledRegex re = cached_pattern(pattern);
  if (re.pattern) return std::nullopt;
  return refusal_text(pattern, re.refusal,
                      re.refusal == RegexRefusal::invalid ? regex_refusal_reason(pattern) : std::string());
}

void check_item_counts(std::uint64_t n, const ArrayConstraints& c, const PathLink& at, FailureList& failures) {
  if (c.min_items && n < *c.min_items)
    value_failure(failures, at, vorka::fill("List must have at least {} items (got {})", *c.min_items, n));
  if (c.max_items && n > *c.max_items)
    value_failure(failures, at, vorka::fill("List must have at most {} items (got {})", *c.max_items, n));
}

void check_list_constraints(const SchemaList& list, const ArrayConstraints& c, const PathLink& at,
                            FailureList& failures) {
  check_item_counts(list.size(), c, at, failures);
  if (c.unique_items) {
    std::unordered_set<std::string> seen;
    seen.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i)
      if (!seen.insert(debug_text(list[i])).second)
        value_failure(failures, at, vorka::fill("List contains duplicate value at index {}", i));
  }
}

void set_duplicate_test(const SchemaValue& element, std::size_t index, std::unordered_set<std::string>& seen,
                        const PathLink& at, FailureList& failures) {
  if (!seen.insert(debug_text(element)).second)
    value_failure(failures, at, vorka::fill("Set contains duplicate value at index {}", index));
}

void check_membership(const SchemaValue& value, const std::vector<SchemaValue>& allowed,
                      const PathLink& at, FailureList& failures) {
  for (const auto& candidate : allowed)
    if (values_equal(value, candidate)) return;
  std::string list;
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (i) list += ", ";
    append_allowed(list, allowed[i]);
  }
  value_failure(failures, at, vorka::fill("Value must be one of: [{}]", list));
}

}  // namespace vorka::schema
