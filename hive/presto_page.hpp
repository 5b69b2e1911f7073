// hive/presto_page.hpp: one reply of a Presto coordinator's statement protocol, read into
// columns, typed rows and the next URI.
//
//   StatementPages pages;
//   read_presto_page(body, pages);   // throws "Query execution failed: ..." or
//                                    // "Type conversion error: ..." (hive/errors.hpp)
//   if (pages.next_uri) ...          // GET it next
//
// Reply fields read: `nextUri` (http or https only), `columns` (`name`, `type`), `data` (rows,
// each exactly as long as the columns), `error` (`errorName`, `message`), and on the last
// reply `stats.state` (FAILED or CANCELED fails the statement). Other fields are ignored. Nesting is bounded; nothing is reserved from what a reply declares. Any thread,
// no Python.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "hive/result.hpp"

namespace vorka::hive {

struct StatementPages {
  std::optional<std::vector<ColumnDesc>> columns;  // from the first reply that names them
  CellTable rows;                                  // every page's rows, in order
  std::optional<std::string> next_uri;             // of the latest reply
  bool brought_data = false;                       // the latest reply had rows or columns
};

// Nesting deeper than this in one reply is refused (ARRAY and ROW values nest a few levels).
inline constexpr std::size_t presto_reply_depth = 64;

void read_presto_page(std::string_view body, StatementPages& pages);

// Standard base64 with padding (varbinary cells); nullopt when the text is not that.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace vorka::hive
