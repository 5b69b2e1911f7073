// mongo/bson/reader.cpp: element framing with every length checked before use.
#include "mongo/bson/reader.hpp"

#include <new>
#include <utility>
#include <vector>

#include "core/json/utf8.hpp"

namespace vorka::mongo {

namespace {

// Set while well_formed_document walks: it checks the scopes it meets itself, so a scope inside
// a scope is not walked by recursion.
thread_local bool walking = false;

// The size of a string-framed payload (int32 length, text, NUL) at p with room bytes, or 0.
std::size_t string_size(const char* p, std::size_t room) noexcept {
  // The smallest string is 5 bytes, a length and a lone NUL. This test also keeps room - 4 below
  // from wrapping around.
  if (room < 5) return 0;
  std::int32_t n = read_i32(p);
  // The stored length counts the NUL but not itself: "x" has n = 2, its NUL at p[5] and a total
  // size of 6.
  if (n < 1 || static_cast<std::size_t>(n) > room - 4) return 0;
  if (p[4 + n - 1] != '\0') return 0;
  return 4 + static_cast<std::size_t>(n);
}

std::size_t document_size(const char* p, std::size_t room) noexcept {
  if (room < 5) return 0;
  std::int32_t n = read_i32(p);
  // Here the length counts the whole document, its own 4 bytes and the closing zero included,
  // hence the minimum of 5.
  if (n < 5 || static_cast<std::size_t>(n) > room) return 0;
  if (p[n - 1] != '\0') return 0;
  return static_cast<std::size_t>(n);
}

std::size_t cstring_size(const char* p, std::size_t room) noexcept {
  const void* z = std::memchr(p, 0, room);
  if (!z) return 0;
  // The size includes the NUL, so an empty text gives 1 and 0 is left to mean that no NUL was
  // found.
  return static_cast<std::size_t>(static_cast<const char*>(z) - p) + 1;
}

// The element's key and every text in its value are UTF-8: what the converters read as text.
bool texts_are_utf8(const BsonElement& e) noexcept {
  if (!json::is_valid_utf8(e.key)) return false;
  switch (e.type) {
    case BsonType::string:
    case BsonType::code:
    case BsonType::symbol: return json::is_valid_utf8(string_payload(e.payload));
    case BsonType::regex: {
      auto r = regex_payload(e.payload);
      return json::is_valid_utf8(r.pattern) && json::is_valid_utf8(r.options);
    }
    case BsonType::db_pointer: return json::is_valid_utf8(db_pointer_payload(e.payload).ns);
    case BsonType::code_with_scope: return json::is_valid_utf8(code_with_scope_payload(e.payload).code);
    default: return true;
  }
}

}  // namespace

bool well_formed_document(std::string_view doc) noexcept {
  // Every element of every nested document and scope, walked with a list of iterators rather
  // than recursion: nesting costs no stack. Iterators made here leave nested scopes to it.
  struct Walking {
    // The flag is per thread, and its former value is put back on every way out, early returns
    // included.
    bool was = std::exchange(walking, true);
    ~Walking() { walking = was; }
  } mark;
  std::vector<BsonIter> open;
  try {
    open.emplace_back(doc);
    BsonElement e;
    while (!open.empty()) {
      // The innermost container is walked to its end before its parent resumes. Payloads are views
      // into doc, not into the iterators, so they stay valid when the vector grows.
      if (!open.back().next(e)) {
        if (open.back().corrupt()) return false;
        open.pop_back();
      } else if (!texts_are_utf8(e)) {
        return false;
      } else if (e.type == BsonType::document || e.type == BsonType::array) {
        open.emplace_back(e.payload);
      } else if (e.type == BsonType::code_with_scope) {
        open.emplace_back(code_with_scope_payload(e.payload).scope);
      }
    }
  } catch (const std::bad_alloc&) {
    // The function is noexcept, so an escaping bad_alloc would end the process; running out of
    // memory counts as not well formed.
    return false;
  }
  return true;
}

bool framed_document(std::string_view doc) noexcept {
  return doc.size() >= 5 && document_size(doc.data(), doc.size()) == doc.size();
}

BsonIter::BsonIter(std::string_view doc) noexcept : begin_(doc.data()), p_(doc.data()), end_(doc.data()) {
  if (!framed_document(doc)) {
    // All three pointers still stand at the start, so next() returns false at once and offset() is
    // 0.
    corrupt_ = true;
    return;
  }
  p_ = doc.data() + 4;
  // end_ is the closing zero itself, and no element may reach into it.
  end_ = doc.data() + doc.size() - 1;
}

bool BsonIter::next(BsonElement& e) noexcept {
  if (p_ >= end_) return false;
  auto type = static_cast<BsonType>(static_cast<unsigned char>(*p_));
  if (*p_ == 0) return fail();  // a zero before the closing one
  const char* k = p_ + 1;
  std::size_t key_room = static_cast<std::size_t>(end_ - k);
  // The search stops before end_, so the document's closing zero cannot pass for the end of a key.
  std::size_t key_size = cstring_size(k, key_room);
  if (key_size == 0) return fail();
  const char* v = k + key_size;
  std::size_t room = static_cast<std::size_t>(end_ - v);
  std::size_t n = 0;
  switch (type) {
    case BsonType::double_:
    case BsonType::date_time:
    case BsonType::timestamp:
    // The fixed sizes are only noted here; the comparison with room after the switch rejects a
    // value that is cut short.
    case BsonType::int64: n = 8; break;
    case BsonType::int32: n = 4; break;
    case BsonType::object_id: n = 12; break;
    case BsonType::decimal128: n = 16; break;
    case BsonType::boolean:
      n = 1;
      // Only 0 and 1 are valid. The room test must come first, or an element with no value would
      // be read past its end.
      if (room >= 1 && static_cast<unsigned char>(*v) > 1) return fail();
      break;
    case BsonType::null:
    case BsonType::undefined:
    case BsonType::min_key:
    case BsonType::max_key: n = 0; break;
    case BsonType::string:
    case BsonType::code:
    case BsonType::symbol:
      n = string_size(v, room);
      if (n == 0) return fail();
      break;
    case BsonType::document:
    case BsonType::array:
      n = document_size(v, room);
      if (n == 0) return fail();
      break;
    case BsonType::binary: {
      if (room < 5) return fail();
      std::int32_t len = read_i32(v);
      if (len < 0 || static_cast<std::size_t>(len) > room - 5) return fail();
      // Four length bytes, one subtype byte, then the data; the stored length counts the data
      // alone.
      n = 5 + static_cast<std::size_t>(len);
      // The old binary subtype 2 repeats the length inside: it must agree with the outer one.
      if (static_cast<unsigned char>(v[4]) == 2 && (len < 4 || read_i32(v + 5) != len - 4)) return fail();
      break;
    }
    case BsonType::regex: {
      std::size_t a = cstring_size(v, room);
      if (a == 0) return fail();
      // Pattern and options are two NUL-terminated texts back to back, so the second search starts
      // just after the first NUL.
      std::size_t b = cstring_size(v + a, room - a);
      if (b == 0) return fail();
      n = a + b;
      break;
    }
    case BsonType::db_pointer: {
      std::size_t s = string_size(v, room);
      if (s == 0 || room - s < 12) return fail();
      n = s + 12;
      break;
    }
    case BsonType::code_with_scope: {
      if (room < 4) return fail();
      std::int32_t total = read_i32(v);
      // The minimum of 14 is 4 bytes for the total, 5 for the shortest string and 5 for the empty
      // document.
      if (total < 14 || static_cast<std::size_t>(total) > room) return fail();
      std::size_t t = static_cast<std::size_t>(total);
      std::size_t s = string_size(v + 4, t - 4);
      if (s == 0 || t - 4 - s < 5) return fail();
      std::string_view scope(v + 4 + s, t - 4 - s);
      // The scope must fill the rest of the payload exactly. Outside a walk it is checked in full
      // here; during one only its frame is, because well_formed_document puts it on its own list.
      if (walking ? document_size(scope.data(), scope.size()) != scope.size() : !well_formed_document(scope))
        return fail();
      n = t;
      break;
    }
    // An unknown type has no known length, so the walk cannot step over it and has to stop.
    default: return fail();
  }
  if (n > room) return fail();
  // e is written only once all checks have passed, so a failing call leaves the caller's element
  // unchanged.
  e.type = type;
  e.key = std::string_view(k, key_size - 1);
  e.payload = std::string_view(v, n);
  p_ = v + n;
  return true;
}

std::string_view string_payload(std::string_view payload) noexcept {
  // Takes off the 4 length bytes in front and the NUL behind.
  return payload.substr(4, payload.size() - 5);
}

BinaryView binary_payload(std::string_view payload) noexcept {
  // For subtype 2 the data still begins with the repeated inner length.
  return {static_cast<std::uint8_t>(payload[4]), payload.substr(5)};
}

RegexView regex_payload(std::string_view payload) noexcept {
  std::size_t a = payload.find('\0');
  std::string_view pattern = payload.substr(0, a);
  std::string_view rest = payload.substr(a + 1);
  return {pattern, rest.substr(0, rest.find('\0'))};
}

DbPointerView db_pointer_payload(std::string_view payload) noexcept {
  // The id is the last 12 bytes, and everything before it is the framed string.
  std::size_t s = payload.size() - 12;
  return {string_payload(payload.substr(0, s)), payload.substr(s)};
}

CodeWithScopeView code_with_scope_payload(std::string_view payload) noexcept {
  std::string_view inner = payload.substr(4);
  // The string's length counts its NUL but not its own 4 bytes: for code "x" it is 2, so s is 6
  // and the scope starts there.
  std::size_t s = 4 + static_cast<std::size_t>(read_i32(inner.data()));
  return {string_payload(inner.substr(0, s)), inner.substr(s)};
}

}  // namespace vorka::mongo
