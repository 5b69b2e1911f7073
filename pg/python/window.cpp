// pg/python/window.cpp: WindowSpec and the window-function methods of PgQueryBuilder.
#include "core/py/module.hpp"
#include "pg/python/builder_support.hpp"
#include "pg/python/enums.hpp"
#include "pg/python/value.hpp"

namespace vorka::pg {

namespace {

// Builds window specifications as Python objects and adds window function calls to a query
// builder. The chaining methods of WindowSpec copy the data of self, append to the copy and wrap
// it with new_spec, so a spec that is already shared keeps its contents. The builder methods go
// through the window template, which reads the arguments, works on copies of the builder's model
// and object table, and derives a new builder from both. The signature objects name the arguments
// that the bodies later fetch, so the two must agree.
py::Ref new_spec(WindowSpecData data) { return py::new_object<WindowSpec>(WindowSpec{std::move(data)}); }
// The reference points into the Python object, so it is good only while self is alive; a caller
// that changes the data copies it first.
const WindowSpecData& spec_of(PyObject* self) { return py::unwrap<WindowSpec>(self).data; }

PyObject* spec_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    // The signature has no parameters, so the parse serves only to check the call and its result
    // is dropped.
    static const py::Signature sig{"WindowSpec()", "", "WindowSpec"};
    sig.parse_tuple(args, kwargs);
    return py::make_instance<WindowSpec>(type);
  });
}

const py::Signature partition_by_sig{"partition_by($self, columns)", "Add PARTITION BY columns.", "WindowSpec"};
// Columns are appended after those already present, so calls add up: a spec on a, given b and c,
// partitions by a, b, c.
PyObject* partition_by(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = partition_by_sig.parse(args, n, kw);
    auto columns = columns_arg(a, "columns");
    WindowSpecData d = spec_of(self);
    for (auto& c : columns) d.partition_by = d.partition_by.append(std::move(c));
    return new_spec(std::move(d));
  });
}

// Shared tail of the three ordering methods. Each call adds one item at the end, so the order of
// the calls is the order of the sort keys: the first call gives the primary key.
py::Ref add_order(PyObject* self, std::string column, OrderDirection dir) {
  WindowSpecData d = spec_of(self);
  d.order_by = d.order_by.append(OrderItem{std::move(column), dir});
  return new_spec(std::move(d));
}

const py::Signature spec_order_by_sig{"order_by($self, column, direction=None)",
                                      "Add ORDER BY column.\n\n"
                                      "Args:\n"
                                      "    column: the column name.\n"
                                      "    direction: an OrderDirection, or None for ascending.",
                                      "WindowSpec"};
PyObject* spec_order_by(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = spec_order_by_sig.parse(args, n, kw);
    auto column = a.extract<std::string>("column");
    PyObject* d = a.get("direction");
    // An omitted direction and an explicit None both mean ascending, so they are sorted out before
    // order_direction_arg sees the object.
    OrderDirection dir = !d || d == Py_None ? OrderDirection::asc : order_direction_arg(d, "direction");
    return add_order(self, std::move(column), dir);
  });
}

const py::Signature spec_order_by_asc_sig{"order_by_asc($self, column)", "Add ORDER BY column ascending.", "WindowSpec"};
PyObject* spec_order_by_asc(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = spec_order_by_asc_sig.parse(args, n, kw);
    return add_order(self, a.extract<std::string>("column"), OrderDirection::asc);
  });
}
const py::Signature spec_order_by_desc_sig{"order_by_desc($self, column)", "Add ORDER BY column descending.",
                                           "WindowSpec"};
PyObject* spec_order_by_desc(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = spec_order_by_desc_sig.parse(args, n, kw);
    return add_order(self, a.extract<std::string>("column"), OrderDirection::desc);
  });
}

// Quotes s and puts a backslash before each quote or backslash, so a"b is shown as "a\"b". Other
// characters, line breaks included, pass through unchanged.
void append_repr_text(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// Partitioning by a and ordering by ts descending gives WindowSpec(partition_by=["a"],
// order_by=["ts Desc"]).
PyObject* spec_repr(PyObject* self) {
  return py::entry([&] {
    const WindowSpecData& d = spec_of(self);
    std::string out = "WindowSpec(partition_by=[";
    bool first = true;
    for (auto* p : d.partition_by.items()) {
      if (!first) out += ", ";
      first = false;
      append_repr_text(out, *p);
    }
    out += "], order_by=[";
    // Reset for the second list; otherwise its first item would follow a stray comma.
    first = true;
    for (auto* o : d.order_by.items()) {
      if (!first) out += ", ";
      first = false;
      // The direction is joined to the column before quoting, so it lands inside the quotes.
      append_repr_text(out, o->column + (o->direction == OrderDirection::desc ? " Desc" : " Asc"));
    }
    out += "])";
    return py::str(out);
  });
}

// The table stores addresses of the signatures above, which works because they live at namespace
// scope for the whole run. The signature line and "--" that open the doc text are the form from
// which CPython takes __text_signature__.
const py::ClassSpec<WindowSpec> window_spec_spec{{
    .name = "WindowSpec",
    .doc = "WindowSpec()\n--\n\nWindow specification for PARTITION BY and ORDER BY.",
    .new_ = spec_new,
    .methods = {{"partition_by", partition_by, &partition_by_sig},
                {"order_by", spec_order_by, &spec_order_by_sig},
                {"order_by_asc", spec_order_by_asc, &spec_order_by_asc_sig},
                {"order_by_desc", spec_order_by_desc, &spec_order_by_desc_sig}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&spec_repr)}},
}};

