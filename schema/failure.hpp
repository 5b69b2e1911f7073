// schema/failure.hpp: ValidationFailure records and the location path they are built from.
//
// The caller owns the path and the failure list; the validator appends to the path while it
// looks inside a value (a field name, or "[i]" for an element) and removes the element again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorka::schema {

enum class FailureKind : std::uint8_t { type_error, value_error, missing, extra_forbidden, format_error };

// "type_error", "value_error", "missing", "extra_forbidden", "format_error".
std::string_view failure_type_text(FailureKind kind);

struct ValidationFailure {
  std::string loc_root;  // the path's first element, or empty
  std::string loc_path;  // the later elements joined with "."
  std::string msg;
  FailureKind kind;
};

using LocationPath = std::vector<std::string>;
using FailureList = std::vector<ValidationFailure>;

inline void string_vec_push_copy(LocationPath& path, std::string_view text) { path.emplace_back(text); }

// Appends one record located at the current path.
void record_failure(FailureList& failures, const LocationPath& path, FailureKind kind, std::string msg);

}  // namespace vorka::schema
