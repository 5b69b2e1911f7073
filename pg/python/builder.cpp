// pg/python/builder.cpp: the PgQueryBuilder class: construction, select list, DISTINCT, LIMIT,
// OFFSET, building, repr, and the shared steps of every method.
#include "pg/python/builder.hpp"

#include "core/py/cls.hpp"
#include "core/py/module.hpp"
#include "pg/identifier.hpp"
#include "pg/python/builder_support.hpp"
#include "pg/python/value.hpp"

namespace vorka::pg {

// Exposes the query model to Python as an immutable builder: a chaining method parses its
// arguments, copies the current model, changes the copy and hands it to derive, which wraps it in
// a new object, so self stays as it was. Beside the model runs a vector of Python references. A
// Held value in the model is only an index into that vector, so the two must be carried and merged
// together. Building renders the model, then replaces each Held argument with a copy of the Python
// object it points to. Method tables from the other areas are joined here into one class.
PyObject* derive(PyObject* self, QueryModel model, std::vector<py::Ref> objects) {
  return py::new_object<PgQueryBuilder>(
             PgQueryBuilder{py::unwrap<PgQueryBuilder>(self).table, std::move(model), std::move(objects)})
      .release();
}

PyObject* derive(PyObject* self, QueryModel model) { return derive(self, std::move(model), objects_of(self)); }

const QueryModel& model_of(PyObject* self) { return py::unwrap<PgQueryBuilder>(self).model; }
const std::vector<py::Ref>& objects_of(PyObject* self) { return py::unwrap<PgQueryBuilder>(self).objects; }

namespace {

bool binds_as_array(PyObject* v) { return pg_value_from_py(v).kind() == PgKind::array; }

// A copy the caller cannot change through its own references: lists, sets, dicts, bytearrays,
// memoryviews and whatever else binds as an array are copied (a list for the last), with their
// items, to any depth; a tuple is rebuilt only when an item of it was; every other object (an
// Enum member, a timedelta, a UUID, a date, a str) is kept as given. The binder's rule has
// accepted the value first, so its nesting is bounded.
py::Ref detached(PyObject* v) {
  if (v == Py_None || PyLong_Check(v) || PyFloat_Check(v) || py::is_str(v) || PyBytes_Check(v))
    return py::Ref::borrow(v);
  if (PyByteArray_Check(v)) return py::Ref::check(PyByteArray_FromObject(v));
  if (PyMemoryView_Check(v)) {
    // The bytes are copied first and viewed second: a view made straight from v would still share
    // the caller's buffer.
    py::Ref bytes = py::Ref::check(PyBytes_FromObject(v));
    return py::Ref::check(PyMemoryView_FromObject(bytes.get()));
  }
  // Has to come before PyAnySet_Check, which is true for a frozenset too and would turn it into a
  // set.
  if (PyFrozenSet_Check(v)) return py::Ref::borrow(v);  // its items are hashable
  if (PyAnySet_Check(v)) return py::Ref::check(PySet_New(v));
  if (PyDict_Check(v)) {
    py::Ref copy = py::Ref::check(PyDict_New());
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t at = 0;
    // Both pointers are borrowed from v. Only values are copied, since a key is hashable and is
    // kept as given.
    while (PyDict_Next(v, &at, &key, &value)) {
      py::Ref item = detached(value);
      if (PyDict_SetItem(copy.get(), key, item.get()) < 0) throw py::PythonError{};
    }
    return copy;
  }
  const bool tuple = PyTuple_Check(v);
  if (!tuple && !PyList_Check(v) && !binds_as_array(v)) return py::Ref::borrow(v);
  py::Ref it = py::Ref::check(PyObject_GetIter(v));
  py::Ref list = py::Ref::check(PyList_New(0));
  bool same = true;
  while (PyObject* raw = PyIter_Next(it.get())) {
    py::Ref item = py::Ref::steal(raw);
    py::Ref copy = detached(item.get());
    // Identity shows whether an item was copied: (1, "a") comes back as the same tuple, while (1,
    // [2]) is rebuilt because its list was replaced.
    same = same && copy.get() == item.get();
    if (PyList_Append(list.get(), copy.get()) < 0) throw py::PythonError{};
  }
  // PyIter_Next returns null both at the end and on failure; only the error indicator tells them
  // apart.
  if (PyErr_Occurred()) throw py::PythonError{};
  if (!tuple) return list;
  return same ? py::Ref::borrow(v) : py::Ref::check(PyList_AsTuple(list.get()));
}

}  // namespace

PgValue held_value(PyObject* value, std::vector<py::Ref>& objects) {
  // Runs before the push, so a throw leaves objects unchanged. The flag is stored in Held because
  // render_select has no Python object to ask when it chooses between IN and = ANY.
  bool array = binds_as_array(value);
  objects.push_back(detached(value));
  return PgValue::of<PgKind::held>(Held{static_cast<std::uint32_t>(objects.size() - 1), array});
}

void adopt_args(std::vector<PgValue>& args, const std::vector<py::Ref>& from, std::vector<py::Ref>& objects) {
  // Must be read before the insert. With two objects present and three adopted, an argument with
  // index 0 becomes 2 and one with index 2 becomes 4; arguments that are not Held need no change.
  auto offset = static_cast<std::uint32_t>(objects.size());
  objects.insert(objects.end(), from.begin(), from.end());
  for (PgValue& v : args)
    if (auto* held = std::get_if<Held>(&v.v)) held->index += offset;
}

std::vector<std::string> columns_arg(const py::Args& a, std::string_view name) {
  return a.extract<std::vector<std::string>>(name);
}

ConditionOperator operator_arg(const py::Args& a) {
  auto text = a.extract<std::string>("operator");
  auto op = parse_condition_operator(text);
  if (!op) throw Error(ErrorKind::value, fill("Unknown operator: {}", text));
  return *op;
}

PgValue condition_value(PyObject* value, ConditionOperator op, std::vector<py::Ref>& objects) {
  if (is_json_document_operator(op)) return pg_json_from_py(value);
  // One key given as a str is a list of one key: its text never reaches the SQL.
  if (is_json_keys_operator(op) && py::is_str(value)) {
    Array keys;
    keys.push_back(pg_value_from_py(value));
    return PgValue::of<PgKind::array>(std::move(keys));
  }
  return held_value(value, objects);
}

py::Ref build_pair(const QueryModel& m, const std::vector<py::Ref>& objects) {
  Rendered r = render_select(m);
  py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(r.args.size())));
  for (std::size_t i = 0; i < r.args.size(); ++i) {
    auto* held = std::get_if<Held>(&r.args[i].v);
    // A held object is copied again on the way out, so a caller that edits a returned list cannot
    // change the builder or a later build. at() throws if an index does not fit the objects passed
    // in.
    py::Ref item = held ? detached(objects.at(held->index).get()) : pg_value_to_py(std::move(r.args[i]));
    // PyList_SetItem takes over the reference, hence release(); PyTuple_Pack below takes its own,
    // hence get().
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  py::Ref sql = py::str(r.sql);
  return py::Ref::check(PyTuple_Pack(2, sql.get(), list.get()));
}

