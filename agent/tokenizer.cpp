// agent/tokenizer.cpp: the approximate token estimate.
#include "agent/tokenizer.hpp"
#include "core/text/unicode.hpp"

namespace vorka::agent {

// Estimates tokens as byte length divided by a ratio the constructor keeps above zero: 10 bytes at
// 4 count as 2. Truncation multiplies back, then moves the cut down to a character boundary.
std::uint32_t ApproxTokenizer::count_tokens(std::string_view text) const {
  std::uint64_t n = text.size() / chars_per_token_;
  if (n == 0) return 1;
  return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
}

std::string ApproxTokenizer::truncate_to_tokens(std::string_view text, std::uint32_t limit) const {
  // Widened first, so a large limit cannot wrap in 32 bits.
  std::uint64_t bytes = std::uint64_t{limit} * chars_per_token_;
  if (text.size() <= bytes) return std::string(text);
  std::size_t cut = char_boundary_at_or_before(text, static_cast<std::size_t>(bytes));
  return std::string(text.substr(0, cut));
}

}  // namespace vorka::agent
