// frame/csv.cpp: CSV cell text and the file writer; the reader's driver (CsvReader: windows cut
// into pieces read side by side, checked in order, columns kept per piece and joined at the end,
// number columns of small pieces stored whole as the windows come) and its input (InputWindow: a
// mapped file or a buffer).
#include "frame/csv.hpp"

#include "core/interrupt.hpp"
#include "core/huge_pages.hpp"
#include "core/mapped_file.hpp"
#include "core/memory_headroom.hpp"
#include "core/parallel_for.hpp"
#include "core/text/number_text.hpp"
#include "core/text/unicode.hpp"
#include "frame/csv_build.hpp"
#include "frame/csv_classify.hpp"
#include "frame/csv_join.hpp"
#include "frame/csv_split.hpp"
#include "frame/file_io.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace vorka::frame {

FrameError too_many_fields(std::uint64_t line, std::size_t columns, std::size_t fields) {
  return FrameError::io_error(
      vorka::fill("expected {} field{} in line {}, saw {}", columns, columns == 1 ? "" : "s", line, fields));
}

namespace {

using namespace csv_detail;

// A carriage return ends a line as a line feed does, so a text holding one is quoted too; so is
// the empty text and one with White_Space at an end, which the reading trims from unquoted fields,
// and in a workbook the text "null", whose bare field is the workbook's Null.
bool needs_quotes(std::string_view text, std::string_view delim, CellFormat format) {
  if (trimmed(text).size() != text.size() || text.empty()) return true;
  if (format == CellFormat::workbook && text == "null") return true;
  const char d = delim.size() == 1 ? delim[0] : '"';  // a longer delimiter is looked for after
  if (text.size() < 32) {
    for (const char c : text)
      if (c == '"' || c == '\n' || c == '\r' || c == d) return true;
  } else if (find_any(text.data(), 0, text.size(), '"', '\n', '\r') < text.size() ||
             std::memchr(text.data(), d, text.size())) {
    return true;
  }
  return delim.size() != 1 && text.find(delim) != std::string_view::npos;
}

// The quoted form of a text (its quotes doubled) written from p on; returns its end. Room for
// 2 * size + 2 bytes.
char* put_quoted(std::string_view text, char* p) {
  *p++ = '"';
  for (std::size_t i = 0;;) {
    const void* q = std::memchr(text.data() + i, '"', text.size() - i);
    const std::size_t to = q ? static_cast<std::size_t>(static_cast<const char*>(q) - text.data()) + 1 : text.size();
    std::memcpy(p, text.data() + i, to - i);
    p += to - i;
    if (!q) break;
    *p++ = '"';
    i = to;
  }
  *p++ = '"';
  return p;
}

// Whether text holds a carriage return that no line feed follows: a line end of its own (older
// spreadsheet exports end every line so). One at the very end counts only `at_end` of the input.
// A window is searched in runs side by side on the kernel threads: one thread's search cost a
// twelfth of a read.
constexpr std::size_t cr_search_run = std::size_t{1} << 20;
bool has_lone_cr(std::string_view text, bool at_end) {
  const char* const end = text.data() + text.size();
  std::atomic<bool> found{false};
  parallel_for((text.size() + cr_search_run - 1) / cr_search_run, 1, [&](std::size_t b, std::size_t e) {
    const char* p = text.data() + b * cr_search_run;
    const char* const stop = text.data() + std::min(text.size(), e * cr_search_run);
    for (; !found.load(std::memory_order_relaxed) && (p = static_cast<const char*>(std::memchr(p, '\r', stop - p))); ++p)
      if (p + 1 == end ? at_end : p[1] != '\n') found.store(true, std::memory_order_relaxed);
  });
  return found.load();
}

// The text with each lone carriage return that ends a line made a line feed, so the reading,
// which cuts lines at line feeds, sees the same records. A CR before a LF stays (the reading drops
// it), and so does a CR inside a quoted field that goes on over lines (RecordSplitter's rule: a
// quote opened at a field's start, White_Space aside, or here ASCII spaces and tabs): it is the
// field's text.
std::string lone_cr_as_line_feed(std::string_view text, char32_t delimiter) {
  const std::string delim = utf8_of(delimiter);
  std::string out(text);
  const std::size_t n = out.size();
  bool in_quotes = false, at_start = false, quoted = false, blank = true;
  auto new_line = [&] {
    in_quotes = at_start = quoted = false;
    blank = true;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const char ch = out[i];
    const bool lone_cr = ch == '\r' && (i + 1 == n || out[i + 1] != '\n');
    if (in_quotes) {
      if (ch == '"') {
        if (i + 1 < n && out[i + 1] == '"') ++i;
        else in_quotes = false;
      } else if (!at_start && (ch == '\n' || lone_cr)) {
        out[i] = '\n';  // a quote opened mid-field ends with its line
        new_line();
      }
      continue;
    }
    if (ch == '"') {
      in_quotes = true;
      at_start = !quoted && blank;
      quoted = true;
      blank = false;
    } else if (ch == delim[0] && out.compare(i, delim.size(), delim) == 0) {
      quoted = false;
      blank = true;
      i += delim.size() - 1;
    } else if (ch == '\n' || lone_cr) {
      out[i] = '\n';
      new_line();
    } else if (ch != ' ' && ch != '\t' && ch != '\r') {
      blank = false;
    }
  }
  return out;
}

void append_text_cell(std::string_view text, std::string_view delim, std::string& out,
                      CellFormat format = CellFormat::csv) {
  if (!needs_quotes(text, delim, format)) {
    out += text;
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + 2 * text.size() + 2);
  out.resize(static_cast<std::size_t>(put_quoted(text, out.data() + at) - out.data()));
}

// Large writes: the chunking of the output is not observable, only its bytes.
constexpr std::size_t write_block = 1 << 20;
constexpr std::size_t read_block = 1 << 20;
// The file is parsed a window at a time: large enough to keep every kernel thread busy, small
// next to the frame it builds (the window, its pieces' columns until they are joined, and the
// field tables of columns of few texts, 8 bytes a field, are the reader's extra).
constexpr std::size_t window_bytes = std::size_t{16} << 20;
// The first window is small: the pieces after it are read knowing which columns hold few
// distinct texts (built after the split, a run of pieces at a time) and which mostly distinct
// ones (straight into an arena). Its own pieces build every column as they split, each text
// column's dictionary from nothing, at several times the cost a row of the windows after it:
// it is cut finer, a piece a thread of at least first_piece_bytes.
constexpr std::size_t first_window_bytes = std::size_t{512} << 10;
constexpr std::size_t first_piece_bytes = std::size_t{64} << 10;
// A piece's dictionary of at most this many texts, each repeated at least piece_repeats times
// in the piece, is cheap to make and to merge: such a column is built during the split. With
// fewer repeats (a wide file's pieces hold a thousand rows or so) each piece would hash most of
// its texts into a table of its own, to be found again by the merge: built after the split, a
// run of pieces at a time, it takes half the time on eight threads.
constexpr std::size_t few_texts = 1024;
constexpr std::size_t piece_repeats = 16;
// A window whose pieces hold fewer rows than this on average has its number columns stored
// whole as they come (CsvReader::grow).
constexpr std::size_t small_part_rows = 4096;
// Fewer fields than this in a window are built into columns on the calling thread.
constexpr std::size_t small_window_fields = std::size_t{1} << 12;
// A piece's rows are guessed from the lines in its first bytes.
constexpr std::size_t line_sample_bytes = std::size_t{64} << 10;
// A piece is worth handing to another thread from about this size on.
constexpr std::size_t piece_bytes = std::size_t{256} << 10;
// The fuzz target's piece size (set_csv_piece_bytes_for_testing), 0 when unset: the window and
// read sizes become that many pieces.
std::size_t test_piece_bytes = 0;
std::size_t test_sized(std::size_t usual, std::size_t pieces) { return test_piece_bytes ? pieces * test_piece_bytes : usual; }

FrameError bad_utf8() { return FrameError::io_error("stream did not contain valid UTF-8"); }

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// Whether a dictionary that met `texts` distinct texts in its first `rows` rows (fewer than a
// builder's sample) would find more than three in four of the sample's rows new, and so turn to
// an arena, were the rows drawn uniformly from some fixed number of texts: the windows after put
// such a column straight into arenas instead of hashing a sample of rows a run first. Fewer
// rows than this tell too little.
constexpr std::size_t guess_min_rows = 256;
bool would_turn_to_arena(std::size_t texts, std::size_t rows) {
  constexpr auto sample = static_cast<double>(TextDictBuilder::sample);
  if (texts == 0 || rows < guess_min_rows || rows >= TextDictBuilder::sample) return false;
  if (texts >= rows) return true;
  // The number of texts v whose uniform draws give `texts` distinct in `rows`: v (1 - e^(-rows/v))
  // grows with v.
  const auto n = static_cast<double>(rows), d = static_cast<double>(texts);
  auto distinct = [](double v, double draws) { return -v * std::expm1(-draws / v); };
  double lo = d, hi = 2 * d;
  while (distinct(hi, n) < d && hi < 1e18) hi *= 2;
  for (int i = 0; i < 60; ++i) {
    const double mid = (lo + hi) / 2;
    (distinct(mid, n) < d ? lo : hi) = mid;
  }
  return 4 * distinct(hi, sample) > 3 * sample;
}

constexpr unsigned kind_bit(ValueKind k) { return 1u << static_cast<unsigned>(k); }
// A Str that spells an integer (push_field keeps an integer past 64 bits as its text).
constexpr unsigned wide_int_kind = 1u << 7;
constexpr unsigned int_kind = kind_bit(ValueKind::integer), float_kind = kind_bit(ValueKind::floating);
constexpr unsigned word_kinds = kind_bit(ValueKind::text) | kind_bit(ValueKind::boolean);

ValueKind kind_of(ColumnType t) {
  switch (t) {
    case ColumnType::integer: return ValueKind::integer;
    case ColumnType::floating: return ValueKind::floating;
    case ColumnType::boolean: return ValueKind::boolean;
    case ColumnType::text: return ValueKind::text;
    case ColumnType::cells: break;
  }
  return ValueKind::null;
}

unsigned cell_kind(const FrameValue& v) {
  return v.kind() == ValueKind::text && integer_text(v.as_text()) ? wide_int_kind : kind_bit(v.kind());
}

// The kinds of a column's values, a bit each (Null left out; a text spelling an integer is
// wide_int_kind, read in infer mode only past 64 bits).
unsigned value_kinds(const Column& c) {
  if (c.type() == ColumnType::text) {
    // Its entries are its rows' texts (an empty one a Null's): one that is no integer makes it
    // texts, which is the first one in all but a column of integers past 64 bits.
    const TextDict& dict = *c.dict();
    unsigned kinds = 0;
    for (std::uint32_t e = 0; e < dict.size(); ++e) {
      const std::string_view t = dict.text(e);
      if (t.empty()) continue;
      if (!integer_text(t)) return kind_bit(ValueKind::text);
      kinds = wide_int_kind;
    }
    return kinds;
  }
  if (c.is_typed()) {
    for (std::size_t r = 0; r < c.size(); ++r)
      if (!c.is_null(r)) return kind_bit(kind_of(c.type()));
    return 0;
  }
  unsigned kinds = 0;
  if (const Column* typed = c.typed_part().get()) {
    kinds = value_kinds(*typed);
    for (const FrameValue& v : c.aside_cells()) kinds |= cell_kind(v);
  } else {
    for (const FrameValue& v : c.cells()) kinds |= cell_kind(v);
  }
  return kinds & ~kind_bit(ValueKind::null);
}

// The kind a column of values of these kinds takes as a whole: one kind is that kind; numbers
// with a Float among them (integers past 64 bits included) are Floats; anything else is texts.
bool float_kinds(unsigned kinds) {
  return (kinds & float_kind) != 0 && (kinds & ~(int_kind | float_kind | wide_int_kind)) == 0;
}
// Whether a column of values of these kinds is read again as texts: several kinds that are not
// Floats as a whole.
bool needs_texts(unsigned kinds) { return (kinds & (kinds - 1)) != 0 && !float_kinds(kinds); }
// Whether a mode takes each field by its value (its kinds still noted), not as a text.
bool by_value(FieldMode m) { return m != FieldMode::text && m != FieldMode::skip; }

// Whether it is texts whatever values come after: a text or a Bool beside another kind (Ints
// beside integers past 64 bits may still meet a Float).
bool texts_only(unsigned kinds) { return (kinds & word_kinds) != 0 && (kinds & (kinds - 1)) != 0; }

class CsvReader {
 public:
  // A second read of the input's first `bytes` (`rows` rows) taking the fields of each column as
  // `modes` says; it gives the columns of that read (see finish).
  using Reread = std::function<std::vector<ColumnRef>(std::uint64_t bytes, std::uint64_t rows,
                                                      std::span<const FieldMode> modes)>;

