// frame/column.cpp: typed column storage, its cells, gathers, concatenation and the builder.
#include "frame/column.hpp"

#include "core/parallel_for.hpp"
#include "frame/table.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

namespace vorka::frame {

namespace {
// Positions per task of a gather: random reads of a large column overlap across threads.
constexpr std::size_t gather_grain = std::size_t{1} << 16;
// Rows per task of making cells of texts of their own (an allocation each).
constexpr std::size_t cells_grain = std::size_t{1} << 13;

// Appends n values in one copy: a range insert under our allocator copies element by element.
template <class V, class T>
void append_raw(V& v, const T* p, std::size_t n) {
  const std::size_t at = v.size();
  v.resize(at + n);
  if (n != 0) std::memcpy(v.data() + at, p, n * sizeof(T));
}
}  // namespace

void Validity::set_null(std::size_t row) {
  const std::size_t w = row >> 6;
  if (w >= bits_.size()) bits_.resize(w + 1, ~std::uint64_t{0});
  bits_[w] &= ~(std::uint64_t{1} << (row & 63));
}

Validity Validity::from_bitmap(const unsigned char* bytes, std::size_t rows) {
  Validity v;
  std::size_t words = (rows + 63) / 64;
  v.bits_.resize(words);
  for (std::size_t w = 0; w < words; ++w) {
    const std::size_t from = w * 8, take = std::min<std::size_t>(8, (rows + 7) / 8 - from);
    std::uint64_t x = 0;
    for (std::size_t b = 0; b < take; ++b) x |= std::uint64_t{bytes[from + b]} << (8 * b);
    v.bits_[w] = x;
  }
  if (rows % 64 != 0) v.bits_.back() |= ~std::uint64_t{0} << (rows % 64);
  // Only up to the last Null, as set_null keeps it.
  while (words > 0 && v.bits_[words - 1] == ~std::uint64_t{0}) --words;
  v.bits_.resize(words);
  return v;
}

std::size_t Validity::nulls() const noexcept {
  std::size_t n = 0;
  for (std::uint64_t w : bits_) n += static_cast<std::size_t>(std::popcount(~w));
  return n;
}

ColumnRef Column::of_cells(Cells cells) {
  auto c = std::make_shared<Column>();
  c->size_ = cells.size();
  c->cells_ = std::move(cells);
  return c;
}

ColumnRef Column::of_ints(HugeVector<std::int64_t> values, Validity valid) {
  auto c = std::make_shared<Column>();
  c->type_ = ColumnType::integer;
  c->size_ = values.size();
  c->ints_ = std::move(values);
  c->valid_ = std::move(valid);
  return c;
}

ColumnRef Column::of_floats(HugeVector<double> values, Validity valid) {
  auto c = std::make_shared<Column>();
  c->type_ = ColumnType::floating;
  c->size_ = values.size();
  c->floats_ = std::move(values);
  c->valid_ = std::move(valid);
  return c;
}

ColumnRef Column::of_bools(HugeVector<std::uint8_t> values, Validity valid) {
  auto c = std::make_shared<Column>();
  c->type_ = ColumnType::boolean;
  c->size_ = values.size();
  c->bools_ = std::move(values);
  c->valid_ = std::move(valid);
  return c;
}

ColumnRef Column::of_texts(std::shared_ptr<const TextDict> dict, HugeVector<std::uint32_t> codes) {
  auto c = std::make_shared<Column>();
  c->type_ = ColumnType::text;
  c->size_ = codes.size();
  c->codes_ = std::move(codes);
  c->dict_ = std::move(dict);
  return c;
}

ColumnRef Column::of_text_rows(std::shared_ptr<const TextDict> dict, Validity valid) {
  auto c = std::make_shared<Column>();
  c->type_ = ColumnType::text;
  c->size_ = dict->size();
  c->entries_ = true;
  c->valid_ = std::move(valid);
  c->dict_ = std::move(dict);
  return c;
}

ColumnRef Column::of_mixed(ColumnRef base, HugeVector<std::uint64_t> rows, Cells aside) {
  auto c = std::make_shared<Column>();
  c->size_ = base->size();
  c->base_ = std::move(base);
  c->aside_rows_ = std::move(rows);
  c->aside_ = std::move(aside);
  return c;
}

const FrameValue* Column::aside_at(std::size_t row) const noexcept {
  const auto at = std::lower_bound(aside_rows_.begin(), aside_rows_.end(), row);
  return at != aside_rows_.end() && *at == row ? &aside_[static_cast<std::size_t>(at - aside_rows_.begin())] : nullptr;
}

std::span<const std::uint32_t> Column::codes() const {
  if (entries_) {
    std::call_once(codes_made_, [&] {
      check_result_bytes(price_times(size_, sizeof(std::uint32_t)));
      HugeVector<std::uint32_t> codes(size_);
      parallel_for(size_, gather_grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) codes[i] = valid_[i] ? static_cast<std::uint32_t>(i) : null_code;
      });
      codes_ = std::move(codes);
    });
  }
  return codes_;
}

const ColumnRef& Column::empty() {
  static const ColumnRef none = std::make_shared<const Column>();
  return none;
}

ColumnRef Column::typed(Cells cells) {
  ValueKind kind = ValueKind::null;
  for (const FrameValue& v : cells) {
    if (v.is_null()) continue;
    if (kind == ValueKind::null) kind = v.kind();
    else if (v.kind() != kind) return of_cells(std::move(cells));
  }
  if (kind == ValueKind::null) return of_cells(std::move(cells));
  ColumnBuilder b;
  b.reserve(cells.size());
  for (const FrameValue& v : cells) b.push(v);
  return b.finish();
}

FrameValue Column::cell(std::size_t row) const {
  switch (type_) {
    case ColumnType::cells:
      if (!base_) return cells_[row];
      if (const FrameValue* v = aside_at(row)) return *v;
      return base_->cell(row);
    case ColumnType::integer: return valid_[row] ? FrameValue::integer(ints_[row]) : FrameValue();
    case ColumnType::floating: return valid_[row] ? FrameValue::floating(floats_[row]) : FrameValue();
    case ColumnType::boolean: return valid_[row] ? FrameValue::boolean(bools_[row] != 0) : FrameValue();
    case ColumnType::text:
      if (is_null(row)) return {};
      return dict_->cell(entries_ ? static_cast<std::uint32_t>(row) : codes_[row]);
  }
  return {};
}

