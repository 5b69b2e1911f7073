// api/bind.cpp: parameter binding with defaults, and validation of typed text parameters.
#include "api/bind.hpp"
#include "core/ascii.hpp"

#include "api/validation.hpp"
#include "schema/settings_value.hpp"

namespace vorka::api {
namespace {

// The text of a path, query or header value converted the way settings texts are, for the
// kinds that text can never satisfy as it is; nullopt when there is nothing to convert.
std::optional<ApiValue> typed_copy(const ApiValue& value, const schema::TypeDescriptor& type) {
  // Only strings are converted; a value that already has another kind is validated as it stands.
  if (kind_of(value) != ApiKind::string) return std::nullopt;
  const char* field_type = nullptr;
  switch (type.kind) {
    case schema::TypeKind::integer: field_type = "int"; break;
    case schema::TypeKind::float_: field_type = "float"; break;
    case schema::TypeKind::boolean: field_type = "bool"; break;
    default: return std::nullopt;
  }
  auto coerced = schema::coerce_env_string(value.as_string(), schema::parse_field_type(field_type));
  // Failed conversion is not reported here: nullopt makes validate_param check the original text,
  // and that check records the failure.
  if (!coerced.value) return std::nullopt;
  const auto& v = coerced.value->v;
  if (auto* i = std::get_if<std::int64_t>(&v)) return ApiValue::integer(*i);
  if (auto* d = std::get_if<double>(&v)) return ApiValue::float_(*d);
  if (auto* b = std::get_if<bool>(&v)) return ApiValue::boolean(*b);
  return std::nullopt;
}

// The converted copy lives only for the check. For an integer parameter, "7" is checked as the
// integer 7 while the caller's value stays the string "7".
void validate_param(const ApiValue& value, const ParamSpec& spec, std::string_view location, FailureList& failures) {
  if (auto copy = typed_copy(value, spec.type)) {
    validate_with_schema(*copy, spec.type, location, spec.name, failures);
    return;
  }
  validate_with_schema(value, spec.type, location, spec.name, failures);
}

// The presence rule for an absent parameter.
void absent(const ParamSpec& spec, std::string_view location, std::string message, ValueMap& values,
            FailureList& failures) {
  // The default is looked at first, so a required parameter that has one never fails. An optional
  // parameter without a default is left out of the values.
  if (spec.default_) {
    values.insert_or_assign(spec.name, *spec.default_);
  } else if (spec.required) {
    failures.push_back({std::string(location), spec.name, std::move(message), "missing"});
  }
}

}  // namespace

std::variant<RequestValues, FailureList> bind_parameters(const HttpRoute& route, const RequestRecord& record) {
  // The route must carry a validator: the pointer is dereferenced unchecked.
  const RouteValidator& v = *route.validator;
  RequestValues values;
  FailureList failures;

  // Every capture is stored before the declared ones are checked, so the at() below finds each
  // name that count() has confirmed.
  for (const auto& [name, text] : record.path_params) values.path_values.emplace(name, ApiValue::string(text));
  for (const auto& spec : v.path_params) {
    if (record.path_params.count(spec.name)) {
      validate_param(values.path_values.at(spec.name), spec, "path", failures);
    } else {
      absent(spec, "path", text(Errc::path_parameter_missing), values.path_values, failures);
    }
  }

  values.query_values = record.query_params;
  for (const auto& spec : v.query_params) {
    if (auto it = record.query_params.find(spec.name); it != record.query_params.end()) {
      validate_param(it->second, spec, "query", failures);
    } else {
      absent(spec, "query", text(Errc::parameter_missing, "query"), values.query_values, failures);
    }
  }

  for (const auto& spec : v.header_params) {
    // The declared name is lowered for the lookup, which relies on the record's header keys being
    // lower-case already.
    if (auto it = record.headers.find(ascii_lower(spec.name)); it != record.headers.end()) {
      ApiValue value = ApiValue::string(it->second);
      validate_param(value, spec, "header", failures);
      // Moved only after validation has read it, and stored even when that check failed; the
      // failure list decides the result at the end.
      values.header_values.insert_or_assign(spec.name, std::move(value));
    } else {
      absent(spec, "header", text(Errc::header_missing, spec.name), values.header_values, failures);
    }
  }

  // Without a declared body type the body passes through unchecked, present or not. With one, a
  // body is mandatory and its absence is a "missing" failure with an empty field name.
  if (!v.body) {
    values.body = record.body;
  } else if (!record.body) {
    failures.push_back({"body", "", text(Errc::body_required), "missing"});
  } else {
    validate_with_schema(*record.body, *v.body, "body", "", failures);
    values.body = record.body;
  }

  // One failure from any step discards all the values built so far, so a handler never sees a
  // partly valid request.
  if (!failures.empty()) return failures;
  return values;
}

}  // namespace vorka::api
