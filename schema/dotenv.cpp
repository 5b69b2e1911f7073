// schema/dotenv.cpp: physical lines -> logical lines (open quotes continue) -> entries.
#include "schema/dotenv.hpp"

#include <unordered_map>

#include "schema/errors.hpp"
#include "core/text/unicode.hpp"

namespace vorka::schema {

namespace {

struct SyntaxError {
  std::string text;
  std::size_t position;
};

bool is_key_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9') || c == '.'; }

std::size_t skip_white_space(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    std::size_t p = i;
    if (!is_white_space(next_char(s, p))) break;
    i = p;
  }
  return i;
}

// Quote state carried from one physical line to the next.
struct ScanState {
  char quote = 0;         // '\'' or '"' while a quoted piece is open
  bool escape = false;    // a backslash waits for its character
  bool continues() const { return quote != 0 || escape; }
};

// Advances the quote state over one physical line (its line feed is the escape's character
// when a backslash ends the line). Outside quotes, a "#" after white space or right after
// "=" starts a comment, as the value grammar has it, so quotes in comments open nothing.
void scan_line(std::string_view line, ScanState& st) {
  char prev = '\n';
  for (char c : line) {
    if (st.escape) {
      st.escape = false;
    } else if (st.quote == '\'') {
      if (c == '\'') st.quote = 0;
    } else if (st.quote == '"') {
      if (c == '\\') st.escape = true;
      else if (c == '"') st.quote = 0;
    } else if (c == '#' && (prev == ' ' || prev == '\t' || prev == '\n' || prev == '=')) {
      return;
    } else if (c == '\\') {
      st.escape = true;
    } else if (c == '\'' || c == '"') {
      st.quote = c;
    }
    prev = c;
  }
}

class ValueParser {
 public:
  ValueParser(std::string_view rest, const EnvLookup& env,
              const std::unordered_map<std::string, std::string>& earlier)
      : s_(rest), env_(env), earlier_(earlier) {}

  std::optional<SyntaxError> parse(std::string& out) {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\'') {
        auto close = s_.find('\'', i_ + 1);
        if (close == std::string_view::npos) return unclosed();
        out.append(s_.substr(i_ + 1, close - i_ - 1));
        chars_ += char_count(s_.substr(i_, close + 1 - i_));
        i_ = close + 1;
      } else if (c == '"') {
        advance();
        bool closed = false;
        while (i_ < s_.size()) {
          char q = s_[i_];
          if (q == '"') {
            advance();
            closed = true;
            break;
          }
          if (auto err = ordinary(out)) return err;
        }
        if (!closed) return unclosed();
      } else if (c == ' ' || c == '\t') {
        // A bare value ends at a blank; only blanks and a comment may follow.
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) advance();
        if (i_ == s_.size() || s_[i_] == '#') return std::nullopt;
        return SyntaxError{std::string(s_), chars_};
      } else {
        if (auto err = ordinary(out)) return err;
      }
    }
    return std::nullopt;
  }

 private:
  void advance() {
    next_char(s_, i_);
    ++chars_;
  }

  SyntaxError unclosed() const { return {std::string(s_), s_.empty() ? 0 : s_.size() - 1}; }

  // One character of a double-quoted or bare piece: an escape, a substitution or itself.
  std::optional<SyntaxError> ordinary(std::string& out) {
    char c = s_[i_];
    if (c == '\\') {
      advance();
      if (i_ == s_.size()) return unclosed();
      char e = s_[i_];
      switch (e) {
        case '\\': case '\'': case '"': case '$': case ' ': out += e; break;
        case 'n': out += '\n'; break;
        default: return SyntaxError{std::string(s_), chars_};
      }
      advance();
      return std::nullopt;
    }
    if (c == '$') {
      advance();
      std::string name;
      if (i_ < s_.size() && s_[i_] == '{') {
        auto close = s_.find('}', i_ + 1);
        if (close == std::string_view::npos) return unclosed();
        name = s_.substr(i_ + 1, close - i_ - 1);
        chars_ += char_count(s_.substr(i_, close + 1 - i_));
        i_ = close + 1;
      } else {
        // A name is [A-Za-z_][A-Za-z0-9_]*, as in a shell; the character after it is read as usual.
        auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
        std::size_t end = i_;
        if (end < s_.size() && letter(s_[end]))
          while (end < s_.size() && (letter(s_[end]) || (s_[end] >= '0' && s_[end] <= '9'))) ++end;
        name = s_.substr(i_, end - i_);
        chars_ += end - i_;  // ASCII: one character per byte
        i_ = end;
      }
      if (const std::string* v = env_(name)) {
        out += *v;
      } else if (auto it = earlier_.find(name); it != earlier_.end()) {
        out += it->second;
      }
      return std::nullopt;
    }
    std::size_t start = i_;
    advance();
    out.append(s_.substr(start, i_ - start));
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t i_ = 0;      // byte offset
  std::size_t chars_ = 0;  // character index of i_
  const EnvLookup& env_;
  const std::unordered_map<std::string, std::string>& earlier_;
};