namespace {

// The cells of a text column's rows at the end of out (which has room): one Str cell per
// dictionary entry in use, shared by its rows, when the dictionary is no larger than the rows;
// else a cell per row (rows gathered from a much longer column).
void append_text_cells(Cells& out, const Column& column) {
  // A text of its own a row: rows share no count, so they are made side by side (an allocation
  // and a copy a row was most of the first group-by, sort or join of a million distinct ids).
  auto each_row = [&](auto cell_at) {
    const std::size_t at = out.size();
    out.resize(at + column.size());
    parallel_for(column.size(), cells_grain, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) out[at + i] = cell_at(i);
    });
  };
  if (column.rows_are_entries())  // read in place: no codes are made for it
    return each_row([&](std::size_t i) { return column.cell(i); });
  const TextDict& dict = *column.dict();
  const auto codes = column.codes();
  if (dict.size() > codes.size() || !dict.distinct)
    return each_row([&](std::size_t i) { return codes[i] == Column::null_code ? FrameValue() : dict.cell(codes[i]); });
  Cells made(dict.size());
  CellCopies copies;
  for (std::uint32_t code : codes) {
    if (code == Column::null_code) {
      out.emplace_back();
      continue;
    }
    FrameValue& cell = made[code];
    if (cell.is_null()) cell = dict.cell(code);
    copies.append(out, cell);
  }
}

// A column's rows as cells at the end of out, which has room for them: one loop per storage type
// (a mixed concatenation of typed parts is the cost of every row).
void append_cells(Cells& out, CellCopies& copies, const Column& part) {
  const Validity& valid = part.validity();
  auto each = [&](auto values, auto make) {
    constexpr std::size_t block = 4096;  // its Nulls are still in the cache when the values land
    for (std::size_t b = 0; b < values.size(); b += block) {
      const std::size_t e = std::min(values.size(), b + block), at = out.size();
      out.resize(at + (e - b));
      FrameValue* row = out.data() + at - b;
      for (std::size_t i = b; i < e; ++i)
        if (valid[i]) row[i] = make(values[i]);
    }
  };
  switch (part.type()) {
    case ColumnType::cells:
      if (const Column* base = part.typed_part().get()) {  // made here, not kept by the part
        const std::size_t at = out.size();
        append_cells(out, copies, *base);
        const auto rows = part.aside_rows();
        for (std::size_t k = 0; k < rows.size(); ++k) out[at + rows[k]] = part.aside_cells()[k];
        break;
      }
      for (const FrameValue& v : part.cells()) copies.append(out, v);
      break;
    case ColumnType::integer: each(part.ints(), FrameValue::integer); break;
    case ColumnType::floating: each(part.floats(), FrameValue::floating); break;
    case ColumnType::boolean: each(part.bools(), [](std::uint8_t b) { return FrameValue::boolean(b != 0); }); break;
    case ColumnType::text: append_text_cells(out, part); break;
  }
}

}  // namespace

const Cells& Column::cells() const {
  if (type_ == ColumnType::cells && !base_) return cells_;
  std::call_once(made_, [&] {
    check_result_bytes(price_times(size_, sizeof(FrameValue)));
    Cells out;
    out.reserve(size_);
    if (base_) {
      CellCopies copies;
      append_cells(out, copies, *this);
      copies.flush();
    } else if (type_ == ColumnType::text) {
      append_text_cells(out, *this);
    } else {
      for (std::size_t i = 0; i < size_; ++i) out.push_back(cell(i));
    }
    cells_ = std::move(out);
  });
  return cells_;
}

namespace {

// src's rows at positions written from out on.
template <class T>
void gather_into(T* out, std::span<const T> src, std::span<const std::uint64_t> positions, T missing) {
  constexpr std::size_t ahead = 64;  // positions out of order read all over the column
  parallel_for(positions.size(), gather_grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (i + ahead < end && positions[i + ahead] != Column::npos) __builtin_prefetch(&src[positions[i + ahead]]);
      const std::uint64_t p = positions[i];
      out[i] = p == Column::npos ? missing : src[p];
    }
  });
}

// a's rows at pa, then b's at pb.
template <class T>
HugeVector<T> gather(std::span<const T> a, std::span<const std::uint64_t> pa, T missing, std::span<const T> b = {},
                     std::span<const std::uint64_t> pb = {}) {
  HugeVector<T> out(pa.size() + pb.size());
  gather_into(out.data(), a, pa, missing);
  if (!pb.empty()) gather_into(out.data() + pa.size(), b, pb, missing);
  return out;
}

// The validity bits of `rows` rows (up to 64) at positions `at` of src, from bit `shift` on.
std::uint64_t validity_word(const Validity& src, const std::uint64_t* at, std::size_t rows, unsigned shift = 0) {
  std::uint64_t word = 0;
  if (src.all()) {
    for (std::size_t i = 0; i < rows; ++i) word |= std::uint64_t{at[i] != Column::npos} << (i + shift);
  } else {
    for (std::size_t i = 0; i < rows; ++i) word |= std::uint64_t{at[i] != Column::npos && src[at[i]]} << (i + shift);
  }
  return word;
}

}  // namespace

Validity Validity::gather(const Validity& src, std::span<const std::uint64_t> positions) {
  return gather(src, positions, src, {});
}

Validity Validity::gather(const Validity& a, std::span<const std::uint64_t> pa, const Validity& b,
                          std::span<const std::uint64_t> pb) {
  const std::size_t na = pa.size(), n = na + pb.size();
  std::vector<std::uint64_t> bits((n + 63) / 64);
  // Words of 64 rows per task, so no two threads write one word.
  parallel_for(bits.size(), gather_grain / 64, [&](std::size_t begin, std::size_t end) {
    for (std::size_t w = begin; w < end; ++w) {
      const std::size_t first = w * 64, rows = std::min<std::size_t>(64, n - first);
      std::uint64_t word = rows == 64 ? 0 : ~std::uint64_t{0} << rows;  // rows past the end hold values
      if (first + rows <= na) {
        word |= validity_word(a, pa.data() + first, rows);
      } else if (first >= na) {
        word |= validity_word(b, pb.data() + (first - na), rows);
      } else {  // the word where b's rows begin
        const std::size_t from_a = na - first;
        word |= validity_word(a, pa.data() + first, from_a) |
                validity_word(b, pb.data(), rows - from_a, static_cast<unsigned>(from_a));
      }
      bits[w] = word;
    }
  });
  // Up to the last word with a Null only, as set_null keeps it.
  std::size_t keep = bits.size();
  while (keep > 0 && bits[keep - 1] == ~std::uint64_t{0}) --keep;
  bits.resize(keep);
  Validity out;
  out.bits_ = std::move(bits);
  return out;
}

