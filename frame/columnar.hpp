// frame/columnar.hpp: the columnar binary file ("VRKF", version 1): a 17-byte header, then per
// column its name, a type tag, a validity bitmap and the values packed by type.
//
// Limits: the writer refuses a name over 65,535 bytes, a text over 4 GiB - 1 and more than
// 2^32 - 1 columns (ValueError "invalid operation: ...") before it touches the file. The reader
// never reserves from the header's counts: each section is checked against the bytes left in a
// regular file (other files are read in bounded steps), and each column's cells (a Null column
// costs an eighth of a file byte per 16-byte cell) are charged to its MemoryBudget before they
// are made.
// Reading: a regular file is mapped; the sections are walked in order, then the cells are made
// over ranges of rows on the kernel threads (core/parallel_for.hpp); errors come in the order one
// pass from the top would meet them.
// Errors:  FrameError (IoError, InvalidOperation) with the texts of the file format.
#pragma once

#include "frame/table.hpp"

#include <string>
#include <string_view>

namespace vorka::frame {

// Columns by position: two columns of one name each keep their own values.
void columnar_write_file(const DataFrame& frame, const std::string& path);
DataFrame columnar_read_file(const std::string& path);
// The reader on bytes in memory (the fuzz target's entry).
DataFrame columnar_read_bytes(std::string_view bytes);

// "invalid utf-8 sequence of {} bytes from index {}" / "incomplete utf-8 byte sequence from
// index {}", or empty for valid UTF-8.
std::string utf8_error_text(std::string_view bytes);

}  // namespace vorka::frame
