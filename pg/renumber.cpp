// pg/renumber.cpp: the lexer-aware placeholder shift.
#include "pg/renumber.hpp"

#include <charconv>

namespace vorka::pg {

namespace {

// Adds an offset to the $n placeholders of SQL text in one pass from left to right. The scan jumps
// over literals, quoted names, comments and dollar quotes as whole spans, and source text is
// copied in runs that are broken only where a number changes. A skip function returns npos for a
// span that never ends, which stops the scan and leaves the remainder to the final copy.
bool ident_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9') || c == '$'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Position just past the literal, identifier or comment that starts at i, or npos when it
// never ends.
std::size_t skip_quoted(std::string_view s, std::size_t i, char quote, bool backslashes) {
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (backslashes && s[j] == '\\') {
      ++j;
      continue;
    }
    if (s[j] == quote) {
      // A doubled quote is content: in 'it''s' the scan passes the middle pair and ends after the
      // last quote.
      if (j + 1 < s.size() && s[j + 1] == quote) {
        ++j;
        continue;
      }
      return j + 1;
    }
  }
  return std::string_view::npos;
}

std::size_t skip_block_comment(std::string_view s, std::size_t i) {
  int depth = 0;
  for (std::size_t j = i; j + 1 < s.size(); ++j) {
    if (s[j] == '/' && s[j + 1] == '*') {
      ++depth;
      ++j;
    } else if (s[j] == '*' && s[j + 1] == '/') {
      ++j;
      if (--depth == 0) return j + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

void append_renumbered(std::string& out, std::string_view s, std::uint64_t offset) {
  if (offset == 0) {
    out.append(s);
    return;
  }
  std::size_t i = 0, copied = 0;
  // Invariant: source text before copied is already in out, and text from there on is still
  // pending.
  auto copy_to = [&](std::size_t end) {
    out.append(s.substr(copied, end - copied));
    copied = end;
  };
  while (i < s.size()) {
    char c = s[i];
    bool after_ident = i > 0 && ident_char(s[i - 1]);
    std::size_t end = 0;
    if (c == '\'') {
      // The E must stand alone: E'\'' has escapes, but the e that ends a longer name does not
      // count.
      bool escapes = i > 0 && (s[i - 1] == 'E' || s[i - 1] == 'e') && !(i > 1 && ident_char(s[i - 2]));
      end = skip_quoted(s, i, '\'', escapes);
    } else if (c == '"') {
      end = skip_quoted(s, i, '"', false);
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      end = s.find('\n', i);
      if (end != std::string_view::npos) ++end;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      end = skip_block_comment(s, i);
    } else if (c == '$' && !after_ident && i + 1 < s.size() && digit(s[i + 1])) {
      std::size_t j = i + 1;
      while (j < s.size() && digit(s[j])) ++j;
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + j, n);
      // Comparing with UINT64_MAX - offset avoids the overflow that adding first could cause. A
      // refused number stays in the pending run.
      if (ec == std::errc{} && p == s.data() + j && n <= UINT64_MAX - offset) {
        copy_to(i);
        out += '$';
        out += std::to_string(n + offset);
        copied = j;
      }
      i = j;
      continue;
    } else if (c == '$' && !after_ident && i + 1 < s.size() && (s[i + 1] == '$' || ident_start(s[i + 1]))) {
      // A dollar quote: $$ or $tag$, closed by the same tag.
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != '$' && ident_char(s[j])) ++j;
      // The tag includes both dollar signs, and the search starts after it so that it cannot match
      // itself.
      if (j < s.size() && s[j] == '$') {
        std::string_view tag = s.substr(i, j - i + 1);
        auto close = s.find(tag, j + 1);
        end = close == std::string_view::npos ? close : close + tag.size();
      } else {
        i = j;
        continue;
      }
    } else {
      ++i;
      continue;
    }
    if (end == std::string_view::npos) break;  // unterminated: the rest is copied as it is
    i = end;
  }
  copy_to(s.size());
}

std::string renumber_placeholders(std::string_view sql, std::uint64_t offset) {
  std::string out;
  out.reserve(sql.size() + 8);
  append_renumbered(out, sql, offset);
  return out;
}

}  // namespace vorka::pg