ColumnRef Column::take(std::span<const std::uint64_t> positions) const {
  switch (type_) {
    case ColumnType::cells: {
      if (base_) {  // the rows gathered typed, the ones aside found by their row
        ColumnRef base = base_->take(positions);
        HugeVector<std::uint64_t> rows;
        Cells aside;
        for (std::size_t i = 0; i < positions.size(); ++i) {
          const std::uint64_t p = positions[i];
          if (p == npos || !base_->is_null(p)) continue;
          if (const FrameValue* v = aside_at(p)) {
            rows.push_back(i);
            aside.push_back(*v);
          }
        }
        return of_mixed(std::move(base), std::move(rows), std::move(aside));
      }
      check_result_bytes(price_times(positions.size(), sizeof(FrameValue)));
      Cells out;
      out.reserve(positions.size());
      CellCopies copies;
      const FrameValue null;
      for (std::size_t i = 0; i < positions.size(); ++i) {
        if (i + 64 < positions.size() && positions[i + 64] != npos) __builtin_prefetch(&cells_[positions[i + 64]]);
        copies.append(out, positions[i] == npos ? null : cells_[positions[i]]);
      }
      copies.flush();
      return of_cells(std::move(out));
    }
    case ColumnType::integer:
      return of_ints(gather<std::int64_t>(ints_, positions, 0), Validity::gather(valid_, positions));
    case ColumnType::floating:
      return of_floats(gather<double>(floats_, positions, 0.0), Validity::gather(valid_, positions));
    case ColumnType::boolean:
      return of_bools(gather<std::uint8_t>(bools_, positions, 0), Validity::gather(valid_, positions));
    case ColumnType::text: {
      if (!entries_) return of_texts(dict_, gather<std::uint32_t>(codes_, positions, null_code));
      // A row's code is its position.
      HugeVector<std::uint32_t> codes(positions.size());
      parallel_for(positions.size(), gather_grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          const std::uint64_t p = positions[i];
          codes[i] = p == npos || !valid_[p] ? null_code : static_cast<std::uint32_t>(p);
        }
      });
      return of_texts(dict_, std::move(codes));
    }
  }
  return empty();
}

ColumnRef Column::take_then(std::span<const std::uint64_t> positions, const Column& other,
                            std::span<const std::uint64_t> other_positions) const {
  if (type_ == other.type_) {
    // One type: gathered straight into one storage, not gathered twice and copied.
    auto valid = [&] { return Validity::gather(valid_, positions, other.valid_, other_positions); };
    switch (type_) {
      case ColumnType::integer:
        return of_ints(gather<std::int64_t>(ints_, positions, 0, other.ints_, other_positions), valid());
      case ColumnType::floating:
        return of_floats(gather<double>(floats_, positions, 0.0, other.floats_, other_positions), valid());
      case ColumnType::boolean:
        return of_bools(gather<std::uint8_t>(bools_, positions, 0, other.bools_, other_positions), valid());
      case ColumnType::text:
        if (!entries_ && !other.entries_ && dict_ == other.dict_)
          return of_texts(dict_, gather<std::uint32_t>(codes_, positions, null_code, other.codes_, other_positions));
        break;
      case ColumnType::cells: break;
    }
  }
  const ColumnRef parts[] = {take(positions), other.take(other_positions)};
  const Column* joined[] = {parts[0].get(), parts[1].get()};
  return concat_columns(joined);
}

// ---- the builders ----

TextDictBuilder::TextDictBuilder(MemoryBudget* budget) : budget_(budget) {}

TextDictBuilder::TextDictBuilder(TextDictBuilder&& o) noexcept
    : budget_(o.budget_),
      allowance_(std::exchange(o.allowance_, 0)),
      keys_(o.keys_),
      dict_(std::move(o.dict_)),
      slots_(std::move(o.slots_)),
      size_(o.size_),
      recent_(std::move(o.recent_)),
      lookups_(o.lookups_),
      planned_(o.planned_),
      seen_(o.seen_),
      next_check_(o.next_check_) {}

TextDictBuilder::~TextDictBuilder() {
  if (budget_) budget_->credit(allowance_ + recent_.size() * sizeof(Recent) + slots_.size() * sizeof(std::uint64_t));
}

std::shared_ptr<const TextDict> TextDictBuilder::finish() {
  if (budget_) allowance_ += recent_.size() * sizeof(Recent) + slots_.size() * sizeof(std::uint64_t);
  recent_ = {};
  slots_ = {};
  return std::move(dict_);
}

void TextDictBuilder::charge(std::size_t bytes) {
  if (!budget_) return;
  if (bytes > allowance_) {
    // A block when the budget has one to spare; near its end, just what is needed.
    constexpr std::size_t block = std::size_t{1} << 20;
    const std::size_t need = bytes - allowance_;
    if (need < block && budget_->try_charge(block)) {
      allowance_ += block;
    } else {
      budget_->charge(need);
      allowance_ += need;
    }
  }
  allowance_ -= bytes;
}

// Room for `more` elements at the end of v, doubling, charged while both blocks are alive.
template <class V>
void TextDictBuilder::room(V& v, std::size_t more) {
  if (v.capacity() - v.size() >= more) return;
  const std::size_t next = std::max<std::size_t>({64, 2 * v.capacity(), v.size() + more});
  charge((next - v.capacity()) * sizeof(typename V::value_type));
  v.reserve(next);
}

std::uint32_t TextDictBuilder::code_looked_up(std::string_view t) {
  return lookup(t, [&] { return hash_of(t); });
}

void TextDictBuilder::make_recent(unsigned bits) {
  const std::size_t slots = std::size_t{1} << bits;
  charge(slots * sizeof(Recent));
  std::vector<Recent> old(slots);
  old.swap(recent_);
  if (budget_) allowance_ += old.size() * sizeof(Recent);
  // The texts the smaller table held move over, the older of a pair first: a table remade empty
  // as the dictionary grows would send each of them through the hash table once more.
  const char* const bytes = dict_->bytes.data();
  for (int way = 1; way >= 0; --way)
    for (std::size_t i = static_cast<std::size_t>(way); i < old.size(); i += 2) {
      const Recent& e = old[i];
      if (e.code == no_code) continue;
      Recent* s = &recent_[recent_pair({bytes + e.at, e.size})];
      s[1] = s[0];
      s[0] = e;
    }
}

unsigned TextDictBuilder::recent_fit() const noexcept {
  return std::clamp<unsigned>(static_cast<unsigned>(std::bit_width(4 * size_)), recent_min_bits, recent_bits);
}

void TextDictBuilder::expect(std::size_t lookups) {
  if (lookups < recent_full || !recent_.empty() || !dict_->distinct) return;
  make_recent(recent_fit());
}

bool TextDictBuilder::decide() noexcept {
  if (next_check_ == recent_after) {
    next_check_ = sample;
    return size_ + 1 == seen_;
  }
  next_check_ = ~std::size_t{0};
  return 4 * size_ > 3 * seen_;
}

