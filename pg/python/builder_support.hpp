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

// A new builder with the receiver's table text, the given model and the receiver's objects, or
// the given ones (new reference).
PyObject* derive(PyObject* self, QueryModel model);
PyObject* derive(PyObject* self, QueryModel model, std::vector<py::Ref> objects);
// The receiver's model; copy it to change it (its lists are shared, not copied).
const QueryModel& model_of(PyObject* self);
const std::vector<py::Ref>& objects_of(PyObject* self);
// A value given to a method: checked by the binder's rule at the call (its TypeError then), kept
// in `objects` as a copy of its containers (lists, tuples, sets, dicts, bytearrays, memoryviews,
// nested) with every other object as given, and a Held index into them for the model.
PgValue held_value(PyObject* value, std::vector<py::Ref>& objects);
// The arguments another builder's model rendered, made to index `objects`: its objects are
// appended there.
void adopt_args(std::vector<PgValue>& args, const std::vector<py::Ref>& from, std::vector<py::Ref>& objects);
// A sequence of str other than a str (TypeError naming the parameter).
std::vector<std::string> columns_arg(const py::Args& a, std::string_view name);
// The parsed "operator" argument; ValueError "Unknown operator: {}".
ConditionOperator operator_arg(const py::Args& a);
// The value of a condition: JSON text for @> and <@, a key list for ?| and ?&, otherwise the
// value held (held_value).
PgValue condition_value(PyObject* value, ConditionOperator op, std::vector<py::Ref>& objects);
// (sql, params) of a model; a held value is a fresh copy of its containers, made per call.
py::Ref build_pair(const QueryModel& m, const std::vector<py::Ref>& objects);

std::vector<py::MethodDef> where_methods();
std::vector<py::MethodDef> join_and_order_methods();
std::vector<py::MethodDef> aggregate_methods();
std::vector<py::MethodDef> window_methods();
std::vector<py::MethodDef> cte_methods();

}  // namespace vorka::pg
