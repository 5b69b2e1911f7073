// api/mcp/jsonrpc.hpp: JSON-RPC 2.0 lines: reading one request, writing one response.
//
// A request line is one JSON value: an object with "jsonrpc" (any string), "method" (a string),
// optional "id" and "params" (null counts as absent), other keys ignored, none of the four twice;
// or an array [jsonrpc, id, method] or [jsonrpc, id, method, params]. Nesting is limited to
// 127 levels. Integers beyond 64 bits are kept exactly (json::JsonKind::big_integer), so an id
// is echoed as it came. Anything else is a parse error whose description ends in "at line L column C".
// Threads: pure functions; any thread, no Python.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/value.hpp"

namespace vorka::api::mcp {

struct JsonRpcRequest {
  std::string jsonrpc;
  std::optional<json::JsonValue> id;
  std::string method;
  std::optional<json::JsonValue> params;
};

struct JsonRpcError {
  std::int32_t code;
  std::string message;
  std::optional<json::JsonValue> data;
};

struct JsonRpcResponse {
  std::optional<json::JsonValue> id;  // written as null when absent
  std::optional<json::JsonValue> result;
  std::optional<JsonRpcError> error;
};

inline constexpr std::int32_t parse_error_code = -32700;
inline constexpr std::int32_t method_not_found_code = -32601;
inline constexpr std::int32_t invalid_params_code = -32602;
inline constexpr std::int32_t internal_error_code = -32603;

// The outermost container is level 1; level 128 is refused.
inline constexpr std::size_t request_depth_limit = 127;

// The request, or the description of why the text is not one.
std::variant<JsonRpcRequest, std::string> parse_request(std::string_view text);

// What parse_request would find of the text's id, found without building the request: for the
// answer to a request that failed for want of memory. Allocates nothing unless a string of the
// text holds an escape (decoding it may then throw std::bad_alloc).
struct RequestId {
  bool request = false;  // the text is a request (else its answer is a parse error, id null)
  std::string_view id;   // its id's JSON text, a view of the text; empty when it has none (or null)
};
RequestId find_request_id(std::string_view text);

// Compact JSON text of the response, without a line break.
std::string serialize_response(const JsonRpcResponse& response);

// The text without leading and trailing Unicode White_Space characters (valid UTF-8 in).
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace vorka::api::mcp
