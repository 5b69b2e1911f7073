// fetch/head.cpp: the response head collector.
#include "fetch/head.hpp"

#include "core/ascii.hpp"
#include "core/json/utf8.hpp"
#include "fetch/field_syntax.hpp"

#include <unordered_map>

namespace vorka::fetch {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Valid UTF-8 passes unchanged; otherwise each byte is read as a Latin-1 character and re-encoded,
// so 0xE9 becomes C3 A9. At most two bytes come from one, hence the reserve.
std::string header_text(std::string_view raw) {
  if (json::is_valid_utf8(raw)) return std::string(raw);
  std::string out;
  out.reserve(raw.size() * 2);
  for (char ch : raw) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

void HeadCollector::reset() {
  headers_.clear();
  status_ = 0;
  bytes_ = 0;
  complete_ = false;
}

bool HeadCollector::status_line(std::string_view text) {
  // "HTTP/1.1 200 OK", "HTTP/2 204": the version, one space, three digits.
  auto space = text.find(' ');
  // Guarantees three characters after the space, so the digit loop stays in range.
  if (space == std::string_view::npos || text.size() < space + 4) return false;
  unsigned code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    code = code * 10 + static_cast<unsigned>(c - '0');
  }
  if (code < 100) return false;
  // Refuses a fourth digit, as in "HTTP/1.1 2000".
  if (text.size() > space + 4 && text[space + 4] != ' ') return false;
  // Fields of an earlier head, such as a 100 before the 200, are dropped here.
  headers_.clear();
  complete_ = false;
  status_ = static_cast<std::uint16_t>(code);
  return true;
}

void HeadCollector::add(std::string_view name, std::string_view value) {
  headers_.emplace_back(ascii_lower(name), header_text(value));
}

// Takes one raw line and returns false when the head must be refused. The size is counted before
// the complete_ test, so trailers count towards max_head_bytes too.
bool HeadCollector::line(std::string_view text) {
  bytes_ += text.size();
  if (bytes_ > max_head_bytes) return false;
  if (complete_) return true;  // trailers after a chunked body: not part of the head
  if (text.substr(0, 5) == "HTTP/") return status_line(trim(text));
  if (status_ == 0) return false;  // a header before any status line
  if (trim(text).empty()) {
    if (status_ >= 200) complete_ = true;
    else bytes_ = 0;  // an interim head ended; the next one counts afresh
    return true;
  }
  // A folded line continues the previous value, joined by one space. The blank-line test has to
  // come first, or a line of only whitespace would land here.
  if (text.front() == ' ' || text.front() == '\t') {
    if (headers_.empty()) return false;
    auto more = trim(text);
    headers_.back().second += ' ';
    headers_.back().second += header_text(more);
    return true;
  }
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto name = text.substr(0, colon);
  // The name is not trimmed, so "Host : x" is refused for its space.
  if (!valid_header_name(name)) return false;
  add(name, trim(text.substr(colon + 1)));
  return true;
}

namespace {
constexpr std::string_view set_cookie = "set-cookie";
}  // namespace

// Repeats are joined in arrival order, "a" and "b" giving "a, b", but set-cookie yields its first
// value only. An absent name gives nullopt, a present empty one "".
std::optional<std::string> header_value(const HeaderList& headers, std::string_view lower_name) {
  std::optional<std::string> out;
  for (const auto& [n, v] : headers) {
    if (n != lower_name) continue;
    if (!out) {
      out = v;
      if (lower_name == set_cookie) break;
    } else {
      *out += ", ";
      *out += v;
    }
  }
  return out;
}

HeaderList joined_headers(const HeaderList& headers) {
  HeaderList out;
  // The keys view names in the caller's list, not in out, whose strings may move as it grows.
  std::unordered_map<std::string_view, std::size_t> at;  // name -> its entry in out
  for (const auto& [n, v] : headers) {
    auto [it, fresh] = at.try_emplace(n, out.size());
    if (fresh) {
      // A later set-cookie matches neither branch, so the first is kept, as in header_value.
      out.emplace_back(n, v);
    } else if (n != set_cookie) {
      auto& text = out[it->second].second;
      text += ", ";
      text += v;
    }
  }
  return out;
}

// Gives the first match; the pointer holds only until headers_ changes.
const std::string* HeadCollector::find(std::string_view lower_name) const {
  for (const auto& [n, v] : headers_)
    if (n == lower_name) return &v;
  return nullptr;
}

}  // namespace vorka::fetch
