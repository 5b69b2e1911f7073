// schema/descriptor.cpp: the names of descriptor kinds, both ways.
#include "schema/descriptor.hpp"

#include <utility>

namespace vorka::schema {

// Translates between descriptor kinds and their names through two constant tables: kind to text is
// an array lookup by enumerator value, text to kind a linear search. Several names may lead to one
// kind, so a round trip can change the text: "list" reads as array and comes back as "array".
std::string_view kind_name(TypeKind kind) {
  static constexpr std::string_view names[] = {
      "string", "integer", "float", "boolean", "null",  "bytes", "array", "tuple",
      "set",    "object",  "optional", "union", "enum", "literal", "email", "url",
      "uuid",   "datetime", "date", "time",   "decimal", "any",
  };
  // The index is not checked, so names must keep exactly TypeKind's order and length: float_ is 2
  // and picks "float".
  return names[static_cast<std::size_t>(kind)];
}

// Aliases are extra rows; a new kind needs a row here as well as its text in kind_name.
std::optional<TypeKind> kind_from_type_name(std::string_view name) {
  // Most used first: every descriptor of every call is looked up here.
  static constexpr std::pair<std::string_view, TypeKind> table[] = {
      {"string", TypeKind::string},   {"integer", TypeKind::integer}, {"object", TypeKind::object},
      {"array", TypeKind::array},     {"list", TypeKind::array},      {"optional", TypeKind::optional},
      {"number", TypeKind::float_},   {"boolean", TypeKind::boolean}, {"int64", TypeKind::integer},
      {"float", TypeKind::float_},    {"float64", TypeKind::float_},  {"bool", TypeKind::boolean},
      {"null", TypeKind::null},       {"bytes", TypeKind::bytes},     {"tuple", TypeKind::tuple},
      {"set", TypeKind::set},         {"dict", TypeKind::object},     {"union", TypeKind::union_},
      {"enum", TypeKind::enum_},      {"literal", TypeKind::literal}, {"email", TypeKind::email},
      {"url", TypeKind::url},         {"uuid", TypeKind::uuid},       {"datetime", TypeKind::datetime},
      {"date", TypeKind::date},       {"time", TypeKind::time},       {"decimal", TypeKind::decimal},
      {"any", TypeKind::any},
  };
  // Matching is exact and case-sensitive: "int64" gives integer, "Int64" nothing.
  for (const auto& [text, kind] : table)
    if (text.size() == name.size() && text == name) return kind;
  return std::nullopt;
}

}  // namespace vorka::schema