void TextDictBuilder::to_arena() {
  if (budget_) allowance_ += slots_.size() * sizeof(std::uint64_t) + recent_.size() * sizeof(Recent);
  slots_ = {};
  recent_ = {};
  dict_->distinct = false;
}

template <class Hash>
std::uint32_t TextDictBuilder::lookup(std::string_view t, Hash hash) {
  if (!dict_->distinct) return append(t);
  ++lookups_;
  ++seen_;
  // Mostly new texts (every one of the first recent_after, or three in four of the first
  // sample): a table does not pay.
  if (seen_ >= next_check_ && decide()) {
    to_arena();
    const TextDict& d = *dict_;
    if (planned_ > d.size()) reserve(planned_ - d.size(), (d.bytes.size() / d.size() + 1) * (planned_ - d.size()));
    return append(t);
  }
  if (recent_due()) make_recent(recent_fit());
  if (recent_.empty() || t.size() > ~std::uint32_t{0}) return find_or_add(t, hash);
  Recent* s = &recent_[recent_pair(t)];
  if (const std::uint32_t seen = recent_code(s, t); seen != no_code) return seen;
  const std::uint32_t code = find_or_add(t, hash);
  if (!dict_->distinct) return code;  // the tables went with the last lookup
  s[1] = s[0];
  s[0] = {dict_->offsets[code], static_cast<std::uint32_t>(t.size()), code};
  return code;
}

std::uint64_t TextDictBuilder::hash_of(std::string_view t) const noexcept {
  return SipHasher13::hash(keys_.k0, keys_.k1, t.data(), t.size());
}

TextDictBuilder::Probe TextDictBuilder::probe(std::string_view t, std::uint64_t hash) const noexcept {
  constexpr std::uint64_t low = 0xffffffff;
  const std::uint64_t tag = hash & ~low, mask = slots_.size() - 1;
  std::uint64_t i = (hash >> 32) & mask;
  for (; slots_[i] != 0; i = (i + 1) & mask) {
    if ((slots_[i] & ~low) != tag) continue;
    const std::uint32_t c = static_cast<std::uint32_t>(slots_[i] & low) - 1;
    if (dict_->text(c) == t) return {tag, i, c};
  }
  return {tag, i, no_code};
}

std::uint32_t TextDictBuilder::find(std::string_view t) const noexcept {
  std::uint64_t hash;
  return find(t, hash);
}

std::uint32_t TextDictBuilder::find(std::string_view t, std::uint64_t& hash) const noexcept {
  hash = 0;  // unused: code appends once the dictionary is no longer distinct
  if (slots_.empty() || !dict_->distinct) return no_code;
  if (!recent_.empty() && t.size() <= ~std::uint32_t{0})
    if (const std::uint32_t seen = recent_code(&recent_[recent_pair(t)], t); seen != no_code) return seen;
  hash = hash_of(t);
  return probe(t, hash).code;
}

std::uint32_t TextDictBuilder::code(std::string_view t, std::uint64_t hash) {
  return lookup(t, [hash] { return hash; });
}

void TextDictBuilder::expect_texts(std::size_t texts) {
  if (!dict_->distinct) return;
  // Half full at most, as find_or_add keeps it.
  const std::size_t next = std::bit_ceil(std::max<std::size_t>(64, 2 * std::min(texts, max_distinct)));
  if (next > slots_.size()) grow(next);
}

template <class Hash>
std::uint32_t TextDictBuilder::find_or_add(std::string_view t, Hash hash) {
  // At max_distinct texts the table is half full: known texts are still found in it.
  if (2 * (size_ + 1) > slots_.size() && size_ < max_distinct) grow(slots_.empty() ? 64 : 2 * slots_.size());
  const Probe p = probe(t, hash());
  if (p.code != no_code) return p.code;
  if (size_ >= max_distinct) {
    to_arena();
    return append(t);
  }
  const std::uint32_t c = append(t);
  slots_[p.slot] = p.tag | (std::uint64_t{c} + 1);
  ++size_;
  return c;
}

std::uint32_t TextDictBuilder::append(std::string_view t) {
  TextDict& d = *dict_;
  if (d.size() >= Column::null_code - 1) throw std::bad_alloc();  // codes are 32 bits
  if (d.offsets.size() == d.offsets.capacity()) room(d.offsets, 1);
  if (d.bytes.capacity() - d.bytes.size() < t.size()) room(d.bytes, t.size());
  append_raw(d.bytes, t.data(), t.size());
  d.offsets.push_back(d.bytes.size());
  return static_cast<std::uint32_t>(d.size() - 1);
}

void TextDictBuilder::reserve(std::size_t texts, std::size_t bytes) {
  auto exact = [&](auto& v, std::size_t more) {
    if (v.capacity() - v.size() >= more) return;
    charge((v.size() + more - v.capacity()) * sizeof(v[0]));
    v.reserve(v.size() + more);
  };
  exact(dict_->offsets, texts);
  exact(dict_->bytes, bytes);
}

std::uint32_t TextDictBuilder::append_all(const TextDict& d) {
  if (dict_->distinct) to_arena();
  TextDict& to = *dict_;
  const std::size_t base = to.size();
  if (base + d.size() >= Column::null_code) throw std::bad_alloc();  // codes are 32 bits
  room(to.offsets, d.size());
  room(to.bytes, d.bytes.size());
  const std::uint64_t shift = to.bytes.size();
  append_raw(to.bytes, d.bytes.data(), d.bytes.size());
  for (std::size_t i = 1; i < d.offsets.size(); ++i) to.offsets.push_back(d.offsets[i] + shift);
  return static_cast<std::uint32_t>(base);
}

void TextDictBuilder::grow(std::size_t next) {
  charge(next * sizeof(std::uint64_t));  // both tables are alive while it moves
  std::vector<std::uint64_t> fresh(next);
  const std::uint64_t mask = next - 1;
  for (std::uint64_t s : slots_) {
    if (s == 0) continue;
    std::uint64_t i = (s >> 32) & mask;
    while (fresh[i] != 0) i = (i + 1) & mask;
    fresh[i] = s;
  }
  if (budget_) allowance_ += slots_.size() * sizeof(std::uint64_t);
  slots_.swap(fresh);
}

void ColumnBuilder::charge(std::size_t bytes) {
  if (budget_) budget_->charge(bytes);
}

// Appends with room made first, charged to the budget while both blocks are alive.
template <class V, class T>
void ColumnBuilder::push_back(V& v, T&& x) {
  if (v.size() == v.capacity()) {
    const std::size_t next = std::max<std::size_t>(16, 2 * v.capacity());
    charge((next - v.capacity()) * sizeof(typename V::value_type));
    v.reserve(next);
  }
  v.push_back(std::forward<T>(x));
}

