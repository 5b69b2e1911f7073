// frame/keys.cpp: open addressing over group numbers, linear probing; typed key columns.
#include "frame/keys.hpp"

#include "core/huge_pages.hpp"
#include "core/interrupt.hpp"
#include "core/parallel_for.hpp"
#include "frame/sort.hpp"

#include <algorithm>
#include <bit>
#include <atomic>
#include <cmath>
#include <mutex>
#include <numeric>

namespace vorka::frame {

KeyTable::KeyTable(std::vector<const Cells*> columns, bool signed_zeros)
    : cols_(std::move(columns)), signed_zeros_(signed_zeros), keys_(HashKeys::random()) {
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
inline bool cell_eq(const FrameValue& a, const FrameValue& b, bool signed_zeros) noexcept {
  if (a.kind() == ValueKind::integer && b.kind() == ValueKind::integer) return a.as_int() == b.as_int();
  if (frame_value_eq(a, b)) return true;
  // Two zeros of different signs (or Int 0 and -0.0) are one number.
  auto zero = [](const FrameValue& v) {
    return (v.kind() == ValueKind::floating && v.as_float() == 0.0) || (v.kind() == ValueKind::integer && v.as_int() == 0);
  };
  return !signed_zeros && zero(a) && zero(b);
}
}  // namespace

bool KeyTable::same_key(const std::vector<const Cells*>& cols, std::uint64_t row, const Slot& slot) const noexcept {
  if (cols.empty()) return true;
  if (!cell_eq((*cols[0])[row], slot.first, signed_zeros_)) return false;
  const std::uint64_t other = first_row_[slot.group - 1];
  for (std::size_t i = 1; i < cols.size(); ++i)
    if (!cell_eq((*cols[i])[row], (*cols_[i])[other], signed_zeros_)) return false;
  return true;
}

void KeyTable::grow() {
  std::vector<Slot> slots(slots_.size() * 2, Slot{0, 0, {}});
  const std::uint64_t mask = slots.size() - 1;
  // Groups go back in the order they came, so of the groups a probe could meet (beyond 2^53 a
  // Float equals several Ints of one hash) the first seen still comes first on its run of
  // slots; going by slot order would put a run that wraps past the end out of that order.
  for (std::uint64_t g = 0; g < first_row_.size(); ++g) {
    std::uint64_t i = hash_[g] & mask;
    while (slots[i].group != 0) i = (i + 1) & mask;
    slots[i] = Slot{hash_[g], g + 1, cols_.empty() ? FrameValue() : (*cols_[0])[first_row_[g]]};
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

// Typed keys (keys.hpp): the columns as words, word and text code tables, ranks and matches.

namespace {

constexpr std::uint64_t npos = KeyTable::npos;
constexpr std::uint32_t no_code = ~std::uint32_t{0};
// A text slot's code once recoded, where the text is no build row's (a dictionary entry no row
// uses, the empty entry of a Null row).
constexpr std::uint32_t no_group = no_code - 1;
// Rows per stretch between two interrupt points in the typed passes.
constexpr std::uint64_t pass_rows = std::uint64_t{1} << 16;
// Codes are 32-bit, below no_group: a longer column keeps the cell path.
constexpr std::uint64_t max_typed_rows = (std::uint64_t{1} << 32) - 1;

template <class F>
void in_stretches(std::uint64_t n, F f) {
  for (std::uint64_t begin = 0; begin < n; begin += pass_rows) {
    const std::uint64_t end = std::min(n, begin + pass_rows);
    interrupt_point(end - begin);
    f(begin, end);
  }
}

// The widest span of words keyed by a plain array instead of a hash table: 4 bytes per word of
// the span, at most 16 per row, so ids and small categories (and two of them combined) fit.
std::uint64_t direct_span(std::uint64_t n) { return std::max<std::uint64_t>(4 * n, std::uint64_t{1} << 16); }

constexpr std::size_t rows_grain = task_cells;

// Texts worth a task: rows_grain of up to 32 bytes on average, fewer of longer ones, as hashing
// and comparing a text costs about its length (a join's 200k texts of 400 bytes went to two
// threads).
std::size_t text_grain(const TextDict& dict) noexcept {
  const std::uint64_t mean = dict.bytes.size() / std::max<std::uint64_t>(dict.size(), 1);
  return mean <= 32 ? rows_grain : std::max<std::uint64_t>(rows_grain * 32 / mean, 1024);
}

// The least and greatest word of the rows that are not Null (lo > hi when there are none).
struct WordSpan {
  std::uint64_t lo = ~std::uint64_t{0}, hi = 0;
  bool nulls = false;
  bool narrow(std::uint64_t n) const noexcept { return lo <= hi && hi - lo < direct_span(n); }
  void add(const WordSpan& o) noexcept {
    lo = std::min(lo, o.lo);
    hi = std::max(hi, o.hi);
    nulls |= o.nulls;
  }
};
// The span of words below bound (ranks or codes combined).
WordSpan below(std::uint64_t bound) noexcept { return bound == 0 ? WordSpan{} : WordSpan{0, bound - 1, false}; }

// Open addressing over 32-bit codes (linear probing, at most half full): each taken slot keeps
// a 64-bit key (a word, or a text's hash) and lies on the run that starts at place(key). The
// slots of a big table take 2 MB pages: probes go anywhere in it, and with 4 KB pages nearly
// every one would also wait on a page walk.
template <class Slot>
struct SlotTable {
  using Slots = UnwrittenVector<Slot>;
  Slots slots = Slots(1024, Slot{});
  std::uint64_t mask = 1023, used = 0;

  template <class Place>
  void take(std::uint64_t i, const Slot& slot, Place place) {
    slots[i] = slot;
    if (++used * 2 <= slots.size()) return;
    Slots grown(slots.size() * 2, Slot{});
    mask = grown.size() - 1;
    for (const Slot& s : slots) {
      if (s.code == no_code) continue;
      std::uint64_t j = place(s.key) & mask;
      while (grown[j].code != no_code) j = (j + 1) & mask;
      grown[j] = s;
    }
    slots.swap(grown);
  }
};
// A word's slot.
struct WordSlot {
  std::uint64_t key = 0;
  std::uint32_t code = no_code;  // no_code: free
};

// Dense codes for 64-bit words, numbered in order of first appearance, Null rows sharing one
// code. Words within direct_span of each other index a plain array. Otherwise open addressing
// (linear probing, at most half full) on mix(w), a multiply-xorshift of the word under two words
// drawn per table from the per-process random seed: the slot order of given keys is unknown
// without the seed, so keys from a file cannot be chosen to pile into one run of slots (the
// defence SipHash gives the cell table), and nothing shows the slot order to learn it from.
class WordCodes {
 public:
  // span: of the words (or wider).
  WordCodes(const std::uint64_t* words, const std::uint8_t* null, std::uint64_t n, const WordSpan& span,
            std::uint64_t* codes) {
    direct_ = span.narrow(n);
    if (direct_) {
      base_ = span.lo;
      direct_codes_.assign(span.hi - span.lo + 1, no_code);
    }
    in_stretches(n, [&](std::uint64_t begin, std::uint64_t end) {
      for (std::uint64_t r = begin; r < end; ++r) {
        if (null && null[r]) {
          if (null_code_ == npos) null_code_ = size_++;
          codes[r] = null_code_;
        } else {
          codes[r] = insert(words[r]);
        }
      }
    });
  }
  // The code of w, or npos when no row bears it.
  std::uint64_t find(std::uint64_t w) const noexcept {
    if (direct_) {
      if (w < base_ || w - base_ >= direct_codes_.size()) return npos;
      const std::uint32_t c = direct_codes_[w - base_];
      return c == no_code ? npos : c;
    }
    for (std::uint64_t i = mix(w) & table_.mask;; i = (i + 1) & table_.mask) {
      const WordSlot& s = table_.slots[i];
      if (s.code == no_code) return npos;
      if (s.key == w) return s.code;
    }
  }
  std::uint64_t null_code() const noexcept { return null_code_; }
  std::uint64_t size() const noexcept { return size_; }
  // Every code but the Null one with its word.
  template <class F>
  void for_each(F f) const {
    if (direct_) {
      for (std::uint64_t i = 0; i < direct_codes_.size(); ++i)
        if (direct_codes_[i] != no_code) f(base_ + i, direct_codes_[i]);
    } else {
      for (const WordSlot& s : table_.slots)
        if (s.code != no_code) f(s.key, s.code);
    }
  }

 private:
  std::uint64_t mix(std::uint64_t w) const noexcept {
    std::uint64_t x = (w ^ keys_.k0) * (keys_.k1 | 1);
    x ^= x >> 32;
    x *= 0xd6e8feb86659fd93ull;
    return x ^ (x >> 32);
  }
  std::uint32_t insert(std::uint64_t w) {
    if (direct_) {
      std::uint32_t& c = direct_codes_[w - base_];
      if (c == no_code) c = static_cast<std::uint32_t>(size_++);
      return c;
    }
    std::uint64_t i = mix(w) & table_.mask;
    for (;; i = (i + 1) & table_.mask) {
      const WordSlot& s = table_.slots[i];
      if (s.code == no_code) break;
      if (s.key == w) return s.code;
    }
    const auto c = static_cast<std::uint32_t>(size_++);
    table_.take(i, WordSlot{w, c}, [this](std::uint64_t word) { return mix(word); });
    return c;
  }

  bool direct_ = false;
  std::uint64_t base_ = 0;
  std::vector<std::uint32_t> direct_codes_;
  SlotTable<WordSlot> table_;  // when not direct_
  std::uint64_t size_ = 0, null_code_ = npos;
  HashKeys keys_ = HashKeys::random();
};

// A key that is a text or Null, read in place (from a dictionary's arena or a cell).
struct KeyText {
  std::string_view text;
  bool null = false;
};
inline KeyText key_text(const FrameValue& v) noexcept { return v.is_null() ? KeyText{{}, true} : KeyText{v.as_text()}; }
inline KeyText key_text(const TextDict& dict, std::uint32_t code) noexcept {
  return code == Column::null_code ? KeyText{{}, true} : KeyText{dict.text(code)};
}

// A text's slot: its hash and where its bytes are, so that a probe fetches nothing but the bytes
// it compares (the size of a text of 4 GiB or more is kept aside, TextCodes::long_sizes_).
struct TextSlot {
  std::uint64_t key = 0;
  const char* data = nullptr;
  std::uint32_t size = 0;
  std::uint32_t code = no_code;  // no_code: free
};
constexpr std::uint32_t long_size = ~std::uint32_t{0};

// Dense codes for texts (Nulls allowed): equal texts, equal codes (callers number their groups
// themselves; few texts are numbered in order of first appearance, many part by part). Texts
// hash with TextHasher (core/hash.hpp) under the table's own keys. A direct-mapped cache of text
// addresses comes first: the texts looked up are mostly one dictionary's entries (or cells
// sharing their texts), so a repeated text costs a compare of addresses; an address is a text's
// identity while the columns live (the whole call). Many texts go into parts by their hash's
// top bits, a table each, filled side by side, each part's codes following the parts before.
class TextCodes {
 public:
  // The codes of text_at(0) to text_at(n - 1) (each a KeyText) into codes; grain: the texts
  // worth a task. Without lookups, find, find_texts and recode are not called: many texts then
  // go through tables that start small and are let go of once the codes are made (texts that
  // repeat fill a small part of the slots a table for all of them takes).
  template <class TextAt>
  TextCodes(std::uint64_t n, TextAt text_at, std::uint64_t* codes, std::size_t grain = rows_grain,
            bool lookups = true) {
    if (n < grain) {
      in_stretches(n, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t r = begin; r < end; ++r) codes[r] = code<true>(text_at(r));
      });
      return;
    }
    build_in_parts(n, text_at, codes, lookups);
  }
  // The code of a text or Null, or npos when no row bears it.
  std::uint64_t find(KeyText key) { return code<false>(key); }
  // The same in blocks: each block's texts hashed and their slots fetched, then the bytes the
  // slots point to fetched, before any is compared (each step of a probe waits on memory). The
  // steps of three blocks interleave: hashing one block covers the wait for the slots of the
  // block before it, and that with reading those slots the wait for the bytes of the block
  // before that.
  template <class TextAt, class Out>
  void find_texts(std::size_t begin, std::size_t end, TextAt text_at, Out out) const {
    constexpr std::size_t block = 16;
    struct Block {
      std::size_t at = 0, m = 0;
      std::uint64_t h[block];
    };
    auto hash_block = [&](Block& k, std::size_t at) {
      k.at = at;
      k.m = at < end ? std::min(block, end - at) : 0;
      for (std::size_t j = 0; j < k.m; ++j) {
        k.h[j] = hash(text_at(at + j));
        __builtin_prefetch(&table_.slots[home(k.h[j])]);
      }
    };
    auto fetch_texts = [&](const Block& k) {
      for (std::size_t j = 0; j < k.m; ++j) {
        const TextSlot& s = table_.slots[home(k.h[j])];
        if (s.code != no_code) __builtin_prefetch(s.data);
      }
    };
    if (begin >= end) return;
    Block blocks[3];
    hash_block(blocks[0], begin);
    hash_block(blocks[1], begin + block);
    fetch_texts(blocks[0]);
    for (std::size_t at = begin, i = 0; at < end; at += block, i = i == 2 ? 0 : i + 1) {
      Block& now = blocks[i];
      Block& next = blocks[i == 2 ? 0 : i + 1];
      hash_block(blocks[i == 0 ? 2 : i - 1], at + 2 * block);
      fetch_texts(next);
      for (std::size_t j = 0; j < now.m; ++j) out(now.at + j, find_hashed(text_at(now.at + j), now.h[j]));
    }
  }
  // Replaces every code the table finds by f(code) (for a join: the group of the build rows
  // bearing the text, or npos), so that a probe needs no further lookup; texts() keeps the old
  // codes. f gives codes below no_group.
  template <class F>
  void recode(F f) {
    recent_.assign(recent_size, Recent{});
    auto apply = [&](std::uint64_t base, std::uint64_t count, std::uint64_t first) {
      for (TextSlot *s = table_.slots.data() + base, *e = s + count; s < e; ++s)
        if (s->code != no_code) {
          const std::uint64_t code = f(first + s->code);
          s->code = code == npos ? no_group : static_cast<std::uint32_t>(code);
        }
    };
    if (!part_bits_) return apply(0, table_.slots.size(), 0);
    parallel_for(parts_.size(), 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t p = b; p < e; ++p) {
        apply(parts_[p].base, parts_[p].mask + 1, parts_[p].first_code);
        parts_[p].first_code = 0;
      }
    });
  }
  std::uint64_t null_code() const noexcept { return null_code_; }
  std::uint64_t size() const noexcept { return size_; }
  // The text of each code (empty for the Null code).
  std::span<const std::string_view> texts() const noexcept { return texts_; }

