// frame/csv.cpp: CSV cell text, record splitting, cell inference, file writer and reader.
#include "frame/csv.hpp"

#include "core/interrupt.hpp"
#include "core/memory_headroom.hpp"
#include "core/parallel_for.hpp"
#include "core/text/number_text.hpp"
#include "core/text/unicode.hpp"
#include "frame/file_io.hpp"

#include <fast_float/fast_float.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <span>

namespace vorka::frame {

namespace {

std::string utf8_of(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

bool needs_quotes(std::string_view text, std::string_view delim) {
  if (text.find('"') != std::string_view::npos || text.find('\n') != std::string_view::npos) return true;
  return text.find(delim) != std::string_view::npos;
}

void append_text_cell(std::string_view text, std::string_view delim, std::string& out) {
  if (!needs_quotes(text, delim)) {
    out += text;
    return;
  }
  out.push_back('"');
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A field that starts or ends with a character other than visible ASCII: when that character
// cannot be White_Space either, nothing to trim (White_Space characters all start with an ASCII
// byte, C2, E1, E2 or E3).
[[gnu::noinline]] std::string_view trimmed_beyond_ascii(std::string_view t) {
  auto plain = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b > ' ' && b < 0x7F) || (b >= 0xC3 && b != 0xE1 && b != 0xE2 && b != 0xE3);
  };
  if (t.empty() || !plain(t.front())) return trim_white_space(t);
  std::size_t last = t.size() - 1;  // the last character's first byte
  while (last > 0 && (static_cast<unsigned char>(t[last]) & 0xC0) == 0x80) --last;
  return plain(t[last]) ? t : trim_white_space(t);
}

// Nearly every field starts and ends with visible ASCII: nothing to trim, no call.
inline std::string_view trimmed(std::string_view t) {
  auto visible = [](char c) { return c > ' ' && c < 0x7F; };
  if (!t.empty() && visible(t.front()) && visible(t.back())) return t;
  return trimmed_beyond_ascii(t);
}

// Eight bytes at a time: the high bit of each byte of w that is zero (exactly: no carry between
// bytes).
constexpr std::uint64_t byte_ones = 0x0101010101010101ull, byte_highs = 0x8080808080808080ull;
inline std::uint64_t zero_bytes(std::uint64_t w) {
  constexpr std::uint64_t lows = ~byte_highs;
  return ~(((w & lows) + lows) | w) & byte_highs;
}

// The first i at or after `from` where s[i] is a, b or c, or n: sixteen bytes at a time (SSE2
// is in every x86-64), eight at a time after that.
std::size_t find_any(const char* s, std::size_t from, std::size_t n, char a, char b, char c) {
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c);
  for (; n - i >= 16; i += 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, va), _mm_cmpeq_epi8(w, vb)), _mm_cmpeq_epi8(w, vc));
    if (const auto m = static_cast<unsigned>(_mm_movemask_epi8(hit))) return i + static_cast<std::size_t>(std::countr_zero(m));
  }
#endif
  const std::uint64_t wa = byte_ones * static_cast<unsigned char>(a), wb = byte_ones * static_cast<unsigned char>(b),
                      wc = byte_ones * static_cast<unsigned char>(c);
  for (; n - i >= 8; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    const std::uint64_t hit = zero_bytes(w ^ wa) | zero_bytes(w ^ wb) | zero_bytes(w ^ wc);
    if (hit) return i + static_cast<std::size_t>(std::countr_zero(hit)) / 8;
  }
  while (i < n && s[i] != a && s[i] != b && s[i] != c) ++i;
  return i;
}

// The first i at or after `from` where s[i] is a or b, or n.
std::size_t find_either(const char* s, std::size_t from, std::size_t n, char a, char b) {
  return find_any(s, from, n, a, b, b);
}

bool ascii_iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// inf, infinity or nan in any case (after a sign: "nan(x)" stays text).
bool float_word(std::string_view rest) {
  return ascii_iequals(rest, "inf") || ascii_iequals(rest, "infinity") || ascii_iequals(rest, "nan");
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
// ones (straight into an arena).
constexpr std::size_t first_window_bytes = std::size_t{1} << 20;
// A piece's dictionary of at most this many texts is cheap to make and to merge: such a column
// is built during the split.
constexpr std::size_t few_texts = 1024;
// Fewer fields than this in a window are built into columns on the calling thread.
constexpr std::size_t small_window_fields = std::size_t{1} << 12;
// A piece's rows are guessed from the lines in its first bytes.
constexpr std::size_t line_sample_bytes = std::size_t{64} << 10;
// A piece is worth handing to another thread from about this size on.
constexpr std::size_t piece_bytes = std::size_t{256} << 10;

// The line feeds in text, eight bytes at a time.
std::size_t count_line_feeds(std::string_view text) {
  constexpr std::uint64_t lows = 0x7F7F7F7F7F7F7F7Full, nl = 0x0A0A0A0A0A0A0A0Aull;
  std::size_t count = 0, i = 0;
  for (; text.size() - i >= 8; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    const std::uint64_t x = w ^ nl;
    // A byte's high bit stays clear exactly where x has a zero byte (no carry between bytes).
    const std::uint64_t hits = (~(((x & lows) + lows) | x) & ~lows) >> 7;  // 1 in each matching byte
    count += static_cast<std::size_t>((hits * 0x0101010101010101ull) >> 56);
  }
  for (; i < text.size(); ++i) count += text[i] == '\n';
  return count;
}

// push_number, inlined into the reader's loop.
[[gnu::always_inline]] inline bool read_number(ColumnBuilder& column, std::string_view t) {
  if (t.empty()) return false;
  const bool negative = t[0] == '-';
  const std::size_t sign = (negative || t[0] == '+') ? 1 : 0;
  // Sign and digits in one pass: an Int when all are digits and the value fits in 64 bits.
  std::size_t k = sign;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  // Nineteen digits always fit: only those after them are checked.
  for (const std::size_t safe = std::min(t.size(), sign + 19); k < safe && is_digit(t[k]); ++k)
    magnitude = 10 * magnitude + static_cast<unsigned>(t[k] - '0');
  for (; k < t.size() && is_digit(t[k]); ++k)
    overflow |= __builtin_mul_overflow(magnitude, 10u, &magnitude) ||
                __builtin_add_overflow(magnitude, static_cast<unsigned>(t[k] - '0'), &magnitude);
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (k == t.size() && k > sign && !overflow && magnitude <= limit) {
    column.push_int(negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude));
    return true;
  }
  // A decimal Float: digits with at most one '.', at least one digit, then an exponent with
  // digits or nothing ("1e", "1_000" and hex stay text). The reader's grammar is exactly that,
  // so the field is one when it reads to its end; a sign without a digit or '.' is a word.
  const char* begin = t.data() + (t[0] == '+' ? 1 : 0);
  const char* end = t.data() + t.size();
  const bool decimal = k < t.size() ? k > sign || t[k] == '.' : k > sign;
  if (!decimal && !float_word(t.substr(sign))) return false;
  // Digits go on only into '.' or an exponent: a date, a time or an id needs no float read.
  if (decimal && k < t.size() && t[k] != '.' && (t[k] | 0x20) != 'e') return false;
  double f = 0;
  // Out of range still stores infinity or zero, as a correctly rounded read gives.
  if (fast_float::from_chars(begin, end, f).ptr != end) return false;
  column.push_float(f);
  return true;
}

