// schema/validator.cpp: the depth-first walk over a descriptor and a value.
#include "schema/validator.hpp"
#include "core/hash.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "schema/constraints.hpp"
#include "schema/formats.hpp"

namespace vorka::schema {

// Checks a value against a type descriptor by a depth-first walk that appends failures to a list
// and goes on to the siblings. The walk strips optional wrappers, settles simple kinds on the
// spot, and comes back to itself for the children of arrays, tuples, sets, objects and unions.
// Each child gets a PathLink built on its parent's, so a failure carries its location. A value of
// the wrong variant leaves the first switch by a break and meets one shared type test. The format
// texts and the string check are also callable from outside, and the walk uses the same ones.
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

// The format is tested even when a constraint has failed, so one text can yield failures of both
// sorts. Without details there is nothing to check and any text passes.
void check_string_value(std::string_view s, const TypeDescriptor& d, const PathLink& at, FailureList& failures) {
  if (!d.has_details()) return;
  const auto& c = d.details().string;
  check_string_constraints(s, c, at, failures);
  if (c.format && !format_matches(*c.format, s))
    record_failure(failures, at, FailureKind::format_error,
                   vorka::fill("Invalid {} format", format_message_name(*c.format)));
}

namespace {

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

// Must stay in step with type_message: a kind that reaches the shared test in walk needs an entry
// in both, or it would accept only null and report an empty message. Array, tuple and set share
// the list variant and differ only in later checks.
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

// The message's {} takes the word for the value's actual type, as in "Expected string, got
// integer".
void type_failure(FailureList& failures, const PathLink& at, std::string_view message, const SchemaValue& value) {
  record_failure(failures, at, FailureKind::type_error, vorka::fill(message, type_word(value)));
}

void check_format_kind(const SchemaValue& value, const FormatKindTexts& texts, const PathLink& at,
                       FailureList& failures) {
  // A value that is not a string gets the type message alone; as_string is reached only after this
  // test.
  if (value.kind() != ValueKind::string) {
    type_failure(failures, at, texts.type_message, value);
    return;
  }
  if (!format_matches(texts.format, value.as_string()))
    record_failure(failures, at, FailureKind::format_error, std::string(texts.mismatch_message));
}

// Length and first byte before the library compare: keys are short, and most pairs differ in
// one of the two.
inline bool same_text(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && (a.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), a.size()) == 0));
}

// Finds a key's value in an object: the last pair of a repeated key is the one found. Small
// objects are searched from the back; larger ones get an open-addressing table of pair
// positions, a byte each on the stack up to stack_pairs pairs: no hash map nodes, no allocation.
class KeyIndex {
 public:
  // Keeps a reference to the object and stores positions in it, so the object must outlive the
  // index and not change meanwhile.
  explicit KeyIndex(const SchemaObject& object) : object_(object) {
    const std::size_t n = object.size();
    // small_ stays uninitialised on this path. find repeats the same size test and scans instead,
    // so the two conditions must change together.
    if (n <= linear_limit || n >= UINT32_MAX) return;  // positions must fit the large table's slots
    if (n <= stack_pairs) {
      std::fill_n(small_, stack_slots, std::uint8_t{0});
      build(small_, stack_slots);
    } else {
      // Starts at 128 slots and doubles, so the size stays a power of two, as the masks below
      // require. 64 pairs fit in 128 slots; 65 need 130, which gives 256.
      std::size_t size = 2 * stack_slots;
      while (size < 2 * n) size *= 2;  // at most half full: short probe runs
      large_.assign(size, 0);
      build(large_.data(), size);
    }
  }

  const SchemaValue* find(std::string_view key) const {
    const std::size_t n = object_.size();
    if (n <= linear_limit || n >= UINT32_MAX) {
      // Scanning from the back makes the last pair of a repeated key the first one met, which
      // agrees with what the table gives for larger objects.
      for (auto it = object_.rbegin(); it != object_.rend(); ++it)
        if (same_text(it->first, key)) return &it->second;
      return nullptr;
    }
    return n <= stack_pairs ? probe(small_, stack_slots, key) : probe(large_.data(), large_.size(), key);
  }

 private:
  static constexpr std::size_t linear_limit = 8, stack_pairs = 32, stack_slots = 2 * stack_pairs;

