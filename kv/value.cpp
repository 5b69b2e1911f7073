// kv/value.cpp: the KvValue wire codec.
#include "kv/value.hpp"

#include "core/json/utf8.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>

namespace vorka::kv {

// Turns typed values into tagged big-endian bytes and back, and compares them. encode writes a tag
// byte and then the payload, calling itself for list items and map values. Decoder reads the same
// layout with a cursor that moves only after a length check, and kv_decode_value reports where it
// stopped. The tag table follows the order of the variant's alternatives, so a new alternative
// touches the variant, the table, encode, Decoder and kv_equal together. The table skips 8: a set
// has index 8 but tag 9, a sorted set index 9 but tag 10.
std::uint8_t kv_tag(const KvValue& v) noexcept {
  static constexpr std::uint8_t tags[] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 10};
  return tags[v.v.index()];
}

namespace {

// Appends to whatever out already holds. KvNull matches none of the branches below, so its tag
// byte is its whole encoding.
void encode(const KvValue& v, std::string& out) {
  out.push_back(static_cast<char>(kv_tag(v)));
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::int64_t>) {
          // The cast to unsigned keeps the two's complement bits, and the decoder casts back: -2
          // travels as FF FF FF FF FF FF FF FE.
          put_u64(out, static_cast<std::uint64_t>(x));
        } else if constexpr (std::is_same_v<T, double>) {
          // Sends the bits rather than a text, so -0.0 and NaN payloads come back unchanged.
          put_u64(out, std::bit_cast<std::uint64_t>(x));
        } else if constexpr (std::is_same_v<T, Decimal96>) {
          std::string t = x.text();
          // A decimal travels as text behind a 16-bit length, where strings and bytes have a
          // 32-bit one. With the text 1.5 the result is 03 00 03 31 2E 35.
          put_u16(out, static_cast<std::uint16_t>(t.size()));
          out += t;
        } else if constexpr (std::is_same_v<T, std::string>) {
          put_u32(out, static_cast<std::uint32_t>(x.size()));
          out += x;
        } else if constexpr (std::is_same_v<T, KvBytes>) {
          put_u32(out, static_cast<std::uint32_t>(x.data.size()));
          out += x.data;
        } else if constexpr (std::is_same_v<T, KvList>) {
          put_u32(out, static_cast<std::uint32_t>(x.size()));
          for (const auto& e : x) encode(e, out);
        } else if constexpr (std::is_same_v<T, KvMap>) {
          put_u32(out, static_cast<std::uint32_t>(x.size()));
          for (const auto& e : x) {
            // Keys carry no tag, only a 16-bit length; the value after them is a full encoding of
            // its own. A map from "a" to null is 07 00 00 00 01 00 01 61 00.
            put_u16(out, static_cast<std::uint16_t>(e.key.size()));
            out += e.key;
            encode(e.value, out);
          }
        } else if constexpr (std::is_same_v<T, KvSet>) {
          put_u32(out, static_cast<std::uint32_t>(x.size()));
          for (const auto& m : x) {
            put_u16(out, static_cast<std::uint16_t>(m.size()));
            out += m;
          }
        } else if constexpr (std::is_same_v<T, KvSortedSet>) {
          put_u32(out, static_cast<std::uint32_t>(x.size()));
          for (const auto& [m, score] : x) {
            put_u16(out, static_cast<std::uint16_t>(m.size()));
            out += m;
            put_u64(out, std::bit_cast<std::uint64_t>(score));
          }
        }
      },
      v.v);
}

// A cursor over bytes it does not own, so the input must outlive it. p_ never passes in_.size(),
// because each advance follows a need() for the same number of bytes; the subtractions in need and
// bounded rely on that.
class Decoder {
 public:
  explicit Decoder(std::string_view in) : in_(in) {}

