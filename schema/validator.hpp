// schema/validator.hpp: validate_typed_value, the one validator of the system.
//
// Threads: re-entrant; runs on Python threads (GIL held) and on HTTP worker threads (no GIL).
// It never calls into Python and never raises for a bad value: every problem becomes a
// ValidationFailure appended to `failures`. The value is only read; `path` is returned as given.
// Recursion follows the descriptor (at most max_descriptor_depth levels), not the value.
#pragma once

#include <string_view>

#include "schema/descriptor.hpp"
#include "schema/failure.hpp"
#include "schema/value.hpp"

namespace vorka::schema {

void validate_typed_value(const SchemaValue& value, const TypeDescriptor& descriptor, LocationPath& path,
                          FailureList& failures);

// The parts of the walk that a check of values in another form (Python objects in place) uses
// too, so both decide alike.

// The dedicated format kinds (email ... time): their format and their own messages, which
// differ in wording from the format constraint's. nullptr for any other kind.
struct FormatKindTexts {
  StringFormat format;
  std::string_view type_message;
  std::string_view mismatch_message;
};
const FormatKindTexts* format_kind_texts(TypeKind kind);

// A string kind's checks of an accepted text: its constraints, then its format.
void check_string_value(std::string_view s, const TypeDescriptor& d, const PathLink& at, FailureList& failures);

}  // namespace vorka::schema
