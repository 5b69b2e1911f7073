// pg/python/builder.hpp: PgQueryBuilder and WindowSpec, the immutable builder classes of _pg.
//
// Every method returns a new object; the receiver never changes, also when the call fails.
// Models are immutable and shared without locks (pg/model.hpp). Everything runs on the
// caller's thread with the interpreter lock held and starts no task.
#pragma once

#include <string>

#include "core/py/python.hpp"
#include "pg/model.hpp"

namespace vorka::pg {

struct PgQueryBuilder {
  std::string table;
  QueryModel model;
};

struct WindowSpec {
  WindowSpecData data;
};

// Adds WindowSpec and PgQueryBuilder (in that order) to a module.
void add_builder_classes(PyObject* module);

}  // namespace vorka::pg
