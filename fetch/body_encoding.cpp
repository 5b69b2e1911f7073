// fetch/body_encoding.cpp: media type checks, request bodies and the multipart/form-data encoder.
#include "fetch/body_encoding.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>

#include "fetch/field_syntax.hpp"

namespace vorka::fetch {
namespace {

std::size_t token(std::string_view s, std::size_t pos) {
  while (pos < s.size() && token_char(s[pos])) ++pos;
  return pos;
}

std::size_t skip_space(std::string_view s, std::size_t pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
  return pos;
}

// '"' and CR LF as %22, %0D and %0A, as browsers write them; the other control characters and
// '\\' the same way: a backslash before the closing quote would make a reader that takes it as
// an escape (RFC 9110's quoted-pair) run the quoted text on into the next parameter.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char c : text) {
    if (c == '"' || c == '\\' || control_char(c)) {
      auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 15];
    } else {
      out += c;
    }
  }
}

}  // namespace

std::optional<MediaParams> media_type_params(std::string_view s) {
  if (!valid_header_value(s)) return std::nullopt;  // anywhere, also after a backslash in a quoted value
  std::size_t p = skip_space(s, 0);
  std::size_t end = token(s, p);
  if (end == p || end >= s.size() || s[end] != '/') return std::nullopt;
  p = end + 1;
  end = token(s, p);
  if (end == p) return std::nullopt;
  MediaParams params;
  p = skip_space(s, end);
  while (p < s.size()) {
    if (s[p] != ';') return std::nullopt;
    p = skip_space(s, p + 1);
    if (p == s.size()) return params;  // a trailing ";" is tolerated
    end = token(s, p);
    if (end == p || end >= s.size() || s[end] != '=') return std::nullopt;
    std::string name(s.substr(p, end - p));
    std::string value;
    p = end + 1;
    if (p < s.size() && s[p] == '"') {
      ++p;
      while (p < s.size() && s[p] != '"') {
        if (s[p] == '\\' && p + 1 < s.size()) ++p;  // a quoted pair: the next byte is taken as it is
        value += s[p++];
      }
      if (p >= s.size()) return std::nullopt;
      ++p;
    } else {
      end = token(s, p);
      if (end == p) return std::nullopt;
      value = s.substr(p, end - p);
      p = end;
    }
    params.emplace_back(std::move(name), std::move(value));
    p = skip_space(s, p);
  }
  return params;
}

bool is_media_type(std::string_view s) { return media_type_params(s).has_value(); }

bool valid_boundary(std::string_view b) {
  // RFC 2046: 1 to 70 of its bchars, the last not a space.
  static constexpr std::string_view bchars = "'()+_,-./:=? ";
  if (b.empty() || b.size() > 70 || b.back() == ' ') return false;
  for (char c : b) {
    auto u = static_cast<unsigned char>(c);
    bool alnum = (u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z');
    if (!alnum && bchars.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// splitmix64 over a per-thread state seeded from the system's random source: 8 bytes of
// thread-local storage (the library's TLS block is static and must stay small).
static std::uint64_t next_random() {
  thread_local std::uint64_t state = 0;
  if (state == 0) state = (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}() ^ 0x9E3779B97F4A7C15ull;
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::string new_boundary() {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(67);
  for (int i = 0; i < 4; ++i) {
    if (i) out += '-';
    std::uint64_t v = next_random();
    for (int shift = 60; shift >= 0; shift -= 4) out += hex[(v >> shift) & 15];
  }
  return out;
}

std::size_t RequestBody::read(std::size_t offset, char* out, std::size_t n) const noexcept {
  std::size_t done = 0;
  for (const auto& piece : pieces_) {
    if (done == n) break;
    std::size_t len = piece.bytes.size();
    if (offset >= len) {
      offset -= len;
      continue;
    }
    std::size_t take = std::min(len - offset, n - done);
    std::memcpy(out + done, piece.bytes.data() + offset, take);
    done += take;
    offset = 0;
  }
  return done;
}

std::string RequestBody::flatten() const {
  std::string out;
  out.reserve(size_);
  for (const auto& piece : pieces_) out += piece.bytes;
  return out;
}

RequestBody encode_multipart(const std::vector<MultipartField>& fields, std::string_view boundary) {
  RequestBody body;
  std::string frame;  // the text between two fields' data
  for (const auto& f : fields) {
    frame += "--";
    frame += boundary;
    frame += "\r\nContent-Disposition: form-data; name=\"";
    append_escaped(frame, f.name);
    frame += '"';
    if (f.filename) {
      frame += "; filename=\"";
      append_escaped(frame, *f.filename);
      frame += '"';
    }
    frame += "\r\n";
    if (f.content_type) {
      frame += "Content-Type: ";
      frame += *f.content_type;  // checked by is_media_type: no control character
      frame += "\r\n";
    }
    for (const auto& [name, value] : f.headers) {  // checked at the call: a token, no control character
      frame += name;
      frame += ": ";
      frame += value;
      frame += "\r\n";
    }
    frame += "\r\n";
    body.append(SharedBytes::own(std::exchange(frame, {})));
    body.append(f.data);
    frame = "\r\n";
  }
  frame += "--";
  frame += boundary;
  frame += "--\r\n";
  body.append(SharedBytes::own(std::move(frame)));
  return body;
}

}  // namespace vorka::fetch
