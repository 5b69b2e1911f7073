// frame/csv.hpp: CSV text: the cell text, line splitting, cell inference, and the file writer
// and reader.
//
// Records: a field whose quote opens at its start and stays open at the end of a line goes on
// over the line feed (the line feed is kept), so text with line feeds, as the writer quotes it,
// reads back whole; a quote opened mid-field ends with its line, so a stray `5" screen` cannot
// swallow the rest of a file. Header names are quoted like Str cells.
// Limits: the reader counts the cells it makes (missing fields become Null cells) against the
// cell guard of frame/table.hpp, so a long header over a million short lines is MemoryError.
// Errors:  FrameError IoError with the system's text, or "stream did not contain valid UTF-8".
#pragma once

#include "frame/table.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vorka::frame {

// The text of one cell: Null empty, Bool true/false, numbers plain, Str quoted when it holds
// the delimiter, a double quote or a line feed.
void csv_cell_text(const FrameValue& v, std::string_view delimiter_utf8, std::string& out);
// The fields of one line, each unquoted and trimmed of White_Space; at least one.
std::vector<std::string> csv_split_line(std::string_view line, char32_t delimiter);
// The cell a field's text shows: Null, Int, Float, Bool (true/yes/false/no, any case) or Str.
FrameValue csv_parse_cell(std::string_view text);

// Rows by position: two columns of one name each keep their own values.
void write_csv_file(const DataFrame& frame, const std::string& path, char32_t delimiter, bool header);
DataFrame read_csv_file(const std::string& path, char32_t delimiter, bool header);

// The reader's parsing, on text already in memory (also the fuzz target's entry).
DataFrame parse_csv_text(std::string_view text, char32_t delimiter, bool header);

}  // namespace vorka::frame
