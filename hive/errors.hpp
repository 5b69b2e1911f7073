// hive/errors.hpp: HiveError, the error kinds of the Hive and Presto client, and their texts.
//
//   throw hive_error(HiveErrc::pool_exhausted, max_size);   // "Connection pool exhausted (max: 1)"
//
// Every kind reaches Python as RuntimeError with the kind's message; `Io` and `ClientError`
// carry a text that is used as it is.
#pragma once

#include <cstdint>

#include "core/error.hpp"

namespace vorka::hive {

enum class HiveErrc : std::uint8_t {
  connection_failed,
  authentication_failed,
  query_failed,
  query_timeout,
  pool_exhausted,
  invalid_url,
  thrift_protocol,
  presto_rest,
  type_conversion,
  io,
  client_error,
  count_,
};

inline constexpr ErrorTable<HiveErrc> hive_errors{
    {HiveErrc::connection_failed, ErrorKind::runtime, "Connection failed: {}"},
    {HiveErrc::authentication_failed, ErrorKind::runtime, "Authentication failed: {}"},
    {HiveErrc::query_failed, ErrorKind::runtime, "Query execution failed: {}"},
    {HiveErrc::query_timeout, ErrorKind::runtime, "Query timeout after {}s"},
    {HiveErrc::pool_exhausted, ErrorKind::runtime, "Connection pool exhausted (max: {})"},
    {HiveErrc::invalid_url, ErrorKind::runtime, "Invalid URL: {}"},
    {HiveErrc::thrift_protocol, ErrorKind::runtime, "Thrift protocol error: {}"},
    {HiveErrc::presto_rest, ErrorKind::runtime, "Presto REST error: {} - {}"},
    {HiveErrc::type_conversion, ErrorKind::runtime, "Type conversion error: {}"},
    {HiveErrc::io, ErrorKind::runtime, "{}"},
    {HiveErrc::client_error, ErrorKind::runtime, "{}"},
};

template <class... A>
Error hive_error(HiveErrc code, const A&... args) {
  return hive_errors.error(code, args...);
}

}  // namespace vorka::hive
