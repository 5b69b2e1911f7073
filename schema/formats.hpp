// schema/formats.hpp: the six named string formats and their checks.
//
// Each format but "uuid" is one fixed regular expression, compiled on first use into a
// process-wide cell and shared by every thread (matching needs no lock); "uuid" is core's rule
// (core/uuid.hpp, is_rfc9562_text: versions 1 to 8 with the RFC variant, nil and max). Unicode semantics: \d is any
// decimal digit (Nd), \s any White_Space character, $ only the very end of the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorka::schema {

enum class StringFormat : std::uint8_t { email, url, uuid, datetime, date, time };

// "email" ... "time", the names in descriptors; nullopt for any other text.
std::optional<StringFormat> string_format_from_name(std::string_view name);

// Whether the text has the format: the shape, and for a date or date-time a real day and time
// (month, day of the month with leap years, hour, minute, second up to a leap second 60). Throws an internal vorka::Error if the format's pattern
// could not be compiled (never expected: the patterns are constants).
bool format_matches(StringFormat format, std::string_view text);

// "email", "URL", "UUID", "datetime (ISO 8601)", "date (YYYY-MM-DD)", "time (HH:MM:SS)".
std::string_view format_message_name(StringFormat format);

// "email", "uri", "uuid", "date-time", "date", "time".
std::string_view schema_format_name(StringFormat format);

}  // namespace vorka::schema
