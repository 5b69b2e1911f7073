// schema/json_schema.cpp: descriptor -> node -> one line of JSON.
#include "schema/json_schema.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "schema/formats.hpp"
#include "core/text/number_text.hpp"

namespace vorka::schema {

namespace {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// JSON has no NaN or infinity. A bound or allowed value that is one is rewritten into what JSON
// can say with the validator's meaning (every comparison with NaN is false): a NaN bound or one
// at the open end (minimum -inf) never fails and is left out; a bound at the closed end
// (minimum +inf) fails every finite number, which an exclusive bound at the largest finite
// number says too. A NaN or infinite allowed value matches no JSON number and is left out.
constexpr double largest_float = std::numeric_limits<double>::max();

// A bound (finite, see set_float_bounds). The largest float is written with every digit: its
// shortest form reads back as the same float but is a little smaller as a decimal, and a peer
// that compares decimals exactly would let the largest float pass "exclusiveMinimum".
std::string bound_text(double v) {
  if (std::fabs(v) != largest_float) return float_plain_text(v);
  char digits[400];
  auto end = std::to_chars(digits, digits + sizeof digits, v, std::chars_format::fixed, 0).ptr;
  return std::string(digits, end);
}

void set_float_bounds(JsonSchemaNode& n, const FloatConstraints& c) {
  auto can_fail = [](const std::optional<double>& b, double open_end) {
    return b && !std::isnan(*b) && *b != open_end ? b : std::nullopt;
  };
  constexpr double inf = std::numeric_limits<double>::infinity();
  auto minimum = can_fail(c.minimum, -inf), exclusive_minimum = can_fail(c.exclusive_minimum, -inf);
  if (minimum == inf || exclusive_minimum == inf) {
    minimum.reset();
    exclusive_minimum = largest_float;
  }
  auto maximum = can_fail(c.maximum, inf), exclusive_maximum = can_fail(c.exclusive_maximum, inf);
  if (maximum == -inf || exclusive_maximum == -inf) {
    maximum.reset();
    exclusive_maximum = -largest_float;
  }
  auto text = [](const std::optional<double>& v) { return v ? std::optional(bound_text(*v)) : std::nullopt; };
  n.minimum = text(minimum);
  n.maximum = text(maximum);
  n.exclusive_minimum = text(exclusive_minimum);
  n.exclusive_maximum = text(exclusive_maximum);
  // "multipleOf" must be above 0. The validator takes a divisor by its size and lets every value
  // pass a zero, NaN or infinite one.
  if (c.multiple_of && std::isfinite(*c.multiple_of) && *c.multiple_of != 0)
    n.multiple_of = bound_text(std::fabs(*c.multiple_of));
}

void set_integer_bounds(JsonSchemaNode& n, const IntConstraints& c) {
  auto text = [](const std::optional<std::int64_t>& v) { return v ? std::optional(int_text(*v)) : std::nullopt; };
  n.minimum = text(c.minimum);
  n.maximum = text(c.maximum);
  n.exclusive_minimum = text(c.exclusive_minimum);
  n.exclusive_maximum = text(c.exclusive_maximum);
  if (c.multiple_of && *c.multiple_of != 0) {
    // By its size, as the validator takes it; -2^63 has no positive int64 twin.
    std::uint64_t size = *c.multiple_of < 0 ? 0 - static_cast<std::uint64_t>(*c.multiple_of)
                                            : static_cast<std::uint64_t>(*c.multiple_of);
    n.multiple_of = std::to_string(size);
  }
}

void append_base64(std::string& out, std::string_view data) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1]) << 8 |
                      static_cast<unsigned char>(data[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
  }
  if (std::size_t rest = data.size() - i) {
    std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
}

// The JSON text of an allowed value; false (with `out` partly written) when it holds a NaN or an
// infinity, which JSON cannot write.
bool append_literal_json(std::string& out, const SchemaValue& v) {
  switch (v.kind()) {
    case ValueKind::null: out += "null"; return true;
    case ValueKind::bool_: out += v.as_bool() ? "true" : "false"; return true;
    case ValueKind::int_: out += int_text(v.as_int()); return true;
    case ValueKind::big_int: out += v.as_big_int(); return true;
    case ValueKind::float_:
      if (!std::isfinite(v.as_float())) return false;
      out += float_plain_text(v.as_float());
      return true;
    case ValueKind::string: append_json_string(out, v.as_string()); return true;
    case ValueKind::bytes:
      // The validator's bytes reach JSON as Base64 text, as "format": "byte" says.
      out += '"';
      append_base64(out, v.as_bytes());
      out += '"';
      return true;
    case ValueKind::list: {
      out += '[';
      bool first = true;
      for (const auto& item : v.as_list()) {
        if (!first) out += ", ";
        first = false;
        if (!append_literal_json(out, item)) return false;
      }
      out += ']';
      return true;
    }
    case ValueKind::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.as_object()) {
        if (!first) out += ", ";
        first = false;
        append_json_string(out, key);
        out += ": ";
        if (!append_literal_json(out, item)) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

// The node as it also accepts null, as an optional or a nullable union does: a type list gains
// "null", a union a null variant, an enum the value null. A node that already accepts null, or
// accepts anything ({}), is left as it is.
void accept_null(JsonSchemaNode& n) {
  if (n.type_name) {
    n.nullable = true;
  } else if (n.any_of) {
    for (const auto& variant : *n.any_of)
      if (variant.type_name == "null" || (variant.type_name && variant.nullable)) return;
    JsonSchemaNode null_node;
    null_node.type_name = "null";
    n.any_of->push_back(std::move(null_node));
  } else if (n.enum_values) {
    if (std::find(n.enum_values->begin(), n.enum_values->end(), "null") == n.enum_values->end())
      n.enum_values->emplace_back("null");
  }
}

std::unique_ptr<JsonSchemaNode> boxed(JsonSchemaNode node) {
  return std::make_unique<JsonSchemaNode>(std::move(node));
}

void join_nodes(std::string& out, const std::vector<JsonSchemaNode>& nodes) {
  out += '[';
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i) out += ", ";
    out += render_schema_node(nodes[i]);
  }
  out += ']';
}

void join_texts(std::string& out, const std::vector<std::string>& texts, bool quote) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    if (quote)
      append_json_string(out, texts[i]);
    else
      out += texts[i];
  }
  out += ']';
}

}  // namespace

