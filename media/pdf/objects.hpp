// media/pdf/objects.hpp: PDF objects parsed from a file held in memory, for reading and copying pages.
//
// Values keep their source text (numbers, names, strings as written), so a copied object is
// written back byte for byte apart from its references. Objects are found by their "n g obj"
// headers, the object number standing at a token start (a later definition of a number replaces
// an earlier one, as an update appended to the file does), in one pass over the file that steps
// over each stream's data: a header spelled inside a stream is no object. A stream ends where its
// direct /Length says when "endstream" stands there, else at the first "endstream" after its data.
// Objects inside object streams are not read. The trailer (or cross-reference stream) names the
// catalog and the document information.
// Limits: nesting deeper than max_depth is refused. Errors: ObjectError with a reason, which
// the caller names its page in.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory_resource>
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
// An object that is not among the headers of a file that has object streams: taken to be inside
// one, which this reader does not read.
struct ObjectStreamError : ObjectError {
  using ObjectError::ObjectError;
};

using ObjectId = std::pair<std::uint64_t, std::uint64_t>;  // number and generation

struct Value {
  Value() = default;
  explicit Value(std::pmr::memory_resource* arena) : items(arena) {}

  enum class Kind : std::uint8_t { null, token, ref, array, dict } kind = Kind::null;
  std::string_view token;          // a number, boolean, name or string as written
  ObjectId ref{};                  // kind ref
  std::pmr::vector<Value> items;   // array items; a dictionary's keys (name tokens) and values in turn

  // The value under a dictionary key given without its "/"; nullptr when absent.
  const Value* get(std::string_view key) const;
  bool is_name(std::string_view name) const { return kind == Kind::token && token.size() == name.size() + 1 && token[0] == '/' && token.substr(1) == name; }
};

struct IndirectObject {
  Value value;
  std::optional<std::string_view> stream;  // the stream's bytes, as written (still filtered)
  std::uint64_t header = 0;                // where the " obj" of the definition read stands
};

using ItemScratch = std::deque<std::vector<Value>>;  // a parser's items by nesting level

// What the newest trailer dictionary, or the cross-reference stream startxref points to, says.
struct Trailer {
  std::optional<ObjectId> root;
  std::optional<ObjectId> info;  // the document information: of the dictionary naming the root, or a newer one
  bool found = false;      // a trailer dictionary or cross-reference stream was read
  bool encrypted = false;  // it names an encryption dictionary
};

// Longer /Parent chains are taken for a loop: real page trees are a few levels deep.
inline constexpr int max_tree_depth = 64;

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
  // The value `v` stands for: the object's value when it is a reference, else v itself.
  const Value& resolve(const Value& v) { return v.kind == Value::Kind::ref ? get(v.ref).value : v; }
  // Whether an encryption dictionary is named anywhere (for a file whose trailer cannot be read).
  bool names_encryption() const;
  // Whether the file has object streams: one was read in the pass, or "/ObjStm" stands anywhere.
  bool has_object_streams() const;
  Trailer trailer();
  // Every "endstream" in the file, ascending.
  const std::vector<std::uint64_t>& endstreams();
  // Where the " obj" of every object header stands (outside stream data), ascending.
  const std::vector<std::uint64_t>& header_positions() const { return header_positions_; }
  // Whether `at` lies inside the data of a stream the pass stepped over.
  bool in_stream_data(std::uint64_t at) const;

 private:
  IndirectObject parse_object(std::size_t body, std::size_t value_end);
  std::size_t endstream_after(std::size_t from);

  std::string_view data_;
  // The items of every container parsed, freed at once with the file: most of a parse's cost
  // was allocating and freeing them one by one. Declared before the objects that use it.
  std::pmr::monotonic_buffer_resource arena_{std::size_t{64} << 10};
  std::vector<std::pair<ObjectId, std::uint64_t>> headers_;  // (id, " obj" position), sorted
  std::vector<std::uint64_t> header_positions_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stream_data_;  // [start, end) of each, ascending
  std::map<std::uint64_t, IndirectObject> pass_streams_;  // stream objects the pass read, by " obj"
  std::map<ObjectId, IndirectObject> parsed_;
  std::map<ObjectId, std::string> failed_;  // objects none of whose definitions parse, and why
  ItemScratch scratch_;
  std::vector<std::uint64_t> endstream_;  // endstreams(), made on first use
  bool endstream_ready_ = false;
  bool indexing_ = true;  // the pass is running: no /Length is looked up in another object
  bool reading_length_ = false;  // an object named by a /Length is being read
  std::size_t searched_from_ = ~std::size_t{0}, searched_found_ = 0;  // the pass's last "endstream" search
  bool object_stream_read_ = false;
  mutable std::optional<bool> object_streams_, encrypted_;  // what the file says, once asked
};

// Calls fn(node value) for each page tree node above `page` along its /Parent chain, nearest
// first, until fn returns false. ObjectError "its page tree loops" when the chain comes back to a
// node (or the page) or runs deeper than max_tree_depth; a node that is missing ends the walk
// with ObjectError too.
template <class F>
void each_ancestor(ObjectFile& objects, const Value& page, const ObjectId& self, F&& fn) {
  std::vector<ObjectId> seen{self};
  const Value* parent = page.get("Parent");
  for (int depth = 0; parent && parent->kind == Value::Kind::ref; ++depth) {
    for (const ObjectId& id : seen)
      if (id == parent->ref) throw ObjectError("its page tree loops");
    if (depth == max_tree_depth) throw ObjectError("its page tree loops");
    seen.push_back(parent->ref);
    const Value& node = objects.get(parent->ref).value;
    if (!fn(node)) return;
    parent = node.get("Parent");
  }
}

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
