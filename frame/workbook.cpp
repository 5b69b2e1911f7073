// frame/workbook.cpp: workbook text writer and parser.
#include "frame/workbook.hpp"

#include "core/text/number_text.hpp"
#include "core/text/unicode.hpp"
#include "frame/csv.hpp"
#include "frame/csv_classify.hpp"

#include <algorithm>
#include <cxxabi.h>
#include <optional>

namespace vorka::frame {

namespace {

constexpr std::string_view sheet_open = "---SHEET:";
constexpr std::string_view sheet_close = "---";

bool is_sheet_line(std::string_view line) {
  return line.size() >= sheet_open.size() + sheet_close.size() && line.starts_with(sheet_open) &&
         line.ends_with(sheet_close);
}

// A name its line would not give back is refused rather than written to come back as other
// columns or sheets. Any line ends at a line feed; the name line is also split at every comma and
// each part trimmed of White_Space, quotes meaning nothing there (as files already written rely
// on). `column` is null for the sheet's own name, on its sheet line.
void check_name(std::string_view sheet, const std::string* column) {
  const std::string_view name = column ? std::string_view(*column) : sheet;
  const char* why = column && name.find(',') != std::string_view::npos ? "holds a comma"
                    : name.find('\n') != std::string_view::npos        ? "holds a line feed"
                    : column && trim_white_space(name).size() != name.size() ? "starts or ends with white space"
                                                                             : nullptr;
  if (!why) return;
  if (column)
    throw FrameError::invalid_operation(vorka::fill("column name {} of sheet {} {}, which a workbook's name line cannot keep",
                                                    quoted_text(name), quoted_text(sheet), why));
  throw FrameError::invalid_operation(
      vorka::fill("sheet name {} {}, which a workbook's sheet line cannot keep", quoted_text(sheet), why));
}

// Appends a field to its column as a CSV reader does (csv_detail::push_field_as), but for a bare
// null, which is Null as it has always been in a workbook (a quoted "null" is the text).
void push_cell(ColumnBuilder& column, std::string_view field, bool quoted, FieldMode mode) {
  if ((field == "null" && !quoted) || mode == FieldMode::skip) return column.push_null();
  csv_detail::push_field_as(column, field, mode);
}

// f(line, line number, whether it ended with a CR LF, where it starts) for each line of text,
// numbered from line_no + 1; a carriage return before a line feed is not part of the line.
template <class F>
void each_line(std::string_view text, std::uint64_t line_no, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    ++line_no;
    const std::size_t nl = text.find('\n', pos);
    std::size_t stop = nl == std::string_view::npos ? text.size() : nl;
    const bool crlf = nl != std::string_view::npos && stop > pos && text[stop - 1] == '\r';
    if (crlf) --stop;
    const std::size_t at = pos;
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    f(text.substr(at, stop - at), line_no, crlf, at);
  }
}

// One sheet's table from its lines, built as they arrive, each column's fields taken as `modes`
// says (empty: each by its own text).
class SheetBuilder {
 public:
  SheetBuilder(MemoryBudget& budget, std::span<const FieldMode> modes = {})
      : splitter_(','), budget_(budget), modes_(modes) {}

  bool open() const { return splitter_.open(); }

  void line(std::string_view line, std::uint64_t line_no, bool crlf) {
    if (!named_) {
      // The name line, blank or not: split at every comma, quotes mean nothing here.
      std::size_t pos = 0;
      for (;;) {
        std::size_t comma = line.find(',', pos);
        std::string_view part = line.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        part = trim_white_space(part);
        names_.emplace_back(part);
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
      }
      budget_.charge(names_.size() * (sizeof(std::string) + sizeof(ColumnBuilder)) + line.size());
      cols_.reserve(names_.size());
      for (std::size_t i = 0; i < names_.size(); ++i) cols_.emplace_back(&budget_);
      named_ = true;
      return;
    }
    if (!splitter_.open() && trim_white_space(line).empty()) return;
    if (splitter_.feed(line, true, line_no, crlf)) row();
  }

  DataFrame finish() {
    splitter_.check_closed();
    std::vector<std::pair<std::string, Series>> pairs;
    pairs.reserve(names_.size());
    for (std::size_t i = 0; i < names_.size(); ++i) pairs.emplace_back(std::move(names_[i]), Series(cols_[i].finish()));
    return frame_from_named_columns(std::move(pairs));
  }

 private:
  void row() {
    auto& fields = splitter_.fields();
    const std::size_t n = splitter_.count();
    if (n > cols_.size()) throw too_many_fields(splitter_.first_line(), cols_.size(), n);
    for (std::size_t i = 0; i < cols_.size(); ++i)
      if (i < n) push_cell(cols_[i], fields[i], splitter_.quoted(i), i < modes_.size() ? modes_[i] : FieldMode::infer);
      else cols_[i].push_null();
    splitter_.reset();
  }

