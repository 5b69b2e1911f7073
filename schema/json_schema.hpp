// schema/json_schema.hpp: JSON Schema text for a type descriptor.
//
// build_schema_node maps the descriptor to a node of optional members; render_schema_node
// writes it on one line, members in a fixed order, ", " and ": " as separators. Pure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "schema/descriptor.hpp"
#include "schema/value.hpp"

namespace vorka::schema {

struct JsonSchemaNode {
  std::optional<std::string> type_name;
  bool nullable = false;
  std::optional<std::string> format;
  std::optional<std::uint64_t> min_length, max_length;
  std::optional<std::string> pattern;
  // Numbers already written as JSON: integer bounds with their exact digits.
  std::optional<std::string> minimum, maximum, exclusive_minimum, exclusive_maximum, multiple_of;
  std::optional<std::uint64_t> min_items, max_items;
  std::optional<bool> unique_items;
  std::optional<std::vector<JsonSchemaNode>> prefix_items;
  bool items_forbidden = false;
  std::unique_ptr<JsonSchemaNode> items;
  // Declaration order; a repeated name keeps its first place and takes the later node.
  std::optional<std::vector<std::pair<std::string, JsonSchemaNode>>> properties;
  std::optional<std::vector<std::string>> required;
  std::unique_ptr<JsonSchemaNode> additional_properties;
  std::optional<std::vector<JsonSchemaNode>> any_of;
  std::optional<std::vector<std::string>> enum_values;  // each already a JSON text
};

JsonSchemaNode build_schema_node(const TypeDescriptor& descriptor);
std::vector<JsonSchemaNode> build_schema_nodes(const std::vector<TypeDescriptor>& descriptors);
// One JSON text per value, in order: lists and objects as JSON arrays and objects, bytes as a
// Base64 string. A value holding a NaN or infinite float, which no JSON number equals, is left out.
std::vector<std::string> render_literal_json(const std::vector<SchemaValue>& values);
std::string render_schema_node(const JsonSchemaNode& node);

}  // namespace vorka::schema
