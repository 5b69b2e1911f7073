// mongo/python/classes.hpp: the native values behind the module's Python classes.
#pragma once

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
PyTypeObject* query_builder_type();

}  // namespace vorka::mongo
