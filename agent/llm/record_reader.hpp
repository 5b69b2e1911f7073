// agent/llm/record_reader.hpp: typed reading of vendor replies over core/json.
//
//   Doc doc = read_doc(body, 512);                // json::JsonError on bad JSON (one line)
//   Fields f = struct_fields(doc.root, "ClaudeUsage", {"input_tokens", "output_tokens"});
//   std::uint64_t n = as_u64(require(f, 0));      // RecordError "missing field `input_tokens`"
//
// The document is read once into a tree that remembers where each value and key ended, so a
// record-level fault can name its place like a syntax fault: "<message> at line L column C".
// Records follow one set of rules: unlisted keys are ignored, a listed key twice is "duplicate
// field `x`", a missing required one "missing field `x`", and a JSON array holding the fields
// in their listed order stands for the object (an array of the wrong length is refused).
// Threads: pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace vorka::agent::records {

struct Node {
  json::JsonKind kind = json::JsonKind::null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string s;
  std::vector<Node> items;             // array elements, or object values
  std::vector<std::string> keys;       // object keys, beside their values
  std::vector<std::size_t> key_ends;   // where each key ended
  std::size_t end = 0;                 // where the value ended
};

// A record fault and where it happened; located against the text at the reader's edge.
struct RecordError {
  std::string message;
  std::size_t offset;
};

// One document; refuses what core/json refuses, nesting deeper than max_depth included.
// Throws json::JsonError with the one-line message.
Node read_doc(std::string_view text, std::size_t max_depth);

// A value already in memory (a model's validated answer) as a tree; every offset is 0, so a
// RecordError from it is reported by its message alone. The value's depth is the caller's bound.
Node from_value(const json::JsonValue& v);

// "<message> at line L column C" for a RecordError against its text.
std::string locate(std::string_view text, const RecordError& e);

// The fields of a record, in listed order (null where absent).
using Fields = std::vector<const Node*>;
Fields struct_fields(const Node& n, std::string_view record, std::initializer_list<const char*> names);

// Field readers; `name` is the field's listed name (for missing-field texts), `owner` the record.
const Node& require(const Fields& f, std::size_t index, const char* name, const Node& owner);
bool present(const Node* n) noexcept;  // there and not null

std::string as_string(const Node& n);
std::optional<std::string> as_opt_string(const Node* n);
std::uint64_t as_u64(const Node& n);
std::uint32_t as_u32(const Node& n);
const std::vector<Node>& as_array(const Node& n, std::string_view of);
json::JsonValue as_json(const Node& n);

[[noreturn]] void fail(std::string message, std::size_t offset);
std::string unexpected(const Node& n);  // serde-style: `string "x"`, `integer `5``, `map`

}  // namespace vorka::agent::records
