// agent/tokenizer.hpp: the token estimate of the conversations (bytes per token, no real tokenizer).
//
//   ApproxTokenizer t(4);
//   t.count_tokens("12345678");          // 2; every text, the empty one too, counts at least 1
//   t.truncate_to_tokens("héllo", 1);    // a prefix of at most 4 bytes, never a split character
// Threads: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorka::agent {

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  virtual std::uint32_t count_tokens(std::string_view text) const = 0;
  virtual std::string truncate_to_tokens(std::string_view text, std::uint32_t limit) const = 0;
};

class ApproxTokenizer final : public Tokenizer {
 public:
  explicit ApproxTokenizer(std::uint32_t chars_per_token = 4) : chars_per_token_(chars_per_token ? chars_per_token : 1) {}
  std::uint32_t count_tokens(std::string_view text) const override;
  std::string truncate_to_tokens(std::string_view text, std::uint32_t limit) const override;

 private:
  std::uint32_t chars_per_token_;
};

}  // namespace vorka::agent