  // `modes`: how each column takes its fields (empty: each by its own text).
  CsvReader(char32_t delimiter, bool header, std::span<const FieldMode> modes = {})
      : delimiter_(delimiter), header_(header), modes_(modes.begin(), modes.end()) {}

  // Reads the records of text (whole lines, the input's end when at_end) and returns where the
  // unfinished record begins: the caller hands those bytes in again with the text that follows.
  // `text_stays`: the bytes before that stay where they are, unchanged, until the next take has
  // returned, so the columns left out of this split may be built while the next window is split
  // (holds_text() then says so). `aside`, if any, runs as a task of the split (the input letting
  // go of pages read before).
  std::size_t take(std::string_view text, bool at_end, bool text_stays = false,
                   const std::function<void()>& aside = {}) {
    const std::size_t taken = take_window(text, at_end, text_stays, aside);
    consumed_ += taken;
    // A column whose values so far make it a text column is read as texts from here on; the
    // rows before are read again at the end (finish), its fields as texts.
    // A column of Ints so far reads signed digits at once, one of Floats its numbers straight as
    // Floats (the same column as a whole), one of Bools looks for true and false first. One of
    // texts alone (none spelling an integer) is a text column whatever comes: its fields are
    // read as texts from here on, as its rows so far were (no second read for it).
    if (choosing_)
      for (std::size_t i = 0; i < modes_.size(); ++i) {
        if (!by_value(modes_[i])) continue;
        if (at_end ? needs_texts(kinds_[i]) : texts_only(kinds_[i])) {
          modes_[i] = FieldMode::text;
          turned_[i] = true;
          reread_rows_ = rows_read_;
          reread_bytes_ = consumed_;
        } else {
          modes_[i] = kinds_[i] == int_kind                        ? FieldMode::integer
                      : float_kinds(kinds_[i])                      ? FieldMode::floating
                      : kinds_[i] == kind_bit(ValueKind::boolean) ? FieldMode::boolean
                      : kinds_[i] == kind_bit(ValueKind::text)    ? FieldMode::text
                                                                  : FieldMode::infer;
        }
      }
    return taken;
  }

