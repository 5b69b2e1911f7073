// frame/column.hpp: Column, how a series keeps its values.
//
// A column stores its values by what they are: all Int as 64-bit integers, all Float as
// doubles, all Bool as bytes (each with a validity bitmap when some rows are Null); all Str as
// 32-bit codes into a shared dictionary of texts kept back to back in one byte arena (Null the
// code null_code; mostly distinct texts keep an entry a row and no codes); any other mix as
// cells. The storage never shows: cell(i) and cells() give the same cells whatever it is, and
// cells() makes them once, on first use, and keeps them (a path not yet typed pays for it once
// per column). Typed columns move, gather and join without touching a reference count: a
// gather copies codes and shares the dictionary.
// Columns never change once built; any thread may read one (cells() is made under a once-flag).
// Limits: cells(), codes() and every builder without a budget pass the price of what they make
// to the guard (frame/table.hpp's check_result_bytes) before they allocate.
#pragma once

#include "frame/value.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

namespace vorka::frame {

class MemoryBudget;

enum class ColumnType : std::uint8_t { cells, integer, floating, boolean, text };

// One bit per row, set where the row holds a value. The bitmap covers the rows up to the last
// Null only; the rows past it hold values (no bits at all when every row does).
class Validity {
 public:
  Validity() = default;
  // From `rows` bits packed eight to a byte, lowest bit first, set for a row that holds a value
  // (bits past `rows` are ignored); bytes holds at least (rows + 7) / 8 of them.
  static Validity from_bitmap(const unsigned char* bytes, std::size_t rows);
  bool all() const noexcept { return bits_.empty(); }
  bool operator[](std::size_t row) const noexcept {
    const std::size_t w = row >> 6;
    return w >= bits_.size() || ((bits_[w] >> (row & 63)) & 1);
  }
  void set_null(std::size_t row);
  std::size_t nulls() const noexcept;
  // The bitmap's words, row r at bit r % 64 of word r / 64 (rows past them hold values).
  std::span<const std::uint64_t> words() const noexcept { return bits_; }
  // The validity of src's rows at positions (Column::npos: Null), a word of bits at a time.
  static Validity gather(const Validity& src, std::span<const std::uint64_t> positions);
  // a's rows at pa, then b's at pb.
  static Validity gather(const Validity& a, std::span<const std::uint64_t> pa, const Validity& b,
                         std::span<const std::uint64_t> pb);

 private:
  std::vector<std::uint64_t> bits_;
};

// The texts of a text column: UTF-8 bytes back to back in one arena, text i from offsets[i] to
// offsets[i + 1]. `distinct`: no text appears twice, so two rows hold the same text exactly when
// their codes are equal. A column of mostly distinct texts keeps each row's text as its own
// entry (not distinct): no table, no hash and no allocation per text.
struct TextDict {
  UnwrittenVector<char> bytes;
  UnwrittenVector<std::uint64_t> offsets = UnwrittenVector<std::uint64_t>(1, 0);
  bool distinct = true;

  std::size_t size() const noexcept { return offsets.size() - 1; }
  std::string_view text(std::uint32_t code) const noexcept {
    return {bytes.data() + offsets[code], static_cast<std::size_t>(offsets[code + 1] - offsets[code])};
  }
  // A Str cell of the text (a copy: cells own their texts).
  FrameValue cell(std::uint32_t code) const { return FrameValue::text(text(code)); }
  // An arena (not distinct) with room for `entries` texts of `bytes` bytes in all, left
  // unwritten: its parts' bytes and offsets are copied to their places afterwards.
  static std::shared_ptr<TextDict> arena(std::size_t bytes, std::size_t entries) {
    auto dict = std::make_shared<TextDict>();
    dict->distinct = false;
    dict->bytes.resize(bytes);
    dict->offsets.resize(entries + 1);
    return dict;
  }
};

class Column;
using ColumnRef = std::shared_ptr<const Column>;

class Column {
 public:
  static constexpr std::uint32_t null_code = ~std::uint32_t{0};
  static constexpr std::uint64_t npos = ~std::uint64_t{0};

