// frame/keys.cpp: open addressing over group numbers, linear probing.
#include "frame/keys.hpp"

#include "core/interrupt.hpp"

#include <algorithm>

namespace vorka::frame {

KeyTable::KeyTable(std::vector<const Cells*> columns) : cols_(std::move(columns)), keys_(HashKeys::random()) {
  slots_.assign(16, Slot{0, 0, {}});
  mask_ = 15;
}

std::uint64_t KeyTable::hash_row(const std::vector<const Cells*>& cols, std::uint64_t row) const noexcept {
  SipHasher13 h(keys_.k0, keys_.k1);
  h.write_u64(cols.size());
  for (const Cells* c : cols) hash_frame_value((*c)[row], h);
  return h.finish();
}

namespace {
inline bool cell_eq(const FrameValue& a, const FrameValue& b) noexcept {
  if (a.kind() == ValueKind::integer && b.kind() == ValueKind::integer) return a.as_int() == b.as_int();
  return frame_value_eq(a, b);
}
}  // namespace

bool KeyTable::same_key(const std::vector<const Cells*>& cols, std::uint64_t row, const Slot& slot) const noexcept {
  if (cols.empty()) return true;
  if (!cell_eq((*cols[0])[row], slot.first)) return false;
  const std::uint64_t other = first_row_[slot.group - 1];
  for (std::size_t i = 1; i < cols.size(); ++i)
    if (!cell_eq((*cols[i])[row], (*cols_[i])[other])) return false;
  return true;
}

void KeyTable::grow() {
  std::vector<Slot> slots(slots_.size() * 2, Slot{0, 0, {}});
  const std::uint64_t mask = slots.size() - 1;
  for (auto& old : slots_) {
    if (old.group == 0) continue;
    std::uint64_t i = old.hash & mask;
    while (slots[i].group != 0) i = (i + 1) & mask;
    slots[i] = std::move(old);
  }
  slots_.swap(slots);
  mask_ = mask;
}

std::uint64_t KeyTable::insert(std::uint64_t row) { return insert_hashed(row, hash_row(cols_, row)); }

std::uint64_t KeyTable::insert_hashed(std::uint64_t row, std::uint64_t h) {
  std::uint64_t i = h & mask_;
  for (;;) {
    const Slot& s = slots_[i];
    if (s.group == 0) break;
    if (s.hash == h && same_key(cols_, row, s)) return s.group - 1;
    i = (i + 1) & mask_;
  }
  const std::uint64_t g = first_row_.size();
  first_row_.push_back(row);
  hash_.push_back(h);
  slots_[i] = Slot{h, g + 1, cols_.empty() ? FrameValue() : (*cols_[0])[row]};
  if (first_row_.size() * 2 > slots_.size()) grow();  // at most half full
  return g;
}

std::uint64_t KeyTable::find(const std::vector<const Cells*>& probe, std::uint64_t row) const {
  return find_hashed(probe, row, hash_row(probe, row));
}

std::uint64_t KeyTable::find_hashed(const std::vector<const Cells*>& probe, std::uint64_t row, std::uint64_t h) const {
  for (std::uint64_t i = h & mask_;; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (s.group == 0) return npos;
    if (s.hash == h && same_key(probe, row, s)) return s.group - 1;
  }
}

namespace {
// Rows hashed and fetched ahead at once: enough waits in flight to cover a memory latency.
constexpr std::uint64_t block_rows = 32;
}  // namespace

void KeyTable::hash_block(const std::vector<const Cells*>& cols, std::uint64_t begin, std::uint64_t count,
                          std::uint64_t* hashes) const noexcept {
  for (std::uint64_t j = 0; j < count; ++j) {
    hashes[j] = hash_row(cols, begin + j);
    __builtin_prefetch(&slots_[hashes[j] & mask_]);
  }
}

namespace {

// Rows 0 to n-1 a block at a time: the block's hashes (and slot fetches) first, then its probes.
template <class HashBlock, class Probe>
std::vector<std::uint64_t> in_blocks(std::uint64_t n, HashBlock hash_block, Probe probe) {
  std::vector<std::uint64_t> groups(n);
  std::uint64_t hashes[block_rows];
  for (std::uint64_t begin = 0; begin < n; begin += block_rows) {
    const std::uint64_t count = std::min(block_rows, n - begin);
    interrupt_point(count);
    hash_block(begin, count, hashes);
    for (std::uint64_t j = 0; j < count; ++j) groups[begin + j] = probe(begin + j, hashes[j]);
  }
  return groups;
}

}  // namespace

std::vector<std::uint64_t> KeyTable::insert_all(std::uint64_t n) {
  return in_blocks(
      n, [&](std::uint64_t begin, std::uint64_t count, std::uint64_t* h) { hash_block(cols_, begin, count, h); },
      [&](std::uint64_t row, std::uint64_t h) { return insert_hashed(row, h); });
}

std::vector<std::uint64_t> KeyTable::find_all(const std::vector<const Cells*>& probe, std::uint64_t n) const {
  return in_blocks(
      n, [&](std::uint64_t begin, std::uint64_t count, std::uint64_t* h) { hash_block(probe, begin, count, h); },
      [&](std::uint64_t row, std::uint64_t h) { return find_hashed(probe, row, h); });
}

}  // namespace vorka::frame
