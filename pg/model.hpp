// pg/model.hpp: QueryModel, the plain record behind a query builder, and render_select.
//
//   QueryModel m = QueryModel::for_table("users");
//   add_where_condition(m, "age", ConditionOperator::gt, PgValue::of<PgKind::big_int>(18));  // may throw
//   auto [sql, args] = render_select(m);   // SELECT * FROM "users" WHERE "age" > $1
//
// A model never changes once a builder holds it: every change makes a new model. Its lists are
// persistent (append shares every earlier item), so a chain of n calls costs n small steps, not
// n full copies. Names are checked (pg/identifier.hpp) when they are added and quoted when the
// text is made. Placeholders run $1, $2 ... in text order; text taken over from another builder
// or from a raw CTE keeps its own numbering from $1 and is shifted (pg/renumber.hpp).
// Threads: models are immutable values shared between threads without locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pg/keywords.hpp"
#include "pg/value.hpp"

namespace vorka::pg {

// An append-only list whose copies share their items.
template <class T>
class PList {
  struct Node {
    T value;
    std::shared_ptr<const Node> prev;
    std::size_t size;
  };

 public:
  PList() = default;
  PList(const PList&) = default;
  PList(PList&&) noexcept = default;
  PList& operator=(const PList&) = default;
  PList& operator=(PList&&) noexcept = default;
  // Nodes this list alone holds are released one by one: dropping a list of a million items
  // must not recurse a million frames deep.
  ~PList() {
    std::shared_ptr<const Node> p = std::move(tail_);
    while (p && p.use_count() == 1) {
      std::shared_ptr<const Node> prev = p->prev;
      p = std::move(prev);
    }
  }

  PList append(T v) const {
    PList out;
    out.tail_ = std::make_shared<const Node>(Node{std::move(v), tail_, size() + 1});
    return out;
  }
  std::size_t size() const noexcept { return tail_ ? tail_->size : 0; }
  bool empty() const noexcept { return !tail_; }
  // The items in the order they were appended.
  std::vector<const T*> items() const {
    std::vector<const T*> out(size());
    std::size_t i = out.size();
    for (const Node* n = tail_.get(); n; n = n->prev.get()) out[--i] = &n->value;
    return out;
  }

