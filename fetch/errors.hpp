// fetch/errors.hpp: FetchError, the HTTP client's one error value, and its message texts.
//
//   FetchError e = FetchError::http("error sending request for url (https://h/)", FetchCause::connect);
//   fmt_fetch_error(e)   // "HTTP error: error sending request for url (https://h/)"
//
// Eleven kinds, each with a fixed template; HttpStatus carries a status code beside its text.
// The cause says what lies under an `http` error (a failure to connect, a time-out), which the
// Python binding uses to pick ConnectionError or TimeoutError; the reason, when there is one,
// says it in words after the text: "...for url (http://h/x): connection refused".
// URLs inside texts are masked (fetch/url.hpp): no userinfo, every query value "[REDACTED]".
#pragma once

#include <cstdint>
#include <string>

namespace vorka::fetch {

enum class FetchErrorKind : std::uint8_t {
  connection,
  request_timeout,
  invalid_request,
  response,
  redirect,
  invalid_url,
  json,
  http_status,
  network,
  http,
  url_parse,
};

enum class FetchCause : std::uint8_t { none, connect, timeout };

struct FetchError {
  FetchErrorKind kind = FetchErrorKind::http;
  std::string text;
  std::uint16_t status = 0;  // http_status only
  FetchCause cause = FetchCause::none;
  // The cause in a few words ("connection refused", "timed out after 0.3 s", "TLS handshake
  // failed", "DNS lookup failed", "unsupported URL scheme 'ftp'"); no URL or credential.
  // fmt_fetch_error writes it after the text.
  std::string reason;

  static FetchError http(std::string text, FetchCause cause = FetchCause::none) {
    return {FetchErrorKind::http, std::move(text), 0, cause, {}};
  }
  static FetchError of(FetchErrorKind kind, std::string text) { return {kind, std::move(text), 0, FetchCause::none, {}}; }
};

// The kind's template filled with the payload, then ": " and the reason where there is one:
// "HTTP status 404: Not Found", "Invalid request: x", "HTTP error: ... (http://h/): timed out after 1 s".
std::string fmt_fetch_error(const FetchError& error);

}  // namespace vorka::fetch
