// pg/python/builder_support.hpp: the steps every PgQueryBuilder method shares, and the method
// tables of the files that make up the class.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/py/cls.hpp"
#include "pg/model.hpp"
#include "pg/python/builder.hpp"

namespace vorka::pg {

// A new builder with the receiver's table text and model (new reference).
PyObject* derive(PyObject* self, QueryModel model);
// The receiver's model; copy it to change it (its lists are shared, not copied).
const QueryModel& model_of(PyObject* self);
// A sequence of str other than a str (TypeError naming the parameter).
std::vector<std::string> columns_arg(const py::Args& a, std::string_view name);
// The parsed "operator" argument; ValueError "Unknown operator: {}".
ConditionOperator operator_arg(const py::Args& a);
// The value of a condition: JSON text for @> and <@, a key list for ?| and ?&.
PgValue condition_value(PyObject* value, ConditionOperator op);
// (sql, params) of a model.
py::Ref build_pair(const QueryModel& m);

std::vector<py::MethodDef> where_methods();
std::vector<py::MethodDef> join_and_order_methods();
std::vector<py::MethodDef> aggregate_methods();
std::vector<py::MethodDef> window_methods();
std::vector<py::MethodDef> cte_methods();

}  // namespace vorka::pg
