// text/diff/word_diff.cpp: tokens are slices of the text; the diff shares the line diff's engine.
#include "text/diff/word_diff.hpp"

#include "core/text/unicode.hpp"
#include "text/diff/line_diff.hpp"

namespace vorka::text {

// Tokens are views into text, in order and without gaps, so joining them gives text back byte for
// byte: "a  b" gives "a", " ", " ", "b". An empty text gives no tokens.
std::vector<std::string_view> split_word_tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0, word = std::string_view::npos;
  while (pos < text.size()) {
    std::size_t at = pos;
    char32_t c = next_char(text, pos);
    if (is_white_space(c)) {
      if (word != std::string_view::npos) out.push_back(text.substr(word, at - word));
      word = std::string_view::npos;
      // The slice runs from at to pos because a white-space character may take several bytes.
      out.push_back(text.substr(at, pos - at));
    } else if (word == std::string_view::npos) {
      word = at;
    }
  }
  if (word != std::string_view::npos) out.push_back(text.substr(word));
  return out;
}

std::vector<WordStep> compute_word_diff(std::string_view old_text, std::string_view new_text) {
  auto a = split_word_tokens(old_text);
  auto b = split_word_tokens(new_text);
  auto steps = diff_tokens(a, b);
  std::vector<WordStep> out;
  out.reserve(steps.size());
  // An insert step indexes the new tokens, the other kinds the old ones. The text is copied, so
  // the result does not depend on the caller's buffers.
  for (const Step& s : steps) out.push_back({s.kind, std::string(s.kind == StepKind::insert ? b[s.index] : a[s.index])});
  return out;
}

}  // namespace vorka::text
