// frame/value.cpp: order, equality, key hash and text form of cells.
#include "frame/value.hpp"

#include "core/text/number_text.hpp"
#include "frame/table.hpp"

#include <bit>
#include <unordered_map>
#include <new>

namespace vorka::frame {

TextRep* TextRep::make(std::string_view s) {
  void* mem = ::operator new(offsetof(TextRep, data) + s.size() + 1);
  auto* rep = new (mem) TextRep{};
  rep->refs.store(1, std::memory_order_relaxed);
  rep->size = s.size();
  if (!s.empty()) std::memcpy(rep->data, s.data(), s.size());
  rep->data[s.size()] = '\0';
  return rep;
}

namespace {

// IEEE 754 totalOrder as a signed integer: negative patterns get their 63 low bits flipped.
std::int64_t total_order_key(double d) noexcept {
  auto k = std::bit_cast<std::int64_t>(d);
  return k ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(k >> 63) >> 1);
}

int kind_class(ValueKind k) noexcept {
  switch (k) {
    case ValueKind::null: return 0;
    case ValueKind::boolean: return 1;
    case ValueKind::integer:
    case ValueKind::floating: return 2;
    case ValueKind::text: return 3;
  }
  return 0;
}

double number_of(const FrameValue& v) noexcept {
  return v.kind() == ValueKind::integer ? static_cast<double>(v.as_int()) : v.as_float();
}

// The bits a number is hashed by: -0.0 as 0.0, so that tables pairing them (keys.hpp) find them
// in one place; NaN by its own bits.
std::uint64_t key_bits(const FrameValue& v) noexcept {
  const double x = number_of(v);
  return std::bit_cast<std::uint64_t>(x == 0.0 ? 0.0 : x);
}

}  // namespace

std::strong_ordering frame_value_cmp(const FrameValue& a, const FrameValue& b) noexcept {
  int ca = kind_class(a.kind()), cb = kind_class(b.kind());
  if (ca != cb) return ca <=> cb;
  switch (ca) {
    case 0: return std::strong_ordering::equal;
    case 1: return a.as_bool() <=> b.as_bool();
    case 2:
      if (a.kind() == ValueKind::integer && b.kind() == ValueKind::integer) return a.as_int() <=> b.as_int();
      return total_order_key(number_of(a)) <=> total_order_key(number_of(b));
    default: {
      auto x = a.as_text(), y = b.as_text();
      if (x.data() == y.data()) return std::strong_ordering::equal;  // one shared text
      int c = std::memcmp(x.data(), y.data(), std::min(x.size(), y.size()));
      if (c != 0) return c <=> 0;
      return x.size() <=> y.size();
    }
  }
}

bool frame_value_eq(const FrameValue& a, const FrameValue& b) noexcept {
  int ca = kind_class(a.kind()), cb = kind_class(b.kind());
  if (ca != cb) return false;
  switch (ca) {
    case 0: return true;
    case 1: return a.as_bool() == b.as_bool();
    case 2:
      if (a.kind() == ValueKind::integer && b.kind() == ValueKind::integer) return a.as_int() == b.as_int();
      return std::bit_cast<std::uint64_t>(number_of(a)) == std::bit_cast<std::uint64_t>(number_of(b));
    default: {
      auto x = a.as_text(), y = b.as_text();
      return x.data() == y.data() || x == y;  // cells of a column often share one text
    }
  }
}

void hash_frame_value(const FrameValue& v, SipHasher13& state) noexcept {
  switch (v.kind()) {
    case ValueKind::null: state.write_u64(0); break;
    case ValueKind::boolean: {
      state.write_u64(1);
      unsigned char b = v.as_bool() ? 1 : 0;
      state.write(&b, 1);
      break;
    }
    case ValueKind::integer:
    case ValueKind::floating:
      // One hash for Int 1 and Float 1.0, as frame_value_eq finds them equal (and for 0.0 and -0.0).
      state.write_u64(2);
      state.write_u64(key_bits(v));
      break;
    case ValueKind::text: {
      state.write_u64(4);
      auto t = v.as_text();
      state.write(t.data(), t.size());
      unsigned char end = 0xFF;
      state.write(&end, 1);
      break;
    }
  }
}

std::uint64_t hash_value_key(HashKeys keys, const FrameValue* key, std::size_t n) noexcept {
  SipHasher13 h(keys.k0, keys.k1);
  h.write_u64(n);
  for (std::size_t i = 0; i < n; ++i) hash_frame_value(key[i], h);
  return h.finish();
}

bool key_eq(const FrameValue* a, const FrameValue* b, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i)
    if (!frame_value_eq(a[i], b[i])) return false;
  return true;
}

void fmt_frame_value(const FrameValue& v, std::string& out) {
  switch (v.kind()) {
    case ValueKind::null: out += "null"; break;
    case ValueKind::boolean: out += v.as_bool() ? "true" : "false"; break;
    case ValueKind::integer: out += int_text(v.as_int()); break;
    case ValueKind::floating: out += float_plain_text(v.as_float()); break;
    case ValueKind::text: out += v.as_text(); break;
  }
}

std::string frame_value_text(const FrameValue& v) {
  std::string s;
  fmt_frame_value(v, s);
  return s;
}

std::vector<std::string> key_column_names(const std::vector<FrameValue>& keys, std::string_view index_name) {
  std::vector<std::string> names;
  names.reserve(keys.size());
  for (const FrameValue& k : keys) names.push_back(frame_value_text(k));
  // Other kinds' texts never start with a quote and a quoted text is no other text's quoted
  // text, so the texts named plainly that meet another name are quoted, until none does.
  std::vector<bool> plain(keys.size(), true);
  for (bool again = true; again;) {
    again = false;
    std::unordered_map<std::string_view, std::size_t> uses{{index_name, 1}};
    for (const std::string& n : names) ++uses[n];
    std::vector<std::size_t> clash;
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (plain[i] && keys[i].kind() == ValueKind::text && uses[names[i]] > 1) clash.push_back(i);
    for (const std::size_t i : clash) {
      names[i] = quoted_text(keys[i].as_text());
      plain[i] = false;
      again = true;
    }
  }
  // A name that still meets another (a key that is no text, or a text already quoted, named as
  // the index column or as a quoted key) would hide a column: refused, not written twice.
  std::unordered_map<std::string_view, std::size_t> uses{{index_name, 1}};
  for (const std::string& n : names) ++uses[n];
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (uses[names[i]] > 1)
      throw FrameError::invalid_operation(vorka::fill("key {} would name a column {}, as another column is named",
                                                      frame_value_text(keys[i]), quoted_text(names[i])));
  return names;
}

}  // namespace vorka::frame
