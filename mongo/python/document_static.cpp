// mongo/python/document_static.cpp: Document's static reads (find_one, find, find_by_id, count),
// writes (update_one, delete_many, insert_many) and aggregate.
//
// At the call, in this order: argument types, collection name, client, conversion, screening;
// the first failure raises and nothing is sent. The driver call runs on the blocking pool.
#include "core/py/cls.hpp"
#include "core/py/convert.hpp"
#include "mongo/python/bson_to_py.hpp"
#include "mongo/python/document.hpp"
#include "mongo/python/frame.hpp"
#include "mongo/python/py_to_bson.hpp"
#include "mongo/query/safety.hpp"

#include <algorithm>

namespace vorka::mongo {

namespace {

// Copied when the program loads, for the signatures below. This relies on document_class being set
// from a constant, such as a string literal, since such values are in place before any run-time
// set-up starts.
const char* const cls = document_class;

// A filter argument: absent or None matches everything.
std::optional<py::Dict> filter_arg(const py::Args& a) { return a.extract_optional<py::Dict>("filter"); }

// No filter becomes the empty document, which matches everything, and takes the same path through
// the screening as a given one. Shared by find_one, find and count, whose filter may be left out.
std::string convert_filter(const std::optional<py::Dict>& filter) {
  std::string doc = filter ? py_dict_to_bson_document(filter->get()) : empty_document();
  check_filter_safety(doc);
  return doc;
}

// The fetched bytes move into the objects: a large result is never held twice.
py::Ref document_list(const std::string& collection, std::vector<std::string>& docs) {
  // The list starts with empty slots and PyList_SetItem takes over the reference it is given,
  // hence the release(). If making a Document throws halfway, the list is freed with its remaining
  // slots still empty, which Python allows.
  py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(docs.size())));
  for (std::size_t i = 0; i < docs.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), new_document(collection, std::move(docs[i])).release());
  // The strings were moved from above; clearing drops what is left of them before the list is
  // handed on.
  docs.clear();
  return list;
}

// The result is a plain dict, while find and find_by_id give Document objects. A caller who wants
// a record to save again needs one of those two.
const py::Signature find_one_sig{"find_one(collection_name, filter=None)",
                                 "Find a single document matching the filter\n\n"
                                 "Args:\n"
                                 "    collection_name: the collection.\n"
                                 "    filter: a query dict, or None for any document.\n\n"
                                 "Returns:\n"
                                 "    An awaitable of the document as a dict, or None.",
                                 cls};
const py::Signature find_sig{"find(collection_name, filter=None)",
                             "Find all documents matching the filter\n\n"
                             "Args:\n"
                             "    collection_name: the collection.\n"
                             "    filter: a query dict, or None for all documents.\n\n"
                             "Returns:\n"
                             "    An awaitable of a list of Documents.", cls};
const py::Signature find_by_id_sig{"find_by_id(collection_name, id)",
                                   "Find a document by its _id\n\n"
                                   "Args:\n"
                                   "    collection_name: the collection.\n"
                                   "    id: the _id, of any kind (an ObjectId, text, a number, a document ...). A\n"
                                   "        text of 24 hex digits finds the ObjectId of those digits first, then a\n"
                                   "        text _id of that spelling.\n\n"
                                   "Returns:\n"
                                   "    An awaitable of a Document, or None.", cls};
const py::Signature count_sig{"count(collection_name, filter=None)",
                              "Count documents matching the filter\n\n"
                              "Args:\n"
                              "    collection_name: the collection.\n"
                              "    filter: a query dict, or None for all documents.\n\n"
                              "Returns:\n"
                              "    An awaitable of an int.", cls};
const py::Signature update_one_sig{"update_one(collection_name, filter, update)",
                                   "Update documents matching the filter\n\n"
                                   "Args:\n"
                                   "    collection_name: the collection.\n"
                                   "    filter: a query dict.\n"
                                   "    update: an update dict ({\"$set\": ...}).\n\n"
                                   "Returns:\n"
                                   "    An awaitable of the number of documents modified.",
                                   cls};
const py::Signature delete_many_sig{"delete_many(collection_name, filter)",
                                    "Delete documents matching the filter\n\n"
                                    "Args:\n"
                                    "    collection_name: the collection.\n"
                                    "    filter: a query dict.\n\n"
                                    "Returns:\n"
                                    "    An awaitable of the number of documents deleted.", cls};
const py::Signature insert_many_sig{"insert_many(collection_name, documents)",
                                    "Insert multiple documents\n\n"
                                    "Args:\n"
                                    "    collection_name: the collection.\n"
                                    "    documents: a list of dicts.\n\n"
                                    "Returns:\n"
                                    "    An awaitable of the list of inserted ids.", cls};
