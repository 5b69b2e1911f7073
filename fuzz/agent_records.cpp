// fuzz/agent_records.cpp: libFuzzer target for the spec-driven agents' record readers of model
// answers and task texts.
//
// Input: the first byte picks the reader: 0 the change-spec input read from text; 1 the
// restructure answer read from the JSON value of the rest (as structured output hands it on).
// Properties: no crash, hang or unbounded recursion; a refusal is a one-line text; a read
// change-spec input always lays out a prompt that ends with its closing sentence.
#include <cstdint>
#include <string_view>

#include "agent/agents/change_spec.hpp"
#include "agent/agents/restructure_records.hpp"
#include "core/json/reader.hpp"

using namespace vorka;
using namespace vorka::agent;

namespace {

void one_line(const std::string& text) {
  if (text.find('\n') != std::string::npos) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 2) {
    case 0: {
      auto in = read_change_spec_input(text);
      if (auto* fault = std::get_if<std::string>(&in)) {
        one_line(*fault);
      } else if (!change_spec_prompt(std::get<ChangeSpecInput>(in)).ends_with("mandatory section structure.")) {
        __builtin_trap();
      }
      break;
    }
    default: {
      json::JsonValue value;
      try {
        value = json::parse_json(text);
      } catch (const json::JsonError&) {
        return 0;
      }
      auto out = read_restructure_output(value);
      if (auto* fault = std::get_if<std::string>(&out)) one_line(*fault);
      break;
    }
  }
  return 0;
}
