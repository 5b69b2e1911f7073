// pg/python/builder_methods.cpp: PgQueryBuilder's WHERE, join, ordering, grouping, aggregate
// and HAVING methods.
#include "pg/python/builder_support.hpp"
#include "pg/python/enums.hpp"
#include "pg/python/value.hpp"

namespace vorka::pg {

namespace {

// Turns the new reference from derive into an owning py::Ref, which is what the lambdas given to
// py::entry return. This form is for changes that bind no value: derive then carries over the
// receiver's own objects, so the Held indexes already in the model keep their meaning.
py::Ref made(PyObject* self, QueryModel m) { return py::Ref::steal(derive(self, std::move(m))); }
// For conditions that carry a value. The model may now hold an index into `objects`, so the two
// must be handed on together; passing the model alone would pair it with the receiver's list,
// which lacks the new entry.
py::Ref made(PyObject* self, QueryModel m, std::vector<py::Ref> objects) {
  return py::Ref::steal(derive(self, std::move(m), std::move(objects)));
}

// Reads the argument by its Python name, so each signature parsed ahead of add_join or aggregate
// has to declare a parameter called exactly "alias".
std::optional<std::string> alias_arg(const py::Args& a) { return a.extract_optional<std::string>("alias"); }

// ---- WHERE ----

const py::Signature where_clause_sig{"where_clause($self, field, operator, value)",
                                     "Add a WHERE condition.\n\n"
                                     "Args:\n"
                                     "    field: the column name.\n"
                                     "    operator: the comparison (\"=\", \"!=\", \"<\", \">\", \"<=\", \">=\", "
                                     "\"like\", \"in\", \"not_in\" ...).\n"
                                     "    value: the value, bound as a parameter.\n\n"
                                     "Returns:\n"
                                     "    A new PgQueryBuilder; this one is unchanged.\n\n"
                                     "Raises:\n"
                                     "    ValueError: an unknown operator.\n"
                                     "    TypeError: a value that cannot be bound.",
                                     "PgQueryBuilder"};
// Works on copies of the receiver's objects and model and joins them into a new builder only at
// the end. If the operator is unknown or the value is refused, the copies are dropped and the
// receiver is as it was.
PyObject* where_clause(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = where_clause_sig.parse(args, n, kw);
    auto field = a.extract<std::string>("field");
    // Has to come before the value is read, because the operator decides the value's form: JSON
    // text for @> and <@, a list of keys for ?| and ?&, and a held object otherwise.
    auto op = operator_arg(a);
    // A copy of the list of references, not of the Python objects behind them. It keeps their
    // order, so indexes stored by earlier conditions still point at the right entries.
    std::vector<py::Ref> objects = objects_of(self);
    // May add to `objects`, which is why the local copy is passed and why it goes on to made
    // below.
    PgValue value = condition_value(a.get("value"), op, objects);
    QueryModel m = model_of(self);
    add_where_condition(m, std::move(field), op, std::move(value));
    return made(self, std::move(m), std::move(objects));
  });
}

// Shared body of where_null and where_not_null. The operator is a template argument, so no
// operator text is parsed, and each caller passes its own signature so that argument errors are
// raised against the right method.
template <ConditionOperator Op>
PyObject* where_null_test(const py::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = sig.parse(args, n, kw);
    auto field = a.extract<std::string>("field");
    QueryModel m = model_of(self);
    // A null test has no right-hand value, so std::nullopt goes in its place. Nothing is added to
    // the held objects, and the made overload without objects is enough.
    add_where_condition(m, std::move(field), Op, std::nullopt);
    return made(self, std::move(m));
  });
}

const py::Signature where_null_sig{"where_null($self, field)", "Add WHERE field IS NULL.", "PgQueryBuilder"};
// The Python method takes only the field; the operator is fixed here at compile time.
PyObject* where_null(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return where_null_test<ConditionOperator::is_null>(where_null_sig, self, args, n, kw);
}
const py::Signature where_not_null_sig{"where_not_null($self, field)", "Add WHERE field IS NOT NULL.",
                                       "PgQueryBuilder"};
