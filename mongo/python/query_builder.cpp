// mongo/python/query_builder.cpp: the QueryBuilder class: building methods and terminals.
//
// Terminals prepare everything at the call, in one order (arguments, receiver, collection name,
// filter, options or update document, operator check, client), then run one driver operation
// on the blocking pool; the Python result is built on the caller's loop thread.
#include "core/bridge/bridge.hpp"
#include "core/py/cls.hpp"
#include "core/py/convert.hpp"
#include "mongo/connection.hpp"
#include "mongo/python/bson_to_py.hpp"
#include "mongo/python/classes.hpp"
#include "mongo/python/frame.hpp"
#include "mongo/python/py_to_bson.hpp"
#include "mongo/query/safety.hpp"

#include <cxxabi.h>
#include <limits>

namespace vorka::mongo {

namespace {

const char* const cls = "QueryBuilder";

// Puts a finished record into a new Python object. Each building method copies the borrowed
// record, changes the copy and ends here, so a builder the caller already holds keeps its own
// filters and options and can be the start of several different queries.
py::Ref wrap(QueryRecord r) { return py::new_object<PyQueryBuilder>(PyQueryBuilder{std::move(r)}); }

// ---- construction and building ----

PyObject* builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    static const py::Signature sig{"QueryBuilder(collection_name)", "", cls};
    auto a = sig.parse_tuple(args, kwargs);
    QueryRecord r;
    // The name is only stored at this point. prepare() validates it, so a bad name raises at the
    // first terminal call and not at construction.
    r.collection = a.extract<std::string>("collection_name");
    return py::make_instance<PyQueryBuilder>(type, PyQueryBuilder{std::move(r)});
  });
}

PyObject* get_collection(PyObject* self, void*) {
  return py::entry([&] { return py::str(py::borrow<PyQueryBuilder>(self)->record.collection); });
}

const py::Signature filter_sig{"filter($self, expr)",
                               "Add a filter expression. Returns a new QueryBuilder.\n\n"
                               "Args:\n"
                               "    expr: a QueryExpr.\n\n"
                               "Returns:\n"
                               "    A new QueryBuilder; this one is unchanged.", cls};
const py::Signature filter_raw_sig{"filter_raw($self, doc)",
                                   "Add a raw dict filter. Returns a new QueryBuilder.\n\n"
                                   "Args:\n"
                                   "    doc: a query dict.\n\n"
                                   "Returns:\n"
                                   "    A new QueryBuilder; this one is unchanged.",
                                   cls};
const py::Signature sort_sig{"sort($self, fields)",
                             "Set sort order. Returns a new QueryBuilder.\n\n"
                             "Args:\n"
                             "    fields: a list of (field, direction) tuples, direction 1 or -1.\n\n"
                             "Returns:\n"
                             "    A new QueryBuilder; this one is unchanged.", cls};
const py::Signature skip_sig{"skip($self, n)",
                             "Set skip count. Returns a new QueryBuilder.\n\n"
                             "Args:\n"
                             "    n: the documents skipped.\n\n"
                             "Returns:\n"
                             "    A new QueryBuilder; this one is unchanged.", cls};
const py::Signature limit_sig{"limit($self, n)",
                              "Set limit count. Returns a new QueryBuilder.\n\n"
                              "Args:\n"
                              "    n: the most documents returned.\n\n"
                              "Returns:\n"
                              "    A new QueryBuilder; this one is unchanged.", cls};
const py::Signature projection_sig{"projection($self, fields)", "Set projection fields. Returns a new QueryBuilder.",
                                   cls};

