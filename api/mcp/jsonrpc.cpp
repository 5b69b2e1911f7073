// api/mcp/jsonrpc.cpp: request lines in, response lines out.
#include "api/mcp/jsonrpc.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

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

// Integers beyond 64 bits stay exact: a tool gets them as int, and an id comes back as sent.
constexpr json::ReadOptions read_options{.max_depth = request_depth_limit, .excerpt = false, .big_integers = true};

// The fields from_object takes, in their order there.
constexpr std::string_view field_names[4] = {"jsonrpc", "id", "method", "params"};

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
  for (auto& [key, value] : members) {
    auto at = std::find(std::begin(field_names), std::end(field_names), key) - std::begin(field_names);
    if (at == 4) continue;
    if (seen[at]) throw Fault{vorka::fill("duplicate field `{}`", field_names[at])};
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

// Follows a request's shape through the reader's reports without keeping a value: which of the
// four fields the outermost object has (each once, "jsonrpc" and "method" strings) or how many
// elements the outermost array has (the first and third strings), and where the id's text lies.
// The reader reports no container's start, so the bytes between two reports are looked at: they
// hold only separators, the brackets that open containers, and the start of the token reported.
class RequestShape final : public json::JsonSink {
 public:
  explicit RequestShape(std::string_view text) : text_(text) {}

  void null() override { value_ended(); }
  void boolean(bool) override { value_ended(); }
  void integer(std::int64_t) override { value_ended(); }
  void unsigned_integer(std::uint64_t) override { value_ended(); }
  void floating(double) override { value_ended(); }
  bool big_integer(std::string_view) override {
    value_ended();
    return true;  // nothing more is reported of it
  }
  void string(std::string_view) override { value_ended(); }
  void key(std::string_view k) override {
    step_to_report();
    if (depth_ == 1) {
      field_ = static_cast<std::size_t>(std::find(std::begin(field_names), std::end(field_names), k) -
                                        std::begin(field_names));
      if (field_ < 4 && std::exchange(seen_[field_], true)) broken_ = true;  // a duplicate
    }
  }
  void end_array(std::size_t) override { container_ended(); }
  void end_object(std::size_t) override { container_ended(); }

  RequestId result() const {
    bool request = outer_ == '{' ? seen_[0] && seen_[2] : outer_ == '[' && (elements_ == 3 || elements_ == 4);
    if (!request || broken_) return {};
    return {.request = true, .id = id_ == "null" ? std::string_view() : id_};  // a null id is no id
  }

 private:
  // Moves over the bytes before what is reported now: counts the containers they open, and notes
  // where a value (or key) of the outermost container starts.
  void step_to_report() {
    for (std::size_t i = seen_to_; i < text_.size(); ++i) {
      char c = text_[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':') continue;
      if (depth_ == 1) start_ = i;
      if (c != '{' && c != '[') break;
      if (depth_ == 0) outer_ = c;
      ++depth_;
    }
    seen_to_ = offset();
  }
  void value_ended() {
    step_to_report();
    if (depth_ == 1) outer_value(text_.substr(start_, seen_to_ - start_));
  }
  void container_ended() {
    step_to_report();
    if (--depth_ == 1) outer_value(text_.substr(start_, seen_to_ - start_));
  }
  // A member's value of the outermost object, or an element of the outermost array.
  void outer_value(std::string_view v) {
    std::size_t what = outer_ == '{' ? field_ : std::min<std::size_t>(elements_++, 3);
    if ((what == 0 || what == 2) && v.front() != '"') broken_ = true;  // "jsonrpc" and "method" are strings
    if (what == 1) id_ = v;
  }

  std::string_view text_;
  std::size_t seen_to_ = 0;  // the offset of the last report
  std::size_t depth_ = 0;    // containers open there
  std::size_t start_ = 0;    // where the outermost container's last value started
  char outer_ = 0;           // '{' or '[' of the outermost container
  std::size_t field_ = 4;    // of the outermost object's last key: its index in field_names
  bool seen_[4] = {false, false, false, false};
  std::size_t elements_ = 0;  // of the outermost array
  bool broken_ = false;
  std::string_view id_;
};

}  // namespace

RequestId find_request_id(std::string_view text) {
  RequestShape shape(text);
  try {
    json::parse_json(text, shape, read_options);
  } catch (const json::JsonError&) {
    return {};
  }
  return shape.result();
}

std::variant<JsonRpcRequest, std::string> parse_request(std::string_view text) {
  JsonValue doc;
  try {
    doc = json::parse_json(text, read_options);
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