// One logical line: nothing (blank or comment), an entry, or a syntax error.
std::optional<SyntaxError> parse_logical_line(std::string_view logical, const EnvLookup& env,
                                              const std::unordered_map<std::string, std::string>& earlier,
                                              std::optional<DotenvEntry>& entry) {
  // Trailing white space is not part of the line.
  auto trimmed = trim_white_space(logical);
  std::string_view t = logical.substr(0, static_cast<std::size_t>(trimmed.data() - logical.data()) + trimmed.size());
  std::size_t i = skip_white_space(t, 0);
  if (i == t.size() || t[i] == '#') return std::nullopt;
  if (t.substr(i, 6) == "export" && i + 6 < t.size()) {
    std::size_t after = skip_white_space(t, i + 6);
    if (after > i + 6 && after < t.size() && is_key_start(t[after])) i = after;
  }
  if (!is_key_start(t[i])) return SyntaxError{std::string(t), i};
  std::size_t k = i;
  while (k < t.size() && is_key_char(t[k])) ++k;
  std::string key(t.substr(i, k - i));
  k = skip_white_space(t, k);
  if (k == t.size() || t[k] != '=') return SyntaxError{std::string(t), k};
  k = skip_white_space(t, k + 1);
  std::string value;
  auto rest = t.substr(k);
  if (!rest.empty() && rest[0] != '#') {
    ValueParser parser(rest, env, earlier);
    if (auto err = parser.parse(value)) return err;
  }
  entry = DotenvEntry{std::move(key), std::move(value)};
  return std::nullopt;
}

}  // namespace

DotenvResult parse_dotenv(std::string_view content, const EnvLookup& lookup_env) {
  DotenvResult result;
  std::unordered_map<std::string, std::string> earlier;  // what earlier lines gave each key
  std::size_t pos = 0;

  // Reads one physical line; its line feed (and a carriage return before it) is not part of it.
  auto next_line = [&](std::string_view& line, bool& had_newline) -> bool {
    if (pos >= content.size()) return false;
    auto nl = content.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? content.size() : nl;
    line = content.substr(pos, end - pos);
    had_newline = nl != std::string_view::npos;
    if (had_newline && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = had_newline ? nl + 1 : content.size();
    return true;
  };
  auto fail = [&](std::string message) {
    result.entries.clear();
    result.error = std::move(message);
    return result;
  };
  auto syntax = [&](const SyntaxError& e) { return fail(error_text(Errc::dotenv_syntax, e.text, e.position)); };

  std::string_view line;
  bool had_newline = false;
  while (next_line(line, had_newline)) {
    if (!valid_utf8(line)) return fail(std::string(not_utf8_text));
    std::size_t first = skip_white_space(line, 0);
    if (first < line.size() && line[first] == '#') continue;
    ScanState st;
    scan_line(line, st);
    std::string logical(line);
    if (had_newline) logical += '\n';
    while (st.continues()) {
      if (!next_line(line, had_newline)) return syntax({logical, logical.size()});
      if (!valid_utf8(line)) return fail(std::string(not_utf8_text));
      st.escape = false;  // the line feed just appended was the escaped character
      scan_line(line, st);
      logical += line;
      if (had_newline) logical += '\n';
    }
    std::optional<DotenvEntry> entry;
    if (auto err = parse_logical_line(logical, lookup_env, earlier, entry)) return syntax(*err);
    if (entry) {
      earlier[entry->key] = entry->value;
      result.entries.push_back(std::move(*entry));
    }
  }
  return result;
}

}  // namespace vorka::schema
