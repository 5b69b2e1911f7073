// fuzz/agent_records.cpp: libFuzzer target for the readers of the agents' structured answers
// and of the change-spec agent's input.
//
// Input: the first byte picks the reader (its index in `readers`, modulo their count); the rest
// is the answer as JSON text. Each reader runs twice: over the located tree read from the text,
// and over the same document parsed to a JsonValue first (the way a validated answer arrives).
// Properties: no crash, hang or unbounded recursion; a refusal is a RecordError, and both
// paths agree on the outcome and its message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agents/change_spec.hpp"
#include "agent/agents/reference_spec_context.hpp"
#include "agent/agents/restructure_records.hpp"
#include "agent/agents/review.hpp"
#include "agent/llm/record_reader.hpp"
#include "core/json/reader.hpp"

using namespace vorka;
using namespace vorka::agent;

namespace {

using Reader = void (*)(const records::Node&);

// One line per reader.
constexpr Reader readers[] = {
    [](const records::Node& n) { read_verdict(n); },
    [](const records::Node& n) { read_reference_context(n); },
    [](const records::Node& n) { change_spec_prompt(read_change_spec_input(n)); },
    [](const records::Node& n) { read_restructure_output(n); },
};

constexpr std::size_t depth = 128;

// Nothing when the reader accepts the tree, else its message.
std::optional<std::string> outcome(Reader reader, const records::Node& n) {
  try {
    reader(n);
    return std::nullopt;
  } catch (const records::RecordError& e) {
    return e.message;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Reader reader = readers[data[0] % std::size(readers)];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  records::Node tree;
  try {
    tree = records::read_doc(text, depth);
  } catch (const json::JsonError&) {
    return 0;
  }
  auto from_text = outcome(reader, tree);
  auto value = json::parse_json(text, json::ReadOptions{.max_depth = depth, .excerpt = false});
  auto from_value = outcome(reader, records::from_value(value));
  if (from_text != from_value) __builtin_trap();
  return 0;
}
