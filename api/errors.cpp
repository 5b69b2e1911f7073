// api/errors.cpp: ApiError's display texts and statuses.
#include "api/errors.hpp"

namespace vorka::api {
namespace {

// Maps an error kind to its display text and HTTP status through one table, which display() and
// status() both index by the kind's number.
struct KindRow {
  std::string_view display;
  std::uint16_t status;
};

// Rows must follow the numeric order of ApiErrorKind; a kind without a row would read past the
// end.
constexpr KindRow kind_rows[] = {
    {"Validation error", 422},          {"Route not found: {}", 404},     {"Method not allowed: {}", 405},
    {"Internal server error: {}", 500}, {"Bad request: {}", 400},         {"Unauthorized", 401},
    {"Forbidden", 403},                 {"Serialization error: {}", 500}, {"Handler error: {}", 500},
};

}  // namespace

std::string ApiError::display() const {
  const auto& row = kind_rows[static_cast<std::size_t>(kind_)];
  // Validation, Unauthorized and Forbidden show no payload.
  if (kind_ == ApiErrorKind::validation || kind_ == ApiErrorKind::unauthorized || kind_ == ApiErrorKind::forbidden)
    return std::string(row.display);
  // The payload replaces the {}: "Bad request: {}" with "x" gives "Bad request: x".
  return fill(row.display, text_);
}

std::uint16_t ApiError::status() const noexcept { return kind_rows[static_cast<std::size_t>(kind_)].status; }

}  // namespace vorka::api
