// mongo/python/link.cpp: LinkType, LinkField, fetch_links_batched and extract_object_id.
//
// fetch_links_batched works on BSON copies of the caller's dicts. Each pass collects the
// references of every document (whatever its own "_id", or none), sends one
// {"_id": {"$in": [...]}} query per target collection (ids ascending, each once), and writes
// the documents found over the references, each into the input it came from and each looked up
// in its own target collection's results. Ids a query of a collection already returned are not
// asked of it again; a pass with nothing to ask for ends the passes.
#include "core/py/cls.hpp"
#include "core/py/convert.hpp"
#include "core/py/module.hpp"
#include "mongo/bson/fields.hpp"
#include "mongo/bson/writer.hpp"
#include "mongo/link.hpp"
#include "mongo/python/bson_to_py.hpp"
#include "mongo/python/classes.hpp"
#include "mongo/python/frame.hpp"
#include "mongo/python/object_id_class.hpp"
#include "mongo/python/py_to_bson.hpp"
#include "mongo/query/ordered_doc.hpp"

#include <algorithm>
#include <cxxabi.h>
#include <map>
#include <unordered_set>

namespace vorka::mongo {

namespace {

// ---- LinkType ----

struct PyLinkType {
  std::uint8_t kind = 0;  // 0 Link, 1 BackLink
};

// Any number but 0 reads as "BackLink". These names are also the attribute names that
// link_type_type sets on the class.
const char* kind_name(std::uint8_t kind) { return kind == 0 ? "Link" : "BackLink"; }

PyObject* link_type_repr(PyObject* self) {
  return py::entry([&] { return py::str(fill("LinkType.{}", kind_name(py::unwrap<PyLinkType>(self).kind))); });
}

PyObject* link_type_int(PyObject* self) {
  return py::entry([&] { return py::integer(py::unwrap<PyLinkType>(self).kind); });
}

// Equality works between two LinkType objects and between one and anything usable as an index:
// LinkType.BackLink == 1 is true. Ordering is left to Python, which raises TypeError for `<` and
// the like.
PyObject* link_type_compare(PyObject* self, PyObject* other, int op) {
  return py::entry([&]() -> py::Ref {
    long long mine = py::unwrap<PyLinkType>(self).kind;
    long long theirs;
    if (py::is_instance<PyLinkType>(other)) {
      theirs = py::unwrap<PyLinkType>(other).kind;
    } else {
      // A value without __index__, such as "Link" or 1.0, is not an error here: the exception is
      // cleared and NotImplemented lets Python try the other side, ending in "not equal".
      PyObject* index = PyNumber_Index(other);
      if (!index) {
        PyErr_Clear();
        return py::Ref::borrow(Py_NotImplemented);
      }
      py::Ref held = py::Ref::steal(index);
      int overflow = 0;
      theirs = PyLong_AsLongLongAndOverflow(index, &overflow);
      // -1 is both a proper result and the mark of a failure, so only a pending exception tells
      // them apart.
      if (theirs == -1 && PyErr_Occurred()) throw py::PythonError{};
      // A number such as 2**70 does not fit a long long. It becomes -1, which differs from 0 and
      // 1, so the comparison says "not equal" instead of raising.
      if (overflow) theirs = -1;  // no kind has such a number
    }
    if (op == Py_EQ) return py::boolean(mine == theirs);
    if (op == Py_NE) return py::boolean(mine != theirs);
    return py::Ref::borrow(Py_NotImplemented);
  });
}

// Instances equal plain ints, so a hash would have to agree with the hash of those ints. They are
// unhashable instead and cannot be dict keys or set members.
const py::ClassSpec<PyLinkType> link_type_spec{{
    .name = "LinkType",
    .doc = "Python wrapper for the native link kind enumeration",
    .slots =
        {
            {Py_tp_repr, reinterpret_cast<void*>(link_type_repr)},
            {Py_tp_richcompare, reinterpret_cast<void*>(link_type_compare)},
            {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
            {Py_nb_int, reinterpret_cast<void*>(link_type_int)},
        },
}};

// Gives the class with its Link and BackLink attributes in place. Code that hands the class out
// must come through here, as the bare type_object call does not set them.
PyTypeObject* link_type_type() {
  static bool members_set = false;
  PyTypeObject* t = py::type_object<PyLinkType>();
  if (!members_set) {
    for (std::uint8_t kind : {std::uint8_t{0}, std::uint8_t{1}}) {
      py::Ref member = py::new_object<PyLinkType>(PyLinkType{kind});
      if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(t), kind_name(kind), member.get()) < 0)
        throw py::PythonError{};
    }
    // Set only after both attributes are stored: if one fails, the exception leaves the flag false
    // and the next call tries again.
    members_set = true;
  }
  return t;
}

// ---- LinkField ----

struct PyLinkField {
  std::string field_name;
  std::string target_collection;
  // Same numbers as PyLinkType::kind. Only 0 can be followed; fetch_fn refuses the others.
  std::uint8_t kind = 0;
  // Decides how collect reads the field: as an array whose elements are links, or as one link.
  bool is_list = false;
};

const char* const field_cls = "LinkField";

// Takes each part from the caller, so pairs the three factory methods do not make are possible,
// such as a back link with is_list false.
PyObject* link_field_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    static const py::Signature sig{"LinkField(field_name, link_type, target_collection, is_list=False)", "",
                                   field_cls};
    auto a = sig.parse_tuple(args, kwargs);
    PyLinkField f;
    f.field_name = a.extract<std::string>("field_name");
    // Only the number is copied out; the LinkField keeps no reference to the LinkType object.
    f.kind = a.extract<PyLinkType*>("link_type")->kind;
    f.target_collection = a.extract<std::string>("target_collection");
    f.is_list = a.extract_or<bool>("is_list", false);
    return py::make_instance<PyLinkField>(type, std::move(f));
  });
}

