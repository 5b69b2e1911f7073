// pg/renumber.hpp: shifting the $n placeholders of SQL text that was written numbered from $1.
//
//   renumber_placeholders("SELECT $1, '$1', a$1", 2);   // "SELECT $3, '$1', a$1"
//
// The scan knows enough SQL to leave alone what is not a placeholder: string literals (with ''
// and, after E, backslash escapes), quoted identifiers, -- and nested /* */ comments, dollar
// quotes ($$ ... $$, $tag$ ... $tag$) and names that contain "$" (a$1). A number that does not
// fit 64 bits, or would not after the shift, is copied unchanged; so is everything after an
// unterminated literal, identifier, comment or dollar quote. Text outside placeholders is never
// changed. Threads: pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorka::pg {

std::string renumber_placeholders(std::string_view sql, std::uint64_t offset);
void append_renumbered(std::string& out, std::string_view sql, std::uint64_t offset);

}  // namespace vorka::pg
