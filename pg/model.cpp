// pg/model.cpp: the model operations and the SELECT text generator.
#include "pg/model.hpp"

#include <array>

#include "core/error.hpp"
#include "pg/identifier.hpp"
#include "pg/renumber.hpp"

namespace vorka::pg {

namespace {

// Builds a query in two stages: the add functions check names and append to a QueryModel, and
// render_select later walks that model and produces the SQL text with its argument list. During
// the walk a Writer owns both, and a placeholder's number is the argument count at that moment, so
// pieces must be written in the order they appear in the text. WHERE and HAVING conditions share
// one routine, which gets the column or aggregate as ready text. Operator spellings from callers
// become enumerators first, and the enumerator then selects the fixed text that goes into the
// statement.
struct OperatorText {
  std::string_view text;
  ConditionOperator op;
};

// Keys must be lower case, since parse_condition_operator lowers its input before comparing. The
// two subquery forms and the two EXISTS forms have no spelling here, so an operator text cannot
// select them; they need a Subquery rather than a value.
constexpr OperatorText operator_texts[] = {
    {"=", ConditionOperator::eq}, {"eq", ConditionOperator::eq}, {"==", ConditionOperator::eq},
    {"ne", ConditionOperator::ne}, {"!=", ConditionOperator::ne}, {"<>", ConditionOperator::ne},
    {">", ConditionOperator::gt}, {"gt", ConditionOperator::gt},
    {">=", ConditionOperator::gte}, {"gte", ConditionOperator::gte},
    {"<", ConditionOperator::lt}, {"lt", ConditionOperator::lt},
    {"<=", ConditionOperator::lte}, {"lte", ConditionOperator::lte},
    {"in", ConditionOperator::in}, {"not_in", ConditionOperator::not_in},
    {"like", ConditionOperator::like}, {"ilike", ConditionOperator::ilike},
    {"is_null", ConditionOperator::is_null}, {"is_not_null", ConditionOperator::is_not_null},
    {"@>", ConditionOperator::json_contains}, {"json_contains", ConditionOperator::json_contains},
    {"<@", ConditionOperator::json_contained_by}, {"json_contained_by", ConditionOperator::json_contained_by},
    {"?", ConditionOperator::json_key_exists}, {"json_key_exists", ConditionOperator::json_key_exists},
    {"?|", ConditionOperator::json_any_key_exists}, {"json_any_key_exists", ConditionOperator::json_any_key_exists},
    {"?&", ConditionOperator::json_all_keys_exist}, {"json_all_keys_exist", ConditionOperator::json_all_keys_exist},
    {"any", ConditionOperator::any},
    {"array_contains", ConditionOperator::array_contains},
    {"array_contained_by", ConditionOperator::array_contained_by},
    {"array_overlaps", ConditionOperator::array_overlaps},
};

// Indexed by the enumerator's value, so the order must follow ConditionOperator exactly:
// json_key_exists is 18 and finds "?" at index 18. A new enumerator needs its text at the same
// position; with too few texts the array would end in null pointers.
constexpr std::array<const char*, 25> operator_sql_texts = {
    "=", "!=", ">", ">=", "<", "<=", "IN", "NOT IN", "LIKE", "ILIKE", "IS NULL", "IS NOT NULL", "IN", "NOT IN",
    "EXISTS", "NOT EXISTS", "@>", "<@", "?", "?|", "?&", "= ANY", "@>", "<@", "&&",
};

void check(std::string_view name) {
  if (auto err = pg_validate_identifier(name)) throw Error(ErrorKind::value, db::fmt_db_error(*err));
}

bool has_column(AggregateKind k) { return k != AggregateKind::count_all; }

// Must name the same kinds for which window_call writes w.column. A kind missing here would put an
// unchecked name into the text, and an extra one would have its empty column refused.
bool window_has_column(WindowFunction f) {
  switch (f) {
    case WindowFunction::lag: case WindowFunction::lead: case WindowFunction::first_value:
    case WindowFunction::last_value: case WindowFunction::sum: case WindowFunction::avg:
    case WindowFunction::count: case WindowFunction::min: case WindowFunction::max:
      return true;
    default:
      return false;
  }
}

// The text under construction and its arguments; bind() returns the new placeholder number.
struct Writer {
  std::string sql;
  std::vector<PgValue> args;

