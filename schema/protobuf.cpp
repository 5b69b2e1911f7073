// schema/protobuf.cpp: message, oneof and enum texts; name conversions.
#include "schema/protobuf.hpp"

#include <vector>

#include "core/error.hpp"
#include "core/text/number_text.hpp"
#include "core/text/unicode.hpp"

namespace vorka::schema {

namespace {

// A proto string literal: the text's UTF-8 as it is, with quotes, backslashes and control
// characters escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      out += vorka::fill("\\{}{}{}", c >> 6, (c >> 3) & 7, c & 7);
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// proto_name is the field's identifier (field_names below); a field whose name had to change
// keeps the given one as its JSON name, except a name like "[x]", which newer protoc
// reserves for extensions.
std::string field_line(const FieldDescriptor& field, std::string_view proto_name, std::string_view type_name,
                       std::size_t number) {
  std::string options;
  const std::string_view given = field.name;
  if (proto_name != given && !(given.size() >= 2 && given.front() == '[' && given.back() == ']'))
    options = " [json_name = " + quoted(given) + "]";
  return vorka::fill("  {}{} {} = {}{};\n", field.required ? "" : "optional ", type_name, proto_name, number, options);
}

std::string enum_value_name(const SchemaValue& v) {
  switch (v.kind()) {
    case ValueKind::bool_: return v.as_bool() ? "TRUE" : "FALSE";
    case ValueKind::int_: return "VALUE_" + int_text(v.as_int());
    case ValueKind::string: return to_upper_snake_case(v.as_string());
    default: return "UNKNOWN";
  }
}

// A Protobuf identifier: each character other than an ASCII letter, digit or "_" becomes "_",
// and one that would start with a digit (or be empty) gets a "_" in front.
std::string identifier(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = next_char(text, i);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    out += keep ? static_cast<char>(c) : '_';
  }
  if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out.insert(out.begin(), '_');
  return out;
}

// What protoc compares to find two fields of a message that clash: their JSON names, and it
// takes first_name, firstName and FIRST_NAME for the same (ASCII case and underscores aside).
std::string field_clash_key(std::string_view name) {
  std::string key;
  for (char c : name)
    if (c != '_') key += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return key;
}

// The fields' names as identifiers, each unique within the message: a name that clashes with
// an earlier one is numbered (first_name, first_name_2).
std::vector<std::string> field_names(const std::vector<FieldDescriptor>& fields) {
  std::vector<std::string> out;
  std::set<std::string> keys;
  out.reserve(fields.size());
  for (const auto& field : fields) {
    const std::string base = identifier(field.name);
    std::string name = base;
    for (std::size_t k = 2; !keys.insert(field_clash_key(name)).second; ++k) name = vorka::fill("{}_{}", base, k);
    out.push_back(std::move(name));
  }
  return out;
}

// name, or name_2, name_3, ... : the first that is in neither set.
std::string numbered(const std::string& name, const std::set<std::string>& a, const std::set<std::string>& b) {
  if (!a.count(name) && !b.count(name)) return name;
  for (std::size_t k = 2;; ++k) {
    auto candidate = vorka::fill("{}_{}", name, k);
    if (!a.count(candidate) && !b.count(candidate)) return candidate;
  }
}

// A definition in parts: the definitions it needs, and its own text after the header line.
struct Parts {
  std::string nested, body;
};

Parts object_parts(const TypeDescriptor& d, ProtoNames& names) {
  Parts p;
  const auto proto_names = field_names(d.fields);
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    const auto& field = d.fields[i];
    auto t = proto_type_for(field.type, field.name, names);
    if (!t.definitions.empty()) p.nested += t.definitions + "\n";
    p.body += field_line(field, proto_names[i], t.type_name, i + 1);
  }
  p.body += "}\n";
  return p;
}

Parts tuple_parts(const TypeDescriptor& d, ProtoNames& names) {
  Parts p;
  const auto& items = d.details().tuple_items;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto t = proto_type_for(items[i], vorka::fill("item{}", i), names);
    // Each element's definitions go in front of everything so far: the last element's come first.
    if (!t.definitions.empty()) p.nested = t.definitions + "\n" + p.nested;
    p.body += vorka::fill("  {} item{} = {};\n", t.type_name, i, i + 1);
  }
  p.body += "}\n";
  return p;
}

