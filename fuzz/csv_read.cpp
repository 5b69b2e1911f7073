// fuzz/csv_read.cpp: libFuzzer target for the CSV reader (records over lines, cell inference,
// pieces read side by side and read again, windows of a file, the join of the parts).
//
// Input: byte 0 picks the delimiter; byte 1 the header flag (bit 0), a reading of the text
// written to a file instead of the text in memory (bit 1), and the reader's piece size (bits 2-5:
// 0 the usual sizes, else 2^(k-1) bytes, so a small text is read in many pieces and, from a file,
// in many windows, mapped or not); the rest is the file's text.
// Properties: the reader returns a frame whose columns all hold the row count, or fails with its
// IoError or MemoryError (the memory guard); nothing else. It fails with IoError exactly when a
// plain reading, written here apart from the reader's splitter and number reader, fails (invalid
// UTF-8, a quote open at the end, a record with more fields than the first). Otherwise its names and every cell it returns, whatever
// storage its column took, equal those of the plain reading; and so does every cell of the same
// fields built with their texts kept in an arena.
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/column.hpp"
#include "frame/csv.hpp"

using namespace vorka;
using frame::FrameValue;
using frame::ValueKind;

namespace {

// The plain reading: a byte at a time, nothing shared with the reader but the value type.

// The character at s[i] (valid UTF-8), i moved past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

bool utf8_ok(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : b >= 0xC2 && b < 0xE0 ? 2 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xF0 && b < 0xF5 ? 4 : 0;
    if (len == 0 || s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    std::size_t j = i;
    const char32_t c = next_code_point(s, j);
    const char32_t least = len == 3 ? 0x800 : len == 4 ? 0x10000 : 0;
    if (c < least || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
    i = j;
  }
  return true;
}

bool white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim(std::string_view s) {
  std::size_t begin = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    if (!white(next_code_point(s, i))) {
      if (begin == s.size()) begin = at;
      end = i;
    }
  }
  return begin < end ? std::string(s.substr(begin, end - begin)) : std::string();
}

bool iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if ((a[i] >= 'A' && a[i] <= 'Z' ? a[i] - 'A' + 'a' : a[i]) != lower[i]) return false;
  return true;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// A sign, then: digits (an Int when they fit in 64 bits); inf, infinity or nan in any case; or
// digits with at most one '.', one digit at least, and an exponent with digits or none.
std::optional<FrameValue> number(const std::string& t) {
  const std::size_t sign = !t.empty() && (t[0] == '+' || t[0] == '-');
  const std::string_view rest = std::string_view(t).substr(sign);
  if (rest.empty()) return std::nullopt;
  auto as_float = [&] { return FrameValue::floating(std::strtod(t.c_str(), nullptr)); };
  if (iequals(rest, "inf") || iequals(rest, "infinity") || iequals(rest, "nan")) return as_float();
  using u128 = unsigned __int128;
  std::size_t i = 0, digits = 0;
  u128 v = 0;  // stops growing once past any Int
  while (i < rest.size() && digit(rest[i])) {
    if (v <= u128{1} << 64) v = 10 * v + static_cast<unsigned>(rest[i] - '0');
    ++i, ++digits;
  }
  if (i == rest.size()) {
    const u128 limit = u128{1} << 63;
    if (t[0] == '-' && v <= limit) return FrameValue::integer(static_cast<std::int64_t>(-static_cast<__int128>(v)));
    if (t[0] != '-' && v < limit) return FrameValue::integer(static_cast<std::int64_t>(v));
    return as_float();
  }
  if (rest[i] == '.')
    for (++i; i < rest.size() && digit(rest[i]); ++i) ++digits;
  if (digits == 0) return std::nullopt;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    const std::size_t first = i;
    while (i < rest.size() && digit(rest[i])) ++i;
    if (i == first) return std::nullopt;
  }
  if (i != rest.size()) return std::nullopt;
  return as_float();
}

FrameValue cell(const std::string& t) {
  if (t.empty()) return {};
  if (auto n = number(t)) return *n;
  if (iequals(t, "true")) return FrameValue::boolean(true);
  if (iequals(t, "false")) return FrameValue::boolean(false);
  return FrameValue::text(t);
}