 private:
  std::size_t take_window(std::string_view text, bool at_end, bool text_stays, const std::function<void()>& aside) {
    std::size_t pos = 0;
    if (names_.empty()) {
      // Spreadsheet programs start their files with a byte order mark: not part of the first name.
      const std::size_t mark = at_start_ && text.starts_with(byte_order_mark) ? byte_order_mark.size() : 0;
      pos = mark + fix_columns(text.substr(mark), at_end);
      at_start_ = at_start_ && pos == 0;
      if (names_.empty()) return pos;
    }
    const bool first_window = window_bytes_ == 0;  // its pieces are cut a thread each
    std::vector<Piece> pieces = cut(text, pos);
    // The rows a piece holds, as the last window's rows went.
    const double piece_rows = pieces.empty() || window_bytes_ == 0 ? 0.0
        : static_cast<double>(text.size() - pos) / static_cast<double>(pieces.size()) * static_cast<double>(window_rows_) /
              static_cast<double>(window_bytes_);
    // Each column goes the way the last window's parts show (a window without rows changes
    // nothing): texts mostly distinct (most rows in arenas, or under dictionaries that would give
    // up their tables at their sample) straight to an arena, with room for the bytes a row they
    // held; texts few but not very few (a dictionary each piece would fill
    // on its own, or repeat in a piece's rows too little, to be merged again) built after the
    // split, a run of pieces at a time (the table's 32-bit places reach a window below 2 GiB);
    // anything else during the split.
    deferred_.clear();
    slot_.assign(names_.size(), npos);
    for (std::size_t i = 0; i < names_.size(); ++i) {
      const std::span<const ColumnRef> last = std::span<const ColumnRef>(parts_[i]).subspan(window_from_[i]);
      window_from_[i] = parts_[i].size();
      if (last.empty()) continue;  // as the window before
      std::size_t arena_rows = 0, arena_bytes = 0, coded_rows = 0, largest = 0;
      bool texts = true;
      for (const ColumnRef& part : last) {
        const Column* c = part->typed_part() ? part->typed_part().get() : part.get();  // a mixed part's texts
        if (c->type() != ColumnType::text) {
          texts = false;
          continue;
        }
        const TextDict& d = *c->dict();
        if (!d.distinct) {
          arena_rows += c->size(), arena_bytes += d.bytes.size();
        } else if (would_turn_to_arena(d.size(), c->size())) {
          arena_rows += c->size(), arena_bytes += d.bytes.size() * c->size() / d.size();
        } else {
          coded_rows += c->size(), largest = std::max(largest, d.size());
        }
      }
      arena_row_bytes_[i] = arena_rows && arena_rows >= coded_rows ? arena_bytes / arena_rows + 1 : 0;
      later_[i] = texts && arena_rows == 0 &&
                  (largest > few_texts || static_cast<double>(piece_repeats * largest) > piece_rows);
    }
    for (std::size_t i = 0; i < names_.size() && text.size() < FieldRefs::copied; ++i)
      if (later_[i]) {
        slot_[i] = deferred_.size();
        deferred_.push_back(i);
      }
    // The last window's columns left out of its split are built as tasks among these pieces, and
    // so are the merges of the dictionaries of parts kept since the last window.
    DeferredColumns before = std::move(waiting_);
    waiting_ = {};
    // A merge whose dictionary holds texts already finds each part not yet added as a task of
    // its own, then adds the rest after the split; one starting empty takes its first parts as a
    // task (all of them there, on one thread, held the window up), the others found later. A
    // seed takes parts of about as many texts as a piece has rows: a text added costs a few rows
    // split, and a thread takes four pieces.
    const std::size_t seed_texts = static_cast<std::size_t>(piece_rows);
    std::vector<std::size_t> merging;  // the merges with parts found, added after the split
    std::vector<std::pair<std::size_t, std::size_t>> merge_tasks;  // (column, part to find, or npos: seed)
    for (const std::size_t i : merges_due()) {
      const std::size_t first = merges_[i]->open(parts_[i]);
      if (first == parts_[i].size()) {
        merge_tasks.emplace_back(i, npos);
        continue;
      }
      merging.push_back(i);
      for (std::size_t k = first; k < parts_[i].size(); ++k) merge_tasks.emplace_back(i, k);
    }
    // A window whose deferred columns are built in this take (the last one, or one whose text
    // does not stay) builds them as tasks after its pieces, each run once its own pieces are
    // read, rather than after the whole split. They are kept only if every piece began at a
    // record start (otherwise they are built again below, from the pieces read again).
    EarlyRuns early;
    if ((at_end || !text_stays) && !deferred_.empty() && !pieces.empty())
      early.plan(deferred_.size(), deferred_runs(pieces.size()), pieces.size(), budget_);
    const std::size_t asides = aside ? 1 : 0;
    const std::size_t built_before = asides + before.built.size(), ahead = built_before + merge_tasks.size();
    const std::size_t split_end = ahead + pieces.size();
    auto task = [&](std::size_t t) {
      if (t < asides) return aside();
      if (t < built_before) return before.build(t - asides, budget_);
      if (t < ahead) {
        const auto [i, k] = merge_tasks[t - built_before];
        if (k == npos) merges_[i]->seed(parts_[i], seed_texts);
        else merges_[i]->find(*parts_[i][k], k);
        return;
      }
      if (t >= split_end) return early.build(t - split_end, pieces, mode(deferred_[(t - split_end) / early.runs]), budget_);
      const std::size_t k = t - ahead;
      EarlyRuns::Read read(early, k);
      if (read_piece_noting_faults(pieces[k], text, at_end && k + 1 == pieces.size())) read.done();
    };
    // What a task throws is rethrown after the loop, which goes on meanwhile: a chunk cut short
    // would leave pieces unread that an early run waits on.
    std::mutex error_m;
    std::exception_ptr error;
    parallel_for(split_end + early.built.size(), 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t t = b; t < e; ++t) {
        try {
          task(t);
        } catch (abi::__forced_unwind&) {
          throw;
        } catch (...) {
          std::lock_guard lock(error_m);
          if (!error) error = std::current_exception();
        }
      }
    });
    if (error) std::rethrow_exception(error);
    for (const std::size_t i : merging) merges_[i]->add(parts_[i]);
    read_again_side_by_side(pieces, text, at_end, early);
    // In order: a piece that began inside the previous one's unfinished record is read again
    // from that record's start; the first fault of a rightly started piece is the error.
    std::size_t expect = pos;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      Piece& p = pieces[k];
      if (p.begin != expect) {
        drop(early);
        clear(p);
        p.begin = expect;
        p.fault = Piece::Fault::none;
        if (!valid_utf8(text.substr(p.begin, p.end - p.begin))) throw first_fault(p, text);
        read_piece(p, text, at_end && k + 1 == pieces.size());
        if (p.tail == p.begin && k + 1 < pieces.size()) {
          // One record spans the whole piece: the rest of the text is read from its start in
          // one go, so a long record is walked once, not once for every piece it covers.
          for (std::size_t j = k + 1; j < pieces.size(); ++j) clear(pieces[j]);
          pieces.resize(k + 1);
          clear(p);
          p.end = text.size();
          if (!valid_utf8(text.substr(p.begin, p.end - p.begin))) throw first_fault(p, text);
          read_piece(p, text, at_end);
        }
      }
      if (p.fault == Piece::Fault::bad_utf8) throw first_fault(p, text);
      if (p.fault == Piece::Fault::no_memory) throw std::bad_alloc();
      if (p.fault == Piece::Fault::too_many_fields)
        throw too_many_fields(lines_ + p.fault_line, names_.size(), p.fault_fields);
      expect = p.tail;
      lines_ += p.lines;
    }
    if (at_end && expect < text.size()) {
      // Only a quote left open keeps a record unfinished at the end: name its line.
      RecordSplitter s(delimiter_);
      walk_records(s, text.substr(expect), true, false, lines_, [](const RecordSplitter&) { return true; });
      s.check_closed();
    }
    keep_deferred(before);
    const bool built_early =
        !early.built.empty() && std::ranges::none_of(early.built, [](const ColumnRef& c) { return !c; });
    if (built_early) {
      for (Piece& p : pieces) p.refs.reset();
      keep_built(deferred_, early.runs, early.built);
    } else {
      drop(early);
    }
    DeferredColumns now = built_early ? DeferredColumns{} : defer(pieces);
    if (at_end || !text_stays) {
      // A window of few fields is built on the calling thread: waking threads would cost more.
      std::size_t fields = 0;
      for (const std::size_t rows : now.rows) fields += rows * now.columns.size();
      parallel_for(now.built.size(), fields < small_window_fields ? now.built.size() : 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t t = b; t < e; ++t) now.build(t, budget_);
      });
      keep_deferred(now);
    } else {
      waiting_ = std::move(now);
    }
    window_rows_ = 0;
    window_bytes_ = expect - pos;
    for (Piece& p : pieces) {
      window_rows_ += p.rows;
      keep(p.rows, p.columns);
    }
    rows_taken_ += window_rows_;
    bytes_taken_ += expect;
    grow(!first_window && window_rows_ < small_part_rows * pieces.size());
    return expect;
  }


 public:
  // The input's size, where known: number columns are then stored whole as the windows come.
  void expect_bytes(std::uint64_t bytes) { input_bytes_ = bytes; }

  // Whether columns of the last window are still to be built from its text.
  bool holds_text() const { return !waiting_.built.empty(); }

  // Lines of the input before the unfinished record.
  std::uint64_t lines() const { return lines_; }

  // Each column's pieces joined: the columns' storage made side by side, then every part
  // copied to its place side by side. A column that turned to texts has its rows before that
  // read again by `reread`, as texts. The columns a read skips are empty.
  std::vector<ColumnRef> finish_columns(const Reread& reread = {}) {
    const std::size_t n = names_.size();
    for (std::size_t i = 0; i < n; ++i)
      if (growing_[i] && growing_[i]->rows()) parts_[i].insert(parts_[i].begin(), growing_[i]->finish());
    if (reread_rows_ != 0 && reread) read_again(reread);
    std::vector<ColumnJoin> joins;
    joins.reserve(n);
    std::vector<std::pair<std::size_t, std::size_t>> copies, finds;  // (column, part)
    bool moves = true;
    for (std::size_t i = 0; i < n; ++i) {
      moves = moves && parts_[i].size() <= 1;
      joins.emplace_back(std::move(parts_[i]), std::move(merges_[i]));
      for (std::size_t k = 0; k < joins[i].side_by_side(); ++k) copies.emplace_back(i, k);
      for (std::size_t k = joins[i].open_merge(); k < joins[i].parts(); ++k) finds.emplace_back(i, k);
    }
    parts_.clear();
    parallel_for(finds.size(), 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t t = b; t < e; ++t) joins[finds[t].first].find_part(finds[t].second);
    });
    // Columns of one part each are only moved: no thread is woken for that.
    parallel_for(n, moves ? n : 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) joins[i].prepare();
    });
    parallel_for(copies.size(), 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t t = b; t < e; ++t) joins[copies[t].first].copy_part(copies[t].second);
    });
    std::vector<ColumnRef> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
      out.push_back(mode(i) == FieldMode::skip ? Column::empty() : joins[i].finish());
    return out;
  }

  DataFrame finish(const Reread& reread = {}) {
    std::vector<ColumnRef> columns = finish_columns(reread);
    std::vector<std::pair<std::string, Series>> pairs;
    pairs.reserve(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) pairs.emplace_back(std::move(names_[i]), Series(std::move(columns[i])));
    return frame_from_named_columns(std::move(pairs));
  }

 private:
  // The rows before the last column turned to texts, read again for the columns that did: their
  // parts for those rows give way to the texts read. Parts end where windows do, and so does
  // that row; were it not a part's end in some column, the whole input is read again.
  void read_again(const Reread& reread) {
    std::uint64_t rows = reread_rows_, bytes = reread_bytes_;
    std::vector<FieldMode> again(modes_.size(), FieldMode::skip);
    for (std::size_t i = 0; i < modes_.size(); ++i) {
      if (!turned_[i]) continue;
      again[i] = FieldMode::text;
      std::uint64_t at = 0;
      for (std::size_t k = 0; k < parts_[i].size() && at < rows; ++k) at += parts_[i][k]->size();
      if (at != rows) rows = rows_read_, bytes = consumed_;
    }
    std::vector<ColumnRef> texts = reread(bytes, rows, again);
    for (std::size_t i = 0; i < modes_.size(); ++i) {
      if (again[i] != FieldMode::text) continue;
      std::vector<ColumnRef>& parts = parts_[i];
      std::size_t k = 0;
      for (std::uint64_t at = 0; k < parts.size() && at < rows; ++k) {
        at += parts[k]->size();
        budget_.credit(held_bytes(*parts[k]));
      }
      parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(k));
      if (texts[i]->size() != 0) parts.insert(parts.begin(), std::move(texts[i]));
      merges_[i].reset();  // its parts are others now
      merge_from_[i] = npos;
    }
  }

 public:

 private:
  // The first record names the columns (the header, its first line read even when blank) or,
  // without a header, fixes their number and is the first row. Returns where reading goes on.
  // The splitter trims and slices what it splits, so the text is checked first: from the first
  // line feed on, through the first line feed past twice the bytes checked before, while the
  // first record goes on past them (a long record is walked a logarithmic number of times).
  std::size_t fix_columns(std::string_view text, bool at_end) {
    RecordSplitter s(delimiter_);
    std::vector<std::string> first;
    WalkEnd end{};
    for (std::size_t checked = 0;;) {
      std::size_t upto = text.size();
      if (const std::size_t from = 2 * checked; from < text.size())
        if (const void* nl = std::memchr(text.data() + from, '\n', text.size() - from))
          upto = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
      if (!valid_utf8(text.substr(checked, upto - checked))) throw bad_utf8();
      checked = upto;
      const bool whole = upto == text.size();
      s.reset();
      end = walk_records(s, text.substr(0, upto), at_end && whole, header_, lines_, [&](const RecordSplitter& r) {
        for (auto f : r.fields()) first.emplace_back(f);
        return false;
      });
      if (!first.empty() || whole) break;
    }
    lines_ = end.lines;
    if (first.empty()) {
      if (at_end) s.check_closed();
      return end.tail;  // blank lines so far, or a record still open
    }
    const std::size_t n = first.size();
    // A second read of an input that changed since the first may see other columns: those
    // beyond the first read's are not wanted (the row counts tell the change).
    if (!modes_.empty()) modes_.resize(n, FieldMode::skip);
    choosing_ = modes_.empty();
    if (choosing_) modes_.assign(n, FieldMode::infer);
    kinds_.assign(n, 0);
    turned_.assign(n, false);
    budget_.charge(n * (sizeof(std::string) + sizeof(std::vector<ColumnRef>) + 4 * sizeof(std::size_t)));
    parts_.resize(n);
    merges_.resize(n);
    merge_from_.assign(n, 0);
    window_from_.assign(n, 0);
    arena_row_bytes_.assign(n, 0);
    later_.assign(n, false);
    growing_.resize(n);
    if (input_bytes_ != 0)
      for (auto& g : growing_) g = std::make_unique<GrowingColumn>();
    if (header_) {
      names_ = std::move(first);
    } else {
      names_.reserve(n);
      for (std::size_t i = 0; i < n; ++i) names_.push_back("col_" + std::to_string(i));
      PieceColumns one(text, n, budget_, nullptr, {}, piece_modes());
      one.add_row(first);
      std::vector<ColumnRef> columns = one.finish();
      keep(1, columns);
    }
    return end.tail;
  }

  // Pieces of about equal size over text[pos, end), each starting after a line feed: four a
  // thread, so that threads slowed by other work leave theirs to the rest (before a window has
  // given rows, a piece a thread: see first_window_bytes).
  std::vector<Piece> cut(std::string_view text, std::size_t pos) const {
    const std::size_t left = text.size() - pos;
    std::size_t want = window_bytes_ == 0
        ? std::max({first_piece_bytes, names_.size() * 64, left / kernel_threads() + 1})
        : std::max({piece_bytes, names_.size() * 64, left / (4 * kernel_threads()) + 1});
    if (test_piece_bytes) want = test_piece_bytes;
    std::vector<Piece> pieces;
    while (pos < text.size()) {
      Piece p;
      p.begin = pos;
      std::size_t end = text.size();
      if (text.size() - pos > want) {
        const void* nl = std::memchr(text.data() + pos + want, '\n', text.size() - pos - want);
        if (nl) end = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
      }
      p.end = p.tail = end;
      pieces.push_back(std::move(p));
      pos = end;
    }
    return pieces;
  }

  void read_piece(Piece& p, std::string_view text, bool at_end) {
    const std::string_view mine = text.substr(p.begin, p.end - p.begin);
    const std::size_t n = names_.size();
    // The lines of the piece, from those of its first bytes and an eighth more; a row of n
    // columns has n - 1 delimiters, so the hint is near the count for most files and never
    // more rows than the piece has bytes for (one-field rows grow as they come).
    const std::size_t sample = std::min(mine.size(), line_sample_bytes);
    const std::size_t sampled = count_line_feeds(mine.substr(0, sample)) + 1;
    const std::size_t lines = std::min(sampled * (mine.size() / 8 * 9) / std::max<std::size_t>(sample, 1) + 16,
                                       mine.size() / n + 1);
    if (!deferred_.empty()) {
      p.refs = std::make_unique<FieldRefs>(mine, deferred_.size(), budget_);
      p.refs->reserve(lines);
    }
    PieceColumns columns(mine, n, budget_, p.refs.get(), slot_, piece_modes());
    for (std::size_t i = 0; i < n; ++i) {
      ColumnBuilder& c = columns.column(i);
      c.reserve(lines);
      if (arena_row_bytes_[i]) c.prefer_arena(arena_row_bytes_[i] * lines);
    }
    RecordSplitter s(delimiter_);
    auto record = [&](const RecordSplitter& r) {
      if (r.count() > n) {  // checked in order with the other pieces' faults
        p.fault = Piece::Fault::too_many_fields;
        p.fault_line = r.first_line();
        p.fault_fields = r.count();
        return false;
      }
      columns.add_row(r.fields());
      return true;
    };
    const char d = static_cast<char>(delimiter_);
    const bool plain = delimiter_ < 0x80 && d != '"' && d != '\n' && d != '\r';
    WalkEnd end = plain ? walk_records(s, mine, at_end, false, 0, record,
                                       [&](std::size_t pos, bool last) { return columns.add_plain_lines(pos, last, d); })
                        : walk_records(s, mine, at_end, false, 0, record);
    p.tail = p.begin + end.tail;
    p.lines = end.lines;
    p.rows = columns.rows();
    p.columns = columns.finish();
  }

  // A piece read on a kernel thread: bytes that are not UTF-8, or memory running out, are noted
  // as its fault (only an error if the piece began at a record start: checked in order after)
  // rather than thrown. Returns whether it was read whole.
  bool read_piece_noting_faults(Piece& p, std::string_view text, bool at_end) {
    if (!valid_utf8(text.substr(p.begin, p.end - p.begin))) {
      p.fault = Piece::Fault::bad_utf8;
      return false;
    }
    try {
      read_piece(p, text, at_end);
    } catch (const std::bad_alloc&) {
      clear(p);
      p.fault = Piece::Fault::no_memory;
      return false;
    }
    return true;
  }

  // The pieces that began inside the previous piece's unfinished record, read again side by side
  // from where the previous piece's read put that record's start, in two rounds at most (a piece
  // read again may move the start of the next one's). A read that started wrong falls back in
  // step with the records within a line or two (a quote opened mid-field ends with its line), so
  // its own end is most often right already; the in-order check after keeps only what a read from
  // the top gives, reading any piece still out of step again itself.
  void read_again_side_by_side(std::vector<Piece>& pieces, std::string_view text, bool at_end, EarlyRuns& early) {
    for (int round = 0; round < 2; ++round) {
      std::vector<std::pair<std::size_t, std::size_t>> again;  // (piece, its record's start)
      for (std::size_t k = 1; k < pieces.size(); ++k) {
        const Piece& prev = pieces[k - 1];
        // After a fault or a record over a whole piece the in-order check goes its own way.
        if (pieces[k].begin != prev.tail && prev.fault == Piece::Fault::none && prev.tail != prev.begin)
          again.emplace_back(k, prev.tail);
      }
      if (again.empty()) return;
      drop(early);
      parallel_for(again.size(), 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t t = b; t < e; ++t) {
          const auto [k, start] = again[t];
          Piece& p = pieces[k];
          clear(p);
          p.begin = p.tail = start;
          p.fault = Piece::Fault::none;
          read_piece_noting_faults(p, text, at_end && k + 1 == pieces.size());
        }
      });
    }
  }

  // The error of a rightly started piece whose bytes are not all UTF-8: a record with too many
  // fields in its lines before the first bad one comes first, as in one pass from the top.
  FrameError first_fault(Piece& p, std::string_view text) {
    std::vector<std::size_t> ends;  // just past each line feed
    for (std::size_t at = p.begin; at < p.end;) {
      const void* nl = std::memchr(text.data() + at, '\n', p.end - at);
      if (!nl) break;
      at = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
      ends.push_back(at);
    }
    // The most lines whose bytes are valid: a prefix ending at a line feed is valid when any
    // longer one is.
    std::size_t lo = 0, hi = ends.size();
    while (lo < hi) {
      const std::size_t mid = (lo + hi + 1) / 2;
      if (valid_utf8(text.substr(p.begin, ends[mid - 1] - p.begin))) lo = mid;
      else hi = mid - 1;
    }
    if (lo != 0) {
      clear(p);
      p.end = ends[lo - 1];
      p.fault = Piece::Fault::none;
      read_piece(p, text, false);
      clear(p);
      if (p.fault == Piece::Fault::too_many_fields)
        return too_many_fields(lines_ + p.fault_line, names_.size(), p.fault_fields);
    }
    return bad_utf8();
  }

  // A piece read for nothing (it began inside a record, or ran out of memory) gives back what
  // its columns were charged.
  void clear(Piece& p) {
    for (const ColumnRef& c : p.columns) budget_.credit(held_bytes(*c));
    p.columns.clear();
    p.refs.reset();
    p.rows = 0;
  }

  // The deferred columns of the pieces: each column is built in a few runs of pieces, the runs
  // and the columns side by side, so that a column's texts go through one dictionary per run, on
  // one thread, in row order.
  DeferredColumns defer(std::vector<Piece>& pieces) {
    DeferredColumns out;
    const std::size_t d = deferred_.size();
    if (d == 0 || pieces.empty()) return out;
    const std::size_t runs = deferred_runs(pieces.size());
    budget_.charge(d * runs * sizeof(ColumnRef));
    out.columns = deferred_;
    out.modes = modes_;
    out.runs = runs;
    out.built.resize(d * runs);
    for (Piece& p : pieces) {
      out.refs.push_back(std::move(p.refs));
      out.rows.push_back(p.rows);
    }
    return out;
  }

  // The columns whose dictionaries of the parts kept since the last window are merged during this
  // window's split: two parts or more, every one texts under a distinct dictionary (as the join
  // at the end merges them; a part of another kind ends the merging ahead).
  std::vector<std::size_t> merges_due() {
    std::vector<std::size_t> due;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      const std::vector<ColumnRef>& parts = parts_[i];
      std::size_t& from = merge_from_[i];
      if (from == npos || parts.size() < 2 || from == parts.size()) continue;
      while (from < parts.size() && DictionaryMerge::fits(*parts[from])) ++from;
      if (from < parts.size()) {
        from = npos;
        merges_[i].reset();
        continue;
      }
      if (!merges_[i]) merges_[i] = std::make_unique<DictionaryMerge>();
      due.push_back(i);
    }
    return due;
  }

  // The runs each deferred column of a window of `pieces` pieces is built in: the fewest (each
  // run's dictionary costs its own table) whose rounds of tasks over the threads end within a
  // tenth of the soonest.
  std::size_t deferred_runs(std::size_t pieces) const {
    const std::size_t d = deferred_.size();
    const std::size_t threads = kernel_threads(), most = std::min(std::max<std::size_t>(1, 2 * threads / d), pieces);
    auto span = [&](std::size_t r) { return static_cast<double>((d * r + threads - 1) / threads) / static_cast<double>(r); };
    std::size_t runs = 1;
    for (std::size_t r = 2; r <= most; ++r)
      if (span(r) < 0.9 * span(runs)) runs = r;
    return runs;
  }

  // The built deferred columns' rows go to their ends.
  void keep_deferred(DeferredColumns& d) {
    d.refs.clear();
    keep_built(d.columns, d.runs, d.built);
  }
  // Task t's column (columns[t / runs]) to the end of its column's parts, in task order.
  void keep_built(std::span<const std::size_t> columns, std::size_t runs, std::vector<ColumnRef>& built) {
    if (built.empty()) return;
    budget_.credit(built.size() * sizeof(ColumnRef));
    for (std::size_t t = 0; t < built.size(); ++t)
      if (built[t]->size() != 0) {
        note_kinds(columns[t / runs], *built[t]);
        parts_[columns[t / runs]].push_back(std::move(built[t]));
      }
    built.clear();
  }

  // Number columns read in many small parts (a wide file's pieces hold a thousand rows or so)
  // are stored whole as the windows come: each window's parts are copied onto the column's end,
  // side by side, and let go of, so the pieces of the windows after build in the memory they
  // held, and the join at the end neither copies nor frees thousands of parts (larger parts gain
  // nothing from it and are joined at the end). A column whose parts stop fitting (another kind
  // of value came) is kept in parts from there on, its rows so far the first. Its storage is made
  // for the rows the input's size promises at the rate of the rows so far, and a little more.
  // `small`: this window's parts are small (the first window's pieces, cut a thread each, tell
  // nothing).
  void grow(bool small) {
    if (input_bytes_ == 0 || bytes_taken_ == 0) return;
    const auto expect = static_cast<std::size_t>(static_cast<double>(rows_taken_) * static_cast<double>(input_bytes_) /
                                                 static_cast<double>(bytes_taken_) * 1.05) + 64;
    struct Put {
      std::size_t column, part, at;
    };
    std::vector<Put> puts;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      GrowingColumn* g = growing_[i].get();
      if (!g || parts_[i].empty() || (!small && g->rows() == 0)) continue;
      if (!g->takes(parts_[i])) {
        if (g->rows()) {
          parts_[i].insert(parts_[i].begin(), g->finish());
          ++window_from_[i];  // this window's parts are one further on
        }
        growing_[i].reset();
        continue;
      }
      std::size_t more = 0;
      for (const ColumnRef& part : parts_[i]) more += part->size();
      g->reserve(parts_[i].front()->type(), more, expect, budget_);
      for (std::size_t k = 0; k < parts_[i].size(); ++k) {
        const Column& part = *parts_[i][k];
        puts.push_back({i, k, g->rows()});
        g->nulls(part, g->rows());
        budget_.credit(held_bytes(part) + sizeof(Column) + sizeof(ColumnRef));
      }
    }
    parallel_for(puts.size(), 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t t = b; t < e; ++t) growing_[puts[t].column]->put(*parts_[puts[t].column][puts[t].part], puts[t].at);
    });
    for (const Put& p : puts)
      if (p.part == 0) {
        parts_[p.column].clear();
        window_from_[p.column] = 0;
      }
  }

  // Early builds given up (a piece is read again): what they built is given back.
  void drop(EarlyRuns& early) {
    if (early.built.empty()) return;
    for (const ColumnRef& c : early.built)
      if (c) budget_.credit(held_bytes(*c));
    budget_.credit(early.built.size() * sizeof(ColumnRef));
    early.built.clear();
  }

  // A piece's rows go to the end of the columns (each part's own Column charged as it is kept).
  void keep(std::size_t rows, std::vector<ColumnRef>& columns) {
    if (rows == 0) return;
    rows_read_ += rows;
    budget_.charge(columns.size() * (sizeof(Column) + sizeof(ColumnRef)));
    for (std::size_t i = 0; i < columns.size(); ++i)
      if (columns[i]->size() != 0) {
        note_kinds(i, *columns[i]);
        parts_[i].push_back(std::move(columns[i]));
      }
  }

  // The kinds of a column's values so far, while its fields are read by their own texts.
  void note_kinds(std::size_t i, const Column& part) {
    if (choosing_ && by_value(modes_[i]) && !texts_only(kinds_[i])) kinds_[i] |= value_kinds(part);
  }
  // The modes a piece's columns take: none while every column is read by its fields' texts.
  std::span<const FieldMode> piece_modes() const {
    return std::ranges::all_of(modes_, [](FieldMode m) { return m == FieldMode::infer; }) ? std::span<const FieldMode>()
                                                                                          : modes_;
  }

  FieldMode mode(std::size_t column) const { return modes_.empty() ? FieldMode::infer : modes_[column]; }

  char32_t delimiter_;
  bool header_;
  std::vector<FieldMode> modes_;  // per column once the columns are known
  bool choosing_ = false;         // whether columns turn to texts as their values show (no modes given)
  std::vector<unsigned> kinds_;   // per column, the kinds of its values so far (value_kinds)
  std::vector<bool> turned_;      // per column, whether it turned to texts beside other kinds (read again)
  std::uint64_t rows_read_ = 0, consumed_ = 0;  // the rows kept, and the input's bytes taken
  // The rows (and input bytes) before the last column turned to texts: to be read again.
  std::uint64_t reread_rows_ = 0, reread_bytes_ = 0;
  bool at_start_ = true;  // no byte of the input taken yet
  std::uint64_t lines_ = 0;
  std::vector<std::string> names_;
  std::vector<std::vector<ColumnRef>> parts_;  // per column, its pieces in order
  // Per column, its parts' dictionaries merged ahead, and the parts checked for it (npos: a part
  // did not fit).
  std::vector<std::unique_ptr<DictionaryMerge>> merges_;
  std::vector<std::size_t> merge_from_;
  static constexpr std::size_t npos = ~std::size_t{0};
  std::vector<std::size_t> deferred_;          // the columns built after the split, this window
  std::vector<std::size_t> slot_;              // each column's place among them, or npos
  std::vector<std::size_t> window_from_;       // each column's first part from the last window
  std::vector<std::size_t> arena_row_bytes_;   // bytes a row to keep for a column going to arenas
  std::vector<bool> later_;                    // whether a column is built after the split
  std::size_t window_rows_ = 0, window_bytes_ = 0;  // the last window's rows and the bytes they took
  std::uint64_t input_bytes_ = 0;                 // the input's size (0: not known)
  std::uint64_t rows_taken_ = 0, bytes_taken_ = 0;  // the rows of the windows so far, and their bytes
  std::vector<std::unique_ptr<GrowingColumn>> growing_;  // per column, its rows stored whole, or none
  MemoryBudget budget_;
  DeferredColumns waiting_;  // the last window's, built during this one's split (charged to budget_)
};

}  // namespace

