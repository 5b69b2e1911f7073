// hive/python/types.cpp: the classes ResultBatch, HiveConnection and PrestoConnection.
//
// All three are final and have no constructor: instances come from connect, presto and the
// execute awaitables. Everything here runs on the caller's thread with the interpreter lock.
#include "core/py/cls.hpp"
#include "core/py/convert.hpp"
#include "hive/python/classes.hpp"

namespace vorka::hive {

namespace {

// ---- ResultBatch ----

PyObject* batch_columns(PyObject* self, void*) {
  return py::entry([&] {
    auto b = py::borrow<ResultBatchValue>(self);
    // PyList_New leaves every slot NULL, so the list must be filled completely before Python sees
    // it. If making a string throws midway, the list is dropped, which is allowed with slots still
    // NULL.
    py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(b->data.columns.size())));
    // PyList_SetItem takes over the reference, hence release(); keeping it would drop each string
    // twice. The list is new on every access, so changing it in Python leaves the batch alone.
    for (std::size_t i = 0; i < b->data.columns.size(); ++i)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py::str(b->data.columns[i].first).release());
    return list;
  });
}

// Walks the same pairs as batch_columns but takes the second half, so both lists have equal length
// and order and can be zipped.
PyObject* batch_column_types(PyObject* self, void*) {
  return py::entry([&] {
    auto b = py::borrow<ResultBatchValue>(self);
    py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(b->data.columns.size())));
    for (std::size_t i = 0; i < b->data.columns.size(); ++i)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py::str(b->data.columns[i].second).release());
    return list;
  });
}

PyObject* batch_has_more(PyObject* self, void*) {
  return py::entry([&] { return py::boolean(py::borrow<ResultBatchValue>(self)->data.has_more); });
}

// Counts rows, not columns. Python also uses the length for truth when a class defines no bool
// slot, so a batch without rows tests false.
Py_ssize_t batch_len(PyObject* self) {
  return static_cast<Py_ssize_t>(py::unwrap<ResultBatchValue>(self).data.rows.rows());
}

PyObject* batch_repr(PyObject* self) {
  // Only the sizes are printed, which keeps the text short for a batch of any size.
  return py::entry([&] {
    auto b = py::borrow<ResultBatchValue>(self);
    return py::str(fill("ResultBatch(columns={}, rows={})", b->data.columns.size(), b->data.rows.rows()));
  });
}

// ---- HiveConnection ----

PyObject* hive_repr(PyObject* self) {
  return py::entry([&] {
    // The reference stays valid because self holds a share of the pool during the call.
    const auto& pool = *py::unwrap<HiveConnectionValue>(self).pool;
    std::size_t idle = pool.idle_count();  // each count under its own lock: not one snapshot
    std::uint64_t active = pool.active_count();
    return py::str(fill("HiveConnection(idle={}, active={})", idle, active));
  });
}

// ---- PrestoConnection ----

PyObject* presto_repr(PyObject*) {
  // Fixed text, so no host, user or password reaches a log through repr.
  return py::entry([&] { return py::str("PrestoConnection(...)"); });
}

}  // namespace

// The nullptr after each getter is the missing setter, which makes the attributes read-only. The
// slot casts hide the function types from the compiler: batch_repr must keep the shape of a
// reprfunc and batch_len that of a lenfunc.
const py::ClassSpec<ResultBatchValue> result_batch_spec{{
    .name = "ResultBatch",
    .doc = "Python wrapper for query result batch.",
    .getset = {{"columns", batch_columns, nullptr, "Get column names."},
               {"column_types", batch_column_types, nullptr, "Get column types."},
               {"has_more", batch_has_more, nullptr, "Whether there are more results to fetch."}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&batch_repr)},
              {Py_sq_length, reinterpret_cast<void*>(&batch_len)}},
}};

// Only repr is set here; execute and the two counts come from the MethodBlock for the same value
// type in methods.cpp.
const py::ClassSpec<HiveConnectionValue> hive_connection_spec{{
    .name = "HiveConnection",
    .doc = "Python wrapper for HiveServer2 connection.",
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&hive_repr)}},
}};

const py::ClassSpec<PrestoConnectionValue> presto_connection_spec{{
    .name = "PrestoConnection",
    .doc = "Python wrapper for Presto connection.",
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&presto_repr)}},
}};

}  // namespace vorka::hive
