// hive/presto_page.cpp: reading one coordinator reply.
#include "hive/presto_page.hpp"

#include <cmath>
#include <limits>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "hive/errors.hpp"

namespace vorka::hive {

namespace {

using json::JsonKind;
using json::JsonValue;

// Raises the same error kind as a failure the coordinator itself reports. presto_execute copies
// next_uri into its pending statement only after a reply has been read in full, so a throw here
// during a poll leaves the URI just polled as the one that gets the DELETE.
[[noreturn]] void malformed(std::string_view what) {
  throw hive_error(HiveErrc::query_failed, fill("malformed coordinator reply: {}", what));
}

// The pointer leads into the object and lasts only as long as it. An absent key gives nullptr, but
// a key holding JSON null gives a pointer to that null, so callers that treat both as absent test
// is_null as well.
const JsonValue* member(const json::JsonObject& o, std::string_view key) {
  for (const auto& [k, v] : o)
    if (k == key) return &v;  // the first of repeated keys
  return nullptr;
}

enum class CellType : std::uint8_t { boolean, tinyint, smallint, integer, bigint, real, double_, varbinary, text };

// Parameters are cut off before matching: "decimal(10,2)" becomes "decimal", matches no name and
// falls to text. "ARRAY(bigint)" likewise becomes "array" and text, not bigint. Without a
// parenthesis find gives npos and substr keeps the whole name.
CellType cell_type(std::string_view type_name) {
  std::string base;
  for (char c : type_name.substr(0, type_name.find('('))) base.push_back(c >= 'A' && c <= 'Z' ? char(c + 32) : c);
  if (base == "boolean") return CellType::boolean;
  if (base == "tinyint") return CellType::tinyint;
  if (base == "smallint") return CellType::smallint;
  if (base == "integer" || base == "int") return CellType::integer;
  if (base == "bigint") return CellType::bigint;
  if (base == "real") return CellType::real;
  if (base == "double") return CellType::double_;
  if (base == "varbinary") return CellType::varbinary;
  return CellType::text;
}

// Text over 64 bytes is cut to 61 plus three dots, so one huge cell cannot swell the message.
[[noreturn]] void does_not_fit(const JsonValue& v, const ColumnDesc& column) {
  std::string text = json::write_json(v);
  if (text.size() > 64) text = text.substr(0, 61) + "...";
  throw hive_error(HiveErrc::type_conversion, fill("{} does not fit type {} of column '{}'", text, column.type_name, column.name));
}

template <class I>
void push_integer(CellTable& t, CellKind kind, const JsonValue& v, const ColumnDesc& column) {
  if (v.kind() == JsonKind::integer) {
    auto i = v.as_int();
    if (i >= std::numeric_limits<I>::min() && i <= std::numeric_limits<I>::max()) return t.push_int(kind, i);
  }
  does_not_fit(v, column);
}

// JSON has no number literal for these three values, so they arrive as strings. The spelling must
// match exactly; "nan" or "inf" gives nullopt, which number turns into a conversion error.
std::optional<double> special_float(const JsonValue& v) {
  if (v.kind() != JsonKind::string) return std::nullopt;
  const auto& s = v.as_string();
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (s == "Infinity") return std::numeric_limits<double>::infinity();
  if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  return std::nullopt;
}

// Integers are accepted for floating columns, since 3.0 may be written as 3. Beyond 2^53 the cast
// rounds: 9007199254740993 becomes 9007199254740992.
double number(const JsonValue& v, const ColumnDesc& column) {
  switch (v.kind()) {
    case JsonKind::integer: return static_cast<double>(v.as_int());
    case JsonKind::unsigned_: return static_cast<double>(v.as_unsigned());
    case JsonKind::float_: return v.as_float();
    default:
      if (auto d = special_float(v)) return *d;
      does_not_fit(v, column);
  }
}

// Pushes exactly one cell or throws, which keeps the row in step with its columns. Null is handled
// before the type, so it fits every column. The column is used only for the error text; type must
// already be cell_type of its type name.
void push_cell(CellTable& t, const JsonValue& v, CellType type, const ColumnDesc& column) {
  if (v.is_null()) return t.push_null();
  switch (type) {
    case CellType::boolean:
      if (v.kind() != JsonKind::boolean) does_not_fit(v, column);
      return t.push_bool(v.as_bool());
    case CellType::tinyint: return push_integer<std::int8_t>(t, CellKind::int8, v, column);
    case CellType::smallint: return push_integer<std::int16_t>(t, CellKind::int16, v, column);
    case CellType::integer: return push_integer<std::int32_t>(t, CellKind::int32, v, column);
    case CellType::bigint: return push_integer<std::int64_t>(t, CellKind::int64, v, column);
    case CellType::real: {
      double d = number(v, column);
      // Without the isfinite test an infinity, being above the float maximum, would be refused
      // though float can hold it. A finite value such as 1e39 must stop here, because casting it
      // to float is undefined.
      if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) does_not_fit(v, column);
      // Going through float stores the value a 32-bit column really holds: 0.1 becomes
      // 0.10000000149011612.
      return t.push_float(CellKind::float32, static_cast<double>(static_cast<float>(d)));
    }
    case CellType::double_: return t.push_float(CellKind::float64, number(v, column));
    case CellType::varbinary: {
      if (v.kind() != JsonKind::string) does_not_fit(v, column);
      auto bytes = base64_decode(v.as_string());
      if (!bytes) does_not_fit(v, column);
      return t.push_text(CellKind::byte_payload, *bytes);
    }
    case CellType::text:
      // A string cell goes in bare. Anything else in a text column goes in as JSON, so strings
      // inside an array keep their quotes.
      if (v.kind() == JsonKind::string) return t.push_text(CellKind::text, v.as_string());
      return t.push_text(CellKind::text, json::write_json(v));
  }
}

}  // namespace