void ColumnBuilder::take_room(std::uint64_t bytes) {
  if (budget_) budget_->charge(bytes);
  else check_result_bytes(bytes);
}

void ColumnBuilder::reserve(std::size_t rows) {
  if (!decided_) {  // made, and paid for, once the first value shows the type
    reserved_ = rows;
    return;
  }
  auto room = [&](auto& v) {
    if (rows <= v.capacity()) return;
    take_room(price_times(rows - v.capacity(), sizeof(v[0])));
    v.reserve(rows);
  };
  switch (type_) {
    case ColumnType::integer: room(ints_); break;
    case ColumnType::floating: room(floats_); break;
    case ColumnType::boolean: room(bools_); break;
    case ColumnType::text:
      if (!rows_) room(codes_);
      break;
    case ColumnType::cells: room(cells_); break;
  }
}

void ColumnBuilder::settle_new(ColumnType type) {
  if (decided_) return;  // a value of another kind goes aside (put_aside)
  const std::size_t room = std::max(reserved_, leading_nulls_);
  auto fill = [&](auto& v, auto missing) {
    take_room(price_times(room, sizeof(missing)));
    v.reserve(room);
    v.assign(leading_nulls_, missing);
  };
  switch (type) {
    case ColumnType::integer: fill(ints_, std::int64_t{0}); break;
    case ColumnType::floating: fill(floats_, 0.0); break;
    case ColumnType::boolean: fill(bools_, std::uint8_t{0}); break;
    case ColumnType::text:
      if (!arena_) fill(codes_, Column::null_code);  // in an arena the rows are its entries
      break;
    case ColumnType::cells: fill(cells_, FrameValue()); break;
  }
  if (type != ColumnType::text || arena_)
    for (std::size_t i = 0; i < leading_nulls_; ++i) valid_.set_null(i);
  // Decided only now: a budget that ran out above leaves the builder as it was.
  decided_ = true;
  type_ = type;
  rows_ = arena_ && type == ColumnType::text;
  if (budget_) budget_->credit(null_room_ * sizeof(FrameValue));  // charged again above as typed
  null_room_ = 0;
}

ColumnBuilder::Aside ColumnBuilder::typed_row(std::size_t i) const {
  const std::uint32_t none = Column::null_code;
  switch (type_) {
    case ColumnType::integer: return {i, none, valid_[i] ? FrameValue::integer(ints_[i]) : FrameValue()};
    case ColumnType::floating: return {i, none, valid_[i] ? FrameValue::floating(floats_[i]) : FrameValue()};
    case ColumnType::boolean: return {i, none, valid_[i] ? FrameValue::boolean(bools_[i] != 0) : FrameValue()};
    case ColumnType::text: return {i, rows_ ? (valid_[i] ? static_cast<std::uint32_t>(i) : none) : codes_[i], {}};
    case ColumnType::cells: break;
  }
  return {i, none, {}};
}

template <class F>
void ColumnBuilder::each_row(F f) {
  std::size_t k = 0;
  for (std::size_t i = 0; i < size_; ++i)
    f(k < aside_.size() && aside_[k].row == i ? std::move(aside_[k++]) : typed_row(i));
}

void ColumnBuilder::put_aside(FrameValue cell, std::uint32_t code) {
  if (type_ == ColumnType::cells) {
    push_back(cells_, code != Column::null_code ? texts_->dict().cell(code) : std::move(cell));
    ++size_;
    return;
  }
  push_back(aside_, Aside{size_, code, std::move(cell)});
  ++aside_kinds_[static_cast<std::size_t>(aside_.back().kind())];
  push_null();
  const std::size_t room = std::max(aside_min, size_ / 8);
  if (aside_.size() <= room) return;
  std::size_t most = 0;
  for (std::size_t k = 1; k < 5; ++k)
    if (aside_kinds_[k] > aside_kinds_[most]) most = k;
  const std::size_t others = size_ - nulls_ + aside_.size() - aside_kinds_[most];
  static constexpr ColumnType of_kind[5] = {ColumnType::cells, ColumnType::boolean, ColumnType::integer,
                                            ColumnType::floating, ColumnType::text};
  if (rebased_ || others > aside_wait) return to_cells();
  // Otherwise, while the typed values are too many to go aside, the rows may yet outgrow them
  // (a column whose first hundred values were the odd ones).
  if (others <= room) rebase(of_kind[most]);
}

// The values of kind `to` become the typed storage, the typed values so far go aside.
void ColumnBuilder::rebase(ColumnType to) {
  const std::size_t room = std::max(size_, reserved_);
  HugeVector<std::int64_t> ints;
  HugeVector<double> floats;
  HugeVector<std::uint8_t> bools;
  HugeVector<std::uint32_t> codes;
  Validity valid;
  std::vector<Aside> aside;
  auto make = [&](auto& v) {
    charge(room * sizeof(v[0]));
    v.reserve(room);
  };
  switch (to) {
    case ColumnType::integer: make(ints); break;
    case ColumnType::floating: make(floats); break;
    case ColumnType::boolean: make(bools); break;
    case ColumnType::text: make(codes); break;
    case ColumnType::cells: break;
  }
  std::size_t values = 0;
  each_row([&](Aside&& a) {
    const ValueKind kind = a.kind();
    const bool mine = kind != ValueKind::null && kind == (to == ColumnType::text      ? ValueKind::text
                                                          : to == ColumnType::integer ? ValueKind::integer
                                                          : to == ColumnType::boolean ? ValueKind::boolean
                                                                                      : ValueKind::floating);
    if (kind != ValueKind::null && !mine) push_back(aside, std::move(a));
    values += mine;
    if (to == ColumnType::text) return codes.push_back(mine ? a.code : Column::null_code);
    if (!mine) valid.set_null(a.row);
    switch (to) {
      case ColumnType::integer: ints.push_back(mine ? a.cell.as_int() : 0); break;
      case ColumnType::floating: floats.push_back(mine ? a.cell.as_float() : 0.0); break;
      case ColumnType::boolean: bools.push_back(mine && a.cell.as_bool()); break;
      default: break;
    }
  });
  ints_ = std::move(ints);
  floats_ = std::move(floats);
  bools_ = std::move(bools);
  codes_ = std::move(codes);
  valid_ = std::move(valid);
  aside_ = std::move(aside);
  std::fill(std::begin(aside_kinds_), std::end(aside_kinds_), 0);
  for (const Aside& a : aside_) ++aside_kinds_[static_cast<std::size_t>(a.kind())];
  nulls_ = size_ - values;
  type_ = to;
  rows_ = false;
  rebased_ = true;
}

