// media/pdf/budget.hpp: the one bound on what a call makes of its input.
//
// A few hundred bytes of PDF can name one large stream from thousands of pages, or hold millions
// of page markers: decoded and scanned stream bytes and the page texts extraction hands out are
// each held to text_budget(input bytes), max(64 x input, 256 MiB); the file merge and split write
// to max(8 x input, 256 MiB): shared objects are written once, so more is a page asked for again
// and again. Past it, "parse error: " and the budget's own message.
#pragma once

#include <cstdint>

namespace vorka::media::pdf {

inline constexpr std::uint64_t text_factor = 64;
inline constexpr std::uint64_t output_factor = 8;
std::uint64_t text_budget(std::uint64_t input_bytes, std::uint64_t factor = text_factor);

// The message of the budget on page texts, handed out or laid out again.
inline constexpr const char* text_out_message = "text to lay out exceeds {} bytes";

class Budget {
 public:
  // message: the text after "parse error: ", with {} for the budget in bytes
  Budget(std::uint64_t input_bytes, const char* message, std::uint64_t factor = text_factor)
      : left_(text_budget(input_bytes, factor)), total_(left_), message_(message) {}
  void charge(std::uint64_t n);

 private:
  std::uint64_t left_, total_;
  const char* message_;
};

}  // namespace vorka::media::pdf
