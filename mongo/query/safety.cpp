// mongo/query/safety.cpp: the operator walk.
#include "mongo/query/safety.hpp"

#include "core/error.hpp"
#include "mongo/bson/reader.hpp"
#include "mongo/query/settings.hpp"

#include <vector>

namespace vorka::mongo {

std::optional<std::string> find_operator_key(std::string_view doc, std::span<const std::string_view> ops) {
  // An explicit stack replaces recursion, one iterator per open level, so nesting depth uses heap
  // memory rather than the call stack.
  std::vector<BsonIter> stack;
  stack.emplace_back(doc);
  BsonElement e;
  while (!stack.empty()) {
    if (!stack.back().next(e)) {
      stack.pop_back();
      continue;
    }
    for (auto op : ops)
      if (e.key == op) return std::string(e.key);
    // The key is compared before its value is entered, so an outer match wins over one inside it.
    // Arrays are entered too, which reaches conditions listed under $and or $or.
    if (e.type == BsonType::document || e.type == BsonType::array) stack.emplace_back(e.payload);
  }
  return std::nullopt;
}

void check_filter_safety(std::string_view filter) {
  if (!security_settings().block_dangerous_operators) return;
  if (auto key = find_operator_key(filter, dangerous_operators))
    throw Error(ErrorKind::value, fill("Dangerous operator '{}' is not allowed in queries", *key));
}

}  // namespace vorka::mongo