  std::size_t bind(const PgValue& v) {
    args.push_back(v);
    // The size after the push is the 1-based number: the first value gives $1, the next $2.
    return args.size();
  }
  void placeholder(const PgValue& v) {
    sql += '$';
    sql += std::to_string(bind(v));
  }
  void name(std::string_view n) { append_quoted_identifier(sql, n); }
  void names(const std::vector<const std::string*>& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) sql += ", ";
      name(*list[i]);
    }
  }
  void order_items(const std::vector<const OrderItem*>& items) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) sql += ", ";
      name(items[i]->column);
      sql += ' ';
      sql += keyword(items[i]->direction);
    }
  }
  // " ORDER BY ... LIMIT $n OFFSET $n", each clause where it is set.
  void tail(const PList<OrderItem>& order_by, const std::optional<std::int64_t>& limit,
            const std::optional<std::int64_t>& offset) {
    if (!order_by.empty()) {
      sql += " ORDER BY ";
      order_items(order_by.items());
    }
    if (limit) {
      sql += " LIMIT ";
      placeholder(PgValue::of<PgKind::big_int>(*limit));
    }
    if (offset) {
      sql += " OFFSET ";
      placeholder(PgValue::of<PgKind::big_int>(*offset));
    }
  }
  void embedded(std::string_view text, const std::vector<PgValue>& params) {
    // The shift is the argument count before params are added: with two arguments already bound,
    // $1 in text becomes $3, which is where params[0] lands. Inserting first would shift by too
    // much.
    append_renumbered(sql, text, args.size());
    args.insert(args.end(), params.begin(), params.end());
  }

  // One condition of WHERE or HAVING; operand is the quoted column or the aggregate text.
  void condition(std::string_view operand, ConditionOperator op, const PgValue* value, const Subquery* subquery) {
    const char* op_sql = operator_sql(op);
    auto binary = [&](const char* symbol, const char* cast = "") {
      sql.append(operand);
      sql += ' ';
      sql += symbol;
      sql += ' ';
      if (value) {
        placeholder(*value);
        sql += cast;
      } else {
        sql += "NULL";
      }
    };
    switch (op) {
      case ConditionOperator::is_null:
      case ConditionOperator::is_not_null:
        sql.append(operand);
        sql += ' ';
        sql += op_sql;
        return;
      case ConditionOperator::in:
      case ConditionOperator::not_in: {
        bool in = op == ConditionOperator::in;
        // A list binds as one array argument: IN ($1) would compare with the whole array.
        auto* held = value ? std::get_if<Held>(&value->v) : nullptr;
        // Held is a kind of its own whatever it refers to, so its array flag is tested as well.
        // With an empty array, = ANY matches no row and <> ALL matches every row, where an empty
        // IN list would be a syntax error.
        if (value && (value->kind() == PgKind::array || (held && held->array))) {
          sql.append(operand);
          sql += in ? " = ANY(" : " <> ALL(";
          placeholder(*value);
          sql += ')';
          return;
        }
        sql.append(operand);
        sql += in ? " IN (" : " NOT IN (";
        if (value) placeholder(*value);
        else sql += "NULL";
        sql += ')';
        return;
      }
      // The operand is the array column here, so the sides swap: value 5 on tags gives $1 =
      // ANY("tags").
      case ConditionOperator::any:
        if (value) placeholder(*value);
        else sql += "NULL";
        sql += " = ANY(";
        sql.append(operand);
        sql += ')';
        return;
      case ConditionOperator::json_contains:
      case ConditionOperator::json_contained_by:
        binary(op_sql, "::jsonb");
        return;
      case ConditionOperator::json_any_key_exists:
      case ConditionOperator::json_all_keys_exist:
        binary(op_sql, "::text[]");
        return;
      case ConditionOperator::in_subquery:
      case ConditionOperator::not_in_subquery:
      case ConditionOperator::exists:
      case ConditionOperator::not_exists: {
        bool with_operand = op == ConditionOperator::in_subquery || op == ConditionOperator::not_in_subquery;
        if (with_operand) {
          sql.append(operand);
          sql += ' ';
        }
        sql += op_sql;
        sql += " (";
        if (subquery) embedded(subquery->sql, subquery->params);
        else sql += "NULL";
        sql += ')';
        return;
      }
      default:
        binary(op_sql);
        return;
    }
  }

  void window_call(const WindowCall& w) {
    auto col = [&](const char* fn) {
      sql += fn;
      sql += '(';
      name(w.column);
      sql += ')';
    };
    switch (w.function) {
      case WindowFunction::row_number: sql += "ROW_NUMBER()"; return;
      case WindowFunction::rank: sql += "RANK()"; return;
      case WindowFunction::dense_rank: sql += "DENSE_RANK()"; return;
      case WindowFunction::ntile: sql += fill("NTILE({})", w.bucket_count); return;
      case WindowFunction::lag:
      case WindowFunction::lead:
        sql += w.function == WindowFunction::lag ? "LAG(" : "LEAD(";
        name(w.column);
        sql += ", ";
        // The offset is written even when unset, because a default value is the third argument and
        // needs a second before it: LAG("price", 1, $1).
        sql += std::to_string(w.offset.value_or(1));
        if (w.default_value) {
          sql += ", ";
          placeholder(*w.default_value);
        }
        sql += ')';
        return;
      case WindowFunction::first_value: col("FIRST_VALUE"); return;
      case WindowFunction::last_value: col("LAST_VALUE"); return;
      case WindowFunction::sum: col("SUM"); return;
      case WindowFunction::avg: col("AVG"); return;
      case WindowFunction::count_all: sql += "COUNT(*)"; return;
      case WindowFunction::count: col("COUNT"); return;
      case WindowFunction::min: col("MIN"); return;
      case WindowFunction::max: col("MAX"); return;
    }
  }

  // A column of a join condition: a qualified name stands as it is, a bare one gets the relation.
  void join_column(std::string_view relation_quoted, std::string_view column) {
    // With relation "orders", column id becomes "orders"."id"; users.id has a dot and quotes to
    // "users"."id" without the prefix.
    if (column.find('.') == std::string_view::npos) {
      sql.append(relation_quoted);
      sql += '.';
    }
    name(column);
  }
};

