// frame/csv_build.cpp: a piece's columns built from its plain lines in one pass, and the columns
// built after a window's split from its pieces' field tables.
#include "frame/csv_build.hpp"

#include <algorithm>
#include <thread>

namespace vorka::frame::csv_detail {

std::size_t held_bytes(const Column& c) {
  switch (c.type()) {
    case ColumnType::integer: return c.ints().size_bytes();
    case ColumnType::floating: return c.floats().size_bytes();
    case ColumnType::boolean: return c.bools().size_bytes();
    case ColumnType::text:
      return c.dict()->bytes.size() + c.dict()->offsets.size() * sizeof(std::uint64_t) +
             (c.rows_are_entries() ? 0 : c.size() * sizeof(std::uint32_t));
    case ColumnType::cells:
      if (const Column* typed = c.typed_part().get())
        return held_bytes(*typed) + c.aside_rows().size_bytes() + c.aside_cells().size_bytes();
      return c.size() * sizeof(FrameValue);
  }
  return 0;
}

WalkEnd PieceColumns::add_plain_lines(std::size_t pos, bool at_end, char delim) {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  std::uint64_t lines = 0;
  ByteIndex stops(s, n, '\n', '"', delim);
  Field spare;  // the fields past the header's columns
  while (pos < n) {
    copy_.clear();
    std::size_t col = 0, at = pos, end = pos;  // `end`: the delimiter or line feed after a field
    bool blank = true;  // every field so far unquoted and empty
    std::uint64_t feeds = 0;  // line feeds inside the record's quoted fields
    for (;;) {
      // Written in its place: a field made aside and copied in whole is read back in one load
      // from the two stores that made it, which stalls.
      Field& f = col < n_ ? line_[col] : spare;
      if (at < n && s[at] == '"') {
        if (!quoted_field(at, delim, f, end, feeds)) break;
        blank = false;
      } else {
        end = stops.find(at);
        if (end == n ? !at_end : s[end] == '"') break;
        std::size_t stop = end;
        if (end < n && s[end] == '\n' && end > pos && s[end - 1] == '\r') --stop;
        const std::string_view t = trimmed({s + at, stop - at});
        f = {static_cast<std::size_t>(t.data() - s), t.size(), false};
        blank &= t.empty();
        // A line of white space and delimiters that are white space too is blank.
        if (blank && (end == n || s[end] == '\n')) blank = trimmed({s + pos, stop - pos}).empty();
      }
      ++col;
      if (end == n || s[end] == '\n') {
        at = n + 1;  // the line is whole
        break;
      }
      at = end + 1;
    }
    if (at != n + 1 || col > n_) break;  // the splitter takes this line from its start
    interrupt_point(end - pos);
    lines += 1 + feeds;
    pos = end < n ? end + 1 : n;
    if (blank) continue;
    for (std::size_t i = 0; i < n_; ++i) {
      const Field f = i < col ? line_[i] : Field{};
      add(i, {(f.copied ? copy_.data() : s) + f.at, f.size}, !f.copied);
    }
    ++rows_;
  }
  return {pos, lines};
}

bool PieceColumns::quoted_field(std::size_t at, char delim, Field& f, std::size_t& end, std::uint64_t& feeds) {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  // A doubled quote's field is unescaped into copy_ as the search meets its quotes, so its bytes
  // are gone through once (a field that turns out not to close leaves its copy behind: the
  // splitter takes that line, and copy_ starts afresh with the next). Its line feeds (and a CR
  // before one) are its text, as the splitter keeps them.
  const std::size_t start = copy_.size();
  std::size_t q = at + 1, run = at + 1;  // run: the first body byte not yet copied
  bool doubled = false;
  auto copy = [&](std::size_t to) {
    copy_room(to - run);
    copy_.append(s + run, to - run);
  };
  for (;;) {
    q = find_either(s, q, n, '"', '\n');
    if (q >= n) return false;
    if (s[q] == '\n') {
      ++feeds;
      ++q;
      continue;
    }
    if (q + 1 < n && s[q + 1] == '"') {
      copy(q + 1);  // up to and with the quote, its double skipped
      run = q + 2;
      q += 2;
      doubled = true;
      continue;
    }
    break;
  }
  end = q + 1;
  if (end >= n) return false;
  if (s[end] == '\r' && end + 1 < n && s[end + 1] == '\n') ++end;
  if (s[end] != delim && s[end] != '\n') return false;
  // The White_Space inside the quotes is the field's own.
  if (!doubled) {
    f = {at + 1, q - at - 1, false};
    return true;
  }
  copy(q);
  f = {start, copy_.size() - start, true};
  return true;
}

void PieceColumns::copy_room(std::size_t more) {
  if (copy_.capacity() - copy_.size() < more)
    reserve_charged(budget_, copy_, std::max(copy_.size() + more, 2 * copy_.capacity()));
}

namespace {

// Deferred column j (its place in the field tables) built over pieces [first, last) in order:
// piece k's field table is table(k) (read only where it has rows), its rows rows(k).
template <class Table, class Rows>
ColumnRef build_run(std::size_t j, std::size_t first, std::size_t last, Table table, Rows rows, FieldMode mode,
                    MemoryBudget& budget) {
  std::size_t total = 0;
  for (std::size_t k = first; k < last; ++k) total += rows(k);
  ColumnBuilder column(&budget);  // charges the room it takes
  column.reserve(total);
  for (std::size_t k = first; k < last; ++k) {
    const std::size_t n = rows(k);
    if (n == 0) continue;
    const FieldRefs& fields = *table(k);
    interrupt_point(n);
    // The texts lie far apart in a window gone cold, and the dictionary's slots of thousands of
    // texts are spread over more than the cache: each text is fetched some rows ahead, then
    // the slots its lookup reads, so both come from memory while the rows between are built.
    constexpr std::size_t ahead = 16, slots_ahead = 8;
    auto each = [&](auto push) {
      for (std::size_t r = 0; r < n; ++r) {
        if (r + ahead < n) __builtin_prefetch(fields.at(r + ahead, j).data());
        if (r + slots_ahead < n) column.prefetch_text(fields.at(r + slots_ahead, j));
        push(fields.at(r, j));
      }
    };
    if (mode == FieldMode::infer) each([&](std::string_view f) { push_field(column, f); });
    else each([&](std::string_view f) { push_field_as(column, f, mode); });
  }
  return column.finish();
}

}  // namespace

void EarlyRuns::plan(std::size_t d, std::size_t r, std::size_t pieces, MemoryBudget& budget) {
  budget.charge(d * r * sizeof(ColumnRef));
  runs = r;
  built.resize(d * r);
  gates_ = std::make_unique<Gate[]>(r);
  run_of_.resize(pieces);
  for (std::size_t run = 0; run < r; ++run) {
    const auto [first, last] = DeferredColumns::run_pieces(run, r, pieces);
    gates_[run].left.store(last - first, std::memory_order_relaxed);
    for (std::size_t k = first; k < last; ++k) run_of_[k] = run;
  }
}

void EarlyRuns::build(std::size_t t, std::span<const Piece> pieces, FieldMode mode, MemoryBudget& budget) {
  const std::size_t run = t % runs;
  Gate& gate = gates_[run];
  while (gate.left.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  if (gate.failed.load(std::memory_order_relaxed)) return;
  const auto [first, last] = DeferredColumns::run_pieces(run, runs, pieces.size());
  built[t] = build_run(
      t / runs, first, last, [&](std::size_t k) { return pieces[k].refs.get(); },
      [&](std::size_t k) { return pieces[k].rows; }, mode, budget);
}

void DeferredColumns::build(std::size_t t, MemoryBudget& budget) {
  const auto [first, last] = run_pieces(t % runs, runs, rows.size());
  built[t] = build_run(
      t / runs, first, last, [&](std::size_t k) { return refs[k].get(); }, [&](std::size_t k) { return rows[k]; },
      modes.empty() ? FieldMode::infer : modes[columns[t / runs]], budget);
}

}  // namespace vorka::frame::csv_detail
