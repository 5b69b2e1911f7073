// api/errors.hpp: the web API component's fixed texts, and ApiError, the server's error kinds.
//
// Errc rows with a Python kind are raised to Python as that exception (vorka::Error); the rows
// marked "text" are only carried inside an ApiError or another message, and their kind is
// never used. ApiError is a value, not an exception: the server answers it as {"detail": D}
// with D its display text and the status of its kind (api/response.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vorka::api {

enum class Errc : std::uint8_t {
  // raised to Python
  invalid_http_method,
  lock_error,
  router_not_available,
  router_consumed,
  missing_name_field,
  missing_type_field,
  unknown_type,
  validation_failed,
  value_too_deep,
  descriptor_too_deep,
  mcp_not_mountable,
  a2a_not_mountable,
  // texts
  poisoned_lock,
  validation_error_count,
  route_registration_failed,
  websocket_route_registration_failed,
  route_conflict,
  one_parameter_per_segment,
  unnamed_parameter,
  catch_all_not_last,
  invalid_json_body,
  invalid_form_data,
  missing_multipart_boundary,
  invalid_multipart_data,
  missing_field_name,
  utf8_invalid_sequence,
  utf8_incomplete,
  field_incomplete,
  headers_incomplete,
  headers_unreadable,
  header_name_invalid,
  header_value_invalid,
  multipart_incomplete,
  path_parameter_missing,
  parameter_missing,
  header_missing,
  body_required,
  count_,
};

inline constexpr ErrorTable<Errc> api_errors{
    {Errc::invalid_http_method, ErrorKind::value, "Invalid HTTP method: {}"},
    {Errc::lock_error, ErrorKind::runtime, "Lock error: {}"},
    {Errc::router_not_available, ErrorKind::runtime, "Router not available"},
    {Errc::router_consumed, ErrorKind::runtime, "Router has been consumed by serve(). Cannot register more routes."},
    {Errc::missing_name_field, ErrorKind::value, "Missing 'name' field"},
    {Errc::missing_type_field, ErrorKind::value, "Missing 'type' field"},
    {Errc::unknown_type, ErrorKind::value, "Unknown type: {}"},
    {Errc::validation_failed, ErrorKind::value, "Validation failed: {}"},
    // The depth rows are raised as RecursionError (py::Raise), like the validator's own.
    {Errc::value_too_deep, ErrorKind::runtime, "Value is nested deeper than {} levels"},
    {Errc::descriptor_too_deep, ErrorKind::runtime, "Type descriptor is nested deeper than {} levels"},
    {Errc::mcp_not_mountable, ErrorKind::not_implemented,
     "mount_mcp cannot serve an McpServer over HTTP: serve it over standard input and output with "
     "McpServer.run_stdio()"},
    {Errc::a2a_not_mountable, ErrorKind::not_implemented,
     "mount_a2a cannot serve an A2aAgent over HTTP: call its send(), get_task() and cancel_task() from "
     "routes of your own"},
    {Errc::poisoned_lock, ErrorKind::runtime, "poisoned lock: another task failed inside"},
    {Errc::validation_error_count, ErrorKind::runtime, "{} validation errors"},
    {Errc::route_registration_failed, ErrorKind::runtime, "Route registration failed: {}"},
    {Errc::websocket_route_registration_failed, ErrorKind::runtime, "WebSocket route registration failed: {}"},
    {Errc::route_conflict, ErrorKind::runtime, "insertion failed due to conflict with previously registered route: {}"},
    {Errc::one_parameter_per_segment, ErrorKind::runtime, "only one parameter is allowed per path segment"},
    {Errc::unnamed_parameter, ErrorKind::runtime, "parameters must be registered with a name"},
    {Errc::catch_all_not_last, ErrorKind::runtime, "catch-all parameters are only allowed at the end of a route"},
    {Errc::invalid_json_body, ErrorKind::runtime, "Invalid JSON body: {}"},
    {Errc::invalid_form_data, ErrorKind::runtime, "Invalid form data: {}"},
    {Errc::missing_multipart_boundary, ErrorKind::runtime, "Missing multipart boundary"},
    {Errc::invalid_multipart_data, ErrorKind::runtime, "Invalid multipart data: {}"},
    {Errc::missing_field_name, ErrorKind::runtime, "Missing field name"},
    {Errc::utf8_invalid_sequence, ErrorKind::runtime, "invalid utf-8 sequence of {} bytes from index {}"},
    {Errc::utf8_incomplete, ErrorKind::runtime, "incomplete utf-8 byte sequence from index {}"},
    {Errc::field_incomplete, ErrorKind::runtime, "field {} received with incomplete data"},
    {Errc::headers_incomplete, ErrorKind::runtime, "failed to read field complete headers"},
    {Errc::headers_unreadable, ErrorKind::runtime, "failed to read headers"},
    {Errc::header_name_invalid, ErrorKind::runtime, "failed to decode field's raw header name: {}"},
    {Errc::header_value_invalid, ErrorKind::runtime, "failed to decode field's raw header value"},
    {Errc::multipart_incomplete, ErrorKind::runtime, "incomplete multipart stream"},
    {Errc::path_parameter_missing, ErrorKind::runtime, "Required path parameter is missing"},
    {Errc::parameter_missing, ErrorKind::runtime, "Required {} parameter is missing"},
    {Errc::header_missing, ErrorKind::runtime, "Field '{}' is required"},
    {Errc::body_required, ErrorKind::runtime, "Request body is required"},
};

// The text of a row, filled.
template <class... A>
std::string text(Errc code, const A&... args) {
  return api_errors.text(code, args...);
}
// The row as a vorka::Error, for the rows raised to Python.
template <class... A>
Error error(Errc code, const A&... args) {
  return api_errors.error(code, args...);
}

// One validation failure as the server reports it.
struct ValidationFailure {
  std::string location;    // "path", "query", "header" or "body"; empty when the path was empty
  std::string field_path;  // the remaining path elements joined with "."
  std::string message;
  std::string type;  // "type_error", "value_error", "missing", "extra_forbidden", "format_error"
};
using FailureList = std::vector<ValidationFailure>;

enum class ApiErrorKind : std::uint8_t {
  validation,
  route_not_found,
  method_not_allowed,
  internal,
  bad_request,
  unauthorized,
  forbidden,
  serialization,
  handler,
};

class ApiError {
 public:
  ApiError(ApiErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  explicit ApiError(FailureList failures) : kind_(ApiErrorKind::validation), failures_(std::move(failures)) {}
  static ApiError unauthorized() { return ApiError(ApiErrorKind::unauthorized, {}); }
  static ApiError forbidden() { return ApiError(ApiErrorKind::forbidden, {}); }

  ApiErrorKind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }               // what the kind carries
  const FailureList& failures() const noexcept { return failures_; }       // validation only
  // "Validation error", "Route not found: {}", ... "Handler error: {}", filled with text().
  std::string display() const;
  // 422, 404, 405, 500, 400, 401, 403, 500, 500 in kind order.
  std::uint16_t status() const noexcept;

 private:
  ApiErrorKind kind_;
  std::string text_;
  FailureList failures_;
};

}  // namespace vorka::api
