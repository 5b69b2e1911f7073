// frame/csv_join.cpp: a CSV column's parts joined into one column, and the merge of their
// distinct dictionaries.
#include "frame/csv_join.hpp"

#include "frame/table.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vorka::frame::csv_detail {

namespace {

// A part's Null rows set in `to`, from row `at` on.
void add_nulls(Validity& to, const Column& part, std::size_t at) {
  // A set bit marks a present row, so the complement's set bits are the Nulls, taken lowest first.
  // The test against the part's size drops bits that belong to no row: with 70 rows, bits 6 to 63
  // of the second word.
  const std::span<const std::uint64_t> words = part.validity().words();
  for (std::size_t w = 0; w < words.size(); ++w)
    for (std::uint64_t nulls = ~words[w]; nulls; nulls &= nulls - 1)
      if (const std::size_t r = 64 * w + static_cast<std::size_t>(std::countr_zero(nulls)); r < part.size())
        to.set_null(at + r);
}

}  // namespace

// Makes room for the codes of parts not opened before, and returns the first part that find should
// run on. With four parts opened and two of them added by a seed, opening six returns 2, so parts
// 2 and 3 are looked up as well. While the merged dictionary is empty there is nothing to look up,
// and the returned index is past the last part.
std::size_t DictionaryMerge::open(std::span<const ColumnRef> parts) {
  const std::size_t first = recode.size();
  for (std::size_t k = first; k < parts.size(); ++k) recode.emplace_back(parts[k]->dict()->size(), TextDictBuilder::no_code);
  missed.resize(recode.size());
  found.resize(recode.size());
  // Parts opened after a seed and not added yet were never found: they are found now.
  return merged.dict().size() == 0 ? parts.size() : std::min(first, added);
}

// Looks up a part's texts without adding any. Codes found here are not revisited by add, so a
// text's code in the merged dictionary must never change.
void DictionaryMerge::find(const Column& part, std::size_t k) {
  const TextDict& d = *part.dict();
  std::vector<std::uint32_t>& to = recode[k];
  std::vector<Missed>& miss = missed[k];
  for (std::uint32_t i = 0; i < d.size(); ++i) {
    std::uint64_t h;
    to[i] = merged.find(d.text(i), h);
    // The hash is kept with the text's index so that add need not compute it again.
    if (to[i] == TextDictBuilder::no_code) miss.push_back({i, h});
  }
  found[k] = true;
}

// Adds the next part whatever its size, then more while their dictionary sizes sum to at most
// `texts`. Sizes 400, 500 and 300 with a limit of 1000 add two parts (900; the third would make
// 1200). At least one opened part must still be waiting.
void DictionaryMerge::seed(std::span<const ColumnRef> parts, std::size_t texts) {
  std::size_t end = added + 1, sum = parts[added]->dict()->size();
  for (; end < recode.size() && (sum += parts[end]->dict()->size()) <= texts; ++end) {}
  add(parts, end);
}

void DictionaryMerge::add(std::span<const ColumnRef> parts, std::size_t end) {
  constexpr std::uint32_t ahead = 8;  // see build_run (frame/csv_build.cpp)
  // The merged dictionary ends with at least its texts and the most any part adds: its table is
  // made that large at once rather than doubled on the way.
  std::size_t most = 0;
  for (std::size_t k = added; k < end; ++k)
    most = std::max(most, found[k] ? missed[k].size() : recode[k].size());
  merged.expect_texts(merged.dict().size() + most);
  // Parts are taken in order, so new codes follow part order whichever parts were looked up first.
  for (std::size_t k = added; k < end; ++k) {
    const TextDict& d = *parts[k]->dict();
    std::vector<std::uint32_t>& to = recode[k];
    if (!found[k]) {
      for (std::uint32_t i = 0; i < d.size(); ++i) {
        if (i + ahead < d.size()) merged.prefetch(d.text(i + ahead));
        to[i] = merged.code(d.text(i));
      }
      continue;
    }
    const std::vector<Missed>& miss = missed[k];
    for (std::size_t m = 0; m < miss.size(); ++m) {
      if (m + ahead < miss.size()) merged.prefetch(d.text(miss[m + ahead].text));
      // An earlier part may have added this text since find missed it; both parts then get the
      // same code.
      to[miss[m].text] = merged.code(d.text(miss[m].text), miss[m].hash);
    }
    // The swap gives the memory back, which clear() would not.
    std::vector<Missed>{}.swap(missed[k]);
  }
  added = end;
}