namespace {

const py::Signature new_sig{"PgQueryBuilder(table)", "", "PgQueryBuilder"};
PyObject* builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    auto a = new_sig.parse_tuple(args, kwargs);
    auto table = a.extract<std::string>("table");
    // Checked here and not through check_identifier so that the message can carry the table
    // prefix. The new builder starts with no held objects.
    if (auto err = pg_validate_identifier(table))
      throw Error(ErrorKind::value, "Invalid table name: " + db::fmt_db_error(*err));
    return py::make_instance<PgQueryBuilder>(type, PgQueryBuilder{table, QueryModel::for_table(table)});
  });
}

PyObject* get_table(PyObject* self, void*) {
  return py::entry([&] { return py::str(py::unwrap<PgQueryBuilder>(self).table); });
}

const py::Signature select_sig{"select($self, columns)", "Select specific columns.", "PgQueryBuilder"};
PyObject* select(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = select_sig.parse(args, n, kw);
    auto columns = columns_arg(a, "columns");
    QueryModel m = model_of(self);
    // m is a private copy, so a refused name throws with self untouched. An empty list is accepted
    // and renders as * when nothing else is selected.
    for (auto& c : columns) check_identifier(c);
    m.columns = std::move(columns);
    return py::Ref::steal(derive(self, std::move(m)));
  });
}

const py::Signature distinct_sig{"distinct($self)", "Add DISTINCT to the query.", "PgQueryBuilder"};
PyObject* distinct(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    distinct_sig.parse(args, n, kw);
    QueryModel m = model_of(self);
    // Has no effect on the text while distinct_on columns are set, since render_select tests those
    // first.
    m.distinct = true;
    return py::Ref::steal(derive(self, std::move(m)));
  });
}

const py::Signature distinct_on_sig{"distinct_on($self, columns)",
                                    "Add DISTINCT ON (PostgreSQL-specific).\n\n"
                                    "Args:\n"
                                    "    columns: the column names.\n\n"
                                    "Returns:\n"
                                    "    A new PgQueryBuilder; this one is unchanged.",
                                    "PgQueryBuilder"};