 private:
  std::shared_ptr<const Node> tail_;
};

enum class ConditionOperator : std::uint8_t {
  eq, ne, gt, gte, lt, lte, in, not_in, like, ilike, is_null, is_not_null, in_subquery, not_in_subquery,
  exists, not_exists, json_contains, json_contained_by, json_key_exists, json_any_key_exists,
  json_all_keys_exist, any, array_contains, array_contained_by, array_overlaps,
};
// The kind of an operator text ("=", "eq", "not_in", "?|" ...), after full lower-casing.
std::optional<ConditionOperator> parse_condition_operator(std::string_view text);
const char* operator_sql(ConditionOperator op) noexcept;
bool is_json_document_operator(ConditionOperator op) noexcept;  // @>, <@ on jsonb
bool is_json_keys_operator(ConditionOperator op) noexcept;      // ?|, ?&

enum class AggregateKind : std::uint8_t { count_all, count, count_distinct, sum, avg, min, max };
struct AggregateFunction {
  AggregateKind kind = AggregateKind::count_all;
  std::string column;  // empty for count_all
};

enum class WindowFunction : std::uint8_t {
  row_number, rank, dense_rank, ntile, lag, lead, first_value, last_value, sum, avg, count_all, count, min, max,
};

enum class SetOperationKind : std::uint8_t { union_, union_all, intersect, intersect_all, except, except_all };

struct OrderItem {
  std::string column;
  OrderDirection direction;
};

struct JoinClause {
  std::string table;
  std::optional<std::string> alias;
  std::string left_column;
  std::string right_table;
  std::string right_column;
  JoinType join_type;
};

struct Subquery {
  std::string sql;
  std::vector<PgValue> params;
};

struct WhereCondition {
  std::string column;
  std::optional<PgValue> value;
  std::optional<Subquery> subquery;
  ConditionOperator op;
};

struct AggregateItem {
  AggregateFunction function;
  std::optional<std::string> alias;
};

struct HavingCondition {
  AggregateFunction function;
  PgValue value;
  ConditionOperator op;
};

struct CteDefinition {
  std::string name;
  std::string sql;
  std::vector<PgValue> params;
};

struct WindowSpecData {
  PList<std::string> partition_by;
  PList<OrderItem> order_by;
};

struct WindowCall {
  WindowFunction function = WindowFunction::row_number;
  std::string column;                    // the kinds with a column
  std::int32_t bucket_count = 0;         // ntile
  std::optional<std::int32_t> offset;    // lag, lead
  std::optional<PgValue> default_value;  // lag, lead: bound as the third argument
};

struct WindowFunctionItem {
  WindowCall function;
  WindowSpecData spec;
  std::string alias;
};

// ORDER BY, LIMIT and OFFSET set on a combination of set operations (after its last union).
struct ResultTail {
  PList<OrderItem> order_by;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  bool empty() const noexcept { return order_by.empty() && !limit && !offset; }
};

struct SetOperationPart {
  std::string sql;
  std::vector<PgValue> params;
  SetOperationKind kind;
  bool parenthesize;  // the part has WITH, ORDER BY, LIMIT, OFFSET or set operations of its own
  // Set on the combination of everything before this part: that combination is parenthesized
  // with it, so it stays on those rows.
  ResultTail before;
};

struct QueryModel {
  std::string table;
  std::vector<std::string> columns;  // replaced whole by select()
  PList<JoinClause> joins;
  PList<WhereCondition> where_conditions;
  PList<OrderItem> order_by;
  PList<AggregateItem> aggregates;
  PList<std::string> group_by;
  PList<HavingCondition> having_conditions;
  PList<std::string> distinct_on;
  PList<CteDefinition> ctes;
  PList<WindowFunctionItem> window_functions;
  PList<SetOperationPart> set_operations;
  // The main query's own; once a set operation is added, what is set goes to `combined`.
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  ResultTail combined;  // applies to the whole combined result
  bool distinct = false;

  static QueryModel for_table(std::string table) {
    QueryModel m;
    m.table = std::move(table);
    return m;
  }
  // True when this model's statement cannot stand bare as an operand of UNION.
  bool needs_parentheses() const noexcept {
    return !ctes.empty() || !order_by.empty() || limit || offset || !set_operations.empty();
  }
  // Where order_by, limit and offset go: the main query's until a set operation is added, the
  // combined result's from then on.
  PList<OrderItem>& order_target() noexcept { return set_operations.empty() ? order_by : combined.order_by; }
  std::optional<std::int64_t>& limit_target() noexcept { return set_operations.empty() ? limit : combined.limit; }
  std::optional<std::int64_t>& offset_target() noexcept { return set_operations.empty() ? offset : combined.offset; }
};

// The model operations: each checks its names (throws vorka::Error with the Query error text,
// kind value) before it appends.
void add_where_condition(QueryModel& m, std::string column, ConditionOperator op, std::optional<PgValue> value);
void add_having_condition(QueryModel& m, AggregateFunction function, ConditionOperator op, PgValue value);
void add_aggregate(QueryModel& m, AggregateFunction function, std::optional<std::string> alias);
void add_window_function(QueryModel& m, WindowCall function, const WindowSpecData& spec, std::string alias);

// Throws ValueError with the Query error text when name is refused.
void check_identifier(std::string_view name);

std::string render_aggregate(const AggregateFunction& f);

struct Rendered {
  std::string sql;
  std::vector<PgValue> args;
};
Rendered render_select(const QueryModel& m);

}  // namespace vorka::pg