// ---- builder methods ----

template <WindowFunction Fn>
PyObject* window(const py::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  // One body serves all the window functions: Fn is fixed at compile time, while sig supplies the
  // matching argument names.
  return py::entry([&] {
    auto a = sig.parse(args, n, kw);
    WindowCall call;
    call.function = Fn;
    // Only LAG and LEAD read another row. The other signatures have no column, offset or default,
    // so those lookups are compiled out for them.
    constexpr bool shifted = Fn == WindowFunction::lag || Fn == WindowFunction::lead;
    if constexpr (shifted) call.column = a.extract<std::string>("column");
    const WindowSpecData spec = a.extract<WindowSpec*>("spec")->data;
    auto alias = a.extract<std::string>("alias");
    // A Held value in the model is an index into this table, so the table and the model have to
    // reach derive together.
    std::vector<py::Ref> objects = objects_of(self);
    if constexpr (shifted) {
      call.offset = a.extract_optional<std::int32_t>("offset");
      PyObject* d = a.get("default");
      // None counts as no default at all: default_value stays unset and no NULL is bound. Any
      // other object is kept through held_value, and the model gets only the value that it
      // returns.
      if (d && d != Py_None) call.default_value = held_value(d, objects);
    }
    // The new call goes into a copy of the model, which leaves the builder behind self unchanged.
    QueryModel m = model_of(self);
    add_window_function(m, std::move(call), spec, std::move(alias));
    return py::Ref::steal(derive(self, std::move(m), std::move(objects)));
  });
}

const py::Signature row_number_sig{"row_number($self, spec, alias)",
                                   "Add ROW_NUMBER() window function.\n\n"
                                   "Args:\n"
                                   "    spec: a WindowSpec.\n"
                                   "    alias: the result column's name.\n\n"
                                   "Returns:\n"
                                   "    A new PgQueryBuilder; this one is unchanged.",
                                   "PgQueryBuilder"};
// A plain function is needed for each method table entry, so these wrappers only pair a
// WindowFunction with its signature. A mismatched pair would still compile.
PyObject* row_number(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return window<WindowFunction::row_number>(row_number_sig, s, a, n, k);
}
const py::Signature rank_sig{"rank($self, spec, alias)",
                             "Add RANK() window function.\n\n"
                             "Args:\n"
                             "    spec: a WindowSpec.\n"
                             "    alias: the result column's name.\n\n"
                             "Returns:\n"
                             "    A new PgQueryBuilder; this one is unchanged.",
                             "PgQueryBuilder"};
// RANK leaves gaps after ties: two rows sharing first place give 1, 1, 3.
PyObject* rank(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return window<WindowFunction::rank>(rank_sig, s, a, n, k);
}
const py::Signature dense_rank_sig{"dense_rank($self, spec, alias)",
                                   "Add DENSE_RANK() window function.\n\n"
                                   "Args:\n"
                                   "    spec: a WindowSpec.\n"
                                   "    alias: the result column's name.\n\n"
                                   "Returns:\n"
                                   "    A new PgQueryBuilder; this one is unchanged.",
                                   "PgQueryBuilder"};
// DENSE_RANK leaves no gaps: the same tie gives 1, 1, 2.
PyObject* dense_rank(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return window<WindowFunction::dense_rank>(dense_rank_sig, s, a, n, k);
}
const py::Signature lag_sig{"lag($self, column, spec, alias, offset=None, default=None)",
                            "Add LAG() window function.\n\n"
                            "Args:\n"
                            "    column: the column read.\n"
                            "    spec: a WindowSpec.\n"
                            "    alias: the result column's name.\n"
                            "    offset: how many rows back, or None for 1.\n"
                            "    default: the value where there is no such row, bound as a parameter, or None.\n\n"
                            "Returns:\n"
                            "    A new PgQueryBuilder; this one is unchanged.",
                            "PgQueryBuilder"};
// The column comes before the spec here, unlike in the ranking methods; the body fetches arguments
// by name, so the position does not matter to it.
PyObject* lag(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return window<WindowFunction::lag>(lag_sig, s, a, n, k);
}
const py::Signature lead_sig{"lead($self, column, spec, alias, offset=None, default=None)",
                             "Add LEAD() window function.\n\n"
                             "Args:\n"
                             "    column: the column read.\n"
                             "    spec: a WindowSpec.\n"
                             "    alias: the result column's name.\n"
                             "    offset: how many rows ahead, or None for 1.\n"
                             "    default: the value where there is no such row, bound as a parameter, or None.\n\n"
                             "Returns:\n"
                             "    A new PgQueryBuilder; this one is unchanged.",
                             "PgQueryBuilder"};
PyObject* lead(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return window<WindowFunction::lead>(lead_sig, s, a, n, k);
}

}  // namespace

// Sits outside the unnamed namespace so that other sources can link to it. The entries point to
// the static signatures, so the returned vector may be copied or kept.
std::vector<py::MethodDef> window_methods() {
  return {{"row_number", row_number, &row_number_sig},
          {"rank", rank, &rank_sig},
          {"dense_rank", dense_rank, &dense_rank_sig},
          {"lag", lag, &lag_sig},
          {"lead", lead, &lead_sig}};
}

}  // namespace vorka::pg
