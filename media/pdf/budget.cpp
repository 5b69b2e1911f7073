// media/pdf/budget.cpp: the bound on what a call makes of its input.
#include "media/pdf/budget.hpp"

#include <algorithm>

#include "media/pdf/errors.hpp"

namespace vorka::media::pdf {

std::uint64_t text_budget(std::uint64_t input_bytes, std::uint64_t factor) {
  constexpr std::uint64_t floor = std::uint64_t{256} << 20;
  if (input_bytes > ~std::uint64_t{0} / factor) return ~std::uint64_t{0};
  return std::max(floor, input_bytes * factor);
}

void Budget::charge(std::uint64_t n) {
  if (n > left_) fail(Errc::parse, fill(message_, total_));
  left_ -= n;
}

}  // namespace vorka::media::pdf
