// mongo/python/classes.hpp: the native values behind the module's Python classes.
#pragma once

#include "core/py/module.hpp"
#include "core/py/ref.hpp"
#include "mongo/query/expr.hpp"

namespace vorka::mongo {

struct PyQueryExpr {
  QueryExpr expr;
};

struct PyQueryBuilder {
  QueryRecord record;
};

// A deep copy of the expression of a QueryExpr object; TypeError "'{}' object cannot be
// converted to 'QueryExpr'" for anything else.
QueryExpr py_to_query_expr(PyObject* o);

PyTypeObject* query_expr_type();
PyTypeObject* document_type();
PyTypeObject* link_type_class();
PyTypeObject* link_field_class();
PyTypeObject* state_tracker_class();
PyTypeObject* query_builder_type();

extern const py::FunctionDef fetch_links_batched_def;
extern const py::FunctionDef extract_object_id_def;
extern const py::FunctionDef execute_aggregation_def;

}  // namespace vorka::mongo