void ColumnBuilder::to_cells() {
  charge(std::max(size_, reserved_) * sizeof(FrameValue));
  Cells cells;
  cells.reserve(std::max(size_, reserved_));
  each_row([&](Aside&& a) { cells.push_back(cell_of(a)); });
  ints_ = {};
  floats_ = {};
  bools_ = {};
  codes_ = {};
  valid_ = {};
  aside_ = {};
  cells_ = std::move(cells);
  type_ = ColumnType::cells;
  rows_ = false;
}

void ColumnBuilder::push_null() {
  ++nulls_;
  if (!decided_) {
    // Nulls before any value become cells if no value comes (finish): charged as such as they
    // grow, so that a file of missing fields cannot pass the budget without allocating.
    if (leading_nulls_ == null_room_) {
      const std::size_t next = std::max<std::size_t>(16, 2 * null_room_);
      charge((next - null_room_) * sizeof(FrameValue));
      null_room_ = next;
    }
    ++leading_nulls_;
    ++size_;
    return;
  }
  switch (type_) {
    case ColumnType::integer: push_back(ints_, 0); break;
    case ColumnType::floating: push_back(floats_, 0.0); break;
    case ColumnType::boolean: push_back(bools_, std::uint8_t{0}); break;
    case ColumnType::text:
      // In an arena every row keeps an entry, so the rows may stay its entries (finish).
      if (!texts_->dict().distinct) texts_->code({});
      if (rows_) valid_.set_null(size_);
      else push_back(codes_, Column::null_code);
      break;
    case ColumnType::cells: push_back(cells_, FrameValue()); break;
  }
  if (type_ != ColumnType::text && type_ != ColumnType::cells) valid_.set_null(size_);
  ++size_;
}

void ColumnBuilder::push_int_slow(std::int64_t v) {
  settle(ColumnType::integer);
  if (type_ != ColumnType::integer) return put_aside(FrameValue::integer(v));
  push_back(ints_, v);
  ++size_;
}

void ColumnBuilder::push_float_slow(double v) {
  settle(ColumnType::floating);
  if (type_ != ColumnType::floating) return put_aside(FrameValue::floating(v));
  push_back(floats_, v);
  ++size_;
}

void ColumnBuilder::push_bool_slow(bool v) {
  settle(ColumnType::boolean);
  if (type_ != ColumnType::boolean) return put_aside(FrameValue::boolean(v));
  push_back(bools_, std::uint8_t{v});
  ++size_;
}

std::uint32_t ColumnBuilder::push_text_slow(std::string_view t) {
  settle(ColumnType::text);
  if (!texts_) {
    texts_ = std::make_unique<TextDictBuilder>(budget_);
    texts_->plan(reserved_);
    if (arena_ && type_ == ColumnType::text) {  // not for a few texts aside
      texts_->to_arena();
      texts_->reserve(std::max(reserved_, leading_nulls_), arena_bytes_);
      for (std::size_t i = 0; i < leading_nulls_; ++i) texts_->code({});  // an entry a row
    }
  }
  const std::uint32_t code = texts_->code(t);
  if (rows_) ++size_;  // the row is the arena's entry `code`
  else append_code(code);
  return code;
}

void ColumnBuilder::push_code(std::uint32_t code) {
  texts_->repeat();
  if (rows_) codes_made();  // a row repeating an entry: the rows are no longer the entries
  append_code(code);
}

// The codes of the rows so far, which were the arena's entries (Nulls in valid_).
void ColumnBuilder::codes_made() {
  charge(std::max(size_, reserved_) * sizeof(std::uint32_t));
  codes_.reserve(std::max(size_, reserved_));
  for (std::size_t i = 0; i < size_; ++i) codes_.push_back(valid_[i] ? static_cast<std::uint32_t>(i) : Column::null_code);
  valid_ = {};
  rows_ = false;
}

void ColumnBuilder::append_code(std::uint32_t code) {
  if (type_ != ColumnType::text) return put_aside({}, code);
  push_back(codes_, code);
  ++size_;
}

void ColumnBuilder::push(const FrameValue& v) {
  switch (v.kind()) {
    case ValueKind::null: return push_null();
    case ValueKind::integer: return push_int(v.as_int());
    case ValueKind::floating: return push_float(v.as_float());
    case ValueKind::boolean: return push_bool(v.as_bool());
    case ValueKind::text:
      if (type_ == ColumnType::cells && decided_) {  // a mixed column shares the cell's text
        push_back(cells_, v);
        ++size_;
        return;
      }
      push_text(v.as_text());
      return;
  }
}

ColumnRef ColumnBuilder::finish() {
  if (!decided_) {  // only Nulls: cells, charged to a budget as they came
    if (!budget_) check_result_bytes(price_times(size_, sizeof(FrameValue)));
    return Column::of_cells(Cells(size_));
  }
  if (!aside_.empty()) {
    charge(aside_.size() * (sizeof(std::uint64_t) + sizeof(FrameValue)));
    HugeVector<std::uint64_t> rows;
    Cells cells;
    rows.reserve(aside_.size());
    cells.reserve(aside_.size());
    for (const Aside& a : aside_) {
      rows.push_back(a.row);
      cells.push_back(cell_of(a));
    }
    aside_ = {};
    return Column::of_mixed(finish_typed(), std::move(rows), std::move(cells));
  }
  return finish_typed();
}

ColumnRef ColumnBuilder::finish_typed() {
  switch (type_) {
    case ColumnType::integer: return Column::of_ints(std::move(ints_), std::move(valid_));
    case ColumnType::floating: return Column::of_floats(std::move(floats_), std::move(valid_));
    case ColumnType::boolean: return Column::of_bools(std::move(bools_), std::move(valid_));
    case ColumnType::text: return finish_texts();
    case ColumnType::cells: break;
  }
  return Column::of_cells(std::move(cells_));
}

// A dictionary that is an arena holding an entry a row, in row order, keeps no codes.
ColumnRef ColumnBuilder::finish_texts() {
  std::shared_ptr<const TextDict> dict = texts_->finish();
  if (rows_) return Column::of_text_rows(std::move(dict), std::move(valid_));
  bool rows = !dict->distinct && dict->size() == size_;
  for (std::size_t i = 0; rows && i < size_; ++i) rows = codes_[i] == i || codes_[i] == Column::null_code;
  if (!rows) return Column::of_texts(std::move(dict), std::move(codes_));
  Validity valid;
  for (std::size_t i = 0; i < size_; ++i)
    if (codes_[i] == Column::null_code) valid.set_null(i);
  codes_ = {};
  return Column::of_text_rows(std::move(dict), std::move(valid));
}

// ---- concatenation ----