 private:
  std::uint64_t hash(std::string_view t) const noexcept { return hasher_(t); }
  // A part's slots within table_: from base, mask + 1 of them (a run wraps within its part),
  // holding codes counted from the part's first code.
  struct Part {
    std::uint64_t base = 0, mask = 0;
    std::uint32_t first_code = 0;
  };
  // A hash's part: its top bits pick it (the slot within it comes from the low bits).
  Part part_of(std::uint64_t h) const noexcept {
    return part_bits_ ? parts_[h >> (64 - part_bits_)] : Part{0, table_.mask, 0};
  }
  // The first slot a hash's run may take.
  std::uint64_t home(std::uint64_t h) const noexcept {
    const Part part = part_of(h);
    return part.base + (h & part.mask);
  }
  std::uint64_t find_hashed(std::string_view t, std::uint64_t h) const noexcept {
    const Part part = part_of(h);
    for (std::uint64_t i = h & part.mask;; i = (i + 1) & part.mask) {
      const TextSlot& s = table_.slots[part.base + i];
      if (s.code == no_code) return npos;
      if (holds(s, h, t)) return s.code == no_group ? npos : part.first_code + s.code;
    }
  }
  TextSlot slot_of(std::uint64_t h, std::string_view t, std::uint32_t code) const noexcept {
    return TextSlot{h, t.data(), static_cast<std::uint32_t>(std::min<std::size_t>(t.size(), long_size)), code};
  }
  // Whether slot s holds t (hashed to h).
  bool holds(const TextSlot& s, std::uint64_t h, std::string_view t) const noexcept {
    if (s.key != h) return false;
    if (s.size != long_size) return std::string_view(s.data, s.size) == t;
    if (t.size() < long_size) return false;
    for (const auto& [data, size] : long_sizes_)
      if (data == s.data) return std::string_view(data, size) == t;
    return false;
  }