// Each group of four characters gives 24 bits, cut into three bytes less the padding. "TWE=" has
// values 19, 22, 4 and one pad, making 0x4D6100, of which the first two bytes, "Ma", are kept.
// Empty text decodes to an empty string, not nullopt.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding counts only at the end of the last group. An '=' elsewhere, as in "AB=C", goes
    // through value, gets -1 and refuses the whole text.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t acc = 0;
    for (int k = 0; k < 4; ++k) {
      // Padded places still shift in six zero bits, so the first byte sits at bit 16 whatever the
      // padding.
      int d = k >= 4 - pad ? 0 : value(text[i + k]);
      if (d < 0) return std::nullopt;
      acc = acc << 6 | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<char>(acc >> 16));
    if (pad < 2) out.push_back(static_cast<char>(acc >> 8 & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(acc & 0xFF));
  }
  return out;
}

// Adds one reply to what earlier replies left in pages: rows pile up, while next_uri and
// brought_data describe the latest reply alone. Call it in reply order with the same pages. After
// a throw pages may be half updated and should not be read as a result.
void read_presto_page(std::string_view body, StatementPages& pages) {
  JsonValue doc;
  try {
    doc = json::parse_json(body, json::ReadOptions{.max_depth = presto_reply_depth, .excerpt = false});
  } catch (const Error& e) {
    malformed(e.message());
  }
  if (doc.kind() != JsonKind::object) malformed("not a JSON object");
  auto& o = doc.as_object();

  // Checked before anything is stored, so a reply that carries an error adds no rows even if it
  // has data. A null error counts as none.
  if (const JsonValue* error = member(o, "error"); error && !error->is_null()) {
    if (error->kind() != JsonKind::object) malformed("error is not an object");
    const JsonValue* name = member(error->as_object(), "errorName");
    const JsonValue* message = member(error->as_object(), "message");
    std::string text;
    if (name && name->kind() == JsonKind::string) text = name->as_string();
    if (message && message->kind() == JsonKind::string) {
      if (!text.empty()) text += ": ";
      text += message->as_string();
    }
    if (text.empty()) text = "the coordinator reported an error";
    throw hive_error(HiveErrc::query_failed, text);
  }

  // The previous reply's URI is still here. If it were kept, a last reply without nextUri would
  // send presto_execute back to poll the old address instead of ending its loop.
  pages.next_uri.reset();
  if (const JsonValue* next = member(o, "nextUri"); next && !next->is_null()) {
    if (next->kind() != JsonKind::string) malformed("nextUri is not a string");
    const std::string& uri = next->as_string();
    if (!uri.starts_with("http://") && !uri.starts_with("https://")) malformed("nextUri is not an http or https URL");
    pages.next_uri = uri;
  }
  // A last reply that ends the statement failed, even without an error object, is no result.
  if (!pages.next_uri) {
    if (const JsonValue* stats = member(o, "stats"); stats && stats->kind() == JsonKind::object) {
      const JsonValue* state = member(stats->as_object(), "state");
      if (state && state->kind() == JsonKind::string && (state->as_string() == "FAILED" || state->as_string() == "CANCELED"))
        throw hive_error(HiveErrc::query_failed, fill("statement ended in state {}", state->as_string()));
    }
  }

  // presto_execute reads this flag to choose between polling at once and waiting longer.
  pages.brought_data = false;
  if (const JsonValue* columns = member(o, "columns"); columns && !columns->is_null()) {
    if (columns->kind() != JsonKind::array) malformed("columns is not an array");
    // Built aside so that a bad entry leaves pages.columns untouched. Later replies may repeat the
    // columns; these are checked too, but the first set stays and decides how all rows are typed.
    std::vector<ColumnDesc> descs;
    for (const auto& c : columns->as_array()) {
      if (c.kind() != JsonKind::object) malformed("a column is not an object");
      const JsonValue* name = member(c.as_object(), "name");
      const JsonValue* type = member(c.as_object(), "type");
      if (!name || name->kind() != JsonKind::string) malformed("a column has no name");
      if (!type || type->kind() != JsonKind::string) malformed("a column has no type");
      descs.push_back(ColumnDesc{name->as_string(), type->as_string()});
    }
    if (!pages.columns) pages.columns = std::move(descs);
    pages.brought_data = true;
  }

  if (const JsonValue* data = member(o, "data"); data && !data->is_null()) {
    if (data->kind() != JsonKind::array) malformed("data is not an array");
    // Columns from an earlier reply are enough; this fails only when no reply so far has named
    // them. The block above runs first because one reply can bring both.
    if (!pages.columns) malformed("data before columns");
    const auto& columns = *pages.columns;
    // Type names are resolved once per reply, not once per cell.
    std::vector<CellType> types;
    for (const auto& c : columns) types.push_back(cell_type(c.type_name));
    for (const auto& row : data->as_array()) {
      if (row.kind() != JsonKind::array) malformed("a row is not an array");
      const auto& cells = row.as_array();
      // The lengths must agree before the loop below, which uses one index for cells, types and
      // columns.
      if (cells.size() != columns.size())
        throw hive_error(HiveErrc::type_conversion,
                         fill("a row has {} values for {} columns", cells.size(), columns.size()));
      for (std::size_t k = 0; k < cells.size(); ++k) push_cell(pages.rows, cells[k], types[k], columns[k]);
      pages.rows.end_row();
      // Set per row, so an empty data array does not count as progress and polling still backs
      // off.
      pages.brought_data = true;
    }
  }
}

}  // namespace vorka::hive