namespace {

void append_int(std::int64_t v, std::string& out) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// The plain text of a Float below 2^53 in size from p on (room for float_chars_room bytes), a
// whole one with ".0" so that it reads back a Float, not an Int; its end, or null for any other
// Float. Its digits are the shortest that read back, those of float_plain_text (the shortest
// digits, placed): below 2^53 to_chars' shortest fixed form gives them (above, plain notation
// would spell the exact value instead). First, below 2^32, a Float that six decimals or fewer
// spell: c / 10^6 == v, c the integer nearest v * 10^6, is exact division of exact doubles, so
// c * 10^-6 reads back as v, and it is the one decimal of six places or fewer that does (v's
// rounding interval, under 2^-20 wide there, holds no two points 10^-6 apart): the shortest.
constexpr std::size_t float_chars_room = 402;  // "-0.", 323 zeros, 17 digits and ".0" at most
char* float_chars(double v, char* p) {
  const double a = std::fabs(v);
  if (a < 0x1p32 && v != 0) {
    const double x = v * 1e6;
    const auto c = static_cast<std::int64_t>(x < 0 ? x - 0.5 : x + 0.5);
    // x lies within |x| 2^-52 of such a c (v within half an ulp of it, the product rounded once):
    // most other Floats are told without the division.
    if (std::fabs(x - static_cast<double>(c)) <= std::fabs(x) * 0x1p-51 && static_cast<double>(c) / 1e6 == v) {
      std::uint64_t m = c < 0 ? 0 - static_cast<std::uint64_t>(c) : static_cast<std::uint64_t>(c);
      if (c < 0) *p++ = '-';
      p = std::to_chars(p, p + 24, m / 1000000).ptr;
      *p++ = '.';
      std::uint64_t frac = m % 1000000;
      if (frac == 0) {
        *p++ = '0';
        return p;
      }
      int places = 6;
      while (frac % 10 == 0) frac /= 10, --places;
      for (int i = places - 1; i >= 0; --i, frac /= 10) p[i] = static_cast<char>('0' + frac % 10);
      return p + places;
    }
  }
  if (!(a < 0x1p53)) return nullptr;
  const auto [end, ec] = std::to_chars(p, p + float_chars_room - 2, v, std::chars_format::fixed);
  if (ec != std::errc()) return nullptr;
  p = end;
  if (std::trunc(v) == v) *p++ = '.', *p++ = '0';
  return p;
}

void append_float(double v, std::string& out) {
  char buf[float_chars_room];
  if (const char* end = float_chars(v, buf)) {
    out.append(buf, static_cast<std::size_t>(end - buf));
    return;
  }
  out += float_plain_text(v);
  if (std::isfinite(v) && std::trunc(v) == v) out += ".0";  // written without a fractional part
}

// Whether the delimiter is a byte that the text of a number or a Bool may hold (".", "-", "e",
// a digit, "t" ...): such a field is then quoted where it holds it, so that it reads back.
bool values_may_hold(std::string_view delim) {
  const auto c = static_cast<unsigned char>(delim.size() == 1 ? delim[0] : 0);
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' || c == '+' || c == '.';
}

// The field written to out from start on (a number or a Bool: no quote in it), quoted when it
// holds the delimiter.
void quote_if_holding(std::string_view delim, std::size_t start, std::string& out) {
  if (std::string_view(out).substr(start).find(delim) == std::string_view::npos) return;
  out.insert(start, 1, '"');
  out.push_back('"');
}

}  // namespace

