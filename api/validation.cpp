// api/validation.cpp: failure records from the validator's raw failures.
#include "api/validation.hpp"

#include "schema/validator.hpp"

namespace vorka::api {

// Runs the schema validator on a path seeded with the location and name, collects its failures in
// a local list, then appends them to the caller's list, whose earlier entries stay.
void validate_with_schema(const ApiValue& value, const schema::TypeDescriptor& descriptor, std::string_view location,
                          std::string_view name, FailureList& failures) {
  schema::LocationPath path;
  path.emplace_back(location);
  if (!name.empty()) path.emplace_back(name);
  schema::FailureList raw;
  schema::validate_typed_value(value, descriptor, path, raw);
  failures.reserve(failures.size() + raw.size());
  // The raw list is local and dropped on return, so its members can be moved from; the kind is
  // turned into its text form.
  for (auto& f : raw)
    failures.push_back({std::move(f.loc_root), std::move(f.loc_path), std::move(f.msg),
                        std::string(schema::failure_type_text(f.kind))});
}

}  // namespace vorka::api
