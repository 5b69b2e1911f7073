// api/multipart.cpp: multipart framing, part headers, Content-Disposition and media types.
#include "api/multipart.hpp"
#include "core/ascii.hpp"

#include <cstring>

#include "api/errors.hpp"
#include "core/json/utf8.hpp"

namespace vorka::api {
namespace {

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also matches the terminating zero of its string, so a NUL byte has to be ruled out
  // first.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::size_t search(std::string_view hay, std::string_view needle, std::size_t from) {
  // Without this check the length passed below would wrap around. The result counts from the start
  // of hay, not from `from`.
  if (from > hay.size()) return std::string_view::npos;
  // glibc's memmem is the two-way algorithm: linear in the haystack for any needle.
  const void* hit = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data()) : std::string_view::npos;
}

// A parameter value at s: a quoted string (backslash escapes) or the text up to the next ';'.
// Advances s past it; nullopt for an unterminated quote.
std::optional<std::string> param_value(std::string_view& s) {
  if (!s.empty() && s.front() == '"') {
    std::string out;
    std::size_t i = 1;
    for (; i < s.size(); ++i) {
      char c = s[i];
      // The byte after a backslash is taken as it is, so \" does not end the string. A backslash
      // that is the last byte is kept, and the missing quote then fails below.
      if (c == '\\' && i + 1 < s.size()) {
        out.push_back(s[++i]);
      } else if (c == '"') {
        break;
      } else {
        out.push_back(c);
      }
    }
    if (i >= s.size()) return std::nullopt;
    s.remove_prefix(i + 1);
    return out;
  }
  // The ';' itself stays in s, because the loop in parse_params expects each further pair to start
  // with it.
  std::size_t end = s.find(';');
  std::string out(trim(s.substr(0, end)));
  s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  return out;
}

// "; name=value" pairs after the first item of a header value; nullopt when malformed.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_params(std::string_view s, bool strict) {
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    s = trim(s);
    if (s.empty()) return out;
    if (s.front() != ';') return std::nullopt;
    s = trim(s.substr(1));
    if (s.empty()) return out;  // a trailing ';'
    std::size_t eq = s.find('=');
    std::size_t semi = s.find(';');
    // The '=' must belong to this item: in "foo; name=a" semi is 3 and eq is 9, so foo has no
    // value, and skipping it leaves "; name=a" for the next round.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      if (strict) return std::nullopt;
      s.remove_prefix(semi == std::string_view::npos ? s.size() : semi);
      continue;
    }
    std::string_view name = trim(s.substr(0, eq));
    if (strict && !is_token(name)) return std::nullopt;
    s = trim(s.substr(eq + 1));
    auto value = param_value(s);
    if (!value) return std::nullopt;
    if (strict && value->empty()) return std::nullopt;
    out.emplace_back(ascii_lower(name), std::move(*value));
  }
}

std::string lossy(std::string_view s) {
  std::string out;
  json::append_utf8_lossy(out, s);
  return out;
}

}  // namespace

std::optional<MediaType> parse_media_type(std::string_view text) {
  text = trim(text);
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::size_t end = text.find(';');
  std::string_view type = text.substr(0, slash);
  // If the slash comes after the ';', as in "text; a=b/c", this length wraps and the subtype runs
  // to the end; the type then contains the ';' and is refused as no token.
  std::string_view subtype = trim(text.substr(slash + 1, end == std::string_view::npos ? std::string_view::npos : end - slash - 1));
  if (!is_token(type) || !is_token(subtype)) return std::nullopt;
  auto params = parse_params(end == std::string_view::npos ? std::string_view{} : text.substr(end), true);
  if (!params) return std::nullopt;
  return MediaType{ascii_lower(type) + "/" + ascii_lower(subtype), std::move(*params)};
}

