// mongo/python/module.cpp: init_zardin_module and the connection functions (init, is_connected,
// close, reset, available_features).
//
// Threads: init and close run on the bridge's blocking pool (the driver parses, resolves SRV
// names and builds its pool there); reset and is_connected only touch the slot's lock.
#include "core/bridge/bridge.hpp"
#include "core/py/module.hpp"
#include "mongo/connection.hpp"
#include "mongo/driver_memory.hpp"
#include "mongo/python/classes.hpp"
#include "mongo/python/object_id_class.hpp"

namespace vorka {

namespace {

using namespace mongo;

// Namespace-scope objects, because the FunctionDef table near the end of this namespace stores
// their addresses.
const py::Signature init_sig{"init(connection_string)",
                             "Initialize MongoDB connection\n\n"
                             "Args:\n"
                             "    connection_string: a mongodb:// URI.\n\n"
                             "Returns:\n"
                             "    An awaitable of None."};
const py::Signature is_connected_sig{"is_connected()", "Get connection status"};
const py::Signature close_sig{"close()", "Close the MongoDB connection"};
const py::Signature reset_sig{"reset()", "Reset the connection (synchronous, for testing)"};
const py::Signature features_sig{"available_features()", "Available features in this build"};

// The URI is copied into a std::string while the arguments are still at hand, then moved into the
// job, so the job holds no Python object. The caller gets the awaitable back at once; a bad
// argument fails here, before any job is queued.
PyObject* init_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = init_sig.parse(args, n, kw);
    auto connection_string = a.extract<std::string>("connection_string");
    return bridge::spawn_blocking([cs = std::move(connection_string)](const std::atomic<bool>&) -> bridge::Deliver {
      MayBlockHere mark;
      init_connection(cs);
      // The job body makes no Python object itself: it hands back a callable, and None is made
      // only when that is called.
      return [] { return py::none(); };
    });
  });
}

PyObject* is_connected_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    // The parsed result is dropped: the call is there for its argument check, as the signature
    // takes none.
    is_connected_sig.parse(args, n, kw);
    return py::boolean(is_connected());
  });
}

PyObject* close_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    close_sig.parse(args, n, kw);
    // The flag parameter is unnamed here and in init, so neither job reads it: once begun, the
    // close runs through to its end.
    return bridge::spawn_blocking([](const std::atomic<bool>&) -> bridge::Deliver {
      MayBlockHere mark;
      close_connection();
      return [] { return py::none(); };
    });
  });
}

// Unlike init and close this finishes on the calling thread and returns plain None, so the result
// must not be awaited.
PyObject* reset_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    reset_sig.parse(args, n, kw);
    reset_connection();
    return py::none();
  });
}

PyObject* features_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    features_sig.parse(args, n, kw);
    py::Ref list = py::Ref::check(PyList_New(0));
    py::Ref item = py::str("mongodb");
    // PyList_Append takes its own reference, so item still releases the one it holds. On failure
    // it has already set the Python exception.
    if (PyList_Append(list.get(), item.get()) < 0) throw py::PythonError{};
    return list;
  });
}

const py::FunctionDef init_def{"init", init_fn, &init_sig};
const py::FunctionDef is_connected_def{"is_connected", is_connected_fn, &is_connected_sig};
const py::FunctionDef close_def{"close", close_fn, &close_sig};
const py::FunctionDef reset_def{"reset", reset_fn, &reset_sig};
const py::FunctionDef features_def{"available_features", features_fn, &features_sig};

}  // namespace

int init_zardin_module(PyObject* module) {
  return py::entry_status([&] {
    // Comes before any name is added, so it is done before Python code can reach init through this
    // module and start the driver.
    install_driver_memory();
    for (const auto* def : {&init_def, &is_connected_def, &close_def, &reset_def, &features_def})
      py::module_add(module, def->name, py::function(module, *def));
    py::module_add(module, "Document", document_type());
    py::module_add(module, "QueryExpr", query_expr_type());
    py::module_add(module, "QueryBuilder", query_builder_type());
    py::module_add(module, "LinkType", link_type_class());
    py::module_add(module, "LinkField", link_field_class());
    py::module_add(module, "fetch_links_batched", py::function(module, fetch_links_batched_def));
    py::module_add(module, "extract_object_id", py::function(module, extract_object_id_def));
    py::module_add(module, "StateTracker", state_tracker_class());
    py::module_add(module, "execute_aggregation", py::function(module, execute_aggregation_def));
    // The call also builds the class, so it exists from import on; until then is_object_id_object
    // answers false for every object. Later calls return the same pointer without adding a
    // reference.
    py::module_add(module, "ObjectId", object_id_class());
    py::module_add(module, "__doc__", py::str("High-performance MongoDB ORM with a native back end"));
  });
}

}  // namespace vorka