const py::Signature aggregate_sig{"aggregate(collection_name, pipeline)",
                                  "Run an aggregation pipeline\n\n"
                                  "Args:\n"
                                  "    collection_name: the collection.\n"
                                  "    pipeline: a list of stage dicts.\n\n"
                                  "Returns:\n"
                                  "    An awaitable of a list of dicts.", cls};

// Follows the order shared by the methods here: arguments, collection name, client, conversion.
// Everything up to run_driver_job can raise at the call itself; a failure inside the job comes
// after the call has returned its awaitable.
PyObject* find_one_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = find_one_sig.parse(args, n, kw);
    auto name = a.extract<std::string>("collection_name");
    auto filter = filter_arg(a);
    std::string collection = validate_collection_name(name);
    ConnectionRef connection = mongo_client_get();
    std::string f = convert_filter(filter);
    // The return type is spelled out because the two returns below are different lambda types,
    // which could not be deduced to one. The captures are plain strings, as the job runs without
    // the interpreter lock.
    return run_driver_job(std::move(connection), [collection = std::move(collection), f = std::move(f)](
                                                     const ConnectionRef& c) -> bridge::Deliver {
      FindOptions options;
      // The server stops after one match, so `docs` holds one document or none. With several
      // matches and no sort given, which one comes back is the server's choice.
      options.limit = 1;
      auto docs = op_find(c, collection, f, options);
      if (docs.empty()) return [] { return py::none(); };
      // Only the bytes are kept here; the dict is built when the deliver step runs with the
      // interpreter lock.
      return [doc = std::move(docs.front())] { return BsonToPy{}.document(doc); };
    });
  });
}

PyObject* find_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = find_sig.parse(args, n, kw);
    auto name = a.extract<std::string>("collection_name");
    auto filter = filter_arg(a);
    std::string collection = validate_collection_name(name);
    ConnectionRef connection = mongo_client_get();
    std::string f = convert_filter(filter);
    return run_driver_job(std::move(connection), [collection = std::move(collection), f = std::move(f)](
                                                     const ConnectionRef& c) -> bridge::Deliver {
      // Default options set no limit, so the whole result is held in memory before any Document is
      // made.
      auto docs = op_find(c, collection, f, {});
      // Mutable because document_list moves the bytes out of `docs`: the step gives its list once,
      // and a second run would find nothing. `collection` is copied, since the job's own captures
      // are const.
      return [collection, docs = std::move(docs)]() mutable { return document_list(collection, docs); };
    });
  });
}

// A 24-hex text stands for the ObjectId of those digits and for itself: one find asks for
// both, and the ObjectId's document is taken before the text's.
std::string find_by_id_filter(const BsonValue& id, bool& either) {
  ObjectId oid;
  // The type is tested first, so only a text is read as hex. `either` tells the caller whether the
  // filter can match two documents, and `oid` is filled only when it is true.
  either = id.type == BsonType::string && object_id_from_hex(string_payload(id.payload), oid);
  if (!either) return id_equal_filter(id);
  BsonWriter w;
  // Builds {"_id": {"$in": [ObjectId, text]}}. For the text "0123456789abcdef01234567" the array
  // holds the ObjectId of those digits under key "0" and the text itself under "1". The inner
  // array is closed before the document around it.
  std::size_t at = w.open(BsonType::document, "_id");
  std::size_t in = w.open(BsonType::array, "$in");
  w.value("0", object_id_value(oid));
  w.value("1", id);
  w.close(in);
  w.close(at);
  return std::move(w).finish();
}

PyObject* find_by_id_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = find_by_id_sig.parse(args, n, kw);
    auto name = a.extract<std::string>("collection_name");
    std::string collection = validate_collection_name(name);
    ConnectionRef connection = mongo_client_get();
    bool either = false;
    // The id goes through the general value conversion, so a number or a dict works as well as an
    // ObjectId. `either` is set by this call and must be read after it.
    std::string f = find_by_id_filter(py_to_bson(a.get("id"), "id"), either);
    return run_driver_job(std::move(connection), [collection = std::move(collection), f = std::move(f),
                                                  either](const ConnectionRef& c) -> bridge::Deliver {
      FindOptions options;
      // An _id is unique in a collection, so the two spellings can match two documents at most. A
      // limit of 1 could return the text's document and hide the ObjectId's.
      options.limit = either ? 2 : 1;
      auto docs = op_find(c, collection, f, options);
      if (docs.empty()) return [] { return py::none(); };
      // The server does not return matches in the order of the $in array, so the ObjectId's
      // document is looked for by the type of its _id.
      auto pick = std::find_if(docs.begin(), docs.end(), [](const std::string& d) { return object_id_field(d); });
      // No ObjectId among the results means that the text's document, or the one found by an id of
      // another kind, is the answer. `docs` is not empty here, so begin() is valid.
      if (pick == docs.end()) pick = docs.begin();
      // The pick is moved out of `docs`, and the rest of the results go away with the job.
      return [collection, doc = std::move(*pick)] { return new_document(collection, doc); };
    });
  });
}

