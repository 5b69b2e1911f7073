// agent/schema_adapter.hpp: core/json's JsonValue seen through valijson's adapter interface, so
// a schema and a value held as JsonValue trees are compiled and checked without a copy.
//
// An object member is looked up by its first occurrence; an integer above int64's range
// (unsigned or beyond 64 bits) is a number that is not an integer to valijson (it reads it as a
// double).
// Threads: views over a tree the caller keeps alive and unchanged; any thread.
#pragma once

#ifndef VALIJSON_USE_EXCEPTIONS
// Defined before the valijson headers below, which read it while they are preprocessed; a value
// the build already set is kept.
#define VALIJSON_USE_EXCEPTIONS 1
#endif

#include <valijson/exceptions.hpp>
#include <valijson/internal/adapter.hpp>
#include <valijson/internal/basic_adapter.hpp>
#include <valijson/internal/frozen_value.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "core/json/value.hpp"

namespace vorka::agent::schema {

// Declared ahead because the views and Member name these types before they can be defined. This is
// also why begin(), end() and find() get their bodies at the bottom, once the iterators are
// complete.
class JsonAdapter;
class ArrayIterator;
class MemberIterator;

using Member = std::pair<std::string, JsonAdapter>;

// A function-local static is built once, even with several threads calling, and lasts until exit,
// so a default-constructed view can point into it without owning anything.
inline const json::JsonValue& empty_array() {
  static const json::JsonValue v{json::JsonArray{}};
  return v;
}
inline const json::JsonValue& empty_object() {
  static const json::JsonValue v{json::JsonObject{}};
  return v;
}

// Holds a pointer to the array inside the caller's tree, so copying a view copies no elements, and
// the pointer is never null.
class JsonArrayView {
 public:
  using const_iterator = ArrayIterator;
  using iterator = ArrayIterator;
  JsonArrayView() : v_(&empty_array().as_array()) {}
  // The value must be an array; getArrayOptional() checks the kind before coming here.
  explicit JsonArrayView(const json::JsonValue& v) : v_(&v.as_array()) {}
  ArrayIterator begin() const;
  ArrayIterator end() const;
  std::size_t size() const { return v_->size(); }

 private:
  const json::JsonArray* v_;
};

class JsonObjectView {
 public:
  using const_iterator = MemberIterator;
  using iterator = MemberIterator;
  JsonObjectView() : v_(&empty_object().as_object()) {}
  explicit JsonObjectView(const json::JsonValue& v) : v_(&v.as_object()) {}
  MemberIterator begin() const;
  MemberIterator end() const;
  // Gives end() when no member has that name. The scan is linear, so its cost grows with the
  // number of members.
  MemberIterator find(const std::string& name) const;
  std::size_t size() const { return v_->size(); }

 private:
  const json::JsonObject* v_;
};

// Unlike the views, this keeps a JsonValue of its own, so a frozen value can outlive the tree it
// was taken from, as valijson needs for values it stores in a compiled schema.
class FrozenJson final : public valijson::adapters::FrozenValue {
 public:
  explicit FrozenJson(json::JsonValue v) : v_(std::move(v)) {}
  FrozenValue* clone() const override { return new FrozenJson(v_); }
  bool equalTo(const valijson::adapters::Adapter& other, bool strict) const override;

 private:
  json::JsonValue v_;
};

// What BasicAdapter asks about one value. The getters return false and leave `out` untouched when
// the kind does not match, so callers must test the result first.
class JsonValueView {
 public:
  JsonValueView() : v_(&empty_object()) {}
  explicit JsonValueView(const json::JsonValue& v) : v_(&v) {}

  // The caller owns the returned object, as it does the one from clone().
  valijson::adapters::FrozenValue* freeze() const { return new FrozenJson(*v_); }

  opt::optional<JsonArrayView> getArrayOptional() const {
    if (isArray()) return opt::make_optional(JsonArrayView(*v_));
    return {};
  }
  bool getArraySize(std::size_t& out) const {
    if (!isArray()) return false;
    out = v_->as_array().size();
    return true;
  }
  bool getBool(bool& out) const {
    if (!isBool()) return false;
    out = v_->as_bool();
    return true;
  }
  // Plain integers give false here and are read through getInteger(). The conversion may round:
  // 18446744073709551615 held as unsigned comes out as 18446744073709551616.0, and a big integer
  // beyond double's range becomes infinity through strtod.
  bool getDouble(double& out) const {
    if (v_->kind() == json::JsonKind::float_) out = v_->as_float();
    else if (v_->kind() == json::JsonKind::unsigned_) out = static_cast<double>(v_->as_unsigned());
    else if (v_->kind() == json::JsonKind::big_integer) out = std::strtod(v_->as_big_integer().c_str(), nullptr);
    else return false;
    return true;
  }
  bool getInteger(std::int64_t& out) const {
    if (!isInteger()) return false;
    out = v_->as_int();
    return true;
  }
  opt::optional<JsonObjectView> getObjectOptional() const {
    if (isObject()) return opt::make_optional(JsonObjectView(*v_));
    return {};
  }
  bool getObjectSize(std::size_t& out) const {
    if (!isObject()) return false;
    out = v_->as_object().size();
    return true;
  }
  bool getString(std::string& out) const {
    if (!isString()) return false;
    out = v_->as_string();
    return true;
  }
  // Each JsonValue carries its own kind, so the string "5" is a string and not a number in
  // disguise.
  static bool hasStrictTypes() { return true; }
  bool isArray() const { return v_->kind() == json::JsonKind::array; }
  bool isBool() const { return v_->kind() == json::JsonKind::boolean; }
  // Covers the same three kinds as getDouble() and must stay in step with it. No kind is both this
  // and isInteger(), so a float 1.0 is a double here.
  bool isDouble() const {
    return v_->kind() == json::JsonKind::float_ || v_->kind() == json::JsonKind::unsigned_ ||
           v_->kind() == json::JsonKind::big_integer;
  }
  bool isInteger() const { return v_->kind() == json::JsonKind::integer; }
  bool isNull() const { return v_->is_null(); }
  bool isNumber() const { return isInteger() || isDouble(); }
  bool isObject() const { return v_->kind() == json::JsonKind::object; }
  bool isString() const { return v_->kind() == json::JsonKind::string; }

