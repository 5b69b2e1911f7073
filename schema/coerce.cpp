// schema/coerce.cpp: the lax conversion table and the strict variant check.
#include "schema/coerce.hpp"

#include <cstdlib>
#include <cmath>
#include <limits>
#include <string_view>

#include "core/text/number_text.hpp"
#include "schema/text_numbers.hpp"
#include "core/text/unicode.hpp"

namespace vorka::schema {

namespace {

using Outcome = CoerceOutcome;

// None and a text with nothing in it name no value: no kind invents one for them.
constexpr const char* none_word = "None";
constexpr const char* empty_word = "an empty string";

Outcome integer_from_text(std::string_view text) {
  std::int64_t v = 0;
  if (!lax_text_integer(text, v))
    return trim_white_space(text).empty() ? Outcome::refused(empty_word, TypeKind::integer) : Outcome::failed();
  return Outcome::coerced(SchemaValue::integer(v));
}

Outcome integer_from_float(double x) {
  constexpr double two_63 = 9223372036854775808.0;
  // 2^63 has no int64 twin: it fails like any larger value rather than turning into 2^63 - 1.
  if (!std::isfinite(x) || std::trunc(x) != x || x >= two_63 || x < -two_63) return Outcome::failed();
  return Outcome::coerced(SchemaValue::integer(static_cast<std::int64_t>(x)));
}

Outcome float_from_text(std::string_view text) {
  auto trimmed = trim_white_space(text);
  if (trimmed.empty()) return Outcome::refused(empty_word, TypeKind::float_);
  auto v = parse_float_text(trimmed);
  if (!v) return Outcome::failed();
  return Outcome::coerced(SchemaValue::float_(*v));
}

Outcome boolean_from_text(std::string_view text) {
  auto word = to_lower_full(trim_white_space(text));
  if (word.empty()) return Outcome::refused(empty_word, TypeKind::boolean);
  for (std::string_view yes : {"true", "yes", "on", "1", "t", "y"})
    if (word == yes) return Outcome::coerced(SchemaValue::boolean(true));
  for (std::string_view no : {"false", "no", "off", "0", "f", "n"})
    if (word == no) return Outcome::coerced(SchemaValue::boolean(false));
  return Outcome::failed();
}

// A container's members are coerced one by one: a list's items, a tuple's positions, an
// object's values (by the descriptor describe(member, index) gives; nullptr leaves the member
// as it is). Given a const container, the new one is started only at the first member that
// changes (until then the result may still be Unchanged, and the members before it are copied
// once). Given a container the caller owns and drops afterwards, the coerced members replace
// the old ones in place: no second container. Either way an Unchanged result has left every
// member as it was.
SchemaValue& member_value(SchemaValue& member) { return member; }
const SchemaValue& member_value(const SchemaValue& member) { return member; }
SchemaValue& member_value(std::pair<std::string, SchemaValue>& member) { return member.second; }
const SchemaValue& member_value(const std::pair<std::string, SchemaValue>& member) { return member.second; }

SchemaValue changed_member(const SchemaValue&, SchemaValue&& value) { return std::move(value); }
std::pair<std::string, SchemaValue> changed_member(const std::pair<std::string, SchemaValue>& member,
                                                   SchemaValue&& value) {
  return {member.first, std::move(value)};
}

SchemaValue container_of(SchemaList&& list) { return SchemaValue::list(std::move(list)); }
SchemaValue container_of(SchemaObject&& object) { return SchemaValue::object(std::move(object)); }

template <class Members, class Describe>
Outcome coerce_members(const SchemaValue& value, Describe describe, std::size_t depth) {
  const auto& members = std::get<Members>(value.v);
  std::optional<Members> out;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const TypeDescriptor* d = describe(members[i], i);
    auto o = d ? coerce_value(member_value(members[i]), *d, true, depth + 1) : Outcome::unchanged();
    if (o.kind == Outcome::Kind::failed) return o;
    if (o.kind == Outcome::Kind::coerced && !out) {
      out.emplace();
      out->reserve(members.size());
      out->insert(out->end(), members.begin(), members.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (!out) continue;
    if (o.value)
      out->push_back(changed_member(members[i], std::move(*o.value)));
    else
      out->push_back(members[i]);
  }
  if (!out) return Outcome::unchanged();
  return Outcome::coerced(container_of(std::move(*out)));
}

template <class Members, class Describe>
Outcome coerce_members(SchemaValue& value, Describe describe, std::size_t depth) {
  auto& members = std::get<Members>(value.v);
  bool any_coerced = false;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const TypeDescriptor* d = describe(members[i], i);
    if (!d) continue;
    auto o = coerce_value(std::move(member_value(members[i])), *d, true, depth + 1);
    if (o.kind == Outcome::Kind::failed) return o;
    if (o.kind == Outcome::Kind::coerced) {
      member_value(members[i]) = std::move(*o.value);
      any_coerced = true;
    }
  }
  if (!any_coerced) return Outcome::unchanged();
  return Outcome::coerced(std::move(value));
}

// What describes an object's member: its declared field (the first of that name, as the
// validator reads it), else the "additional" descriptor; nullptr for an undeclared key.
const TypeDescriptor* member_descriptor(const TypeDescriptor& d, std::string_view key) {
  for (const auto& field : d.fields)
    if (field.name == key) return &field.type;
  return d.details().additional.get();
}

Outcome lax_null(TypeKind kind) {
  switch (kind) {
    case TypeKind::string:
    case TypeKind::boolean:
    case TypeKind::integer:
    case TypeKind::float_: return Outcome::refused(none_word, kind);
    case TypeKind::array: return Outcome::failed();
    default: return Outcome::unchanged();
  }
}

Outcome lax_scalar(const ValueView& v, TypeKind kind) {
  switch (kind) {
    case TypeKind::string:
      switch (v.kind) {
        case ValueKind::bool_: return Outcome::coerced(SchemaValue::string(v.boolean ? "true" : "false"));
        case ValueKind::int_: return Outcome::coerced(SchemaValue::string(int_text(v.integer)));
        case ValueKind::big_int: return Outcome::coerced(SchemaValue::string(std::string(v.text)));
        case ValueKind::float_: return Outcome::coerced(SchemaValue::string(float_plain_text(v.number)));
        case ValueKind::string: return Outcome::unchanged();
        default: return Outcome::failed();
      }
    case TypeKind::integer:
      switch (v.kind) {
        case ValueKind::bool_: return Outcome::coerced(SchemaValue::integer(v.boolean ? 1 : 0));
        case ValueKind::int_:
        case ValueKind::big_int: return Outcome::unchanged();
        case ValueKind::float_: return integer_from_float(v.number);
        case ValueKind::string: return integer_from_text(v.text);
        default: return Outcome::failed();
      }
    case TypeKind::float_:
      switch (v.kind) {
        case ValueKind::bool_: return Outcome::coerced(SchemaValue::float_(v.boolean ? 1.0 : 0.0));
        case ValueKind::int_: return Outcome::coerced(SchemaValue::float_(static_cast<double>(v.integer)));
        case ValueKind::big_int: return Outcome::coerced(SchemaValue::float_(std::strtod(std::string(v.text).c_str(), nullptr)));
        case ValueKind::float_: return Outcome::unchanged();
        case ValueKind::string: return float_from_text(v.text);
        default: return Outcome::failed();
      }
    case TypeKind::boolean:
      switch (v.kind) {
        case ValueKind::bool_: return Outcome::unchanged();
        // Only the numbers that name a bool (0 and 1, 0.0 and 1.0) become one, as in pydantic:
        // 0.1, 2, 1e21, inf and NaN are no answer to a yes-or-no question.
        case ValueKind::int_:
          if (v.integer != 0 && v.integer != 1) return Outcome::failed();
          return Outcome::coerced(SchemaValue::boolean(v.integer == 1));
        case ValueKind::float_:
          if (v.number != 0.0 && v.number != 1.0) return Outcome::failed();
          return Outcome::coerced(SchemaValue::boolean(v.number == 1.0));
        case ValueKind::string: return boolean_from_text(v.text);
        default: return Outcome::failed();
      }
    default: return Outcome::unchanged();
  }
}

ValueView view_of(const SchemaValue& value) {
  ValueView v;
  v.kind = value.kind();
  switch (v.kind) {
    case ValueKind::bool_: v.boolean = value.as_bool(); break;
    case ValueKind::int_: v.integer = value.as_int(); break;
    case ValueKind::float_: v.number = value.as_float(); break;
    case ValueKind::string: v.text = value.as_string(); break;
    case ValueKind::big_int: v.text = value.as_big_int(); break;
    default: break;
  }
  return v;
}

template <class Value>  // const SchemaValue, or SchemaValue when the caller gives it up
Outcome lax(Value& value, const TypeDescriptor* d, std::size_t depth) {
  if (value.is_null()) return lax_null(d->kind);
  while (d->kind == TypeKind::optional) {
    if (++depth > max_coerce_depth) return Outcome::failed();
    d = d->inner.get();
  }
  switch (d->kind) {
    case TypeKind::string:
    case TypeKind::integer:
    case TypeKind::float_:
    case TypeKind::boolean: return lax_scalar(view_of(value), d->kind);
    case TypeKind::array:
      if (value.kind() != ValueKind::list) return Outcome::failed();
      [[fallthrough]];
    case TypeKind::set: {
      if (value.kind() != ValueKind::list) return Outcome::unchanged();  // the validator's to refuse
      const TypeDescriptor* items = d->items.get();
      return coerce_members<SchemaList>(value, [items](const SchemaValue&, std::size_t) { return items; }, depth);
    }
    case TypeKind::tuple: {
      if (value.kind() != ValueKind::list) return Outcome::unchanged();
      // Positions past those declared are left for the validator to refuse.
      const auto& positions = d->details().tuple_items;
      return coerce_members<SchemaList>(value, [&positions](const SchemaValue&, std::size_t i) {
        return i < positions.size() ? &positions[i] : nullptr;
      }, depth);
    }
    case TypeKind::object:
      if (value.kind() != ValueKind::object || (d->fields.empty() && !d->details().additional))
        return Outcome::unchanged();
      return coerce_members<SchemaObject>(value, [d](const std::pair<std::string, SchemaValue>& member, std::size_t) {
        return member_descriptor(*d, member.first);
      }, depth);
    default: return Outcome::unchanged();
  }
}

bool fits(ValueKind vk, TypeKind kind) {
  if (kind == TypeKind::any) return true;
  switch (vk) {
    case ValueKind::bool_: return kind == TypeKind::boolean;
    case ValueKind::int_:
    case ValueKind::big_int: return kind == TypeKind::integer || kind == TypeKind::float_ || kind == TypeKind::decimal;
    case ValueKind::float_: return kind == TypeKind::float_ || kind == TypeKind::decimal;
    case ValueKind::string:
      return kind == TypeKind::string || kind == TypeKind::email || kind == TypeKind::url || kind == TypeKind::uuid ||
             kind == TypeKind::datetime || kind == TypeKind::date || kind == TypeKind::time;
    case ValueKind::bytes: return kind == TypeKind::bytes;
    case ValueKind::list: return kind == TypeKind::array || kind == TypeKind::tuple || kind == TypeKind::set;
    case ValueKind::object: return kind == TypeKind::object;
    case ValueKind::null: return false;
  }
  return false;
}

bool strict_fits(const SchemaValue& value, const TypeDescriptor* d, std::size_t depth);

// The members of a container that fits its kind, each held to the same test as the top level:
// a list's items, a tuple's positions (as many as it declares), an object's declared fields and
// the values its "additional" descriptor covers. Other members are not described, so not checked.
bool strict_members(const SchemaValue& value, const TypeDescriptor& d, std::size_t depth) {
  switch (d.kind) {
    case TypeKind::array:
    case TypeKind::set:
      for (const auto& item : value.as_list())
        if (!strict_fits(item, d.items.get(), depth + 1)) return false;
      return true;
    case TypeKind::tuple: {
      const auto& list = value.as_list();
      const auto& positions = d.details().tuple_items;
      if (list.size() != positions.size()) return false;
      for (std::size_t i = 0; i < list.size(); ++i)
        if (!strict_fits(list[i], &positions[i], depth + 1)) return false;
      return true;
    }
    case TypeKind::object:
      for (const auto& [key, member] : value.as_object()) {
        const TypeDescriptor* described = member_descriptor(d, key);
        if (described && !strict_fits(member, described, depth + 1)) return false;
      }
      return true;
    default: return true;
  }
}

bool strict_fits(const SchemaValue& value, const TypeDescriptor* d, std::size_t depth) {
  if (depth > max_coerce_depth) return false;
  if (value.is_null()) {
    auto k = d->kind;
    return k == TypeKind::null || k == TypeKind::optional || k == TypeKind::any;
  }
  while (d->kind == TypeKind::optional) d = d->inner.get();
  return fits(value.kind(), d->kind) && strict_members(value, *d, depth);
}

Outcome strict(const SchemaValue& value, const TypeDescriptor* d, std::size_t depth) {
  return strict_fits(value, d, depth) ? Outcome::unchanged() : Outcome::failed();
}

}  // namespace

CoerceOutcome coerce_value(const SchemaValue& value, const TypeDescriptor& descriptor, bool lax_mode,
                           std::size_t depth) {
  if (depth > max_coerce_depth) return Outcome::failed();
  return lax_mode ? lax(value, &descriptor, depth) : strict(value, &descriptor, depth);
}

CoerceOutcome coerce_view(const ValueView& v, const TypeDescriptor& descriptor, std::size_t depth) {
  if (depth > max_coerce_depth) return Outcome::failed();
  if (v.kind == ValueKind::null) return lax_null(descriptor.kind);
  const TypeDescriptor* d = &descriptor;
  while (d->kind == TypeKind::optional) {
    if (++depth > max_coerce_depth) return Outcome::failed();
    d = d->inner.get();
  }
  if (d->kind == TypeKind::array) return Outcome::failed();  // only a list can become one
  return lax_scalar(v, d->kind);
}

bool lax_reads_members(ValueKind kind, const TypeDescriptor& descriptor) {
  const TypeDescriptor* d = &descriptor;
  while (d->kind == TypeKind::optional) d = d->inner.get();
  if (kind == ValueKind::list) return d->kind == TypeKind::set || d->kind == TypeKind::tuple;
  return kind == ValueKind::object && d->kind == TypeKind::object && (!d->fields.empty() || d->details().additional);
}

const TypeDescriptor* coerce_list_items(const TypeDescriptor& descriptor, std::size_t& depth) {
  const TypeDescriptor* d = &descriptor;
  if (depth > max_coerce_depth) return nullptr;
  while (d->kind == TypeKind::optional) {
    if (++depth > max_coerce_depth) return nullptr;
    d = d->inner.get();
  }
  return d->kind == TypeKind::array ? d->items.get() : nullptr;
}

CoerceOutcome coerce_value(SchemaValue&& value, const TypeDescriptor& descriptor, bool lax_mode, std::size_t depth) {
  if (depth > max_coerce_depth) return Outcome::failed();
  return lax_mode ? lax(value, &descriptor, depth) : strict(value, &descriptor, depth);
}

}  // namespace vorka::schema
