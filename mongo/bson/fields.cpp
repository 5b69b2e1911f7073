// mongo/bson/fields.cpp: field lookup and the editable document.
#include "mongo/bson/fields.hpp"

#include "core/error.hpp"
#include "mongo/bson/writer.hpp"

namespace vorka::mongo {

// On a match, out's key and payload are views into doc, so doc must outlive them; without one, out
// is left as it was.
bool find_field(std::string_view doc, std::string_view key, BsonElement& out) noexcept {
  BsonIter it(doc);
  BsonElement e;
  while (it.next(e))
    if (e.key == key) {
      out = e;
      return true;
    }
  return false;
}

namespace {
[[noreturn]] void corrupt(std::size_t offset) {
  throw Error(ErrorKind::runtime, fill("Invalid BSON document: corrupt data at byte {}", offset));
}
}  // namespace

bool find_field_checked(std::string_view doc, std::string_view key, BsonElement& out) {
  BsonIter it(doc);
  BsonElement e;
  while (it.next(e))
    if (e.key == key) {
      out = e;
      return true;
    }
  // next() returns false both at the end of the document and at bad bytes, and only corrupt()
  // tells the two apart.
  if (it.corrupt()) corrupt(it.offset());
  return false;
}

std::optional<ObjectId> object_id_field(std::string_view doc) noexcept {
  BsonElement e;
  // The type test comes first because from_bytes copies 12 bytes without looking at the size.
  if (find_field(doc, "_id", e) && e.type == BsonType::object_id) return ObjectId::from_bytes(e.payload);
  return std::nullopt;
}

std::optional<BsonValue> id_field(std::string_view doc) {
  BsonElement e;
  if (find_field(doc, "_id", e)) return BsonValue{e.type, std::string(e.payload)};
  return std::nullopt;
}

std::string with_id_first(std::string_view doc, const ObjectId& id) {
  std::string out;
  out.reserve(doc.size() + 17);
  // The 17 added bytes are 1 for the type, 4 for "_id" with its NUL and 12 for the id, so an empty
  // document of 5 bytes becomes one of 22.
  put_i32(out, static_cast<std::int32_t>(doc.size() + 17));
  out.push_back(static_cast<char>(BsonType::object_id));
  out.append("_id", 4);  // with its NUL
  out.append(reinterpret_cast<const char*>(id.bytes.data()), 12);
  // Skips only the old length prefix. The remaining elements come along with doc's own closing
  // zero, so none is written here.
  out.append(doc.substr(4));
  return out;
}

std::string without_field(std::string_view doc, std::string_view key) {
  BsonWriter w;
  BsonIter it(doc);
  BsonElement e;
  // Every element named key is dropped, duplicates included; the others are copied as raw
  // payloads, without looking inside nested values.
  while (it.next(e))
    if (e.key != key) w.raw(e.key, e.type, e.payload);
  return std::move(w).finish();
}

std::string id_filter(const ObjectId& id) {
  BsonWriter w;
  w.value("_id", object_id_value(id));
  return std::move(w).finish();
}

std::string id_equal_filter(const BsonValue& id) {
  BsonWriter w;
  std::size_t at = w.open(BsonType::document, "_id");
  w.value("$eq", id);
  w.close(at);
  return std::move(w).finish();
}

// Names and payloads are copied, so the object does not depend on doc afterwards. Duplicate names
// stay as separate entries, and find() and set() then reach only the first of them.
Fields::Fields(std::string_view doc) {
  BsonIter it(doc);
  BsonElement e;
  while (it.next(e)) entries_.emplace_back(std::string(e.key), BsonValue{e.type, std::string(e.payload)});
  if (it.corrupt()) corrupt(it.offset());
}

void Fields::set(std::string_view key, BsonValue value) {
  if (auto* v = find(key)) {
    *v = std::move(value);
    return;
  }
  entries_.emplace_back(std::string(key), std::move(value));
}

const BsonValue* Fields::find(std::string_view key) const noexcept {
  for (const auto& [k, v] : entries_)
    if (k == key) return &v;
  return nullptr;
}

// The pointer leads into entries_, so it must not be used after set() or prepend() has added an
// entry, which can move the storage.
BsonValue* Fields::find(std::string_view key) noexcept {
  for (auto& [k, v] : entries_)
    if (k == key) return &v;
  return nullptr;
}

std::string Fields::bytes() const {
  BsonWriter w;
  for (const auto& [k, v] : entries_) w.value(k, v);
  return std::move(w).finish();
}

std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t dot = path.find('.');
    // With no dot left, dot is npos and substr takes the whole remainder. That last part is pushed
    // even when empty: "a." gives "a" and "". The parts are views into path's text.
    parts.push_back(path.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    path.remove_prefix(dot + 1);
  }
}