// A column's values from its fields (none where a record had none): each by its own text when
// they are all Ints, all numbers (then Floats), or all Bools; else each field as a text.
std::vector<FrameValue> column_values(const std::vector<std::optional<std::string>>& fields) {
  std::vector<FrameValue> values;
  unsigned kinds = 0;
  for (const auto& f : fields) {
    values.push_back(f ? cell(*f) : FrameValue());
    if (!values.back().is_null()) kinds |= 1u << static_cast<unsigned>(values.back().kind());
  }
  constexpr unsigned ints = 1u << static_cast<unsigned>(ValueKind::integer);
  constexpr unsigned numbers = ints | 1u << static_cast<unsigned>(ValueKind::floating);
  if ((kinds & (kinds - 1)) == 0) return values;
  for (std::size_t r = 0; r < fields.size(); ++r) {
    if (values[r].is_null()) continue;
    if (kinds == numbers) {
      if (values[r].kind() == ValueKind::integer) values[r] = FrameValue::floating(static_cast<double>(values[r].as_int()));
    } else {
      values[r] = FrameValue::text(*fields[r]);
    }
  }
  return values;
}

// A character of the Basic Multilingual Plane as UTF-8.
std::string utf8(char32_t c) {
  if (c < 0x80) return {static_cast<char>(c)};
  if (c < 0x800) return {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
  return {static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
}

struct Plain {
  bool failed = false;
  std::vector<std::string> names;
  std::vector<std::vector<FrameValue>> rows;  // each as wide as the first record
};

// Lines end at a line feed (a carriage return before it dropped). A quote opening a field (after
// White_Space only) and still open at the end of a line goes on over the line end (a CR LF kept
// whole); one opened later in a field ends with its line; a doubled quote inside quotes is one
// quote. Fields are trimmed of the White_Space before their first quote and after their last
// once unquoted. Blank lines are no records, but for the header's. A column takes one kind as a
// whole (column_values).
Plain plain_reading(std::string_view text, char32_t delimiter, bool header) {
  Plain out;
  if (!utf8_ok(text)) {
    out.failed = true;
    return out;
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // one byte order mark is skipped
  const std::string delim = utf8(delimiter);
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> fields;
  std::string field;
  bool going_on = false, in_quotes = false, at_start = false, quoted = false;
  std::size_t quoted_from = 0, quoted_to = 0;  // the field's quoted text, in `field`
  auto end_field = [&] {
    if (!quoted) return trim(field);
    if (in_quotes) quoted_to = field.size();
    std::string head = trim(field.substr(0, quoted_from) + "x"), tail = trim("x" + field.substr(quoted_to));
    head.pop_back();
    return head + field.substr(quoted_from, quoted_to - quoted_from) + tail.substr(1);
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::size_t stop = nl == std::string_view::npos ? text.size() : nl;
    const bool crlf = nl != std::string_view::npos && stop > pos && text[stop - 1] == '\r';
    if (crlf) --stop;
    const std::string_view line = text.substr(pos, stop - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!going_on && !(header && records.empty()) && trim(line).empty()) continue;
    for (std::size_t i = 0; i < line.size();) {
      const char c = line[i];
      if (in_quotes) {
        if (c != '"') {
          field += c;
          ++i;
        } else if (i + 1 < line.size() && line[i + 1] == '"') {
          field += '"';
          i += 2;
        } else {
          in_quotes = at_start = false;
          quoted_to = field.size();
          ++i;
        }
      } else if (c == '"') {
        at_start = !quoted && trim(field).empty();
        if (!quoted) quoted_from = field.size();
        in_quotes = quoted = true;
        ++i;
      } else if (line.substr(i, delim.size()) == delim) {
        fields.push_back(end_field());
        field.clear();
        quoted = false;
        i += delim.size();
      } else {
        field += c;
        ++i;
      }
    }
    if (in_quotes && at_start) {
      field += crlf ? "\r\n" : "\n";
      going_on = true;
      continue;
    }
    fields.push_back(end_field());
    records.push_back(std::move(fields));
    fields.clear();
    field.clear();
    going_on = in_quotes = at_start = quoted = false;
  }
  if (going_on) {
    out.failed = true;
    return out;
  }
  if (records.empty()) return out;
  const std::size_t width = records[0].size();
  if (header) out.names = records[0];
  else
    for (std::size_t i = 0; i < width; ++i) out.names.push_back("col_" + std::to_string(i));
  std::vector<std::vector<std::optional<std::string>>> columns(width);
  for (std::size_t r = header ? 1 : 0; r < records.size(); ++r) {
    if (records[r].size() > width) {  // a record longer than the first is refused
      out.failed = true;
      return out;
    }
    for (std::size_t i = 0; i < width; ++i)
      columns[i].push_back(i < records[r].size() && !records[r][i].empty() ? std::optional(records[r][i]) : std::nullopt);
  }
  out.rows.assign(records.size() - (header ? 1 : 0), std::vector<FrameValue>(width));
  for (std::size_t i = 0; i < width; ++i) {
    const std::vector<FrameValue> values = column_values(columns[i]);
    for (std::size_t r = 0; r < values.size(); ++r) out.rows[r][i] = values[r];
  }
  return out;
}

bool same_cell(const FrameValue& a, const FrameValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::null: return true;
    case ValueKind::boolean: return a.as_bool() == b.as_bool();
    case ValueKind::integer: return a.as_int() == b.as_int();
    case ValueKind::floating:
      return std::bit_cast<std::uint64_t>(a.as_float()) == std::bit_cast<std::uint64_t>(b.as_float());
    case ValueKind::text: return a.as_text() == b.as_text();
  }
  return false;
}

// Column c's cells again through builders that keep texts in an arena, an entry a row (what a
// column of mostly distinct texts gets), in two pieces joined as the reader joins its runs, then
// gathered backwards: every cell as the plain reading has it.
void check_arena(const std::vector<std::vector<FrameValue>>& rows, std::size_t c) {
  const std::size_t n = rows.size(), half = n / 2;
  frame::ColumnBuilder first, second;
  first.prefer_arena(0);
  second.prefer_arena(0);
  for (std::size_t r = 0; r < n; ++r) (r < half ? first : second).push(rows[r][c]);
  const frame::ColumnRef a = first.finish(), b = second.finish();
  const frame::Column* parts[] = {a.get(), b.get()};
  const frame::ColumnRef all = frame::concat_columns(parts);
  std::vector<std::uint64_t> back(n);
  for (std::size_t r = 0; r < n; ++r) back[r] = n - 1 - r;
  const frame::ColumnRef taken = all->take(back);
  for (std::size_t r = 0; r < n; ++r)
    if (!same_cell(all->cell(r), rows[r][c]) || !same_cell(taken->cell(r), rows[n - 1 - r][c])) __builtin_trap();
}

// The reader's frame, or none when it failed with IoError.
template <class Read>
std::optional<frame::DataFrame> unless_io_error(Read&& read) {
  try {
    return read();
  } catch (const frame::FrameError& e) {
    if (e.code() != frame::FrameErrc::io_error) __builtin_trap();
    return std::nullopt;
  }
}

// The text read in memory, or written to a file of the run's own (removed after the read).
std::optional<frame::DataFrame> read(std::string_view text, char32_t delimiter, bool header, bool from_file) {
  if (!from_file) return unless_io_error([&] { return frame::parse_csv_text(text, delimiter, header); });
  static const std::string path = "/tmp/vorka_fuzz_csv_read_" + std::to_string(getpid()) + ".csv";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) std::abort();
  struct Remove {
    ~Remove() { std::remove(path.c_str()); }
  } remove;
  return unless_io_error([&] { return frame::read_csv_file(path, delimiter, header); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static constexpr char32_t delimiters[] = {',', ';', '\t', ' ', '"', '|', U'\u00e9', U'\u3000'};
  const char32_t delimiter = delimiters[data[0] % std::size(delimiters)];
  const bool header = data[1] & 1, from_file = data[1] & 2;
  const unsigned piece_code = (data[1] >> 2) & 15;
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  frame::set_csv_piece_bytes_for_testing(piece_code ? std::size_t{1} << (piece_code - 1) : 0);
  std::optional<frame::DataFrame> f;
  try {
    f = read(text, delimiter, header, from_file);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  const Plain plain = plain_reading(text, delimiter, header);
  if (plain.failed != !f) __builtin_trap();
  if (!f) return 0;
  if (f->names != plain.names || f->columns.size() != f->names.size() || f->nrows() != plain.rows.size()) __builtin_trap();
  for (const auto& c : f->columns)
    if (c.size() != f->nrows()) __builtin_trap();
  for (std::size_t r = 0; r < plain.rows.size(); ++r)
    for (std::size_t c = 0; c < f->ncols(); ++c)
      if (!same_cell(f->columns[c][r], plain.rows[r][c])) __builtin_trap();
  for (std::size_t c = 0; c < f->ncols(); ++c) check_arena(plain.rows, c);
  return 0;
}