const py::Signature link_sig{"link(field_name, target_collection)",
                             "Create a single forward link field.\n\n"
                             "Args:\n"
                             "    field_name: the field holding the link.\n"
                             "    target_collection: the linked collection.\n\n"
                             "Returns:\n"
                             "    A new LinkField.", field_cls};
const py::Signature link_list_sig{"link_list(field_name, target_collection)",
                                  "Create a list forward link field.\n\n"
                                  "Args:\n"
                                  "    field_name: the field holding the links.\n"
                                  "    target_collection: the linked collection.\n\n"
                                  "Returns:\n"
                                  "    A new LinkField.",
                                  field_cls};
const py::Signature back_link_sig{"back_link(field_name, target_collection)",
                                  "Create a back link field.\n\n"
                                  "Args:\n"
                                  "    field_name: the field the links are gathered into.\n"
                                  "    target_collection: the collection linking here.\n\n"
                                  "Returns:\n"
                                  "    A new LinkField.", field_cls};

// Shared by the three factories, which differ only in the constants they pass: link gives kind 0
// and no list, link_list kind 0 and a list, back_link kind 1 and a list.
py::Ref make_field(const py::Signature& sig, PyObject* const* args, Py_ssize_t n, PyObject* kw, std::uint8_t kind,
                   bool is_list) {
  auto a = sig.parse(args, n, kw);
  PyLinkField f;
  f.field_name = a.extract<std::string>("field_name");
  f.target_collection = a.extract<std::string>("target_collection");
  f.kind = kind;
  f.is_list = is_list;
  return py::new_object<PyLinkField>(std::move(f));
}

PyObject* link_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] { return make_field(link_sig, args, n, kw, 0, false); });
}
PyObject* link_list_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] { return make_field(link_list_sig, args, n, kw, 0, true); });
}
PyObject* back_link_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] { return make_field(back_link_sig, args, n, kw, 1, true); });
}

PyObject* get_field_name(PyObject* self, void*) {
  return py::entry([&] { return py::str(py::borrow<PyLinkField>(self)->field_name); });
}
PyObject* get_target(PyObject* self, void*) {
  return py::entry([&] { return py::str(py::borrow<PyLinkField>(self)->target_collection); });
}
// Makes a new object at each read, so `f.link_type is LinkType.Link` is false even for a forward
// link; callers must compare with ==.
PyObject* get_link_type(PyObject* self, void*) {
  return py::entry([&] {
    std::uint8_t kind = py::borrow<PyLinkField>(self)->kind;
    // Called for its effect: the class has its members set before an instance of it reaches
    // Python.
    link_type_type();
    return py::new_object<PyLinkType>(PyLinkType{kind});
  });
}
PyObject* get_is_list(PyObject* self, void*) {
  return py::entry([&] { return py::boolean(py::borrow<PyLinkField>(self)->is_list); });
}

