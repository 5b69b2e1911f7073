// util/terminal_text.hpp: text from callers made safe to write to a terminal.
//
// Log messages, bar descriptions and postfixes come from anywhere; written raw, an OSC sequence
// sets the window title or the clipboard and cursor moves forge lines. SGR colour sequences
// (ESC [ digits and ";" m), "\n" and "\t" pass; every other ESC, C0 control, DEL and C1 control
// (U+0080 to U+009F) is written as visible text "\x1b". The input is UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace vorka::util {

// True when text holds nothing that terminal_safe would change (the common case: no copy).
bool terminal_plain(std::string_view text) noexcept;
void append_terminal_safe(std::string& out, std::string_view text);

}  // namespace vorka::util
