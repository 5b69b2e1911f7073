// core/json/utf8.hpp: UTF-8 checks and repairs shared by the JSON reader and its users.
//
// is_valid_utf8 is the fast (SIMD) test; first_utf8_fault is the exact scalar scan that says
// where and how a text goes wrong, for error messages. Both follow the Unicode standard's
// well-formed byte sequences (no surrogates, nothing above U+10FFFF, no overlong forms).
// Threads: pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorka::json {

bool is_valid_utf8(std::string_view text) noexcept;

// Has simdjson pick its UTF-8 kernel now. It picks on first use, inside noexcept functions, and
// allocates its table of kernels then: under memory pressure (a first check on an io thread
// while a big result is read) the failure would end the process. The package's import calls
// this, before any work can have taken the memory; every check after it allocates nothing.
// The kernel the checks use is never destroyed, so checks on threads still running while exit()
// destroys statics stay correct.
void choose_utf8_kernel();

// Where a text stops being well-formed UTF-8. `length` is the length of the invalid sequence
// (1 to 3 bytes: the lead byte and the continuation bytes that were still acceptable), or empty
// when the text ends inside a sequence that could still have been valid.
struct Utf8Fault {
  std::size_t index;
  std::optional<std::size_t> length;
};
std::optional<Utf8Fault> first_utf8_fault(std::string_view text) noexcept;

// Appends text with every invalid sequence (as first_utf8_fault measures it) replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view text);

// Appends one code point (at most U+10FFFF, not a surrogate) as UTF-8.
void append_code_point(std::string& out, char32_t cp);

}  // namespace vorka::json