std::vector<JsonSchemaNode> build_schema_nodes(const std::vector<TypeDescriptor>& descriptors) {
  std::vector<JsonSchemaNode> nodes;
  nodes.reserve(descriptors.size());
  for (const auto& d : descriptors) nodes.push_back(build_schema_node(d));
  return nodes;
}

std::vector<std::string> render_literal_json(const std::vector<SchemaValue>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    std::string text;
    if (append_literal_json(text, v)) out.push_back(std::move(text));
  }
  return out;
}

JsonSchemaNode build_schema_node(const TypeDescriptor& d) {
  JsonSchemaNode n;
  const TypeDetails& x = d.details();
  switch (d.kind) {
    case TypeKind::string:
      n.type_name = "string";
      if (x.string.format) n.format = std::string(schema_format_name(*x.string.format));
      n.min_length = x.string.min_length;
      n.max_length = x.string.max_length;
      n.pattern = x.string.pattern;
      break;
    case TypeKind::integer:
      n.type_name = "integer";
      set_integer_bounds(n, x.integer);
      break;
    case TypeKind::float_:
      n.type_name = "number";
      set_float_bounds(n, x.number);
      break;
    case TypeKind::boolean: n.type_name = "boolean"; break;
    case TypeKind::null: n.type_name = "null"; break;
    case TypeKind::bytes:
      n.type_name = "string";
      n.format = "byte";
      break;
    case TypeKind::array:
      n.type_name = "array";
      n.items = boxed(build_schema_node(*d.items));
      n.min_items = x.array.min_items;
      n.max_items = x.array.max_items;
      if (x.array.unique_items) n.unique_items = true;
      break;
    case TypeKind::tuple:
      n.type_name = "array";
      // "prefixItems" must not be empty: an empty tuple says all it needs with maxItems 0.
      if (!x.tuple_items.empty()) n.prefix_items = build_schema_nodes(x.tuple_items);
      n.items_forbidden = true;
      n.min_items = x.tuple_items.size();
      n.max_items = x.tuple_items.size();
      break;
    case TypeKind::set:
      n.type_name = "array";
      n.items = boxed(build_schema_node(*d.items));
      n.unique_items = true;
      break;
    case TypeKind::object: {
      n.type_name = "object";
      auto& props = n.properties.emplace();
      std::vector<std::string> required;
      for (const auto& field : d.fields) {
        auto node = build_schema_node(field.type);
        bool replaced = false;
        for (auto& [name, existing] : props)
          if (name == field.name) {
            existing = std::move(node);
            replaced = true;
            break;
          }
        if (!replaced) props.emplace_back(field.name, std::move(node));
        // "required" lists each name once: a name required by two fields is required once.
        if (field.required && std::find(required.begin(), required.end(), field.name) == required.end())
          required.push_back(field.name);
      }
      if (!required.empty()) n.required = std::move(required);
      if (x.additional) n.additional_properties = boxed(build_schema_node(*x.additional));
      break;
    }
    case TypeKind::optional:
      n = build_schema_node(*d.inner);
      accept_null(n);
      break;
    case TypeKind::union_:
      n.any_of = build_schema_nodes(x.variants);
      if (d.nullable) accept_null(n);  // null is accepted without trying the variants
      break;
    case TypeKind::enum_:
    case TypeKind::literal: n.enum_values = render_literal_json(x.values); break;
    case TypeKind::email:
    case TypeKind::url:
    case TypeKind::uuid:
    case TypeKind::datetime:
    case TypeKind::date:
    case TypeKind::time: {
      static constexpr StringFormat by_kind[] = {StringFormat::email, StringFormat::url,  StringFormat::uuid,
                                                 StringFormat::datetime, StringFormat::date, StringFormat::time};
      n.type_name = "string";
      n.format = std::string(schema_format_name(
          by_kind[static_cast<std::size_t>(d.kind) - static_cast<std::size_t>(TypeKind::email)]));
      break;
    }
    case TypeKind::decimal:
      n.type_name = "number";
      set_float_bounds(n, x.number);
      break;
    case TypeKind::any: break;
  }
  return n;
}