namespace {

template <class T>
void append_span(HugeVector<T>& out, std::span<const T> part) {
  append_raw(out, part.data(), part.size());
}

void append_validity(Validity& out, const Validity& part, std::size_t at, std::size_t rows) {
  if (part.all()) return;
  for (std::size_t i = 0; i < rows; ++i)
    if (!part[i]) out.set_null(at + i);
}

// A part of only Nulls (what a builder makes when no value came) fits any type.
bool nulls_only(const Column& p) {
  if (p.type() != ColumnType::cells) return p.size() == 0;
  if (const Column* base = p.typed_part().get()) {
    if (!p.aside_rows().empty()) return false;
    for (std::size_t i = 0; i < base->size(); ++i)
      if (!base->is_null(i)) return false;
    return true;
  }
  return std::all_of(p.cells().begin(), p.cells().end(), [](const FrameValue& v) { return v.is_null(); });
}

// The type the parts share, parts of only Nulls aside: cells where they differ, none when every
// part is only Nulls.
std::optional<ColumnType> common_type(std::span<const Column* const> parts) {
  std::optional<ColumnType> type;
  for (const Column* p : parts) {
    if (nulls_only(*p)) continue;
    if (!type) type = p->type();
    else if (p->type() != *type) return ColumnType::cells;
  }
  return type;
}

ColumnRef concat(std::span<const Column* const> parts, std::vector<ColumnRef>* owned);

// Parts of which some are mixed and the others typed, all of one typed kind (or only Null): one
// mixed column, its typed column joined from theirs, its rows aside moved past the parts before.
// Null for any other mix.
ColumnRef concat_mixed(std::span<const Column* const> parts, std::vector<ColumnRef>* owned) {
  std::optional<ColumnType> type;
  bool mixed = false;
  for (const Column* p : parts) {
    if (nulls_only(*p)) continue;
    const Column& typed = p->typed_part() ? *p->typed_part() : *p;
    if (typed.type() == ColumnType::cells || (type && *type != typed.type())) return nullptr;
    type = typed.type();
    mixed = mixed || p->typed_part();
  }
  if (!mixed) return nullptr;
  std::vector<ColumnRef> bases;
  bases.reserve(parts.size());
  HugeVector<std::uint64_t> rows;
  Cells aside;
  std::uint64_t at = 0;
  for (const Column* p : parts) {
    if (!p->typed_part()) {
      bases.emplace_back();  // the part itself
    } else if (nulls_only(*p)) {  // its typed column may be of another kind
      bases.push_back(Column::of_cells(Cells(p->size())));
    } else {
      bases.push_back(p->typed_part());
      for (const std::uint64_t r : p->aside_rows()) rows.push_back(at + r);
      for (const FrameValue& v : p->aside_cells()) aside.push_back(v);
    }
    at += p->size();
  }
  std::vector<const Column*> raw;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (!bases[k]) bases[k] = owned ? std::move((*owned)[k]) : ColumnRef();
    raw.push_back(bases[k] ? bases[k].get() : parts[k]);
  }
  // Nothing but bases holds the parts' typed columns now, when they were the parts' own.
  if (owned) owned->clear();
  ColumnRef base = concat(raw, owned ? &bases : nullptr);
  return Column::of_mixed(std::move(base), std::move(rows), std::move(aside));
}

}  // namespace

namespace {
// A column of numbers (8 bytes a row) or Bools (1) over `rows` rows, with its validity bitmap.
std::uint64_t typed_words_bytes(ColumnType type, std::uint64_t rows) noexcept {
  return price_sum(type == ColumnType::boolean ? rows : price_times(rows, 8), validity_bytes(rows));
}
}  // namespace

std::uint64_t taken_bytes(const Column& c, std::uint64_t rows) noexcept {
  switch (c.type()) {
    case ColumnType::integer:
    case ColumnType::floating:
    case ColumnType::boolean: return typed_words_bytes(c.type(), rows);
    case ColumnType::text: return price_times(rows, sizeof(std::uint32_t));
    case ColumnType::cells: break;
  }
  const Column* base = c.typed_part().get();
  if (!base) return price_times(rows, sizeof(FrameValue));
  // Each cell aside costs its row number and the cell.
  const auto aside = static_cast<unsigned __int128>(rows) * c.aside_rows().size() / std::max<std::size_t>(c.size(), 1);
  const std::uint64_t aside_rows = aside > ~std::uint64_t{0} ? ~std::uint64_t{0} : static_cast<std::uint64_t>(aside);
  return price_sum(taken_bytes(*base, rows), price_times(aside_rows, sizeof(std::uint64_t) + sizeof(FrameValue)));
}

std::uint64_t concat_bytes(std::span<const Column* const> parts) noexcept {
  std::uint64_t total = 0;
  for (const Column* p : parts) total += p->size();
  // Of other types: cells, or mixed (its typed column and the cells aside, no more).
  switch (const ColumnType type = common_type(parts).value_or(ColumnType::cells)) {
    case ColumnType::integer:
    case ColumnType::floating:
    case ColumnType::boolean: return typed_words_bytes(type, total);
    case ColumnType::cells: return price_times(total, sizeof(FrameValue));
    case ColumnType::text: break;
  }
  // Texts: codes under the one dictionary the parts share; where they differ, their texts and
  // offsets copied as well (and a merged dictionary's table); parts whose rows are their entries
  // joined as they are, bytes, offsets and bitmap.
  const TextDict* shared = nullptr;
  bool one_dict = true;
  std::uint64_t full = 0, entry_rows = 0, texts = 0, bytes = 0;
  for (const Column* p : parts) {
    if (p->type() != ColumnType::text || p->size() == 0) continue;
    const TextDict* d = p->dict().get();
    if (!shared) shared = d;
    one_dict = one_dict && d == shared;
    ++full;
    if (p->rows_are_entries()) entry_rows += p->size();  // their codes are made to be joined
    texts += d->size();
    bytes += d->bytes.size();
  }
  if (full <= 1 && entry_rows == total) return 0;  // the one part's column is the result
  if (entry_rows == total) return price_sum(bytes, price_sum(price_times(total, 8), validity_bytes(total)));
  const std::uint64_t codes = price_times(price_sum(total, entry_rows), sizeof(std::uint32_t));
  return one_dict ? codes : price_sum(codes, price_sum(bytes, price_times(texts, 16)));
}

