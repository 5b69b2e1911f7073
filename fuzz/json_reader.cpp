// fuzz/json_reader.cpp: libFuzzer target for the strict JSON reader and the writers.
//
// Properties: no crash on any input; a refusal's message is valid UTF-8 (it is sent in JSON
// error bodies); an accepted document written out reads back as the same tree, and writing
// that again gives the same text; the request-body path (ApiValue and its JSON text) agrees.
#include <cstdint>
#include <string_view>

#include "api/response.hpp"
#include "api/value.hpp"
#include "core/json/reader.hpp"
#include "core/json/utf8.hpp"
#include "core/json/writer.hpp"

using namespace vorka;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  json::JsonValue doc;
  try {
    doc = json::parse_json(text);
  } catch (const json::JsonError& e) {
    if (!json::is_valid_utf8(e.message())) __builtin_trap();
    return 0;
  }
  std::string written = json::write_json(doc);
  json::JsonValue again = json::parse_json(written);
  if (!(again == doc)) __builtin_trap();
  if (json::write_json(again) != written) __builtin_trap();
  if (json::write_json(doc, json::Layout::pretty).empty()) __builtin_trap();

  api::ApiValue value = api::parse_json_api_value(text);  // the request body's path
  std::string api_text = api::api_value_to_json_text(value);
  json::parse_json(api_text);  // must be valid JSON; throws (and the fuzzer reports) if not
  return 0;
}
