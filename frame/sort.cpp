// frame/sort.cpp: radix sort for one-kind keys, merge sort for the rest.
#include "frame/sort.hpp"

#include "core/interrupt.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string_view>
#include <numeric>

namespace vorka::frame {

namespace {

// Unsigned keys that order like the values: Int with the sign bit flipped, Float by its
// totalOrder transform.
std::uint64_t int_key(std::int64_t v) { return static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63); }
std::uint64_t float_key(double d) {
  auto u = std::bit_cast<std::uint64_t>(d);
  return (u >> 63) ? ~u : u | (std::uint64_t{1} << 63);
}

// Stable LSD radix sort of (key, position) pairs, 11 bits per pass (six passes); passes where
// every key has the same digit are skipped.
void radix_sort(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& pos) {
  constexpr int bits = 11, passes = 6;
  constexpr std::size_t buckets = std::size_t{1} << bits;
  const std::size_t n = keys.size();
  std::vector<std::uint64_t> k2(n), p2(n);
  std::vector<std::array<std::size_t, buckets>> counts(passes);
  for (auto& c : counts) c.fill(0);
  for (std::uint64_t k : keys)
    for (int b = 0; b < passes; ++b) ++counts[b][(k >> (bits * b)) & (buckets - 1)];
  for (int b = 0; b < passes; ++b) {
    interrupt_point(n);
    auto& c = counts[b];
    if (std::any_of(c.begin(), c.end(), [&](std::size_t x) { return x == n; })) continue;
    std::size_t sum = 0;
    for (auto& x : c) {
      std::size_t t = x;
      x = sum;
      sum += t;
    }
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t at = c[(keys[i] >> (bits * b)) & (buckets - 1)]++;
      k2[at] = keys[i];
      p2[at] = pos[i];
    }
    keys.swap(k2);
    pos.swap(p2);
  }
}

// Stable merge sort of positions with before(a, b) meaning "a strictly first". Every index is
// bounded by the run limits, so an inconsistent comparison can misorder but never overrun.
template <class Before>
void merge_sort(std::vector<std::uint64_t>& pos, Before before) {
  const std::size_t n = pos.size();
  constexpr std::size_t run = 16;
  for (std::size_t lo = 0; lo < n; lo += run) {
    interrupt_point(run);
    std::size_t hi = std::min(n, lo + run);
    for (std::size_t i = lo + 1; i < hi; ++i) {
      std::uint64_t x = pos[i];
      std::size_t j = i;
      while (j > lo && before(x, pos[j - 1])) {
        pos[j] = pos[j - 1];
        --j;
      }
      pos[j] = x;
    }
  }
  std::vector<std::uint64_t> buf(n);
  for (std::size_t width = run; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      interrupt_point(std::min(n - lo, 2 * width));
      std::size_t mid = std::min(n, lo + width), hi = std::min(n, lo + 2 * width);
      std::size_t i = lo, j = mid, k = lo;
      if (mid >= hi || !before(pos[mid], pos[mid - 1])) {  // already in order
        std::copy(pos.begin() + lo, pos.begin() + hi, buf.begin() + lo);
        continue;
      }
      while (i < mid && j < hi) buf[k++] = before(pos[j], pos[i]) ? pos[j++] : pos[i++];
      while (i < mid) buf[k++] = pos[i++];
      while (j < hi) buf[k++] = pos[j++];
    }
    pos.swap(buf);
  }
}