// Filters add up: filter(a).filter(b) leaves two entries in the record, in call order, which
// exprs_to_filter joins when a terminal runs. sort, skip, limit and projection replace their
// earlier value instead.
PyObject* filter_fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = filter_sig.parse(args, n, kw);
    auto b = py::borrow<PyQueryBuilder>(self);
    QueryExpr e;
    try {
      // Converted inside the try so that a failure is tied to the "expr" argument by rethrow_for.
      e = py_to_query_expr(a.get("expr"));
    } catch (abi::__forced_unwind&) {
      // glibc unwinds a cancelled or exiting thread with this exception, and the process aborts if
      // a handler swallows it. The clause has to stand before catch (...), which would otherwise
      // take it.
      throw;
    } catch (...) {
      py::Args::rethrow_for("expr");
    }
    QueryRecord r = b->record;
    r.filters.push_back(std::move(e));
    return wrap(std::move(r));
  });
}

PyObject* filter_raw_fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = filter_raw_sig.parse(args, n, kw);
    auto b = py::borrow<PyQueryBuilder>(self);
    auto doc = a.extract<py::Dict>("doc");
    QueryExpr e;
    e.kind = QueryExpr::Kind::raw;
    // The dict becomes BSON bytes during this call. Changing the dict afterwards does not alter
    // the query, and a value that cannot be converted raises here rather than at the terminal.
    e.document = py_dict_to_bson_document(doc.get());
    QueryRecord r = b->record;
    r.filters.push_back(std::move(e));
    return wrap(std::move(r));
  });
}

// Builds the whole list of pairs before copying the record, so a bad entry raises with no builder
// made. A vector of pairs keeps the caller's order, which decides which field sorts first:
// [("age", -1), ("name", 1)] stays age, then name. A second sort() call replaces the first, and an
// empty list stores an empty sort.
PyObject* sort_fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = sort_sig.parse(args, n, kw);
    auto b = py::borrow<PyQueryBuilder>(self);
    auto list = a.extract<py::List>("fields");
    std::vector<std::pair<std::string, std::int32_t>> pairs;
    // The size is read again on every turn, because extracting an item may run Python code that
    // changes the list.
    for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i) {
      // PyList_GetItem lends its reference. Holding our own keeps the tuple alive even if the list
      // drops it during the turn.
      py::Ref item = py::Ref::borrow(PyList_GetItem(list.get(), i));
      // A null item means PyList_GetItem has already set a Python error, which PythonError passes
      // on.
      if (!item) throw py::PythonError{};
      if (!PyTuple_Check(item.get()))
        throw Error(ErrorKind::value, "Sort fields must be list of (field, direction) tuples");
      if (PyTuple_Size(item.get()) != 2)
        throw Error(ErrorKind::value, "Each sort field must be a (field, direction) tuple");
      // A tuple cannot be resized and item keeps it alive, so its borrowed elements are used
      // directly once the size is known to be 2.
      auto field = py::extract<std::string>(PyTuple_GetItem(item.get(), 0));
      // BSON ends a key at its first NUL, so a name holding one would be cut short in the sort
      // document.
      check_field_name(field);
      auto direction = py::extract<std::int32_t>(PyTuple_GetItem(item.get(), 1));
      pairs.emplace_back(std::move(field), direction);
    }
    QueryRecord r = b->record;
    r.sort = std::move(pairs);
    return wrap(std::move(r));
  });
}

PyObject* skip_fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = skip_sig.parse(args, n, kw);
    auto b = py::borrow<PyQueryBuilder>(self);
    // The unsigned type has no negative values, so no range check follows as it does in limit(). A
    // skip of 0 still counts as set, which matters to refuse_window.
    auto value = a.extract<std::uint64_t>("n");
    QueryRecord r = b->record;
    r.skip = value;
    return wrap(std::move(r));
  });
}

PyObject* limit_fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = limit_sig.parse(args, n, kw);
    auto b = py::borrow<PyQueryBuilder>(self);
    auto value = a.extract<std::int64_t>("n");
    // The type is signed, so the sign is checked by hand. Zero passes and is stored as a limit
    // that is set, distinct from no limit.
    if (value < 0) throw Error(ErrorKind::value, "limit cannot be negative");
    QueryRecord r = b->record;
    r.limit = value;
    return wrap(std::move(r));
  });
}

