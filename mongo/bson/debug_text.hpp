// mongo/bson/debug_text.hpp: the reading form of BSON values in reprs and error texts.
//
// Int64(30), String("x"), Document({"a": Int32(1)}), Array([Null, Boolean(true)]). Meant for
// people; nothing parses it. Nesting deeper than debug_depth_limit is written as "..." so a
// hostile reply cannot make an error text unbounded in work or stack.
#pragma once

#include "mongo/bson/types.hpp"

namespace vorka::mongo {

inline constexpr int debug_depth_limit = 64;

void append_debug_value(std::string& out, BsonType type, std::string_view payload, int depth = 0);
std::string debug_document(std::string_view doc);  // Document({...})
// A text in double quotes with \" \\ and control characters escaped.
void append_quoted(std::string& out, std::string_view text);

}  // namespace vorka::mongo
