// frame/value.hpp: FrameValue, the one cell type of the dataframe engine.
//
// A cell is 16 bytes: its kind and an 8-byte payload. A Str points to an immutable,
// reference-counted text, so copying a cell (and a column of cells) never copies text; the
// count is atomic because frames are immutable and may be shared between threads.
//
// Order: frame_value_cmp ranks Null < Bool < numbers (Int and Float together) < Str. It is not
// a strict weak order beyond 2^53 (Int 2^53+1 == Float 2^53 == Int 2^53 < Int 2^53+1), so it
// must never drive std::sort, std::map or std::set: sort with a merge sort.
// Keys: numbers hash by their binary64 value (an Int by its nearest double; -0.0 as 0.0) and
// compare with frame_value_eq, so Int 1 and Float 1.0 are one key (join, group and pivot keys
// also pair -0.0 with 0.0: frame/keys.hpp). Hashes are SipHash-1-3 under random keys
// chosen per table, so crafted keys in a file cannot make a table quadratic.
#pragma once

#include "core/hash.hpp"
#include "core/huge_pages.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vorka::frame {

enum class ValueKind : std::uint8_t { null = 0, boolean = 1, integer = 2, floating = 3, text = 4 };

// The shared text of a Str cell; made once, never changed.
struct TextRep {
  std::atomic<std::size_t> refs;
  std::size_t size;
  char data[1];  // size bytes follow
  static TextRep* make(std::string_view s);
};

class FrameValue {
 public:
  FrameValue() noexcept : kind_(ValueKind::null) { u_.i = 0; }
  static FrameValue null() noexcept { return {}; }
  static FrameValue boolean(bool b) noexcept {
    FrameValue v;
    v.kind_ = ValueKind::boolean;
    v.u_.i = b ? 1 : 0;
    return v;
  }
  static FrameValue integer(std::int64_t i) noexcept {
    FrameValue v;
    v.kind_ = ValueKind::integer;
    v.u_.i = i;
    return v;
  }
  static FrameValue floating(double f) noexcept {
    FrameValue v;
    v.kind_ = ValueKind::floating;
    v.u_.f = f;
    return v;
  }
  static FrameValue text(std::string_view s) {
    FrameValue v;
    v.u_.s = TextRep::make(s);
    v.kind_ = ValueKind::text;
    return v;
  }

  FrameValue(const FrameValue& o) noexcept : kind_(o.kind_), u_(o.u_) {
    if (kind_ == ValueKind::text) u_.s->refs.fetch_add(1, std::memory_order_relaxed);
  }
  FrameValue(FrameValue&& o) noexcept : kind_(o.kind_), u_(o.u_) { o.kind_ = ValueKind::null; }
  FrameValue& operator=(const FrameValue& o) noexcept {
    if (this != &o) {
      FrameValue t(o);
      swap(t);
    }
    return *this;
  }
  FrameValue& operator=(FrameValue&& o) noexcept {
    FrameValue t(std::move(o));
    swap(t);
    return *this;
  }
  ~FrameValue() {
    if (kind_ == ValueKind::text && u_.s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) ::operator delete(u_.s);
  }
  void swap(FrameValue& o) noexcept {
    std::swap(kind_, o.kind_);
    std::swap(u_, o.u_);
  }

  ValueKind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == ValueKind::null; }
  bool as_bool() const noexcept { return u_.i != 0; }
  std::int64_t as_int() const noexcept { return u_.i; }
  double as_float() const noexcept { return u_.f; }
  std::string_view as_text() const noexcept { return {u_.s->data, u_.s->size}; }

 private:
  friend class CellCopies;
  struct Uncounted {};
  FrameValue(Uncounted, const FrameValue& o) noexcept : kind_(o.kind_), u_(o.u_) {}

  ValueKind kind_;
  union Payload {
    std::int64_t i;
    double f;
    TextRep* s;
  } u_;
};
static_assert(sizeof(FrameValue) == 16);

// A column: at a million rows 16 MB, written whole right after it is allocated.
using Cells = HugeVector<FrameValue>;