// Calls f on the one vector that type_ selects, and does nothing for text or cells. A generic f
// must compile for all three vectors.
template <class F>
void NumberStorage::with(F f) {
  switch (type_) {
    case ColumnType::integer: return f(ints_);
    case ColumnType::floating: return f(floats_);
    case ColumnType::boolean: return f(bools_);
    default: return;
  }
}

// Replaces the storage with room for n values, carrying over the first `keep`. The type is set
// first because with() goes by it, so a nonzero `keep` needs the type already held. Values past
// `keep` are unwritten until put fills them.
void NumberStorage::make(ColumnType type, std::size_t n, std::size_t keep) {
  type_ = type;
  with([&](auto& v) {
    auto made = unwritten_huge<typename std::decay_t<decltype(v)>::value_type>(n);
    if (keep) std::memcpy(made.data(), v.data(), keep * sizeof(v[0]));
    v = std::move(made);
  });
}

// The part must have the storage's type and fit from `at` on, as neither is checked. Parts with
// separate row ranges write separate memory.
void NumberStorage::put(const Column& part, std::size_t at) {
  with([&](auto& v) {
    using T = typename std::decay_t<decltype(v)>::value_type;
    std::span<const T> values;
    if constexpr (std::is_same_v<T, std::int64_t>) values = part.ints();
    else if constexpr (std::is_same_v<T, double>) values = part.floats();
    else values = part.bools();
    std::memcpy(v.data() + at, values.data(), values.size_bytes());
  });
}

ColumnRef NumberStorage::finish(std::size_t n, Validity valid) {
  with([&](auto& v) {
    const std::size_t room = v.size();
    v.resize(n);
    // Spare room up to an eighth of the rows is kept rather than copied away: for 800 rows, room
    // for 900 stays and room for 901 is asked to shrink.
    if (room > n + n / 8) v.shrink_to_fit();
  });
  switch (type_) {
    case ColumnType::integer: return Column::of_ints(std::move(ints_), std::move(valid));
    case ColumnType::floating: return Column::of_floats(std::move(floats_), std::move(valid));
    case ColumnType::boolean: return Column::of_bools(std::move(bools_), std::move(valid));
    default: return nullptr;
  }
}

// The first part sets the type while no rows are held, so `parts` must not be empty then.
bool GrowingColumn::takes(std::span<const ColumnRef> parts) const {
  const ColumnType type = rows_ ? storage_.type() : parts.front()->type();
  for (const ColumnRef& p : parts) {
    const ColumnType t = p->type();
    if (t != ColumnType::integer && t != ColumnType::floating && t != ColumnType::boolean) return false;
    if (t != type) return false;
  }
  return true;
}

// Each call charges its own rows, even when they fit the room already made. It does not advance
// rows_, which nulls does, so a second call before that counts from the same row.
void GrowingColumn::reserve(ColumnType type, std::size_t more, std::size_t expect, MemoryBudget& budget) {
  budget.charge(more * (type == ColumnType::boolean ? 1 : 8));
  if (rows_ + more <= room_) return;
  // Growing by at least half keeps repeated copying down: 900 rows in room for 1000, with 200 more
  // and nothing larger expected, give room for 1500.
  room_ = std::max({rows_ + more, expect, room_ + room_ / 2});
  storage_.make(type, room_, rows_);
}

void GrowingColumn::nulls(const Column& part, std::size_t at) {
  add_nulls(valid_, part, at);
  // The maximum lets parts be noted in any order.
  rows_ = std::max(rows_, at + part.size());
}

