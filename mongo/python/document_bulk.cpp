// mongo/python/document_bulk.cpp: Document.bulk_write.
//
// Every operation is parsed, converted and screened at the call, in list order; a list that
// does not parse whole sends nothing. The writes then run one at a time on one pooled client.
#include "core/py/cls.hpp"
#include "core/py/convert.hpp"
#include "mongo/python/bson_to_py.hpp"
#include "mongo/python/document.hpp"
#include "mongo/python/frame.hpp"
#include "mongo/python/py_to_bson.hpp"
#include "mongo/query/safety.hpp"

namespace vorka::mongo {

namespace {

const py::Signature bulk_write_sig{
    "bulk_write(collection_name, operations, ordered=True)",
    "Execute bulk write operations\n\n"
    "Each operation is a dict with an \"op\" key specifying the operation type.\n"
    "This implementation executes operations sequentially (not batched).\n"
    "For true bulk write semantics with single round-trip, use MongoDB native drivers.\n\n"
    "ordered=true (default): stop on first error\n"
    "ordered=false: continue on error, collect all errors in write_errors\n\n"
    "Args:\n"
    "    collection_name: the collection.\n"
    "    operations: a list of operation dicts, each with its \"op\".\n"
    "    ordered: stop at the first failed operation.",
    document_class};

using Kind = BulkOperation::Kind;

// A row tells parse_operation which keys to read for one kind. A key its row does not name, such
// as "filter" in an insert_one, is not looked at and raises nothing.
struct KindInfo {
  std::string_view name;
  Kind kind;
  const char* second;  // the document key read after "filter", or nullptr
  bool has_filter;
  bool has_upsert;
};

// Names are matched exactly, case included, so "Insert_One" ends as an unknown operation type.
constexpr KindInfo kinds[] = {
    {"insert_one", Kind::insert_one, "document", false, false},
    {"update_one", Kind::update_one, "update", true, true},
    {"update_many", Kind::update_many, "update", true, true},
    {"replace_one", Kind::replace_one, "replacement", true, true},
    {"delete_one", Kind::delete_one, nullptr, true, false},
    {"delete_many", Kind::delete_many, nullptr, true, false},
};

// The dict lends its value without a reference, so `held` keeps it alive while the conversion
// runs, which may call Python code that changes the dict. A missing key raises, for example
// "update_one requires 'update'".
std::string document_entry(PyObject* op, std::string_view kind, const char* key) {
  PyObject* value = PyDict_GetItemString(op, key);
  if (!value) throw Error(ErrorKind::value, fill("{} requires '{}'", kind, key));
  py::Ref held = py::Ref::borrow(value);
  auto dict = py::extract<py::Dict>(held.get());
  return py_dict_to_bson_document(dict.get());
}

// Finds the dict's row in `kinds` and follows it: the filter is converted and screened first, then
// the second document, then upsert. The first failure throws, which ends bulk_write before its job
// is made.
BulkOperation parse_operation(PyObject* item) {
  if (!py::is_dict(item)) throw Error(ErrorKind::value, "Each operation must be a dict");
  PyObject* op_value = PyDict_GetItemString(item, "op");
  if (!op_value) throw Error(ErrorKind::value, "Operation must have 'op' key");
  py::Ref held = py::Ref::borrow(op_value);
  auto name = py::extract<std::string>(held.get());
  const KindInfo* info = nullptr;
  for (const auto& k : kinds)
    if (k.name == name) info = &k;
  if (!info) throw Error(ErrorKind::value, fill("Unknown operation type: {}", name));

  // Filter and document stay empty and upsert stays false unless the row asks for them: a
  // delete_one carries no document, an insert_one no filter.
  BulkOperation op{info->kind, {}, {}, false};
  if (info->has_filter) {
    op.filter = document_entry(item, info->name, "filter");
    check_filter_safety(op.filter);
  }
  if (info->second) op.document = document_entry(item, info->name, info->second);
  if (info->has_upsert) {
    if (PyObject* upsert = PyDict_GetItemString(item, "upsert")) {
      // Compared by identity with True and False, so 1, 0 and None are refused rather than read as
      // truth values. An absent key leaves upsert false.
      if (upsert != Py_True && upsert != Py_False) throw Error(ErrorKind::value, "'upsert' must be a boolean");
      op.upsert = upsert == Py_True;
    }
  }
  return op;
}

// PyDict_SetItemString takes its own reference, so the one passed by value here is dropped on
// return, on failure too.
void set_item(PyObject* dict, const char* key, py::Ref value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) throw py::PythonError{};
}

// Builds the dict the caller awaits. It makes Python objects, so it is called from the deliver
// step and not from the job that fills the tally.
py::Ref summary(const BulkTally& t) {
  py::Ref d = py::Ref::check(PyDict_New());
  set_item(d.get(), "inserted_count", py::unsigned_integer(t.inserted));
  set_item(d.get(), "matched_count", py::unsigned_integer(t.matched));
  set_item(d.get(), "modified_count", py::unsigned_integer(t.modified));
  set_item(d.get(), "deleted_count", py::unsigned_integer(t.deleted));
  set_item(d.get(), "upserted_count", py::unsigned_integer(t.upserted));
  py::Ref ids = py::Ref::check(PyDict_New());
  BsonToPy convert;  // each id as a read gives it back
  for (const auto& [index, id] : t.upserted_ids) {
    py::Ref k = py::unsigned_integer(index), v = convert.value(id.type, id.payload);
    if (PyDict_SetItem(ids.get(), k.get(), v.get()) < 0) throw py::PythonError{};
  }
  set_item(d.get(), "upserted_ids", std::move(ids));
  py::Ref errors = py::Ref::check(PyList_New(0));
  for (const auto& e : t.errors) {
    py::Ref record = py::Ref::check(PyDict_New());
    set_item(record.get(), "index", py::unsigned_integer(e.index));
    // An error without a code still gets the key, holding None, so callers can read "code" without
    // testing for it.
    set_item(record.get(), "code", e.code ? py::integer(*e.code) : py::none());
    set_item(record.get(), "message", py::str(e.message));
    if (PyList_Append(errors.get(), record.get()) < 0) throw py::PythonError{};
  }
  set_item(d.get(), "write_errors", std::move(errors));
  return d;
}

PyObject* bulk_write_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = bulk_write_sig.parse(args, n, kw);
    auto name = a.extract<std::string>("collection_name");
    auto list = a.extract<py::List>("operations");
    bool ordered = a.extract_or<bool>("ordered", true);
    std::string collection = validate_collection_name(name);
    ConnectionRef connection = mongo_client_get();
    std::vector<BulkOperation> ops;
    ops.reserve(static_cast<std::size_t>(PyList_Size(list.get())));
    // The size is read afresh each round, because converting an item can run Python code that
    // shortens the list. `item` holds its own reference for the same reason.
    for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i) {
      py::Ref item = py::Ref::borrow(PyList_GetItem(list.get(), i));
      ops.push_back(parse_operation(item.get()));
    }
    // The job captures converted C++ values only: it runs without the interpreter lock and must
    // not touch the caller's list or dicts.
    return run_driver_job(std::move(connection), [collection = std::move(collection), ops = std::move(ops),
                                                  ordered](const ConnectionRef& c) {
      BulkTally tally = op_bulk(c, collection, ops, ordered);
      return bridge::Deliver([tally = std::move(tally)] { return summary(tally); });
    });
  });
}

const py::MethodBlock<PyDocument> bulk{{
    .methods = {{"bulk_write", bulk_write_fn, &bulk_write_sig, METH_STATIC}},
}};

}  // namespace

}  // namespace vorka::mongo
