// mongo/python/document.hpp: the record behind a Document object.
//
// Fields stay BSON: documents read from the server keep their bytes until the first set(),
// which turns them into an editable list; the bytes are rebuilt from it when next read.
// Threads: every member runs with the interpreter lock (the object's borrow flag guards it).
#pragma once

#include "core/py/ref.hpp"
#include "mongo/bson/fields.hpp"

#include <optional>
#include <string>

namespace vorka::mongo {

// `id` is the record's id, of any kind: the "_id" its data had when it was made or read, or the
// one its first save stored. A later set("_id", ...) leaves it: save() and delete() address the
// stored document by it, and by the data's "_id" only while it has none.
struct PyDocument {
  std::string collection;
  std::optional<BsonValue> id;

  PyDocument(std::string collection_, std::string bytes_)
      : collection(std::move(collection_)), id(id_field(bytes_)), bytes(std::move(bytes_)) {}

  // The id that addresses the stored document: the record's, else the data's "_id".
  std::optional<BsonValue> address() const { return id ? id : id_field(data()); }

  const std::string& data() const {
    if (stale) {
      bytes = fields->bytes();
      stale = false;
    }
    return bytes;
  }
  Fields& edit() {
    if (!fields) fields.emplace(bytes);
    stale = true;
    return *fields;
  }

 private:
  mutable std::string bytes;
  mutable bool stale = false;
  std::optional<Fields> fields;
};

PyTypeObject* document_type();
py::Ref new_document(std::string collection, std::string bytes);

extern const char* const document_class;  // "Document", for error texts

}  // namespace vorka::mongo
