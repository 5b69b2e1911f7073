// core/hash.hpp: hashes for open-addressing tables. key_hash for short keys the program itself
// chose (object member names); SipHash-1-3 for keys from outside, under keys of the table's own;
// TextHasher for texts from outside, as safe as SipHash and several times faster on long ones.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <string_view>

namespace vorka {

// Two 64-bit keys of a hash (SipHash's, or a seed stretched into TextHasher's).
struct HashKeys {
  std::uint64_t k0, k1;

  // Fresh secret keys for one table: one secret seed per process, stretched by splitmix64 over
  // a counter (no system call per table, no large per-thread generator).
  static HashKeys random() {
    static const std::uint64_t seed = [] {
      std::random_device rd;
      return (std::uint64_t{rd()} << 32) ^ rd();
    }();
    static std::atomic<std::uint64_t> counter{0};
    auto mix = [](std::uint64_t z) {
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      return z ^ (z >> 31);
    };
    const std::uint64_t n = counter.fetch_add(2, std::memory_order_relaxed);
    return {mix(seed + n * 0x9e3779b97f4a7c15ull), mix(seed + (n + 1) * 0x9e3779b97f4a7c15ull)};
  }
};

// Eight bytes per multiply; the final fold brings the high bits down, as a slot is picked by
// the low ones.
inline std::uint64_t key_hash(std::string_view key) noexcept {
  std::uint64_t h = key.size() * 0x9e3779b97f4a7c15ull;
  const char* p = key.data();
  std::size_t n = key.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 29;
  }
  if (n) {
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
  }
  return h ^ (h >> 32);
}

// SipHash-1-3 with two 64-bit keys.
class SipHasher13 {
 public:
  SipHasher13(std::uint64_t k0, std::uint64_t k1) noexcept
      : v0_(k0 ^ init0), v1_(k1 ^ init1), v2_(k0 ^ init2), v3_(k1 ^ init3) {}
  void write(const void* data, std::size_t n) noexcept {
    const auto* p = static_cast<const unsigned char*>(data);
    length_ += n;
    while (n > 0 && ntail_ != 0) {
      tail_ |= std::uint64_t{*p++} << (8 * ntail_);
      --n;
      if (++ntail_ == 8) {
        compress(tail_);
        tail_ = 0;
        ntail_ = 0;
      }
    }
    for (; n >= 8; p += 8, n -= 8) compress(load(p));
    for (; n > 0; --n) tail_ |= std::uint64_t{*p++} << (8 * ntail_++);
  }
  // The eight little-endian bytes of v; a whole word goes straight in (keys hash word by word).
  void write_u64(std::uint64_t v) noexcept {
    if (ntail_ != 0) return write_u64_unaligned(v);
    length_ += 8;
    compress(v);
  }
  std::uint64_t finish() const noexcept {
    return last_rounds(v0_, v1_, v2_, v3_, (static_cast<std::uint64_t>(length_) << 56) | tail_);
  }
  // What one write of data and finish() give, in one pass with no buffering: a text's words go
  // straight through the rounds and its last bytes are read as one word (a join's texts).
  static std::uint64_t hash(std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t n) noexcept {
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint64_t v0 = k0 ^ init0, v1 = k1 ^ init1, v2 = k0 ^ init2, v3 = k1 ^ init3;
    const std::size_t words = n / 8, rest = n % 8;
    for (std::size_t i = 0; i < words; ++i) compress(v0, v1, v2, v3, load(p + 8 * i));
    // The last n % 8 bytes: the word that ends with them, shifted down, where the text has one.
    std::uint64_t tail = 0;
    if (rest && n >= 8) {
      tail = load(p + n - 8) >> (64 - 8 * rest);
    } else {
      for (std::size_t i = 0; i < rest; ++i) tail |= std::uint64_t{p[i]} << (8 * i);
    }
    return last_rounds(v0, v1, v2, v3, (static_cast<std::uint64_t>(n) << 56) | tail);
  }