  // Many texts: hashed side by side, the rows laid out part by part (in row order within a
  // part), each part's table filled on its own thread with codes of its own, which then follow
  // the codes of the parts before (the tables keep theirs and add their part's first code).
  template <class TextAt>
  void build_in_parts(std::uint64_t n, TextAt text_at, std::uint64_t* codes, bool lookups);

  // An arena's empty text starts where the next text does: the size is part of the identity.
  // A fresh entry matches no text (an empty arena's empty text has no address either).
  struct Recent {
    const char* data = nullptr;
    std::size_t size = ~std::size_t{0};
    std::uint64_t code = npos;
  };
  static constexpr std::size_t recent_size = 4096;

  template <bool add>
  std::uint64_t null_key() {
    if (add && null_code_ == npos) {
      null_code_ = size_++;
      texts_.push_back(std::string_view());  // (emplace_back() would leave it unwritten)
    }
    return null_code_;
  }

  template <bool add>
  std::uint64_t code(KeyText key) {
    if (key.null) return null_key<add>();
    const std::string_view t = key.text;
    Recent& recent = recent_[(reinterpret_cast<std::uintptr_t>(t.data()) * 0x9e3779b97f4a7c15ull) >> 52];
    if (recent.data == t.data() && recent.size == t.size()) return recent.code;
    const std::uint64_t h = hash(t);
    const std::uint64_t c = add ? insert_hashed(t, h) : find_hashed(t, h);
    recent = Recent{t.data(), t.size(), c};
    return c;
  }

  // The code of t (hashed to hash), added when new (one table, no parts).
  std::uint64_t insert_hashed(std::string_view t, std::uint64_t hash) {
    std::uint64_t i = hash & table_.mask;
    for (;; i = (i + 1) & table_.mask) {
      const TextSlot& s = table_.slots[i];
      if (s.code == no_code) break;
      if (holds(s, hash, t)) return s.code;
    }
    const auto c = static_cast<std::uint32_t>(size_++);
    texts_.push_back(t);
    if (t.size() >= long_size) long_sizes_.emplace_back(t.data(), t.size());
    table_.take(i, slot_of(hash, t, c), [](std::uint64_t h) { return h; });
    return c;
  }

  std::vector<Recent> recent_ = std::vector<Recent>(recent_size);
  unsigned part_bits_ = 0;
  // Keyed by the texts' hashes: one table, or with parts each part's slots one after another
  // (one block, so that the big pages cover them all).
  SlotTable<TextSlot> table_;
  std::vector<Part> parts_;
  // The sizes of the texts of 4 GiB or more, by where their bytes are (none, in practice).
  std::vector<std::pair<const char*, std::size_t>> long_sizes_;
  UnwrittenVector<std::string_view> texts_;  // per code (empty for the Null code); the columns own them
  std::uint64_t size_ = 0, null_code_ = npos;
  TextHasher hasher_ = TextHasher::random();
};

