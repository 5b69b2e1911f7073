// frame/workbook.hpp: the workbook text: named sheets, each a header line
// "---SHEET:{name}---" followed by the sheet's comma-separated table.
//
// Records: a quoted field that opens at its start goes on over line feeds, as in CSV; a line
// inside it that looks like a sheet header is text. Names are written as they are (a name line
// that would read as a sheet header line gets a space before it); the name line has no quotes,
// so a column name holding a comma or a line feed, or with White_Space at an end, is refused, and
// so is a sheet name holding a line feed. A blank line between records is skipped, so a row that
// would leave its line blank (a Null alone on it) is written as an empty quoted field.
// Reading: a field is Null for "" and a bare null (a quoted "null" is the text, as the writer
// writes it), else as a CSV field (frame/csv_classify.hpp); each column takes one kind as a
// whole (settle_column_kinds).
// Errors of a named file (the Python binding's save and load) name it (naming_file).
// Limits: parsing charges every value it stores (short rows get Nulls) to one MemoryBudget
// (frame/table.hpp): MemoryError rather than terabytes for a long name line over many rows.
// Errors:  a quote still open at the end of the text is FrameError IoError "quote opened on
//          line {} is never closed", and a record with more fields than the sheet's names is
//          "expected {} fields in line {}, saw {}" (counted from the text's first line, the
//          line the record begins on); parsing never fails otherwise; writing fails only with
//          FrameError InvalidOperation naming a sheet or column name its line cannot keep.
#pragma once

#include "frame/table.hpp"

#include <string>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorka::frame {

struct Sheet {
  std::string name;
  DataFrame frame;
};

struct Workbook {
  std::vector<Sheet> sheets;  // no two byte-equal names
  // Each name's place in sheets, kept by workbook_put_sheet: a text of many sheets is not
  // quadratic to read.
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> places;
};

// Replaces the frame of the sheet of that name (it keeps its place) or appends a new sheet.
void workbook_put_sheet(Workbook& book, std::string name, DataFrame frame);
// The sheet of that name, or nullptr.
const Sheet* workbook_find_sheet(const Workbook& book, std::string_view name);
std::string workbook_write_text(const Workbook& book);
Workbook workbook_parse_text(std::string_view text);

}  // namespace vorka::frame
