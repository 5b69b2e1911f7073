// core/json/value.cpp: structural equality of JsonValue trees.
#include "core/json/value.hpp"

namespace vorka::json {

bool operator==(const JsonValue& a, const JsonValue& b) { return a.storage() == b.storage(); }

}  // namespace vorka::json