PyObject* projection_fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = projection_sig.parse(args, n, kw);
    auto b = py::borrow<PyQueryBuilder>(self);
    auto names = a.extract<std::vector<std::string>>("fields");
    // Each name is checked before the record is copied, so one bad name among several leaves no
    // builder with a partial projection.
    for (const auto& name : names) check_field_name(name);
    QueryRecord r = b->record;
    r.projection = std::move(names);
    return wrap(std::move(r));
  });
}

PyObject* builder_repr(PyObject* self) {
  return py::entry([&] {
    auto b = py::borrow<PyQueryBuilder>(self);
    // Shows the number of filters, not their contents, and leaves out sort and projection. Two
    // filters and limit(5) on "users" print as QueryBuilder(collection='users', filters=2,
    // skip=None, limit=Some(5)).
    const QueryRecord& r = b->record;
    auto opt = [](const auto& v) { return v ? fill("Some({})", *v) : std::string("None"); };
    return py::str(fill("QueryBuilder(collection='{}', filters={}, skip={}, limit={})", r.collection,
                        r.filters.size(), opt(r.skip), opt(r.limit)));
  });
}

// ---- terminals ----

struct Prepared {
  std::string collection;
  // The joined filter as BSON bytes. It holds no Python object, so the pool thread can read it
  // without the interpreter lock.
  std::string filter;
  // Filled by prepare() and moved out by run_blocking before the job starts. Operations must use
  // the connection passed to them, not this member.
  ConnectionRef connection;
};

// Steps shared by every terminal: name, filter, (the caller's own step), operator check, client.
template <class Between>
Prepared prepare(const QueryRecord& r, Between&& between) {
  Prepared p;
  // The order of these steps decides which error the caller sees when several things are wrong: a
  // bad collection name hides a bad filter, for example.
  p.collection = validate_collection_name(r.collection);
  p.filter = exprs_to_filter(r.filters);
  // Runs the caller's own conversion (find options or update document) after the filter is built
  // and before its operators are checked, so an unconvertible update value is reported ahead of a
  // refused operator.
  between();
  check_filter_safety(p.filter);
  // Fetched last, so a call that fails any step above never asks for the client.
  p.connection = mongo_client_get();
  return p;
}

// The driver call, as every operation's (run_driver_job): op(connection, p) on the blocking pool.
template <class Op>
py::Ref run_blocking(Prepared p, Op op) {
  // Taken out in its own statement because the next call also moves p into the lambda. C++ leaves
  // the order of argument evaluation open, so moving p.connection there could read a p that is
  // already emptied.
  ConnectionRef connection = std::move(p.connection);
  return run_driver_job(std::move(connection),
                        [p = std::move(p), op = std::move(op)](const ConnectionRef& c) { return op(c, p); });
}

// Called on the pool thread, where no Python object may be made. It returns a closure holding the
// plain number, and the Python int is created when that closure runs on the loop thread.
bridge::Deliver deliver_int(std::int64_t n) {
  return [n] { return py::integer(n); };
}

const py::Signature to_list_sig{"to_list($self)", "Execute the query and return all matching documents", cls};
const py::Signature count_sig{"count($self)", "Count matching documents", cls};
const py::Signature first_sig{"first($self)", "Execute the query and return the first matching document", cls};
const py::Signature exists_sig{"exists($self)", "Check if any documents match the query", cls};
const py::Signature delete_sig{"delete($self)", "Delete all matching documents", cls};
// The default written in this text and the fallback given to extract_or in update_terminal are
// separate, so a change to one needs the same change to the other.
const py::Signature update_sig{"update($self, update_doc, upsert=False)",
                               "Update all matching documents\n\n"
                               "Args:\n"
                               "    update_doc: an update dict ({\"$set\": ...}).\n"
                               "    upsert: insert a document when none matches.\n\n"
                               "Returns:\n"
                               "    An awaitable of the number of documents modified.", cls};
const py::Signature upsert_sig{"upsert($self, update_doc)",
                               "Upsert: Update matching documents or insert if none match\n\n"
                               "Args:\n"
                               "    update_doc: an update dict ({\"$set\": ...}).\n\n"
                               "Returns:\n"
                               "    An awaitable of the number of documents modified.",
                               cls};