// The high bit of each byte of w that is an ASCII digit.
inline std::uint64_t digit_bytes(std::uint64_t w) {
  const std::uint64_t v = w & ~byte_highs;  // each byte below 0x80: the sums stay in it
  return (v + byte_ones * (0x80 - '0')) & ~(v + byte_ones * (0x80 - '9' - 1)) & ~w & byte_highs;
}

// A field's first eight bytes, or a shorter field's bytes after '0's (the last at the highest
// address), with no call to memcpy.
inline std::uint64_t head_bytes(std::string_view t) {
  const char* p = t.data();
  const std::size_t n = t.size();
  std::uint64_t w = byte_ones * '0';
  if (n >= 8) {
    std::memcpy(&w, p, 8);
  } else if constexpr (std::endian::native == std::endian::little) {
    const unsigned pad = 8 * static_cast<unsigned>(8 - n);  // bits of '0's in front, below 64
    w &= (std::uint64_t{1} << pad) - 1;
    if (n >= 4) {  // two loads of four, which may overlap
      std::uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      return w | std::uint64_t{a} << pad | std::uint64_t{b} << 32;
    }
    for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t{static_cast<unsigned char>(p[i])} << (pad + 8 * i);
  } else {
    std::memcpy(reinterpret_cast<char*>(&w) + 8 - n, p, n);
  }
  return w;
}

// The high bit of each byte of w that can be in a number: a digit, a sign, '.', 'e' or 'E'.
inline std::uint64_t number_bytes(std::uint64_t w) {
  return digit_bytes(w) | zero_bytes(w ^ (byte_ones * '+')) | zero_bytes(w ^ (byte_ones * '-')) |
         zero_bytes(w ^ (byte_ones * '.')) | zero_bytes((w | byte_ones * 0x20) ^ (byte_ones * 'e'));
}

// Appends a field to its column as its own text decides: empty Null, Int, Float, Bool
// (true/yes/false/no, any case), else Str.
void push_field(ColumnBuilder& column, std::string_view t) {
  if (t.empty()) return column.push_null();
  // Numbers start with a digit, a sign, '.', inf or nan, and words with t, y, f or n: any other
  // first byte (most texts') makes a Str at once.
  static constexpr auto may_be_value = [] {
    std::array<bool, 256> yes{};
    for (unsigned char c : std::string_view("0123456789+-.iInNtTyYfF")) yes[c] = true;
    return yes;
  }();
  if (!may_be_value[static_cast<unsigned char>(t[0])]) return (void)column.push_text(t);
  // The first eight bytes, or a shorter field's bytes after '0's: no branch on each byte tells a
  // text from a number in most columns, and a short run of digits is read in three products.
  std::uint64_t w = head_bytes(t);
  const std::uint64_t digits = digit_bytes(w);
  if constexpr (std::endian::native == std::endian::little) {
    if (digits == byte_highs && t.size() <= 8) {
      w -= byte_ones * '0';  // the first digit in the lowest byte
      w = (w * 10 + (w >> 8)) & 0x00FF00FF00FF00FFull;
      w = (w * 100 + (w >> 16)) & 0x0000FFFF0000FFFFull;
      return column.push_int(static_cast<std::int64_t>((w * 10000 + (w >> 32)) & 0xFFFFFFFFull));
    }
  }
  // Up to sixteen bytes looked at (a date or a time as text shows itself in the second eight).
  std::uint64_t next = byte_ones * '0';
  if (t.size() > 8) std::memcpy(&next, t.data() + std::min<std::size_t>(t.size(), 16) - 8, 8);
  if ((number_bytes(w) & number_bytes(next)) != byte_highs) {
    // A byte no number has: Str, but for inf, infinity or nan after a sign, and true, yes,
    // false or no (any case).
    const std::size_t sign = t[0] == '+' || t[0] == '-';
    if (t.size() > 9 || t.size() == sign) return (void)column.push_text(t);
    switch (t[sign] | 0x20) {
      case 'i': case 'n': case 't': case 'y': case 'f': break;
      default: column.push_text(t); return;
    }
  }
  if (read_number(column, t)) return;
  if (t.size() <= 5) {
    const bool yes = ascii_iequals(t, "true") || ascii_iequals(t, "yes");
    if (yes || ascii_iequals(t, "false") || ascii_iequals(t, "no")) return column.push_bool(yes);
  }
  column.push_text(t);
}

// Feeds the lines of text, which starts at a record start, to the splitter (lines counted from
// line_no + 1); `record` takes each complete record and returns false to stop. A line ends at a
// line feed (a carriage return before it is dropped); at the end of the input the text after
// the last line feed is a line too. Blank lines between records are no rows unless keep_blank.
// Returns where the unfinished record begins and the lines before it.
struct WalkEnd {
  std::size_t tail;
  std::uint64_t lines;
};
// `plain`, when given, takes the lines from a record start on while they are simple (see
// FieldTable::add_plain_lines) and returns where it stopped and the lines it took; the
// splitter takes the line it stopped at.
struct NoPlainLines {
  WalkEnd operator()(std::size_t pos, bool) const { return {pos, 0}; }
};
template <class OnRecord, class Plain = NoPlainLines>
WalkEnd walk_records(RecordSplitter& s, std::string_view text, bool at_end, bool keep_blank, std::uint64_t line_no,
                     OnRecord&& record, Plain&& plain = {}) {
  WalkEnd done{0, line_no};
  std::size_t pos = 0;
  unsigned plain_after = 0;  // lines the splitter takes before plain is tried again
  while (pos < text.size()) {
    if (!s.open() && plain_after == 0) {
      const WalkEnd p = plain(pos, at_end);
      if (p.lines == 0) {
        plain_after = 8;  // a file of lines plain gives up on costs one scan more every few lines
      } else {
        pos = p.tail;
        line_no += p.lines;
        done = {pos, line_no};
        if (pos == text.size()) break;
      }
    } else if (plain_after) {
      --plain_after;
    }
    const void* hit = std::memchr(text.data() + pos, '\n', text.size() - pos);
    if (!hit && !at_end) break;
    const std::size_t nl = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
    std::size_t stop = nl;
    if (hit && stop > pos && text[stop - 1] == '\r') --stop;
    const std::string_view line = text.substr(pos, stop - pos);
    pos = hit ? nl + 1 : text.size();
    interrupt_point(line.size());
    ++line_no;
    if (!s.open() && !keep_blank && trimmed(line).empty()) {
      done = {pos, line_no};
      continue;
    }
    if (!s.feed(line, true, line_no)) continue;  // a quoted field goes on over the line feed
    const bool more = record(s);
    s.reset();
    done = {pos, line_no};
    if (!more) break;
  }
  return done;
}

FrameError bad_utf8() { return FrameError::io_error("stream did not contain valid UTF-8"); }

// The bytes a column's storage holds (what its builder charged, less the room left unused).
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

// The fields of a piece's columns that are built after the split, 8 bytes a field, row after
// row: a column of few distinct texts then goes through one dictionary per run of pieces rather
// than one per piece. A field is its size and where it lies in the piece's text, or (top bit) in
// the table's own arena when it was unquoted into a copy.
class FieldRefs {
 public:
  // The largest text (and so arena) a table can point into.
  static constexpr std::uint64_t copied = std::uint64_t{1} << 31;
  FieldRefs(std::string_view text, std::size_t columns, MemoryBudget& budget)
      : text_(text), n_(columns), budget_(budget) {}
  ~FieldRefs() { budget_.credit(refs_.capacity() * sizeof(std::uint64_t) + kept_.capacity()); }
  FieldRefs(const FieldRefs&) = delete;
  FieldRefs& operator=(const FieldRefs&) = delete;

