// pg/bind.cpp: argument encoding in the binary and text transfer formats.
#include "pg/bind.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/error.hpp"

namespace vorka::pg {

namespace {

// 2000-01-01, the server's epoch, in days since 1970-01-01.
constexpr std::int64_t pg_epoch_days = 10957;

// Binary integers travel most significant byte first, so byte i, counted from the low end, lands
// at index sizeof(I) - 1 - i: the int2 258 (0x0102) becomes the bytes 01 02. Floats arrive here as
// the unsigned integer that holds their bits.
template <class I>
std::string big_endian(I v) {
  using U = std::make_unsigned_t<I>;
  // Shifting the unsigned form keeps the two's-complement pattern: the int4 -2 is sent as FF FF FF
  // FE.
  auto u = static_cast<U>(v);
  std::string out(sizeof(I), '\0');
  for (std::size_t i = 0; i < sizeof(I); ++i) out[sizeof(I) - 1 - i] = static_cast<char>(u >> (8 * i) & 0xFF);
  return out;
}

// Microseconds from the server's epoch, negative before it: 1999-12-31 23:59:59 is day -1 plus
// 86,399 s, so -86,400,000,000 + 86,399,000,000 = -1,000,000. The division drops what is finer
// than a microsecond.
std::int64_t micros_of(const Date& d, const Time& t) {
  std::int64_t days = days_from_civil(d.year, d.month, d.day) - pg_epoch_days;
  return days * 86'400'000'000LL + static_cast<std::int64_t>(t.seconds) * 1'000'000 + t.nanos / 1000;
}

// Without a precision, to_chars writes the shortest text that reads back as the same F. That is
// why this is a template: 0.1f gives 0.1, where widening it to double first would give
// 0.10000000149011612.
template <class F>
void append_float(std::string& out, F f) {
  if (std::isnan(f)) {
    out += "NaN";
  } else if (std::isinf(f)) {
    out += f > 0 ? "Infinity" : "-Infinity";
  } else {
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    out.append(buf, r.ptr);
  }
}

// Inside quotes only the quote and the backslash keep a meaning, so only they are escaped. Commas,
// braces and the word NULL become plain text, which keeps a text "NULL" apart from a missing
// element.
void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// Recurses for inner arrays, all writing into the same out. The kinds written without quotes
// depend on their text holding no comma, brace, quote or backslash; a new kind that may hold one
// must go through append_quoted.
void append_element(std::string& out, const PgValue& v) {
  struct Visitor {
    std::string& out;
    void operator()(const Null&) { out += "NULL"; }
    void operator()(bool b) { out += b ? 't' : 'f'; }
    void operator()(std::int16_t i) { out += std::to_string(i); }
    void operator()(std::int32_t i) { out += std::to_string(i); }
    void operator()(std::int64_t i) { out += std::to_string(i); }
    void operator()(float f) { append_float(out, f); }
    void operator()(double d) { append_float(out, d); }
    void operator()(const Text& t) { append_quoted(out, t.text); }
    void operator()(const std::string& b) {
      static constexpr char hex[] = "0123456789abcdef";
      // The array parser takes one level of backslashes off, so append_quoted must double this
      // one: the bytes 01 FF stand in the literal as "\\x01ff" and reach the bytea reader as
      // \x01ff.
      std::string text = "\\x";
      for (unsigned char c : b) {
        text += hex[c >> 4];
        text += hex[c & 15];
      }
      append_quoted(out, text);
    }
    void operator()(const Uuid& u) { out += uuid_text(u); }
    void operator()(const Date& d) { out += date_text(d); }
    void operator()(const Time& t) { out += time_text(t); }
    void operator()(const Timestamp& t) { append_quoted(out, date_text(t.date) + " " + time_text(t.time)); }
    void operator()(const TimestampTz& t) {
      append_quoted(out, date_text(t.date) + " " + time_text(t.time) + "+00");
    }
    void operator()(const Json& j) { append_quoted(out, j.text); }
    void operator()(const Array& a) {
      out += '{';
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        append_element(out, a[i]);
      }
      out += '}';
    }
    void operator()(const Decimal& d) { out += d.text(); }
    void operator()(const Held&) { throw std::logic_error("a held value reached the array writer"); }
  };
  std::visit(Visitor{out}, v.v);
}

// An inner array counts as an element besides what it holds: {{1,2},{3,4}} gives 2 + 2 + 2 = 6.
// pg_bind_value holds the result against max_encoded_size.
std::size_t element_count(const Array& a) {
  std::size_t n = a.size();
  for (const auto& e : a)
    if (auto* inner = std::get_if<Array>(&e.v)) n += element_count(*inner);
  return n;
}

}  // namespace