 private:
  static std::uint64_t load(const unsigned char* q) noexcept {
    std::uint64_t m;
    std::memcpy(&m, q, 8);
    if constexpr (std::endian::native == std::endian::big) m = __builtin_bswap64(m);
    return m;
  }
  static constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }
  static void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) noexcept {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  // The last word (the length's low byte over the tail) and the finishing rounds.
  static std::uint64_t last_rounds(std::uint64_t v0, std::uint64_t v1, std::uint64_t v2, std::uint64_t v3,
                                   std::uint64_t b) noexcept {
    v3 ^= b;
    round(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    round(v0, v1, v2, v3);
    round(v0, v1, v2, v3);
    round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
  }
  // The key schedule's constants, each key word over two of them.
  static constexpr std::uint64_t init0 = 0x736f6d6570736575ull, init1 = 0x646f72616e646f6dull,
                                 init2 = 0x6c7967656e657261ull, init3 = 0x7465646279746573ull;
  static void compress(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3,
                       std::uint64_t m) noexcept {
    v3 ^= m;
    round(v0, v1, v2, v3);
    v0 ^= m;
  }
  void compress(std::uint64_t m) noexcept { compress(v0_, v1_, v2_, v3_, m); }
  void write_u64_unaligned(std::uint64_t v) noexcept {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    write(b, 8);
  }
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  std::size_t ntail_ = 0, length_ = 0;
};

// A keyed text hash: SipHash-1-3 over a text of up to 32 bytes; over a longer text, SipHash-1-3
// under other keys over its length and one 128-bit NH sum (the first level of UMAC and VHASH, on
// 64-bit words) per 1 KiB of text: a multiply per 16 bytes instead of a SipHash round per 8
// (3.5x faster on a text of 400 bytes, 5x from 1 KiB on; no faster up to 32 bytes).
//
// Why crafted texts cannot pile up, by construction: NH sums the products
// (m[2i] + key[2i]) * (m[2i+1] + key[2i+1]) mod 2^128 over the text's words m; for two different
// word strings of one length, the chance over a uniform key that their sums are equal is at most
// 2^-64, whatever the strings (NH is 2^-64-almost-universal). A text of n > 32 bytes is read as
// ceil(n / 16) pairs of words, the last pair its last 16 bytes: a one-to-one reading for each n.
// So two different long texts of one length give the same SipHash input with chance at most
// 2^-64, and texts of different lengths never do (the input starts with the length); short and
// long texts go through SipHash under keys of their own. SipHash spreads different inputs as a
// random function would, as it did for every text before. All keys are secret, drawn per table
// (stretched from the process's random seed, as every table's keys are), and nothing shows a
// table's slot order, so texts written without the keys meet in a slot no more often than random
// ones.
class TextHasher {
 public:
  // sip: SipHash's keys for short texts; seed: NH's key and the long texts' SipHash keys are
  // stretched from it by splitmix64 (a SipHash a word would add 1 us to every table).
  TextHasher(std::uint64_t sip0, std::uint64_t sip1, std::uint64_t seed0, std::uint64_t seed1) noexcept
      : short0_(sip0), short1_(sip1) {
    for (std::uint64_t i = 0; i < key_words; ++i) nh_key_[i] = key_word(seed0, seed1, i);
    long0_ = key_word(seed0, seed1, key_words);
    long1_ = key_word(seed0, seed1, key_words + 1);
  }
  // Word i of the keys stretched from seed.
  static std::uint64_t key_word(std::uint64_t seed0, std::uint64_t seed1, std::uint64_t i) noexcept {
    std::uint64_t z = seed0 + (i + 1) * 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return (z ^ (z >> 31)) + seed1;
  }
  // A hasher under fresh secret keys, for one table.
  static TextHasher random() {
    const HashKeys sip = HashKeys::random(), seed = HashKeys::random();
    return TextHasher(sip.k0, sip.k1, seed.k0, seed.k1);
  }
  std::uint64_t operator()(const void* data, std::size_t n) const noexcept {
    if (n <= short_text) return SipHasher13::hash(short0_, short1_, data, n);
    const auto* p = static_cast<const unsigned char*>(data);
    const std::size_t last = (n - 1) / 16;  // the last pair, read from the text's end
    if (last < block_pairs) {               // one block (up to 1 KiB): the input in one pass
      const Sum sum = nh(p, last, nh_key_) + nh(p + n - 16, 1, nh_key_ + 2 * last);
      const std::uint64_t input[3] = {n, static_cast<std::uint64_t>(sum), static_cast<std::uint64_t>(sum >> 64)};
      return SipHasher13::hash(long0_, long1_, input, sizeof input);
    }
    SipHasher13 h(long0_, long1_);
    h.write_u64(n);
    std::size_t first = 0;
    for (; last - first >= block_pairs; first += block_pairs) digest(h, nh(p + 16 * first, block_pairs, nh_key_));
    const std::size_t in_place = last - first;
    digest(h, nh(p + 16 * first, in_place, nh_key_) + nh(p + n - 16, 1, nh_key_ + 2 * in_place));
    return h.finish();
  }
  std::uint64_t operator()(std::string_view t) const noexcept { return (*this)(t.data(), t.size()); }

  static constexpr std::size_t short_text = 32;

 private:
  static constexpr std::size_t block_pairs = 64, key_words = 2 * block_pairs;  // 1 KiB of text a block
  using Sum = unsigned __int128;
  // NH over pairs of words from p, under key from its start; two sums side by side, as the
  // multiplies can overlap.
  static Sum nh(const unsigned char* p, std::size_t pairs, const std::uint64_t* key) noexcept {
    auto product = [](const unsigned char* q, const std::uint64_t* k) {
      std::uint64_t a, b;
      std::memcpy(&a, q, 8);
      std::memcpy(&b, q + 8, 8);
      return static_cast<Sum>(a + k[0]) * (b + k[1]);
    };
    Sum even = 0, odd = 0;
    std::size_t i = 0;
    for (; i + 2 <= pairs; i += 2) {
      even += product(p + 16 * i, key + 2 * i);
      odd += product(p + 16 * i + 16, key + 2 * i + 2);
    }
    if (i < pairs) even += product(p + 16 * i, key + 2 * i);
    return even + odd;
  }
  static void digest(SipHasher13& h, Sum sum) noexcept {
    h.write_u64(static_cast<std::uint64_t>(sum));
    h.write_u64(static_cast<std::uint64_t>(sum >> 64));
  }

  std::uint64_t short0_, short1_, long0_, long1_;
  std::uint64_t nh_key_[key_words];
};

}  // namespace vorka
