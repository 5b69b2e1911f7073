// fuzz/pg_array_literal.cpp: libFuzzer target for the array-literal writer.
//
// Input: a small program that builds a nested array of texts and NULLs: byte 0x01 opens a
// sub-array (at most 6 deep), 0x02 closes one, 0x03 adds a NULL, 0x04 ends the current text
// element; other bytes are text. Properties: the literal decodes, as text[], to the same value.
#include <cstdint>
#include <string>
#include <vector>

#include "core/json/utf8.hpp"
#include "pg/bind.hpp"
#include "pg/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorka::pg;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!vorka::json::is_valid_utf8(in)) return 0;
  std::vector<Array> stack(1);
  std::string text;
  bool in_text = false;
  auto end_text = [&] {
    if (in_text) stack.back().push_back(PgValue::string(text));
    text.clear();
    in_text = false;
  };
  for (char ch : in) {
    if (ch == 1 && stack.size() < 6) {
      end_text();
      stack.emplace_back();
    } else if (ch == 2 && stack.size() > 1) {
      end_text();
      Array done = std::move(stack.back());
      stack.pop_back();
      stack.back().push_back(PgValue::of<PgKind::array>(std::move(done)));
    } else if (ch == 3) {
      end_text();
      stack.back().push_back(PgValue::null());
    } else if (ch == 4) {
      in_text = true;
      end_text();
    } else {
      text += ch;
      in_text = true;
    }
  }
  end_text();
  while (stack.size() > 1) {
    Array done = std::move(stack.back());
    stack.pop_back();
    stack.back().push_back(PgValue::of<PgKind::array>(std::move(done)));
  }
  PgValue original = PgValue::of<PgKind::array>(stack[0]);
  std::string literal = pg_array_literal(stack[0]);
  ColumnData c;
  c.name = "c";
  c.type = 1009;
  c.binary = false;
  c.data = literal;
  PgValue back;
  if (pg_decode_column(c, back)) __builtin_trap();
  if (fmt_pg_value_debug(back) != fmt_pg_value_debug(original)) __builtin_trap();
  return 0;
}
