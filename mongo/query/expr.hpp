// mongo/query/expr.hpp: query conditions and their translation into one filter document.
//
// An expression is an immutable value; copies are deep. Values are BSON already (converted at
// the call), so translation is pure: no Python, no failure.
#pragma once

#include "mongo/bson/types.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vorka::mongo {

struct QueryExpr {
  // The order is the constructors' order and part of the debug text.
  enum class Kind : std::uint8_t { eq, ne, gt, gte, lt, lte, in, nin, exists, regex, and_, or_, raw };
  Kind kind = Kind::raw;
  std::string field;                 // the kinds with a field
  BsonValue value;                   // eq .. lte
  std::vector<BsonValue> values;     // in, nin
  bool exists = false;               // exists
  std::string pattern;               // regex
  std::vector<QueryExpr> children;   // and_, or_
  std::string document;              // raw: a whole document
};

// The document of one expression.
std::string expr_to_document(const QueryExpr& expr);
// Nothing: {}; one: its own document; more: {"$and": [...]} in order.
std::string exprs_to_filter(const std::vector<QueryExpr>& exprs);
// Eq { field: "name", value: Int64(30) }, Or([Exists { field: "a", exists: true }]), Raw(Document({...})).
std::string query_expr_debug_text(const QueryExpr& expr);

// The record behind a query builder.
struct QueryRecord {
  std::string collection;
  std::vector<QueryExpr> filters;
  std::optional<std::vector<std::pair<std::string, std::int32_t>>> sort;
  std::optional<std::uint64_t> skip;
  std::optional<std::int64_t> limit;  // never negative
  std::optional<std::vector<std::string>> projection;
};

// What a find sends besides its filter; unset entries are left to the server.
struct FindOptions {
  std::optional<std::string> sort;        // {field: Int32 direction}
  std::optional<std::string> projection;  // {field: Int32 1}
  std::optional<std::uint64_t> skip;
  std::optional<std::int64_t> limit;
  std::optional<std::uint32_t> batch_size;  // the low 32 bits of the limit
};

FindOptions build_find_options(const QueryRecord& record);

}  // namespace vorka::mongo