std::string MediaType::render() const {
  std::string out = essence;
  for (const auto& [name, value] : params) {
    out += "; ";
    out += name;
    out += '=';
    // An empty value is no token either, so it is written as "". The escapes are those param_value
    // undoes.
    if (is_token(value)) {
      out += value;
    } else {
      out += '"';
      for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
  }
  return out;
}

// The comparison is exact, so name must be given in lower case. Of duplicates the first one wins.
const std::string* MediaType::param(std::string_view name) const {
  for (const auto& p : params)
    if (p.first == name) return &p.second;
  return nullptr;
}

// The body is kept as a view and must outlive the reader and the contents it returns; the boundary
// is copied.
MultipartReader::MultipartReader(std::string_view body, std::string_view boundary)
    : body_(body), delimiter_("\r\n--") {
  delimiter_ += boundary;
}

void MultipartReader::after_delimiter(std::size_t at) {
  if (body_.substr(at, 2) == "--") {
    done_ = true;
    return;
  }
  while (at < body_.size() && (body_[at] == ' ' || body_[at] == '\t')) ++at;
  // Other text after the boundary is an error, not content: with boundary "ab", a line "--abc"
  // ends the reading here.
  if (body_.substr(at, 2) != "\r\n") throw MultipartError(text(Errc::multipart_incomplete));
  pos_ = at + 2;
}

// pos_ must stand at a header block, which holds after the first delimiter and after content().
// Without content() in between, the previous part's content would be parsed as headers.
std::optional<MultipartPart> MultipartReader::next_part() {
  if (!started_) {
    started_ = true;
    std::string_view first = std::string_view(delimiter_).substr(2);  // no CRLF before the first one
    std::size_t at;
    if (body_.starts_with(first)) {
      at = first.size();
    } else {
      // A preamble precedes the first delimiter, which then needs its CRLF like the later ones.
      std::size_t hit = search(body_, delimiter_, 0);
      if (hit == std::string_view::npos) throw MultipartError(text(Errc::multipart_incomplete));
      at = hit + delimiter_.size();
    }
    after_delimiter(at);
  }
  if (done_) return std::nullopt;

  MultipartPart part;
  std::string_view rest = body_.substr(pos_);
  std::string_view block;
  // Checked first, since the search below would otherwise run on into the content for an empty
  // line.
  if (rest.starts_with("\r\n")) {
    pos_ += 2;  // no headers at all
  } else {
    std::size_t end = search(rest, "\r\n\r\n", 0);
    if (end == std::string_view::npos) throw MultipartError(text(Errc::headers_incomplete));
    // Keeping the last line's CRLF means the find in the loop below always succeeds. For "A: 1",
    // CRLF, "B: 2" and the empty line, end is 10, the block is 12 bytes and pos_ moves by 14.
    block = rest.substr(0, end + 2);  // each line with its CRLF
    pos_ += end + 4;
  }
  std::size_t lines = 0;
  while (!block.empty()) {
    std::size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol + 2);
    if (++lines > max_part_headers) throw MultipartError(text(Errc::headers_unreadable));
    std::size_t colon = line.find(':');
    // A line starting with a space or tab would be a folded continuation, which is refused.
    if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' || line.front() == '\t')
      throw MultipartError(text(Errc::headers_unreadable));
    std::string_view name = line.substr(0, colon);
    if (!is_token(name)) throw MultipartError(text(Errc::header_name_invalid, lossy(name)));
    std::string_view value = trim(line.substr(colon + 1));
    for (char c : value) {
      auto b = static_cast<unsigned char>(c);
      // Bytes from 0x80 up pass, so a file name may hold raw non-ASCII text.
      if ((b < 0x20 && b != '\t') || b == 0x7F) throw MultipartError(text(Errc::header_value_invalid));
    }
    if (iequals(name, "content-disposition")) {
      std::size_t semi = value.find(';');
      // Lenient parsing: malformed parameters leave name and filename unset instead of failing the
      // body. The text before the first ';' is not looked at.
      auto params = parse_params(semi == std::string_view::npos ? std::string_view{} : value.substr(semi), false);
      if (params) {
        for (auto& [key, v] : *params) {
          // Of repeated parameters the last one wins, unlike in MediaType::param.
          if (key == "name") part.name = lossy(v);
          if (key == "filename") part.filename = lossy(v);
        }
      }
    } else if (iequals(name, "content-type")) {
      // A value that does not parse leaves content_type empty and is no error.
      part.content_type = parse_media_type(value);
    }
  }
  return part;
}

std::string_view MultipartReader::content(const MultipartPart& part) {
  // The delimiter begins with CRLF, so the line break before it is not part of the content. If it
  // stands right at pos_, the content is empty.
  std::size_t end = search(body_, delimiter_, pos_);
  if (end == std::string_view::npos)
    throw MultipartError(text(Errc::field_incomplete, part.name ? *part.name : std::string("<unknown>")));
  std::string_view data = body_.substr(pos_, end - pos_);
  // Moves pos_ to the next header block, or sets done_ at the closing delimiter, so data has to be
  // cut out before this call.
  after_delimiter(end + delimiter_.size());
  return data;
}

}  // namespace vorka::api
