// schema/validator.hpp: validate_typed_value, the one validator of the system.
//
// Threads: re-entrant; runs on Python threads (GIL held) and on HTTP worker threads (no GIL).
// It never calls into Python and never raises for a bad value: every problem becomes a
// ValidationFailure appended to `failures`. The value is only read; `path` is returned as given.
// Recursion follows the descriptor (at most max_descriptor_depth levels), not the value.
#pragma once

#include "schema/descriptor.hpp"
#include "schema/failure.hpp"
#include "schema/value.hpp"

namespace vorka::schema {

void validate_typed_value(const SchemaValue& value, const TypeDescriptor& descriptor, LocationPath& path,
                          FailureList& failures);

}  // namespace vorka::schema