  // depth is the number of lists and maps around this value, 0 for the outermost.
  KvValue value(unsigned depth) {
    need(1);
    auto tag = static_cast<std::uint8_t>(in_[p_++]);
    switch (tag) {
      case 0: return KvNull{};
      case 1: return static_cast<std::int64_t>(u(8));
      case 2: return std::bit_cast<double>(u(8));
      case 3: {
        auto n = u(2);
        std::string_view t = take(n);
        if (!json::is_valid_utf8(t)) throw DecodeError{KvProtocolError::InvalidUtf8};
        auto d = Decimal96::parse(t);
        if (!d) throw DecodeError{KvProtocolError::InvalidUtf8};
        return *d;
      }
      case 4: {
        auto n = u(4);
        return std::string(text(n));
      }
      case 5: {
        auto n = u(4);
        return KvBytes{std::string(take(n))};
      }
      case 6: {
        auto c = u(4);
        // Comes after the count is read, so input that ends inside the count reports UnexpectedEof
        // even at the depth limit. Nothing is reserved for a container that is refused.
        enter(depth, tag);
        KvList list;
        // An item takes at least its tag byte. Without the cap, five bytes of input could ask for
        // room for 2^32 - 1 items.
        list.reserve(bounded(c, 1));
        for (std::uint64_t i = 0; i < c; ++i) list.push_back(value(depth + 1));
        return list;
      }
      case 7: {
        auto c = u(4);
        enter(depth, tag);
        KvMap map;
        // The smallest entry is three bytes: two for the length of an empty key and one for the
        // tag of a null.
        map.reserve(bounded(c, 3));
        // The keys are views into the input, which stays put, and the mapped numbers are
        // positions, which stay right when the map vector reallocates. For a=1, b=2, a=3 the
        // second a finds position 0 and overwrites it, leaving a=3, b=2.
        std::unordered_map<std::string_view, std::size_t> index;
        for (std::uint64_t i = 0; i < c; ++i) {
          auto k = text(u(2));
          KvValue v = value(depth + 1);
          auto [it, fresh] = index.try_emplace(k, map.size());
          if (fresh) map.push_back({std::string(k), std::move(v)});
          else map[it->second].value = std::move(v);  // a later duplicate wins
        }
        return map;
      }
      case 9: {
        auto c = u(4);
        KvSet set;
        set.reserve(bounded(c, 2));
        std::unordered_map<std::string_view, bool> seen;
        for (std::uint64_t i = 0; i < c; ++i) {
          auto m = text(u(2));
          // Only whether the insertion took place matters. A repeated member is dropped, and the
          // first one keeps its position.
          if (seen.try_emplace(m, true).second) set.emplace_back(m);
        }
        return set;
      }
      case 10: {
        auto c = u(4);
        KvSortedSet set;
        for (std::uint64_t i = 0; i < c; ++i) {
          auto m = text(u(2));
          double score = std::bit_cast<double>(u(8));
          // The last score of a repeated member wins, as with map values.
          set.insert_or_assign(std::string(m), score);
        }
        return set;
      }
      default: throw DecodeError{KvProtocolError::InvalidValueType, tag};
    }
  }
  std::size_t pos() const noexcept { return p_; }

 private:
  void need(std::uint64_t n) const {
    // Compared with what remains instead of adding n to p_, so no sum can overflow.
    if (n > in_.size() - p_) throw DecodeError{KvProtocolError::UnexpectedEof};
  }
  std::uint64_t u(int n) {
    need(static_cast<std::uint64_t>(n));
    auto v = get_be(in_.data() + p_, n);
    p_ += static_cast<std::size_t>(n);
    return v;
  }
  std::string_view take(std::uint64_t n) {
    need(n);
    std::string_view s = in_.substr(p_, static_cast<std::size_t>(n));
    p_ += static_cast<std::size_t>(n);
    return s;
  }
  std::string_view text(std::uint64_t n) {
    auto s = take(n);
    if (!json::is_valid_utf8(s)) throw DecodeError{KvProtocolError::InvalidUtf8};
    return s;
  }
  // Room to reserve for c elements of at least `min` bytes each: never more than the input holds.
  std::size_t bounded(std::uint64_t c, std::size_t min) const {
    // With 10 bytes left and min 3 this gives at most 3, however large c is. It limits the
    // reservation only; the loops still run to c and fail at the first element that is cut short.
    return static_cast<std::size_t>(std::min<std::uint64_t>(c, (in_.size() - p_) / min));
  }
  // A list or map nested deeper than max_depth is refused under its own tag.
  static void enter(unsigned depth, std::uint8_t tag) {
    if (depth >= max_depth) throw DecodeError{KvProtocolError::InvalidValueType, tag};
  }

