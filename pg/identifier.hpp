// pg/identifier.hpp: the check every name passes before it reaches SQL text, and its quoting.
//
//   if (auto err = pg_validate_identifier("public.users")) throw db::to_error(*err);
//   pg_quote_identifier("public.users");   // "public"."users"
//
// A name is one part or "schema.table". A part is checked in its NFKC form: at most 63 bytes,
// an ASCII letter or "_" first, then ASCII letters, digits and "_" only; lower-cased (ASCII) it
// must not start with "pg_", be "information_schema" or one of 58 reserved words. Callers keep
// and quote the name as given: an accepted name quotes to one or two quoted identifiers with
// no '"' or NUL inside. Failures are Query errors ("Query error: ...").
// Threads: pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/db_error.hpp"

namespace vorka::pg {

std::optional<db::DbError> pg_validate_identifier(std::string_view name);
std::optional<db::DbError> pg_validate_identifier_part(std::string_view part);

// Each dot-separated part between double quotes, joined with ".".
std::string pg_quote_identifier(std::string_view name);
void append_quoted_identifier(std::string& out, std::string_view name);

// Full Unicode lower-casing (operator texts are matched on it).
std::string lower_full(std::string_view text);

}  // namespace vorka::pg
