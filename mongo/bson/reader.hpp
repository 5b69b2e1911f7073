// mongo/bson/reader.hpp: a bounds-checked walk over BSON bytes from anywhere (server replies,
// documents we wrote, fuzz input).
//
//   BsonIter it(doc);
//   BsonElement e;
//   while (it.next(e)) { ... e.type, e.key, e.payload ... }
//   if (it.corrupt()) { /* the bytes were bad at it.offset() */ }
//
// Every length is checked against the bytes that are there before anything is read or
// allocated, so a truncated or lying document ends the walk with corrupt() set; it never reads
// out of bounds. An embedded document's payload is only framed here (length, closing zero); its
// own elements are checked when a BsonIter walks it.
#pragma once

#include "mongo/bson/types.hpp"

#include <cstddef>

namespace vorka::mongo {

struct BsonElement {
  BsonType type = BsonType::null;
  std::string_view key;      // without its NUL
  std::string_view payload;  // the value's bytes as stored
};

// True when doc is one framed document: length prefix equal to its size, closing zero.
bool framed_document(std::string_view doc) noexcept;

// True when doc and everything nested in it passes BsonIter's checks and every key and text in
// it is UTF-8. A code-with-scope's scope is checked this way as its element is read: it is never
// converted, so nothing else would look at its texts.
bool well_formed_document(std::string_view doc) noexcept;

class BsonIter {
 public:
  explicit BsonIter(std::string_view doc) noexcept;
  bool next(BsonElement& e) noexcept;
  bool corrupt() const noexcept { return corrupt_; }
  std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - begin_); }

 private:
  bool fail() noexcept {
    corrupt_ = true;
    p_ = end_;
    return false;
  }
  const char* begin_;
  const char* p_;
  const char* end_;  // the closing zero
  bool corrupt_ = false;
};

// Payload readers; each expects a payload that BsonIter already checked.
std::string_view string_payload(std::string_view payload) noexcept;  // string, code, symbol: the text
struct BinaryView {
  std::uint8_t subtype;
  std::string_view data;
};
BinaryView binary_payload(std::string_view payload) noexcept;
struct RegexView {
  std::string_view pattern, options;
};
RegexView regex_payload(std::string_view payload) noexcept;
struct DbPointerView {
  std::string_view ns;
  std::string_view oid;  // 12 bytes
};
DbPointerView db_pointer_payload(std::string_view payload) noexcept;
struct CodeWithScopeView {
  std::string_view code;
  std::string_view scope;  // a framed document
};
CodeWithScopeView code_with_scope_payload(std::string_view payload) noexcept;

}  // namespace vorka::mongo