template <class TextAt>
void TextCodes::build_in_parts(std::uint64_t n, TextAt text_at, std::uint64_t* codes, bool lookups) {
  part_bits_ = 6;
  const std::uint64_t nparts = std::uint64_t{1} << part_bits_;  // and one more for the Nulls
  constexpr std::uint64_t block = std::uint64_t{1} << 14;
  const std::uint64_t blocks = (n + block - 1) / block;
  UnwrittenVector<std::uint64_t> hashes(n);
  UnwrittenVector<std::uint8_t> part(n);
  // Rows per (block, part), then where each block's rows of a part go.
  std::vector<std::uint32_t> at(blocks * (nparts + 1), 0);
  parallel_for(blocks, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      std::uint32_t* const count = &at[k * (nparts + 1)];
      for (std::uint64_t r = k * block; r < std::min(n, (k + 1) * block); ++r) {
        const KeyText t = text_at(r);
        hashes[r] = t.null ? 0 : hash(t.text);
        part[r] = static_cast<std::uint8_t>(t.null ? nparts : hashes[r] >> (64 - part_bits_));
        ++count[part[r]];
      }
    }
  });
  std::vector<std::uint64_t> part_start(nparts + 2, 0);
  std::vector<std::uint64_t> place(blocks * (nparts + 1));
  for (std::uint64_t p = 0, next = 0; p <= nparts; ++p) {
    part_start[p] = next;
    for (std::uint64_t k = 0; k < blocks; ++k) {
      place[k * (nparts + 1) + p] = next;
      next += at[k * (nparts + 1) + p];
    }
    part_start[p + 1] = next;
  }
  // Each row with its hash and text, so that filling a part reads one run of memory.
  struct Placed {
    std::uint64_t hash;
    std::string_view text;
    std::uint32_t row;
  };
  UnwrittenVector<Placed> placed(n);
  parallel_for(blocks, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      std::uint64_t* const to = &place[k * (nparts + 1)];
      for (std::uint64_t r = k * block; r < std::min(n, (k + 1) * block); ++r)
        placed[to[part[r]]++] = Placed{hashes[r], text_at(r).text, static_cast<std::uint32_t>(r)};
    }
  });
  // Each part's table, codes of its own (the Nulls, last, one code): in one block sized for a
  // text a row, for lookups, else a table of the part's own, grown as texts come.
  UnwrittenVector<std::uint32_t> local(n);  // a row's code in its part
  std::vector<Part> parts(nparts);
  std::uint64_t slots = 0;
  for (std::uint64_t p = 0; p < nparts && lookups; ++p) {
    const std::uint64_t size = std::bit_ceil(2 * (part_start[p + 1] - part_start[p]) + 2);
    parts[p] = Part{slots, size - 1};
    slots += size;
  }
  if (lookups) {
    parts_ = parts;
    table_.slots = SlotTable<TextSlot>::Slots(slots);  // each part empties its own slots
    table_.mask = 0;
  } else {
    part_bits_ = 0;  // nothing is found in the tables
  }
  std::vector<std::vector<std::string_view>> part_texts(nparts + 1);  // by code in the part
  std::vector<std::vector<std::pair<const char*, std::size_t>>> part_long(nparts);
  parallel_for(nparts + 1, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t p = b; p < e; ++p) {
      const Placed* const mine = placed.data() + part_start[p];
      const std::uint64_t count = part_start[p + 1] - part_start[p];
      std::vector<std::string_view>& texts = part_texts[p];
      if (p == nparts) {
        for (std::uint64_t j = 0; j < count; ++j) local[mine[j].row] = 0;
        if (count) texts.emplace_back();
        continue;
      }
      SlotTable<TextSlot> own;
      TextSlot* table = own.slots.data();
      std::uint64_t mask = own.mask;
      if (lookups) {
        texts.reserve(count);
        table = table_.slots.data() + parts[p].base;
        mask = parts[p].mask;
        std::fill(table, table + mask + 1, TextSlot{});
      }
      constexpr std::uint64_t ahead = 8;
      for (std::uint64_t j = 0; j < count; ++j) {
        if (j + ahead < count) {
          __builtin_prefetch(&table[mine[j + ahead].hash & mask]);
          if (!lookups) __builtin_prefetch(mine[j + ahead].text.data());  // repeats are compared
        }
        const std::uint32_t r = mine[j].row;
        const std::uint64_t h = mine[j].hash;
        const std::string_view t = mine[j].text;
        std::uint64_t i = h & mask;
        std::uint32_t c = no_code;
        for (;; i = (i + 1) & mask) {
          const TextSlot& s = table[i];
          if (s.code == no_code) break;
          if (s.key == h && texts[s.code] == t) {
            c = s.code;
            break;
          }
        }
        if (c == no_code) {
          c = static_cast<std::uint32_t>(texts.size());
          texts.push_back(t);
          if (t.size() >= long_size) part_long[p].emplace_back(t.data(), t.size());
          if (lookups) {
            table[i] = slot_of(h, t, c);
          } else {
            own.take(i, slot_of(h, t, c), [](std::uint64_t key) { return key; });
            table = own.slots.data();
            mask = own.mask;
          }
        }
        local[r] = c;
      }
    }
  });
  // Each part's codes follow the parts before.
  std::vector<std::uint32_t> first_code(nparts + 1);
  for (std::uint64_t p = 0; p <= nparts; ++p) {
    first_code[p] = static_cast<std::uint32_t>(size_);
    if (p < nparts && lookups) parts_[p].first_code = first_code[p];
    size_ += part_texts[p].size();
  }
  if (!part_texts[nparts].empty()) null_code_ = first_code[nparts];
  for (const auto& texts : part_long) long_sizes_.insert(long_sizes_.end(), texts.begin(), texts.end());
  texts_.resize(size_);
  parallel_for(nparts + 1, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t p = b; p < e; ++p)
      std::copy(part_texts[p].begin(), part_texts[p].end(), texts_.begin() + first_code[p]);
  });
  parallel_for(n, rows_grain, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) codes[r] = first_code[part[r]] + local[r];
  });
}

enum class KeyKind : std::uint8_t { none, ints, floats, texts, other };