// Unsigned words that order like the cells: an Int with its sign bit flipped, a Float by the
// IEEE 754 total order (which frame_value_cmp uses between Floats).
inline std::uint64_t int_order_word(std::int64_t v) noexcept {
  return static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63);
}
inline std::uint64_t float_order_word(double d) noexcept {
  std::uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return (u >> 63) ? ~u : u | (std::uint64_t{1} << 63);
}
// A Float key's word: -0.0 is the key 0.0 (they are equal numbers, as Int 0 is), so joins,
// groups and pivots pair them; the order word of anything else.
inline std::uint64_t float_key_word(double d) noexcept { return float_order_word(d == 0.0 ? 0.0 : d); }
// The Float whose float_order_word is w.
inline double float_from_order_word(std::uint64_t w) noexcept {
  const std::uint64_t u = (w >> 63) ? w & ~(std::uint64_t{1} << 63) : ~w;
  double d;
  std::memcpy(&d, &u, sizeof d);
  return d;
}

// Appends copies of cells with their text references counted in batches: copies of one text in
// a row (a column of repeated texts) take one atomic add between them instead of one each. The
// counts are added by flush() or the destructor; until then the copied cells must stay alive
// (they hold the references), and the copies must not be dropped. Declare it after the columns
// it appends to, so that unwinding flushes before they go.
class CellCopies {
 public:
  CellCopies() = default;
  CellCopies(const CellCopies&) = delete;
  CellCopies& operator=(const CellCopies&) = delete;
  ~CellCopies() { flush(); }

  // v must not be a cell of out. Room is made before the uncounted copy exists, so a failed
  // allocation leaves nothing to drop (reserve first: appending is then a plain store).
  void append(Cells& out, const FrameValue& v) {
    if (out.size() == out.capacity()) out.reserve(std::max<std::size_t>(16, 2 * out.capacity()));
    out.emplace_back(FrameValue(FrameValue::Uncounted{}, v));
    if (v.kind_ == ValueKind::text) count(v.u_.s, 1);
  }
  void flush() noexcept {
    for (Pending& p : pending_)
      if (p.text) {
        p.text->refs.fetch_add(p.count, std::memory_order_relaxed);
        p = {};
      }
  }

 private:
  static constexpr std::size_t slots = 256;
  struct Pending {
    TextRep* text = nullptr;
    std::size_t count = 0;
  };
  void count(TextRep* text, std::size_t n) noexcept {
    Pending& p = pending_[(reinterpret_cast<std::uintptr_t>(text) >> 4) & (slots - 1)];
    if (p.text != text) {
      if (p.text) p.text->refs.fetch_add(p.count, std::memory_order_relaxed);
      p = {text, 0};
    }
    p.count += n;
  }
  Pending pending_[slots];
};

std::strong_ordering frame_value_cmp(const FrameValue& a, const FrameValue& b) noexcept;
bool frame_value_eq(const FrameValue& a, const FrameValue& b) noexcept;

using vorka::HashKeys;

// Feeds one cell into the hasher under the key rule (numbers by their binary64 value, -0.0 as
// 0.0).
void hash_frame_value(const FrameValue& v, SipHasher13& state) noexcept;
std::uint64_t hash_value_key(HashKeys keys, const FrameValue* key, std::size_t n) noexcept;
bool key_eq(const FrameValue* a, const FrameValue* b, std::size_t n) noexcept;

// The cell's text: "null", "true", digits, positional shortest float, the text itself.
void fmt_frame_value(const FrameValue& v, std::string& out);
std::string frame_value_text(const FrameValue& v);
// The names of columns made one a key (pivot tables, cross tabs, unstack) beside the index
// column named index_name: each key's text, but a text key whose text another key's name or the
// index name also is named by its quoted text (quoted_text): Int 1 and the text "1" give "1" and
// "\"1\"", None and the text "null" give "null" and "\"null\"", a text "year" beside the index
// "year" gives "\"year\"", so keys that differ give names that differ. A name that still meets
// another (Int 1 beside the index "1", which quoting cannot tell apart) is refused with
// FrameError::invalid_operation.
std::vector<std::string> key_column_names(const std::vector<FrameValue>& keys, std::string_view index_name);


}  // namespace vorka::frame