void csv_cell_text(const FrameValue& v, std::string_view delim, std::string& out, CellFormat format) {
  const std::size_t start = out.size();
  switch (v.kind()) {
    case ValueKind::null: return;
    case ValueKind::boolean: out += v.as_bool() ? "true" : "false"; break;
    case ValueKind::integer: append_int(v.as_int(), out); break;
    case ValueKind::floating: append_float(v.as_float(), out); break;
    case ValueKind::text: return append_text_cell(v.as_text(), delim, out, format);
  }
  if (values_may_hold(delim)) quote_if_holding(delim, start, out);
}

CsvColumnText::CsvColumnText(const Column& column, std::string_view delim, CellFormat format)
    : column_(column), delim_(delim), format_(format), quote_values_(values_may_hold(delim)) {
  if (column.typed_part()) typed_ = std::make_unique<CsvColumnText>(*column.typed_part(), delim, format);
  if (column.type() != ColumnType::text || !column.dict()->distinct) return;
  // Distinct texts are at most TextDictBuilder::max_distinct: their quoted forms are made once.
  const TextDict& dict = *column.dict();
  ends_.reserve(dict.size());
  for (std::uint32_t i = 0; i < dict.size(); ++i) {
    append_text_cell(dict.text(i), delim, quoted_, format);
    ends_.push_back(quoted_.size());
  }
}

