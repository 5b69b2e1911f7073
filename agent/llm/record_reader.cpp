// agent/llm/record_reader.cpp: the located tree and the record rules.
#include "agent/llm/record_reader.hpp"

#include <algorithm>
#include <iterator>

#include "core/error.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace vorka::agent::records {
namespace {

// Builds Nodes on a stack, as core/json's own tree builder builds JsonValues.
class NodeBuilder final : public json::JsonSink {
 public:
  void null() override { leaf(json::JsonKind::null); }
  void boolean(bool b) override { leaf(json::JsonKind::boolean).b = b; }
  void integer(std::int64_t i) override { leaf(json::JsonKind::integer).i = i; }
  void unsigned_integer(std::uint64_t u) override { leaf(json::JsonKind::unsigned_).u = u; }
  void floating(double d) override { leaf(json::JsonKind::float_).d = d; }
  // The digits stay as text in s, the field strings use too; kind tells the two apart.
  bool big_integer(std::string_view digits) override {
    leaf(json::JsonKind::big_integer).s = digits;
    return true;
  }
  void string(std::string_view s) override { leaf(json::JsonKind::string).s = s; }
  void key(std::string_view k) override {
    keys_.emplace_back(k);
    key_ends_.push_back(offset() - 1);  // before the ':'
  }
  // The children are already the last count entries of values_, so they are moved into n before n
  // itself is pushed. For {"a":1,"b":[2,3]} the stack holds 1, 2, 3; end_array(2) leaves 1 and
  // [2,3], and end_object(2) leaves the one object.
  void end_array(std::size_t count) override {
    Node n;
    n.kind = json::JsonKind::array;
    take(n, count);
    n.end = offset();
    values_.push_back(std::move(n));
  }
  void end_object(std::size_t count) override {
    Node n;
    n.kind = json::JsonKind::object;
    take(n, count);
    // The last count keys belong to this object; those below are keys of enclosing objects that
    // are still open. keys_ and key_ends_ are cut by the same count to stay in step.
    auto from = static_cast<std::ptrdiff_t>(keys_.size() - count);
    n.keys.assign(std::make_move_iterator(keys_.begin() + from), std::make_move_iterator(keys_.end()));
    n.key_ends.assign(key_ends_.begin() + from, key_ends_.end());
    keys_.resize(keys_.size() - count);
    key_ends_.resize(key_ends_.size() - count);
    n.end = offset();
    values_.push_back(std::move(n));
  }
  // Valid once, after a parse that ended normally, when the root is the one node left; on an empty
  // stack back() is undefined.
  Node take_root() { return std::move(values_.back()); }

 private:
  // The reference points into values_ and holds only until the next push, so the callers fill in
  // the value at once.
  Node& leaf(json::JsonKind kind) {
    Node& n = values_.emplace_back();
    n.kind = kind;
    n.end = offset();
    return n;
  }
  // Moves the last count nodes into n in document order and then drops their emptied shells; a
  // count of 0 gives no items.
  void take(Node& n, std::size_t count) {
    auto from = values_.end() - static_cast<std::ptrdiff_t>(count);
    n.items.assign(std::make_move_iterator(from), std::make_move_iterator(values_.end()));
    values_.resize(values_.size() - count);
  }
  // Finished nodes whose container has not closed yet.
  std::vector<Node> values_;
  std::vector<std::string> keys_;
  std::vector<std::size_t> key_ends_;
};

}  // namespace

// A parse error leaves as JsonError before take_root is reached, so a partly built tree is not
// returned.
Node read_doc(std::string_view text, std::size_t max_depth) {
  NodeBuilder builder;
  // Integers beyond 64 bits are kept exactly (a tool call's arguments reach the tool as written).
  json::parse_json(text, builder, json::ReadOptions{.max_depth = max_depth, .excerpt = false, .big_integers = true});
  return builder.take_root();
}