PyObject* where_not_null(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return where_null_test<ConditionOperator::is_not_null>(where_not_null_sig, self, args, n, kw);
}

// ---- joins ----

PyObject* add_join(const py::Args& a, PyObject* self, JoinType type) {
  // Shared by join and fixed_join, and run inside their py::entry. Arguments are fetched by name,
  // so all the join signatures must keep the names table, left_col, right_col and alias. All four
  // are converted before a name is checked, so a wrong type in the last is reported ahead of a bad
  // identifier in the first.
  auto table = a.extract<std::string>("table");
  auto left_col = a.extract<std::string>("left_col");
  auto right_col = a.extract<std::string>("right_col");
  auto alias = alias_arg(a);
  // Identifiers go into the SQL as names and cannot be bound as parameters, hence the check on
  // each. The order matters only for which error is seen when several names are bad: left_col,
  // then table, then right_col, then the alias.
  check_identifier(left_col);
  check_identifier(table);
  check_identifier(right_col);
  QueryModel m = model_of(self);
  if (alias) check_identifier(*alias);
  // The clause stores the table name twice, as the joined table and as the table of the right
  // column. The copy must be taken before `table` is moved from: for "orders" both fields then
  // read "orders", while a copy taken afterwards could be empty.
  std::string right_table = table;
  // append gives back a new list, which is assigned to the local model only. The receiver still
  // refers to its old list, so two queries branched from one builder do not see each other's
  // joins.
  m.joins = m.joins.append(JoinClause{std::move(table), std::move(alias), std::move(left_col), std::move(right_table),
                                      std::move(right_col), type});
  // Returns a raw new reference; both callers take it over with py::Ref::steal. Wrapping it
  // without stealing would leak one reference per call.
  return derive(self, std::move(m));
}

const py::Signature join_sig{"join($self, join_type, table, left_col, right_col, alias=None)",
                             "Add a JOIN clause.\n\n"
                             "Args:\n"
                             "    join_type: a JoinType.\n"
                             "    table: the joined table.\n"
                             "    left_col: the column of this query's table.\n"
                             "    right_col: the column of the joined table.\n"
                             "    alias: a name for the joined table, or None.\n\n"
                             "Returns:\n"
                             "    A new PgQueryBuilder; this one is unchanged.",
                             "PgQueryBuilder"};
// The general form, with the join type given at run time. The type is converted before add_join
// reads the rest, so a bad join_type is reported ahead of errors in the table or columns.
PyObject* join(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = join_sig.parse(args, n, kw);
    JoinType type = join_type_arg(a.get("join_type"), "join_type");
    return py::Ref::steal(add_join(a, self, type));
  });
}

// The same path as join, but the type is a template argument and the signature has no join_type
// parameter. A further fixed join needs only a signature, a wrapper like those below and an entry
// in join_and_order_methods.
template <JoinType Type>
PyObject* fixed_join(const py::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = sig.parse(args, n, kw);
    return py::Ref::steal(add_join(a, self, Type));
  });
}

const py::Signature inner_join_sig{"inner_join($self, table, left_col, right_col, alias=None)",
                                   "Add an INNER JOIN.\n\n"
                                   "Args:\n"
                                   "    table: the joined table.\n"
                                   "    left_col: the column of this query's table.\n"
                                   "    right_col: the column of the joined table.\n"
                                   "    alias: a name for the joined table, or None.\n\n"
                                   "Returns:\n"
                                   "    A new PgQueryBuilder; this one is unchanged.",
                                   "PgQueryBuilder"};
// The wrapper gives the method table a plain function of the expected shape; the template itself
// takes a signature as an extra argument and could not be listed there directly.
PyObject* inner_join(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return fixed_join<JoinType::inner>(inner_join_sig, s, a, n, k);
}
const py::Signature left_join_sig{"left_join($self, table, left_col, right_col, alias=None)",
                                  "Add a LEFT JOIN.\n\n"
                                  "Args:\n"
                                  "    table: the joined table.\n"
                                  "    left_col: the column of this query's table.\n"
                                  "    right_col: the column of the joined table.\n"
                                  "    alias: a name for the joined table, or None.\n\n"
                                  "Returns:\n"
                                  "    A new PgQueryBuilder; this one is unchanged.",
                                  "PgQueryBuilder"};