PyObject* count_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = count_sig.parse(args, n, kw);
    auto name = a.extract<std::string>("collection_name");
    auto filter = filter_arg(a);
    std::string collection = validate_collection_name(name);
    ConnectionRef connection = mongo_client_get();
    std::string f = convert_filter(filter);
    // Only the number leaves the job, so the deliver step holds nothing but an integer.
    return run_driver_job(std::move(connection),
                          [collection = std::move(collection), f = std::move(f)](const ConnectionRef& c) {
                            std::int64_t count = op_count(c, collection, f);
                            return bridge::Deliver([count] { return py::integer(count); });
                          });
  });
}

// Unlike the reads, the filter has no default: a caller must name what to update.
PyObject* update_one_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = update_one_sig.parse(args, n, kw);
    auto name = a.extract<std::string>("collection_name");
    auto filter = a.extract<py::Dict>("filter");
    auto update = a.extract<py::Dict>("update");
    std::string collection = validate_collection_name(name);
    ConnectionRef connection = mongo_client_get();
    // Both dicts are converted before the filter is screened, so an update that cannot be
    // converted is reported ahead of a refused filter.
    std::string f = py_dict_to_bson_document(filter.get());
    std::string u = py_dict_to_bson_document(update.get());
    check_filter_safety(f);
    // Always under "$set": an update dict cannot smuggle "$unset", "$rename" or others in.
    BsonWriter w;
    // The caller's dict becomes the value of "$set" as it stands: {"a": 1} is sent as {"$set":
    // {"a": 1}}.
    w.embed("$set", BsonType::document, u);
    return run_driver_job(std::move(connection), [collection = std::move(collection), f = std::move(f),
                                                  u = std::move(w).finish()](const ConnectionRef& c) {
      // This is the number of documents changed, not matched: one that already holds the new
      // values counts as 0.
      std::int64_t modified = op_update(c, collection, f, u, false, false).modified;
      return bridge::Deliver([modified] { return py::integer(modified); });
    });
  });
}

// The filter must be given, so leaving it out raises instead of deleting the collection's
// contents. An empty dict is still a filter and matches every document.
PyObject* delete_many_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = delete_many_sig.parse(args, n, kw);
    auto name = a.extract<std::string>("collection_name");
    auto filter = a.extract<py::Dict>("filter");
    std::string collection = validate_collection_name(name);
    ConnectionRef connection = mongo_client_get();
    std::string f = py_dict_to_bson_document(filter.get());
    check_filter_safety(f);
    return run_driver_job(std::move(connection),
                          [collection = std::move(collection), f = std::move(f)](const ConnectionRef& c) {
                            std::int64_t deleted = op_delete_many(c, collection, f);
                            return bridge::Deliver([deleted] { return py::integer(deleted); });
                          });
  });
}

// Converts the whole list and settles every _id before anything is sent, so one bad item means
// that no document is inserted. The ids returned are the ones gathered here, not ones read from
// the server's reply.
PyObject* insert_many_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = insert_many_sig.parse(args, n, kw);
    auto name = a.extract<std::string>("collection_name");
    auto list = a.extract<py::List>("documents");
    std::string collection = validate_collection_name(name);
    ConnectionRef connection = mongo_client_get();
    std::vector<std::string> docs;
    // Grows in step with `docs`: each round adds one entry to both, so ids[i] belongs to docs[i].
    std::vector<BsonValue> ids;  // every document's id, in document order
    Py_ssize_t count = PyList_Size(list.get());
    // The first size only sets the room reserved; the loop does not rely on it.
    docs.reserve(static_cast<std::size_t>(count));
    // A dict's own conversion code may shrink the list: read its size afresh each time.
    for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i) {
      py::Ref item = py::Ref::borrow(PyList_GetItem(list.get(), i));
      if (!py::is_dict(item.get())) throw Error(ErrorKind::value, "All items must be dicts");
      std::string doc = py_dict_to_bson_document(item.get());
      BsonElement e;
      // The driver's insert reply names no ids: give each document without one its id here.
      if (!find_field(doc, "_id", e)) {
        // Made here, on the client's side, as MongoDB allows. The same value goes into the bytes
        // and into `ids`, so the caller is told exactly the id that was stored.
        ObjectId id = ObjectId::generate();
        doc = with_id_first(doc, id);
        ids.push_back(object_id_value(id));
      } else {
        // The caller's own id is kept, whatever its type. It is copied out as its own string
        // before `doc` is moved into the list below.
        ids.push_back({e.type, std::string(e.payload)});
      }
      docs.push_back(std::move(doc));
    }
    return run_driver_job(std::move(connection), [collection = std::move(collection), docs = std::move(docs),
                                                  ids = std::move(ids)](const ConnectionRef& c) {
      // A failure throws from here, so the caller gets the error and no list of ids.
      op_insert_many(c, collection, docs);
      // `ids` is copied, not moved, because the captures of the job are const.
      return bridge::Deliver([ids] {
        BsonToPy convert;  // each id as a read gives it back
        py::Ref out = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(ids.size())));
        for (std::size_t i = 0; i < ids.size(); ++i)
          PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), convert.value(ids[i].type, ids[i].payload).release());
        return out;
      });
    });
  });
}