// Shared body of to_list() and first(). Everything that reads the builder happens before
// run_blocking, and the job owns its copies, so the builder may be released while the query is
// still running.
PyObject* find_terminal(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw, bool first) {
  return py::entry([&] {
    (first ? first_sig : to_list_sig).parse(args, n, kw);
    auto b = py::borrow<PyQueryBuilder>(self);
    FindOptions options;
    Prepared p = prepare(b->record, [&] {
      options = build_find_options(b->record);
      // Set after build_find_options so that it overrides the builder's own limit:
      // limit(50).first() asks for one document. The other options stay as built.
      if (first) options.limit = 1;
    });
    return run_blocking(std::move(p), [options = std::move(options), first](
                                          const ConnectionRef& c, const Prepared& p) -> bridge::Deliver {
      auto docs = op_find(c, p.collection, p.filter, options);
      if (first) {
        // No match gives None, not an exception.
        if (docs.empty()) return [] { return py::none(); };
        // Moves the document's bytes into the closure; decoding waits until it runs on the loop
        // thread.
        return [doc = std::move(docs.front())] { return BsonToPy{}.document(doc); };
      }
      return [docs = std::move(docs)] {
        BsonToPy convert;
        py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(docs.size())));
        // PyList_New leaves its slots null and PyList_SetItem takes over the reference, hence
        // release(). If a conversion throws partway, the list is freed with null slots remaining,
        // which CPython allows.
        for (std::size_t i = 0; i < docs.size(); ++i)
          PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), convert.document(docs[i]).release());
        return list;
      };
    });
  });
}

PyObject* to_list_fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return find_terminal(self, args, n, kw, false);
}
PyObject* first_fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return find_terminal(self, args, n, kw, true);
}

PyObject* count_fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    count_sig.parse(args, n, kw);
    auto b = py::borrow<PyQueryBuilder>(self);
    FindOptions window;
    // The limit and skip travel with the filter, so the count covers the builder's window rather
    // than every match.
    Prepared p = prepare(b->record, [&] { window = build_find_options(b->record); });
    return run_blocking(std::move(p), [window = std::move(window)](const ConnectionRef& c, const Prepared& p) {
      return deliver_int(op_count(c, p.collection, p.filter, window));
    });
  });
}

PyObject* exists_fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    exists_sig.parse(args, n, kw);
    auto b = py::borrow<PyQueryBuilder>(self);
    FindOptions window;
    // Uses the same window as count(), so the answer concerns the documents left after skip, not
    // the filter alone.
    Prepared p = prepare(b->record, [&] { window = build_find_options(b->record); });
    return run_blocking(std::move(p), [window = std::move(window)](const ConnectionRef& c,
                                                                   const Prepared& p) -> bridge::Deliver {
      bool found = op_exists(c, p.collection, p.filter, window);
      return [found] { return py::boolean(found); };
    });
  });
}

// delete() and update() act on every match: a limit or skip there would be ignored, so it is
// refused rather than deleting or updating more than asked. count() and exists() apply them.
void refuse_window(const QueryRecord& r) {
  // Tests whether a value is set, not what it is, so limit(0) and skip(0) are refused as well. A
  // sort or projection raises nothing and is not passed to the delete or update.
  if (r.limit || r.skip) throw Error(ErrorKind::value, "limit and skip apply to to_list, first, count and exists only");
}

PyObject* delete_fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    delete_sig.parse(args, n, kw);
    auto b = py::borrow<PyQueryBuilder>(self);
    // Comes before prepare(), so a limited builder is refused before its name and filters are
    // looked at.
    refuse_window(b->record);
    // The step between is empty because a delete needs nothing beyond the filter.
    Prepared p = prepare(b->record, [] {});
    return run_blocking(std::move(p), [](const ConnectionRef& c, const Prepared& p) {
      return deliver_int(op_delete_many(c, p.collection, p.filter));
    });
  });
}

