// text/diff/patch.hpp: the unified diff writer and the patch reader and applier.
//
// Lines keep their line ends here (unlike split_lines): "\r" stays in its line, and a last line
// without a line feed is written with GNU's "\ No newline at end of file" line and read back
// from it, so apply_patch(old, unified_diff(old, new)) gives new byte for byte.
// Zero-count ranges follow the format's rule: such a start names the line after which the
// change sits (written one lower than the hunk record's start when that side has lines; read
// back the same way), so GNU patch and this reader agree on context-free hunks.
// Errors: apply_patch throws vorka::Error (runtime) with the reader's fixed texts; the diff
// throws TableTooLarge (text/diff/lcs.hpp). No Python here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorka::text {

std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view old_label,
                         std::string_view new_label, std::uint64_t context_lines);

// An empty patch, or one of nothing but white space, gives the text unchanged; other text
// without a file section is "No file patches found".
// always_splice: apply hunk by hunk even where one pass would do (tests compare the two).
std::string apply_patch(std::string_view text, std::string_view patch_text, bool always_splice = false);

}  // namespace vorka::text