  void reserve(std::size_t rows) { reserve_charged(budget_, refs_, rows * n_); }
  // The next field; `in_text`: it is a view of the text.
  void add(std::string_view f, bool in_text) {
    if (refs_.size() == refs_.capacity()) reserve_charged(budget_, refs_, std::max<std::size_t>(64, 2 * refs_.size()));
    std::uint64_t at = 0;
    if (f.empty()) {
    } else if (in_text) {
      at = static_cast<std::uint64_t>(f.data() - text_.data());
    } else {
      if (kept_.capacity() - kept_.size() < f.size())
        reserve_charged(budget_, kept_, std::max(kept_.size() + f.size(), 2 * kept_.capacity()));
      at = copied | kept_.size();
      kept_.append(f);
    }
    refs_.push_back(std::uint64_t{f.size()} << 32 | at);
  }
  std::string_view at(std::size_t row, std::size_t j) const {
    const std::uint64_t r = refs_[row * n_ + j], at = r & (copied - 1);
    return {((r & copied) ? kept_.data() : text_.data()) + at, static_cast<std::size_t>(r >> 32)};
  }

 private:
  std::string_view text_;
  std::size_t n_;
  MemoryBudget& budget_;
  std::vector<std::uint64_t> refs_;
  std::string kept_;
};

// The columns of one piece of the text, built as its records are split: a line's fields go to
// their columns' builders once the line is known to be whole, while its bytes are still in the
// cache, so no table of fields is written and read again. A missing field is Null.
class PieceColumns {
 public:
  // The columns with a place in `refs` (slot[i], or npos) are left to be built after the split.
  PieceColumns(std::string_view text, std::size_t columns, MemoryBudget& budget, FieldRefs* refs = nullptr,
               std::span<const std::size_t> slot = {})
      : text_(text), n_(columns), budget_(budget), refs_(refs), slot_(slot) {
    budget_.charge(columns * per_column);  // a wide header costs every piece its builders
    line_.resize(columns);
    cols_.reserve(columns);
    for (std::size_t i = 0; i < columns; ++i) cols_.emplace_back(&budget);
  }
  ~PieceColumns() { budget_.credit(n_ * per_column + copy_.capacity()); }
  PieceColumns(const PieceColumns&) = delete;
  PieceColumns& operator=(const PieceColumns&) = delete;

  ColumnBuilder& column(std::size_t i) { return cols_[i]; }
  std::size_t rows() const { return rows_; }

  template <class Fields>
  void add_row(const Fields& fields) {
    const auto lo = reinterpret_cast<std::uintptr_t>(text_.data()), hi = lo + text_.size();
    for (std::size_t i = 0; i < n_; ++i) {
      const std::string_view f = i < fields.size() ? std::string_view(fields[i]) : std::string_view();
      const auto at = reinterpret_cast<std::uintptr_t>(f.data());
      add(i, f, at >= lo && at + f.size() <= hi);
    }
    ++rows_;
  }