PyObject* left_join(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return fixed_join<JoinType::left>(left_join_sig, s, a, n, k);
}
const py::Signature right_join_sig{"right_join($self, table, left_col, right_col, alias=None)",
                                   "Add a RIGHT JOIN.\n\n"
                                   "Args:\n"
                                   "    table: the joined table.\n"
                                   "    left_col: the column of this query's table.\n"
                                   "    right_col: the column of the joined table.\n"
                                   "    alias: a name for the joined table, or None.\n\n"
                                   "Returns:\n"
                                   "    A new PgQueryBuilder; this one is unchanged.",
                                   "PgQueryBuilder"};
PyObject* right_join(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return fixed_join<JoinType::right>(right_join_sig, s, a, n, k);
}

// ---- ordering ----

PyObject* add_order(PyObject* self, std::string field, OrderDirection d) {
  // Common end of the three ordering methods. Each call appends, so the order of calls is the
  // order of sort keys: order_by_asc("a") followed by order_by_desc("b") sorts by a first and uses
  // b to break ties.
  QueryModel m = model_of(self);
  check_identifier(field);
  // The model itself picks the list that receives the item. The reference has to point into the
  // local copy `m`; with plain auto the appended list would land in a temporary variable and the
  // new item would be lost.
  auto& order = m.order_target();
  order = order.append(OrderItem{std::move(field), d});
  // As in add_join, the caller owns the returned reference and must steal it.
  return derive(self, std::move(m));
}

const py::Signature order_by_sig{"order_by($self, field, direction=None)",
                                 "Add ORDER BY clause.\n\n"
                                 "Args:\n"
                                 "    field: the column name.\n"
                                 "    direction: an OrderDirection, or None for ascending.\n\n"
                                 "Returns:\n"
                                 "    A new PgQueryBuilder; this one is unchanged.",
                                 "PgQueryBuilder"};
// Does the same as order_by_asc or order_by_desc once the direction is known; all three go through
// add_order.
PyObject* order_by(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = order_by_sig.parse(args, n, kw);
    auto field = a.extract<std::string>("field");
    PyObject* d = a.get("direction");
    // A null pointer means the argument was not passed, and None may also be passed outright; both
    // give ascending. The null test comes first, and only a real object reaches
    // order_direction_arg.
    OrderDirection dir = !d || d == Py_None ? OrderDirection::asc : order_direction_arg(d, "direction");
    return py::Ref::steal(add_order(self, std::move(field), dir));
  });
}

const py::Signature order_by_asc_sig{"order_by_asc($self, field)", "Add ORDER BY field ASC.", "PgQueryBuilder"};
// Gives the same model as order_by with no direction.
PyObject* order_by_asc(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = order_by_asc_sig.parse(args, n, kw);
    return py::Ref::steal(add_order(self, a.extract<std::string>("field"), OrderDirection::asc));
  });
}
const py::Signature order_by_desc_sig{"order_by_desc($self, field)", "Add ORDER BY field DESC.", "PgQueryBuilder"};
PyObject* order_by_desc(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = order_by_desc_sig.parse(args, n, kw);
    return py::Ref::steal(add_order(self, a.extract<std::string>("field"), OrderDirection::desc));
  });
}

// ---- grouping, aggregates, HAVING ----

const py::Signature group_by_sig{"group_by($self, columns)", "Add GROUP BY columns.", "PgQueryBuilder"};
// Adds to the columns already grouped and does not replace them: group_by(["a"]) and then
// group_by(["b", "c"]) leaves a, b, c. An empty sequence gives a new builder with an unchanged
// grouping.
PyObject* group_by(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = group_by_sig.parse(args, n, kw);
    // A bare str is refused although Python treats it as a sequence; otherwise "name" would be
    // taken as the four columns n, a, m and e.
    auto columns = columns_arg(a, "columns");
    QueryModel m = model_of(self);
    for (auto& c : columns) {
      // Checked before the move on the next line, which leaves `c` without a dependable value. If
      // a later column fails, the ones already appended are lost with the local model, so a call
      // adds all its columns or none.
      check_identifier(c);
      m.group_by = m.group_by.append(std::move(c));
    }
    return made(self, std::move(m));
  });
}