ColumnJoin::ColumnJoin(std::vector<ColumnRef>&& parts, std::unique_ptr<DictionaryMerge> merge)
    : parts_(std::move(parts)), merge_(std::move(merge)) {
  if (parts_.size() <= 1) return;
  // Must come before the types are compared, as it replaces mixed parts by their typed ones.
  unwrap_mixed();
  const ColumnType type = parts_.front()->type();
  bool distinct = true;
  std::size_t rows = 0, texts = 0;
  for (const ColumnRef& p : parts_) {
    if (p->type() != type) return;
    if (type != ColumnType::text) continue;
    entries_ = entries_ || p->rows_are_entries();
    distinct = distinct && !p->rows_are_entries() && p->dict()->distinct;
    rows += p->size();
    texts += p->dict()->size();
  }
  // Text is joined in one of three ways: one entry a row if any part is so stored, merged
  // dictionaries if every part's is distinct, else whole arenas.
  if (type == ColumnType::text && !entries_ && !distinct) {
    // Arenas joined whole, codes moved past the texts before (place_texts, as concat_owned_columns
    // joins them); dictionaries much larger than their rows, or texts past 32-bit codes, go
    // through concat_owned_columns.
    if (texts > 2 * rows || texts >= Column::null_code) return;
    arenas_ = true;
  }
  if (type != ColumnType::cells) type_ = type;
}

// Runs once before any copy_part: it fixes where each part starts and makes the storage they fill.
void ColumnJoin::prepare() {
  // The result is complete here and at_ stays empty, so copy_part must not be called.
  if (type_ == ColumnType::cells) {
    result_ = parts_.size() == 1 ? std::move(parts_[0]) : concat_owned_columns(std::move(parts_));
    return;
  }
  std::size_t rows = 0, bytes = 0, texts = 0;
  at_.reserve(parts_.size());
  for (const ColumnRef& p : parts_) {
    at_.push_back({rows, bytes, texts});
    // A repeated text counts once for each row: codes 0, 0, 1 over "ab" and "c" take 5 bytes, just
    // what copy_part will write.
    if (entries_ && !p->rows_are_entries()) {  // its rows' texts, one entry each
      const TextDict& d = *p->dict();
      const std::span<const std::uint32_t> codes = p->codes();
      for (std::size_t r = 0; r < codes.size(); ++r)
        if (codes[r] == Column::null_code) valid_.set_null(rows + r);
        else bytes += d.offsets[codes[r] + 1] - d.offsets[codes[r]];
    } else {
      // Nulls are set here rather than in copy_part because neighbouring parts can share a word of
      // bits: after a part of 70 rows, the next starts inside the second word.
      add_nulls(valid_, *p, rows);
      if (entries_ || arenas_) bytes += p->dict()->bytes.size();
      if (arenas_) texts += p->dict()->size();
    }
    rows += p->size();
  }
  // What is made here: the numbers, or the codes, or an arena of the texts with its offsets.
  std::uint64_t price = 0;
  switch (type_) {
    case ColumnType::integer:
    case ColumnType::floating: price = price_times(rows, 8); break;
    case ColumnType::boolean: price = rows; break;
    case ColumnType::text:
      price = price_times(rows, sizeof(std::uint32_t));
      if (entries_ || arenas_) {
        // For 10 rows, 3 texts and 20 bytes, whole arenas cost 40 for codes, 20 for bytes and 24
        // for offsets, 84 in all; one entry a row costs 20 and 80, with no codes.
        const std::uint64_t arena = price_sum(bytes, price_times(arenas_ ? texts : rows, sizeof(std::uint64_t)));
        price = arenas_ ? price_sum(price, arena) : arena;
      }
      break;
    case ColumnType::cells: break;
  }
  check_result_bytes(price);
  rows_ = rows;
  switch (type_) {
    // Every row is written by its part's copy_part, side by side.
    case ColumnType::integer:
    case ColumnType::floating:
    case ColumnType::boolean: numbers_.make(type_, rows); break;
    case ColumnType::text:
      if (!entries_ && !arenas_) return merge_dictionaries(rows);
      texts_ = TextDict::arena(bytes, arenas_ ? texts : rows);
      if (arenas_) codes_ = unwritten_huge<std::uint32_t>(rows);
      break;
    case ColumnType::cells: break;
  }
}

