// schema/protobuf.hpp: Protobuf message definitions for a type descriptor, as text for reading.
//
// No syntax or package line. Every name written is a Protobuf identifier: other characters
// become "_", one that would start with a digit gets a "_" in front. A field's name is unique
// in its message as protoc compares them (first_name_2 after first_name or firstName), and a
// field whose name changed keeps the given one as its json_name. A nested message or enum
// takes its converted name; a second type of that name is reused when its definition is the
// same and is otherwise named with a number (Address2). Enum value names are unique in the
// file, where Protobuf puts them (beside their enum, not inside it).
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "schema/descriptor.hpp"

namespace vorka::schema {

struct ProtoType {
  std::string type_name;
  std::string definitions;  // complete definitions, each ending with a line feed; may be empty
};

// The names of one text, all at file scope.
struct ProtoNames {
  // Each generated type's name -> its definition without the name, for the reuse test.
  std::map<std::string, std::string> types;
  std::set<std::string> taken;  // type names, enum value names and the top-level message name
};

std::string render_protobuf_message(std::string_view name, const TypeDescriptor& descriptor);
ProtoType proto_type_for(const TypeDescriptor& descriptor, std::string_view field_name, ProtoNames& names);

std::string to_pascal_case(std::string_view text);
std::string to_upper_snake_case(std::string_view text);

}  // namespace vorka::schema