void CsvColumnText::append(std::size_t row, std::string& out) const {
  const std::size_t start = out.size();
  switch (column_.type()) {
    case ColumnType::integer:
      if (!column_.validity()[row]) return;
      append_int(column_.ints()[row], out);
      break;
    case ColumnType::floating:
      if (!column_.validity()[row]) return;
      append_float(column_.floats()[row], out);
      break;
    case ColumnType::boolean:
      if (!column_.validity()[row]) return;
      out += column_.bools()[row] ? "true" : "false";
      break;
    case ColumnType::text: {
      if (column_.is_null(row)) return;
      // A column whose rows are its entries is read in place: no codes are made for it.
      const auto code = column_.rows_are_entries() ? static_cast<std::uint32_t>(row) : column_.codes()[row];
      if (ends_.empty()) return append_text_cell(column_.dict()->text(code), delim_, out, format_);
      out += field(code);
      return;
    }
    case ColumnType::cells:
      if (typed_ && !column_.typed_part()->is_null(row)) return typed_->append(row, out);
      csv_cell_text(typed_ ? column_.cell(row) : column_.cells()[row], delim_, out, format_);
      return;
  }
  if (quote_values_) quote_if_holding(delim_, start, out);
}


std::vector<FieldMode> settle_column_kinds(DataFrame& frame) {
  std::vector<FieldMode> modes;
  for (std::size_t i = 0; i < frame.columns.size(); ++i) {
    const Column& c = *frame.columns[i].column;
    if (c.is_typed()) continue;
    const unsigned kinds = value_kinds(c);
    if (needs_texts(kinds)) {
      // Texts or Bools beside other kinds: the numbers' texts ("007", "1.50") are not kept.
      if (modes.empty()) modes.assign(frame.columns.size(), FieldMode::skip);
      modes[i] = FieldMode::text;
      continue;
    }
    // One kind, or numbers with a Float among them (one pass over the column): typed storage.
    const bool floats = float_kinds(kinds);
    ColumnBuilder b;
    b.reserve(c.size());
    for (std::size_t r = 0; r < c.size(); ++r) {
      interrupt_point(1);
      const FrameValue v = c.cell(r);
      if (floats && v.kind() == ValueKind::integer) {
        b.push_float(static_cast<double>(v.as_int()));
      } else if (floats && v.kind() == ValueKind::text) {
        // An integer past 64 bits, correctly rounded (out of range: infinity).
        const std::string_view t = v.as_text();
        double f = 0;
        fast_float::from_chars(t.data() + (t[0] == '+'), t.data() + t.size(), f);
        b.push_float(f);
      } else {
        b.push(v);
      }
    }
    frame.columns[i].column = b.finish();
  }
  return modes;
}

void take_text_columns(DataFrame& frame, const DataFrame& texts, std::span<const FieldMode> modes,
                       const FrameError& changed) {
  if (texts.ncols() != frame.ncols() || texts.nrows() != frame.nrows()) throw changed;
  for (std::size_t i = 0; i < frame.columns.size(); ++i)
    if (modes[i] == FieldMode::text) frame.columns[i].column = texts.columns[i].column;
}

namespace {

// A block's bytes written in place: room made ahead of each cell (doubling), its size kept
// aside, so a cell costs no string operation; done() cuts the string to the bytes written.
class OutBytes {
 public:
  explicit OutBytes(std::string& s) : s_(s) {
    if (s_.size() < 4096) s_.resize(4096);
  }
  std::size_t size() const { return n_; }
  char* room(std::size_t k) {
    if (s_.size() - n_ < k) s_.resize(std::max(2 * s_.size(), n_ + k));
    return s_.data() + n_;
  }
  void end_at(const char* p) { n_ = static_cast<std::size_t>(p - s_.data()); }
  void put(char c) { *room(1) = c, ++n_; }
  void put(std::string_view t) {
    std::memcpy(room(t.size()), t.data(), t.size());
    n_ += t.size();
  }
  std::string_view since(std::size_t start) const { return {s_.data() + start, n_ - start}; }
  void insert(std::size_t at, std::string_view t) {
    room(t.size());
    std::memmove(s_.data() + at + t.size(), s_.data() + at, n_ - at);
    std::memcpy(s_.data() + at, t.data(), t.size());
    n_ += t.size();
  }
  void done() { s_.resize(n_); }

 private:
  std::string& s_;
  std::size_t n_ = 0;
};

// One column's cells into a block, the texts CsvColumnText gives: an Int, Float or Bool column
// (when the delimiter cannot be in their texts) and a text column whose distinct texts are quoted
// once each are written straight from their storage; any other column goes through
// CsvColumnText into a scratch string.
class CellWriter {
 public:
  CellWriter(const Column& column, const CsvColumnText& text, std::string_view delim)
      : column_(column), text_(text), delim_(delim) {
    if (column.type() == ColumnType::text) {
      kind_ = text.has_fields() ? Kind::fields : column.rows_are_entries() ? Kind::entries : Kind::other;
      if (kind_ == Kind::fields && !column.rows_are_entries()) codes_ = column.codes();
      return;
    }
    if (values_may_hold(delim)) return;
    switch (column.type()) {
      case ColumnType::integer: kind_ = Kind::integer; break;
      case ColumnType::floating: kind_ = Kind::floating; break;
      case ColumnType::boolean: kind_ = Kind::boolean; break;
      default: break;
    }
  }
  void put(std::size_t row, OutBytes& out, std::string& scratch) const {
    if (row >= column_.size()) return;
    switch (kind_) {
      case Kind::integer: {
        if (!column_.validity()[row]) return;
        char* p = out.room(24);
        out.end_at(std::to_chars(p, p + 24, column_.ints()[row]).ptr);
        return;
      }
      case Kind::floating: {
        if (!column_.validity()[row]) return;
        if (const char* end = float_chars(column_.floats()[row], out.room(float_chars_room))) {
          out.end_at(end);  // as append_float, in place
          return;
        }
        break;
      }
      case Kind::boolean:
        if (!column_.validity()[row]) return;
        out.put(column_.bools()[row] ? std::string_view("true") : std::string_view("false"));
        return;
      case Kind::fields:
        if (column_.is_null(row)) return;
        out.put(text_.field(codes_.empty() ? static_cast<std::uint32_t>(row) : codes_[row]));
        return;
      case Kind::entries: {
        if (column_.is_null(row)) return;
        const std::string_view t = column_.dict()->text(static_cast<std::uint32_t>(row));
        if (needs_quotes(t, delim_, CellFormat::csv)) out.end_at(put_quoted(t, out.room(2 * t.size() + 2)));
        else out.put(t);
        return;
      }
      case Kind::other: break;
    }
    scratch.clear();
    text_.append(row, scratch);
    out.put(scratch);
  }