// A key column read once: its one kind besides Null (none: Nulls only; other: Bool, or kinds
// mixed), each row as a word (numbers: a word that orders like the cell, value.hpp; texts: an
// id that equal texts share), Null rows flagged in null (empty when there are none), and the
// words' span. Texts also keep each id's text, and on request the table that finds a text's id.
struct KeyWords {
  KeyKind kind = KeyKind::none;
  std::vector<std::uint64_t> words;
  std::vector<std::uint8_t> null;
  WordSpan span;
  // By id: the lookup's, or own_texts (the columns own the bytes; moving the table or the
  // vector keeps the views they hand out).
  std::span<const std::string_view> texts;
  std::vector<std::string_view> own_texts;
  std::optional<TextCodes> lookup;
  const std::uint8_t* null_flags() const noexcept { return null.empty() ? nullptr : null.data(); }
};

// Fills out's words, Null flags and span from word(r, w), false for a Null row.
template <class Word>
void read_words(std::uint64_t n, KeyKind kind, KeyWords& out, Word word) {
  out.words.resize(n);
  out.null.assign(n, 0);
  std::mutex lock;
  parallel_for(n, rows_grain, [&](std::size_t begin, std::size_t end) {
    WordSpan span;
    std::uint64_t* const words = out.words.data();
    std::uint8_t* const null = out.null.data();
    for (std::size_t r = begin; r < end; ++r) {
      std::uint64_t w = 0;
      if (word(r, w)) {
        span.lo = std::min(span.lo, w);
        span.hi = std::max(span.hi, w);
      } else {
        null[r] = 1;
        span.nulls = true;
      }
      words[r] = w;
    }
    std::lock_guard hold(lock);
    out.span.add(span);
  });
  out.kind = out.span.lo <= out.span.hi ? kind : KeyKind::none;
  if (!out.span.nulls) std::vector<std::uint8_t>().swap(out.null);
}

// Texts coded by a table over text_at(0) to text_at(n - 1) (each a KeyText).
template <class TextAt>
void text_words_by_rows(std::uint64_t n, TextAt text_at, KeyWords& out) {
  std::vector<std::uint64_t> ids(n);
  out.lookup.emplace(n, text_at, ids.data());
  const std::uint64_t null_id = out.lookup->null_code();
  read_words(n, KeyKind::texts, out, [&](std::size_t r, std::uint64_t& w) { return (w = ids[r]) != null_id; });
  out.texts = out.lookup->texts();
}

void text_words(const Column& c, std::uint64_t n, bool lookup, KeyWords& out) {
  const TextDict& dict = *c.dict();
  // Rows that are their entries are read with no codes (a Null row's entry is empty).
  const bool entries = c.rows_are_entries();
  const Validity& valid = c.validity();
  const std::uint32_t* const codes = entries ? nullptr : c.codes().data();
  if (!entries && dict.size() > direct_span(n)) {
    // A dictionary much larger than the column (rows gathered from a longer one): only the
    // texts the rows use are coded.
    return text_words_by_rows(n, [&](std::uint64_t r) { return key_text(dict, codes[r]); }, out);
  }
  // Each dictionary entry's id: its code in a distinct dictionary (unless a table is wanted
  // anyway), else the code of its text among the dictionary's texts.
  std::vector<std::uint64_t> id_of_code;
  if (dict.distinct && !lookup) {
    out.own_texts.reserve(dict.size());
    for (std::uint32_t i = 0; i < dict.size(); ++i) out.own_texts.push_back(dict.text(i));
    out.texts = out.own_texts;
  } else {
    id_of_code.resize(dict.size());
    out.lookup.emplace(
        dict.size(), [&](std::uint64_t i) { return KeyText{dict.text(static_cast<std::uint32_t>(i))}; },
        id_of_code.data(), text_grain(dict), lookup);
    out.texts = out.lookup->texts();
  }
  const std::uint64_t* const ids = id_of_code.empty() ? nullptr : id_of_code.data();
  read_words(n, KeyKind::texts, out, [&](std::size_t r, std::uint64_t& w) {
    const std::uint32_t code = entries ? static_cast<std::uint32_t>(r) : codes[r];
    if (entries ? !valid[r] : code == Column::null_code) return false;
    w = ids ? ids[code] : code;
    return true;
  });
}

KeyKind kind_of(unsigned seen) noexcept {
  switch (seen >> 1) {  // Bool, Int, Float, Str
    case 0: return KeyKind::none;
    case 2: return KeyKind::ints;
    case 4: return KeyKind::floats;
    case 8: return KeyKind::texts;
    default: return KeyKind::other;
  }
}

// A column of cells: typed when its cells agree on a kind.
void cell_words(const Cells& c, std::uint64_t n, KeyWords& out) {
  std::mutex lock;
  unsigned seen = 0;
  parallel_for(n, rows_grain, [&](std::size_t begin, std::size_t end) {
    unsigned mine = 0;
    for (std::size_t r = begin; r < end; ++r) mine |= 1u << static_cast<unsigned>(c[r].kind());
    std::lock_guard hold(lock);
    seen |= mine;
  });
  switch (const KeyKind kind = kind_of(seen)) {
    case KeyKind::other: out.kind = kind; return;
    case KeyKind::none: return read_words(n, kind, out, [](std::size_t, std::uint64_t&) { return false; });
    case KeyKind::texts: return text_words_by_rows(n, [&](std::uint64_t r) { return key_text(c[r]); }, out);
    case KeyKind::ints:
      return read_words(n, kind, out, [&](std::size_t r, std::uint64_t& w) {
        if (c[r].is_null()) return false;
        w = int_order_word(c[r].as_int());
        return true;
      });
    case KeyKind::floats:
      return read_words(n, kind, out, [&](std::size_t r, std::uint64_t& w) {
        if (c[r].is_null()) return false;
        w = float_key_word(c[r].as_float());
        return true;
      });
  }
}

// lookup: keep the table that finds a text's id (the build side of a join).
KeyWords key_words(const Column& c, std::uint64_t n, bool lookup) {
  KeyWords out;
  const Validity& valid = c.validity();
  const bool nulls = !valid.all();
  switch (c.type()) {
    case ColumnType::integer: {
      const std::int64_t* const v = c.ints().data();
      read_words(n, KeyKind::ints, out, [&](std::size_t r, std::uint64_t& w) {
        if (nulls && !valid[r]) return false;
        w = int_order_word(v[r]);
        return true;
      });
      break;
    }
    case ColumnType::floating: {
      const double* const v = c.floats().data();
      read_words(n, KeyKind::floats, out, [&](std::size_t r, std::uint64_t& w) {
        if (nulls && !valid[r]) return false;
        w = float_key_word(v[r]);
        return true;
      });
      break;
    }
    case ColumnType::text: text_words(c, n, lookup, out); break;
    case ColumnType::boolean: out.kind = KeyKind::other; break;
    case ColumnType::cells: cell_words(c.cells(), n, out); break;
  }
  return out;
}