// Kept as two lists because screen_stage answers them with different error texts. A further
// operator that runs code belongs in the first, whose text names the key it found.
constexpr std::string_view code_running_stages[] = {"$function", "$accumulator"};
constexpr std::string_view where_operator[] = {"$where"};

// Server-side JavaScript anywhere in a stage, sub-pipelines included, is refused.
void screen_stage(std::string_view stage) {
  // The first list is tried first, so a stage holding both kinds is reported for its "$function"
  // or "$accumulator". {"$match": {"$where": "..."}} passes this test and is stopped by the next.
  if (auto key = find_operator_key(stage, code_running_stages))
    throw Error(ErrorKind::value, fill("Dangerous aggregation operator '{}' is not allowed", *key));
  if (find_operator_key(stage, where_operator))
    throw Error(ErrorKind::value, "Dangerous operator '$where' is not allowed in $match");
}

// Stages are converted and screened one by one, in pipeline order. A refused third stage stops the
// call although the first two passed, since the job is made only after the loop.
PyObject* aggregate_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = aggregate_sig.parse(args, n, kw);
    auto name = a.extract<std::string>("collection_name");
    auto list = a.extract<py::List>("pipeline");
    std::string collection = validate_collection_name(name);
    ConnectionRef connection = mongo_client_get();
    std::vector<std::string> stages;
    stages.reserve(static_cast<std::size_t>(PyList_Size(list.get())));
    // Converting a stage can run Python code that changes the list, so the size is read each round
    // and `item` holds a reference of its own.
    for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i) {
      py::Ref item = py::Ref::borrow(PyList_GetItem(list.get(), i));
      if (!py::is_dict(item.get())) throw Error(ErrorKind::value, "Each pipeline stage must be a dict");
      std::string stage = py_dict_to_bson_document(item.get());
      // Screening reads the converted bytes, the same ones that are sent, so a dict that changes
      // after its conversion makes no difference.
      screen_stage(stage);
      stages.push_back(std::move(stage));
    }
    return run_driver_job(std::move(connection), [collection = std::move(collection), stages = std::move(stages)](
                                                     const ConnectionRef& c) {
      auto docs = op_aggregate(c, collection, stages);
      // Results become plain dicts rather than Documents: a pipeline can reshape or group its
      // input, so a result need not be a stored document.
      return bridge::Deliver([docs = std::move(docs)] {
        BsonToPy convert;
        py::Ref out = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(docs.size())));
        for (std::size_t i = 0; i < docs.size(); ++i)
          PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), convert.document(docs[i]).release());
        return out;
      });
    });
  });
}

// Nothing here refers to this object by name: constructing it at load is its use. METH_STATIC is
// why the functions leave their first parameter unnamed, as no instance is passed.
const py::MethodBlock<PyDocument> statics{{
    .methods =
        {
            {"find_one", find_one_fn, &find_one_sig, METH_STATIC},
            {"find", find_fn, &find_sig, METH_STATIC},
            {"find_by_id", find_by_id_fn, &find_by_id_sig, METH_STATIC},
            {"count", count_fn, &count_sig, METH_STATIC},
            {"update_one", update_one_fn, &update_one_sig, METH_STATIC},
            {"delete_many", delete_many_fn, &delete_many_sig, METH_STATIC},
            {"insert_many", insert_many_fn, &insert_many_sig, METH_STATIC},
            {"aggregate", aggregate_fn, &aggregate_sig, METH_STATIC},
        },
}};

}  // namespace

}  // namespace vorka::mongo
