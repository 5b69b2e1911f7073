// pg/keywords.hpp: the four one-byte enumerations of the builder and transactions, and the SQL
// keyword of each member.
#pragma once

#include <cstdint>

namespace vorka::pg {

// Turns an enumerator into fixed SQL text through overloads of one constexpr function, so callers
// pick a keyword by type and the text they splice in is a string literal.
enum class OrderDirection : std::uint8_t { asc, desc };
enum class JoinType : std::uint8_t { inner, left, right, full };
enum class AccessMode : std::uint8_t { read_write, read_only };
enum class IsolationLevel : std::uint8_t { read_uncommitted, read_committed, repeatable_read, serializable };

constexpr const char* keyword(OrderDirection d) noexcept { return d == OrderDirection::desc ? "DESC" : "ASC"; }
constexpr const char* keyword(JoinType j) noexcept {
  switch (j) {
    case JoinType::inner: return "INNER JOIN";
    case JoinType::left: return "LEFT JOIN";
    case JoinType::right: return "RIGHT JOIN";
    case JoinType::full: return "FULL OUTER JOIN";
  }
  // Reached only by a value outside the four enumerators, such as a cast integer. The switch has
  // no default label, so a compiler can warn when a new enumerator lacks its case.
  return "INNER JOIN";
}
constexpr const char* keyword(AccessMode a) noexcept { return a == AccessMode::read_only ? "READ ONLY" : "READ WRITE"; }
constexpr const char* keyword(IsolationLevel i) noexcept {
  switch (i) {
    case IsolationLevel::read_uncommitted: return "READ UNCOMMITTED";
    case IsolationLevel::read_committed: return "READ COMMITTED";
    case IsolationLevel::repeatable_read: return "REPEATABLE READ";
    case IsolationLevel::serializable: return "SERIALIZABLE";
  }
  return "READ COMMITTED";
}

}  // namespace vorka::pg