// The ranks of a table's codes (ascending word order) replace the codes in codes[0, n); Null
// ranks first. Returns the number of codes.
std::uint64_t rank_codes(const WordCodes& table, std::uint64_t* codes, std::uint64_t n) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
  keyed.reserve(table.size());
  table.for_each([&](std::uint64_t k, std::uint32_t c) { keyed.emplace_back(k, c); });
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::uint64_t> rank(table.size());
  const std::uint64_t first = table.null_code() == npos ? 0 : 1;
  if (first) rank[table.null_code()] = 0;
  for (std::uint64_t i = 0; i < keyed.size(); ++i) rank[keyed[i].second] = first + i;
  parallel_for(n, rows_grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) codes[r] = rank[codes[r]];
  });
  return table.size();
}

// Replaces words (within span) by their ranks among the distinct words (Null rows rank 0,
// before the others); returns the number of ranks. Words order by value, or (text ids, whose
// span is always narrow) by their texts.
std::uint64_t rank_words(std::vector<std::uint64_t>& words, const std::uint8_t* null, std::uint64_t n,
                         const WordSpan& span, const std::span<const std::string_view>* texts = nullptr) {
  if (span.narrow(n)) {
    // Small span: mark the words present and number them in a pass over the span.
    const std::uint64_t lo = span.lo;
    std::vector<std::uint32_t> rank(span.hi - lo + 1, 0);
    // A mark is read before it is written: most rows find theirs set, and stores from every
    // thread to the few lines of a small span would pass those lines back and forth.
    parallel_for(n, rows_grain, [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r)
        if (!null || !null[r]) {
          std::atomic_ref mark(rank[words[r] - lo]);
          if (!mark.load(std::memory_order_relaxed)) mark.store(1, std::memory_order_relaxed);
        }
    });
    std::uint32_t next = span.nulls ? 1 : 0;
    if (texts) {
      // Sorted over their bytes: a compare per pair would chase every text in memory.
      std::vector<std::uint64_t> present;
      for (std::uint32_t i = 0; i < rank.size(); ++i)
        if (rank[i]) present.push_back(lo + i);
      sort_text_views(*texts, present);
      for (std::uint64_t i : present) rank[i - lo] = next++;
    } else {
      for (auto& x : rank)
        if (x) x = next++;
    }
    parallel_for(n, rows_grain, [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) words[r] = null && null[r] ? 0 : rank[words[r] - lo];
    });
    return next;
  }
  std::vector<std::uint64_t> codes(n);
  WordCodes table(words.data(), null, n, span, codes.data());
  const std::uint64_t size = rank_codes(table, codes.data(), n);
  words.swap(codes);
  return size;
}

// Rows sampled to tell whether a column's texts repeat, in runs of neighbours (whose bytes lie
// together: a row from each of 4,096 places cost a group-by of distinct long texts 9% more on
// one thread), and the least column that is sampled.
constexpr std::uint64_t sampled_rows = 4096, sample_runs = 32, least_sampled = 8 * sampled_rows;

// Whether a column of n rows (of texts under a dictionary that is not distinct) holds at most
// about n / 4 distinct texts, told from sampled_rows rows, a run from each of sample_runs
// stretches at a place drawn by a fixed hash: d of the sampled rows repeating another sampled
// row suggests sampled_rows^2 / 2d distinct texts (texts clustered by row look more repeated).
// Then coding the rows through a table (each row hashed once, only the distinct texts sorted)
// costs less than sorting every row by its bytes, 2.5x less for 50,000 product names in 10^6
// rows; for mostly distinct texts the sort costs less. Either way gives the same ranks: a
// repeat is seen by its hash alone.
bool texts_repeat(const Column& c, std::uint64_t n) {
  if (n < least_sampled) return false;
  const TextDict& dict = *c.dict();
  const bool entries = c.rows_are_entries();
  const Validity& valid = c.validity();
  const std::uint32_t* const codes = entries ? nullptr : c.codes().data();
  const TextHasher hash = TextHasher::random();
  constexpr std::uint64_t run = sampled_rows / sample_runs;
  const std::uint64_t stretch = n / sample_runs;
  std::vector<std::uint64_t> seen;
  seen.reserve(sampled_rows);
  for (std::uint64_t k = 0; k < sample_runs; ++k) {
    const std::uint64_t first = k * stretch + (k * 0x9e3779b97f4a7c15ull >> 32) % (stretch - run + 1);
    for (std::uint64_t r = first; r < first + run; ++r) {
      const std::uint32_t code = entries ? static_cast<std::uint32_t>(r) : codes[r];
      const bool null = entries ? !valid[r] : code == Column::null_code;
      seen.push_back(null ? 0 : hash(dict.text(code)) | 1);  // Null rows repeat one another
    }
  }
  std::sort(seen.begin(), seen.end());
  const auto distinct = static_cast<std::uint64_t>(std::unique(seen.begin(), seen.end()) - seen.begin());
  // sampled_rows^2 / 2d <= n / 4
  return 2 * sampled_rows * sampled_rows <= n * (sampled_rows - distinct);
}

// Mostly distinct texts (a dictionary that is not distinct, as large as its column at most
// direct_span, whose texts do not repeat much) rank by their rows' bytes, with no table and no
// hash.
bool ranked_by_order(const Column& c, std::uint64_t n) {
  return c.type() == ColumnType::text && !c.dict()->distinct && n == c.size() &&
         c.dict()->size() <= direct_span(n) && !texts_repeat(c, n);
}

