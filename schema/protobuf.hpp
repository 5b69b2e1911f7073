// schema/protobuf.hpp: Protobuf message definitions for a type descriptor, as text for reading.
//
// No syntax or package line; names are written as produced, without identifier checks.
// Nested messages and enums are generated once per call under their converted names.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "schema/descriptor.hpp"

namespace vorka::schema {

struct ProtoType {
  std::string type_name;
  std::string definitions;  // complete definitions, each ending with a line feed; may be empty
};

std::string render_protobuf_message(std::string_view name, const TypeDescriptor& descriptor);
ProtoType proto_type_for(const TypeDescriptor& descriptor, std::string_view field_name,
                         std::set<std::string>& generated_names);

std::string to_pascal_case(std::string_view text);
std::string to_upper_snake_case(std::string_view text);

}  // namespace vorka::schema