 private:
  enum class Kind : std::uint8_t { integer, floating, boolean, fields, entries, other };
  const Column& column_;
  const CsvColumnText& text_;
  std::string_view delim_;
  std::span<const std::uint32_t> codes_;  // a text column's codes (none: its rows are its entries)
  Kind kind_ = Kind::other;
};

void write_csv_to(const DataFrame& frame, const std::string& path, char32_t delimiter, bool header) {
  FileDescriptor fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  const std::string delim = utf8_of(delimiter);
  std::string out;
  if (header) {
    for (std::size_t c = 0; c < frame.names.size(); ++c) {
      if (c) out += delim;
      append_text_cell(frame.names[c], delim, out);
    }
    out.push_back('\n');
  }
  std::vector<CsvColumnText> columns;
  columns.reserve(frame.columns.size());
  for (const Series& c : frame.columns) columns.emplace_back(*c.column, delim);
  write_all(fd.get(), out);
  // Blocks of rows are formatted on the kernel threads, a batch at a time, and written in order:
  // a batch is written by a task among the next batch's (the first taken), so the file's writes
  // and the formatting overlap.
  const std::uint64_t rows = frame.nrows();
  const std::size_t block_rows = std::max<std::size_t>(1, write_block / 64 / std::max<std::size_t>(columns.size(), 1));
  const std::size_t per_batch = 2 * kernel_threads();
  std::vector<std::string> sets[2] = {std::vector<std::string>(per_batch), std::vector<std::string>(per_batch)};
  std::size_t pending = 0;  // blocks of the last batch, in sets[(batch - 1) % 2], not written yet
  auto write_blocks = [&](const std::vector<std::string>& blocks, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) write_all(fd.get(), blocks[k]);
  };
  std::vector<CellWriter> cells;
  cells.reserve(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) cells.emplace_back(*frame.columns[c].column, columns[c], delim);
  std::size_t batch = 0;
  for (std::uint64_t at = 0; at < rows; at += per_batch * block_rows, ++batch) {
    std::vector<std::string>& blocks = sets[batch % 2];
    const std::vector<std::string>& previous = sets[(batch + 1) % 2];
    const std::size_t n = std::min<std::uint64_t>(per_batch, (rows - at + block_rows - 1) / block_rows);
    const std::size_t writes = pending ? 1 : 0;
    parallel_for(writes + n, 1, [&](std::size_t b, std::size_t e) {
      std::string scratch;
      for (std::size_t t = b; t < e; ++t) {
        if (t < writes) {
          write_blocks(previous, pending);
          continue;
        }
        const std::size_t k = t - writes;
        OutBytes out(blocks[k]);
        const std::uint64_t first = at + k * block_rows, last = std::min<std::uint64_t>(rows, first + block_rows);
        for (std::uint64_t r = first; r < last; ++r) {
          interrupt_point(columns.size());
          const std::size_t start = out.size();
          for (std::size_t c = 0; c < columns.size(); ++c) {
            if (c) out.put(delim);
            cells[c].put(r, out, scratch);
          }
          // A line the reading would skip as blank (one Null field, or Nulls between White_Space
          // delimiters) starts with an empty quoted field instead, read as a Null.
          if (!columns.empty() && trimmed(out.since(start)).empty()) out.insert(start, "\"\"");
          out.put('\n');
        }
        out.done();
      }
    });
    pending = n;
  }
  if (pending) write_blocks(sets[(batch + 1) % 2], pending);
  if (fd.close_now() != 0) throw errno_error(errno);
}

}  // namespace

void write_csv_file(const DataFrame& frame, const std::string& path, char32_t delimiter, bool header) {
  naming_file(path, [&] { write_csv_to(frame, path, delimiter, header); });
}

void set_csv_piece_bytes_for_testing(std::size_t bytes) { test_piece_bytes = bytes; }

namespace {

// The columns of a second read (CsvReader::Reread), each column's fields taken as `modes` says,
// from text in memory.
std::vector<ColumnRef> text_columns(std::string_view text, char32_t delimiter, bool header,
                                    std::span<const FieldMode> modes) {
  const std::string lines = has_lone_cr(text, true) ? lone_cr_as_line_feed(text, delimiter) : std::string();
  CsvReader reader(delimiter, header, modes);
  reader.take(lines.empty() ? text : std::string_view(lines), true);
  return reader.finish_columns();
}

// A second read's columns read as texts hold `rows` rows, or the input changed between the reads.
void check_rows(std::span<const ColumnRef> columns, std::span<const FieldMode> modes, std::uint64_t rows,
                const FrameError& changed) {
  if (columns.size() != modes.size()) throw changed;
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (modes[i] == FieldMode::text && columns[i]->size() != rows) throw changed;
}

}  // namespace

DataFrame parse_csv_text(std::string_view text, char32_t delimiter, bool header) {
  const std::string lines = has_lone_cr(text, true) ? lone_cr_as_line_feed(text, delimiter) : std::string();
  const std::string_view input = lines.empty() ? text : std::string_view(lines);
  CsvReader reader(delimiter, header);
  reader.take(input, true);
  DataFrame frame = reader.finish([&](std::uint64_t bytes, std::uint64_t rows, std::span<const FieldMode> modes) {
    std::vector<ColumnRef> columns = text_columns(input.substr(0, bytes), delimiter, header, modes);
    check_rows(columns, modes, rows, FrameError::io_error("the text changed while it was read"));
    return columns;
  });
  settle_column_kinds(frame);  // the reader read every column that needs texts as texts
  return frame;
}

namespace {

// A regular file smaller than this is read into a buffer of its size: the copy costs less than
// mapping and unmapping it (an unmap interrupts every core the kernel threads ran on).
constexpr std::uint64_t map_min_bytes = std::uint64_t{1} << 20;

// A buffer of input bytes, its room left unwritten until read(2) fills it: only the pages the
// input takes are the process's (a window's buffer kept whole holds no zeros past its bytes).
class InputBytes {
 public:
  char* data() { return p_.get(); }
  const char* data() const { return p_.get(); }
  std::size_t size() const { return n_; }
  // Room for n bytes, the first `keep` kept.
  void grow(std::size_t n, std::size_t keep) {
    std::unique_ptr<char[]> q(new char[n]);
    if (keep) std::memcpy(q.get(), p_.get(), keep);
    p_ = std::move(q);
    n_ = n;
  }

 private:
  std::unique_ptr<char[]> p_;
  std::size_t n_ = 0;
};

// The input from the start of the unfinished record on. A regular file is mapped: pieces read
// its pages where they lie (no copy, the page faults spread over the threads) and read pages
// leave the process as the window moves on. Anything else, and a file the mapping is refused for,
// is read into a buffer (a regular file to the size it had when opened: frame/file_io.hpp).
class InputWindow {
 public:
  // `limit`: the input's first bytes to read, at most.
  InputWindow(InputFile& file, std::uint64_t limit) : file_(file), limit_left_(limit) {
    const std::uint64_t regular_size = std::min(file.size(), limit);
    if (regular_size < test_sized(map_min_bytes, 16)) return;
    mapping_.emplace(file.fd(), regular_size);
    if (!mapping_->mapped()) return;  // read into the buffer instead
    map_ = mapping_->data();
    map_size_ = regular_size;
    ::madvise(const_cast<char*>(map_), regular_size, MADV_SEQUENTIAL);
  }
  InputWindow(const InputWindow&) = delete;
  InputWindow& operator=(const InputWindow&) = delete;

  const char* data() const { return map_ ? map_ + start_ : buf_.data(); }
  // Whether bytes read stay where they are (until dropped).
  bool mapped() const { return map_ != nullptr; }
  std::size_t size() const { return have_; }
  // Whether the mapped file was cut short under the reader, so that part of what it read was
  // zeros standing in for the lost pages (core/mapped_file.hpp).
  bool cut() const { return map_ && mapping_->cut(); }
  const MappedFile* mapping() const { return map_ ? &*mapping_ : nullptr; }

  // About `want` more bytes (fewer from a pipe); 0 at the end of the input.
  std::size_t more(std::size_t want) {
    if (map_) {
      const std::size_t got = std::min<std::uint64_t>(want, map_size_ - start_ - have_);
      have_ += got;
      return got;
    }
    // A regular file ends at its size when opened (a small one fills a buffer of that size).
    want = static_cast<std::size_t>(std::min({std::uint64_t{want}, file_.left(), limit_left_}));
    if (want == 0) return 0;
    if (buf_.size() < have_ + want) {
      // Doubling, but a buffer holding one long line stops at the line cap (exact reserves: a
      // long line costs itself, not the next power of two).
      std::size_t next = 2 * buf_.size();
      if (buf_.size() < max_line_bytes + read_block) next = std::min(next, max_line_bytes + read_block);
      const std::size_t size = std::max(have_ + want, next);
      if (size > room_) throw std::bad_alloc();
      buf_.grow(size, have_);
    }
    const std::size_t r = file_.read(buf_.data() + have_, std::min<std::uint64_t>(buf_.size() - have_, limit_left_));
    have_ += r;
    limit_left_ -= r;
    return r;
  }

