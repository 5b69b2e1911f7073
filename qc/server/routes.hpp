// qc/server/routes.hpp: what the test HTTP server answers: the route table fixed at the start,
// the path of a request, the checks of its media type and JSON body, and the JSON answers.
//
// Plain C++, no Asio and no Python: the connection layer (api/server/http_connection.hpp) reads
// the request and calls these, and so can a fuzzing harness.
// Threads: a RouteTable is read-only once built; every function is re-entrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "api/response.hpp"
#include "core/json/value.hpp"

namespace vorka::qc::server {

// Bodies past this are refused (413) or stopped; the connection layer enforces it.
inline constexpr std::uint64_t max_request_body = 2u << 20;

struct RouteEntry {
  std::string method;
  json::JsonValue response;
  std::uint16_t status = 200;
  std::string text;  // `response` written once, compact: every hit sends these bytes
};

using RegisteredRoutes = std::unordered_map<std::string, json::JsonValue>;
using RouteTable = std::unordered_map<std::string, RouteEntry>;

// One GET entry with status 200 per registered path.
RouteTable build_route_table(const RegisteredRoutes& routes);

// The path a handler looks up: "/" for the bare root, else "/" and the percent-decoded rest
// (a "%" not followed by two hex digits stays as it is); no query, no fragment. A decoded rest
// that is not UTF-8 gives the 400 answer instead.
struct PathResult {
  std::string path;
  std::optional<api::HttpResponse> refusal;
};
PathResult request_path(std::string_view target_path);

// What the media type of a Content-Type value asks: absent (no body value), a JSON type, or a
// refusal (415).
enum class BodyKind : std::uint8_t { none, json, refused };
BodyKind body_kind(std::optional<std::string_view> content_type);

// The answers the server gives before the lookup.
api::HttpResponse method_not_allowed();
api::HttpResponse unsupported_media_type();
api::HttpResponse body_too_large();
api::HttpResponse body_unreadable(std::string_view reason);
// The 400 answer when the body is not one JSON value, else nothing (the value is dropped).
std::optional<api::HttpResponse> check_json_body(std::string_view body);

// The stored answer for a GET on a registered path, else the JSON 404 naming the path. A HEAD
// answer keeps its content-length and drops its body.
api::HttpResponse respond_from_routes(const RouteTable& table, std::string_view path, std::string_view method);

}  // namespace vorka::qc::server
