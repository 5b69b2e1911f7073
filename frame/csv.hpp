// frame/csv.hpp: CSV text: the cell text, line splitting, cell inference, and the file writer
// and reader.
//
// Records: a field whose quote opens at its start and stays open at the end of a line goes on
// over the line feed (the line feed is kept), so text with line feeds, as the writer quotes it,
// reads back whole; a quote opened mid-field ends with its line, so a stray `5" screen` cannot
// swallow the rest of a file, and a quote still open at the end of the input is an error.
// Header names are quoted like Str cells.
// Line ends: a line feed, a CR LF, or a lone carriage return (older spreadsheet exports end their
// lines so): an input holding a lone CR is read whole, its lone CRs outside quoted fields that go
// on over lines made line feeds first (a CR inside such a field stays its text).
// Reading: the text is cut into pieces at line starts that are read on the kernel threads
// (core/parallel_for.hpp), each as if a record began there; a piece whose start turns out to lie
// inside the previous piece's unfinished record is read again from that record's start, so the
// rows are exactly those of one reading from the top. A value's kind comes from its own field
// first, so pieces need no agreement on a column's kind: each piece builds its columns typed
// (frame/column.hpp) as it splits its lines (a column of few distinct texts from a table of its
// fields, a run of pieces at a time, during the next window's split where the file is mapped,
// else as soon as the run's pieces are read) and the parts are joined at the end (as cells when
// their fields spell different kinds). A column then takes one kind as a whole
// (settle_column_kinds): a column whose values make it texts is read as texts from the next
// window on, and the input before is read once more for it. The file goes through in windows of 16 MiB
// after a first small one (a regular file is mapped, its read pages let go), so its text never
// sits in the process whole.
// Writing: a typed column formats from its storage (CsvColumnText; Ints, Floats, Bools and
// texts straight into the block's bytes), rows in blocks on the kernel threads, each batch of
// blocks written in order while the next is formatted.
// Limits: the reader charges its field tables, the columns it builds (missing fields become
// Nulls) and their texts to a MemoryBudget (frame/table.hpp), so a long header over a million short lines is
// MemoryError; a line (a run without a line feed) longer than max_line_bytes is refused.
// A record with more fields than the header (or, without one, the first record) is refused
// rather than cut; one UTF-8 byte order mark at the start of the input is skipped.
// Errors:  FrameError IoError with the system's text, "stream did not contain valid UTF-8",
//          "quote opened on line {} is never closed", "line {} is longer than {} bytes" or
//          "expected {} fields in line {}, saw {}" (the line the record begins on); a file's
//          errors end in ": {path}".
#pragma once

#include "frame/table.hpp"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorka::frame {

// The text of one cell, read back as written: Null empty, Bool true/false, Ints plain, Floats
// with a ".0" when whole, Str quoted when it holds the delimiter, a double quote, a line feed or
// a carriage return, is empty or has White_Space at an end; a number or a Bool quoted when its
// text holds the delimiter (".", "-", "e", a digit, "t"). In a workbook a text "null" is quoted
// too: a bare null is the workbook's Null.
enum class CellFormat : std::uint8_t { csv, workbook };
void csv_cell_text(const FrameValue& v, std::string_view delimiter_utf8, std::string& out,
                   CellFormat format = CellFormat::csv);
// The same texts for the cells of one column, made from its storage: a text column's distinct
// texts are quoted once each. The column must outlive it.
class CsvColumnText {
 public:
  CsvColumnText(const Column& column, std::string_view delimiter_utf8, CellFormat format = CellFormat::csv);
  void append(std::size_t row, std::string& out) const;
  // A text column's field for dictionary code `code`, when its distinct texts were quoted once
  // each (has_fields()).
  bool has_fields() const { return !ends_.empty(); }
  std::string_view field(std::uint32_t code) const {
    const std::size_t begin = code == 0 ? 0 : ends_[code - 1];
    return std::string_view(quoted_).substr(begin, ends_[code] - begin);
  }

 private:
  const Column& column_;
  std::string_view delim_;
  CellFormat format_;
  bool quote_values_;              // numbers' and Bools' texts may hold the delimiter
  std::string quoted_;             // the dictionary's texts as fields, one after another
  std::vector<std::size_t> ends_;  // where each ends in quoted_ (empty: not made)
  std::unique_ptr<CsvColumnText> typed_;  // a mixed column's typed rows (no cells made)
};
// The fields of one line, each unquoted and trimmed of White_Space; at least one.
std::vector<std::string> csv_split_line(std::string_view line, char32_t delimiter);

// How a reader takes the fields of a column: each by its own text (push_field,
// frame/csv_classify.hpp), each as a text (empty Null), or not at all (a column a second read
// does not want); `integer`, `floating` and `boolean`: by its own text as infer, but a column
// whose values so far are all Ints reads a '-' and up to sixteen digits at once
// (push_int_field), one of Floats (Ints among them) each number straight as a Float
// (push_float_field), which the column as a whole would make it, and one of Bools looks for true
// or false first (push_bool_field).
enum class FieldMode : std::uint8_t { infer, text, skip, integer, floating, boolean };

