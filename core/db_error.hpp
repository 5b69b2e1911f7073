// core/db_error.hpp: DbError, the one error value the PostgreSQL and MongoDB bindings share.
//
// A database failure is one of thirteen kinds with one text; its message is the kind's
// template from db_errors with the text in place of "{}". Bindings raise it as RuntimeError,
// usually behind a prefix naming the failed operation:
//
//   throw vorka::Error(ErrorKind::runtime, "Query failed: " + fmt_db_error(err));
//   throw to_error(std::move(err));  // the message alone
//
// Threads: every function here is pure; any thread, with or without the GIL.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vorka::db {

// The numbers are part of the contract (0..12): keep the order.
enum class DbErrorKind : std::uint8_t {
  mongo,
  database,
  serialization,
  deserialization,
  connection,
  query,
  validation,
  internal,
  conflict,
  foreign_key_violation,
  deadlock,
  timeout,
  transient,
  count_,
};

inline constexpr ErrorTable<DbErrorKind> db_errors{
    {DbErrorKind::mongo,                 ErrorKind::runtime, "MongoDB error: {}"},
    {DbErrorKind::database,              ErrorKind::runtime, "Database error: {}"},
    {DbErrorKind::serialization,         ErrorKind::runtime, "Serialization error: {}"},
    {DbErrorKind::deserialization,       ErrorKind::runtime, "Deserialization error: {}"},
    {DbErrorKind::connection,            ErrorKind::runtime, "Connection error: {}"},
    {DbErrorKind::query,                 ErrorKind::runtime, "Query error: {}"},
    {DbErrorKind::validation,            ErrorKind::runtime, "Validation error: {}"},
    {DbErrorKind::internal,              ErrorKind::runtime, "Internal error: {}"},
    {DbErrorKind::conflict,              ErrorKind::runtime, "Conflict: {}"},
    {DbErrorKind::foreign_key_violation, ErrorKind::runtime, "Foreign key constraint violation: {}"},
    {DbErrorKind::deadlock,              ErrorKind::runtime, "Deadlock detected: {}"},
    {DbErrorKind::timeout,               ErrorKind::runtime, "Timeout: {}"},
    {DbErrorKind::transient,             ErrorKind::runtime, "Transient error: {}"},
};

class DbError {
 public:
  DbError(DbErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  DbErrorKind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }

 private:
  DbErrorKind kind_;
  std::string text_;
};

// The kind's template with the text in place of "{}"; braces inside the text are kept as written.
std::string fmt_db_error(const DbError& error);

// The throwable form: ErrorKind::runtime with fmt_db_error's message.
Error to_error(const DbError& error);

// How the PostgreSQL driver failed, one case per way it can fail. The driver binding maps
// its own error values onto these; the classification below depends only on the case.
enum class DriverErrorCase : std::uint8_t {
  configuration,               // bad connection options
  invalid_argument,
  server,                      // reported by the server; classified by its SQLSTATE
  io,                          // I/O while talking to the server
  tls,
  protocol,                    // unexpected or invalid data on the wire
  row_not_found,               // a query expected a row and none came back
  type_not_found,              // a named type does not exist
  column_index_out_of_bounds,
  column_not_found,            // no column of that name
  column_decode,               // a column's value failed to decode
  encode,                      // a value failed to encode
  decode,                      // a value failed to decode
  generic_connection,          // the driver's generic-connection mapping
  pool_timed_out,              // acquiring a pooled connection timed out
  pool_closed,                 // the pool was closed while waiting
  worker_crashed,              // the driver's background worker crashed
  other,                       // migrations, nested transactions, a failed BEGIN, ...
};

struct DriverError {
  DriverErrorCase error_case = DriverErrorCase::other;
  std::string description;              // the driver's display text of the whole error
  std::optional<std::string> sqlstate;  // only meaningful for DriverErrorCase::server
};

// Never fails. Server errors go by SQLSTATE: an exact code first (23505, 23P01 conflict;
// 23503 foreign key; 23502, 23514 validation; 40P01 deadlock; 40001 transient), then class
// 40 transient, class 08 connection, 57P01..57P03 transient, anything else (no code too)
// database. Comparisons are exact and case-sensitive. Never yields mongo or serialization.
DbError db_error_from_driver_error(DriverError error);

// The text of a MongoDB driver error: "Kind: {}, labels: {}, source: {}, server response: {}".
// kind and the two optional parts are the driver's own texts; an absent part renders as
// None, a present one as its text. Labels render as a set: sorted, duplicates dropped,
// each in double quotes, as in {"NetworkError", "RetryableWriteError"}; no labels is {}.
// Labels are the driver's identifiers and are quoted as they are, without escaping.
std::string mongo_driver_error_text(std::string_view kind, std::span<const std::string> labels,
                                    std::optional<std::string_view> source,
                                    std::optional<std::string_view> server_response);

}  // namespace vorka::db
