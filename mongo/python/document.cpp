// mongo/python/document.cpp: the Document class: construction, field access, save and delete.
//
// save() and delete() copy what they need at the call; the task never sees the object. save()
// writes the id it stored back into the object when the result is delivered, so the next save()
// updates instead of inserting a second copy. Ids are of any kind (ObjectId, text, number,
// embedded document): each addresses its document by {"_id": {"$eq": id}}.
#include "mongo/python/document.hpp"

#include "core/py/cls.hpp"
#include "core/py/convert.hpp"
#include "mongo/python/bson_to_py.hpp"
#include "mongo/python/frame.hpp"
#include "mongo/python/object_id_class.hpp"
#include "mongo/python/py_to_bson.hpp"

#include <memory>

namespace vorka::mongo {

const char* const document_class = "Document";

namespace {

const char* const cls = document_class;

PyObject* document_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    static const py::Signature sig{"Document(collection_name, data=None)", "", cls};
    auto a = sig.parse_tuple(args, kwargs);
    auto collection = a.extract<std::string>("collection_name");
    std::string bytes = empty_document();
    if (auto data = a.extract_optional<py::Dict>("data")) bytes = py_dict_to_bson_document(data->get());
    return py::make_instance<PyDocument>(type, std::move(collection), std::move(bytes));
  });
}

PyObject* document_repr(PyObject* self) {
  return py::entry([&] {
    auto d = py::borrow<PyDocument>(self);
    std::string id = "None";
    if (d->id) {
      py::Ref text = py::Ref::check(PyObject_Repr(BsonToPy{}.value(d->id->type, d->id->payload).get()));
      id = std::string(py::utf8(text.get()));
    }
    return py::str(fill("Document(collection='{}', id={})", d->collection, id));
  });
}

PyObject* get_id(PyObject* self, void*) {
  return py::entry([&] {
    auto d = py::borrow<PyDocument>(self);
    return d->id ? BsonToPy{}.value(d->id->type, d->id->payload) : py::none();
  });
}

PyObject* get_collection(PyObject* self, void*) {
  return py::entry([&] { return py::str(py::borrow<PyDocument>(self)->collection); });
}

const py::Signature to_dict_sig{"to_dict($self)", "Get document data as a Python dict", cls};
const py::Signature get_sig{"get($self, key)",
                            "Get a field value\n\n"
                            "Args:\n"
                            "    key: the field name.\n\n"
                            "Returns:\n"
                            "    The value, or None when the document has no such field.", cls};
const py::Signature set_sig{"set($self, key, value)",
                            "Set a field value\n\n"
                            "Args:\n"
                            "    key: the field name.\n"
                            "    value: the new value.", cls};
const py::Signature save_sig{"save($self)", "Save the document to MongoDB (insert or update)", cls};
const py::Signature delete_sig{"delete($self)", "Delete this document from MongoDB", cls};

PyObject* to_dict_fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    to_dict_sig.parse(args, n, kw);
    auto d = py::borrow<PyDocument>(self);
    return BsonToPy{}.document(d->data());
  });
}

PyObject* get_fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = get_sig.parse(args, n, kw);
    auto d = py::borrow<PyDocument>(self);
    auto key = a.extract<std::string_view>("key");
    BsonElement e;
    if (!find_field_checked(d->data(), key, e)) return py::none();
    return BsonToPy{}.value(e.type, e.payload);
  });
}

PyObject* set_fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = set_sig.parse(args, n, kw);
    auto d = py::borrow_mut<PyDocument>(self);
    auto key = a.extract<std::string>("key");
    check_field_name(key);  // a NUL would end the key early inside the document
    BsonValue value = py_to_bson(a.get("value"), key);
    d->edit().set(key, std::move(value));
    return py::none();
  });
}

// The record's id, once its save is delivered (and "_id" first in its data when the data has none),
// returned as a read gives it back.
py::Ref write_back(PyObject* self, const BsonValue& id) {
  // The loop thread runs no method of the object now; a conflicting borrow means a method is
  // running further up this thread's stack, and the id is not written.
  try {
    auto d = py::borrow_mut<PyDocument>(self);
    d->id = id;
    BsonElement e;
    if (!find_field(d->data(), "_id", e)) {
      d->edit().prepend("_id", id);
    }
  } catch (const Error&) {
  }
  return BsonToPy{}.value(id.type, id.payload);
}

PyObject* save_fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    save_sig.parse(args, n, kw);
    auto d = py::borrow_mut<PyDocument>(self);
    std::string collection = validate_collection_name(d->collection);
    ConnectionRef connection = mongo_client_get();
    auto owner = std::make_shared<const py::RefCarrier>(py::Ref::borrow(self));

    if (auto id = d->address()) {
      // An upsert keyed by the id: every field but "_id" goes under "$set", so the fields are
      // stored whether or not the document is there yet, and stored fields the object lacks stay.
      BsonWriter update;
      update.embed("$set", BsonType::document, without_field(d->data(), "_id"));
      return run_driver_job(std::move(connection), [collection = std::move(collection), f = id_equal_filter(*id),
                                                    u = std::move(update).finish(), id = *id,
                                                    owner](const ConnectionRef& c) {
        op_update(c, collection, f, u, true, false);
        return bridge::Deliver([id, owner] { return write_back(owner->get(), id); });
      });
    }

    // The driver's insert reply names no id: give the document one first, "_id" leading.
    const ObjectId id = ObjectId::generate();
    std::string doc = with_id_first(d->data(), id);
    return run_driver_job(std::move(connection), [collection = std::move(collection), doc = std::move(doc), id,
                                                  owner](const ConnectionRef& c) {
      op_insert_one(c, collection, doc);
      return bridge::Deliver([id, owner] { return write_back(owner->get(), object_id_value(id)); });
    });
  });
}

PyObject* delete_fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    delete_sig.parse(args, n, kw);
    auto d = py::borrow<PyDocument>(self);
    std::string collection = validate_collection_name(d->collection);
    ConnectionRef connection = mongo_client_get();
    auto id = d->address();
    if (!id) throw Error(ErrorKind::runtime, "Document has no _id");
    return run_driver_job(std::move(connection), [collection = std::move(collection),
                                                  f = id_equal_filter(*id)](const ConnectionRef& c) {
      bool deleted = op_delete_one(c, collection, f) != 0;
      return bridge::Deliver([deleted] { return py::boolean(deleted); });
    });
  });
}

const py::ClassSpec<PyDocument> document_spec{{
    .name = "Document",
    .doc = "Document(collection_name, data=None)\n--\n\nMongoDB Document class for Python\n\n"
           "Args:\n"
           "    collection_name: the collection it belongs to.\n"
           "    data: its fields as a dict, or None for none.",
    .new_ = document_new,
    .methods =
        {
            {"to_dict", to_dict_fn, &to_dict_sig},
            {"get", get_fn, &get_sig},
            {"set", set_fn, &set_sig},
            {"save", save_fn, &save_sig},
            {"delete", delete_fn, &delete_sig},
        },
    .getset = {{"id", get_id, nullptr,
                "The document's _id as a read gives it (an ObjectId, a str of its hex digits, or an id of another "
                "kind), or None"},
               {"collection", get_collection, nullptr, "Get the collection name"}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(document_repr)}},
}};

}  // namespace

PyTypeObject* document_type() { return py::type_object<PyDocument>(); }

py::Ref new_document(std::string collection, std::string bytes) {
  return py::new_object<PyDocument>(std::move(collection), std::move(bytes));
}

}  // namespace vorka::mongo