// Indexed by SetOperationKind, so both must keep the same order. The outer spaces separate the
// keyword from the statements around it.
constexpr const char* set_connectors[] = {" UNION ", " UNION ALL ", " INTERSECT ", " INTERSECT ALL ", " EXCEPT ", " EXCEPT ALL "};

}  // namespace

std::optional<ConditionOperator> parse_condition_operator(std::string_view text) {
  // Operator texts are ASCII; only a text with non-ASCII characters needs the full mapping.
  std::string lower;
  bool ascii = true;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  if (ascii) {
    lower.assign(text);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  } else {
    // Some non-ASCII letters lower to ASCII: the Kelvin sign U+212A becomes k, so LIKE spelt with
    // it still matches like.
    lower = lower_full(text);
  }
  for (const auto& t : operator_texts)
    if (t.text == lower) return t.op;
  return std::nullopt;
}

const char* operator_sql(ConditionOperator op) noexcept { return operator_sql_texts[static_cast<std::size_t>(op)]; }

bool is_json_document_operator(ConditionOperator op) noexcept {
  return op == ConditionOperator::json_contains || op == ConditionOperator::json_contained_by;
}
bool is_json_keys_operator(ConditionOperator op) noexcept {
  return op == ConditionOperator::json_any_key_exists || op == ConditionOperator::json_all_keys_exist;
}

void check_identifier(std::string_view name) { check(name); }

// The name is checked before the model is touched, so a throw leaves m as it was. append returns a
// new list, so models that share the earlier items do not see the added condition.
void add_where_condition(QueryModel& m, std::string column, ConditionOperator op, std::optional<PgValue> value) {
  check(column);
  if (op == ConditionOperator::is_null || op == ConditionOperator::is_not_null) value.reset();
  m.where_conditions = m.where_conditions.append(WhereCondition{std::move(column), std::move(value), std::nullopt, op});
}

