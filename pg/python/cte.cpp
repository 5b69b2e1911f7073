// pg/python/cte.cpp: CTEs and set operations of PgQueryBuilder: with_cte_raw, from_cte, union,
// union_all.
#include "pg/python/builder_support.hpp"
#include "pg/python/value.hpp"

#include <cxxabi.h>

namespace vorka::pg {

namespace {

const py::Signature with_cte_raw_sig{"with_cte_raw($self, name, sql, params=...)",
                                     "Add a raw SQL CTE (Common Table Expression).\n\n"
                                     "Args:\n"
                                     "    name: the CTE's name.\n"
                                     "    sql: its SQL, written as given: pass only trusted text and put every value "
                                     "in params.\n"
                                     "    params: the values bound to $1, $2 ... (a list), or none.\n\n"
                                     "Returns:\n"
                                     "    A new PgQueryBuilder; this one is unchanged.",
                                     "PgQueryBuilder"};
PyObject* with_cte_raw(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = with_cte_raw_sig.parse(args, n, kw);
    auto name = a.extract<std::string>("name");
    auto sql = a.extract<std::string>("sql");
    std::vector<PgValue> params;
    std::vector<py::Ref> objects = objects_of(self);
    if (PyObject* p = a.get("params")) {
      py::Ref seq;
      try {
        seq = py::sequence_fast(p);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        py::Args::rethrow_for("params");
      }
      Py_ssize_t count = PySequence_Size(seq.get());
      if (count < 0) throw py::PythonError{};
      for (Py_ssize_t i = 0; i < count; ++i) {
        py::Ref item = py::Ref::check(PySequence_GetItem(seq.get(), i));
        params.push_back(held_value(item.get(), objects));
      }
    }
    QueryModel m = model_of(self);
    check_identifier(name);
    m.ctes = m.ctes.append(CteDefinition{std::move(name), std::move(sql), std::move(params)});
    return py::Ref::steal(derive(self, std::move(m), std::move(objects)));
  });
}

const py::Signature from_cte_sig{"from_cte(name, cte_builder)",
                                 "Create a QueryBuilder that queries from a CTE.\n\n"
                                 "Args:\n"
                                 "    name: the CTE's name.\n"
                                 "    cte_builder: the PgQueryBuilder whose query the CTE holds.\n\n"
                                 "Returns:\n"
                                 "    A new PgQueryBuilder.",
                                 "PgQueryBuilder"};
PyObject* from_cte(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = from_cte_sig.parse(args, n, kw);
    auto name = a.extract<std::string>("name");
    const PgQueryBuilder& inner = *a.extract<PgQueryBuilder*>("cte_builder");
    check_identifier(name);
    Rendered r = render_select(inner.model);
    QueryModel m = QueryModel::for_table(name);
    m.ctes = m.ctes.append(CteDefinition{name, std::move(r.sql), std::move(r.args)});
    return py::new_object<PgQueryBuilder>(PgQueryBuilder{name, std::move(m), inner.objects});
  });
}

template <SetOperationKind Kind>
PyObject* set_operation(const py::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = sig.parse(args, n, kw);
    const PgQueryBuilder& other = *a.extract<PgQueryBuilder*>("other");
    QueryModel m = model_of(self);
    std::vector<py::Ref> objects = objects_of(self);
    Rendered r = render_select(other.model);
    adopt_args(r.args, other.objects, objects);
    // What was set on the combination so far stays on it: that combination becomes this part's
    // left operand.
    m.set_operations = m.set_operations.append(SetOperationPart{std::move(r.sql), std::move(r.args), Kind,
                                                                other.model.needs_parentheses(),
                                                                std::exchange(m.combined, ResultTail{})});
    return py::Ref::steal(derive(self, std::move(m), std::move(objects)));
  });
}

const py::Signature union_sig{"union($self, other)",
                              "Combine with UNION (removes duplicates).\n\n"
                              "Args:\n"
                              "    other: the PgQueryBuilder combined with this one.\n\n"
                              "Returns:\n"
                              "    A new PgQueryBuilder; this one is unchanged.",
                              "PgQueryBuilder"};
PyObject* union_(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return set_operation<SetOperationKind::union_>(union_sig, s, a, n, k);
}
const py::Signature union_all_sig{"union_all($self, other)",
                                  "Combine with UNION ALL (keeps duplicates).\n\n"
                                  "Args:\n"
                                  "    other: the PgQueryBuilder combined with this one.\n\n"
                                  "Returns:\n"
                                  "    A new PgQueryBuilder; this one is unchanged.",
                                  "PgQueryBuilder"};
PyObject* union_all(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return set_operation<SetOperationKind::union_all>(union_all_sig, s, a, n, k);
}

}  // namespace

std::vector<py::MethodDef> cte_methods() {
  return {{"with_cte_raw", with_cte_raw, &with_cte_raw_sig},
          {"from_cte", from_cte, &from_cte_sig, METH_STATIC},
          {"union", union_, &union_sig},
          {"union_all", union_all, &union_all_sig}};
}

}  // namespace vorka::pg
