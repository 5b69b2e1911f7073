// pg/python/builder.hpp: PgQueryBuilder and WindowSpec, the immutable builder classes of _pg.
//
// Every method returns a new object; the receiver never changes, also when the call fails.
// Models are immutable and shared without locks (pg/model.hpp). Everything runs on the
// caller's thread with the interpreter lock held and starts no task.
#pragma once

#include <string>
#include <vector>

#include "core/py/python.hpp"
#include "core/py/ref.hpp"
#include "pg/model.hpp"

namespace vorka::pg {

// The values given to its methods are kept in `objects` (the model holds a Held index into it),
// their containers copied at the call so a later change by the caller reaches no query, so
// build() hands them on (fresh containers each time) and they bind by the binder's one rule, as
// on a raw call.
struct PgQueryBuilder {
  std::string table;
  QueryModel model;
  std::vector<py::Ref> objects;
};

struct WindowSpec {
  WindowSpecData data;
};

// Adds WindowSpec and PgQueryBuilder (in that order) to a module.
void add_builder_classes(PyObject* module);

}  // namespace vorka::pg