// Makes the same tree from a value that has no source text, recursing once per nesting level. No
// real positions exist, so offsets in errors about such a node do not point into any text.
Node from_value(const json::JsonValue& v) {
  Node n;
  n.kind = v.kind();
  switch (v.kind()) {
    case json::JsonKind::null: break;
    case json::JsonKind::boolean: n.b = v.as_bool(); break;
    case json::JsonKind::integer: n.i = v.as_int(); break;
    case json::JsonKind::unsigned_: n.u = v.as_unsigned(); break;
    case json::JsonKind::float_: n.d = v.as_float(); break;
    case json::JsonKind::string: n.s = v.as_string(); break;
    case json::JsonKind::big_integer: n.s = v.as_big_integer(); break;
    case json::JsonKind::array:
      n.items.reserve(v.as_array().size());
      for (const auto& item : v.as_array()) n.items.push_back(from_value(item));
      break;
    case json::JsonKind::object:
      n.items.reserve(v.as_object().size());
      n.keys.reserve(v.as_object().size());
      for (const auto& [k, item] : v.as_object()) {
        n.keys.push_back(k);
        n.items.push_back(from_value(item));
      }
      // The zeros keep key_ends as long as keys: struct_fields reads key_ends[k] when it reports a
      // duplicate.
      n.key_ends.assign(n.keys.size(), 0);
      break;
  }
  return n;
}

// text must be the one the nodes were read from, since the offset has meaning only there.
std::string locate(std::string_view text, const RecordError& e) {
  auto [line, column] = json::line_column(text, e.offset);
  return fill("{} at line {} column {}", e.message, line, column);
}

// Never returns normally; callers such as as_string and require go on to use the value right after
// the check on the strength of that.
void fail(std::string message, std::size_t offset) { throw RecordError{std::move(message), offset}; }

// Gives the "found" half of a type error: as_string on the number 5 reports "invalid type: integer
// `5`, expected a string".
std::string unexpected(const Node& n) {
  switch (n.kind) {
    case json::JsonKind::null: return "null";
    case json::JsonKind::boolean: return n.b ? "boolean `true`" : "boolean `false`";
    case json::JsonKind::integer: return fill("integer `{}`", n.i);
    case json::JsonKind::unsigned_: return fill("integer `{}`", n.u);
    case json::JsonKind::big_integer: return fill("integer `{}`", n.s);
    case json::JsonKind::float_: {
      std::string t;
      json::append_float(t, n.d);
      return fill("floating point `{}`", t);
    }
    case json::JsonKind::string: {
      std::string t;
      json::append_string(t, n.s);
      return "string " + t;
    }
    case json::JsonKind::array: return "sequence";
    case json::JsonKind::object: return "map";
  }
  return "value";
}

// Returns one slot per name, in the order of names, each pointing into n or null when the field is
// absent; n must outlive the result. Keys not in names are ignored. Callers use fixed indexes, so
// reordering names means changing those too.
Fields struct_fields(const Node& n, std::string_view record, std::initializer_list<const char*> names) {
  Fields out(names.size(), nullptr);
  if (n.kind == json::JsonKind::object) {
    for (std::size_t k = 0; k < n.keys.size(); ++k) {
      auto it = std::find_if(names.begin(), names.end(), [&](const char* f) { return n.keys[k] == f; });
      if (it == names.end()) continue;
      auto idx = static_cast<std::size_t>(it - names.begin());
      // A null value fills its slot as well, so a known key given twice is refused even if the
      // first was null.
      if (out[idx]) fail(fill("duplicate field `{}`", *it), n.key_ends[k]);
      out[idx] = &n.items[k];
    }
    return out;
  }
  // A record may also come as an array with its fields by position, and then the length must match
  // exactly: one item for two names fails with "invalid length 1".
  if (n.kind == json::JsonKind::array) {
    if (n.items.size() < names.size())
      fail(fill("invalid length {}, expected struct {} with {} elements", n.items.size(), record, names.size()),
           n.end);
    if (n.items.size() > names.size())
      fail(fill("invalid length {}, expected fewer elements in array", n.items.size()), n.end);
    for (std::size_t k = 0; k < names.size(); ++k) out[k] = &n.items[k];
    return out;
  }
  fail(fill("invalid type: {}, expected struct {}", unexpected(n), record), n.end);
}

