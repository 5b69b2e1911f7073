// schema/validator.cpp: the depth-first walk over a descriptor and a value.
#include "schema/validator.hpp"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/error.hpp"
#include "schema/constraints.hpp"
#include "schema/formats.hpp"

namespace vorka::schema {

namespace {

// The dedicated format kinds: their messages differ in wording from the format constraint's.
struct FormatKindTexts {
  StringFormat format;
  std::string_view type_message;
  std::string_view mismatch_message;
};

const FormatKindTexts* format_kind_texts(TypeKind kind) {
  static constexpr FormatKindTexts texts[] = {
      {StringFormat::email, "Expected email string, got {}", "Invalid email format"},
      {StringFormat::url, "Expected URL string, got {}", "Invalid URL format"},
      {StringFormat::uuid, "Expected UUID string, got {}", "Invalid UUID format"},
      {StringFormat::datetime, "Expected datetime string, got {}", "Invalid datetime format (expected ISO 8601)"},
      {StringFormat::date, "Expected date string, got {}", "Invalid date format (expected YYYY-MM-DD)"},
      {StringFormat::time, "Expected time string, got {}", "Invalid time format (expected HH:MM:SS)"},
  };
  switch (kind) {
    case TypeKind::email: return &texts[0];
    case TypeKind::url: return &texts[1];
    case TypeKind::uuid: return &texts[2];
    case TypeKind::datetime: return &texts[3];
    case TypeKind::date: return &texts[4];
    case TypeKind::time: return &texts[5];
    default: return nullptr;
  }
}

// The type message of kinds that accept exactly one variant (string ... object).
std::string_view type_message(TypeKind kind) {
  switch (kind) {
    case TypeKind::string: return "Expected string, got {}";
    case TypeKind::integer: return "Expected integer, got {}";
    case TypeKind::boolean: return "Expected boolean, got {}";
    case TypeKind::null: return "Expected null, got {}";
    case TypeKind::bytes: return "Expected bytes, got {}";
    case TypeKind::array: return "Expected array, got {}";
    case TypeKind::tuple: return "Expected tuple (array), got {}";
    case TypeKind::set: return "Expected set (array with unique items), got {}";
    case TypeKind::object: return "Expected object, got {}";
    default: return {};
  }
}

ValueKind accepted_variant(TypeKind kind) {
  switch (kind) {
    case TypeKind::string: return ValueKind::string;
    case TypeKind::integer: return ValueKind::int_;
    case TypeKind::boolean: return ValueKind::bool_;
    case TypeKind::bytes: return ValueKind::bytes;
    case TypeKind::array:
    case TypeKind::tuple:
    case TypeKind::set: return ValueKind::list;
    case TypeKind::object: return ValueKind::object;
    default: return ValueKind::null;  // null: no non-null variant is accepted
  }
}

void type_failure(FailureList& failures, const LocationPath& path, std::string_view message,
                  const SchemaValue& value) {
  record_failure(failures, path, FailureKind::type_error, vorka::fill(message, type_word(value)));
}

// Appends path elements for the scope of one nested check.
struct PathElement {
  LocationPath& path;
  PathElement(LocationPath& p, std::string_view element) : path(p) { string_vec_push_copy(path, element); }
  ~PathElement() { path.pop_back(); }
};

std::string index_element(std::size_t i) { return "[" + std::to_string(i) + "]"; }

void check_format_kind(const SchemaValue& value, const FormatKindTexts& texts, const LocationPath& path,
                       FailureList& failures) {
  if (value.kind() != ValueKind::string) {
    type_failure(failures, path, texts.type_message, value);
    return;
  }
  if (!format_matches(texts.format, value.as_string()))
    record_failure(failures, path, FailureKind::format_error, std::string(texts.mismatch_message));
}

// Finds a key's value in an object: the last pair of a repeated key is the one found. Small
// objects are searched from the back; larger ones get an index, built once per object.
class KeyIndex {
 public:
  explicit KeyIndex(const SchemaObject& object) : object_(object) {
    if (object.size() <= linear_limit) return;
    by_key_.reserve(object.size());
    for (const auto& [key, item] : object) by_key_[key] = &item;
  }

  const SchemaValue* find(std::string_view key) const {
    if (object_.size() <= linear_limit) {
      for (auto it = object_.rbegin(); it != object_.rend(); ++it)
        if (it->first == key) return &it->second;
      return nullptr;
    }
    auto it = by_key_.find(key);
    return it == by_key_.end() ? nullptr : it->second;
  }