// Shared body of the six aggregate methods. The kind is fixed at compile time, and no parameter is
// bound, so the receiver's objects are passed on unchanged.
template <AggregateKind Kind>
PyObject* aggregate(const py::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = sig.parse(args, n, kw);
    AggregateFunction f{Kind, {}};
    // COUNT(*) has no column and count_agg's signature declares none, so the lookup is compiled
    // out for that kind and the column stays empty. The other kinds require it.
    if constexpr (Kind != AggregateKind::count_all) f.column = a.extract<std::string>("column");
    auto alias = alias_arg(a);
    QueryModel m = model_of(self);
    add_aggregate(m, std::move(f), std::move(alias));
    return made(self, std::move(m));
  });
}

const py::Signature count_agg_sig{"count_agg($self, alias=None)",
                                  "Add COUNT(*) aggregate.\n\n"
                                  "Args:\n"
                                  "    alias: the result column's name, or None.\n\n"
                                  "Returns:\n"
                                  "    A new PgQueryBuilder; this one is unchanged.",
                                  "PgQueryBuilder"};
// The one aggregate method without a column, which is why its first positional argument is the
// alias: count_agg("n") names the result n, while sum("n") adds up column n.
PyObject* count_agg(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return aggregate<AggregateKind::count_all>(count_agg_sig, s, a, n, k);
}
const py::Signature count_distinct_sig{"count_distinct($self, column, alias=None)",
                                       "Add COUNT(DISTINCT column) aggregate.\n\n"
                                       "Args:\n"
                                       "    column: the column counted.\n"
                                       "    alias: the result column's name, or None.\n\n"
                                       "Returns:\n"
                                       "    A new PgQueryBuilder; this one is unchanged.",
                                       "PgQueryBuilder"};
PyObject* count_distinct(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return aggregate<AggregateKind::count_distinct>(count_distinct_sig, s, a, n, k);
}
const py::Signature sum_sig{"sum($self, column, alias=None)",
                            "Add SUM(column) aggregate.\n\n"
                            "Args:\n"
                            "    column: the column summed.\n"
                            "    alias: the result column's name, or None.\n\n"
                            "Returns:\n"
                            "    A new PgQueryBuilder; this one is unchanged.",
                            "PgQueryBuilder"};
// sum, min and max here are functions of this anonymous namespace. The unqualified names in
// aggregate_methods find them, so a using directive for std could make those entries ambiguous.
PyObject* sum(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return aggregate<AggregateKind::sum>(sum_sig, s, a, n, k);
}
const py::Signature avg_sig{"avg($self, column, alias=None)",
                            "Add AVG(column) aggregate.\n\n"
                            "Args:\n"
                            "    column: the column averaged.\n"
                            "    alias: the result column's name, or None.\n\n"
                            "Returns:\n"
                            "    A new PgQueryBuilder; this one is unchanged.",
                            "PgQueryBuilder"};
PyObject* avg(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return aggregate<AggregateKind::avg>(avg_sig, s, a, n, k);
}
const py::Signature min_sig{"min($self, column, alias=None)",
                            "Add MIN(column) aggregate.\n\n"
                            "Args:\n"
                            "    column: the column.\n"
                            "    alias: the result column's name, or None.\n\n"
                            "Returns:\n"
                            "    A new PgQueryBuilder; this one is unchanged.",
                            "PgQueryBuilder"};
PyObject* min(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return aggregate<AggregateKind::min>(min_sig, s, a, n, k);
}
const py::Signature max_sig{"max($self, column, alias=None)",
                            "Add MAX(column) aggregate.\n\n"
                            "Args:\n"
                            "    column: the column.\n"
                            "    alias: the result column's name, or None.\n\n"
                            "Returns:\n"
                            "    A new PgQueryBuilder; this one is unchanged.",
                            "PgQueryBuilder"};