  RecordSplitter splitter_;
  MemoryBudget& budget_;  // shared by every sheet of one text
  std::span<const FieldMode> modes_;
  bool named_ = false;
  std::vector<std::string> names_;
  std::vector<ColumnBuilder> cols_;  // each charges budget_
};

}  // namespace

void workbook_put_sheet(Workbook& book, std::string name, DataFrame frame) {
  auto [it, added] = book.places.try_emplace(name, book.sheets.size());
  if (!added) {
    book.sheets[it->second].frame = std::move(frame);
    return;
  }
  try {
    book.sheets.push_back({std::move(name), std::move(frame)});
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    book.places.erase(it);
    throw;
  }
}

const Sheet* workbook_find_sheet(const Workbook& book, std::string_view name) {
  auto it = book.places.find(name);
  return it == book.places.end() ? nullptr : &book.sheets[it->second];
}

std::string workbook_write_text(const Workbook& book) {
  std::string out;
  for (const auto& sheet : book.sheets) {
    check_name(sheet.name, nullptr);
    out += sheet_open;
    out += sheet.name;
    out += sheet_close;
    out.push_back('\n');
    const DataFrame& f = sheet.frame;
    const std::size_t names_start = out.size();
    for (std::size_t c = 0; c < f.names.size(); ++c) {
      if (c) out.push_back(',');
      check_name(sheet.name, &f.names[c]);
      out += f.names[c];
    }
    // A name line that reads as a sheet header line is kept a name line by a space before it,
    // which the reading trims away.
    if (is_sheet_line(std::string_view(out).substr(names_start))) out.insert(names_start, 1, ' ');
    out.push_back('\n');
    std::vector<CsvColumnText> columns;
    columns.reserve(f.columns.size());
    for (const Series& c : f.columns) columns.emplace_back(*c.column, ",", CellFormat::workbook);
    // By position: two columns of one name each keep their own values.
    for (std::uint64_t r = 0; r < f.nrows(); ++r) {
      const std::size_t start = out.size();
      for (std::size_t c = 0; c < f.columns.size(); ++c) {
        if (c) out.push_back(',');
        if (r < f.columns[c].size()) columns[c].append(r, out);
      }
      // The row's first line as the reading sees it: to the first line feed (a quoted cell may
      // hold one), a carriage return before it dropped.
      std::string_view first_line = std::string_view(out).substr(start);
      first_line = first_line.substr(0, first_line.find('\n'));
      if (first_line.ends_with('\r')) first_line.remove_suffix(1);
      if (is_sheet_line(first_line)) {
        // A text cell "---SHEET:...": quoted, so the line stays data when read back.
        const FrameValue cell = f.columns[0][r];  // a copy: the text is read from it below
        const std::string_view first = cell.as_text();
        std::string rest = out.substr(start + first.size());
        out.resize(start);
        out.push_back('"');
        for (char ch : first) {
          if (ch == '"') out.push_back('"');
          out.push_back(ch);
        }
        out.push_back('"');
        out += rest;
      } else if (trim_white_space(std::string_view(out).substr(start)).empty()) {
        // A row alone on its line (one column) that would leave the line blank, which the
        // reading skips as it always has: an empty quoted field instead, read as a Null.
        out.resize(start);
        out += "\"\"";
      }
      out.push_back('\n');
    }
  }
  return out;
}

Workbook workbook_parse_text(std::string_view text) {
  Workbook book;
  MemoryBudget budget;
  std::optional<std::string> name;
  std::optional<SheetBuilder> sheet;
  std::size_t sheet_from = 0;        // where the sheet's lines start in text
  std::uint64_t sheet_line = 0;      // the line before them
  // A sheet ends before `end`; its columns that came in several kinds are read again from its
  // lines, their fields as texts (settle_column_kinds).
  auto finish = [&](std::size_t end) {
    if (!sheet) return;
    DataFrame frame = sheet->finish();
    sheet.reset();
    const std::vector<FieldMode> modes = settle_column_kinds(frame);
    if (!modes.empty()) {
      SheetBuilder again(budget, modes);
      each_line(text.substr(sheet_from, end - sheet_from), sheet_line,
                [&](std::string_view line, std::uint64_t no, bool crlf, std::size_t) { again.line(line, no, crlf); });
      take_text_columns(frame, again.finish(), modes, FrameError::io_error("the text changed while it was read"));
    }
    workbook_put_sheet(book, std::move(*name), std::move(frame));
  };
  each_line(text, 0, [&](std::string_view line, std::uint64_t line_no, bool crlf, std::size_t at) {
    if (is_sheet_line(line) && !(sheet && sheet->open())) {
      finish(at);
      name = std::string(line.substr(sheet_open.size(), line.size() - sheet_open.size() - sheet_close.size()));
      sheet.emplace(budget);
      sheet_from = std::min(text.size(), at + line.size() + (crlf ? 2 : 1));
      sheet_line = line_no;
    } else if (sheet) {
      sheet->line(line, line_no, crlf);
    }
  });
  finish(text.size());
  return book;
}

}  // namespace vorka::frame