namespace {

// concat_columns; with `owned` (the parts' own references), each part of typed storage is let go
// of once copied.
ColumnRef concat(std::span<const Column* const> parts, std::vector<ColumnRef>* owned) {
  auto release = [&](std::size_t k) {
    if (owned) (*owned)[k].reset();
  };
  if (parts.empty()) return Column::empty();
  std::uint64_t total = 0;
  for (const Column* p : parts) total += p->size();
  check_result_bytes(concat_bytes(parts));
  const std::optional<ColumnType> common = common_type(parts);
  const ColumnType type = common ? *common : total == 0 ? parts.front()->type() : ColumnType::cells;
  if (type == ColumnType::cells) {
    if (ColumnRef mixed = concat_mixed(parts, owned)) return mixed;
    Cells out;
    out.reserve(total);
    CellCopies copies;
    for (const Column* p : parts) append_cells(out, copies, *p);
    copies.flush();
    return Column::of_cells(std::move(out));
  }
  std::size_t at = 0;
  Validity valid;
  auto typed = [&](auto member, auto build) {
    using T = typename std::decay_t<decltype((parts.front()->*member)())>::element_type;
    HugeVector<std::remove_const_t<T>> out;
    out.reserve(total);
    for (std::size_t k = 0; k < parts.size(); ++k) {
      const Column* p = parts[k];
      if (p->type() == type) {
        append_span(out, (p->*member)());
        append_validity(valid, p->validity(), at, p->size());
      } else {
        out.resize(out.size() + p->size());
        for (std::size_t i = 0; i < p->size(); ++i) valid.set_null(at + i);
      }
      at += p->size();
      release(k);
    }
    return build(std::move(out), std::move(valid));
  };
  switch (type) {
    case ColumnType::integer: return typed(&Column::ints, Column::of_ints);
    case ColumnType::floating: return typed(&Column::floats, Column::of_floats);
    case ColumnType::boolean: return typed(&Column::bools, Column::of_bools);
    case ColumnType::text: break;
    case ColumnType::cells: break;
  }
  // Parts whose rows are their entries (a file's pieces of mostly distinct texts): arenas and
  // validities joined, still no codes.
  if (std::all_of(parts.begin(), parts.end(), [](const Column* p) {
        return p->size() == 0 || (p->type() == ColumnType::text && p->rows_are_entries());
      })) {
    std::size_t bytes = 0, full = 0;
    const Column* one = nullptr;
    for (const Column* p : parts)
      if (p->size() != 0) bytes += p->dict()->bytes.size(), ++full, one = p;
    if (full == 1) return Column::of_text_rows(one->dict(), one->validity());
    TextDictBuilder merged;
    merged.to_arena();
    merged.reserve(total, bytes);
    for (std::size_t k = 0; k < parts.size(); ++k) {
      const Column* p = parts[k];
      if (p->size() == 0) continue;
      merged.append_all(*p->dict());
      append_validity(valid, p->validity(), at, p->size());
      at += p->size();
      release(k);
    }
    return Column::of_text_rows(merged.finish(), std::move(valid));
  }
  // Texts: under the one dictionary they share, or re-coded into a merged one.
  HugeVector<std::uint32_t> codes;
  codes.reserve(total);
  const std::shared_ptr<const TextDict>* shared = nullptr;
  for (const Column* p : parts)
    if (p->type() == ColumnType::text && p->size() != 0) {
      if (!shared) shared = &p->dict();
      else if (p->dict() != *shared) {
        shared = nullptr;
        break;
      }
    }
  auto null_codes = [&](const Column* p) { codes.insert(codes.end(), p->size(), Column::null_code); };
  if (shared || total == 0) {
    for (const Column* p : parts)
      if (p->type() == ColumnType::text) append_span(codes, p->codes());
      else null_codes(p);
    return Column::of_texts(shared ? *shared : std::make_shared<const TextDict>(), std::move(codes));
  }
  // Dictionaries of few texts each are merged into one distinct dictionary (each text of a part's
  // dictionary looked up once, its codes then mapped). Once one is not distinct (mostly distinct
  // texts), the arenas are joined: whole, codes moved past the ones before, or, for dictionaries
  // much larger than their rows (rows gathered from longer columns), the rows' texts.
  std::size_t entries = 0, bytes = 0;
  bool all_distinct = true;
  for (const Column* p : parts)
    if (p->type() == ColumnType::text && p->size() != 0) {
      entries += p->dict()->size();
      bytes += p->dict()->bytes.size();
      all_distinct = all_distinct && p->dict()->distinct;
    }
  if (!all_distinct && entries <= 2 * total) {
    if (entries >= Column::null_code) throw std::bad_alloc();  // codes are 32 bits
    const std::shared_ptr<TextDict> arena = TextDict::arena(bytes, entries);
    codes.resize(total);
    std::size_t row = 0, byte = 0, entry = 0;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      const Column* p = parts[k];
      if (p->type() != ColumnType::text) {
        std::fill_n(codes.data() + row, p->size(), Column::null_code);
      } else if (p->size() != 0) {
        place_texts(*p, *arena, byte, entry, codes.data() + row);
        byte += p->dict()->bytes.size();
        entry += p->dict()->size();
      }
      row += p->size();
      release(k);
    }
    return Column::of_texts(arena, std::move(codes));
  }
  TextDictBuilder merged;
  if (all_distinct) merged.keep_table();  // each part's texts are distinct: the first part's are all new
  else merged.to_arena();
  std::vector<std::uint32_t> recode;
  for (const Column* p : parts) {
    if (p->size() == 0) continue;
    if (p->type() != ColumnType::text) {
      null_codes(p);
      continue;
    }
    const TextDict& dict = *p->dict();
    if (all_distinct) {
      recode.resize(dict.size());
      for (std::uint32_t i = 0; i < dict.size(); ++i) recode[i] = merged.code(dict.text(i));
    }
    for (std::uint32_t c : p->codes())
      codes.push_back(c == Column::null_code ? c : all_distinct ? recode[c] : merged.code(dict.text(c)));
  }
  return Column::of_texts(merged.finish(), std::move(codes));
}

}  // namespace

void place_entries(const TextDict& dict, TextDict& arena, std::size_t byte, std::size_t entry) {
  std::memcpy(arena.bytes.data() + byte, dict.bytes.data(), dict.bytes.size());
  std::uint64_t* to = arena.offsets.data() + entry + 1;
  for (std::size_t i = 0; i < dict.size(); ++i) to[i] = dict.offsets[i + 1] + byte;
}

void place_texts(const Column& part, TextDict& arena, std::size_t byte, std::size_t entry, std::uint32_t* codes) {
  place_entries(*part.dict(), arena, byte, entry);
  const auto base = static_cast<std::uint32_t>(entry);
  for (const std::uint32_t c : part.codes()) *codes++ = c == Column::null_code ? c : base + c;
}

ColumnRef concat_columns(std::span<const Column* const> parts) { return concat(parts, nullptr); }

ColumnRef concat_owned_columns(std::vector<ColumnRef>&& parts) {
  std::vector<const Column*> raw;
  raw.reserve(parts.size());
  for (const ColumnRef& p : parts) raw.push_back(p.get());
  return concat(raw, &parts);
}

}  // namespace vorka::frame
