// mongo/python/query_expr.cpp: the QueryExpr class and its thirteen constructors.
#include "core/py/cls.hpp"
#include "core/py/convert.hpp"
#include "mongo/python/classes.hpp"
#include "mongo/python/py_to_bson.hpp"

#include <cxxabi.h>

namespace vorka::mongo {

namespace {

using Kind = QueryExpr::Kind;

// Shared by the constructors that take a field. They call it before reading their other arguments,
// so a bad field name is reported first and the checked name is ready for use in conversion
// errors.
std::string field_arg(const py::Args& a) {
  auto field = a.extract<std::string>("field");
  check_field_name(field);
  return field;
}

py::Ref wrap(QueryExpr e) { return py::new_object<PyQueryExpr>(PyQueryExpr{std::move(e)}); }

const py::Signature eq_sig{"eq(field, value)", "Create an equality expression: field == value", "QueryExpr"};
const py::Signature ne_sig{"ne(field, value)", "Create a not-equal expression: field != value", "QueryExpr"};
const py::Signature gt_sig{"gt(field, value)", "Create a greater-than expression: field > value", "QueryExpr"};
const py::Signature gte_sig{"gte(field, value)", "Create a greater-than-or-equal expression: field >= value",
                            "QueryExpr"};
const py::Signature lt_sig{"lt(field, value)", "Create a less-than expression: field < value", "QueryExpr"};
const py::Signature lte_sig{"lte(field, value)", "Create a less-than-or-equal expression: field <= value",
                            "QueryExpr"};
const py::Signature in_sig{"in_(field, values)", "Create an $in expression: field in [values]", "QueryExpr"};
const py::Signature nin_sig{"nin(field, values)", "Create a $nin expression: field not in [values]", "QueryExpr"};
const py::Signature exists_sig{"exists(field, exists)",
                               "Create an $exists expression\n\n"
                               "Args:\n"
                               "    field: the field name.\n"
                               "    exists: True for documents that have it, False for those that lack it.\n\n"
                               "Returns:\n"
                               "    A new QueryExpr.",
                               "QueryExpr"};
const py::Signature regex_sig{"regex(field, pattern)",
                              "Create a $regex expression\n\n"
                              "Args:\n"
                              "    field: the field name.\n"
                              "    pattern: the regular expression.\n\n"
                              "Returns:\n"
                              "    A new QueryExpr.",
                              "QueryExpr"};
const py::Signature and_sig{"and_(exprs)",
                            "Create a logical AND expression\n\n"
                            "Args:\n"
                            "    exprs: a list of QueryExpr.\n\n"
                            "Returns:\n"
                            "    A new QueryExpr.",
                            "QueryExpr"};
const py::Signature or_sig{"or_(exprs)",
                           "Create a logical OR expression\n\n"
                           "Args:\n"
                           "    exprs: a list of QueryExpr.\n\n"
                           "Returns:\n"
                           "    A new QueryExpr.",
                           "QueryExpr"};
const py::Signature raw_sig{"raw(doc)",
                            "Create a raw BSON expression from a Python dict\n\n"
                            "Args:\n"
                            "    doc: the query dict.\n\n"
                            "Returns:\n"
                            "    A new QueryExpr.",
                            "QueryExpr"};

// Picks the signature at compile time for compare and logical. The last branch catches each kind
// not listed, so using either template with a new kind without adding a branch here would parse
// its arguments as or_(exprs).
template <Kind K>
const py::Signature& signature_of() {
  if constexpr (K == Kind::eq) return eq_sig;
  else if constexpr (K == Kind::ne) return ne_sig;
  else if constexpr (K == Kind::gt) return gt_sig;
  else if constexpr (K == Kind::gte) return gte_sig;
  else if constexpr (K == Kind::lt) return lt_sig;
  else if constexpr (K == Kind::lte) return lte_sig;
  else if constexpr (K == Kind::in) return in_sig;
  else if constexpr (K == Kind::nin) return nin_sig;
  else if constexpr (K == Kind::and_) return and_sig;
  else return or_sig;
}

// One body for the eight field-and-value constructors. The first parameter is unnamed because
// static methods get no instance. eq("age", 5) fills field and value, while in_("age", [1, 2])
// fills field and two entries of values and leaves value unset.
template <Kind K>
PyObject* compare(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    py::Args a = signature_of<K>().parse(args, n, kw);
    QueryExpr e;
    e.kind = K;
    e.field = field_arg(a);
    if constexpr (K == Kind::in || K == Kind::nin) {
      auto list = a.extract<py::List>("values");
      // Converting an item can run Python code, such as __index__ or __str__, that changes the
      // list. The size is therefore read on each turn, and item holds its own reference. An empty
      // list leaves values empty and raises nothing here.
      for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i) {
        py::Ref item = py::Ref::borrow(PyList_GetItem(list.get(), i));
        if (!item) throw py::PythonError{};
        // Passing the field lets a conversion error name it, as in " (field 'age')".
        e.values.push_back(py_to_bson(item.get(), e.field));
      }
    } else {
      // Converted at once, so changing a list or dict value after the call does not alter the
      // expression.
      e.value = py_to_bson(a.get("value"), e.field);
    }
    return wrap(std::move(e));
  });
}

