// schema/descriptor.hpp: TypeDescriptor and FieldDescriptor, the shape a value must have.
//
// A descriptor is a tree: it owns its children, is immutable once built and holds no
// references to Python (a field's name_token is an address only). Builders from outside input
// stop at max_descriptor_depth levels; every walk over a descriptor (validator, coercion, JSON
// Schema, Protobuf) recurses once per level.
// Builders must set `items` for array and set, and `inner` for optional: walks dereference them.
// Constraints and the other per-kind parts are read with details() and written with
// edit_details().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "schema/formats.hpp"
#include "schema/value.hpp"

namespace vorka::schema {

// Deep enough for any hand-written descriptor, shallow enough for a worker thread's stack.
inline constexpr std::size_t max_descriptor_depth = 256;

// The order is part of the model; kind_name gives the texts messages use.
enum class TypeKind : std::uint8_t {
  string, integer, float_, boolean, null, bytes, array, tuple, set, object, optional, union_,
  enum_, literal, email, url, uuid, datetime, date, time, decimal, any,
};

// "string", "integer", "float", ... "any".
std::string_view kind_name(TypeKind kind);
// The dict form's type names ("string", "int64", "list", "dict", ...); nullopt when unknown.
std::optional<TypeKind> kind_from_type_name(std::string_view name);

struct StringConstraints {
  std::optional<std::uint64_t> min_length, max_length;
  std::optional<std::string> pattern;
  std::optional<StringFormat> format;
};

struct IntConstraints {
  std::optional<std::int64_t> minimum, maximum, exclusive_minimum, exclusive_maximum, multiple_of;
};

struct FloatConstraints {
  std::optional<double> minimum, maximum, exclusive_minimum, exclusive_maximum, multiple_of;
};

struct ArrayConstraints {
  std::optional<std::uint64_t> min_items, max_items;
  bool unique_items = false;
};

struct FieldDescriptor;
struct TypeDetails;

// A node is small (56 bytes): what only some kinds use (constraints, tuple items, variants,
// enum values, additional properties) lives in a TypeDetails made on first write. A description
// that is not kept for reuse is read into a descriptor on every call, so such nodes are
// constructed, walked and destroyed once per call.
struct TypeDescriptor {
  TypeKind kind = TypeKind::any;
  bool nullable = false;                       // union: null accepted without trying variants
  std::unique_ptr<TypeDescriptor> items;       // array, set: the element descriptor
  std::unique_ptr<TypeDescriptor> inner;       // optional
  std::vector<FieldDescriptor> fields;         // object

  // User-provided, so value-initialization (make_unique, emplace_back) does not zero-fill the
  // object before constructing it: every member has its own initializer.
  TypeDescriptor() {}  // NOLINT(modernize-use-equals-default)
  explicit TypeDescriptor(TypeKind k) : kind(k) {}
  TypeDescriptor(TypeDescriptor&&) noexcept = default;
  TypeDescriptor& operator=(TypeDescriptor&&) noexcept;
  ~TypeDescriptor();

  // The details to read: shared empty ones when none were written.
  const TypeDetails& details() const noexcept;
  bool has_details() const noexcept { return details_ != nullptr; }
  // The details to write, made on first use.
  TypeDetails& edit_details();

 private:
  std::unique_ptr<TypeDetails> details_;
};

struct TypeDetails {
  StringConstraints string;                    // string
  IntConstraints integer;                      // integer
  FloatConstraints number;                     // float, decimal
  ArrayConstraints array;                      // array
  std::vector<TypeDescriptor> tuple_items;     // tuple: one per position
  std::vector<TypeDescriptor> variants;        // union
  std::vector<SchemaValue> values;             // enum, literal
  std::unique_ptr<TypeDescriptor> additional;  // object: what undeclared keys' values must satisfy
};

struct FieldDescriptor {
  FieldDescriptor() {}  // NOLINT(modernize-use-equals-default): as for TypeDescriptor
  explicit FieldDescriptor(std::string_view field_name) : name(field_name) {}

  std::string name;
  // The identity of the object the name was read from, when the reader keeps one (the Python
  // binding: the name's str, held by whoever keeps the descriptor for reuse). Compared with
  // other objects' addresses, never followed.
  const void* name_token = nullptr;
  TypeDescriptor type;
  bool required = true;
  std::optional<SchemaValue> default_;  // a present None is a default of Null
};

inline TypeDescriptor& TypeDescriptor::operator=(TypeDescriptor&&) noexcept = default;
inline TypeDescriptor::~TypeDescriptor() = default;

inline const TypeDetails& TypeDescriptor::details() const noexcept {
  // Never destroyed: worker threads may still validate while the process exits.
  static const TypeDetails* const none = new TypeDetails;
  return details_ ? *details_ : *none;
}

inline TypeDetails& TypeDescriptor::edit_details() {
  if (!details_) details_ = std::make_unique<TypeDetails>();
  return *details_;
}

}  // namespace vorka::schema
