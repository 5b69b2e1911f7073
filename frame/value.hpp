// frame/value.hpp: FrameValue, the one cell type of the dataframe engine.
//
// A cell is 16 bytes: its kind and an 8-byte payload. A Str points to an immutable,
// reference-counted text, so copying a cell (and a column of cells) never copies text; the
// count is atomic because frames are immutable and may be shared between threads.
//
// Order: frame_value_cmp ranks Null < Bool < numbers (Int and Float together) < Str. It is not
// a strict weak order beyond 2^53 (Int 2^53+1 == Float 2^53 == Int 2^53 < Int 2^53+1), so it
// must never drive std::sort, std::map or std::set: sort with a merge sort.
// Keys: numbers hash by their binary64 value (an Int by its nearest double) and compare with
// frame_value_eq, so Int 1 and Float 1.0 are one key. Hashes are SipHash-1-3 under random keys
// chosen per table, so crafted keys in a file cannot make a table quadratic.
#pragma once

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

// SipHash-1-3 with two 64-bit keys.
class SipHasher13 {
 public:
  SipHasher13(std::uint64_t k0, std::uint64_t k1) noexcept;
  void write(const void* data, std::size_t n) noexcept;
  // The eight little-endian bytes of v; a whole word goes straight in (keys hash word by word).
  void write_u64(std::uint64_t v) noexcept {
    if (ntail_ != 0) return write_u64_unaligned(v);
    length_ += 8;
    compress(v);
  }
  std::uint64_t finish() const noexcept;
  // What one write of data and finish() give, in one pass with no buffering: a text's words go
  // straight through the rounds and its last bytes are read as one word (a join's texts).
  static std::uint64_t hash(std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t n) noexcept {
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint64_t v0 = k0 ^ init0, v1 = k1 ^ init1, v2 = k0 ^ init2, v3 = k1 ^ init3;
    auto load = [](const unsigned char* q) {
      std::uint64_t m;
      std::memcpy(&m, q, 8);
      if constexpr (std::endian::native == std::endian::big) m = __builtin_bswap64(m);
      return m;
    };
    const std::size_t words = n / 8, rest = n % 8;
    for (std::size_t i = 0; i < words; ++i) compress(v0, v1, v2, v3, load(p + 8 * i));
    // The last n % 8 bytes: the word that ends with them, shifted down, where the text has one.
    std::uint64_t tail = 0;
    if (rest && n >= 8) {
      tail = load(p + n - 8) >> (64 - 8 * rest);
    } else {
      for (std::size_t i = 0; i < rest; ++i) tail |= std::uint64_t{p[i]} << (8 * i);
    }
    return last_rounds(v0, v1, v2, v3, (static_cast<std::uint64_t>(n) << 56) | tail);
  }

 private:
  static constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }
  static void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) noexcept {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  // The last word (the length's low byte over the tail) and the finishing rounds.
  static std::uint64_t last_rounds(std::uint64_t v0, std::uint64_t v1, std::uint64_t v2, std::uint64_t v3,
                                   std::uint64_t b) noexcept {
    v3 ^= b;
    round(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    round(v0, v1, v2, v3);
    round(v0, v1, v2, v3);
    round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
  }
  // The key schedule's constants, each key word over two of them.
  static constexpr std::uint64_t init0 = 0x736f6d6570736575ull, init1 = 0x646f72616e646f6dull,
                                 init2 = 0x6c7967656e657261ull, init3 = 0x7465646279746573ull;
  static void compress(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3,
                       std::uint64_t m) noexcept {
    v3 ^= m;
    round(v0, v1, v2, v3);
    v0 ^= m;
  }
  void compress(std::uint64_t m) noexcept { compress(v0_, v1_, v2_, v3_, m); }
  void write_u64_unaligned(std::uint64_t v) noexcept;
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  std::size_t ntail_ = 0, length_ = 0;
};

struct HashKeys {
  std::uint64_t k0, k1;
  static HashKeys random();  // fresh keys for one table
};

// Feeds one cell into the hasher under the key rule (numbers by their binary64 value).
void hash_frame_value(const FrameValue& v, SipHasher13& state) noexcept;
std::uint64_t hash_value_key(HashKeys keys, const FrameValue* key, std::size_t n) noexcept;
bool key_eq(const FrameValue* a, const FrameValue* b, std::size_t n) noexcept;

// The cell's text: "null", "true", digits, positional shortest float, the text itself.
void fmt_frame_value(const FrameValue& v, std::string& out);
std::string frame_value_text(const FrameValue& v);


}  // namespace vorka::frame