 private:
  static constexpr std::size_t linear_limit = 16;
  const SchemaObject& object_;
  std::unordered_map<std::string_view, const SchemaValue*> by_key_;
};

void validate_object(const SchemaObject& object, const TypeDescriptor& d, LocationPath& path,
                     FailureList& failures) {
  KeyIndex index(object);
  for (const auto& field : d.fields) {
    if (const SchemaValue* found = index.find(field.name)) {
      PathElement at(path, field.name);
      validate_typed_value(*found, field.type, path, failures);
    } else if (field.required && !field.default_) {
      PathElement at(path, field.name);
      record_failure(failures, path, FailureKind::missing, "Field required");
    }
  }
  if (!d.additional) return;
  std::unordered_set<std::string_view> declared;
  declared.reserve(d.fields.size());
  for (const auto& field : d.fields) declared.insert(field.name);
  for (const auto& [key, item] : object) {
    if (declared.count(key)) continue;
    PathElement at(path, key);
    validate_typed_value(item, *d.additional, path, failures);
  }
}

void validate_union(const SchemaValue& value, const TypeDescriptor& d, const LocationPath& path,
                    FailureList& failures) {
  for (const auto& variant : d.variants) {
    LocationPath private_path = path;
    FailureList private_failures;
    validate_typed_value(value, variant, private_path, private_failures);
    if (private_failures.empty()) return;
  }
  std::string names;
  for (std::size_t i = 0; i < d.variants.size(); ++i) {
    if (i) names += ", ";
    names += kind_name(d.variants[i].kind);
  }
  record_failure(failures, path, FailureKind::type_error, vorka::fill("Value does not match any of: [{}]", names));
}

}  // namespace

void validate_typed_value(const SchemaValue& value, const TypeDescriptor& descriptor, LocationPath& path,
                          FailureList& failures) {
  const TypeDescriptor* d = &descriptor;
  while (d->kind == TypeKind::optional && !value.is_null()) d = d->inner.get();
  const TypeKind kind = d->kind;

  // Kinds that decide null themselves, or take every variant.
  switch (kind) {
    case TypeKind::optional:  // only reached with a null value
    case TypeKind::any: return;
    case TypeKind::enum_:
    case TypeKind::literal: check_membership(value, d->values, path, failures); return;
    case TypeKind::float_:
    case TypeKind::decimal: check_number(value, d->number, path, failures); return;
    case TypeKind::email:
    case TypeKind::url:
    case TypeKind::uuid:
    case TypeKind::datetime:
    case TypeKind::date:
    case TypeKind::time: check_format_kind(value, *format_kind_texts(kind), path, failures); return;
    case TypeKind::union_:
      if (value.is_null()) {
        if (!d->nullable) record_failure(failures, path, FailureKind::type_error, "Value cannot be null");
        return;
      }
      validate_union(value, *d, path, failures);
      return;
    default: break;
  }

  if (kind == TypeKind::null) {
    if (!value.is_null()) type_failure(failures, path, type_message(kind), value);
    return;
  }
  if (value.kind() != accepted_variant(kind)) {
    type_failure(failures, path, type_message(kind), value);
    return;
  }

  switch (kind) {
    case TypeKind::string: {
      const auto& s = value.as_string();
      check_string_constraints(s, d->string, path, failures);
      if (d->string.format && !format_matches(*d->string.format, s))
        record_failure(failures, path, FailureKind::format_error,
                       vorka::fill("Invalid {} format", format_message_name(*d->string.format)));
      return;
    }
    case TypeKind::integer: check_int_constraints(value.as_int(), d->integer, path, failures); return;
    case TypeKind::array: {
      const auto& list = value.as_list();
      check_list_constraints(list, d->array, path, failures);
      for (std::size_t i = 0; i < list.size(); ++i) {
        PathElement at(path, index_element(i));
        validate_typed_value(list[i], *d->items, path, failures);
      }
      return;
    }
    case TypeKind::tuple: {
      const auto& list = value.as_list();
      if (list.size() != d->tuple_items.size()) {
        record_failure(failures, path, FailureKind::value_error,
                       vorka::fill("Tuple must have exactly {} items (got {})", d->tuple_items.size(), list.size()));
        return;
      }
      for (std::size_t i = 0; i < list.size(); ++i) {
        PathElement at(path, index_element(i));
        validate_typed_value(list[i], d->tuple_items[i], path, failures);
      }
      return;
    }
    case TypeKind::set: {
      const auto& list = value.as_list();
      std::unordered_set<std::string> seen;
      seen.reserve(list.size());
      for (std::size_t i = 0; i < list.size(); ++i) {
        set_duplicate_test(list[i], i, seen, path, failures);
        PathElement at(path, index_element(i));
        validate_typed_value(list[i], *d->items, path, failures);
      }
      return;
    }
    case TypeKind::object: validate_object(value.as_object(), *d, path, failures); return;
    default: return;  // boolean, bytes: the variant is all there is to check
  }
}

}  // namespace vorka::schema
