// mongo/python/object_id_class.hpp: the ObjectId class (a str subclass) that reads return ids as.
//
//   py::Ref id = object_id_object(oid);   // ObjectId('6b22...'), equal to its hex text
//
// ObjectId(text) takes 24 hex digits in either case and keeps them lowercase; any other text
// raises ValueError "Invalid ObjectId: ...". Threads: the caller holds the interpreter lock.
#pragma once

#include "core/py/ref.hpp"
#include "mongo/bson/object_id.hpp"

namespace vorka::mongo {

PyTypeObject* object_id_class();  // built at first use; lives for the process
py::Ref object_id_object(const ObjectId& id);
// Exactly the class (not a subclass); false before the class exists.
bool is_object_id_object(PyObject* o) noexcept;

}  // namespace vorka::mongo