  // Adds the records of the text's lines from pos on, one a line, while they are simple: every
  // field unquoted, or a quote at its very start closed on the same line just before the next
  // delimiter or the line's end. They are split here in one pass, as the splitter would (the
  // delimiter one byte, no quote or line feed or carriage return); a blank line is no row.
  // Stops at the first other line, or the last one without a line feed unless at_end; returns
  // where it stopped and the lines it took.
  WalkEnd add_plain_lines(std::size_t pos, bool at_end, char delim) {
    const char* s = text_.data();
    const std::size_t n = text_.size();
    std::uint64_t lines = 0;
    while (pos < n) {
      copy_.clear();
      std::size_t col = 0, at = pos, end = pos;  // `end`: the delimiter or line feed after a field
      bool blank = true;  // every field so far unquoted and empty
      for (;;) {
        Field f{};
        if (at < n && s[at] == '"') {
          if (!quoted_field(at, delim, f, end)) break;
          blank = false;
        } else {
          end = find_any(s, at, n, '\n', '"', delim);
          if (end == n ? !at_end : s[end] == '"') break;
          std::size_t stop = end;
          if (end < n && s[end] == '\n' && end > pos && s[end - 1] == '\r') --stop;
          const std::string_view t = trimmed({s + at, stop - at});
          f = {static_cast<std::size_t>(t.data() - s), t.size(), false};
          blank &= t.empty();
          // A line of white space and delimiters that are white space too is blank.
          if (blank && (end == n || s[end] == '\n')) blank = trimmed({s + pos, stop - pos}).empty();
        }
        if (col < n_) line_[col] = f;
        ++col;
        if (end == n || s[end] == '\n') {
          at = n + 1;  // the line is whole
          break;
        }
        at = end + 1;
      }
      if (at != n + 1) break;  // the splitter takes this line from its start
      interrupt_point(end - pos);
      ++lines;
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

  std::vector<ColumnRef> finish() {
    std::vector<ColumnRef> out;
    out.reserve(n_);
    for (ColumnBuilder& c : cols_) out.push_back(c.finish());
    return out;
  }

 private:
  struct Field {
    std::size_t at, size;  // in the text, or in copy_ when copied
    bool copied;
  };
  // Field i of the row (empty: Null) to its column, or to the table of fields for later.
  void add(std::size_t i, std::string_view f, bool in_text) {
    if (refs_ && slot_[i] != npos) refs_->add(f, in_text);
    else push_field(cols_[i], f);
  }
  static constexpr std::size_t npos = ~std::size_t{0};
  static constexpr std::size_t per_column = sizeof(ColumnBuilder) + sizeof(Field);
  // A field quoted from s[at]: false unless its quote closes on the line, followed by the
  // delimiter or the line's end (its text, without the quotes and trimmed, in f; `end` where
  // the delimiter or line feed is).
  bool quoted_field(std::size_t at, char delim, Field& f, std::size_t& end) {
    const char* s = text_.data();
    const std::size_t n = text_.size();
    std::size_t q = at + 1;
    bool doubled = false;
    for (;;) {
      q = find_either(s, q, n, '"', '\n');
      if (q >= n || s[q] == '\n') return false;
      if (q + 1 < n && s[q + 1] == '"') {
        doubled = true;
        q += 2;
        continue;
      }
      break;
    }
    end = q + 1;
    if (end >= n) return false;
    if (s[end] == '\r' && end + 1 < n && s[end + 1] == '\n') ++end;
    if (s[end] != delim && s[end] != '\n') return false;
    const std::string_view body(s + at + 1, q - at - 1);
    if (!doubled) {
      const std::string_view t = trimmed(body);
      f = {static_cast<std::size_t>(t.data() - s), t.size(), false};
      return true;
    }
    copy_room(body.size());
    const std::size_t start = copy_.size();
    for (std::size_t i = 0; i < body.size();) {  // runs up to and with a quote, its double skipped
      const void* quote = std::memchr(body.data() + i, '"', body.size() - i);
      const std::size_t j = quote ? static_cast<std::size_t>(static_cast<const char*>(quote) - body.data()) + 1
                                  : body.size();
      copy_.append(body.data() + i, j - i);
      i = j + (quote ? 1 : 0);
    }
    const std::string_view copy = std::string_view(copy_).substr(start);
    const std::string_view t = trimmed(copy);
    f = {start + static_cast<std::size_t>(t.data() - copy.data()), t.size(), true};
    return true;
  }

  // Room in copy_ for `more` bytes, doubling.
  void copy_room(std::size_t more) {
    if (copy_.capacity() - copy_.size() < more)
      reserve_charged(budget_, copy_, std::max(copy_.size() + more, 2 * copy_.capacity()));
  }

  std::string_view text_;
  std::size_t n_;
  MemoryBudget& budget_;
  FieldRefs* refs_;
  std::span<const std::size_t> slot_;
  std::vector<ColumnBuilder> cols_;
  std::vector<Field> line_;  // the fields of the line under way
  std::string copy_;         // its quoted fields with doubled quotes, unescaped
  std::size_t rows_ = 0;
};

// Distinct dictionaries of a column's parts merged into one, part after part, kept distinct while
// it pays (as concat_columns does): each part's codes' values in it. Parts are opened, their
// texts already in the merged dictionary found (parts side by side), then the rest added in part
// order, which gives the dictionary a merge of one text after another gives.
struct DictionaryMerge {
  TextDictBuilder merged;
  std::vector<std::vector<std::uint32_t>> recode;  // for each part opened so far
  std::size_t added = 0;                           // the opened parts whose codes are all set

  DictionaryMerge() { merged.keep_table(); }
  // Whether a part can be merged: texts under a distinct dictionary.
  static bool fits(const Column& part) {
    return part.type() == ColumnType::text && !part.rows_are_entries() && part.dict()->distinct;
  }
  // Opens the parts after those opened so far; returns the first of them worth finding (none
  // while the merged dictionary is empty: the parts' count, and add merges them all).
  std::size_t open(std::span<const ColumnRef> parts) {
    const std::size_t first = recode.size();
    for (std::size_t k = first; k < parts.size(); ++k) recode.emplace_back(parts[k]->dict()->size(), TextDictBuilder::no_code);
    return merged.dict().size() == 0 ? parts.size() : first;
  }
  // Opened part k's texts that the merged dictionary holds (reads only).
  void find(const Column& part, std::size_t k) {
    const TextDict& d = *part.dict();
    std::vector<std::uint32_t>& to = recode[k];
    for (std::uint32_t i = 0; i < d.size(); ++i) to[i] = merged.find(d.text(i));
  }
  // The texts of the opened parts not found, added.
  void add(std::span<const ColumnRef> parts) {
    constexpr std::uint32_t ahead = 8;  // see build_deferred
    for (std::size_t k = added; k < recode.size(); ++k) {
      const TextDict& d = *parts[k]->dict();
      std::vector<std::uint32_t>& to = recode[k];
      for (std::uint32_t i = 0; i < d.size(); ++i) {
        if (to[i] != TextDictBuilder::no_code) continue;
        if (i + ahead < d.size() && to[i + ahead] == TextDictBuilder::no_code) merged.prefetch(d.text(i + ahead));
        to[i] = merged.code(d.text(i));
      }
    }
    added = recode.size();
  }
};

// One column's parts (in row order) joined into storage of its whole length: parts of one number
// type, texts of which some part is an arena whose rows are its entries (the other parts' rows
// then become entries too), or texts under distinct dictionaries (merged into one first, after
// the parts a reader merged ahead: their texts found side by side, the rest added) are each
// copied or re-coded to their place, on the kernel threads side by side with the other parts
// (parts of which some are mixed: their typed columns so, the cells aside kept by row); any
// other mix goes through concat_owned_columns.
class ColumnJoin {
 public:
  // `merge`: the dictionaries of the parts' first ones merged ahead (for texts under distinct
  // dictionaries; otherwise unused).
  explicit ColumnJoin(std::vector<ColumnRef>&& parts, std::unique_ptr<DictionaryMerge> merge = nullptr)
      : parts_(std::move(parts)), merge_(std::move(merge)) {
    if (parts_.size() <= 1) return;
    unwrap_mixed();
    const ColumnType type = parts_.front()->type();
    bool distinct = true;
    for (const ColumnRef& p : parts_) {
      if (p->type() != type) return;
      if (type != ColumnType::text) continue;
      entries_ = entries_ || p->rows_are_entries();
      distinct = distinct && !p->rows_are_entries() && p->dict()->distinct;
    }
    if (type == ColumnType::text && !entries_ && !distinct) return;
    if (type != ColumnType::cells) type_ = type;
  }
  // Parts that copy_part takes to their places after prepare; the others' work is in prepare.
  std::size_t side_by_side() const { return type_ == ColumnType::cells ? 0 : parts_.size(); }
  // For texts under distinct dictionaries merged into one: the parts from the returned one on are
  // to be found (find_part, side by side) before prepare adds the texts not found.
  std::size_t open_merge() {
    if (type_ != ColumnType::text || entries_) return parts_.size();
    if (!merge_) merge_ = std::make_unique<DictionaryMerge>();
    return merge_->open(parts_);
  }
  void find_part(std::size_t k) { merge_->find(*parts_[k], k); }
  std::size_t parts() const { return parts_.size(); }

  // The storage of the result (or, for a single part or another mix, the result itself).
  void prepare() {
    if (type_ == ColumnType::cells) {
      result_ = parts_.size() == 1 ? std::move(parts_[0]) : concat_owned_columns(std::move(parts_));
      return;
    }
    std::size_t rows = 0, bytes = 0;
    at_.reserve(parts_.size());
    for (const ColumnRef& p : parts_) {
      at_.push_back({rows, bytes});
      if (entries_ && !p->rows_are_entries()) {  // its rows' texts, one entry each
        const TextDict& d = *p->dict();
        const std::span<const std::uint32_t> codes = p->codes();
        for (std::size_t r = 0; r < codes.size(); ++r)
          if (codes[r] == Column::null_code) valid_.set_null(rows + r);
          else bytes += d.offsets[codes[r] + 1] - d.offsets[codes[r]];
      } else {
        const std::span<const std::uint64_t> words = p->validity().words();
        for (std::size_t w = 0; w < words.size(); ++w)
          for (std::uint64_t nulls = ~words[w]; nulls; nulls &= nulls - 1)
            if (const std::size_t r = 64 * w + static_cast<std::size_t>(std::countr_zero(nulls)); r < p->size())
              valid_.set_null(rows + r);
        if (entries_) bytes += p->dict()->bytes.size();
      }
      rows += p->size();
    }
    check_cell_budget(rows);
    switch (type_) {
      case ColumnType::integer: ints_.resize(rows); break;
      case ColumnType::floating: floats_.resize(rows); break;
      case ColumnType::boolean: bools_.resize(rows); break;
      case ColumnType::text:
        if (!entries_) return merge_dictionaries(rows);
        texts_ = std::make_shared<TextDict>();
        texts_->distinct = false;
        texts_->bytes.resize(bytes);
        texts_->offsets.resize(rows + 1);
        break;
      case ColumnType::cells: break;
    }
  }

  // Part k to its place, then let go of.
  void copy_part(std::size_t k) {
    const Column& p = *parts_[k];
    const auto [row, byte] = at_[k];
    auto copy = [&](auto& out, auto part) { std::memcpy(out.data() + row, part.data(), part.size_bytes()); };
    switch (type_) {
      case ColumnType::integer: copy(ints_, p.ints()); break;
      case ColumnType::floating: copy(floats_, p.floats()); break;
      case ColumnType::boolean: copy(bools_, p.bools()); break;
      case ColumnType::text: {
        if (!entries_) {
          const std::vector<std::uint32_t>& to = merge_->recode[k];
          std::uint32_t* out = codes_.data() + row;
          const std::span<const std::uint32_t> codes = p.codes();
          for (std::size_t r = 0; r < codes.size(); ++r) out[r] = codes[r] == Column::null_code ? codes[r] : to[codes[r]];
          std::vector<std::uint32_t>{}.swap(merge_->recode[k]);
          break;
        }
        const TextDict& d = *p.dict();
        std::uint64_t* to = texts_->offsets.data() + row + 1;
        if (!p.rows_are_entries()) {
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
        std::memcpy(texts_->bytes.data() + byte, d.bytes.data(), d.bytes.size());
        for (std::size_t r = 0; r < p.size(); ++r) to[r] = d.offsets[r + 1] + byte;
        break;
      }
      case ColumnType::cells: break;
    }
    parts_[k].reset();
  }

  ColumnRef finish() {
    if (aside_) return Column::of_mixed(finish_typed(), std::move(aside_->rows), std::move(aside_->cells));
    return finish_typed();
  }

 private:
  // Parts of which some are mixed and the others typed, all of one typed kind: their typed
  // columns are joined as any others, the cells aside kept for finish.
  void unwrap_mixed() {
    auto typed = [](const ColumnRef& p) -> const Column& { return p->typed_part() ? *p->typed_part() : *p; };
    const ColumnType type = typed(parts_.front()).type();
    bool mixed = false;
    for (const ColumnRef& p : parts_) {
      if (type == ColumnType::cells || typed(p).type() != type) return;
      mixed = mixed || p->typed_part();
    }
    if (!mixed) return;
    aside_ = std::make_unique<Aside>();
    std::uint64_t at = 0;
    for (ColumnRef& p : parts_) {
      const std::uint64_t rows = p->size();
      if (const ColumnRef base = p->typed_part()) {
        for (const std::uint64_t r : p->aside_rows()) aside_->rows.push_back(at + r);
        for (const FrameValue& v : p->aside_cells()) aside_->cells.push_back(v);
        p = base;
      }
      at += rows;
    }
  }

  ColumnRef finish_typed() {
    switch (type_) {
      case ColumnType::integer: return Column::of_ints(std::move(ints_), std::move(valid_));
      case ColumnType::floating: return Column::of_floats(std::move(floats_), std::move(valid_));
      case ColumnType::boolean: return Column::of_bools(std::move(bools_), std::move(valid_));
      case ColumnType::text:
        if (!entries_) return Column::of_texts(merge_->merged.finish(), std::move(codes_));
        return Column::of_text_rows(std::move(texts_), std::move(valid_));
      case ColumnType::cells: break;
    }
    return std::move(result_);
  }

  // Each part's distinct texts (after those merged ahead, and those found) looked up once in one
  // dictionary, which gives each part's codes their new values.
  void merge_dictionaries(std::size_t rows) {
    merge_->add(parts_);  // opened by open_merge
    codes_.resize(rows);
  }

  std::vector<ColumnRef> parts_;
  ColumnType type_ = ColumnType::cells;  // cells: joined in prepare
  struct Place {
    std::size_t row, byte;
  };
  std::vector<Place> at_;  // where each part goes
  Validity valid_;
  HugeVector<std::int64_t> ints_;
  HugeVector<double> floats_;
  HugeVector<std::uint8_t> bools_;
  std::shared_ptr<TextDict> texts_;
  bool entries_ = false;  // texts: the result's rows are its entries, else distinct dictionaries
  std::unique_ptr<DictionaryMerge> merge_;
  HugeVector<std::uint32_t> codes_;
  ColumnRef result_;
  struct Aside {
    HugeVector<std::uint64_t> rows;
    Cells cells;
  };
  std::unique_ptr<Aside> aside_;  // of mixed parts, their rows counted from the first part's
};

// The rows one piece of the text gives, a column each.
struct Piece {
  std::size_t begin = 0, end = 0;  // the bytes of the text it reads
  std::size_t tail = 0;            // where its unfinished record begins (end when none)
  std::uint64_t lines = 0;         // its lines before tail
  enum class Fault : std::uint8_t { none, bad_utf8, no_memory } fault = Fault::none;
  std::vector<ColumnRef> columns;  // empty where a column is built after the split
  std::unique_ptr<FieldRefs> refs;  // the fields of those
  std::size_t rows = 0;
};

// The columns of a window left out of its split, to be built from its pieces' field tables: each
// column in a few runs of pieces, a task for each column and run.
struct DeferredColumns {
  std::vector<std::size_t> columns;
  std::vector<std::unique_ptr<FieldRefs>> refs;  // per piece
  std::vector<std::size_t> rows;                 // per piece
  std::size_t runs = 0;
  std::vector<ColumnRef> built;  // per task: column t / runs, run t % runs
};

class CsvReader {
 public:
  CsvReader(char32_t delimiter, bool header) : delimiter_(delimiter), header_(header) {}

  // Reads the records of text (whole lines, the input's end when at_end) and returns where the
  // unfinished record begins: the caller hands those bytes in again with the text that follows.
  // `text_stays`: the bytes before that stay where they are, unchanged, until the next take has
  // returned, so the columns left out of this split may be built while the next window is split
  // (holds_text() then says so).
  std::size_t take(std::string_view text, bool at_end, bool text_stays = false) {
    std::size_t pos = 0;
    if (names_.empty()) {
      pos = fix_columns(text, at_end);
      if (names_.empty()) return pos;
    }
    std::vector<Piece> pieces = cut(text, pos);
    // Each column goes the way the last window's parts show (a window without rows changes
    // nothing): texts mostly distinct (most rows in arenas) straight to an arena, with room for
    // the bytes a row they held; texts few but not very few (a dictionary each piece would fill
    // on its own, to be merged again) built after the split, a run of pieces at a time (the
    // table's 32-bit places reach a window below 2 GiB); anything else during the split.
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
        if (c->type() != ColumnType::text) texts = false;
        else if (!c->dict()->distinct) arena_rows += c->size(), arena_bytes += c->dict()->bytes.size();
        else coded_rows += c->size(), largest = std::max(largest, c->dict()->size());
      }
      arena_row_bytes_[i] = arena_rows && arena_rows >= coded_rows ? arena_bytes / arena_rows + 1 : 0;
      later_[i] = texts && arena_rows == 0 && largest > few_texts;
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
    // A merge whose dictionary holds texts already finds each new part's texts as a task of its
    // own, then adds the rest after the split; one starting empty is a task.
    const std::vector<std::size_t> merging = merges_due();
    std::vector<std::pair<std::size_t, std::size_t>> merge_tasks;  // (column, part to find, or npos: all)
    for (const std::size_t i : merging) {
      const std::size_t first = merges_[i]->open(parts_[i]);
      if (first == parts_[i].size()) merge_tasks.emplace_back(i, npos);
      for (std::size_t k = first; k < parts_[i].size(); ++k) merge_tasks.emplace_back(i, k);
    }
    const std::size_t built_before = before.built.size(), ahead = built_before + merge_tasks.size();
    parallel_for(ahead + pieces.size(), 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t t = b; t < e; ++t) {
        if (t < built_before) {
          build_deferred(before, t);
          continue;
        }
        if (t < ahead) {
          const auto [i, k] = merge_tasks[t - built_before];
          if (k == npos) merges_[i]->add(parts_[i]);
          else merges_[i]->find(*parts_[i][k], k);
          continue;
        }
        const std::size_t k = t - ahead;
        Piece& p = pieces[k];
        if (!valid_utf8(text.substr(p.begin, p.end - p.begin))) {
          p.fault = Piece::Fault::bad_utf8;
          continue;
        }
        try {
          read_piece(p, text, at_end && k + 1 == pieces.size());
        } catch (const std::bad_alloc&) {
          // Only an error if the piece began at a record start: checked in order below.
          clear(p);
          p.fault = Piece::Fault::no_memory;
        }
      }
    });
    for (const std::size_t i : merging) merges_[i]->add(parts_[i]);
    // In order: a piece that began inside the previous one's unfinished record is read again
    // from that record's start; the first fault of a rightly started piece is the error.
    std::size_t expect = pos;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      Piece& p = pieces[k];
      if (p.begin != expect) {
        clear(p);
        p.begin = expect;
        p.fault = Piece::Fault::none;
        if (!valid_utf8(text.substr(p.begin, p.end - p.begin))) throw bad_utf8();
        read_piece(p, text, at_end && k + 1 == pieces.size());
        if (p.tail == p.begin && k + 1 < pieces.size()) {
          // One record spans the whole piece: the rest of the text is read from its start in
          // one go, so a long record is walked once, not once for every piece it covers.
          for (std::size_t j = k + 1; j < pieces.size(); ++j) clear(pieces[j]);
          pieces.resize(k + 1);
          clear(p);
          p.end = text.size();
          if (!valid_utf8(text.substr(p.begin, p.end - p.begin))) throw bad_utf8();
          read_piece(p, text, at_end);
        }
      }
      if (p.fault == Piece::Fault::bad_utf8) throw bad_utf8();
      if (p.fault == Piece::Fault::no_memory) throw std::bad_alloc();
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
    DeferredColumns now = defer(pieces);
    if (at_end || !text_stays) {
      // A window of few fields is built on the calling thread: waking threads would cost more.
      std::size_t fields = 0;
      for (const std::size_t rows : now.rows) fields += rows * now.columns.size();
      parallel_for(now.built.size(), fields < small_window_fields ? now.built.size() : 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t t = b; t < e; ++t) build_deferred(now, t);
      });
      keep_deferred(now);
    } else {
      waiting_ = std::move(now);
    }
    for (Piece& p : pieces) keep(p.rows, p.columns);
    return expect;
  }

  // Whether columns of the last window are still to be built from its text.
  bool holds_text() const { return !waiting_.built.empty(); }

  // Lines of the input before the unfinished record.
  std::uint64_t lines() const { return lines_; }

  // Each column's pieces joined: the columns' storage made side by side, then every part
  // copied to its place side by side.
  DataFrame finish() {
    const std::size_t n = names_.size();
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
    std::vector<std::pair<std::string, Series>> pairs;
    pairs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(std::move(names_[i]), Series(joins[i].finish()));
    return frame_from_named_columns(std::move(pairs));
  }

 private:
  // The first record names the columns (the header, its first line read even when blank) or,
  // without a header, fixes their number and is the first row. Returns where reading goes on.
  std::size_t fix_columns(std::string_view text, bool at_end) {
    RecordSplitter s(delimiter_);
    std::vector<std::string> first;
    WalkEnd end = walk_records(s, text, at_end, header_, lines_, [&](const RecordSplitter& r) {
      for (auto f : r.fields()) first.emplace_back(f);
      return false;
    });
    if (!valid_utf8(text.substr(0, first.empty() ? text.size() : end.tail))) throw bad_utf8();
    lines_ = end.lines;
    if (first.empty()) {
      if (at_end) s.check_closed();
      return end.tail;  // blank lines so far, or a record still open
    }
    const std::size_t n = first.size();
    budget_.charge(n * (sizeof(std::string) + sizeof(std::vector<ColumnRef>) + 4 * sizeof(std::size_t)));
    parts_.resize(n);
    merges_.resize(n);
    merge_from_.assign(n, 0);
    window_from_.assign(n, 0);
    arena_row_bytes_.assign(n, 0);
    later_.assign(n, false);
    if (header_) {
      names_ = std::move(first);
    } else {
      names_.reserve(n);
      for (std::size_t i = 0; i < n; ++i) names_.push_back("col_" + std::to_string(i));
      PieceColumns one(text, n, budget_);
      one.add_row(first);
      std::vector<ColumnRef> columns = one.finish();
      keep(1, columns);
    }
    return end.tail;
  }

  // Pieces of about equal size over text[pos, end), each starting after a line feed: four a
  // thread, so that threads slowed by other work leave theirs to the rest.
  std::vector<Piece> cut(std::string_view text, std::size_t pos) const {
    const std::size_t left = text.size() - pos;
    const std::size_t want =
        std::max({piece_bytes, names_.size() * 64, left / (4 * kernel_threads()) + 1});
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
    PieceColumns columns(mine, n, budget_, p.refs.get(), slot_);
    for (std::size_t i = 0; i < n; ++i) {
      ColumnBuilder& c = columns.column(i);
      c.reserve(lines);
      if (arena_row_bytes_[i]) c.prefer_arena(arena_row_bytes_[i] * lines);
    }
    RecordSplitter s(delimiter_);
    auto record = [&](const RecordSplitter& r) {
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
    // The fewest runs (each run's dictionary costs its own table) whose rounds of tasks over the
    // threads end within a tenth of the soonest.
    const std::size_t threads = kernel_threads(), most = std::min(std::max<std::size_t>(1, 2 * threads / d), pieces.size());
    auto span = [&](std::size_t r) { return static_cast<double>((d * r + threads - 1) / threads) / static_cast<double>(r); };
    std::size_t runs = 1;
    for (std::size_t r = 2; r <= most; ++r)
      if (span(r) < 0.9 * span(runs)) runs = r;
    budget_.charge(d * runs * sizeof(ColumnRef));
    out.columns = deferred_;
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

  // Task t of the deferred columns: one column over one run of pieces.
  void build_deferred(DeferredColumns& d, std::size_t t) {
    const std::size_t j = t / d.runs, run = t % d.runs, pieces = d.rows.size();
    const std::size_t first = run * pieces / d.runs, last = (run + 1) * pieces / d.runs;
    std::size_t rows = 0;
    for (std::size_t k = first; k < last; ++k) rows += d.rows[k];
    ColumnBuilder column(&budget_);  // charges the room it takes
    column.reserve(rows);
    for (std::size_t k = first; k < last; ++k) {
      const std::size_t n = d.rows[k];
      if (n == 0) continue;
      const FieldRefs& refs = *d.refs[k];
      interrupt_point(n);
      // The texts lie far apart in a window gone cold, and the dictionary's slots of thousands of
      // texts are spread over more than the cache: each text is fetched some rows ahead, then
      // the slots its lookup reads, so both come from memory while the rows between are built.
      constexpr std::size_t ahead = 16, slots_ahead = 8;
      for (std::size_t r = 0; r < n; ++r) {
        if (r + ahead < n) __builtin_prefetch(refs.at(r + ahead, j).data());
        if (r + slots_ahead < n) column.prefetch_text(refs.at(r + slots_ahead, j));
        push_field(column, refs.at(r, j));
      }
    }
    d.built[t] = column.finish();
  }

  // The built deferred columns' rows go to their ends.
  void keep_deferred(DeferredColumns& d) {
    if (d.built.empty()) return;
    budget_.credit(d.built.size() * sizeof(ColumnRef));
    d.refs.clear();
    for (std::size_t t = 0; t < d.built.size(); ++t)
      if (d.built[t]->size() != 0) parts_[d.columns[t / d.runs]].push_back(std::move(d.built[t]));
    d.built.clear();
  }

  // A piece's rows go to the end of the columns (each part's own Column charged as it is kept).
  void keep(std::size_t rows, std::vector<ColumnRef>& columns) {
    if (rows == 0) return;
    budget_.charge(columns.size() * (sizeof(Column) + sizeof(ColumnRef)));
    for (std::size_t i = 0; i < columns.size(); ++i)
      if (columns[i]->size() != 0) parts_[i].push_back(std::move(columns[i]));
  }

  char32_t delimiter_;
  bool header_;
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
  MemoryBudget budget_;
  DeferredColumns waiting_;  // the last window's, built during this one's split (charged to budget_)
};

}  // namespace

