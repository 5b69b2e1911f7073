// media/pdf/objects.hpp: PDF objects parsed from a file held in memory, for copying pages.
//
// Values keep their source text (numbers, names, strings as written), so a copied object is
// written back byte for byte apart from its references. Objects are found by their "n g obj"
// headers (a later definition of a number replaces an earlier one, as an update appended to the
// file does); objects inside object streams are not read.
// Limits: nesting deeper than max_depth is refused. Errors: ObjectError with a reason, which
// the caller names its page in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorka::media::pdf {

struct ObjectError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using ObjectId = std::pair<std::uint64_t, std::uint64_t>;  // number and generation

struct Value {
  enum class Kind : std::uint8_t { null, token, ref, array, dict } kind = Kind::null;
  std::string_view token;     // a number, boolean, name or string as written
  ObjectId ref{};             // kind ref
  std::vector<Value> items;   // array items; a dictionary's keys (name tokens) and values in turn

  // The value under a dictionary key given without its "/"; nullptr when absent.
  const Value* get(std::string_view key) const;
  bool is_name(std::string_view name) const { return kind == Kind::token && token.size() == name.size() + 1 && token[0] == '/' && token.substr(1) == name; }
};

struct IndirectObject {
  Value value;
  std::optional<std::string_view> stream;  // the stream's bytes, as written (still filtered)
};

class ObjectFile {
 public:
  static constexpr int max_depth = 256;

  explicit ObjectFile(std::string_view data);
  // The object whose header's " obj" stands at `obj` (a page's header, from the reader).
  IndirectObject parse_at(std::uint64_t obj);
  // The number and generation of that header; nullopt when none stands there.
  std::optional<ObjectId> id_at(std::uint64_t obj) const;
  // The object `id` refers to; ObjectError when it is not in the file.
  const IndirectObject& get(const ObjectId& id);
  // Whether the file has an encryption dictionary: its strings and streams cannot be copied out.
  bool encrypted() const { return encrypted_; }

 private:
  IndirectObject parse_object(std::size_t body);

  std::string_view data_;
  std::map<ObjectId, std::vector<std::size_t>> headers_;  // id -> " obj" positions, ascending
  std::map<ObjectId, IndirectObject> parsed_;
  bool object_streams_ = false, encrypted_ = false;
};

// Writes the value as PDF syntax, each reference through `ref` (which writes its replacement).
template <class Ref>
void write_value(std::string& out, const Value& v, Ref&& ref) {
  switch (v.kind) {
    case Value::Kind::null: out += "null"; return;
    case Value::Kind::token: out += v.token; return;
    case Value::Kind::ref: ref(out, v.ref); return;
    case Value::Kind::array:
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ' ';
        write_value(out, v.items[i], ref);
      }
      out += ']';
      return;
    case Value::Kind::dict:
      out += "<<";
      for (std::size_t i = 0; i + 1 < v.items.size(); i += 2) {
        out += ' ';
        out += v.items[i].token;
        out += ' ';
        write_value(out, v.items[i + 1], ref);
      }
      out += " >>";
      return;
  }
}

}  // namespace vorka::media::pdf
