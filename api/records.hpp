// api/records.hpp: the records the HTTP server and the API binding pass around.
//
// Plain owned data, no Python: each record owns its texts, buffers, lists and maps; a copy is
// a deep copy. Records are moved between tasks whole and never shared while they change.
// The maps are hash maps: a key occurs once, inserting an existing key replaces its value, and
// iteration order is unspecified.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "api/value.hpp"
#include "core/http_method.hpp"

namespace vorka::api {

// The method names are shared with the HTTP client (core/http_method.hpp). Callers that raise
// use Errc::invalid_http_method with the text as given.
using vorka::HttpMethod;
using vorka::method_name;
using vorka::parse_http_method;

using TextMap = std::unordered_map<std::string, std::string>;
using ValueMap = std::unordered_map<std::string, ApiValue>;

struct UploadedFile {
  std::string field_name;
  std::string filename;
  std::string content_type;  // the part's media type, or "application/octet-stream"
  std::string data;
};

struct FormData {
  TextMap fields;                   // text fields; a repeated name holds its last text
  std::vector<UploadedFile> files;  // in arrival order
  // Names given more than once: every text, in arrival order (a name given once has none).
  std::unordered_map<std::string, std::vector<std::string>> repeated;

  void add_field(std::string_view name, std::string value) {
    auto [field, fresh] = fields.try_emplace(std::string(name));
    if (!fresh) {
      auto [all, first_repeat] = repeated.try_emplace(field->first);
      if (first_repeat) all->second.push_back(std::move(field->second));
      all->second.push_back(value);
    }
    field->second = std::move(value);
  }
};

// One parsed HTTP request, as a route handler receives it. A fresh record has empty texts and
// maps and every optional field absent.
struct RequestRecord {
  std::string path;                         // the target's path, not percent-decoded
  std::string url;                          // the target as text
  TextMap path_params;                      // the route match's captures, percent-decoded by dispatch
  ValueMap query_params;                    // every value a string
  TextMap headers;                          // names in lower case
  std::optional<ApiValue> body;             // JSON value or raw bytes; never with form_data
  std::optional<std::string> content_type;  // the Content-Type header that decided the decoding
  std::optional<FormData> form_data;        // url-encoded and multipart bodies
  HttpMethod method = HttpMethod::get;

  void set_body(ApiValue value) { body = std::move(value); }
};

// What a RouteHandler receives besides the bound values: the request and an extension slot,
// which every caller in the library leaves empty.
struct HandlerCall {
  RequestRecord request;
  std::shared_ptr<void> extension;
};

// The bound values of a request (api/bind.hpp), handed to the route handler beside the call.
struct RequestValues {
  ValueMap path_values;
  ValueMap query_values;
  ValueMap header_values;
  std::optional<ApiValue> body;
};

// What a handler produces and the response writer sends (api/response.hpp).
struct HandlerResponse {
  using Body = std::variant<std::monostate, ApiValue, std::string>;  // none, JSON, text
  TextMap headers;  // keys as set, letter case kept
  Body body;
  std::uint16_t status = 200;  // not checked here: the writer decides what an invalid one becomes
};

}  // namespace vorka::api
