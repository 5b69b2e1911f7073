// qc/server/routes.cpp: the test server's route table and its answers.
#include "qc/server/routes.hpp"

#include <charconv>

#include "core/ascii.hpp"
#include "core/json/errors.hpp"
#include "core/json/reader.hpp"
#include "core/json/utf8.hpp"
#include "core/json/writer.hpp"
#include "core/text/percent.hpp"

namespace vorka::qc::server {
namespace {

// Call once, after the body is set: it appends a header and does not replace one. A 64-bit size
// has at most 20 digits, so the 24 bytes suffice and ec needs no check.
void set_length(api::HttpResponse& r) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, r.body.size());
  r.headers.emplace_back("content-length", std::string(buf, end));
}

api::HttpResponse text_answer(std::uint16_t status, std::string text) {
  api::HttpResponse r;
  r.status = status;
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  set_length(r);
  return r;
}

api::HttpResponse json_answer(std::uint16_t status, std::string body, bool head) {
  api::HttpResponse r;
  r.status = status;
  r.headers.reserve(2);
  r.headers.emplace_back("content-type", "application/json");
  r.body = std::move(body);
  set_length(r);
  // Cleared only after set_length, so a HEAD answer still announces the size of the full body.
  if (head) r.body.clear();
  return r;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t";
  auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

bool iequal(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

}  // namespace

RouteTable build_route_table(const RegisteredRoutes& routes) {
  RouteTable table;
  table.reserve(routes.size());
  // The JSON text is written here once, so a lookup later copies ready bytes instead of
  // serialising the value again.
  for (const auto& [path, value] : routes) table.emplace(path, RouteEntry{"GET", value, 200, json::write_json(value)});
  return table;
}

PathResult request_path(std::string_view target_path) {
  if (target_path == "/") return {"/", std::nullopt};
  // An origin-form target starts with "/"; another form (a bare "users") keeps all its text.
  std::string path = "/";
  // The slash is taken off before decoding and put back by the prefix: "/a%20b" becomes "/a b",
  // and a bare "users" becomes "/users".
  path += percent_decoded(target_path.starts_with('/') ? target_path.substr(1) : target_path);
  // Checked after decoding, because an escape such as %FF yields a byte that is not valid UTF-8.
  if (!json::is_valid_utf8(path))
    return {{}, text_answer(400, "Invalid URL: Invalid UTF-8 in `path`")};
  return {std::move(path), std::nullopt};
}

BodyKind body_kind(std::optional<std::string_view> content_type) {
  if (!content_type) return BodyKind::none;
  // Parameters are dropped: "application/json; charset=utf-8" leaves "application/json". A present
  // but blank value has no slash and is refused, while a missing header gives none.
  std::string_view media = trim(content_type->substr(0, content_type->find(';')));
  auto slash = media.find('/');
  if (slash == std::string_view::npos) return BodyKind::refused;
  std::string_view type = media.substr(0, slash);
  std::string_view subtype = media.substr(slash + 1);
  if (!iequal(type, "application")) return BodyKind::refused;
  if (iequal(subtype, "json")) return BodyKind::json;
  // The size test runs first and keeps the subtraction from wrapping. "problem+json" passes; a
  // bare "+json" is refused.
  if (subtype.size() > 5 && iequal(subtype.substr(subtype.size() - 5), "+json")) return BodyKind::json;
  return BodyKind::refused;
}

api::HttpResponse method_not_allowed() {
  api::HttpResponse r = text_answer(405, "Method Not Allowed");
  r.headers.emplace_back("allow", "GET,HEAD,POST");
  return r;
}

api::HttpResponse unsupported_media_type() {
  return text_answer(415, "Expected request with `Content-Type: application/json`");
}

api::HttpResponse body_too_large() {
  return text_answer(413, "Failed to buffer the request body: length limit exceeded");
}

api::HttpResponse body_unreadable(std::string_view reason) {
  return text_answer(400, "Failed to buffer the request body: " + std::string(reason));
}

// Only Error becomes a 400 answer; any other exception passes through to the caller.
std::optional<api::HttpResponse> check_json_body(std::string_view body) {
  try {
    json::ReadOptions options;
    options.excerpt = false;
    (void)json::parse_json(body, options);
    return std::nullopt;
  } catch (const Error& e) {
    return text_answer(400, "Failed to parse the request body as JSON: " + e.message());
  }
}

api::HttpResponse respond_from_routes(const RouteTable& table, std::string_view path, std::string_view method) {
  const bool head = method == "HEAD";
  // The method must match the entry as well as the path, and build_route_table stores GET, so a
  // POST to a registered path gets the 404 below.
  if (auto it = table.find(std::string(path)); it != table.end() && it->second.method == method)
    return json_answer(it->second.status, it->second.text, head);
  std::string body = R"({"error":"Not found","path":)";
  // The path comes from the request, so it is written as an escaped JSON string; a quote in it
  // cannot end the value early.
  json::append_string(body, path);
  body += '}';
  return json_answer(404, std::move(body), head);
}

}  // namespace vorka::qc::server