PyObject* distinct_on(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = distinct_on_sig.parse(args, n, kw);
    auto columns = columns_arg(a, "columns");
    QueryModel m = model_of(self);
    for (auto& c : columns) {
      check_identifier(c);
      // Adds to the columns of earlier calls, where select replaces them. The move comes after the
      // check because it may empty c.
      m.distinct_on = m.distinct_on.append(std::move(c));
    }
    return py::Ref::steal(derive(self, std::move(m)));
  });
}

const py::Signature limit_sig{"limit($self, limit)",
                              "Set LIMIT clause.\n\n"
                              "Args:\n"
                              "    limit: the most rows returned.\n\n"
                              "Returns:\n"
                              "    A new PgQueryBuilder; this one is unchanged.",
                              "PgQueryBuilder"};
PyObject* limit(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = limit_sig.parse(args, n, kw);
    auto v = a.extract<std::int64_t>("limit");
    QueryModel m = model_of(self);
    // A second call on the same target overwrites the first. limit(5), a union, then limit(10)
    // keeps both: the 5 stays inside the first query's parentheses and the 10 follows the union.
    m.limit_target() = v;
    return py::Ref::steal(derive(self, std::move(m)));
  });
}

const py::Signature offset_sig{"offset($self, offset)",
                               "Set OFFSET clause.\n\n"
                               "Args:\n"
                               "    offset: the rows skipped.\n\n"
                               "Returns:\n"
                               "    A new PgQueryBuilder; this one is unchanged.",
                               "PgQueryBuilder"};
PyObject* offset(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = offset_sig.parse(args, n, kw);
    auto v = a.extract<std::int64_t>("offset");
    QueryModel m = model_of(self);
    // Goes by the same rule as limit: before a union it skips rows of the main query, after one it
    // skips rows of the combined result.
    m.offset_target() = v;
    return py::Ref::steal(derive(self, std::move(m)));
  });
}

const py::Signature build_select_sig{"build_select($self)", "Build the SELECT query, returning (sql, params).",
                                     "PgQueryBuilder"};
PyObject* build_select(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    build_select_sig.parse(args, n, kw);
    return build_pair(model_of(self), objects_of(self));
  });
}

const py::Signature build_sig{"build($self)", "Build the query (alias for build_select).", "PgQueryBuilder"};
PyObject* build(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    build_sig.parse(args, n, kw);
    return build_pair(model_of(self), objects_of(self));
  });
}

PyObject* builder_repr(PyObject* self) {
  // Shows the placeholders only; the argument values are dropped, so they do not appear in the
  // repr.
  return py::entry([&] { return py::str("PgQueryBuilder(" + render_select(model_of(self)).sql + ")"); });
}

// Members in this order: table, select, distinct, distinct_on, the WHERE methods, joins and
// ordering, limit, offset, aggregates and HAVING, window functions, CTEs and unions, building.
std::vector<py::MethodDef> builder_methods() {
  // Each entry keeps a pointer to its signature, which works because the signatures are
  // namespace-scope objects that outlive the table.
  std::vector<py::MethodDef> all = {{"select", select, &select_sig},
                                    {"distinct", distinct, &distinct_sig},
                                    {"distinct_on", distinct_on, &distinct_on_sig}};
  auto add = [&](std::vector<py::MethodDef> more) { all.insert(all.end(), more.begin(), more.end()); };
  add(where_methods());
  add(join_and_order_methods());
  add({{"limit", limit, &limit_sig}, {"offset", offset, &offset_sig}});
  add(aggregate_methods());
  add(window_methods());
  add(cte_methods());
  add({{"build_select", build_select, &build_select_sig}, {"build", build, &build_sig}});
  return all;
}

// Defined after the signatures and functions it refers to, since builder_methods runs while this
// object is initialised. CPython splits the doc string at the -- line: the first line becomes the
// text signature.
const py::ClassSpec<PgQueryBuilder> builder_spec{{
    .name = "PgQueryBuilder",
    .doc = "PgQueryBuilder(table)\n--\n\nFluent SQL query builder.\n\n"
           "Supports SELECT, WHERE, JOIN, ORDER BY, GROUP BY, window functions, CTEs, and more.\n\n"
           "Args:\n"
           "    table: the table queried (a checked identifier, written between double quotes).",
    .new_ = builder_new,
    .methods = builder_methods(),
    .getset = {{"table", get_table, nullptr, "Get the table name."}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&builder_repr)}},
}};

}  // namespace

void add_builder_classes(PyObject* module) {
  py::module_add(module, "WindowSpec", py::type_object<WindowSpec>());
  py::module_add(module, "PgQueryBuilder", py::type_object<PgQueryBuilder>());
}

}  // namespace vorka::pg
