// tests/core/test_hash.cpp: SipHash-1-3 against its reference output, and the keyed text hash:
// every byte and the length count, the address does not, and texts crafted to collide under one
// table's keys spread under another's.
#include "core/hash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <vector>

namespace vorka {
namespace {

TEST(SipHash13, KnownVector) {
  // Reference output of SipHash-1-3 with keys 00..0f over the empty input and over 00..0e.
  const std::uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
  SipHasher13 empty(k0, k1);
  EXPECT_EQ(empty.finish(), 0xabac0158050fc4dcull);
  unsigned char bytes[15];
  for (int i = 0; i < 15; ++i) bytes[i] = static_cast<unsigned char>(i);
  SipHasher13 whole(k0, k1), split(k0, k1);
  whole.write(bytes, 15);
  split.write(bytes, 3);
  split.write(bytes + 3, 12);
  EXPECT_EQ(whole.finish(), split.finish());
}

TEST(SipHash13, OneShotMatchesTheStream) {
  // Every tail length, over texts shorter and longer than a word and at odd addresses.
  unsigned char bytes[80];
  for (int i = 0; i < 80; ++i) bytes[i] = static_cast<unsigned char>(i * 37 + 11);
  const std::uint64_t k0 = 0x0123456789abcdefull, k1 = 0xfedcba9876543210ull;
  for (std::size_t at = 0; at < 3; ++at)
    for (std::size_t n = 0; n + at <= 80; ++n) {
      SipHasher13 stream(k0, k1);
      stream.write(bytes + at, n);
      EXPECT_EQ(SipHasher13::hash(k0, k1, bytes + at, n), stream.finish()) << "at " << at << " size " << n;
    }
  EXPECT_EQ(SipHasher13::hash(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, nullptr, 0), 0xabac0158050fc4dcull);
}

const TextHasher table_hash(0x243f6a8885a308d3ull, 0x13198a2e03707344ull, 0xa4093822299f31d0ull,
                            0x082efa98ec4e6c89ull);

// Lengths on both sides of each way a text is read: SipHash alone (up to 32 bytes), one NH
// block (up to 1 KiB), several blocks, the last pair partly in the block before.
std::vector<std::size_t> edge_lengths() {
  std::vector<std::size_t> out;
  for (std::size_t n = 0; n <= 80; ++n) out.push_back(n);
  for (std::size_t base : {1024, 2048, 3072})
    for (std::size_t n = base - 20; n <= base + 20; ++n) out.push_back(n);
  return out;
}

TEST(TextHasher, EveryByteCounts) {
  std::mt19937_64 rng(11);
  std::vector<unsigned char> text(3100);
  for (auto& b : text) b = static_cast<unsigned char>(rng());
  for (std::size_t n : edge_lengths()) {
    const std::uint64_t h = table_hash(text.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      text[i] ^= 0x20;
      EXPECT_NE(table_hash(text.data(), n), h) << "size " << n << ", byte " << i;
      text[i] ^= 0x20;
    }
  }
}

TEST(TextHasher, TheLengthCountsAndTheAddressDoesNot) {
  // NUL texts of every length: a reading that pads or overlaps the last pair would make some
  // of them one input.
  const std::vector<unsigned char> zeros(3100, 0);
  std::set<std::uint64_t> seen;
  for (std::size_t n = 0; n <= zeros.size(); ++n) EXPECT_TRUE(seen.insert(table_hash(zeros.data(), n)).second) << n;
  // One text at every alignment of a word and a pair.
  std::mt19937_64 rng(12);
  std::vector<unsigned char> text(3100), moved(3100 + 16);
  for (auto& b : text) b = static_cast<unsigned char>(rng());
  for (std::size_t n : edge_lengths())
    for (std::size_t at = 1; at < 16; ++at) {
      std::memcpy(moved.data() + at, text.data(), n);
      EXPECT_EQ(table_hash(moved.data() + at, n), table_hash(text.data(), n)) << "size " << n << " at " << at;
    }
}

TEST(TextHasher, TextsCraftedForOneTableSpreadInAnother) {
  // Whoever knows a table's NH key can make any number of 48-byte texts with one NH sum: in each
  // of the text's three pairs of words, (m0 + k0) * (m1 + k1) = 2^j * 2^(100 - j) for any j.
  const std::uint64_t sip0 = 1, sip1 = 2, seed0 = 3, seed1 = 4;
  std::uint64_t key[6];
  for (std::uint64_t i = 0; i < 6; ++i) key[i] = TextHasher::key_word(seed0, seed1, i);
  std::vector<std::vector<unsigned char>> crafted;
  constexpr int choices = 16;  // 16^3 texts
  for (int a = 0; a < choices; ++a)
    for (int b = 0; b < choices; ++b)
      for (int c = 0; c < choices; ++c) {
        std::uint64_t words[6];
        const int j[3] = {40 + a, 40 + b, 40 + c};
        for (int p = 0; p < 3; ++p) {
          words[2 * p] = (std::uint64_t{1} << j[p]) - key[2 * p];
          words[2 * p + 1] = (std::uint64_t{1} << (100 - j[p])) - key[2 * p + 1];
        }
        std::vector<unsigned char> text(sizeof words);
        std::memcpy(text.data(), words, sizeof words);
        crafted.push_back(std::move(text));
      }

  const TextHasher known(sip0, sip1, seed0, seed1);
  for (const auto& t : crafted) ASSERT_EQ(known(t.data(), t.size()), known(crafted[0].data(), crafted[0].size()));

  // Under another table's keys they fill 1,024 slots as random keys would: 4 a slot on average,
  // none near a pile-up.
  const TextHasher other(sip0, sip1, seed0 ^ 0x9e3779b97f4a7c15ull, seed1);
  std::vector<int> load(1024, 0), parts(64, 0);
  for (const auto& t : crafted) {
    const std::uint64_t h = other(t.data(), t.size());
    ++load[h & 1023];
    ++parts[h >> 58];
  }
  EXPECT_LE(*std::max_element(load.begin(), load.end()), 16);
  EXPECT_GE(std::count_if(load.begin(), load.end(), [](int x) { return x > 0; }), 950);
  EXPECT_LE(*std::max_element(parts.begin(), parts.end()), 2 * 4096 / 64);
}

}  // namespace
}  // namespace vorka