// Fills only part k's own range, then lets the part go, so it runs once for each part.
void ColumnJoin::copy_part(std::size_t k) {
  const Column& p = *parts_[k];
  const auto [row, byte, text] = at_[k];
  switch (type_) {
    case ColumnType::integer:
    case ColumnType::floating:
    case ColumnType::boolean: numbers_.put(p, row); break;
    case ColumnType::text: {
      if (arenas_) {
        place_texts(p, *texts_, byte, text, codes_.data() + row);
        break;
      }
      if (!entries_) {
        const std::vector<std::uint32_t>& to = merge_->recode[k];
        std::uint32_t* out = codes_.data() + row;
        const std::span<const std::uint32_t> codes = p.codes();
        // The Null code is no index into the recode table and passes through unchanged.
        for (std::size_t r = 0; r < codes.size(); ++r) out[r] = codes[r] == Column::null_code ? codes[r] : to[codes[r]];
        std::vector<std::uint32_t>{}.swap(merge_->recode[k]);
        break;
      }
      if (p.rows_are_entries()) {
        place_entries(*p.dict(), *texts_, byte, row);
        break;
      }
      const TextDict& d = *p.dict();
      // The offset at `row` is the end of the part before, so this part writes from the next one
      // on. From byte 10, the rows "ab", Null, "c" write 12, 12, 13: a Null is an empty entry.
      std::uint64_t* to = texts_->offsets.data() + row + 1;
      std::uint64_t end = byte;
      for (const std::uint32_t c : p.codes()) {
        if (c != Column::null_code) {
          const std::string_view t = d.text(c);
          std::memcpy(texts_->bytes.data() + end, t.data(), t.size());
          end += t.size();
        }
        *to++ = end;
      }
      break;
    }
    case ColumnType::cells: break;
  }
  parts_[k].reset();
}

void ColumnJoin::unwrap_mixed() {
  auto typed = [](const ColumnRef& p) -> const Column& { return p->typed_part() ? *p->typed_part() : *p; };
  const ColumnType type = typed(parts_.front()).type();
  bool mixed = false;
  for (const ColumnRef& p : parts_) {
    // One part of another type leaves all parts as they were, since nothing is changed before this
    // loop ends.
    if (type == ColumnType::cells || typed(p).type() != type) return;
    mixed = mixed || p->typed_part();
  }
  if (!mixed) return;
  aside_ = std::make_unique<Aside>();
  std::uint64_t at = 0;
  for (ColumnRef& p : parts_) {
    const std::uint64_t rows = p->size();
    if (const ColumnRef base = p->typed_part()) {
      // Row numbers become those of the joined column: row 5 of a part that follows 100 rows is
      // 105.
      for (const std::uint64_t r : p->aside_rows()) aside_->rows.push_back(at + r);
      for (const FrameValue& v : p->aside_cells()) aside_->cells.push_back(v);
      p = base;
    }
    at += rows;
  }
}

ColumnRef ColumnJoin::finish() {
  // The cells set aside go back over the typed rows however those were joined, by
  // concat_owned_columns too.
  if (aside_) return Column::of_mixed(finish_typed(), std::move(aside_->rows), std::move(aside_->cells));
  return finish_typed();
}

// Moves the storage out, so it is called once, after every copy_part has ended.
ColumnRef ColumnJoin::finish_typed() {
  switch (type_) {
    case ColumnType::integer:
    case ColumnType::floating:
    case ColumnType::boolean: return numbers_.finish(rows_, std::move(valid_));
    case ColumnType::text:
      if (arenas_) return Column::of_texts(std::move(texts_), std::move(codes_));
      if (!entries_) return Column::of_texts(merge_->merged.finish(), std::move(codes_));
      return Column::of_text_rows(std::move(texts_), std::move(valid_));
    case ColumnType::cells: break;
  }
  return std::move(result_);
}

void ColumnJoin::merge_dictionaries(std::size_t rows) {
  // Every recode table must be complete before copy_part reads it.
  merge_->add(parts_);  // opened by open_merge
  codes_ = unwritten_huge<std::uint32_t>(rows);
}

}  // namespace vorka::frame::csv_detail
