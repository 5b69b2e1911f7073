// fetch/request.hpp: the request records and request building.
//
//   FetchRequest r{.url = "/items", .headers = {{"x-id", "7"}}, .method = HttpMethod::post};
//   r.body = json::JsonValue(...);
//   auto built = fetch_build_request(r, *client);   // PreparedRequest, or FetchError (invalid_request)
//
// Building joins the path to the client's base URL, parses the target (http and https only),
// moves URL userinfo into a Basic Authorization header, checks header names and values, appends
// query parameters and encodes the body. Faults of the URL and headers are kept in the prepared
// request (`deferred`) and reported when it is sent, as "builder error"; only a multipart media
// type that does not parse fails the build itself.
// Threads: pure functions over plain records; any thread, no Python.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/http_method.hpp"
#include "core/json/value.hpp"
#include "fetch/body_encoding.hpp"
#include "fetch/errors.hpp"
#include "fetch/field_syntax.hpp"
#include "fetch/url.hpp"

namespace vorka::fetch {

class FetchClient;

struct FetchAuth {
  enum class Kind : std::uint8_t { none, basic, bearer };
  Kind kind = Kind::none;
  std::string username;                 // basic
  std::optional<std::string> password;  // basic
  std::string token;                    // bearer
};

struct TextBody {
  std::string text;
};
struct BytesBody {
  std::string data;
};
using FetchBody = std::variant<std::monostate, json::JsonValue, TextPairs, std::vector<MultipartField>, TextBody, BytesBody>;

struct FetchRequest {
  std::optional<std::uint64_t> timeout_ms;  // absent: the client's time-out
  std::string url;
  TextPairs headers;  // in order; a name may repeat
  TextPairs params;
  FetchAuth auth;
  FetchBody body;
  HttpMethod method = HttpMethod::get;
};

using TextMap = std::unordered_map<std::string, std::string>;

// The providers' form: header and parameter maps (a later value under a name replaces the earlier).
struct FetchRequestBuilder {
  std::string url;
  FetchAuth auth;
  std::variant<std::monostate, json::JsonValue, TextMap, std::vector<MultipartField>, TextBody, BytesBody> body;
  std::optional<std::chrono::nanoseconds> timeout;
  TextMap headers;
  TextMap params;
  HttpMethod method = HttpMethod::get;
};

// The header set under its exact name, replacing an earlier value of that name.
FetchRequestBuilder fetch_request_header(FetchRequestBuilder request, std::string_view name, std::string_view value);
// The JSON body (any earlier body dropped) and "Content-Type: application/json".
FetchRequestBuilder fetch_request_json_body(FetchRequestBuilder request, json::JsonValue body);
// Maps become lists in their iteration order; the time-out whole milliseconds.
FetchRequest to_fetch_request(FetchRequestBuilder request);

struct PreparedRequest {
  HttpMethod method = HttpMethod::get;
  std::string url;  // without userinfo
  TextPairs headers;  // names as given; the client's defaults are added when sent
  RequestBody body;
  bool has_body = false;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<FetchError> deferred;  // "builder error": sending fails without traffic
};

std::variant<PreparedRequest, FetchError> fetch_build_request(const FetchRequest& request,
                                                              const std::optional<std::string>& base_url);

}  // namespace vorka::fetch
