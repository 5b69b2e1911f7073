// api/mcp/jsonrpc.cpp: request lines in, response lines out.
#include "api/mcp/jsonrpc.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace vorka::api::mcp {
namespace {

using json::JsonKind;
using json::JsonValue;

// A fault found after the JSON itself was read: reported where the reader stopped, at the end.
std::string at_end(std::string_view text, std::string what) {
  std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  std::size_t last_lf = text.rfind('\n');
  std::size_t column = last_lf == std::string_view::npos ? text.size() : text.size() - last_lf - 1;
  return vorka::fill("{} at line {} column {}", what, line, column);
}

std::string kind_text(const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::null: return "null";
    case JsonKind::boolean: return vorka::fill("boolean `{}`", v.as_bool());
    case JsonKind::integer: return vorka::fill("integer `{}`", v.as_int());
    case JsonKind::unsigned_: return vorka::fill("integer `{}`", v.as_unsigned());
    case JsonKind::big_integer: return vorka::fill("integer `{}`", v.as_big_integer());
    case JsonKind::float_: {
      std::string s;
      json::append_float(s, v.as_float());
      return vorka::fill("floating point `{}`", s);
    }
    case JsonKind::string: return "a string";
    case JsonKind::array: return "a sequence";
    case JsonKind::object: return "a map";
  }
  return "a value";
}

struct Fault {
  std::string what;
};

std::string take_string(JsonValue& v, const char* field) {
  if (v.kind() != JsonKind::string) throw Fault{vorka::fill("invalid type: {}, expected a string for `{}`", kind_text(v), field)};
  return std::move(v.as_string());
}

std::optional<JsonValue> take_optional(JsonValue& v) {
  if (v.is_null()) return std::nullopt;
  return std::move(v);
}

JsonRpcRequest from_object(json::JsonObject& members) {
  JsonRpcRequest r;
  bool seen[4] = {false, false, false, false};
  static constexpr const char* names[4] = {"jsonrpc", "id", "method", "params"};
  for (auto& [key, value] : members) {
    auto at = std::find(std::begin(names), std::end(names), std::string_view(key)) - std::begin(names);
    if (at == 4) continue;
    if (seen[at]) throw Fault{vorka::fill("duplicate field `{}`", names[at])};
    seen[at] = true;
    switch (at) {
      case 0: r.jsonrpc = take_string(value, "jsonrpc"); break;
      case 1: r.id = take_optional(value); break;
      case 2: r.method = take_string(value, "method"); break;
      default: r.params = take_optional(value); break;
    }
  }
  if (!seen[0]) throw Fault{"missing field `jsonrpc`"};
  if (!seen[2]) throw Fault{"missing field `method`"};
  return r;
}

JsonRpcRequest from_array(json::JsonArray& items) {
  if (items.size() != 3 && items.size() != 4)
    throw Fault{vorka::fill("invalid length {}, expected a request array of 3 or 4 elements", items.size())};
  JsonRpcRequest r;
  r.jsonrpc = take_string(items[0], "jsonrpc");
  r.id = take_optional(items[1]);
  r.method = take_string(items[2], "method");
  if (items.size() == 4) r.params = take_optional(items[3]);
  return r;
}

// Decodes the code point that starts at s[i] (valid UTF-8), with its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  if (c < 0xE0) return {static_cast<char32_t>(((c & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  if (c < 0xF0) return {static_cast<char32_t>(((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)), 3};
  return {static_cast<char32_t>(((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F)), 4};
}

// The characters with the Unicode White_Space property.
bool is_white_space(char32_t c) noexcept {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::variant<JsonRpcRequest, std::string> parse_request(std::string_view text) {
  JsonValue doc;
  try {
    // Integers beyond 64 bits stay exact: a tool gets them as int, and an id comes back as sent.
    doc = json::parse_json(text, json::ReadOptions{.max_depth = request_depth_limit, .excerpt = false,
                                                   .big_integers = true});
  } catch (const json::JsonError& e) {
    return e.message();
  }
  try {
    if (doc.kind() == JsonKind::object) return from_object(doc.as_object());
    if (doc.kind() == JsonKind::array) return from_array(doc.as_array());
    throw Fault{vorka::fill("invalid type: {}, expected a JSON-RPC request", kind_text(doc))};
  } catch (Fault& f) {
    return at_end(text, std::move(f.what));
  }
}

std::string serialize_response(const JsonRpcResponse& response) {
  std::string out;
  out.reserve(128);
  out += R"({"jsonrpc":"2.0","id":)";
  if (response.id) json::write_json(out, *response.id);
  else out += "null";
  if (response.result) {
    out += R"(,"result":)";
    json::write_json(out, *response.result);
  }
  if (response.error) {
    out += R"(,"error":{"code":)";
    json::append_int(out, response.error->code);
    out += R"(,"message":)";
    json::append_string(out, response.error->message);
    if (response.error->data) {
      out += R"(,"data":)";
      json::write_json(out, *response.error->data);
    }
    out += '}';
  }
  out += '}';
  return out;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [c, n] = decode_at(text, begin);
    if (!is_white_space(c)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto [c, n] = decode_at(text, start);
    if (!is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace vorka::api::mcp
