// tests/core/test_db_error.cpp: DbError messages, driver error classification, MongoDB error text.
#include "core/db_error.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorka::db {
namespace {

// An absent sqlstate and an empty one are separate inputs, and the table has a row for each.
struct SqlstateRow {
  std::optional<std::string> sqlstate;
  DbErrorKind kind;
  const char* message;
};

// The rows pin down a lookup in two steps: the whole code is compared first, then its first two
// characters. So 40P01 is a deadlock by exact match, 40002 falls back to class 40 and is
// transient, and 42P01 matches neither and stays a plain database error. Class 57 has no fallback:
// 57P01 to 57P03 are listed codes, while 57P04 is not.
TEST(DbErrorFromDriverError, ServerErrorsGoBySqlstate) {
  using K = DbErrorKind;
  const SqlstateRow rows[] = {
      {std::nullopt, K::database, "Database error: server said no"},
      {"23505", K::conflict, "Conflict: server said no"},
      {"23503", K::foreign_key_violation, "Foreign key constraint violation: server said no"},
      {"23502", K::validation, "Validation error: server said no"},
      {"23514", K::validation, "Validation error: server said no"},
      {"23P01", K::conflict, "Conflict: server said no"},
      // Exact codes win over their class: 40P01 is class 40 yet a deadlock.
      {"40P01", K::deadlock, "Deadlock detected: server said no"},
      {"40001", K::transient, "Transient error: server said no"},
      {"40002", K::transient, "Transient error: server said no"},
      {"40", K::transient, "Transient error: server said no"},
      {"40p01", K::transient, "Transient error: server said no"},  // case-sensitive: only class 40
      {"08006", K::connection, "Connection error: server said no"},
      {"08", K::connection, "Connection error: server said no"},
      {"57P01", K::transient, "Transient error: server said no"},
      {"57P02", K::transient, "Transient error: server said no"},
      {"57P03", K::transient, "Transient error: server said no"},
      {"57P04", K::database, "Database error: server said no"},
      {"57p01", K::database, "Database error: server said no"},
      {"23p01", K::database, "Database error: server said no"},
      {"2350", K::database, "Database error: server said no"},     // four characters: no exact code
      {"235050", K::database, "Database error: server said no"},   // six: no exact code either
      {"23505 ", K::database, "Database error: server said no"},
      {"4", K::database, "Database error: server said no"},
      {"0", K::database, "Database error: server said no"},
      {"", K::database, "Database error: server said no"},
      {"42P01", K::database, "Database error: server said no"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sqlstate.value_or("<none>"));
    DbError e = db_error_from_driver_error({DriverErrorCase::server, "server said no", row.sqlstate});
    EXPECT_EQ(e.kind(), row.kind);
    EXPECT_EQ(fmt_db_error(e), row.message);
  }
}

// Has no SQLSTATE column, because the test passes the same code with every row.
struct CaseRow {
  DriverErrorCase error_case;
  DbErrorKind kind;
  const char* message;
};

// Most cases pass the description through behind the prefix of their kind. The row-not-found, pool
// and worker-crash cases replace it with a fixed text. The value 200 matches no named case and
// must land in the database fallback.
TEST(DbErrorFromDriverError, EachDriverCaseHasItsKind) {
  using C = DriverErrorCase;
  using K = DbErrorKind;
  // The description carries "{}" and a SQLSTATE that must be ignored outside server errors.
  const CaseRow rows[] = {
      {C::configuration, K::connection, "Connection error: bad {} here"},
      {C::invalid_argument, K::database, "Database error: bad {} here"},
      {C::io, K::connection, "Connection error: bad {} here"},
      {C::tls, K::connection, "Connection error: bad {} here"},
      {C::protocol, K::connection, "Connection error: bad {} here"},
      {C::row_not_found, K::query, "Query error: Row not found"},
      {C::type_not_found, K::deserialization, "Deserialization error: bad {} here"},
      {C::column_index_out_of_bounds, K::query, "Query error: bad {} here"},
      {C::column_not_found, K::query, "Query error: bad {} here"},
      {C::column_decode, K::deserialization, "Deserialization error: bad {} here"},
      {C::encode, K::database, "Database error: bad {} here"},
      {C::decode, K::deserialization, "Deserialization error: bad {} here"},
      {C::generic_connection, K::database, "Database error: bad {} here"},
      {C::pool_timed_out, K::timeout, "Timeout: Connection pool timed out"},
      {C::pool_closed, K::connection, "Connection error: Connection pool closed"},
      {C::worker_crashed, K::internal, "Internal error: Worker thread crashed"},
      {C::other, K::database, "Database error: bad {} here"},
      {static_cast<C>(200), K::database, "Database error: bad {} here"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.error_case));
    // 23505 would give a conflict for a server error, so a conflict in any row would show that the
    // code was consulted where it must not be. The braces must come out unchanged, which proves
    // that the description is not used as a format string.
    DbError e = db_error_from_driver_error({row.error_case, "bad {} here", "23505"});
    EXPECT_EQ(e.kind(), row.kind);
    EXPECT_EQ(fmt_db_error(e), row.message);
  }
}

// The two kinds the classification never yields; callers build them directly.
TEST(DbError, DirectKindsAndThrowableForm) {
  EXPECT_EQ(fmt_db_error(DbError(DbErrorKind::mongo, "x")), "MongoDB error: x");
  // An empty message still gets the prefix, with its trailing space.
  EXPECT_EQ(fmt_db_error(DbError(DbErrorKind::serialization, "")), "Serialization error: ");

  // The general Error has no deadlock kind to expect here: the result is a runtime error, and the
  // cause survives only in the prefix of its text. The braces pass through untouched here too.
  Error err = to_error(DbError(DbErrorKind::deadlock, "tx {} aborted"));
  EXPECT_EQ(err.kind(), ErrorKind::runtime);
  EXPECT_EQ(err.message(), "Deadlock detected: tx {} aborted");
  EXPECT_STREQ(err.what(), "Deadlock detected: tx {} aborted");
}

// The optional views point at string literals, which outlive the table.
struct MongoRow {
  const char* kind;
  std::vector<std::string> labels;
  std::optional<std::string_view> source;
  std::optional<std::string_view> server_response;
  const char* expected;
};

// Labels come out quoted, sorted and without repeats: the three given in the second row become
// "NetworkError", "RetryableWriteError". An absent source prints as None, while an empty one
// prints as nothing, so the two stay distinguishable. The braces around the labels remain even
// when there are none.
TEST(MongoDriverErrorText, FillsTheFrame) {
  const MongoRow rows[] = {
      {"Server selection timeout", {}, std::nullopt, std::nullopt,
       "Kind: Server selection timeout, labels: {}, source: None, server response: None"},
      {"Command failed", {"RetryableWriteError", "NetworkError", "RetryableWriteError"},
       "I/O error: reset", R"({ "ok": 0 })",
       R"(Kind: Command failed, labels: {"NetworkError", "RetryableWriteError"}, source: I/O error: reset, )"
       R"(server response: { "ok": 0 })"},
      {"", {"b"}, "", std::nullopt, R"(Kind: , labels: {"b"}, source: , server response: None)"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(mongo_driver_error_text(row.kind, row.labels, row.source, row.server_response), row.expected);
}

}  // namespace
}  // namespace vorka::db