  // Slot values are pair positions + 1; 0 is an empty slot.
  template <class Slot>
  void build(Slot* slots, std::size_t size) {
    // With a power-of-two size, the mask does the work of a remainder: 64 slots give mask 63, and
    // a probe at slot 63 wraps to 0.
    const std::size_t mask = size - 1;
    for (std::size_t i = 0; i < object_.size(); ++i) {
      // Linear probing: a slot taken by another key sends the search one further. The loop ends
      // because at least half the slots stay empty. The hash picks only the starting slot;
      // same_text decides whether keys match.
      std::size_t s = key_hash(object_[i].first) & mask;
      // A later pair of the same key takes its slot: the last one wins.
      while (slots[s] && !same_text(object_[slots[s] - 1].first, object_[i].first)) s = (s + 1) & mask;
      // The + 1 keeps position 0 apart from an empty slot. With at most 32 pairs the largest
      // stored value is 32, well within a byte.
      slots[s] = static_cast<Slot>(i + 1);
    }
  }

  template <class Slot>
  const SchemaValue* probe(const Slot* slots, std::size_t size, std::string_view key) const {
    const std::size_t mask = size - 1;
    // Follows the same path as build. Nothing is ever removed from the table, so the first empty
    // slot proves the key absent.
    for (std::size_t s = key_hash(key) & mask; slots[s]; s = (s + 1) & mask)
      if (same_text(object_[slots[s] - 1].first, key)) return &object_[slots[s] - 1].second;
    return nullptr;
  }

  const SchemaObject& object_;
  std::uint8_t small_[stack_slots];
  std::vector<std::uint32_t> large_;
};

void walk(const SchemaValue& value, const TypeDescriptor& descriptor, const PathLink& at, FailureList& failures);

// Whether a key is one of the declared field names.
bool declared(const std::vector<FieldDescriptor>& fields, std::string_view key) {
  for (const auto& field : fields)
    if (same_text(field.name, key)) return true;
  return false;
}

void validate_object(const SchemaObject& object, const TypeDescriptor& d, const PathLink& at,
                     FailureList& failures) {
  // Declared fields come first, in descriptor order, whatever the order in the object. For a
  // repeated key only the last value is checked against its field.
  KeyIndex index(object);
  for (const auto& field : d.fields) {
    // A key present with a null value counts as found: its type decides whether null is accepted,
    // and it is not reported as missing. An absent field is a failure only if it is required and
    // has no default.
    if (const SchemaValue* found = index.find(field.name)) {
      walk(*found, field.type, PathLink(at, field.name), failures);
    } else if (field.required && !field.default_) {
      record_failure(failures, PathLink(at, field.name), FailureKind::missing, "Field required");
    }
  }
  // Without a descriptor for additional values, undeclared keys are ignored and cause no failure.
  if (!d.has_details() || !d.details().additional) return;
  const TypeDescriptor& additional = *d.details().additional;
  // Up to 16 fields, each key is compared with the names in turn. Beyond that the names are sorted
  // once and searched by halves; the views point into d.fields, which outlives them. Unlike the
  // declared fields, an undeclared key that repeats has each of its values walked.
  if (d.fields.size() <= 16) {
    for (const auto& [key, item] : object)
      if (!declared(d.fields, key)) walk(item, additional, PathLink(at, key), failures);
    return;
  }
  std::vector<std::string_view> names;
  names.reserve(d.fields.size());
  for (const auto& field : d.fields) names.push_back(field.name);
  std::sort(names.begin(), names.end());
  for (const auto& [key, item] : object)
    if (!std::binary_search(names.begin(), names.end(), std::string_view(key)))
      walk(item, additional, PathLink(at, key), failures);
}

void validate_union(const SchemaValue& value, const TypeDescriptor& d, const PathLink& at, FailureList& failures) {
  const auto& variants = d.details().variants;
  // Variants are tried in order and the first without failures wins. Each attempt writes to its
  // own list, so the complaints of a rejected variant never reach the caller.
  for (const auto& variant : variants) {
    FailureList private_failures;
    walk(value, variant, at, private_failures);
    if (private_failures.empty()) return;
  }
  // Names only the variants' outer kinds, separated by commas; why each one refused the value is
  // not told.
  std::string names;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i) names += ", ";
    names += kind_name(variants[i].kind);
  }
  record_failure(failures, at, FailureKind::type_error, vorka::fill("Value does not match any of: [{}]", names));
}

