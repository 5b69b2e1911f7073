// frame/columnar.hpp: the columnar binary file ("VRKF"): a 17-byte header, then per column its
// name, a type tag, a validity bitmap and the values packed by type.
//
// Kinds: a column of one kind of value (Nulls aside) is a typed section; a column of several kinds
// (1, "x", 2.5; True and 2) is a mixed section (tag 5), each cell with its own kind byte, so it
// reads back cell for cell. A frame with a mixed column is written as version 2; any other as
// version 1, the very bytes it always had. The reader takes versions 1 and 2 and refuses any other
// ("unsupported version: {}") and a tag it does not know ("unknown column tag {}"; tag 5 only in
// version 2), rather than read its values as Nulls.
//
// Limits: the writer refuses a name over 65,535 bytes, a text over 4 GiB - 1 and more than
// 2^32 - 1 columns (ValueError "invalid operation: ...") before it touches the file. The reader
// never reserves from the header's counts: each section is checked against the bytes left in a
// regular file (other files are read in bounded steps), and each column's storage (a Null column
// costs an eighth of a file byte per 16-byte cell) is charged to its MemoryBudget before it is
// made.
// Reading: a regular file is mapped; one thread walks the sections in order while the kernel
// threads (core/parallel_for.hpp) decode the ones walked before into typed columns (mostly
// distinct texts copied into one arena, an entry a row; others as codes into a dictionary);
// errors come in the order one pass from the top would meet them.
// Writing: a typed column from its storage, a mixed one from its cells, the same bytes.
// Errors:  FrameError (IoError, InvalidOperation) with the texts of the file format; a mixed
//          cell whose kind byte is unknown or disagrees with its validity bit is InvalidOperation
//          "invalid cell tag {} in row {}". A file's IoErrors end in ": {path}" (naming_file).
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