 private:
  const json::JsonValue* v_;
};

// BasicAdapter builds valijson's whole adapter interface from the four types given here; this
// class only adds the way in from a JsonValue.
class JsonAdapter
    : public valijson::adapters::BasicAdapter<JsonAdapter, JsonArrayView, Member, JsonObjectView, JsonValueView> {
 public:
  JsonAdapter() = default;
  explicit JsonAdapter(const json::JsonValue& v) : BasicAdapter(JsonValueView{v}) {}
};

// Elements are not stored as adapters: each dereference makes a new JsonAdapter by value, which is
// only a pointer to the element.
class ArrayIterator {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = JsonAdapter;
  using difference_type = JsonAdapter;
  using pointer = JsonAdapter*;
  using reference = JsonAdapter&;

  explicit ArrayIterator(json::JsonArray::const_iterator it) : it_(it) {}
  JsonAdapter operator*() const { return JsonAdapter(*it_); }
  // The adapter is a temporary, so the proxy holds it until the member access through -> is done.
  valijson::adapters::DerefProxy<JsonAdapter> operator->() const {
    return valijson::adapters::DerefProxy<JsonAdapter>(**this);
  }
  bool operator==(const ArrayIterator& o) const { return it_ == o.it_; }
  bool operator!=(const ArrayIterator& o) const { return it_ != o.it_; }
  const ArrayIterator& operator++() {
    ++it_;
    return *this;
  }
  ArrayIterator operator++(int) {
    ArrayIterator pre(it_);
    ++it_;
    return pre;
  }
  const ArrayIterator& operator--() {
    --it_;
    return *this;
  }
  // Moves in one step, with no bounds check: the caller must stay between begin() and end().
  void advance(std::ptrdiff_t n) { it_ += n; }

 private:
  json::JsonArray::const_iterator it_;
};

class MemberIterator {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = Member;
  using difference_type = Member;
  using pointer = Member*;
  using reference = Member&;

  explicit MemberIterator(json::JsonObject::const_iterator it) : it_(it) {}
  // Each dereference copies the key into a new string, while the value remains a view of the tree.
  Member operator*() const { return Member(it_->first, JsonAdapter(it_->second)); }
  valijson::adapters::DerefProxy<Member> operator->() const { return valijson::adapters::DerefProxy<Member>(**this); }
  bool operator==(const MemberIterator& o) const { return it_ == o.it_; }
  bool operator!=(const MemberIterator& o) const { return it_ != o.it_; }
  const MemberIterator& operator++() {
    ++it_;
    return *this;
  }
  MemberIterator operator++(int) {
    MemberIterator pre(it_);
    ++it_;
    return pre;
  }
  const MemberIterator& operator--() {
    --it_;
    return *this;
  }

 private:
  json::JsonObject::const_iterator it_;
};

// Defined here because it needs JsonAdapter complete. The temporary adapter views v_ just for the
// comparison, which follows valijson's own rules for `strict`.
inline bool FrozenJson::equalTo(const valijson::adapters::Adapter& other, bool strict) const {
  return JsonAdapter(v_).equalTo(other, strict);
}
inline ArrayIterator JsonArrayView::begin() const { return ArrayIterator(v_->begin()); }
inline ArrayIterator JsonArrayView::end() const { return ArrayIterator(v_->end()); }
inline MemberIterator JsonObjectView::begin() const { return MemberIterator(v_->begin()); }
inline MemberIterator JsonObjectView::end() const { return MemberIterator(v_->end()); }
inline MemberIterator JsonObjectView::find(const std::string& name) const {
  return MemberIterator(std::find_if(v_->begin(), v_->end(), [&](const auto& m) { return m.first == name; }));
}

}  // namespace vorka::agent::schema

// valijson finds an adapter's document type and name through this trait, so it must be specialised
// before a schema parser or validator is instantiated with JsonAdapter.
template <>
struct valijson::adapters::AdapterTraits<vorka::agent::schema::JsonAdapter> {
  using DocumentType = vorka::json::JsonValue;
  static std::string adapterName() { return "JsonAdapter"; }
};
