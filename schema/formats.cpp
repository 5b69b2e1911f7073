// schema/formats.cpp: the six format patterns, each compiled once per process.
#include "schema/formats.hpp"

#include <memory>

#include "schema/errors.hpp"
#include "schema/regex.hpp"

namespace vorka::schema {

namespace {

struct FormatInfo {
  std::string_view name, message_name, schema_name, pattern;
};

constexpr FormatInfo formats[] = {
    {"email", "email", "email", R"(^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$)"},
    {"url", "URL", "uri", R"(^https?://[^\s/$.?#].[^\s]*$)"},
    {"uuid", "UUID", "uuid",
     R"(^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-4[0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}$)"},
    {"datetime", "datetime (ISO 8601)", "date-time",
     R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})$)"},
    {"date", "date (YYYY-MM-DD)", "date", R"(^\d{4}-\d{2}-\d{2}$)"},
    {"time", "time (HH:MM:SS)", "time", R"(^([01]\d|2[0-3]):([0-5]\d):([0-5]\d)(\.\d{1,9})?$)"},
};

const FormatInfo& info(StringFormat f) { return formats[static_cast<std::size_t>(f)]; }

// One cell per format; function-local statics give exactly-once compilation across threads.
template <StringFormat F>
const CompiledPattern& format_regex() {
  static const std::shared_ptr<const CompiledPattern> cell = compile_regex(info(F).pattern).pattern;
  if (!cell) throw schema_error(Errc::format_pattern_broken);
  return *cell;
}

}  // namespace

std::optional<StringFormat> string_format_from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(formats); ++i)
    if (formats[i].name == name) return static_cast<StringFormat>(i);
  return std::nullopt;
}

bool format_matches(StringFormat format, std::string_view text) {
  switch (format) {
    case StringFormat::email: return regex_search(format_regex<StringFormat::email>(), text);
    case StringFormat::url: return regex_search(format_regex<StringFormat::url>(), text);
    case StringFormat::uuid: return regex_search(format_regex<StringFormat::uuid>(), text);
    case StringFormat::datetime: return regex_search(format_regex<StringFormat::datetime>(), text);
    case StringFormat::date: return regex_search(format_regex<StringFormat::date>(), text);
    case StringFormat::time: return regex_search(format_regex<StringFormat::time>(), text);
  }
  return false;
}

std::string_view format_message_name(StringFormat format) { return info(format).message_name; }
std::string_view schema_format_name(StringFormat format) { return info(format).schema_name; }

}  // namespace vorka::schema