// A column read from text takes one kind as a whole: Int when every value is an Int, Float when
// every one is a number and one a Float (an integer past 64 bits, kept as its text by
// push_field, made a Float too), Bool when every one is a Bool, else every field is a text as
// written (a column of integers one of which passes 64 bits among them).
// Each field's own kind comes first (push_field); this settles the columns that came out mixed:
// numbers with a Float among them become Float here, and any other column of several kinds is
// to be read again with its fields as texts. Returns the modes of that second read
// (text for those columns, skip for the rest), or nothing when no column needs it.
std::vector<FieldMode> settle_column_kinds(DataFrame& frame);
// The columns of `texts` (the second read) whose mode is text, put in place of frame's: their
// row counts must agree (else the input changed between the reads: `changed` is thrown).
void take_text_columns(DataFrame& frame, const DataFrame& texts, std::span<const FieldMode> modes,
                       const FrameError& changed);

// "expected {} fields in line {}, saw {}": a record with more fields than the columns (the CSV and
// workbook readers refuse it rather than drop its surplus).
FrameError too_many_fields(std::uint64_t line, std::size_t columns, std::size_t fields);

// Splits records of lines: a field whose quote opens at its start and is still open at the end
// of a line goes on over the line feed. The delimiter is matched as UTF-8 bytes (lines are
// valid UTF-8, so a match always starts at a character).
class RecordSplitter {
 public:
  explicit RecordSplitter(char32_t delimiter);
  // Splits line (line line_no of the input, counted from 1) into the record under way; true when
  // the record is complete. With `may_continue` false an open quote simply ends with the line.
  // `crlf`: the line ended with a CR LF, which a field going on over it keeps.
  // Fields without quotes are views of their lines: the lines of a record must outlive the use
  // of its fields.
  bool feed(std::string_view line, bool may_continue, std::uint64_t line_no = 0, bool crlf = false);
  // The fields of the completed record, unquoted and trimmed of the White_Space outside their
  // quotes (valid until the next feed or reset, and while its lines are).
  const std::vector<std::string_view>& fields() const { return fields_; }
  std::size_t count() const { return fields_.size(); }
  // Whether field i of the completed record met a quote (`"null"` is then not the bare word).
  bool quoted(std::size_t i) const { return spans_[i].direct == nullptr; }
  void reset();
  bool open() const { return in_quotes_ && at_start_; }
  // The line the record under way (or the completed one) began on.
  std::uint64_t first_line() const { return first_line_; }
  // At the end of the input: a quote still open would have taken the rest of the text, so it is
  // an error naming the line it opened on.
  void check_closed() const;

 private:
  // Ends the field under way: `direct` is its text in the line unless it was copied to text_.
  void end_field(std::string_view direct, bool copied);
  std::string delim_;
  // The texts of the record's fields that met a quote, one after another: one buffer, so such a
  // field costs no allocation.
  std::string text_;
  std::size_t field_start_ = 0;  // the current field's start in text_
  // Where the current field's first quoted text starts in text_ and its last ends: the White_Space
  // between them is the field's own, never trimmed.
  std::size_t quoted_from_ = 0, quoted_to_ = 0;
  struct Span {
    // A constructor, so emplace_back makes one in place on compilers without parenthesized
    // aggregate initialization.
    Span(const char* d, std::size_t at, std::size_t n) : direct(d), start(at), size(n) {}
    const char* direct;  // in a line, or null: at start in text_ (which may still move)
    std::size_t start, size;
  };
  std::vector<Span> spans_;               // the finished fields
  std::vector<std::string_view> fields_;  // spans_ once the record is complete
  bool in_quotes_ = false, at_start_ = false, quoted_in_field_ = false;
  std::uint64_t quote_line_ = 0;  // where the open quote opened
  std::uint64_t first_line_ = 0;  // where the record began
};

inline constexpr std::uint64_t max_line_bytes = std::uint64_t{1} << 30;

// Rows by position: two columns of one name each keep their own values.
void write_csv_file(const DataFrame& frame, const std::string& path, char32_t delimiter, bool header);
DataFrame read_csv_file(const std::string& path, char32_t delimiter, bool header);

// The reader's parsing, on text already in memory (also the fuzz target's entry).
DataFrame parse_csv_text(std::string_view text, char32_t delimiter, bool header);

// For the fuzz target only: with `bytes` nonzero the readers cut pieces of about that many bytes
// (each ends at a line feed), read a file in windows of sixteen pieces (the first of four) and map
// it from sixteen pieces on, so a small input is read in many pieces and windows; 0 restores the
// usual sizes. Set it while no read runs.
void set_csv_piece_bytes_for_testing(std::size_t bytes);

}  // namespace vorka::frame