std::string render_schema_node(const JsonSchemaNode& n) {
  std::string out = "{";
  // Starts one member: the separator, then the quoted key and ": ".
  auto key = [&](std::string_view k) -> std::string& {
    if (out.size() > 1) out += ", ";
    out += '"';
    out += k;
    out += "\": ";
    return out;
  };
  auto text_member = [&](std::string_view k, const std::optional<std::string>& v) {
    if (v) append_json_string(key(k), *v);
  };
  auto count_member = [&](std::string_view k, const std::optional<std::uint64_t>& v) {
    if (v) key(k) += std::to_string(*v);
  };
  auto number_member = [&](std::string_view k, const std::optional<std::string>& v) {
    if (v) key(k) += *v;
  };

  if (n.type_name) {
    key("type");
    if (n.nullable && *n.type_name != "null") {  // "type" names each type once
      out += '[';
      append_json_string(out, *n.type_name);
      out += ", \"null\"]";
    } else {
      append_json_string(out, *n.type_name);
    }
  }
  text_member("format", n.format);
  count_member("minLength", n.min_length);
  count_member("maxLength", n.max_length);
  text_member("pattern", n.pattern);
  number_member("minimum", n.minimum);
  number_member("maximum", n.maximum);
  number_member("exclusiveMinimum", n.exclusive_minimum);
  number_member("exclusiveMaximum", n.exclusive_maximum);
  number_member("multipleOf", n.multiple_of);
  count_member("minItems", n.min_items);
  count_member("maxItems", n.max_items);
  if (n.unique_items) key("uniqueItems") += *n.unique_items ? "true" : "false";
  if (n.prefix_items) join_nodes(key("prefixItems"), *n.prefix_items);
  if (n.items_forbidden)
    key("items") += "false";  // a tuple allows nothing past its positions
  else if (n.items)
    key("items") += render_schema_node(*n.items);
  if (n.properties) {
    key("properties") += '{';
    for (std::size_t i = 0; i < n.properties->size(); ++i) {
      if (i) out += ", ";
      append_json_string(out, (*n.properties)[i].first);
      out += ": ";
      out += render_schema_node((*n.properties)[i].second);
    }
    out += '}';
  }
  if (n.required) join_texts(key("required"), *n.required, true);
  if (n.additional_properties) key("additionalProperties") += render_schema_node(*n.additional_properties);
  if (n.any_of) {
    // "anyOf" must not be empty; a union without variants accepts no value, as "not": {} says.
    if (n.any_of->empty())
      key("not") += "{}";
    else
      join_nodes(key("anyOf"), *n.any_of);
  }
  if (n.enum_values) join_texts(key("enum"), *n.enum_values, false);
  out += '}';
  return out;
}

}  // namespace vorka::schema