// index is the position in the list given to struct_fields, while name serves only the message. A
// null value passes, and it is up to the as_ function that follows to refuse it.
const Node& require(const Fields& f, std::size_t index, const char* name, const Node& owner) {
  if (!f[index]) fail(fill("missing field `{}`", name), owner.end);
  return *f[index];
}

// Treats an absent field and a null one alike, which a plain pointer test does not.
bool present(const Node* n) noexcept { return n && n->kind != json::JsonKind::null; }

std::string as_string(const Node& n) {
  if (n.kind != json::JsonKind::string) fail(fill("invalid type: {}, expected a string", unexpected(n)), n.end);
  return n.s;
}

// Only absence and null give nullopt; a value of another type still fails.
std::optional<std::string> as_opt_string(const Node* n) {
  if (!present(n)) return std::nullopt;
  return as_string(*n);
}

std::uint64_t as_u64(const Node& n) {
  if (n.kind == json::JsonKind::unsigned_) return n.u;
  if (n.kind == json::JsonKind::integer) {
    // Checked before the cast, which would turn -1 into 18446744073709551615.
    if (n.i < 0) fail(fill("invalid value: integer `{}`, expected u64", n.i), n.end);
    return static_cast<std::uint64_t>(n.i);
  }
  fail(fill("invalid type: {}, expected u64", unexpected(n)), n.end);
}

std::uint32_t as_u32(const Node& n) {
  // 4294967295 is the largest value let through; 4294967296 and -1 fall to the next line and fail
  // as out of range.
  if (n.kind == json::JsonKind::integer && n.i >= 0 && n.i <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(n.i);
  if (n.kind == json::JsonKind::integer) fail(fill("invalid value: integer `{}`, expected u32", n.i), n.end);
  // A node of the unsigned kind is refused whatever its value; only the integer kind can pass.
  if (n.kind == json::JsonKind::unsigned_) fail(fill("invalid value: integer `{}`, expected u32", n.u), n.end);
  fail(fill("invalid type: {}, expected u32", unexpected(n)), n.end);
}

// Returns a reference into n, so callers must keep the tree alive while they walk the items.
const std::vector<Node>& as_array(const Node& n, std::string_view) {
  if (n.kind != json::JsonKind::array) fail(fill("invalid type: {}, expected a sequence", unexpected(n)), n.end);
  return n.items;
}

// The way back from from_value: copies the tree into a plain value and drops the positions. The
// Gemini reader uses it for call arguments, which can have any shape.
json::JsonValue as_json(const Node& n) {
  switch (n.kind) {
    case json::JsonKind::null: return json::JsonValue(nullptr);
    case json::JsonKind::boolean: return json::JsonValue(n.b);
    case json::JsonKind::integer: return json::JsonValue(n.i);
    case json::JsonKind::unsigned_: return json::JsonValue(n.u);
    case json::JsonKind::float_: return json::JsonValue(n.d);
    case json::JsonKind::string: return json::JsonValue(n.s);
    case json::JsonKind::big_integer: return json::JsonValue(json::JsonBigInteger{n.s});
    case json::JsonKind::array: {
      json::JsonArray a;
      a.reserve(n.items.size());
      for (const auto& item : n.items) a.push_back(as_json(item));
      return json::JsonValue(std::move(a));
    }
    case json::JsonKind::object: {
      json::JsonObject o;
      o.reserve(n.items.size());
      // keys and items run in parallel, so k picks a matching pair. Order is kept, and no check
      // for duplicate keys is made here.
      for (std::size_t k = 0; k < n.items.size(); ++k) o.emplace_back(n.keys[k], as_json(n.items[k]));
      return json::JsonValue(std::move(o));
    }
  }
  return json::JsonValue(nullptr);
}

}  // namespace vorka::agent::records