  std::string_view in_;
  std::size_t p_ = 0;
};

// Order carries no meaning in a set, so sorted copies are compared: {b, a} equals {a, b}. The
// arguments stay as they are.
bool equal_unordered_sets(const KvSet& a, const KvSet& b) {
  if (a.size() != b.size()) return false;
  KvSet x = a, y = b;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

}  // namespace

void kv_encode_value(const KvValue& v, std::string& out) { encode(v, out); }

// Bytes after the first value are not an error here: consumed tells the caller where that value
// ended.
Decoded kv_decode_value(std::string_view in) {
  Decoder d(in);
  try {
    KvValue v = d.value(0);
    return {std::move(v), d.pos()};
  } catch (const DecodeError& e) {
    throw kv_protocol(e.kind, e.value);
  }
}

// Values of different alternatives are never equal, so the integer 1 and the double 1.0 differ.
// Doubles compare by bits, which makes a NaN equal to itself and 0.0 different from -0.0.
bool kv_equal(const KvValue& a, const KvValue& b) {
  if (a.v.index() != b.v.index()) return false;
  if (auto* x = std::get_if<double>(&a.v))
    return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(std::get<double>(b.v));
  if (auto* x = std::get_if<KvList>(&a.v)) {
    const auto& y = std::get<KvList>(b.v);
    if (x->size() != y.size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i)
      if (!kv_equal((*x)[i], y[i])) return false;
    return true;
  }
  if (auto* x = std::get_if<KvMap>(&a.v)) {
    const auto& y = std::get<KvMap>(b.v);
    if (x->size() != y.size()) return false;
    for (const auto& e : *x) {
      // Looking in one direction is enough: the sizes are equal and the keys unique, so if each
      // key of a is found in b, b has no others. The search is linear, so large maps cost
      // quadratic time.
      auto it = std::find_if(y.begin(), y.end(), [&](const KvMapEntry& f) { return f.key == e.key; });
      if (it == y.end() || !kv_equal(e.value, it->value)) return false;
    }
    return true;
  }
  if (auto* x = std::get_if<KvSet>(&a.v)) return equal_unordered_sets(*x, std::get<KvSet>(b.v));
  if (auto* x = std::get_if<KvSortedSet>(&a.v)) {
    const auto& y = std::get<KvSortedSet>(b.v);
    if (x->size() != y.size()) return false;
    // Both maps iterate in the same key order, so they are walked in step; the size test above
    // spares j an end check.
    for (auto i = x->begin(), j = y.begin(); i != x->end(); ++i, ++j)
      if (i->first != j->first || std::bit_cast<std::uint64_t>(i->second) != std::bit_cast<std::uint64_t>(j->second))
        return false;
    return true;
  }
  if (auto* x = std::get_if<std::int64_t>(&a.v)) return *x == std::get<std::int64_t>(b.v);
  if (auto* x = std::get_if<Decimal96>(&a.v)) return *x == std::get<Decimal96>(b.v);
  if (auto* x = std::get_if<std::string>(&a.v)) return *x == std::get<std::string>(b.v);
  if (auto* x = std::get_if<KvBytes>(&a.v)) return *x == std::get<KvBytes>(b.v);
  return true;  // Null
}

}  // namespace vorka::kv
