// frame/csv.cpp: CSV cell text, record splitting, cell inference, file writer and reader.
#include "frame/csv.hpp"

#include "core/interrupt.hpp"
#include "core/memory_headroom.hpp"
#include "core/text/number_text.hpp"
#include "core/text/unicode.hpp"
#include "frame/file_io.hpp"

#include <fast_float/fast_float.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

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

bool ascii_iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Decimal number or inf/infinity/nan after an optional sign; nothing else ("nan(x)", "1e",
// "1_000" and hex stay text).
bool float_grammar(std::string_view t) {
  std::size_t i = 0, n = t.size();
  if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
  std::string_view rest = t.substr(i);
  if (ascii_iequals(rest, "inf") || ascii_iequals(rest, "infinity") || ascii_iequals(rest, "nan")) return true;
  std::size_t digits = 0;
  while (i < n && is_digit(t[i])) ++i, ++digits;
  if (i < n && t[i] == '.') {
    ++i;
    while (i < n && is_digit(t[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && is_digit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == n;
}

class CsvBuilder {
 public:
  CsvBuilder(char32_t delimiter, bool header) : splitter_(delimiter), header_(header) {}

  void line(std::string_view line) {
    interrupt_point(line.size());
    ++line_no_;
    if (!valid_utf8(line)) throw FrameError::io_error("stream did not contain valid UTF-8");
    const bool naming = header_ && !names_fixed_;  // the first line names the columns, blank or not
    if (!splitter_.open() && !naming && trim_white_space(line).empty()) return;  // no row
    if (!splitter_.feed(line, true, line_no_)) return;  // a quoted field goes on over the line feed
    if (naming)
      fix_names(true);
    else
      record();
  }

  std::uint64_t lines() const { return line_no_; }

  DataFrame finish() {
    splitter_.check_closed();
    std::vector<std::pair<std::string, Series>> pairs;
    pairs.reserve(names_.size());
    for (std::size_t i = 0; i < names_.size(); ++i) pairs.emplace_back(std::move(names_[i]), Series(std::move(cols_[i])));
    return frame_from_named_columns(std::move(pairs));
  }

 private:
  void fix_names(bool from_header) {
    auto& fields = splitter_.fields();
    std::size_t n = splitter_.count();
    budget_.charge(n * (sizeof(std::string) + sizeof(Cells) + sizeof(TextPool)));
    names_.clear();
    for (std::size_t i = 0; i < n; ++i) names_.push_back(from_header ? fields[i] : "col_" + std::to_string(i));
    cols_.assign(n, Cells{});
    pools_.assign(n, TextPool{});
    names_fixed_ = true;
    splitter_.reset();
  }

  void record() {
    if (!names_fixed_) {
      // Without a header the first data line fixes the columns and is read as a row too.
      std::vector<std::string> keep(splitter_.fields().begin(), splitter_.fields().begin() + splitter_.count());
      std::size_t n = keep.size();
      fix_names(false);
      for (std::size_t i = 0; i < n; ++i) splitter_.fields()[i] = std::move(keep[i]);
      row(n);
    } else {
      row(splitter_.count());
    }
    splitter_.reset();
  }

  void row(std::size_t nfields) {
    // Every row makes one cell per column, present or not: each costs memory, not file bytes.
    auto& fields = splitter_.fields();
    for (std::size_t i = 0; i < cols_.size(); ++i) {
      FrameValue cell = i < nfields ? csv_parse_cell(fields[i], pools_[i], budget_) : FrameValue::null();
      budget_.push(cols_[i], std::move(cell));
    }
  }

  RecordSplitter splitter_;
  bool header_;
  bool names_fixed_ = false;
  std::uint64_t line_no_ = 0;
  std::vector<std::string> names_;
  std::vector<Cells> cols_;
  std::vector<TextPool> pools_;
  MemoryBudget budget_;
};

// Large writes: the chunking of the output is not observable, only its bytes.
constexpr std::size_t write_block = 1 << 20;
constexpr std::size_t read_block = 1 << 20;

}  // namespace

RecordSplitter::RecordSplitter(char32_t delimiter) : delim_(utf8_of(delimiter)) {}

bool RecordSplitter::feed(std::string_view line, bool may_continue, std::uint64_t line_no) {
  const char d0 = delim_[0];
  const std::size_t dn = delim_.size();
  std::size_t i = 0, n = line.size();
  while (i < n) {
    // The run up to the next quote or delimiter start goes in whole.
    std::size_t j = i;
    if (in_quotes_) {
      while (j < n && line[j] != '"') ++j;
    } else {
      while (j < n && line[j] != '"' && line[j] != d0) ++j;
    }
    cur_.append(line.data() + i, j - i);
    i = j;
    if (i >= n) break;
    if (line[i] == '"') {
      if (!in_quotes_) {
        in_quotes_ = true;
        at_start_ = !quoted_in_field_ && trim_white_space(cur_).empty();
        quoted_in_field_ = true;
        quote_line_ = line_no;
        ++i;
      } else if (i + 1 < n && line[i + 1] == '"') {
        cur_.push_back('"');
        i += 2;
      } else {
        in_quotes_ = false;
        at_start_ = false;
        ++i;
      }
    } else if (line.compare(i, dn, delim_) == 0) {
      end_field();
      i += dn;
    } else {
      cur_.push_back(line[i]);
      ++i;
    }
  }
  if (in_quotes_ && at_start_ && may_continue) {
    cur_.push_back('\n');
    return false;
  }
  end_field();
  return true;
}

void RecordSplitter::reset() {
  used_ = 0;
  in_quotes_ = at_start_ = quoted_in_field_ = false;
  cur_.clear();
}

void RecordSplitter::check_closed() const {
  if (open()) throw FrameError::io_error(vorka::fill("quote opened on line {} is never closed", quote_line_));
}

void RecordSplitter::end_field() {
  std::string_view t = trim_white_space(cur_);
  if (used_ == fields_.size()) fields_.emplace_back();
  fields_[used_].assign(t.data(), t.size());
  ++used_;
  cur_.clear();
  in_quotes_ = at_start_ = quoted_in_field_ = false;
}

void csv_cell_text(const FrameValue& v, std::string_view delim, std::string& out) {
  switch (v.kind()) {
    case ValueKind::null: break;
    case ValueKind::boolean: out += v.as_bool() ? "true" : "false"; break;
    case ValueKind::integer: {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.as_int());
      out.append(buf, end);
      break;
    }
    case ValueKind::floating: out += float_plain_text(v.as_float()); break;
    case ValueKind::text: append_text_cell(v.as_text(), delim, out); break;
  }
}

std::vector<std::string> csv_split_line(std::string_view line, char32_t delimiter) {
  RecordSplitter s(delimiter);
  s.feed(line, false);
  auto& f = s.fields();
  f.resize(s.count());
  return std::move(f);
}

bool parse_number_cell(std::string_view t, FrameValue& out) {
  if (t.empty()) return false;
  const std::size_t sign = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  bool digits = t.size() > sign;
  for (std::size_t i = sign; digits && i < t.size(); ++i) digits = is_digit(t[i]);
  const char* b = t.data() + (t[0] == '+' ? 1 : 0);
  const char* e = t.data() + t.size();
  if (digits) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(b, e, v);
    if (ec == std::errc{} && p == e) {
      out = FrameValue::integer(v);
      return true;
    }
  }
  if (!float_grammar(t)) return false;
  double d = 0;
  // Out of range still stores infinity or zero, as a correctly rounded read gives.
  fast_float::from_chars(b, e, d);
  out = FrameValue::floating(d);
  return true;
}

FrameValue csv_parse_cell(std::string_view t, TextPool& texts, MemoryBudget& budget) {
  if (t.empty()) return FrameValue::null();
  FrameValue number;
  if (parse_number_cell(t, number)) return number;
  if (t.size() <= 5) {
    if (ascii_iequals(t, "true") || ascii_iequals(t, "yes")) return FrameValue::boolean(true);
    if (ascii_iequals(t, "false") || ascii_iequals(t, "no")) return FrameValue::boolean(false);
  }
  return texts.text(t, &budget);
}

void write_csv_file(const DataFrame& frame, const std::string& path, char32_t delimiter, bool header) {
  FileDescriptor fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  const std::string delim = utf8_of(delimiter);
  std::string out;
  out.reserve(write_block + 4096);
  auto flush_if_full = [&] {
    if (out.size() >= write_block) {
      write_all(fd.get(), out);
      out.clear();
    }
  };
  if (header) {
    for (std::size_t c = 0; c < frame.names.size(); ++c) {
      if (c) out += delim;
      append_text_cell(frame.names[c], delim, out);
    }
    out.push_back('\n');
  }
  const std::uint64_t rows = frame.nrows();
  for (std::uint64_t r = 0; r < rows; ++r) {
    interrupt_point(frame.columns.size());
    for (std::size_t c = 0; c < frame.columns.size(); ++c) {
      if (c) out += delim;
      const Series& col = frame.columns[c];
      if (r < col.size()) csv_cell_text(col[r], delim, out);
    }
    out.push_back('\n');
    flush_if_full();
  }
  write_all(fd.get(), out);
  if (fd.close_now() != 0) throw errno_error(errno);
}

DataFrame parse_csv_text(std::string_view text, char32_t delimiter, bool header) {
  CsvBuilder b(delimiter, header);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::size_t stop = end;
    if (nl != std::string_view::npos && stop > pos && text[stop - 1] == '\r') --stop;
    b.line(text.substr(pos, stop - pos));
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return b.finish();
}

DataFrame read_csv_file(const std::string& path, char32_t delimiter, bool header) {
  FileDescriptor fd = open_file(path, O_RDONLY);
  CsvBuilder b(delimiter, header);
  const std::uint64_t room = memory_headroom();
  std::vector<char> buf;  // exact reserves: a long line costs itself, not the next power of two
  std::size_t have = 0;
  bool eof = false;
  while (!eof) {
    if (buf.size() < have + read_block) {
      const std::size_t want = std::max(have + read_block, std::min(2 * buf.size(), max_line_bytes + read_block));
      if (want > room) throw std::bad_alloc();
      buf.reserve(want);
      buf.resize(want);
    }
    ssize_t r = ::read(fd.get(), buf.data() + have, read_block);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw errno_error(errno);
    }
    if (r == 0) eof = true;
    std::size_t scanned_from = have;
    have += static_cast<std::size_t>(r);
    std::string_view data(buf.data(), have);
    std::size_t pos = 0;
    for (;;) {
      std::size_t nl = data.find('\n', std::max(pos, scanned_from));
      if (nl == std::string_view::npos) break;
      std::size_t stop = nl;
      if (stop > pos && data[stop - 1] == '\r') --stop;
      b.line(data.substr(pos, stop - pos));
      pos = nl + 1;
    }
    if (eof && pos < have) {
      b.line(data.substr(pos));
      pos = have;
    }
    // Keep the unfinished line at the front; a line longer than a block grows the buffer, up to
    // the cap (a device such as /dev/zero never ends its line).
    std::memmove(buf.data(), buf.data() + pos, have - pos);
    have -= pos;
    if (have > max_line_bytes)
      throw FrameError::io_error(vorka::fill("line {} is longer than {} bytes", b.lines() + 1, max_line_bytes));
  }
  return b.finish();
}

}  // namespace vorka::frame
