// mongo/query/safety.hpp: refusal of filters that would make the server run code.
//
// The walk keys before values, depth first, over documents and arrays (not into the scope of
// code-with-scope values), with an explicit stack: any nesting the conversions can produce is
// walked without deepening the native stack. The operator set is a parameter, so pipelines can
// be screened with a set of their own.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorka::mongo {

inline constexpr std::string_view dangerous_operators[] = {"$expr", "$where", "$function", "$accumulator"};

// The first key of doc, in walk order, equal byte for byte to one of ops; nullopt when none.
// Corrupt bytes end the walk where they start (our own documents are never corrupt).
std::optional<std::string> find_operator_key(std::string_view doc, std::span<const std::string_view> ops);

// Throws ValueError "Dangerous operator '{}' is not allowed in queries" for the first such key.
void check_filter_safety(std::string_view filter);

}  // namespace vorka::mongo