  // The first n bytes are read; with `keep`, a mapping's pages of them are let go of only at the
  // next drop (they are still to be read again). The pages are let go of by release().
  void drop(std::size_t n, bool keep = false) {
    have_ -= n;
    if (!map_) {
      std::memmove(buf_.data(), buf_.data() + n, have_);
      return;
    }
    release();  // should the last drop's pages still be held
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t read_pages = (keep ? start_ : start_ + n) / page * page;
    if (read_pages > dropped_) {
      releasing_ = read_pages - dropped_;
      dropped_ = read_pages;
    }
    start_ += n;
  }
  // The first n bytes are read, and kept where they are (a buffer's input only): the buffer
  // holding them is handed over whole, the bytes after them copied to a new one.
  InputBytes hand_over(std::size_t n) {
    InputBytes next;
    next.grow(have_ - n, 0);  // more() makes room for the window it reads
    if (have_ > n) std::memcpy(next.data(), buf_.data() + n, have_ - n);
    have_ -= n;
    std::swap(next, buf_);
    return next;
  }
  // Lets go of the pages the last drop gave up, on any thread while nothing else changes the
  // window (the reader runs it as a task of the next split: the unmapping, a wait of a
  // millisecond or so for 16 MiB, then holds no one up).
  void release() noexcept {
    if (releasing_ == 0) return;
    ::madvise(const_cast<char*>(map_) + dropped_ - releasing_, releasing_, MADV_DONTNEED);
    releasing_ = 0;
  }

 private:
  InputFile& file_;
  std::optional<MappedFile> mapping_;
  const char* map_ = nullptr;  // mapping_'s bytes when it is mapped
  std::uint64_t map_size_ = 0;
  std::size_t start_ = 0;  // in the mapping
  std::size_t dropped_ = 0;  // the mapping's pages before this were given up
  std::size_t releasing_ = 0;  // the bytes before dropped_ given up but not let go of yet
  InputBytes buf_;
  std::size_t have_ = 0;
  std::uint64_t room_ = memory_headroom();
  std::uint64_t limit_left_;  // the bytes still to be read before the limit
};

}  // namespace

namespace {

// The bytes of an input that cannot be read twice (a pipe), kept for a second read of the
// columns that turn to texts: the buffers its windows were read in, each holding the bytes taken
// from it first, so they stay where the reader saw them and are never copied.
struct KeptInput {
  std::vector<InputBytes> buffers;
  std::vector<std::size_t> sizes;  // the bytes taken from each
  void keep(InputBytes&& buffer, std::size_t size) {
    buffers.push_back(std::move(buffer));
    sizes.push_back(size);
  }
  std::string_view window(std::size_t k) const { return {buffers[k].data(), sizes[k]}; }
};

// Streams the input's first `limit` bytes through the reader, window by window; `kept`, when
// given, gets the bytes taken (the input must then be a buffer's: not mapped). Returns false,
// with `whole` set to the input when it was not read yet, when the input holds lone carriage
// returns (then read whole: see parse_csv_text).
bool stream_input(InputFile& file, CsvReader& reader, std::uint64_t limit, KeptInput* kept, std::string& whole) {
  reader.expect_bytes(std::min(file.size(), limit));
  // Lines ended by lone carriage returns cannot be cut at line feeds: met before anything is
  // parsed, the rest of the input joins the window and the whole is read with its lone CRs made
  // line feeds; met later in a regular file, the file is read again whole from its start.
  bool lone_cr = false;
  // The input is let go of before the columns are joined: its last window's pages would
  // otherwise sit beside both the parts and the result.
  InputWindow in(file, limit);
  std::size_t lines_end = 0;  // just past the last line feed in the window (0: none)
  // A record still open after a window waits until the window has doubled: an endless quoted
  // field is parsed a logarithmic number of times, not once per window. The first window is
  // read once it holds half its bytes in whole lines.
  bool first = true;
  const std::size_t first_window = test_sized(first_window_bytes, 4), window = test_sized(window_bytes, 16),
                    block = test_sized(read_block, 4);
  std::size_t parse_at = first_window / 2;
  const std::function<void()> release = [&in] { in.release(); };  // a task of each split
  // A file cut short under the reader is the changed error, whatever was read.
  read_through(in.mapping(), file, [&] {
    for (;;) {
      const std::size_t got =
          in.more(first ? first_window : std::max(block, parse_at + block - std::min(parse_at, in.size())));
      // The new bytes, and the last byte before them (a CR whose LF had not come yet).
      const std::size_t look = in.size() - got - (in.size() - got != 0);
      if (!in.cut() && has_lone_cr({in.data() + look, in.size() - look}, got == 0) && (first || file.size() != 0)) {
        lone_cr = true;
        if (!first) return;
        while (in.more(block) != 0) {
        }
        if (in.cut()) throw file_changed_error(file.path());
        whole.assign(in.data(), in.size());
        return;
      }
      if (got == 0) {
        reader.take({in.data(), in.size()}, true, false, release);
        if (kept) kept->keep(in.hand_over(in.size()), in.size());
        break;
      }
      if (const void* nl = memrchr(in.data() + in.size() - got, '\n', got))
        lines_end = static_cast<std::size_t>(static_cast<const char*>(nl) - in.data()) + 1;
      // Past a cut the window holds zeros to the end: not worth a look.
      if (in.cut()) throw file_changed_error(file.path());
      // The line under way stays whole in the window, up to the cap (a device such as /dev/zero
      // never ends its line).
      if (in.size() - lines_end > max_line_bytes) {
        const auto held = static_cast<std::uint64_t>(count_line_feeds({in.data(), lines_end}));
        throw FrameError::io_error(vorka::fill("line {} is longer than {} bytes", reader.lines() + held + 1, max_line_bytes));
      }
      if (lines_end < parse_at) continue;
      // Kept bytes stay where they are, as a mapping's do.
      const std::size_t tail = reader.take({in.data(), lines_end}, false, in.mapped() || kept, release);
      if (kept) kept->keep(in.hand_over(tail), tail);
      else in.drop(tail, reader.holds_text());
      lines_end -= tail;
      first = false;
      parse_at = std::max(window, 2 * lines_end);
    }
  });
  return !lone_cr;
}

// The columns of a second read (CsvReader::Reread) of the kept input's first `bytes`: its
// windows handed to the reader as the first read took them (a window's bytes the reader leaves
// go on with the next), or, should they hold a lone carriage return, joined and read as one text.
std::vector<ColumnRef> kept_columns(const KeptInput& kept, std::uint64_t bytes, char32_t delimiter, bool header,
                                    std::span<const FieldMode> modes) {
  std::vector<std::string_view> windows;
  for (std::size_t k = 0, at = 0; k < kept.sizes.size() && at < bytes; at += kept.sizes[k++])
    windows.push_back(kept.window(k).substr(0, bytes - at));
  const bool lone_cr = std::ranges::any_of(windows, [&](std::string_view w) {
    return has_lone_cr(w, false) || (!w.empty() && w.back() == '\r');
  });
  if (lone_cr) {
    std::string text;
    for (const std::string_view w : windows) text += w;
    return text_columns(text, delimiter, header, modes);
  }
  CsvReader reader(delimiter, header, modes);
  std::string carry;  // bytes a window left, with the next window's after them
  for (std::size_t k = 0; k < windows.size(); ++k) {
    const bool last = k + 1 == windows.size();
    std::string_view text = windows[k];
    if (!carry.empty()) text = carry.append(windows[k]);
    const std::size_t taken = reader.take(text, last);
    std::string rest(text.substr(taken));
    carry = std::move(rest);
  }
  return reader.finish_columns();
}

DataFrame read_csv_path(const std::string& path, char32_t delimiter, bool header) {
  InputFile file(path);
  // The bytes of an input that cannot be read twice (not a regular file) are kept for a second
  // read of the columns that turn to texts.
  KeptInput kept;
  std::string whole;
  KeptInput* const keep = file.size() == 0 ? &kept : nullptr;
  CsvReader reader(delimiter, header);
  if (!stream_input(file, reader, std::numeric_limits<std::uint64_t>::max(), keep, whole)) {
    if (whole.empty()) whole = read_whole_file(path);
    return parse_csv_text(whole, delimiter, header);
  }
  DataFrame frame = reader.finish([&](std::uint64_t bytes, std::uint64_t rows, std::span<const FieldMode> modes) {
    std::vector<ColumnRef> columns;
    if (keep) {
      columns = kept_columns(kept, bytes, delimiter, header, modes);
    } else {
      InputFile again(path);
      CsvReader second(delimiter, header, modes);
      std::string again_whole;
      if (stream_input(again, second, bytes, nullptr, again_whole)) {
        columns = second.finish_columns();
      } else {
        if (again_whole.empty()) again_whole = read_whole_file(path);
        columns = text_columns(std::string_view(again_whole).substr(0, bytes), delimiter, header, modes);
      }
    }
    check_rows(columns, modes, rows, file_changed_error(path));
    return columns;
  });
  settle_column_kinds(frame);  // the reader read every column that needs texts as texts
  // The pieces were built on the kernel threads, in their malloc arenas and big blocks: what they
  // freed goes back to the system now rather than staying in the process beside the frame.
  malloc_trim(0);
  let_kept_blocks_go();
  return frame;
}

}  // namespace

DataFrame read_csv_file(const std::string& path, char32_t delimiter, bool header) {
  return naming_file(path, [&] { return read_csv_path(path, delimiter, header); });
}

}  // namespace vorka::frame