  Column() = default;
  static ColumnRef of_cells(Cells cells);
  static ColumnRef of_ints(HugeVector<std::int64_t> values, Validity valid = {});
  static ColumnRef of_floats(HugeVector<double> values, Validity valid = {});
  static ColumnRef of_bools(HugeVector<std::uint8_t> values, Validity valid = {});
  static ColumnRef of_texts(std::shared_ptr<const TextDict> dict, HugeVector<std::uint32_t> codes);
  // Row i is dict's entry i, Null where valid says so.
  static ColumnRef of_text_rows(std::shared_ptr<const TextDict> dict, Validity valid);
  // A cells column of base's rows but at `rows` (ascending, Null in base), which hold `aside`
  // (none Null).
  static ColumnRef of_mixed(ColumnRef base, HugeVector<std::uint64_t> rows, Cells aside);
  // The cells in the storage that fits them: typed when every non-Null cell is of one kind.
  static ColumnRef typed(Cells cells);
  static const ColumnRef& empty();

  ColumnType type() const noexcept { return type_; }
  std::size_t size() const noexcept { return size_; }
  // Whether every non-Null row is of this type (always, for a typed column).
  bool is_typed() const noexcept { return type_ != ColumnType::cells; }

  bool is_null(std::size_t row) const noexcept {
    switch (type_) {
      case ColumnType::cells: return base_ ? base_->is_null(row) && !aside_at(row) : cells_[row].is_null();
      case ColumnType::text: return entries_ ? !valid_[row] : codes_[row] == null_code;
      default: return !valid_[row];
    }
  }
  FrameValue cell(std::size_t row) const;
  // Every cell, made once on first use (MemoryError when they would not fit).
  const Cells& cells() const;

  // The storage of a typed column (the span is empty for the other types).
  const Validity& validity() const noexcept { return valid_; }  // integer, floating, boolean, text rows
  std::span<const std::int64_t> ints() const noexcept { return ints_; }
  std::span<const double> floats() const noexcept { return floats_; }
  std::span<const std::uint8_t> bools() const noexcept { return bools_; }
  // A text column's code per row; for one whose rows are its entries, made once on first use
  // (MemoryError when they would not fit).
  std::span<const std::uint32_t> codes() const;
  // Whether row i of a text column is its dictionary's entry i (Nulls in validity(), their
  // entries empty): a column of mostly distinct texts keeps no codes.
  bool rows_are_entries() const noexcept { return entries_; }
  const std::shared_ptr<const TextDict>& dict() const noexcept { return dict_; }

  // The storage of a cells column made by of_mixed: its typed column (null for any other
  // column), the rows held aside, ascending, and their cells.
  const ColumnRef& typed_part() const noexcept { return base_; }
  std::span<const std::uint64_t> aside_rows() const noexcept { return aside_rows_; }
  std::span<const FrameValue> aside_cells() const noexcept { return aside_; }

  // The rows at positions, in their order; a position of npos gives Null.
  ColumnRef take(std::span<const std::uint64_t> positions) const;
  // The rows at positions, then other's rows at other_positions: one gather into one storage
  // where both are of one type (texts under one dictionary), else the two taken and joined.
  ColumnRef take_then(std::span<const std::uint64_t> positions, const Column& other,
                      std::span<const std::uint64_t> other_positions) const;