PyObject* max(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return aggregate<AggregateKind::max>(max_sig, s, a, n, k);
}

// Joins the two patterns above: the column is handled as in aggregate, and the operator and value
// as in where_clause. Both the aggregate and the value end up in one HAVING condition; the
// aggregate is not added to the selected columns by this method.
template <AggregateKind Kind>
PyObject* having(const py::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = sig.parse(args, n, kw);
    AggregateFunction f{Kind, {}};
    // Same rule as in aggregate: having_count's signature has no "column", so asking for it there
    // must not be compiled in.
    if constexpr (Kind != AggregateKind::count_all) f.column = a.extract<std::string>("column");
    auto op = operator_arg(a);
    std::vector<py::Ref> objects = objects_of(self);
    // `op` has to be known by now, since it selects how the value is stored, and `objects` may
    // grow by this call.
    PgValue value = condition_value(a.get("value"), op, objects);
    QueryModel m = model_of(self);
    add_having_condition(m, std::move(f), op, std::move(value));
    // The list goes along with the model, because the new condition may refer to an entry that the
    // receiver's list does not have.
    return made(self, std::move(m), std::move(objects));
  });
}

const py::Signature having_count_sig{"having_count($self, operator, value)",
                                     "Add HAVING COUNT(*) condition.\n\n"
                                     "Args:\n"
                                     "    operator: the comparison (\"=\", \">\", ...).\n"
                                     "    value: the value, bound as a parameter.\n\n"
                                     "Returns:\n"
                                     "    A new PgQueryBuilder; this one is unchanged.",
                                     "PgQueryBuilder"};
// Compares the number of rows in each group, so it takes only an operator and a value:
// having_count(">", 5) keeps groups of six rows or more.
PyObject* having_count(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return having<AggregateKind::count_all>(having_count_sig, s, a, n, k);
}
const py::Signature having_sum_sig{"having_sum($self, column, operator, value)",
                                   "Add HAVING SUM(column) condition.\n\n"
                                   "Args:\n"
                                   "    column: the column summed.\n"
                                   "    operator: the comparison (\"=\", \">\", ...).\n"
                                   "    value: the value, bound as a parameter.\n\n"
                                   "Returns:\n"
                                   "    A new PgQueryBuilder; this one is unchanged.",
                                   "PgQueryBuilder"};
PyObject* having_sum(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return having<AggregateKind::sum>(having_sum_sig, s, a, n, k);
}

}  // namespace

// The functions above are local to this file, and these three tables are the way out to the class.
// Each entry ties a Python name to its function and to the address of the signature that function
// parses with; the signatures live at namespace scope, so the pointers outlast the returned
// vector.
std::vector<py::MethodDef> where_methods() {
  return {{"where_clause", where_clause, &where_clause_sig},
          {"where_null", where_null, &where_null_sig},
          {"where_not_null", where_not_null, &where_not_null_sig}};
}

// The signature in an entry must be the one its function uses, or the documented parameters and
// the accepted ones would differ.
std::vector<py::MethodDef> join_and_order_methods() {
  return {{"join", join, &join_sig},
          {"inner_join", inner_join, &inner_join_sig},
          {"left_join", left_join, &left_join_sig},
          {"right_join", right_join, &right_join_sig},
          {"order_by", order_by, &order_by_sig},
          {"order_by_asc", order_by_asc, &order_by_asc_sig},
          {"order_by_desc", order_by_desc, &order_by_desc_sig}};
}

// A new aggregate or HAVING method is not visible from Python until it is listed here.
std::vector<py::MethodDef> aggregate_methods() {
  return {{"count_agg", count_agg, &count_agg_sig},
          {"count_distinct", count_distinct, &count_distinct_sig},
          {"sum", sum, &sum_sig},
          {"avg", avg, &avg_sig},
          {"min", min, &min_sig},
          {"max", max, &max_sig},
          {"group_by", group_by, &group_by_sig},
          {"having_count", having_count, &having_count_sig},
          {"having_sum", having_sum, &having_sum_sig}};
}

}  // namespace vorka::pg
