// schema/protobuf.cpp: message, oneof and enum texts; name conversions.
#include "schema/protobuf.hpp"

#include "core/error.hpp"
#include "core/text/number_text.hpp"
#include "core/text/unicode.hpp"

namespace vorka::schema {

namespace {

std::string field_line(const FieldDescriptor& field, std::string_view type_name, std::size_t number) {
  return vorka::fill("  {}{} {} = {};\n", field.required ? "" : "optional ", type_name, field.name, number);
}

std::string enum_value_name(const SchemaValue& v) {
  switch (v.kind()) {
    case ValueKind::bool_: return v.as_bool() ? "TRUE" : "FALSE";
    case ValueKind::int_: return "VALUE_" + int_text(v.as_int());
    case ValueKind::string: return to_upper_snake_case(v.as_string());
    default: return "UNKNOWN";
  }
}

std::string object_message(const TypeDescriptor& d, std::string_view name, std::set<std::string>& names) {
  std::string nested;
  std::string message = vorka::fill("message {} {\n", name);
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    const auto& field = d.fields[i];
    auto t = proto_type_for(field.type, field.name, names);
    if (!t.definitions.empty()) nested += t.definitions + "\n";
    message += field_line(field, t.type_name, i + 1);
  }
  message += "}\n";
  return nested + message;
}

std::string tuple_message(const TypeDescriptor& d, std::string_view name, std::set<std::string>& names) {
  std::string text = vorka::fill("message {} {\n", name);
  const auto& items = d.details().tuple_items;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto t = proto_type_for(items[i], vorka::fill("item{}", i), names);
    // Each element's definitions go in front of everything so far: the last element's come first.
    if (!t.definitions.empty()) text = t.definitions + "\n" + text;
    text += vorka::fill("  {} item{} = {};\n", t.type_name, i, i + 1);
  }
  text += "}\n";
  return text;
}

std::string union_message(const TypeDescriptor& d, std::string_view name, std::set<std::string>& names) {
  std::string nested;
  std::string message = vorka::fill("message {} {\n  oneof value {\n", name);
  const auto& variants = d.details().variants;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    auto option = vorka::fill("option{}", i);
    auto t = proto_type_for(variants[i], option, names);
    if (!t.definitions.empty()) nested += t.definitions + "\n";
    message += vorka::fill("    {} {} = {};\n", t.type_name, option, i + 1);
  }
  message += "  }\n}\n";
  return nested + message;
}

std::string enum_definition(const TypeDescriptor& d, std::string_view name, std::string_view field_name) {
  std::string text = vorka::fill("enum {} {\n", name);
  text += vorka::fill("  {}_UNSPECIFIED = 0;\n", to_upper_snake_case(field_name));
  const auto& values = d.details().values;
  for (std::size_t i = 0; i < values.size(); ++i) text += vorka::fill("  {} = {};\n", enum_value_name(values[i]), i + 1);
  text += "}\n";
  return text;
}

}  // namespace

ProtoType proto_type_for(const TypeDescriptor& d, std::string_view field_name, std::set<std::string>& names) {
  std::string suffix;
  switch (d.kind) {
    case TypeKind::integer: return {"int64", {}};
    case TypeKind::float_: return {"double", {}};
    case TypeKind::boolean: return {"bool", {}};
    case TypeKind::null: return {"google.protobuf.NullValue", {}};
    case TypeKind::bytes: return {"bytes", {}};
    case TypeKind::any: return {"google.protobuf.Any", {}};
    case TypeKind::array:
    case TypeKind::set: {
      auto t = proto_type_for(*d.items, field_name, names);
      return {"repeated " + t.type_name, std::move(t.definitions)};
    }
    case TypeKind::optional: return proto_type_for(*d.inner, field_name, names);
    case TypeKind::object: break;
    case TypeKind::tuple: suffix = "_tuple"; break;
    case TypeKind::union_: suffix = "_union"; break;
    case TypeKind::enum_:
    case TypeKind::literal: suffix = "_enum"; break;
    default: return {"string", {}};  // string, the six formats, decimal
  }
  auto type_name = to_pascal_case(std::string(field_name) + suffix);
  // A name is generated once per call; later uses refer to the first definition.
  if (!names.insert(type_name).second) return {std::move(type_name), {}};
  std::string definitions;
  switch (d.kind) {
    case TypeKind::object: definitions = object_message(d, type_name, names); break;
    case TypeKind::tuple: definitions = tuple_message(d, type_name, names); break;
    case TypeKind::union_: definitions = union_message(d, type_name, names); break;
    default: definitions = enum_definition(d, type_name, field_name); break;
  }
  return {std::move(type_name), std::move(definitions)};
}

std::string render_protobuf_message(std::string_view name, const TypeDescriptor& d) {
  std::set<std::string> names;
  std::string nested;
  std::string message = vorka::fill("message {} {\n", name);
  if (d.kind == TypeKind::object) {
    for (std::size_t i = 0; i < d.fields.size(); ++i) {
      const auto& field = d.fields[i];
      auto t = proto_type_for(field.type, field.name, names);
      if (!t.definitions.empty()) nested += t.definitions + "\n";
      message += field_line(field, t.type_name, i + 1);
    }
  } else {
    auto t = proto_type_for(d, "value", names);
    if (!t.definitions.empty()) nested += t.definitions + "\n";
    message += vorka::fill("  {} value = 1;\n", t.type_name);
  }
  message += "}\n";
  return std::string(trim_white_space(nested + message));
}

std::string to_pascal_case(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  bool piece_start = true;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t c = next_char(text, i);
    if (c == ' ' || c == '-' || c == '_') {
      piece_start = true;
      continue;
    }
    if (piece_start) {
      out += to_upper_full(text.substr(start, i - start));
      piece_start = false;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::string to_upper_snake_case(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  bool first = true;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t c = next_char(text, i);
    if (!first && is_uppercase(c)) out += '_';
    first = false;
    if (c >= 'a' && c <= 'z')
      out += static_cast<char>(c - 'a' + 'A');
    else
      out.append(text.substr(start, i - start));
  }
  return out;
}

}  // namespace vorka::schema
