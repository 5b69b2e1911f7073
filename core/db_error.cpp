// core/db_error.cpp: DbError messages, PostgreSQL driver error classification, MongoDB error text.
#include "core/db_error.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace vorka::db {

namespace {

struct ExactCode {
  std::string_view code;
  DbErrorKind kind;
};

// Checked before the class prefixes: 40P01 is class 40 but a deadlock, not a transient error.
constexpr ExactCode exact_codes[] = {
    {"23505", DbErrorKind::conflict},    // unique_violation
    {"23503", DbErrorKind::foreign_key_violation},
    {"23502", DbErrorKind::validation},  // not_null_violation
    {"23514", DbErrorKind::validation},  // check_violation
    {"23P01", DbErrorKind::conflict},    // exclusion_violation
    {"40P01", DbErrorKind::deadlock},
    {"40001", DbErrorKind::transient},   // serialization_failure
};

DbErrorKind kind_for_sqlstate(const std::optional<std::string>& sqlstate) {
  if (!sqlstate) return DbErrorKind::database;
  std::string_view code = *sqlstate;
  for (const auto& row : exact_codes)
    if (code == row.code) return row.kind;
  // A code shorter than two characters matches none of the prefixes below and ends as database.
  if (code.starts_with("40")) return DbErrorKind::transient;  // transaction rollback: retry
  if (code.starts_with("08")) return DbErrorKind::connection;
  // admin_shutdown, crash_shutdown, cannot_connect_now: the server is going away or coming up.
  if (code == "57P01" || code == "57P02" || code == "57P03") return DbErrorKind::transient;
  return DbErrorKind::database;
}

}  // namespace

std::string fmt_db_error(const DbError& error) {
  return db_errors.text(error.kind(), error.text());
}

Error to_error(const DbError& error) { return db_errors.error(error.kind(), error.text()); }

DbError db_error_from_driver_error(DriverError error) {
  using K = DbErrorKind;
  auto described = [&](K kind) { return DbError(kind, std::move(error.description)); };
  switch (error.error_case) {
    case DriverErrorCase::server: return described(kind_for_sqlstate(error.sqlstate));
    case DriverErrorCase::configuration:
    case DriverErrorCase::io:
    case DriverErrorCase::tls:
    case DriverErrorCase::protocol: return described(K::connection);
    case DriverErrorCase::row_not_found: return DbError(K::query, "Row not found");
    case DriverErrorCase::column_index_out_of_bounds:
    case DriverErrorCase::column_not_found: return described(K::query);
    case DriverErrorCase::type_not_found:
    case DriverErrorCase::column_decode:
    case DriverErrorCase::decode: return described(K::deserialization);
    case DriverErrorCase::pool_timed_out: return DbError(K::timeout, "Connection pool timed out");
    case DriverErrorCase::pool_closed: return DbError(K::connection, "Connection pool closed");
    case DriverErrorCase::worker_crashed: return DbError(K::internal, "Worker thread crashed");
    case DriverErrorCase::invalid_argument:
    case DriverErrorCase::encode:
    case DriverErrorCase::generic_connection:
    case DriverErrorCase::other: break;
  }
  // Also reached by a case value outside the enum: the conversion must not fail.
  return described(K::database);
}

std::string mongo_driver_error_text(std::string_view kind, std::span<const std::string> labels,
                                    std::optional<std::string_view> source,
                                    std::optional<std::string_view> server_response) {
  std::vector<std::string_view> sorted(labels.begin(), labels.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::string set = "{";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i) set += ", ";
    set += '"';
    set += sorted[i];
    set += '"';
  }
  set += '}';
  return fill("Kind: {}, labels: {}, source: {}, server response: {}", kind, set,
              source.value_or("None"), server_response.value_or("None"));
}

}  // namespace vorka::db
