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

void set_float_bounds(JsonSchemaNode& n, const std::optional<double>& minimum, const std::optional<double>& maximum,
                      const std::optional<double>& exclusive_minimum, const std::optional<double>& exclusive_maximum) {
  auto can_fail = [](const std::optional<double>& b, double open_end) {
    return b && !std::isnan(*b) && *b != open_end ? b : std::nullopt;
  };
  constexpr double inf = std::numeric_limits<double>::infinity();
  n.minimum = can_fail(minimum, -inf);
  n.exclusive_minimum = can_fail(exclusive_minimum, -inf);
  if (n.minimum == inf || n.exclusive_minimum == inf) {
    n.minimum.reset();
    n.exclusive_minimum = largest_float;
  }
  n.maximum = can_fail(maximum, inf);
  n.exclusive_maximum = can_fail(exclusive_maximum, inf);
  if (n.maximum == -inf || n.exclusive_maximum == -inf) {
    n.maximum.reset();
    n.exclusive_maximum = -largest_float;
  }
}

template <class T>
std::optional<double> as_float(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return static_cast<double>(*v);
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
    switch (v.kind()) {
      case ValueKind::null: out.emplace_back("null"); break;
      case ValueKind::bool_: out.emplace_back(v.as_bool() ? "true" : "false"); break;
      case ValueKind::int_: out.push_back(int_text(v.as_int())); break;
      case ValueKind::big_int: out.push_back(v.as_big_int()); break;
      case ValueKind::float_:
        if (std::isfinite(v.as_float())) out.push_back(float_plain_text(v.as_float()));
        break;
      case ValueKind::string: out.push_back(json_string(v.as_string())); break;
      case ValueKind::bytes: out.emplace_back("\"<bytes>\""); break;
      case ValueKind::list: out.emplace_back("\"<list>\""); break;
      case ValueKind::object: out.emplace_back("\"<object>\""); break;
    }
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
      n.minimum = as_float(x.integer.minimum);
      n.maximum = as_float(x.integer.maximum);
      n.exclusive_minimum = as_float(x.integer.exclusive_minimum);
      n.exclusive_maximum = as_float(x.integer.exclusive_maximum);
      break;
    case TypeKind::float_:
      n.type_name = "number";
      set_float_bounds(n, x.number.minimum, x.number.maximum, x.number.exclusive_minimum, x.number.exclusive_maximum);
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
      n.nullable = true;
      break;
    case TypeKind::union_: n.any_of = build_schema_nodes(x.variants); break;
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
    case TypeKind::decimal: n.type_name = "number"; break;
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
  auto float_member = [&](std::string_view k, const std::optional<double>& v) {
    if (v) key(k) += bound_text(*v);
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
  float_member("minimum", n.minimum);
  float_member("maximum", n.maximum);
  float_member("exclusiveMinimum", n.exclusive_minimum);
  float_member("exclusiveMaximum", n.exclusive_maximum);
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
