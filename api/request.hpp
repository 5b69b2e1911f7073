// api/request.hpp: extract_request, which turns one HTTP request into a RequestRecord.
//
// The path, url and method are copied; headers are collected (names lower-cased; a value with
// a control byte other than tab is skipped; bytes from 0x80 are read as Latin-1; the values of
// a repeated name are joined with ", ", "; " for cookie; only a plain ASCII Content-Type
// decides the body's decoding); query pairs are decoded; the body is decoded by the
// Content-Type, tested without case in this order: holding "application/json" or a media type
// "application/...+json" (strict JSON), holding "application/x-www-form-urlencoded", holding
// "multipart/form-data" (text fields decoded by their charset, files kept as bytes; a repeated
// field name keeps every text), anything else raw bytes. An empty body is never decoded.
// Failures are ApiError bad_request values with the texts of api/errors.hpp ("Invalid JSON
// body: {}", "Invalid form data: {}", "Missing multipart boundary", "Invalid multipart data:
// {}"). The body's size limit is the caller's (the server checks it before this runs).
// Threads: any thread, no Python; nothing shared between calls.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "api/errors.hpp"
#include "api/records.hpp"

namespace vorka::api {

// One header field as the connection library delivers it, in arrival order.
struct RawHeader {
  std::string_view name;
  std::string_view value;
};

std::variant<RequestRecord, ApiError> extract_request(std::span<const RawHeader> headers, std::string_view path,
                                                      std::string_view url, HttpMethod method, std::string_view body);

// One query key or value: "+" is a space, then %XX escapes are decoded; when the result is not
// UTF-8 the text with only "+" replaced is returned. Raw bytes that are not UTF-8 (a target
// may carry them) are replaced by U+FFFD. Returns `text` itself when it is UTF-8 and holds
// neither "+" nor "%", else a view of `scratch`. Never fails.
std::string_view decode_query_component(std::string_view text, std::string& scratch);

// One path capture: %XX escapes are decoded ("+" stays); when the result is not UTF-8 the text
// is returned as it stood. Returns `text` itself when it holds no "%", else possibly a view of
// `scratch`. Never fails.
std::string_view decode_path_component(std::string_view text, std::string& scratch);

}  // namespace vorka::api