void add_having_condition(QueryModel& m, AggregateFunction function, ConditionOperator op, PgValue value) {
  // COUNT(*) has no column, and the empty string it leaves there would be refused by the name
  // check.
  if (has_column(function.kind)) check(function.column);
  m.having_conditions = m.having_conditions.append(HavingCondition{std::move(function), std::move(value), op});
}

void add_aggregate(QueryModel& m, AggregateFunction function, std::optional<std::string> alias) {
  if (has_column(function.kind)) check(function.column);
  if (alias) check(*alias);
  m.aggregates = m.aggregates.append(AggregateItem{std::move(function), std::move(alias)});
}

// Checks the alias and each name in the spec before the one append, so a refused name leaves the
// model unchanged. The stored spec shares its list items with the caller's.
void add_window_function(QueryModel& m, WindowCall function, const WindowSpecData& spec, std::string alias) {
  check(alias);
  for (auto* p : spec.partition_by.items()) check(*p);
  for (auto* o : spec.order_by.items()) check(o->column);
  if (window_has_column(function.function)) check(function.column);
  m.window_functions = m.window_functions.append(WindowFunctionItem{std::move(function), spec, std::move(alias)});
}

// Serves the select list and HAVING alike. HAVING repeats the whole call because PostgreSQL does
// not accept an output alias there.
std::string render_aggregate(const AggregateFunction& f) {
  std::string col = has_column(f.kind) ? pg_quote_identifier(f.column) : std::string();
  switch (f.kind) {
    case AggregateKind::count_all: return "COUNT(*)";
    case AggregateKind::count: return "COUNT(" + col + ")";
    case AggregateKind::count_distinct: return "COUNT(DISTINCT " + col + ")";
    case AggregateKind::sum: return "SUM(" + col + ")";
    case AggregateKind::avg: return "AVG(" + col + ")";
    case AggregateKind::min: return "MIN(" + col + ")";
    case AggregateKind::max: return "MAX(" + col + ")";
  }
  return "COUNT(*)";
}

