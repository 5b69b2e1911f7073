// core/text/charset.hpp: text of bytes in a labelled encoding (a form field, an HTTP body),
// decoded by the WHATWG Encoding Standard.
//
// The encoding is the one the label names (labels matched as the standard says: surrounding
// ASCII whitespace ignored, ASCII case-insensitive), or UTF-8 for an empty or unknown label; a
// byte-order mark at the start (UTF-8, UTF-16LE, UTF-16BE) overrides the label and is removed.
// Malformed input never fails: each bad sequence becomes U+FFFD. The result is valid UTF-8.
// Threads: any thread; legacy encodings go through ICU converters opened per call.
#pragma once

#include <string>
#include <string_view>

namespace vorka {

std::string decode_text(std::string_view bytes, std::string_view label);

}  // namespace vorka