Parts union_parts(const TypeDescriptor& d, ProtoNames& names) {
  Parts p;
  p.body = "  oneof value {\n";
  const auto& variants = d.details().variants;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    auto option = vorka::fill("option{}", i);
    auto t = proto_type_for(variants[i], option, names);
    if (!t.definitions.empty()) p.nested += t.definitions + "\n";
    p.body += vorka::fill("    {} {} = {};\n", t.type_name, option, i + 1);
  }
  p.body += "  }\n}\n";
  return p;
}

// The value names, the unspecified one first, each unique within the enum (a repeated name is
// numbered: ON_HOLD, ON_HOLD_2).
std::vector<std::string> enum_value_names(const TypeDescriptor& d, std::string_view field_name) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& name) {
    out.push_back(numbered(name, seen, {}));
    seen.insert(out.back());
  };
  add(identifier(to_upper_snake_case(field_name) + "_UNSPECIFIED"));
  for (const auto& v : d.details().values) add(identifier(enum_value_name(v)));
  return out;
}

std::string enum_body(const std::vector<std::string>& value_names) {
  std::string body;
  for (std::size_t i = 0; i < value_names.size(); ++i) body += vorka::fill("  {} = {};\n", value_names[i], i);
  body += "}\n";
  return body;
}

}  // namespace

ProtoType proto_type_for(const TypeDescriptor& d, std::string_view field_name, ProtoNames& names) {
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
  // The parts come first: the reuse test compares whole definitions, and the types a definition
  // needs take their names before it.
  const bool is_enum = d.kind == TypeKind::enum_ || d.kind == TypeKind::literal;
  Parts parts;
  std::vector<std::string> value_names;
  switch (d.kind) {
    case TypeKind::object: parts = object_parts(d, names); break;
    case TypeKind::tuple: parts = tuple_parts(d, names); break;
    case TypeKind::union_: parts = union_parts(d, names); break;
    default:
      value_names = enum_value_names(d, field_name);
      parts.body = enum_body(value_names);
      break;
  }
  const std::string key = (is_enum ? "enum\n" : "message\n") + parts.body;
  const auto base = identifier(to_pascal_case(std::string(field_name) + suffix));
  std::string type_name = base;
  for (std::size_t k = 2;; ++k) {
    auto it = names.types.find(type_name);
    if (it != names.types.end() && it->second == key) return {std::move(type_name), std::move(parts.nested)};
    if (it == names.types.end() && !names.taken.count(type_name)) break;
    type_name = vorka::fill("{}{}", base, k);
  }
  names.types.emplace(type_name, key);
  names.taken.insert(type_name);
  std::string definition;
  if (is_enum) {
    // Enum values live beside their enum: a name another enum (or a type) holds is numbered.
    std::set<std::string> own;
    for (auto& value_name : value_names) {
      value_name = numbered(value_name, names.taken, own);
      own.insert(value_name);
    }
    names.taken.insert(own.begin(), own.end());
    definition = vorka::fill("enum {} {\n", type_name) + enum_body(value_names);
  } else {
    definition = vorka::fill("message {} {\n", type_name) + parts.body;
  }
  return {std::move(type_name), parts.nested + definition};
}

std::string render_protobuf_message(std::string_view name, const TypeDescriptor& d) {
  ProtoNames names;
  const std::string message_name = identifier(name);
  names.taken.emplace(message_name);  // a nested type of the same name would clash with it
  Parts p;
  if (d.kind == TypeKind::object) {
    p = object_parts(d, names);
  } else {
    auto t = proto_type_for(d, "value", names);
    if (!t.definitions.empty()) p.nested = t.definitions + "\n";
    p.body = vorka::fill("  {} value = 1;\n}\n", t.type_name);
  }
  return std::string(trim_white_space(p.nested + vorka::fill("message {} {\n", message_name) + p.body));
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