PyObject* exists_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = exists_sig.parse(args, n, kw);
    QueryExpr e;
    e.kind = Kind::exists;
    e.field = field_arg(a);
    e.exists = a.extract<bool>("exists");
    return wrap(std::move(e));
  });
}

PyObject* regex_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = regex_sig.parse(args, n, kw);
    QueryExpr e;
    e.kind = Kind::regex;
    e.field = field_arg(a);
    // Stored as plain text and not compiled, so a malformed pattern raises nothing at this point.
    e.pattern = a.extract<std::string>("pattern");
    return wrap(std::move(e));
  });
}

// Shared body of and_() and or_(). Each child is copied into the new expression, so nesting works
// to any depth and the result does not depend on the Python objects passed in: and_([a, or_([b,
// c])]) has two children, the second with two of its own. An empty sequence gives no children and
// no error here.
template <Kind K>
PyObject* logical(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    py::Args a = signature_of<K>().parse(args, n, kw);
    PyObject* exprs = a.get("exprs");
    QueryExpr e;
    e.kind = K;
    try {
      py::Ref seq = py::sequence_fast(exprs);
      py::Ref it = py::Ref::check(PyObject_GetIter(seq.get()));
      while (py::Ref item = py::Ref::steal(PyIter_Next(it.get()))) e.children.push_back(py_to_query_expr(item.get()));
      // PyIter_Next returns null both at the end and on failure. Without this check, a failed
      // iteration would pass for a shorter list and the query would silently lose conditions.
      if (PyErr_Occurred()) throw py::PythonError{};
    } catch (abi::__forced_unwind&) {
      // Thread cancellation on glibc unwinds with this exception and must be let through, so it is
      // caught ahead of catch (...).
      throw;
    } catch (...) {
      // Covers the whole loop, so an element that is not a QueryExpr is reported against "exprs".
      py::Args::rethrow_for("exprs");
    }
    return wrap(std::move(e));
  });
}

PyObject* raw_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = raw_sig.parse(args, n, kw);
    auto doc = a.extract<py::Dict>("doc");
    QueryExpr e;
    e.kind = Kind::raw;
    // Only encodes the dict. Its operators are checked later, when a builder's terminal runs
    // check_filter_safety on the joined filter.
    e.document = py_dict_to_bson_document(doc.get());
    return wrap(std::move(e));
  });
}

PyObject* expr_repr(PyObject* self) {
  return py::entry([&] {
    auto e = py::borrow<PyQueryExpr>(self);
    return py::str("QueryExpr(" + query_expr_debug_text(e->expr) + ")");
  });
}

// Expressions are made through static methods, as in QueryExpr.eq("age", 5), and the table sets no
// constructor of its own. in_, and_ and or_ end in an underscore because the bare words are Python
// keywords.
const py::ClassSpec<PyQueryExpr> query_expr_spec{{
    .name = "QueryExpr",
    .doc = "Python wrapper for native QueryExpr",
    .methods =
        {
            {"eq", compare<Kind::eq>, &eq_sig, METH_STATIC},
            {"ne", compare<Kind::ne>, &ne_sig, METH_STATIC},
            {"gt", compare<Kind::gt>, &gt_sig, METH_STATIC},
            {"gte", compare<Kind::gte>, &gte_sig, METH_STATIC},
            {"lt", compare<Kind::lt>, &lt_sig, METH_STATIC},
            {"lte", compare<Kind::lte>, &lte_sig, METH_STATIC},
            {"in_", compare<Kind::in>, &in_sig, METH_STATIC},
            {"nin", compare<Kind::nin>, &nin_sig, METH_STATIC},
            {"exists", exists_fn, &exists_sig, METH_STATIC},
            {"regex", regex_fn, &regex_sig, METH_STATIC},
            {"and_", logical<Kind::and_>, &and_sig, METH_STATIC},
            {"or_", logical<Kind::or_>, &or_sig, METH_STATIC},
            {"raw", raw_fn, &raw_sig, METH_STATIC},
        },
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(expr_repr)}},
}};

}  // namespace

// Returns by value, so filter(), and_() and or_() get an expression of their own that they can
// move from and keep after the Python object is gone.
QueryExpr py_to_query_expr(PyObject* o) { return py::unwrap_checked<PyQueryExpr>(o).expr; }

PyTypeObject* query_expr_type() { return py::type_object<PyQueryExpr>(); }

}  // namespace vorka::mongo
