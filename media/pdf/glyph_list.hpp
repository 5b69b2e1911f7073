// media/pdf/glyph_list.hpp: the characters a glyph name stands for (the names a simple font's
// /Differences give its codes), by the Adobe Glyph List and its rules.
// Threads: constant tables; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorka::media::pdf {

// The glyph's characters as UTF-8 ("eacute" -> "é"); nullopt for a name the list lacks.
std::optional<std::string_view> glyph_text(std::string_view name);
// The same from the ITC Zapf Dingbats Glyph List ("a1" -> "✁").
std::optional<std::string_view> dingbat_text(std::string_view name);

// A glyph name read by the list's rules: what follows the first "." is dropped ("eacute.sc"),
// the rest split at "_" into components ("f_f" is "ff"), each read as, in turn, a name of the
// Zapf Dingbats list (in the ZapfDingbats font only), a name of the Adobe Glyph List, "uni" and
// groups of four upper-case hex digits ("uni00410042" is "AB"), or "u" and four to six of them
// ("u1F600"); a surrogate, a code past U+10FFFF or any other component stands for nothing. The
// result is UTF-8, empty when no component stands for anything.
std::string glyph_name_text(std::string_view name, bool zapf_dingbats);

}  // namespace vorka::media::pdf