PyObject* link_field_repr(PyObject* self) {
  return py::entry([&] {
    auto f = py::borrow<PyLinkField>(self);
    return py::str(fill("LinkField(field_name='{}', link_type={}, target_collection='{}', is_list={})", f->field_name,
                        kind_name(f->kind), f->target_collection, f->is_list));
  });
}

// The getters have no setters beside them, so a LinkField cannot be changed through these
// attributes. The first line of the doc, up to "--", is the form from which Python takes a class's
// text signature.
const py::ClassSpec<PyLinkField> link_field_spec{{
    .name = "LinkField",
    .doc = "LinkField(field_name, link_type, target_collection, is_list=False)\n--\n\n"
           "Python wrapper for the native link field record\n\n"
           "Args:\n"
           "    field_name: the field holding the link.\n"
           "    link_type: a LinkType.\n"
           "    target_collection: the linked collection.\n"
           "    is_list: whether the field holds a list of links.",
    .new_ = link_field_new,
    .methods =
        {
            {"link", link_fn, &link_sig, METH_STATIC},
            {"link_list", link_list_fn, &link_list_sig, METH_STATIC},
            {"back_link", back_link_fn, &back_link_sig, METH_STATIC},
        },
    .getset = {{"field_name", get_field_name, nullptr, "The field holding the link."}, {"link_type", get_link_type, nullptr,
                                                                                        "The LinkType."},
               {"target_collection", get_target, nullptr, "The linked collection."}, {"is_list", get_is_list, nullptr,
                                                                                      "Whether the field holds a list of links."}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(link_field_repr)}},
}};

// ---- fetch_links_batched ----

using IdSet = std::unordered_set<ObjectId, ObjectIdHash>;
// What one pass fetched, by target collection then id: collections may share ids.
using Fetched = std::unordered_map<std::string, std::unordered_map<ObjectId, std::string, ObjectIdHash>>;

std::string in_filter(std::vector<ObjectId> ids) {
  sort_object_ids(ids);
  // unique() drops only neighbours that are equal, so the sort must come first. For ids b, a, b
  // the filter is {"_id": {"$in": [a, b]}}.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  BsonWriter w;
  auto id_at = w.open(BsonType::document, "_id");
  auto in_at = w.open(BsonType::array, "$in");
  char key[24];
  // A BSON array is stored as a document whose keys are "0", "1" and so on; index_key writes each
  // key into the buffer, which has room for any 64-bit number.
  for (std::size_t i = 0; i < ids.size(); ++i) w.value(index_key(i, key), object_id_value(ids[i]));
  w.close(in_at);
  w.close(id_at);
  return std::move(w).finish();
}

// References of one pass, by target collection; targets fetched before are left out.
LinkGroups collect(const std::vector<Fields>& docs, const std::vector<PyLinkField>& fields,
                   const std::unordered_map<std::string, IdSet>& fetched_ids) {
  LinkGroups groups;
  // Drops a reference whose target an earlier pass found in the same collection. One that was not
  // found is kept, so it is asked for again in each later pass.
  auto keep = [&](const PyLinkField& f, LinkRecord r) {
    auto seen = fetched_ids.find(f.target_collection);
    if (seen != fetched_ids.end() && seen->second.contains(r.target_id)) return;
    string_list_map_push(groups, f.target_collection, std::move(r));
  };
  for (std::size_t d = 0; d < docs.size(); ++d) {
    for (const auto& f : fields) {
      const BsonValue* v = docs[d].find(f.field_name);
      if (!v) continue;
      if (!f.is_list) {
        // No position means that the whole field is the link. `d` is the input's index, by which
        // write_back finds the document again.
        if (auto id = extract_link_id(v->type, v->payload)) keep(f, {std::nullopt, f.field_name, *id, d});
        continue;
      }
      // A list field that holds something else is passed over without an error and stays as it
      // was.
      if (v->type != BsonType::array) continue;
      BsonIter it(v->payload);
      BsonElement e;
      // `i` counts every element, links or not, so it is the true place in the array: with links
      // first and third and something else between them, the positions are 0 and 2.
      for (std::size_t i = 0; it.next(e); ++i)
        if (auto id = extract_link_id(e.type, e.payload)) keep(f, {i, f.field_name, *id, d});
    }
  }
  return groups;
}