 private:
  ColumnType type_ = ColumnType::cells;
  std::size_t size_ = 0;
  HugeVector<std::int64_t> ints_;
  HugeVector<double> floats_;
  HugeVector<std::uint8_t> bools_;
  Validity valid_;
  mutable HugeVector<std::uint32_t> codes_;  // made by codes() when entries_
  bool entries_ = false;
  mutable std::once_flag codes_made_;
  std::shared_ptr<const TextDict> dict_;
  // The storage of a cells column; the cells made by cells() for the others.
  mutable Cells cells_;
  mutable std::once_flag made_;
  // A mixed column's storage (of_mixed).
  ColumnRef base_;
  HugeVector<std::uint64_t> aside_rows_;
  Cells aside_;
  // The cell held aside at row, or null.
  const FrameValue* aside_at(std::size_t row) const noexcept;
};

// The number of a Bool (0 or 1), Int or Float cell.
inline bool numeric_value(const FrameValue& v, double& x) {
  switch (v.kind()) {
    case ValueKind::boolean: x = v.as_bool() ? 1.0 : 0.0; return true;
    case ValueKind::integer: x = static_cast<double>(v.as_int()); return true;
    case ValueKind::floating: x = v.as_float(); return true;
    default: return false;
  }
}

// f(r, x) for each row r of rows 0 to n-1 holding a number (a Bool as 0 or 1), in row order.
template <class F>
void each_number(const Column& c, std::uint64_t n, F f) {
  const Validity& valid = c.validity();
  auto over = [&](auto value) {
    if (valid.all()) {
      for (std::uint64_t r = 0; r < n; ++r) f(r, value(r));
    } else {
      for (std::uint64_t r = 0; r < n; ++r)
        if (valid[r]) f(r, value(r));
    }
  };
  switch (c.type()) {
    case ColumnType::integer: {
      const std::int64_t* const v = c.ints().data();
      return over([v](std::uint64_t r) { return static_cast<double>(v[r]); });
    }
    case ColumnType::floating: {
      const double* const v = c.floats().data();
      return over([v](std::uint64_t r) { return v[r]; });
    }
    case ColumnType::boolean: {
      const std::uint8_t* const v = c.bools().data();
      return over([v](std::uint64_t r) { return v[r] ? 1.0 : 0.0; });
    }
    case ColumnType::text: return;  // no numbers
    case ColumnType::cells: {
      const Cells& cells = c.cells();
      double x;
      for (std::uint64_t r = 0; r < n; ++r)
        if (numeric_value(cells[r], x)) f(r, x);
      return;
    }
  }
}

// Whether the column's values are Ints, however it is stored: an Int column, or cells of which
// every one is an Int or Null and one at least an Int. Such a column sums as Int.
inline bool all_ints(const Column& c) {
  if (c.type() == ColumnType::integer) return true;
  if (c.type() != ColumnType::cells) return false;
  bool some = false;
  for (const FrameValue& v : c.cells()) {
    if (v.kind() == ValueKind::integer) some = true;
    else if (!v.is_null()) return false;
  }
  return some;
}

// f(r, v) for each Int row r of rows 0 to n-1, in row order (an integer or cells column).
template <class F>
void each_int(const Column& c, std::uint64_t n, F f) {
  if (c.type() == ColumnType::integer) {
    const std::int64_t* const v = c.ints().data();
    const Validity& valid = c.validity();
    for (std::uint64_t r = 0; r < n; ++r)
      if (valid[r]) f(r, v[r]);
  } else if (c.type() == ColumnType::cells) {
    const Cells& cells = c.cells();
    for (std::uint64_t r = 0; r < n; ++r)
      if (cells[r].kind() == ValueKind::integer) f(r, cells[r].as_int());
  }
}

// Prices of results, in bytes, for check_result_bytes (frame/table.hpp): what the storage will
// hold, not a cell a row. They add and multiply saturating: a price past 2^64 is refused as any
// other too large.
constexpr std::uint64_t price_sum(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t s = 0;
  return __builtin_add_overflow(a, b, &s) ? ~std::uint64_t{0} : s;
}
constexpr std::uint64_t price_times(std::uint64_t n, std::uint64_t each) noexcept {
  std::uint64_t s = 0;
  return __builtin_mul_overflow(n, each, &s) ? ~std::uint64_t{0} : s;
}
// A validity bitmap over `rows` rows.
constexpr std::uint64_t validity_bytes(std::uint64_t rows) noexcept { return rows / 64 * 8 + 8; }
// What `rows` rows taken from c hold (Column::take): 8 bytes a number and 1 a Bool, with the
// bitmap a gather makes; a text's 4-byte code (the dictionary is shared); 16 bytes a cell, and a
// mixed column's cells aside at their share of the rows.
std::uint64_t taken_bytes(const Column& c, std::uint64_t rows) noexcept;
// What concat_columns(parts) makes: the typed words and bitmap of one shared type, a text's code
// (and where the dictionaries differ, their texts merged or copied), 16 bytes a cell otherwise.
std::uint64_t concat_bytes(std::span<const Column* const> parts) noexcept;

// The columns one after another, typed when they all have one type (texts under one merged
// dictionary); a part of only Null cells takes the others' type.
ColumnRef concat_columns(std::span<const Column* const> parts);
// The same, letting go of each part of typed storage once it is copied (a part nobody else holds
// is freed then): a reader joining its pieces peaks at about one piece over the result, not at
// twice the result.
ColumnRef concat_owned_columns(std::vector<ColumnRef>&& parts);
// A dictionary's texts copied whole into an arena made by TextDict::arena, from byte `byte` and
// entry `entry` on: parts joined arena after arena (side by side, each writing apart).
void place_entries(const TextDict& dict, TextDict& arena, std::size_t byte, std::size_t entry);
// The same for a text column's dictionary, and its rows' codes, moved past the entries before,
// written from `codes` on.
void place_texts(const Column& part, TextDict& arena, std::size_t byte, std::size_t entry, std::uint32_t* codes);

namespace text_detail {

// Whole-word loads only (a word put together from bytes stalls the load that reads it).
[[gnu::always_inline]] inline std::size_t recent_slot(std::string_view t, unsigned bits) noexcept {
  const char* p = t.data();
  const std::size_t n = t.size();
  std::uint64_t a = 0, b = 0, c = 0;
  if (n >= 8) {
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
    if (n >= 16) std::memcpy(&c, p + 8, 8);
  } else if (n >= 4) {
    std::uint32_t x, y;
    std::memcpy(&x, p, 4);
    std::memcpy(&y, p + n - 4, 4);
    a = x;
    b = y;
  } else if (n > 0) {
    a = static_cast<unsigned char>(p[0]) | static_cast<unsigned>(static_cast<unsigned char>(p[n / 2])) << 8 |
        static_cast<unsigned>(static_cast<unsigned char>(p[n - 1])) << 16;
  }
  const std::uint64_t h = (a * 0x9E3779B97F4A7C15u) ^ (b * 0xC2B2AE3D27D4EB4Fu) ^ (c * 0x165667B19E3779F9u) ^ n;
  return static_cast<std::size_t>((h * 0xD6E8FEB86659FD93u) >> (64 - bits));
}

// Texts up to 32 bytes compare as words from either end, which may overlap (a memcmp call
// costs more than the compare for the short texts a column repeats).
template <class W>
W load_word(const char* p) noexcept {
  W w;
  std::memcpy(&w, p, sizeof(W));
  return w;
}

template <class W>
bool same_ends(const char* a, const char* b, std::size_t n) noexcept {
  constexpr std::size_t k = sizeof(W);
  return ((load_word<W>(a) ^ load_word<W>(b)) | (load_word<W>(a + n - k) ^ load_word<W>(b + n - k))) == 0;
}

[[gnu::always_inline]] inline bool same_text(const char* a, std::string_view t) noexcept {
  const std::size_t n = t.size();
  const char* b = t.data();
  if (n > 32) return std::memcmp(a, b, n) == 0;
  if (n > 16) return same_ends<std::uint64_t>(a, b, 16) && same_ends<std::uint64_t>(a + n - 16, b + n - 16, 16);
  if (n >= 8) return same_ends<std::uint64_t>(a, b, n);
  if (n >= 4) return same_ends<std::uint32_t>(a, b, n);
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace text_detail

// Keeps each text once in a dictionary, looked up under SipHash-1-3 with keys of its own (so
// crafted texts cannot make it quadratic), while that pays: past max_distinct texts, or once
// every one of the first recent_after texts or three in four of the first `sample` were new,
// it lets go of its tables and later texts are simply appended to the arena (the dictionary is
// then not distinct).
// With a budget, every allocation is charged to it first.
class TextDictBuilder {
 public:
  static constexpr std::size_t max_distinct = std::size_t{1} << 16;
  static constexpr std::size_t sample = std::size_t{1} << 14;
  explicit TextDictBuilder(MemoryBudget* budget = nullptr);
  TextDictBuilder(TextDictBuilder&& o) noexcept;
  TextDictBuilder& operator=(TextDictBuilder&&) = delete;
  ~TextDictBuilder();
  static constexpr std::uint32_t no_code = ~std::uint32_t{0};
  // Inline for a text met lately, the lookup most rows of a column of few texts make.
  std::uint32_t code(std::string_view t) {
    const std::uint32_t seen = recent_hit(t);
    return seen != no_code ? seen : code_looked_up(t);
  }
  // The code of t when the dictionary holds it, else no_code (always once it is no longer
  // distinct). Reads only: threads may find side by side while nothing is added.
  std::uint32_t find(std::string_view t) const noexcept;
  // The same, and where t is not found, its hash (hash_of) in `hash`: a caller that finds on
  // several threads adds what it did not find with code(t, hash), without hashing it again.
  std::uint32_t find(std::string_view t, std::uint64_t& hash) const noexcept;
  std::uint64_t hash_of(std::string_view t) const noexcept;
  std::uint32_t code(std::string_view t, std::uint64_t hash);
  // Room in the table for this many texts in all (up to max_distinct), made at once.
  void expect_texts(std::size_t texts);
  // Stops hashing: the dictionary is no longer distinct, texts are appended.
  void to_arena();
  // Room for this many more texts of this many bytes in all.
  void reserve(std::size_t texts, std::size_t bytes);
  // A text looked up by the caller itself (the same as one before): it counts as a row seen.
  void repeat() noexcept { ++seen_; }
  // For merging distinct dictionaries: the table stays however new the texts are.
  void keep_table() noexcept { next_check_ = ~std::size_t{0}; }
  // The number of texts the caller expects in all: once the dictionary turns to an arena, it
  // takes room for the rest at once, at the bytes a text so far.
  void plan(std::size_t texts) noexcept { planned_ = texts; }
  // Appends every text of d as a new entry, in one copy (the dictionary is then not distinct);
  // returns the code of d's first text.
  std::uint32_t append_all(const TextDict& d);
  const TextDict& dict() const noexcept { return *dict_; }
  std::shared_ptr<const TextDict> finish();
  // For a caller that knows it will look up at least this many texts: the table of recently
  // met texts is made at once instead of after the first lookups.
  void expect(std::size_t lookups);
  // Fetches into the cache the slots a lookup of t will read first, for a caller that knows its
  // texts some rows ahead: in a table of thousands of texts each lookup otherwise waits on memory.
  void prefetch(std::string_view t) const noexcept {
    if (!recent_.empty()) __builtin_prefetch(&recent_[recent_pair(t)]);
  }

 private:
  std::uint32_t code_looked_up(std::string_view t);
  // The code lookup gives a text the recent table holds, counted as lookup counts it, when
  // lookup would go straight to that table (no check due, the table not to be remade); else
  // no_code, counting nothing.
  std::uint32_t recent_hit(std::string_view t) noexcept {
    if (recent_.empty() || seen_ + 1 >= next_check_ || t.size() > ~std::uint32_t{0} || recent_due()) return no_code;
    const std::uint32_t seen = recent_code(&recent_[recent_pair(t)], t);
    if (seen != no_code) ++lookups_, ++seen_;
    return seen;
  }
  // A text met recently, by where its bytes lie in the arena.
  struct Recent {
    std::uint64_t at = 0;
    std::uint32_t size = 0, code = no_code;
  };
  // The table is made once a builder has made recent_after lookups (a short column never pays
  // for the room) and twice as many lookups as texts, at four slots a text in the dictionary,
  // and grows with the dictionary up to recent_bits (see recent_due): a column of a few hundred
  // texts keeps its table in the nearest cache.
  static constexpr std::size_t recent_after = 1024, recent_full = std::size_t{1} << 13;
  static constexpr unsigned recent_min_bits = 10, recent_bits = 15;
  unsigned recent_fit() const noexcept;
  // Whether the table is to be made (after recent_after lookups) or made again larger (with
  // room for fewer than four slots a text) at this lookup, which waits while the lookups so far
  // are fewer than twice the texts: a short run of mostly new texts, such as a piece of a CSV
  // file's first window of a column of thousands of texts, would remake it as it doubles for
  // little found in it.
  bool recent_due() const noexcept {
    if (lookups_ < 2 * size_) return false;
    return recent_.empty() ? lookups_ >= recent_after
                           : 4 * size_ > recent_.size() && recent_.size() < std::size_t{1} << recent_bits;
  }
  // hash(): t's hash_of, called only when the table is probed.
  template <class Hash>
  std::uint32_t lookup(std::string_view t, Hash hash);
  template <class Hash>
  std::uint32_t find_or_add(std::string_view t, Hash hash);
  // Where t is in the table, or the free slot where it would go (code no_code).
  struct Probe {
    std::uint64_t tag;
    std::size_t slot;
    std::uint32_t code;
  };
  Probe probe(std::string_view t, std::uint64_t hash) const noexcept;
  // Where t's slot pair is in the recent table (made), and the code the pair holds for t or
  // no_code.
  std::size_t recent_pair(std::string_view t) const noexcept {
    return text_detail::recent_slot(t, std::countr_zero(recent_.size())) & ~std::size_t{1};
  }
  // Two ways per slot pair, the newer first: two texts that share a slot do not evict each other.
  std::uint32_t recent_code(const Recent* s, std::string_view t) const noexcept {
    const char* const bytes = dict_->bytes.data();
    for (int way = 0; way < 2; ++way)
      if (s[way].code != no_code && s[way].size == t.size() && text_detail::same_text(bytes + s[way].at, t))
        return s[way].code;
    return no_code;
  }
  std::uint32_t append(std::string_view t);
  void grow(std::size_t next);
  void make_recent(unsigned bits);
  void charge(std::size_t bytes);
  template <class V>
  void room(V& v, std::size_t more);
  MemoryBudget* budget_;
  // Room taken from the budget ahead, in blocks: builders on several threads charging a text at
  // a time would otherwise all fight over the budget's one counter. Given back at the end.
  std::size_t allowance_ = 0;
  HashKeys keys_ = HashKeys::random();
  std::shared_ptr<TextDict> dict_ = std::make_shared<TextDict>();
  // The hash's top 32 bits over code + 1 (0 is free); the slot is indexed by those bits too, so
  // the table grows without hashing its texts again.
  std::vector<std::uint64_t> slots_;
  std::size_t size_ = 0;
  // In front of the table, for a builder past recent_after lookups: texts seen lately, two per
  // slot, found by a cheap hash of a text's first and last bytes and compared in place, so a
  // repeated text costs neither SipHash nor a trip through the table. A miss only goes on to the
  // table: texts crafted to collide here cost what they would without it.
  std::vector<Recent> recent_;
  std::size_t lookups_ = 0, planned_ = 0;
  // Texts seen (looked up or repeated) and when to next weigh giving up the table.
  std::size_t seen_ = 0, next_check_ = recent_after;
  // Whether a table no longer pays, at a check; moves to the next check.
  bool decide() noexcept;
};

// Builds a column one value at a time, typed for as long as the values agree on a kind (Nulls
// go with any); a value of another kind is put aside (its row Null in the typed storage) while
// such values stay few, and the column is finished mixed (Column::of_mixed). Past
// max(aside_min, rows / 8) of them the builder turns to cells, unless making the kind most of
// them are the typed one brings them back under that, at once or once the rows have outgrown the
// other values (once: a column whose first values were the odd ones). Texts go through a
// TextDictBuilder. With a budget, every allocation is charged
// to it first.
class ColumnBuilder {
 public:
  explicit ColumnBuilder(MemoryBudget* budget = nullptr) : budget_(budget) {}

  std::size_t size() const noexcept { return size_; }
  void reserve(std::size_t rows);
  void push_null();
  // Inline while the column is of the value's type with room for it: most rows of a number
  // column read from a file (a call a value was a tenth of reading an Int column).
  void push_int(std::int64_t v) {
    if (!decided_ || type_ != ColumnType::integer || ints_.size() == ints_.capacity()) return push_int_slow(v);
    ints_.push_back(v);
    ++size_;
  }
  void push_float(double v) {
    if (!decided_ || type_ != ColumnType::floating || floats_.size() == floats_.capacity()) return push_float_slow(v);
    floats_.push_back(v);
    ++size_;
  }
  void push_bool(bool v) {
    if (!decided_ || type_ != ColumnType::boolean || bools_.size() == bools_.capacity()) return push_bool_slow(v);
    bools_.push_back(std::uint8_t{v});
    ++size_;
  }
  // Texts go straight to the arena, with no dictionary (a caller that knows they are mostly
  // distinct, as the rows before showed), which takes room for about this many bytes at once.
  void prefer_arena(std::size_t bytes) noexcept {
    arena_ = true;
    arena_bytes_ = bytes;
  }
  // Returns the text's code, which push_code may then repeat without hashing the text again.
  // Inline while the column is texts with room for the code: most rows of a text column.
  std::uint32_t push_text(std::string_view t) {
    if (!texts_ || type_ != ColumnType::text || !decided_ || rows_ || codes_.size() == codes_.capacity())
      return push_text_slow(t);
    const std::uint32_t code = texts_->code(t);
    codes_.push_back(code);
    ++size_;
    return code;
  }
  // Appends again the text of a code push_text returned.
  void push_code(std::uint32_t code);
  // A text to be pushed some rows later (see TextDictBuilder::prefetch).
  void prefetch_text(std::string_view t) const noexcept {
    if (texts_) texts_->prefetch(t);
  }
  void push(const FrameValue& v);
  ColumnRef finish();

 private:
  // The first value's type, or cells when it differs (inline: called for every value).
  void settle(ColumnType type) {
    if (!decided_ || type_ != type) settle_new(type);
  }
  void settle_new(ColumnType type);
  std::uint32_t push_text_slow(std::string_view t);
  void push_int_slow(std::int64_t v);
  void push_float_slow(double v);
  void push_bool_slow(bool v);
  // A value of another kind than the typed storage's (a text by its code, cell Null).
  struct Aside {
    std::uint64_t row;
    std::uint32_t code;
    FrameValue cell;
    ValueKind kind() const noexcept { return code != Column::null_code ? ValueKind::text : cell.kind(); }
  };
  void put_aside(FrameValue cell, std::uint32_t code = Column::null_code);
  // Row i of the typed storage, as an aside value (kind Null where the row is Null).
  Aside typed_row(std::size_t i) const;
  FrameValue cell_of(const Aside& a) const { return a.code != Column::null_code ? texts_->dict().cell(a.code) : a.cell; }
  // f(Aside&&) for each row in order, from the values aside or the typed storage.
  template <class F>
  void each_row(F f);
  void rebase(ColumnType to);
  void to_cells();
  void append_code(std::uint32_t code);
  void codes_made();
  ColumnRef finish_typed();
  ColumnRef finish_texts();
  void charge(std::size_t bytes);
  // Room made at once (reserve, the first value's type): charged to the budget, or without one
  // priced by the guard.
  void take_room(std::uint64_t bytes);
  template <class V, class T>
  void push_back(V& v, T&& x);

  MemoryBudget* budget_;
  ColumnType type_ = ColumnType::cells;
  bool decided_ = false, arena_ = false;
  bool rows_ = false;  // texts in an arena, an entry a row: no codes, Nulls in valid_
  std::size_t size_ = 0, leading_nulls_ = 0, reserved_ = 0;
  std::size_t null_room_ = 0;  // the leading Nulls charged for (as cells)
  std::size_t arena_bytes_ = 0;
  HugeVector<std::int64_t> ints_;
  HugeVector<double> floats_;
  HugeVector<std::uint8_t> bools_;
  HugeVector<std::uint32_t> codes_;
  Validity valid_;
  Cells cells_;
  std::unique_ptr<TextDictBuilder> texts_;
  // Values aside are at most max(aside_min, rows / 8), or, before the typed kind is made that
  // of most of them, those of other kinds at most aside_wait (which bounds the values aside at
  // about 8 * aside_wait).
  static constexpr std::size_t aside_min = 64, aside_wait = 1024;
  std::vector<Aside> aside_;  // in row order
  std::size_t aside_kinds_[5] = {};  // aside_'s values by ValueKind
  std::size_t nulls_ = 0;  // Null rows of the typed storage, those aside included
  bool rebased_ = false;
};

}  // namespace vorka::frame