// Reads the model without changing it, so the same model can be rendered repeatedly with equal
// results. In the result, args[0] belongs to $1, args[1] to $2 and so on.
Rendered render_select(const QueryModel& m) {
  Writer w;
  w.sql.reserve(128);
  // 1. WITH
  if (!m.ctes.empty()) {
    w.sql += "WITH ";
    bool first = true;
    // CTE parameters come first in the text and so take the lowest numbers: after one CTE with two
    // parameters, the next value bound is $3.
    for (auto* cte : m.ctes.items()) {
      if (!first) w.sql += ", ";
      first = false;
      w.name(cte->name);
      w.sql += " AS (";
      w.embedded(cte->sql, cte->params);
      w.sql += ')';
    }
    w.sql += ' ';
  }
  // The main query is parenthesized when its ORDER BY, LIMIT or OFFSET would otherwise bind to
  // the whole set operation (or make it invalid); so is each combination that has its own,
  // followed by more parts.
  auto parts = m.set_operations.items();
  // One opening parenthesis for each later combination that closes before a part. They stand
  // outside the main query's own one because the combinations enclose it, and after WITH so that
  // the CTEs stay visible to the whole statement.
  for (auto* part : parts)
    if (!part->before.empty()) w.sql += '(';
  bool tail = !m.order_by.empty() || m.limit || m.offset;
  bool wrap = tail && !parts.empty();
  if (wrap) w.sql += '(';
  // 2. SELECT
  w.sql += "SELECT ";
  if (!m.distinct_on.empty()) {
    w.sql += "DISTINCT ON (";
    w.names(m.distinct_on.items());
    w.sql += ") ";
  } else if (m.distinct) {
    w.sql += "DISTINCT ";
  }
  // 3. the select list
  std::size_t list_start = w.sql.size();
  bool any_item = false;
  auto sep = [&] {
    if (any_item) w.sql += ", ";
    any_item = true;
  };
  // With aggregates the list is the grouping columns followed by the aggregates, and m.columns is
  // not read. Grouping by city with COUNT(*) gives "city", COUNT(*).
  if (!m.aggregates.empty()) {
    for (auto* g : m.group_by.items()) {
      sep();
      w.name(*g);
    }
    for (auto* a : m.aggregates.items()) {
      sep();
      w.sql += render_aggregate(a->function);
      if (a->alias) {
        w.sql += " AS ";
        w.name(*a->alias);
      }
    }
  } else {
    for (auto& c : m.columns) {
      sep();
      w.name(c);
    }
  }
  for (auto* wf : m.window_functions.items()) {
    sep();
    w.window_call(wf->function);
    w.sql += " OVER (";
    // Within this loop body parts means the partition columns and hides the set-operation list of
    // that name, which the end of the function uses.
    auto parts = wf->spec.partition_by.items();
    auto orders = wf->spec.order_by.items();
    if (!parts.empty()) {
      w.sql += "PARTITION BY ";
      w.names(parts);
    }
    if (!orders.empty()) {
      if (!parts.empty()) w.sql += ' ';
      w.sql += "ORDER BY ";
      w.order_items(orders);
    }
    w.sql += ") AS ";
    w.name(wf->alias);
  }
  // No growth since list_start means that no column, aggregate or window function was written, so
  // the query selects everything.
  if (w.sql.size() == list_start) w.sql += '*';
  // 4. FROM
  w.sql += " FROM ";
  std::string table_quoted = pg_quote_identifier(m.table);
  w.sql += table_quoted;
  // 5. joins: the condition names the joined relation by its alias when it has one.
  for (auto* j : m.joins.items()) {
    w.sql += ' ';
    w.sql += keyword(j->join_type);
    w.sql += ' ';
    w.name(j->table);
    std::string right;
    if (j->alias) {
      right = "\"" + *j->alias + "\"";
      w.sql += " AS " + right;
    } else {
      right = pg_quote_identifier(j->right_table);
    }
    w.sql += " ON ";
    w.join_column(table_quoted, j->left_column);
    w.sql += " = ";
    w.join_column(right, j->right_column);
  }
  // 6. WHERE
  if (!m.where_conditions.empty()) {
    w.sql += " WHERE ";
    bool first = true;
    for (auto* c : m.where_conditions.items()) {
      if (!first) w.sql += " AND ";
      first = false;
      std::string operand = pg_quote_identifier(c->column);
      w.condition(operand, c->op, c->value ? &*c->value : nullptr, c->subquery ? &*c->subquery : nullptr);
    }
  }
  // 7. GROUP BY
  if (!m.group_by.empty()) {
    w.sql += " GROUP BY ";
    w.names(m.group_by.items());
  }
  // 8. HAVING: the WHERE forms with the aggregate as operand.
  if (!m.having_conditions.empty()) {
    w.sql += " HAVING ";
    bool first = true;
    for (auto* h : m.having_conditions.items()) {
      if (!first) w.sql += " AND ";
      first = false;
      w.condition(render_aggregate(h->function), h->op, &h->value, nullptr);
    }
  }
  // 9-11. ORDER BY, LIMIT, OFFSET
  w.tail(m.order_by, m.limit, m.offset);
  if (wrap) w.sql += ')';
  // 12. set operations, then what was set on their combined result
  for (auto* part : parts) {
    // For A UNION B limited to 5, then UNION C, the limit sits in C's before. The text opens with
    // "(", and on reaching C it gets the limit and ")" ahead of the connector: (A UNION B LIMIT
    // $1) UNION C when A and B bind nothing.
    if (!part->before.empty()) {
      w.tail(part->before.order_by, part->before.limit, part->before.offset);
      w.sql += ')';
    }
    w.sql += set_connectors[static_cast<std::size_t>(part->kind)];
    if (part->parenthesize) w.sql += '(';
    w.embedded(part->sql, part->params);
    if (part->parenthesize) w.sql += ')';
  }
  // Written outside the parentheses opened above, so it acts on the combined rows.
  w.tail(m.combined.order_by, m.combined.limit, m.combined.offset);
  return Rendered{std::move(w.sql), std::move(w.args)};
}

}  // namespace vorka::pg