// Puts the fetched documents where their references stood. Single links are written at once, while
// list elements are gathered in `arrays` and written at the end, so an array with many links is
// rebuilt once.
void write_back(std::vector<Fields>& docs, const LinkGroups& groups, const Fetched& fetched) {
  // Arrays being written into, split into elements once per pass: (document, field) -> elements.
  std::map<std::pair<std::size_t, std::string>, std::vector<BsonValue>> arrays;
  for (const auto& [collection, refs] : groups) {
    auto of_collection = fetched.find(collection);
    if (of_collection == fetched.end()) continue;
    for (const auto& r : refs) {
      auto found = of_collection->second.find(r.target_id);
      // The target does not exist in its collection: the reference stays in the document as it
      // was.
      if (found == of_collection->second.end()) continue;
      // By the input's position: inputs that share an id (or have none) are each filled from
      // their own links.
      Fields& doc = docs[r.document];
      auto key = std::make_pair(r.document, r.field);
      if (!r.position) {
        // The same field may be named as a single link and as a list. Without this, the array
        // waiting in `arrays` would overwrite the document set on the next line.
        arrays.erase(key);
        doc.set(r.field, document_value(found->second));
        continue;
      }
      auto split = arrays.find(key);
      if (split == arrays.end()) {
        const BsonValue* v = doc.find(r.field);
        // Not an array any more when a single link over the same field was written first, so the
        // single link wins in either order.
        if (!v || v->type != BsonType::array) continue;
        std::vector<BsonValue> items;
        BsonIter it(v->payload);
        BsonElement e;
        while (it.next(e)) items.push_back({e.type, std::string(e.payload)});
        split = arrays.emplace(key, std::move(items)).first;
      }
      // The fetched bytes are copied, not moved, since several references can share one target.
      if (*r.position < split->second.size()) split->second[*r.position] = document_value(found->second);
    }
  }
  // All elements are written, those that were no links included, so the array keeps its length and
  // order.
  for (auto& [key, items] : arrays) {
    BsonWriter w;
    char k[24];
    for (std::size_t i = 0; i < items.size(); ++i) w.value(index_key(i, k), items[i]);
    docs[key.first].set(key.second, {BsonType::array, std::move(w).finish()});
  }
}

// Runs on the blocking thread with its own copy of the inputs. If two inputs link to A and one to
// a missing B, pass 1 asks for both and fills in A; pass 2 asks only for B. B keeps the passes
// going until max_depth.
std::vector<std::string> fetch_links(const ConnectionRef& c, std::vector<Fields> docs,
                                     const std::vector<PyLinkField>& fields, std::uint32_t max_depth) {
  std::unordered_map<std::string, IdSet> fetched_ids;
  for (std::uint32_t pass = 1; pass <= max_depth; ++pass) {
    LinkGroups groups = collect(docs, fields, fetched_ids);
    if (groups.empty()) break;
    Fetched fetched;
    for (const auto& [collection, refs] : groups) {
      // The first check of a LinkField's collection name. A bad one therefore fails the awaitable,
      // not the call, and only if some document holds a reference to it.
      std::string name = validate_collection_name(collection);
      std::vector<ObjectId> ids;
      ids.reserve(refs.size());
      for (const auto& r : refs) ids.push_back(r.target_id);
      auto found = op_find(c, name, in_filter(std::move(ids)), {});
      // Keyed by the name as the LinkField gives it, which is the key collect and write_back look
      // up.
      IdSet& seen = fetched_ids[collection];
      auto& by_id = fetched[collection];
      for (auto& doc : found) {
        // The filter asks for ObjectIds only; a document without one as its _id could not be
        // matched to a reference.
        auto id = object_id_field(doc);
        if (!id) continue;
        seen.insert(*id);
        // The id was copied out above, so the bytes can be moved here.
        by_id[*id] = std::move(doc);
      }
    }
    // Comes after the queries of every collection, so all of a pass's references were read before
    // any field is changed.
    write_back(docs, groups, fetched);
  }
  std::vector<std::string> out;
  out.reserve(docs.size());
  // One result for each input, in input order, also for those without links.
  for (const auto& d : docs) out.push_back(d.bytes());
  return out;
}

const py::Signature fetch_sig{"fetch_links_batched(docs, link_fields, max_depth=1)",
                              "Fetch linked documents in batches.\n\n"
                              "Args:\n"
                              "    docs: the documents (dicts) whose links are followed.\n"
                              "    link_fields: a list of LinkField, forward links only (LinkField.link or\n"
                              "        LinkField.link_list); a back link raises ValueError.\n"
                              "    max_depth: the most passes (1 to 5). Each pass reads the link fields of the\n"
                              "        documents in docs only, never those of the documents it fetched (a linked\n"
                              "        document's own links stay ids), and asks again only for targets that no\n"
                              "        earlier pass found; a pass with nothing left to ask ends the passes.\n\n"
                              "Returns:\n"
                              "    An awaitable of the documents with their links filled in.\n\n"
                              "Raises:\n"
                              "    ValueError: max_depth out of range, a back link, or an element of docs that is\n"
                              "        not a dict."};