RecordSplitter::RecordSplitter(char32_t delimiter) : delim_(utf8_of(delimiter)) {}

bool RecordSplitter::feed(std::string_view line, bool may_continue, std::uint64_t line_no) {
  constexpr std::size_t copied = std::string_view::npos;
  const char d0 = delim_[0];
  const std::size_t dn = delim_.size();
  const std::size_t n = line.size();
  // A field that meets no quote (most do) stays a view of its line: where it began, or
  // `copied` once a quote has sent it to text_ (a field going on from the last line has).
  std::size_t direct = in_quotes_ ? copied : 0;
  std::size_t i = 0;
  while (i < n) {
    // The run up to the next quote or delimiter start goes in whole.
    std::size_t j;
    if (in_quotes_) {
      const void* q = std::memchr(line.data() + i, '"', n - i);
      j = q ? static_cast<std::size_t>(static_cast<const char*>(q) - line.data()) : n;
    } else {
      j = find_either(line.data(), i, n, '"', d0);
    }
    if (direct == copied) text_.append(line.data() + i, j - i);
    i = j;
    if (i >= n) break;
    if (line[i] == '"') {
      if (!in_quotes_) {
        if (direct != copied) {
          if (i > direct) text_.append(line.data() + direct, i - direct);
          direct = copied;
        }
        in_quotes_ = true;
        at_start_ = !quoted_in_field_ &&
                    (field_start_ == text_.size() || trimmed(std::string_view(text_).substr(field_start_)).empty());
        quoted_in_field_ = true;
        quote_line_ = line_no;
        ++i;
      } else if (i + 1 < n && line[i + 1] == '"') {
        text_.push_back('"');
        i += 2;
      } else {
        in_quotes_ = false;
        at_start_ = false;
        ++i;
      }
    } else if (line[i] == d0 && (dn == 1 || line.compare(i, dn, delim_) == 0)) {
      end_field(direct == copied ? std::string_view{} : line.substr(direct, i - direct), direct == copied);
      i += dn;
      direct = i;
    } else {
      if (direct == copied) text_.push_back(line[i]);
      ++i;
    }
  }
  if (in_quotes_ && at_start_ && may_continue) {
    text_.push_back('\n');
    return false;
  }
  end_field(direct == copied ? std::string_view{} : line.substr(direct), direct == copied);
  fields_.clear();
  for (const Span& f : spans_) fields_.emplace_back(f.direct ? f.direct : text_.data() + f.start, f.size);
  return true;
}

