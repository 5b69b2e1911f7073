// mongo/bson/fields.hpp: a document's top-level fields by name, and the editable form of a document.
//
// Lookups walk the bytes (documents are small and read rarely); edits go through Fields, a list
// of (name, value) in field order: a name already there keeps its place and takes the new value,
// a new name goes to the end.
#pragma once

#include "mongo/bson/object_id.hpp"
#include "mongo/bson/reader.hpp"

#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vorka::mongo {

// The first field named key; false when there is none (or the bytes are corrupt before it).
bool find_field(std::string_view doc, std::string_view key, BsonElement& out) noexcept;

// find_field, but bytes that turn out corrupt before key is found raise RuntimeError
// "Invalid BSON document: corrupt data at byte {}" instead of reading as "no such field".
bool find_field_checked(std::string_view doc, std::string_view key, BsonElement& out);

// The "_id" of doc when it holds an ObjectId.
std::optional<ObjectId> object_id_field(std::string_view doc) noexcept;
// The "_id" of doc, whatever its kind.
std::optional<BsonValue> id_field(std::string_view doc);

// doc with "_id" set to id as its first field (doc must have no "_id").
std::string with_id_first(std::string_view doc, const ObjectId& id);

// doc without its "_id" field; the other fields keep their order.
std::string without_field(std::string_view doc, std::string_view key);

// {"_id": id}
std::string id_filter(const ObjectId& id);
// {"_id": {"$eq": id}}: an id of any type, matched as a value. As {"_id": id}, an embedded
// document id such as {"$gt": 0} would be read as an operator and match other documents.
std::string id_equal_filter(const BsonValue& id);

// The value of an ObjectId.
inline BsonValue object_id_value(const ObjectId& id) {
  return {BsonType::object_id, std::string(reinterpret_cast<const char*>(id.bytes.data()), 12)};
}

// A dotted path's parts: "a.b.0" is a, b, 0 (an empty path is one empty part).
std::vector<std::string_view> path_parts(std::string_view path);
// The value at parts under node: a document's field by name, an array's element by its index;
// nothing where a part is missing or the value on the way is neither.
std::optional<BsonValue> value_at_path(const BsonValue& node, std::span<const std::string_view> parts);
// node (null when missing) with the value at parts replaced by value, everything else kept: a
// missing document on the way is made, an array index past its end pads it with nulls (as
// MongoDB's $set does), and a value on the way that is neither document nor array (or an array
// under a part that is no index) is replaced by a document holding the rest of the path.
BsonValue with_value_at_path(const BsonValue* node, std::span<const std::string_view> parts, BsonValue value);

class Fields {
 public:
  Fields() = default;
  explicit Fields(std::string_view doc);  // RuntimeError for corrupt bytes (nothing is dropped quietly)
  void set(std::string_view key, BsonValue value);
  const BsonValue* find(std::string_view key) const noexcept;
  BsonValue* find(std::string_view key) noexcept;
  void prepend(std::string key, BsonValue value) { entries_.insert(entries_.begin(), {std::move(key), std::move(value)}); }
  std::string bytes() const;
  const std::vector<std::pair<std::string, BsonValue>>& entries() const noexcept { return entries_; }

 private:
  std::vector<std::pair<std::string, BsonValue>> entries_;
};

}  // namespace vorka::mongo