// An empty list or one of NULLs alone gives false, as nothing in it says text; so does an inner
// array or an untyped or interval text. pg_bind_value then leaves the type to the server.
bool is_text_array(const Array& a) noexcept {
  bool any_text = false;
  for (const auto& e : a) {
    if (auto* t = std::get_if<Text>(&e.v)) {
      if (t->type != TextType::text) return false;
      any_text = true;
    } else if (!std::holds_alternative<Null>(e.v)) {
      return false;
    }
  }
  return any_text;
}

std::string pg_array_literal(const Array& a) {
  std::string out;
  append_element(out, PgValue::of<PgKind::array>(a));
  return out;
}

// v is the function's own copy, so the visitor may move strings out of it. The parameter is
// appended only after every check has passed; a failure leaves the earlier arguments in place and
// turns later calls into no-ops, so the first message stands.
void pg_bind_value(BoundStatement& st, PgValue v) {
  if (st.failure) return;
  BoundParam p;
  struct Visitor {
    BoundParam& p;
    void operator()(Null&) {
      p.type = oid::unknown;
      p.is_null = true;
    }
    void operator()(bool b) { set(oid::bool_, std::string(1, b ? '\1' : '\0')); }
    void operator()(std::int16_t i) { set(oid::int2, big_endian(i)); }
    void operator()(std::int32_t i) { set(oid::int4, big_endian(i)); }
    void operator()(std::int64_t i) { set(oid::int8, big_endian(i)); }
    // Sends the IEEE bits unchanged, so NaN, the infinities and negative zero need no case of
    // their own here, unlike in append_float.
    void operator()(float f) { set(oid::float4, big_endian(std::bit_cast<std::uint32_t>(f))); }
    void operator()(double d) { set(oid::float8, big_endian(std::bit_cast<std::uint64_t>(d))); }
    // A typed text goes in the binary format (its raw bytes), so a NUL inside reaches the server,
    // which refuses it; an untyped one must be text for the server to read it as any type.
    void operator()(Text& t) {
      switch (t.type) {
        case TextType::text: return set(oid::text, std::move(t.text));
        case TextType::untyped: return text(oid::unknown, std::move(t.text));
        case TextType::interval: return text(oid::interval, std::move(t.text));
      }
    }
    void operator()(std::string& b) { set(oid::bytea, std::move(b)); }
    void operator()(Uuid& u) { set(oid::uuid, std::string(reinterpret_cast<const char*>(u.bytes.data()), 16)); }
    void operator()(Date& d) {
      set(oid::date, big_endian(static_cast<std::int32_t>(days_from_civil(d.year, d.month, d.day) - pg_epoch_days)));
    }
    void operator()(Time& t) {
      set(oid::time, big_endian(static_cast<std::int64_t>(t.seconds) * 1'000'000 + t.nanos / 1000));
    }
    void operator()(Timestamp& t) { set(oid::timestamp, big_endian(micros_of(t.date, t.time))); }
    void operator()(TimestampTz& t) { set(oid::timestamptz, big_endian(micros_of(t.date, t.time))); }
    // The binary form of jsonb wants a version byte in front; the text format takes the JSON as it
    // stands.
    void operator()(Json& j) { text(oid::jsonb, std::move(j.text)); }
    void operator()(Array& a) {
      text(is_text_array(a) ? oid::text_array : oid::unknown, pg_array_literal(a));
      count = element_count(a);
    }
    void operator()(Decimal& d) { text(oid::numeric, d.text()); }
    void operator()(Held&) { throw std::logic_error("a held value reached the binder"); }
    void set(std::uint32_t type, std::string data) {
      p.type = type;
      p.binary = true;
      p.data = std::move(data);
    }
    void text(std::uint32_t type, std::string data) {
      p.type = type;
      p.binary = false;
      p.data = std::move(data);
    }
    // Stays 0 for whatever is not an array, which lets the element check below run for every kind.
    std::size_t count = 0;
  };
  // A named visitor, because count is read from it after the visit.
  Visitor visitor{p};
  std::visit(visitor, v.v);
  // One-based like the server's $n: with two arguments already appended, this one is $3.
  std::size_t position = st.params.size() + 1;
  // The driver sends text-format values up to their first NUL: the rest would vanish unseen.
  if (!p.binary && !p.is_null && p.data.find('\0') != std::string::npos) {
    st.failure = fill("Encoding argument ${} failed: a text-format value cannot hold a NUL byte", position);
    return;
  }
  if (visitor.count > max_encoded_size) {
    st.failure = fill("Encoding argument ${} failed: encoded array length is too large for Postgres: {}", position,
                      visitor.count);
    return;
  }
  // Exchange later casts each length to int for libpq; this bound keeps that cast from
  // overflowing.
  if (p.data.size() > max_encoded_size) {
    st.failure = fill("Encoding argument ${} failed: value size would overflow in the binary protocol encoding: {} > {}",
                      position, p.data.size(), max_encoded_size);
    return;
  }
  st.params.push_back(std::move(p));
}

}  // namespace vorka::pg