void RecordSplitter::reset() {
  text_.clear();
  field_start_ = 0;
  spans_.clear();
  fields_.clear();
  in_quotes_ = at_start_ = quoted_in_field_ = false;
}

void RecordSplitter::check_closed() const {
  if (open()) throw FrameError::io_error(vorka::fill("quote opened on line {} is never closed", quote_line_));
}

[[gnu::always_inline]] inline void RecordSplitter::end_field(std::string_view direct, bool copied) {
  if (copied) {
    const std::string_view whole = std::string_view(text_).substr(field_start_);
    const std::string_view t = trimmed(whole);
    spans_.emplace_back(nullptr, field_start_ + static_cast<std::size_t>(t.data() - whole.data()), t.size());
    field_start_ = text_.size();
  } else {
    const std::string_view t = trimmed(direct);
    spans_.emplace_back(t.data(), 0, t.size());  // made in place: a copied temporary stalls
  }
  in_quotes_ = at_start_ = quoted_in_field_ = false;
}

namespace {

void append_int(std::int64_t v, std::string& out) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

void csv_cell_text(const FrameValue& v, std::string_view delim, std::string& out) {
  switch (v.kind()) {
    case ValueKind::null: break;
    case ValueKind::boolean: out += v.as_bool() ? "true" : "false"; break;
    case ValueKind::integer: append_int(v.as_int(), out); break;
    case ValueKind::floating: out += float_plain_text(v.as_float()); break;
    case ValueKind::text: append_text_cell(v.as_text(), delim, out); break;
  }
}

CsvColumnText::CsvColumnText(const Column& column, std::string_view delim) : column_(column), delim_(delim) {
  if (column.typed_part()) typed_ = std::make_unique<CsvColumnText>(*column.typed_part(), delim);
  if (column.type() != ColumnType::text || !column.dict()->distinct) return;
  // Distinct texts are at most TextDictBuilder::max_distinct: their quoted forms are made once.
  const TextDict& dict = *column.dict();
  ends_.reserve(dict.size());
  for (std::uint32_t i = 0; i < dict.size(); ++i) {
    append_text_cell(dict.text(i), delim, quoted_);
    ends_.push_back(quoted_.size());
  }
}

void CsvColumnText::append(std::size_t row, std::string& out) const {
  switch (column_.type()) {
    case ColumnType::integer:
      if (column_.validity()[row]) append_int(column_.ints()[row], out);
      return;
    case ColumnType::floating:
      if (column_.validity()[row]) out += float_plain_text(column_.floats()[row]);
      return;
    case ColumnType::boolean:
      if (column_.validity()[row]) out += column_.bools()[row] ? "true" : "false";
      return;
    case ColumnType::text: {
      if (column_.is_null(row)) return;
      // A column whose rows are its entries is read in place: no codes are made for it.
      const auto code = column_.rows_are_entries() ? static_cast<std::uint32_t>(row) : column_.codes()[row];
      if (ends_.empty()) return append_text_cell(column_.dict()->text(code), delim_, out);
      const std::size_t begin = code == 0 ? 0 : ends_[code - 1];
      out.append(quoted_, begin, ends_[code] - begin);
      return;
    }
    case ColumnType::cells:
      if (typed_ && !column_.typed_part()->is_null(row)) return typed_->append(row, out);
      csv_cell_text(typed_ ? column_.cell(row) : column_.cells()[row], delim_, out);
      return;
  }
}

std::vector<std::string> csv_split_line(std::string_view line, char32_t delimiter) {
  RecordSplitter s(delimiter);
  s.feed(line, false);
  return {s.fields().begin(), s.fields().end()};
}

bool push_number(ColumnBuilder& column, std::string_view t) { return read_number(column, t); }

void write_csv_file(const DataFrame& frame, const std::string& path, char32_t delimiter, bool header) {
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
  // Blocks of rows are formatted on the kernel threads, a batch at a time, and written in order.
  const std::uint64_t rows = frame.nrows();
  const std::size_t block_rows = std::max<std::size_t>(1, write_block / 64 / std::max<std::size_t>(columns.size(), 1));
  std::vector<std::string> blocks(2 * kernel_threads());
  for (std::uint64_t at = 0; at < rows; at += blocks.size() * block_rows) {
    const std::size_t n = std::min<std::uint64_t>(blocks.size(), (rows - at + block_rows - 1) / block_rows);
    parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t k = b; k < e; ++k) {
        std::string& text = blocks[k];
        text.clear();
        const std::uint64_t first = at + k * block_rows, last = std::min<std::uint64_t>(rows, first + block_rows);
        for (std::uint64_t r = first; r < last; ++r) {
          interrupt_point(columns.size());
          for (std::size_t c = 0; c < columns.size(); ++c) {
            if (c) text += delim;
            if (r < frame.columns[c].size()) columns[c].append(r, text);
          }
          text.push_back('\n');
        }
      }
    });
    for (std::size_t k = 0; k < n; ++k) write_all(fd.get(), blocks[k]);
  }
  if (fd.close_now() != 0) throw errno_error(errno);
}