// Texts: a stable radix pass on the first eight bytes (big-endian, so the integer order is the
// byte order), then each run of equal prefixes merge-sorted by the whole text. Nulls apart.
void sort_text_positions(const Cells& key, std::vector<std::uint64_t>& positions, bool ascending) {
  std::vector<std::uint64_t> nulls, pos, keys;
  pos.reserve(positions.size());
  keys.reserve(positions.size());
  for (std::uint64_t p : positions) {
    if (key[p].is_null()) {
      nulls.push_back(p);
      continue;
    }
    std::string_view t = key[p].as_text();
    unsigned char b[8] = {};
    std::memcpy(b, t.data(), std::min<std::size_t>(8, t.size()));
    std::uint64_t k = 0;
    for (unsigned char c : b) k = (k << 8) | c;
    keys.push_back(ascending ? k : ~k);
    pos.push_back(p);
  }
  radix_sort(keys, pos);
  for (std::size_t lo = 0; lo < pos.size();) {
    std::size_t hi = lo + 1;
    while (hi < pos.size() && keys[hi] == keys[lo]) ++hi;
    if (hi - lo > 1) {
      std::vector<std::uint64_t> run(pos.begin() + static_cast<std::ptrdiff_t>(lo), pos.begin() + static_cast<std::ptrdiff_t>(hi));
      if (ascending)
        merge_sort(run, [&](std::uint64_t a, std::uint64_t b) { return key[a].as_text() < key[b].as_text(); });
      else
        merge_sort(run, [&](std::uint64_t a, std::uint64_t b) { return key[b].as_text() < key[a].as_text(); });
      std::copy(run.begin(), run.end(), pos.begin() + static_cast<std::ptrdiff_t>(lo));
    }
    lo = hi;
  }
  if (ascending) {
    std::copy(nulls.begin(), nulls.end(), positions.begin());
    std::copy(pos.begin(), pos.end(), positions.begin() + static_cast<std::ptrdiff_t>(nulls.size()));
  } else {
    std::copy(pos.begin(), pos.end(), positions.begin());
    std::copy(nulls.begin(), nulls.end(), positions.begin() + static_cast<std::ptrdiff_t>(pos.size()));
  }
}

}  // namespace

void sort_positions(const Cells& key, std::vector<std::uint64_t>& positions, bool ascending) {
  // One kind besides Null: nulls apart (first ascending, last descending), the rest by radix.
  bool ints = true, floats = true;
  for (std::uint64_t p : positions) {
    ValueKind k = key[p].kind();
    if (k == ValueKind::null) continue;
    ints = ints && k == ValueKind::integer;
    floats = floats && k == ValueKind::floating;
    if (!ints && !floats) break;
  }
  if (ints || floats) {
    std::vector<std::uint64_t> nulls, pos, keys;
    pos.reserve(positions.size());
    keys.reserve(positions.size());
    for (std::uint64_t p : positions) {
      const FrameValue& v = key[p];
      if (v.is_null()) {
        nulls.push_back(p);
        continue;
      }
      std::uint64_t k = ints ? int_key(v.as_int()) : float_key(v.as_float());
      keys.push_back(ascending ? k : ~k);
      pos.push_back(p);
    }
    radix_sort(keys, pos);
    if (ascending) {
      std::copy(nulls.begin(), nulls.end(), positions.begin());
      std::copy(pos.begin(), pos.end(), positions.begin() + static_cast<std::ptrdiff_t>(nulls.size()));
    } else {
      std::copy(pos.begin(), pos.end(), positions.begin());
      std::copy(nulls.begin(), nulls.end(), positions.begin() + static_cast<std::ptrdiff_t>(pos.size()));
    }
    return;
  }
  bool texts = true;
  for (std::uint64_t p : positions)
    if (!key[p].is_null() && key[p].kind() != ValueKind::text) {
      texts = false;
      break;
    }
  if (texts && positions.size() > 64) {
    sort_text_positions(key, positions, ascending);
    return;
  }
  if (ascending)
    merge_sort(positions, [&](std::uint64_t a, std::uint64_t b) { return frame_value_cmp(key[a], key[b]) < 0; });
  else
    merge_sort(positions, [&](std::uint64_t a, std::uint64_t b) { return frame_value_cmp(key[b], key[a]) < 0; });
}

void merge_sort_by(std::vector<std::uint64_t>& idx, const std::function<bool(std::uint64_t, std::uint64_t)>& before) {
  merge_sort(idx, before);
}

void sort_f64_stable(std::vector<double>& values) {
  // Equal keys have equal bits here, so any correct sort of the keys is stable in effect.
  std::vector<std::uint64_t> keys(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) keys[i] = float_key(values[i]);
  std::sort(keys.begin(), keys.end());
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint64_t k = keys[i];
    values[i] = std::bit_cast<double>((k >> 63) ? k & ~(std::uint64_t{1} << 63) : ~k);
  }
}

DataFrame frame_sort_values(const DataFrame& frame, std::string_view by, bool ascending) {
  const Series& key = frame_column_by_name(frame, by);
  std::vector<std::uint64_t> positions(frame.nrows());
  std::iota(positions.begin(), positions.end(), std::uint64_t{0});
  sort_positions(*key.values, positions, ascending);
  return frame_take_rows(frame, positions);
}

}  // namespace vorka::frame
