// fetch/errors.cpp: the message templates of FetchError.
#include "fetch/errors.hpp"

#include <array>
#include <string_view>

#include "core/error.hpp"

namespace vorka::fetch {
namespace {

// Indexed by the numeric value of FetchErrorKind, so the entries must keep the enum's order:
// http_status is 7 and picks "HTTP status {}: {}". A new kind needs its text at the same position.
constexpr std::array<std::string_view, 11> templates{
    "Connection error: {}", "Request timeout: {}", "Invalid request: {}", "Response error: {}",
    "Redirect error: {}",   "Invalid URL: {}",     "JSON error: {}",      "HTTP status {}: {}",
    "Network error: {}",    "HTTP error: {}",      "URL parse error: {}",
};

}  // namespace

std::string fmt_fetch_error(const FetchError& error) {
  auto pattern = templates[static_cast<std::size_t>(error.kind)];
  // This template alone has two placeholders; returning here also leaves any reason out of the
  // text.
  if (error.kind == FetchErrorKind::http_status) return fill(pattern, error.status, error.text);
  std::string out = fill(pattern, error.text);
  if (!error.reason.empty()) out.append(": ").append(error.reason);
  return out;
}

}  // namespace vorka::fetch