void walk(const SchemaValue& value, const TypeDescriptor& descriptor, const PathLink& at, FailureList& failures) {
  // Nested optionals are peeled in one go for a non-null value. With null the loop stops at the
  // first optional, which accepts it below.
  const TypeDescriptor* d = &descriptor;
  while (d->kind == TypeKind::optional && !value.is_null()) d = d->inner.get();
  const TypeKind kind = d->kind;

  // The commonest kinds first, each decided by the value's variant and the details, if any.
  switch (kind) {
    // In these cases a break means the variant is wrong and the shared type test below will report
    // it; a return means the kind is settled.
    case TypeKind::string:
      if (value.kind() != ValueKind::string) break;
      check_string_value(value.as_string(), *d, at, failures);
      return;
    case TypeKind::integer:
      // An integer may arrive in 64 bits or as a big_int, each with its own constraint check. A
      // boolean is neither, so it fails as "Expected integer, got boolean".
      if (value.kind() == ValueKind::int_) {
        if (d->has_details()) check_int_constraints(value.as_int(), d->details().integer, at, failures);
        return;
      }
      if (value.kind() != ValueKind::big_int) break;
      if (d->has_details()) check_big_int_constraints(value.as_big_int(), d->details().integer, at, failures);
      return;
    case TypeKind::boolean:
      if (value.kind() != ValueKind::bool_) break;
      return;
    case TypeKind::float_:
    case TypeKind::decimal: check_number(value, d->details().number, at, failures); return;
    case TypeKind::object:
      if (value.kind() != ValueKind::object) break;
      validate_object(value.as_object(), *d, at, failures);
      return;
    case TypeKind::array: {
      if (value.kind() != ValueKind::list) break;
      const auto& list = value.as_list();
      // Items are walked even when a constraint on the whole list fails, and the list's own
      // failures come first.
      if (d->has_details()) check_list_constraints(list, d->details().array, at, failures);
      for (std::size_t i = 0; i < list.size(); ++i) walk(list[i], *d->items, PathLink(at, i), failures);
      return;
    }
    case TypeKind::optional:  // only reached with a null value
    case TypeKind::any: return;
    case TypeKind::enum_:
    case TypeKind::literal: check_membership(value, d->details().values, at, failures); return;
    case TypeKind::email:
    case TypeKind::url:
    case TypeKind::uuid:
    case TypeKind::datetime:
    case TypeKind::date:
    case TypeKind::time: check_format_kind(value, *format_kind_texts(kind), at, failures); return;
    case TypeKind::union_:
      // Null is decided by the nullable flag alone: the variants are not tried, even if one of
      // them is the null kind.
      if (value.is_null()) {
        if (!d->nullable) record_failure(failures, at, FailureKind::type_error, "Value cannot be null");
        return;
      }
      validate_union(value, *d, at, failures);
      return;
    case TypeKind::null:
      if (!value.is_null()) type_failure(failures, at, type_message(kind), value);
      return;
    case TypeKind::bytes:
    case TypeKind::tuple:
    case TypeKind::set: break;
  }

  // Kinds that broke off on a mismatch always fail here. Only bytes, tuple and set can pass, so
  // the switch below handles just those.
  if (value.kind() != accepted_variant(kind)) {
    type_failure(failures, at, type_message(kind), value);
    return;
  }

  switch (kind) {
    case TypeKind::tuple: {
      const auto& list = value.as_list();
      const auto& items = d->details().tuple_items;
      // With the wrong length, items cannot be paired with their types, so this is the only
      // failure: two values for three types give "Tuple must have exactly 3 items (got 2)".
      if (list.size() != items.size()) {
        record_failure(failures, at, FailureKind::value_error,
                       vorka::fill("Tuple must have exactly {} items (got {})", items.size(), list.size()));
        return;
      }
      for (std::size_t i = 0; i < list.size(); ++i) walk(list[i], items[i], PathLink(at, i), failures);
      return;
    }
    case TypeKind::set: {
      const auto& list = value.as_list();
      // One set serves the whole list, so each item is tested against those before it. A repeated
      // item is still walked, after its duplicate test.
      std::unordered_set<std::string> seen;
      seen.reserve(list.size());
      for (std::size_t i = 0; i < list.size(); ++i) {
        set_duplicate_test(list[i], i, seen, at, failures);
        walk(list[i], *d->items, PathLink(at, i), failures);
      }
      return;
    }
    default: return;  // bytes: the variant is all there is to check
  }
}

}  // namespace

void validate_typed_value(const SchemaValue& value, const TypeDescriptor& descriptor, LocationPath& path,
                          FailureList& failures) {
  // The caller's path becomes the root link. There is no result to return: the value passed if the
  // list has not grown.
  walk(value, descriptor, PathLink(path), failures);
}

}  // namespace vorka::schema