namespace {
// An array element's index as MongoDB reads it in a path: decimal digits, no leading zero.
std::optional<std::size_t> array_index(std::string_view part) {
  // Nine digits at most keep n below 10^9, so the sum cannot overflow. "0" passes, while "01" and
  // the empty part do not.
  if (part.empty() || part.size() > 9 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
  std::size_t n = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}
}  // namespace

std::optional<BsonValue> value_at_path(const BsonValue& node, std::span<const std::string_view> parts) {
  if (parts.empty()) return node;
  if (node.type != BsonType::document && node.type != BsonType::array) return std::nullopt;
  // A part that is no index finds nothing in an array, even if the stored bytes hold an element
  // with that key.
  if (node.type == BsonType::array && !array_index(parts[0])) return std::nullopt;
  BsonElement e;
  // Array elements are found by their stored key text, so part "2" matches the element keyed "2".
  // Bytes that are corrupt before the key throw instead of giving nothing.
  if (!find_field_checked(node.payload, parts[0], e)) return std::nullopt;
  return value_at_path(BsonValue{e.type, std::string(e.payload)}, parts.subspan(1));
}

// Rebuilds each container on the path from the inside out. With no node, parts a and b and the
// value Int32(1), the inner call makes {"b": 1} and the outer one wraps it as {"a": {"b": 1}}.
BsonValue with_value_at_path(const BsonValue* node, std::span<const std::string_view> parts, BsonValue value) {
  if (parts.empty()) return value;
  if (node && node->type == BsonType::array) {
    if (auto index = array_index(parts[0])) {
      std::vector<BsonValue> items;
      BsonIter it(node->payload);
      BsonElement e;
      while (it.next(e)) items.push_back({e.type, std::string(e.payload)});
      if (it.corrupt()) corrupt(it.offset());
      // Index 3 in an array of one item grows it to four: slots 1 and 2 stay null and slot 3 is
      // filled next.
      if (*index >= items.size()) items.resize(*index + 1);  // BsonValue{} is null
      items[*index] = with_value_at_path(&items[*index], parts.subspan(1), std::move(value));
      BsonWriter w;
      char key[24];
      // Keys are written anew from the position, so the result is numbered 0, 1, 2 and so on,
      // whatever keys the old array held.
      for (std::size_t i = 0; i < items.size(); ++i) w.value(index_key(i, key), items[i]);
      return {BsonType::array, std::move(w).finish()};
    }
  }
  // Reached by an array too when the part is no index. Whatever is not a document starts from an
  // empty Fields, which discards the old value.
  Fields fields = node && node->type == BsonType::document ? Fields(node->payload) : Fields();
  // The pointer from find() is used only inside this call; set() may add an entry and move the
  // storage, so it has to come after.
  BsonValue inner = with_value_at_path(fields.find(parts[0]), parts.subspan(1), std::move(value));
  fields.set(parts[0], std::move(inner));
  return {BsonType::document, fields.bytes()};
}

}  // namespace vorka::mongo