// The rows sorted by their bytes (Nulls first, equal texts in row order), the sort marking
// where each run of equal texts starts: a row's rank is the number of runs (and of Null) before
// its own, and a run's ends are its rank's first and last rows and its length the rank's size
// (into first, last and size when given). Runs are numbered block by block side by side, each
// block's first rank counted from the blocks before it, so the ranks do not depend on the split.
// Returns the number of ranks.
std::uint64_t rank_texts_by_order(const Column& c, std::vector<std::uint64_t>& ranks, std::vector<std::uint64_t>* first,
                                  std::vector<std::uint64_t>* last, std::vector<std::uint64_t>* size) {
  const std::uint64_t n = c.size();
  std::vector<std::uint64_t> order(n);
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  std::vector<std::uint8_t> starts;
  sort_text_groups(c, order, starts);
  constexpr std::uint64_t block = std::uint64_t{1} << 14;
  const std::uint64_t blocks = (n + block - 1) / block;
  std::vector<std::uint64_t> before(blocks + 1, 0);  // runs starting in the blocks before
  parallel_for(blocks, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      std::uint64_t count = 0;
      for (std::uint64_t i = k * block; i < std::min(n, (k + 1) * block); ++i) count += starts[i];
      before[k + 1] = count;
    }
  });
  std::partial_sum(before.begin(), before.end(), before.begin());
  const std::uint64_t ngroups = before[blocks];
  ranks.resize(n);
  if (first) first->resize(ngroups);
  if (last) last->resize(ngroups);
  if (size) size->resize(ngroups);
  const std::uint64_t* const sorted = order.data();
  parallel_for(blocks, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      std::uint64_t rank = before[k] - 1;  // the run going on from the block before
      std::uint64_t run_from = k * block;  // where the current run starts (maybe a block before)
      while (!starts[run_from]) --run_from;
      for (std::uint64_t i = k * block; i < std::min(n, (k + 1) * block); ++i) {
        if (starts[i]) {
          ++rank;
          run_from = i;
          if (first) (*first)[rank] = sorted[i];
        }
        ranks[sorted[i]] = rank;
        if (i + 1 == n || starts[i + 1]) {  // the run ends here: this block gives its last row and size
          if (last) (*last)[rank] = sorted[i];
          if (size) (*size)[rank] = i + 1 - run_from;
        }
      }
    }
  });
  return ngroups;
}

// The ranks of a typed column's rows (ascending key order, Null first; n below max_typed_rows)
// into ranks, through its words; nullopt when the column is not typed.
std::optional<std::uint64_t> rank_keyed(const Column& column, std::uint64_t n, std::vector<std::uint64_t>& ranks) {
  KeyWords key = key_words(column, n, false);
  switch (key.kind) {
    case KeyKind::other: return std::nullopt;
    case KeyKind::none: ranks.assign(n, 0); return n == 0 ? 0 : 1;
    default:
      ranks.swap(key.words);
      return rank_words(ranks, key.null_flags(), n, key.span, key.kind == KeyKind::texts ? &key.texts : nullptr);
  }
}

// The same for any n (nullopt from max_typed_rows on), mostly distinct texts ranked by their
// rows' bytes instead.
std::optional<std::uint64_t> rank_column(const Column& column, std::uint64_t n, std::vector<std::uint64_t>& ranks) {
  if (n >= max_typed_rows) return std::nullopt;
  if (ranked_by_order(column, n)) return rank_texts_by_order(column, ranks, nullptr, nullptr, nullptr);
  return rank_keyed(column, n, ranks);
}

}  // namespace

std::optional<ColumnRanks> rank_typed_column(const Column& column, std::uint64_t nrows, bool last_rows) {
  ColumnRanks out;
  if (nrows >= max_typed_rows) return std::nullopt;
  if (ranked_by_order(column, nrows)) {
    rank_texts_by_order(column, out.rank_of_row, &out.first_row, last_rows ? &out.last_row : nullptr,
                        last_rows ? &out.size : nullptr);
    return out;
  }
  const auto size = rank_keyed(column, nrows, out.rank_of_row);
  if (!size) return std::nullopt;
  out.first_row.assign(*size, npos);
  if (!last_rows) {
    for (std::uint64_t r = nrows; r-- > 0;) out.first_row[out.rank_of_row[r]] = r;
    return out;
  }
  out.last_row.resize(*size);
  for (std::uint64_t r = 0; r < nrows; ++r) {
    const std::uint64_t id = out.rank_of_row[r];
    if (out.first_row[id] == npos) out.first_row[id] = r;
    out.last_row[id] = r;
  }
  return out;
}

std::optional<std::uint64_t> rank_typed_rows(const std::vector<const Column*>& columns, std::uint64_t nrows,
                                             std::vector<std::uint64_t>& rank_of_row) {
  if (columns.empty()) return std::nullopt;
  std::vector<std::vector<std::uint64_t>> ranks(columns.size());
  std::vector<std::optional<std::uint64_t>> sizes(columns.size());
  parallel_for(columns.size(), columns_per_task(nrows), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) sizes[i] = rank_column(*columns[i], nrows, ranks[i]);
  });
  for (const auto& s : sizes)
    if (!s) return std::nullopt;
  // Both sizes are below 2^32, so rank * size + next rank fits a word; the combined ranks are
  // ranked again before the next column joins.
  std::vector<std::uint64_t> acc = std::move(ranks[0]);
  std::uint64_t size = *sizes[0];
  for (std::size_t i = 1; i < columns.size(); ++i) {
    const std::uint64_t width = *sizes[i];
    const std::vector<std::uint64_t>& next = ranks[i];
    parallel_for(nrows, rows_grain, [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) acc[r] = acc[r] * width + next[r];
    });
    size = rank_words(acc, nullptr, nrows, below(size * width));
  }
  rank_of_row = std::move(acc);
  return size;
}

