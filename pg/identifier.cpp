// pg/identifier.cpp: identifier checks (NFKC through ICU) and quoting.
#include "pg/identifier.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <array>

#include "core/error.hpp"
#include "core/text/unicode.hpp"

namespace vorka::pg {

namespace {

// Checks SQL identifiers against a narrow ASCII rule and wraps them in double quotes.
// pg_validate_identifier splits a name at its one optional dot and hands each half to
// pg_validate_identifier_part, which judges the NFKC form and returns the first broken rule as a
// query error, or nullopt on acceptance. Failures inside ICU are thrown instead of returned.
// Quoting is a separate step that checks nothing, so validation has to come first.
constexpr std::array<std::string_view, 58> reserved_words = {
    "select", "insert", "update", "delete", "drop", "create", "alter", "truncate", "grant", "revoke",
    "exec", "execute", "union", "declare", "table", "index", "view", "schema", "database", "user",
    "role", "from", "where", "join", "inner", "outer", "left", "right", "on", "using",
    "and", "or", "not", "in", "exists", "between", "like", "ilike", "is", "null",
    "true", "false", "case", "when", "then", "else", "end", "as", "order", "by",
    "group", "having", "limit", "offset", "distinct", "all", "any", "some",
};

// Counted in UTF-8 bytes, per part and not per dotted name. The error message spells out 63 as
// well, so change both together.
constexpr std::size_t max_identifier_bytes = 63;

db::DbError query_error(std::string text) { return db::DbError(db::DbErrorKind::query, std::move(text)); }

bool ascii_only(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Folds compatibility forms before the checks, so a fullwidth "ｓｅｌｅｃｔ" becomes "select" and meets
// the keyword list.
std::string nfkc(std::string_view part) {
  if (ascii_only(part)) return std::string(part);  // ASCII is its own NFKC form
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) throw Error(ErrorKind::internal, "ICU has no NFKC data");
  icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(part.data(), static_cast<int32_t>(part.size())));
  icu::UnicodeString out = n->normalize(in, status);
  if (U_FAILURE(status)) throw Error(ErrorKind::internal, "NFKC normalization failed");
  std::string text;
  out.toUTF8String(text);
  return text;
}

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<db::DbError> pg_validate_identifier_part(std::string_view raw) {
  if (raw.empty()) return query_error("Identifier part cannot be empty");
  std::string part = nfkc(raw);
  // Measured after normalization, which can change the byte count.
  if (part.size() > max_identifier_bytes)
    return query_error(fill("Identifier '{}' exceeds maximum length of 63", part));
  if (part.empty()) return query_error(fill("Identifier '{}' is empty or invalid", part));
  if (!ascii_letter(part[0]) && part[0] != '_')
    return query_error(fill("Identifier '{}' must start with a letter or underscore", part));
  for (std::size_t i = 0; i < part.size();) {
    char c = part[i];
    if (ascii_letter(c) || ascii_digit(c) || c == '_') {
      ++i;
      continue;
    }
    // The whole character, not its first byte.
    std::size_t len = 1;
    auto b = static_cast<unsigned char>(c);
    // The lead byte gives the length: "é" is C3 A9, so C3 selects 2 and the message shows both
    // bytes.
    if (b >= 0xF0) len = 4;
    else if (b >= 0xE0) len = 3;
    else if (b >= 0xC0) len = 2;
    return query_error(fill("Identifier '{}' contains invalid character '{}'", part, part.substr(i, len)));
  }
  // Keywords and catalogue names are compared in lower case, so entries in reserved_words must be
  // lower case; the messages keep the caller's casing.
  std::string lower = part;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // A prefix test: "PG_Class" is refused, while "pgdata" passes.
  if (lower.starts_with("pg_")) return query_error(fill("Access to PostgreSQL system catalog '{}' is not allowed", part));
  if (lower == "information_schema") return query_error("Access to information_schema is not allowed");
  for (auto w : reserved_words)
    if (lower == w) return query_error(fill("Identifier '{}' is a reserved SQL keyword", part));
  return std::nullopt;
}

std::optional<db::DbError> pg_validate_identifier(std::string_view name) {
  if (name.empty()) return query_error("Identifier cannot be empty");
  auto dot = name.find('.');
  if (dot == std::string_view::npos) return pg_validate_identifier_part(name);
  // A second dot is refused here, so "a.b.c" fails; ".t" and "a." go on and fail as an empty part.
  if (name.find('.', dot + 1) != std::string_view::npos)
    return query_error(fill("Invalid schema-qualified identifier '{}': must be in format 'schema.table'", name));
  if (auto err = pg_validate_identifier_part(name.substr(0, dot))) return err;
  return pg_validate_identifier_part(name.substr(dot + 1));
}

void append_quoted_identifier(std::string& out, std::string_view name) {
  std::size_t start = 0;
  for (;;) {
    auto dot = name.find('.', start);
    out += '"';
    out.append(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    out += '"';
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
}

std::string pg_quote_identifier(std::string_view name) {
  std::string out;
  // Four extra bytes cover two pairs of quotes; the dot is already in name.size().
  out.reserve(name.size() + 4);
  append_quoted_identifier(out, name);
  return out;
}

std::string lower_full(std::string_view text) { return to_lower_full(text); }

}  // namespace vorka::pg
