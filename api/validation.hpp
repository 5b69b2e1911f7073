// api/validation.hpp: validate_with_schema, the server's bridge to the validator.
//
// Checks one value against one descriptor and appends a ValidationFailure (api/errors.hpp) per
// violation, in the order found. The failure path starts with the location word ("path",
// "query", "header" or "body") and the parameter's name when it is not empty; the validator
// extends it as it descends. The value is only read, never changed.
// Threads: any thread, no Python.
#pragma once

#include <string_view>

#include "api/errors.hpp"
#include "api/value.hpp"
#include "schema/descriptor.hpp"

namespace vorka::api {

void validate_with_schema(const ApiValue& value, const schema::TypeDescriptor& descriptor, std::string_view location,
                          std::string_view name, FailureList& failures);

}  // namespace vorka::api
