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

struct PyDocument {
  std::string collection;
  std::optional<ObjectId> id;

  PyDocument(std::string collection_, std::string bytes_, std::optional<ObjectId> id_)
      : collection(std::move(collection_)), id(id_), bytes(std::move(bytes_)) {}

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
py::Ref new_document(std::string collection, std::string bytes, std::optional<ObjectId> id);

extern const char* const document_class;  // "Document", for error texts

}  // namespace vorka::mongo
