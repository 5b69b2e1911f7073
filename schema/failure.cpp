// schema/failure.cpp: building failure records from the location path.
#include "schema/failure.hpp"

namespace vorka::schema {

std::string_view failure_type_text(FailureKind kind) {
  static constexpr std::string_view texts[] = {"type_error", "value_error", "missing", "extra_forbidden",
                                               "format_error"};
  return texts[static_cast<std::size_t>(kind)];
}

void record_failure(FailureList& failures, const LocationPath& path, FailureKind kind, std::string msg) {
  ValidationFailure f;
  if (!path.empty()) f.loc_root = path.front();
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (i > 1) f.loc_path += '.';
    f.loc_path += path[i];
  }
  f.msg = std::move(msg);
  f.kind = kind;
  failures.push_back(std::move(f));
}

}  // namespace vorka::schema
