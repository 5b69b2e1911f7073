// fuzz/presto_page.cpp: libFuzzer target for the Presto reply reader: bytes, then JSON, then
// cells by column type.
//
// Input: one or more replies separated by a 0xFF byte (never inside UTF-8 text), read in turn
// as the pages of one statement.
// Properties: no crash, hang or unbounded recursion; every refusal is a vorka::Error with the
// "Query execution failed: " or "Type conversion error: " text; a page read whole adds rows as
// long as the columns; the batch conversion takes whatever was read.
#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "hive/presto_page.hpp"
#include "hive/result.hpp"

using namespace vorka;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  hive::StatementPages pages;
  bool refused = false;
  try {
    while (true) {
      auto cut = all.find('\xFF');
      hive::read_presto_page(all.substr(0, cut), pages);
      if (cut == std::string_view::npos) break;
      all.remove_prefix(cut + 1);
    }
  } catch (const Error& e) {
    std::string_view m = e.message();
    if (!m.starts_with("Query execution failed: ") && !m.starts_with("Type conversion error: ")) __builtin_trap();
    refused = true;  // a page may stop inside a row
  }
  std::size_t width = pages.columns ? pages.columns->size() : 0;
  if (!refused && pages.rows.cells() != pages.rows.rows() * width) __builtin_trap();
  hive::QueryResult result;
  if (pages.columns) result.columns = *pages.columns;
  result.rows = std::move(pages.rows);
  auto batch = hive::query_result_to_batch(std::move(result));
  if (batch.columns.size() != width) __builtin_trap();
  return 0;
}
