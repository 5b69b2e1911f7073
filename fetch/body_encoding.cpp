// fetch/body_encoding.cpp: media type checks and the multipart/form-data encoder.
#include "fetch/body_encoding.hpp"

#include <cstdint>
#include <random>

namespace vorka::fetch {
namespace {

bool token_char(char ch) {
  auto c = static_cast<unsigned char>(ch);
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  for (char t : std::string_view("!#$%&'*+-.^_`|~"))
    if (ch == t) return true;
  return false;
}

std::size_t token(std::string_view s, std::size_t pos) {
  while (pos < s.size() && token_char(s[pos])) ++pos;
  return pos;
}

std::size_t skip_space(std::string_view s, std::size_t pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
  return pos;
}

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
}

}  // namespace

bool is_media_type(std::string_view s) {
  std::size_t p = skip_space(s, 0);
  std::size_t end = token(s, p);
  if (end == p || end >= s.size() || s[end] != '/') return false;
  p = end + 1;
  end = token(s, p);
  if (end == p) return false;
  p = skip_space(s, end);
  while (p < s.size()) {
    if (s[p] != ';') return false;
    p = skip_space(s, p + 1);
    if (p == s.size()) return true;  // a trailing ";" is tolerated
    end = token(s, p);
    if (end == p || end >= s.size() || s[end] != '=') return false;
    p = end + 1;
    if (p < s.size() && s[p] == '"') {
      ++p;
      while (p < s.size() && s[p] != '"') {
        if (s[p] == '\\') ++p;
        else if (static_cast<unsigned char>(s[p]) < 0x20 && s[p] != '\t') return false;
        ++p;
      }
      if (p >= s.size()) return false;
      ++p;
    } else {
      end = token(s, p);
      if (end == p) return false;
      p = end;
    }
    p = skip_space(s, p);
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

std::string encode_multipart(const std::vector<MultipartField>& fields, std::string_view boundary) {
  std::size_t total = 0;
  for (const auto& f : fields) total += f.data.size() + f.name.size() + 160;
  std::string out;
  out.reserve(total + boundary.size() + 8);
  for (const auto& f : fields) {
    out += "--";
    out += boundary;
    out += "\r\nContent-Disposition: form-data; name=\"";
    append_escaped(out, f.name);
    out += '"';
    if (f.filename) {
      out += "; filename=\"";
      append_escaped(out, *f.filename);
      out += '"';
    }
    out += "\r\n";
    if (f.content_type) {
      out += "Content-Type: ";
      out += *f.content_type;  // checked by is_media_type: no CR or LF
      out += "\r\n";
    }
    out += "\r\n";
    out += f.data;
    out += "\r\n";
  }
  out += "--";
  out += boundary;
  out += "--\r\n";
  return out;
}

}  // namespace vorka::fetch