namespace {

// Beyond 2^53 several Ints share one nearest double, and which of their groups a Float probe
// key meets is the cell table's first one: such a key goes back to the cells.
constexpr double exact_ints = 9007199254740992.0;  // 2^53

// The code a probe key has among number build keys of kind `build` (ints or floats; none:
// Nulls only), npos when no build key equals it, or cells_needed.
constexpr std::uint64_t cells_needed = npos - 1;
std::uint64_t probe_int(const WordCodes& table, KeyKind build, std::int64_t v) noexcept {
  // Int v equals the Float of v's nearest double (the key rule).
  if (build == KeyKind::ints) return table.find(int_order_word(v));
  if (build == KeyKind::floats) return table.find(float_key_word(static_cast<double>(v)));
  return npos;
}
std::uint64_t probe_float(const WordCodes& table, KeyKind build, double f) noexcept {
  if (build == KeyKind::floats) return table.find(float_key_word(f));
  if (build != KeyKind::ints || !std::isfinite(f)) return npos;
  if (std::fabs(f) >= exact_ints) return cells_needed;
  // Below 2^53 only the Int of f's value can equal f (-0.0 that of 0).
  const auto i = static_cast<std::int64_t>(f);
  return static_cast<double>(i) == f ? table.find(int_order_word(i)) : npos;
}

// The build code of a text (the lookup table recoded to them), or npos.
std::uint64_t probe_text(KeyWords& key, KeyText text) { return key.lookup->find(text); }

// Each probe row's code in table (the build codes of key) into out; false when the cells must
// decide (a Float beyond 2^53 meets Int keys).
bool probe_codes(const WordCodes& table, KeyWords& key, const Column& probe, std::uint64_t n, std::uint64_t* out) {
  const KeyKind kind = key.kind;
  const std::uint64_t null_code = table.null_code();
  const Validity& valid = probe.validity();
  const bool nulls = !valid.all();
  std::atomic<bool> to_cells{false};
  // Rows in parallel: code(r) is the row's code.
  auto rows = [&](auto code) {
    parallel_for(n, rows_grain, [&](std::size_t begin, std::size_t end) {
      bool needed = false;
      for (std::size_t r = begin; r < end; ++r) {
        out[r] = code(r);
        needed |= out[r] == cells_needed;
      }
      if (needed) to_cells.store(true, std::memory_order_relaxed);
    });
  };
  switch (probe.type()) {
    case ColumnType::integer: {
      const std::int64_t* const v = probe.ints().data();
      rows([&](std::size_t r) { return nulls && !valid[r] ? null_code : probe_int(table, kind, v[r]); });
      break;
    }
    case ColumnType::floating: {
      const double* const v = probe.floats().data();
      rows([&](std::size_t r) { return nulls && !valid[r] ? null_code : probe_float(table, kind, v[r]); });
      break;
    }
    case ColumnType::boolean:  // a Bool equals no number and no text
      rows([&](std::size_t r) { return nulls && !valid[r] ? null_code : npos; });
      break;
    case ColumnType::text: {
      const TextDict& dict = *probe.dict();
      if (probe.rows_are_entries()) {
        if (kind != KeyKind::texts) {
          rows([&](std::size_t r) { return nulls && !valid[r] ? null_code : npos; });
          break;
        }
        // Row r is entry r: each looked up once, straight into out.
        const TextCodes& lookup = *key.lookup;
        parallel_for(n, text_grain(dict), [&](std::size_t begin, std::size_t end) {
          lookup.find_texts(
              begin, end, [&](std::size_t i) { return dict.text(static_cast<std::uint32_t>(i)); },
              [&](std::size_t i, std::uint64_t code) { out[i] = nulls && !valid[i] ? null_code : code; });
        });
        break;
      }
      const std::uint32_t* const codes = probe.codes().data();
      if (kind != KeyKind::texts) {
        rows([&](std::size_t r) { return codes[r] == Column::null_code ? null_code : npos; });
        break;
      }
      if (dict.size() <= direct_span(n)) {
        // Each text of the probe's dictionary looked up once, then the rows mapped.
        std::vector<std::uint64_t> code_of(dict.size());
        const TextCodes& lookup = *key.lookup;
        parallel_for(dict.size(), text_grain(dict), [&](std::size_t begin, std::size_t end) {
          lookup.find_texts(
              begin, end, [&](std::size_t i) { return dict.text(static_cast<std::uint32_t>(i)); },
              [&](std::size_t i, std::uint64_t code) { code_of[i] = code; });
        });
        rows([&](std::size_t r) { return codes[r] == Column::null_code ? null_code : code_of[codes[r]]; });
      } else {
        // The lookup table's address cache changes as it finds: one thread.
        in_stretches(n, [&](std::uint64_t begin, std::uint64_t end) {
          for (std::uint64_t r = begin; r < end; ++r)
            out[r] = codes[r] == Column::null_code ? null_code : probe_text(key, key_text(dict, codes[r]));
        });
      }
      break;
    }
    case ColumnType::cells: {
      const Cells& cells = probe.cells();
      if (kind == KeyKind::texts) {
        in_stretches(n, [&](std::uint64_t begin, std::uint64_t end) {
          for (std::uint64_t r = begin; r < end; ++r) {
            const FrameValue& v = cells[r];
            out[r] = v.is_null() ? null_code : v.kind() == ValueKind::text ? probe_text(key, key_text(v)) : npos;
          }
        });
        break;
      }
      rows([&](std::size_t r) {
        const FrameValue& v = cells[r];
        switch (v.kind()) {
          case ValueKind::null: return null_code;
          case ValueKind::integer: return probe_int(table, kind, v.as_int());
          case ValueKind::floating: return probe_float(table, kind, v.as_float());
          default: return npos;  // Bool and Str never equal a number
        }
      });
      break;
    }
  }
  return !to_cells.load();
}

}  // namespace

std::optional<KeyMatch> match_typed_keys(const std::vector<const Column*>& build, std::uint64_t nbuild,
                                         const std::vector<const Column*>& probe, std::uint64_t nprobe) {
  if (build.empty() || build.size() != probe.size() || nbuild >= max_typed_rows || nprobe >= max_typed_rows)
    return std::nullopt;
  std::vector<KeyWords> keys(build.size());
  for (std::size_t i = 0; i < build.size(); ++i) {
    keys[i] = key_words(*build[i], nbuild, true);
    if (keys[i].kind == KeyKind::other) return std::nullopt;
  }
  KeyMatch out;
  RowList bcodes(nbuild), pcodes(nprobe);  // each column's codes, written whole
  for (std::size_t i = 0; i < build.size(); ++i) {
    const WordCodes table(keys[i].words.data(), keys[i].null_flags(), nbuild, keys[i].span, bcodes.data());
    if (keys[i].lookup) keys[i].lookup->recode([&](std::uint64_t id) { return table.find(id); });
    if (!probe_codes(table, keys[i], *probe[i], nprobe, pcodes.data())) return std::nullopt;
    const std::uint64_t size = table.size();
    if (i == 0) {
      out.build_group = std::move(bcodes);
      out.probe_group = std::move(pcodes);
      out.groups = size;
      bcodes.resize(nbuild);
      pcodes.resize(nprobe);
      continue;
    }
    // A key of several columns: combine the codes so far with this column's (both below 2^32,
    // so the pair fits a word), then number the pairs the build side holds.
    parallel_for(nbuild, rows_grain, [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) bcodes[r] += out.build_group[r] * size;
    });
    const WordCodes pairs(bcodes.data(), nullptr, nbuild, below(out.groups * size), out.build_group.data());
    parallel_for(nprobe, rows_grain, [&](std::size_t begin, std::size_t end) {
      for (std::uint64_t r = begin; r < end; ++r) {
        std::uint64_t& g = out.probe_group[r];
        g = g == npos || pcodes[r] == npos ? npos : pairs.find(g * size + pcodes[r]);
      }
    });
    out.groups = pairs.size();
  }
  return out;
}

}  // namespace vorka::frame
