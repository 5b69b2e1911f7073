// media/pdf/glyph_list.hpp: the characters a glyph name stands for, by the Adobe Glyph List (the
// names a simple font's /Differences give its codes).
// Threads: a constant table; any thread.
#pragma once

#include <optional>
#include <string_view>

namespace vorka::media::pdf {

// The glyph's characters as UTF-8 ("eacute" -> "é"); nullopt for a name the list lacks.
std::optional<std::string_view> glyph_text(std::string_view name);

}  // namespace vorka::media::pdf