// Shared body of update() and upsert(), which differ in signature and in result: update() delivers
// the modified count as an int, while upsert() delivers a dict with matched_count, modified_count
// and upserted_id.
PyObject* update_terminal(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw, bool is_upsert) {
  return py::entry([&] {
    auto a = (is_upsert ? upsert_sig : update_sig).parse(args, n, kw);
    auto b = py::borrow<PyQueryBuilder>(self);
    refuse_window(b->record);
    auto doc = a.extract<py::Dict>("update_doc");
    // upsert_sig has no "upsert" parameter, so the argument is read only for update().
    bool upsert = is_upsert ? true : a.extract_or<bool>("upsert", false);
    std::string update;
    // Encoding happens here, under the interpreter lock. The job then carries only bytes and never
    // touches the caller's dict.
    Prepared p = prepare(b->record, [&] { update = py_dict_to_bson_document(doc.get()); });
    return run_blocking(std::move(p), [update = std::move(update), upsert, is_upsert](
                                          const ConnectionRef& c, const Prepared& p) -> bridge::Deliver {
      UpdateResult r = op_update(c, p.collection, p.filter, update, upsert, !is_upsert);
      // This holds for update(upsert=True) too: the matched count and the new id are dropped, so a
      // caller who needs them has to use upsert().
      if (!is_upsert) return deliver_int(r.modified);
      return [r] {
        py::Ref d = py::Ref::check(PyDict_New());
        py::Ref matched = py::unsigned_integer(static_cast<std::uint64_t>(r.matched));
        py::Ref modified = py::unsigned_integer(static_cast<std::uint64_t>(r.modified));
        // The id crosses threads as a BSON type and raw bytes and is decoded here. It is None when
        // the result carries no upserted id.
        py::Ref id = r.upserted_id ? BsonToPy{}.value(r.upserted_id->type, r.upserted_id->payload) : py::none();
        // PyDict_SetItemString takes its own reference, so the Refs above still release theirs. A
        // negative result means a Python error is already set.
        if (PyDict_SetItemString(d.get(), "matched_count", matched.get()) < 0 ||
            PyDict_SetItemString(d.get(), "modified_count", modified.get()) < 0 ||
            PyDict_SetItemString(d.get(), "upserted_id", id.get()) < 0)
          throw py::PythonError{};
        return d;
      };
    });
  });
}

PyObject* update_fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return update_terminal(self, args, n, kw, false);
}
PyObject* upsert_fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return update_terminal(self, args, n, kw, true);
}

// Each row pairs a method with the signature its function parses with. Signatures are held by
// address, so they must stay at namespace scope; when a method is added, the row and the parse
// call have to name the same one.
const py::ClassSpec<PyQueryBuilder> query_builder_spec{{
    .name = "QueryBuilder",
    .doc = "QueryBuilder(collection_name)\n--\n\nPython wrapper for native QueryBuilder\n\n"
           "Args:\n"
           "    collection_name: the collection queried.",
    .new_ = builder_new,
    .methods =
        {
            {"filter", filter_fn, &filter_sig},
            {"filter_raw", filter_raw_fn, &filter_raw_sig},
            {"sort", sort_fn, &sort_sig},
            {"skip", skip_fn, &skip_sig},
            {"limit", limit_fn, &limit_sig},
            {"projection", projection_fn, &projection_sig},
            {"to_list", to_list_fn, &to_list_sig},
            {"count", count_fn, &count_sig},
            {"first", first_fn, &first_sig},
            {"exists", exists_fn, &exists_sig},
            {"delete", delete_fn, &delete_sig},
            {"update", update_fn, &update_sig},
            {"upsert", upsert_fn, &upsert_sig},
        },
    .getset = {{"collection", get_collection, nullptr, "Get the collection name"}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(builder_repr)}},
}};

}  // namespace

PyTypeObject* query_builder_type() { return py::type_object<PyQueryBuilder>(); }

}  // namespace vorka::mongo