DataFrame parse_csv_text(std::string_view text, char32_t delimiter, bool header) {
  CsvReader reader(delimiter, header);
  reader.take(text, true);
  return reader.finish();
}

namespace {

// A regular file smaller than this is read into a buffer of its size: the copy costs less than
// mapping and unmapping it (an unmap interrupts every core the kernel threads ran on).
constexpr std::uint64_t map_min_bytes = std::uint64_t{1} << 20;

// The input from the start of the unfinished record on. A regular file is mapped: pieces read
// its pages where they lie (no copy, the page faults spread over the threads) and read pages
// leave the process as the window moves on. Anything else is read into a buffer.
class InputWindow {
 public:
  InputWindow(int fd, std::uint64_t regular_size) : fd_(fd) {
    if (regular_size == 0) return;
    if (regular_size < map_min_bytes) {
      left_ = regular_size + 1;  // and room for the read that finds the end
      return;
    }
    void* p = ::mmap(nullptr, regular_size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return;  // read into the buffer instead
    map_ = static_cast<const char*>(p);
    map_size_ = regular_size;
    ::madvise(p, regular_size, MADV_SEQUENTIAL);
  }
  ~InputWindow() {
    if (map_) ::munmap(const_cast<char*>(map_), map_size_);
  }
  InputWindow(const InputWindow&) = delete;
  InputWindow& operator=(const InputWindow&) = delete;

  const char* data() const { return map_ ? map_ + start_ : buf_.data(); }
  // Whether bytes read stay where they are (until dropped).
  bool mapped() const { return map_ != nullptr; }
  std::size_t size() const { return have_; }

  // About `want` more bytes (fewer from a pipe); 0 at the end of the input.
  std::size_t more(std::size_t want) {
    if (map_) {
      const std::size_t got = std::min<std::uint64_t>(want, map_size_ - start_ - have_);
      have_ += got;
      return got;
    }
    if (left_) want = std::max<std::uint64_t>(1, std::min<std::uint64_t>(want, left_));  // a file that grew: on
    if (buf_.size() < have_ + want) {
      // Doubling, but a buffer holding one long line stops at the line cap (exact reserves: a
      // long line costs itself, not the next power of two).
      std::size_t next = 2 * buf_.size();
      if (buf_.size() < max_line_bytes + read_block) next = std::min(next, max_line_bytes + read_block);
      const std::size_t size = std::max(have_ + want, next);
      if (size > room_) throw std::bad_alloc();
      buf_.reserve(size);
      buf_.resize(size);
    }
    for (;;) {
      ssize_t r = ::read(fd_, buf_.data() + have_, buf_.size() - have_);
      if (r < 0) {
        if (errno == EINTR) continue;
        throw errno_error(errno);
      }
      have_ += static_cast<std::size_t>(r);
      if (left_) left_ -= std::min<std::uint64_t>(left_ - 1, static_cast<std::uint64_t>(r));
      return static_cast<std::size_t>(r);
    }
  }

  // The first n bytes are read; with `keep`, a mapping's pages of them are let go of only at the
  // next drop (they are still to be read again).
  void drop(std::size_t n, bool keep = false) {
    have_ -= n;
    if (!map_) {
      std::memmove(buf_.data(), buf_.data() + n, have_);
      return;
    }
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t read_pages = (keep ? start_ : start_ + n) / page * page;
    if (read_pages > dropped_) {
      ::madvise(const_cast<char*>(map_) + dropped_, read_pages - dropped_, MADV_DONTNEED);
      dropped_ = read_pages;
    }
    start_ += n;
  }

 private:
  int fd_;
  const char* map_ = nullptr;
  std::uint64_t map_size_ = 0;
  std::size_t start_ = 0;  // in the mapping
  std::size_t dropped_ = 0;  // the mapping's pages before this were let go of
  std::vector<char> buf_;
  std::size_t have_ = 0;
  std::uint64_t left_ = 0;  // for a small regular file: its bytes not yet read and one
  std::uint64_t room_ = memory_headroom();
};

}  // namespace

DataFrame read_csv_file(const std::string& path, char32_t delimiter, bool header) {
  FileDescriptor fd = open_file(path, O_RDONLY);
  struct stat st {};
  const bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  const std::uint64_t size = regular ? static_cast<std::uint64_t>(st.st_size) : 0;
  CsvReader reader(delimiter, header);
  {
    // The input is let go of before the columns are joined: its last window's pages would
    // otherwise sit beside both the parts and the result.
    InputWindow in(fd.get(), size);
    std::size_t lines_end = 0;  // just past the last line feed in the window (0: none)
    // A record still open after a window waits until the window has doubled: an endless quoted
    // field is parsed a logarithmic number of times, not once per window.
    std::size_t parse_at = first_window_bytes;
    for (;;) {
      const std::size_t got = in.more(std::max(read_block, parse_at + read_block - std::min(parse_at, in.size())));
      if (got == 0) {
        reader.take({in.data(), in.size()}, true);
        break;
      }
      if (const void* nl = memrchr(in.data() + in.size() - got, '\n', got))
        lines_end = static_cast<std::size_t>(static_cast<const char*>(nl) - in.data()) + 1;
      // The line under way stays whole in the window, up to the cap (a device such as /dev/zero
      // never ends its line).
      if (in.size() - lines_end > max_line_bytes) {
        const auto held = static_cast<std::uint64_t>(count_line_feeds({in.data(), lines_end}));
        throw FrameError::io_error(vorka::fill("line {} is longer than {} bytes", reader.lines() + held + 1, max_line_bytes));
      }
      if (lines_end < parse_at) continue;
      const std::size_t tail = reader.take({in.data(), lines_end}, false, in.mapped());
      in.drop(tail, reader.holds_text());
      lines_end -= tail;
      parse_at = std::max(window_bytes, 2 * lines_end);
    }
  }
  DataFrame frame = reader.finish();
  // The pieces were built on the kernel threads, in their malloc arenas: what they freed goes
  // back to the system now rather than staying in the process beside the frame.
  malloc_trim(0);
  return frame;
}

}  // namespace vorka::frame
