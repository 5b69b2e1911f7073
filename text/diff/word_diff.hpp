// text/diff/word_diff.hpp: word and white-space tokens, and the word diff over them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "text/diff/lcs.hpp"

namespace vorka::text {

// Each maximal run without White_Space is one token; each White_Space character is a token.
std::vector<std::string_view> split_word_tokens(std::string_view text);

struct WordStep {
  StepKind kind;
  std::string text;
};
// Throws TableTooLarge like the line diff.
std::vector<WordStep> compute_word_diff(std::string_view old_text, std::string_view new_text);

}  // namespace vorka::text