const py::Signature extract_sig{"extract_object_id(value)",
                                "Extract object IDs from a document field.\n\n"
                                "Args:\n"
                                "    value: the field's value (an ObjectId or a link).\n\n"
                                "Returns:\n"
                                "    The linked ObjectId, or None when the value holds none."};

// Checks and converts everything before it asks for the client, so a wrong argument is reported
// first. Nothing from Python is carried into the job.
PyObject* fetch_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = fetch_sig.parse(args, n, kw);
    auto list = a.extract<py::List>("docs");
    std::vector<PyLinkField> fields;
    try {
      py::Ref seq = py::sequence_fast(a.get("link_fields"));
      Py_ssize_t count = PySequence_Size(seq.get());
      if (count < 0) throw py::PythonError{};
      for (Py_ssize_t i = 0; i < count; ++i) {
        py::Ref item = py::Ref::check(PySequence_GetItem(seq.get(), i));
        // The record is copied, so the job does not depend on the caller's LinkField objects
        // staying alive.
        fields.push_back(py::unwrap_checked<PyLinkField>(item.get()));
      }
    } catch (abi::__forced_unwind&) {
      // The GNU runtime unwinds a cancelled thread with this exception and ends the process if a
      // handler swallows it, so it must pass the catch-all below untouched.
      throw;
    } catch (...) {
      // Hands on the failure being handled together with the argument's name, whether the value
      // was no sequence or an item was no LinkField.
      py::Args::rethrow_for("link_fields");
    }
    auto max_depth = a.extract_or<std::uint32_t>("max_depth", 1);
    if (max_depth == 0) throw Error(ErrorKind::value, "max_depth must be at least 1");
    if (max_depth > 5) throw Error(ErrorKind::value, "max_depth cannot exceed 5");
    // A back link has no rule to resolve it here: refused rather than passed over in silence.
    for (const auto& f : fields)
      if (f.kind != 0)
        throw Error(ErrorKind::value, fill("link field '{}' is a back link: fetch_links_batched follows forward links "
                                           "only", f.field_name));
    std::vector<Fields> docs;
    docs.reserve(static_cast<std::size_t>(PyList_Size(list.get())));
    // The conversion can run Python code that shortens the list, hence the size read each round
    // and the reference held by `item`.
    for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i) {
      py::Ref item = py::Ref::borrow(PyList_GetItem(list.get(), i));
      if (!py::is_dict(item.get())) throw Error(ErrorKind::value, "docs must be a list of dicts");
      docs.emplace_back(py_dict_to_bson_document(item.get()));
    }
    ConnectionRef connection = mongo_client_get();
    // Mutable so that `docs` can be moved into fetch_links instead of copied; the job is therefore
    // good for one run.
    return run_driver_job(std::move(connection), [docs = std::move(docs), fields = std::move(fields),
                                                  max_depth](const ConnectionRef& c) mutable {
      auto out = fetch_links(c, std::move(docs), fields, max_depth);
      return bridge::Deliver([out = std::move(out)] {
        BsonToPy convert;
        py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(out.size())));
        for (std::size_t i = 0; i < out.size(); ++i)
          PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), convert.document(out[i]).release());
        return list;
      });
    });
  });
}

// Works at once, without a client or an awaitable. It uses the same extract_link_id as collect, so
// it shows which id fetch_links_batched would take from a value.
PyObject* extract_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = extract_sig.parse(args, n, kw);
    BsonValue v = py_to_bson(a.get("value"));
    auto id = extract_link_id(v.type, v.payload);
    return id ? object_id_object(*id) : py::none();
  });
}

}  // namespace

// Goes through link_type_type so that the members are set by the time the class is handed out.
PyTypeObject* link_type_class() { return link_type_type(); }
PyTypeObject* link_field_class() { return py::type_object<PyLinkField>(); }
const py::FunctionDef fetch_links_batched_def{"fetch_links_batched", fetch_fn, &fetch_sig};
const py::FunctionDef extract_object_id_def{"extract_object_id", extract_fn, &extract_sig};

}  // namespace vorka::mongo
