// array/random.hpp: the seeded generator behind RandomState and its samplers.
//
// A 128-bit linear congruential state with a 64-bit multiplier and a permuted 32-bit output;
// 64-bit draws join two outputs, the first as the high half. Every sampler draws in a fixed
// order (one draw per statement), so a seed fixes every result to the bit.
// Threads: a generator is a plain value; the binding borrows it exclusively for each call.
#pragma once

#include "array/ndarray.hpp"

#include <cstdint>
#include <vector>

namespace vorka::array {

class Pcg {
 public:
  static constexpr std::uint64_t multiplier = 0x5851F42D4C957F2DULL;

  explicit Pcg(std::uint64_t seed = 42) noexcept { reseed(seed); }
  void reseed(std::uint64_t seed) noexcept {
    state_ = static_cast<unsigned __int128>(seed) * multiplier + 1;
    increment_ = 1;
  }

  std::uint32_t next_u32() noexcept {
    unsigned __int128 old = state_;
    state_ = old * multiplier + increment_;
    // ((old >> 18) ^ old) >> 27 on all 128 bits, low 32 bits kept: bits 27 to 58 of old XOR
    // bits 45 to 76 of old, the latter crossing into the high half. Written on the two halves.
    auto lo = static_cast<std::uint64_t>(old), hi = static_cast<std::uint64_t>(old >> 64);
    auto x = static_cast<std::uint32_t>((lo >> 27) ^ ((lo >> 45) | (hi << 19)));
    auto r = static_cast<unsigned>(lo >> 59);
    return (x >> r) | (x << ((32u - r) & 31u));  // a rotation by 0 shifts by 0, not by 32
  }
  std::uint64_t next_u64() noexcept {
    std::uint64_t hi = next_u32();
    std::uint64_t lo = next_u32();
    return hi << 32 | lo;
  }
  double next_f64() noexcept { return static_cast<double>(next_u64() >> 11) * 0x1p-53; }
  double standard_normal() noexcept;

  unsigned __int128 state() const noexcept { return state_; }

 private:
  unsigned __int128 state_;
  unsigned __int128 increment_;
};

// x % d for a fixed d > 0 by multiplication (exact: the same remainder as the division).
class DivU64 {
 public:
  explicit DivU64(std::uint64_t d) noexcept;
  std::uint64_t mod(std::uint64_t x) const noexcept {
    auto t = static_cast<std::uint64_t>((static_cast<unsigned __int128>(magic_) * x) >> 64);
    std::uint64_t q = (t + ((x - t) >> shift1_)) >> shift2_;
    return x - q * d_;
  }

 private:
  std::uint64_t d_, magic_;
  unsigned shift1_, shift2_;
};

// Samplers: each fills `count` samples in draw order. The binding refuses low > high, lam < 0
// and p outside [0, 1] (ValueError) before any is drawn.
void fill_rand(Pcg& g, double* out, std::uint64_t count);
void fill_uniform(Pcg& g, double low, double high, double* out, std::uint64_t count);
void fill_normal(Pcg& g, double loc, double scale, double* out, std::uint64_t count);
void fill_randint(Pcg& g, std::int64_t low, std::int64_t high, double* out, std::uint64_t count);
void fill_binomial(Pcg& g, std::uint64_t n, double p, double* out, std::uint64_t count);
void fill_poisson(Pcg& g, double lam, double* out, std::uint64_t count);
// k indices below n; with replacement n must be positive unless k is 0 (ValueError).
std::vector<std::uint64_t> choice(Pcg& g, std::uint64_t n, std::uint64_t k, bool replace);

// Saturating float to count: NaN and negatives give 0, 2^64 and above give 2^64 - 1.
std::uint64_t saturate_u64(double v) noexcept;

}  // namespace vorka::array
