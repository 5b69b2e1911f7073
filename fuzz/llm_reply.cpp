// fuzz/llm_reply.cpp: libFuzzer target for the three providers' reply readers.
//
// Input: the first byte picks the reader (Claude plain, Claude structured, Gemini, OpenAI);
// the rest is the reply body as text.
// Properties: no crash, hang or unbounded recursion; a refusal is an AgentError of kind
// serialization (or api for an empty candidate/choice list) whose text is one line.
#include <cstdint>
#include <string_view>

#include "agent/llm/claude.hpp"
#include "agent/llm/gemini.hpp"
#include "agent/llm/openai.hpp"

using namespace vorka::agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const std::string model = "gemini-2.0-flash";
  AgentResult<CompletionResponse> out;
  switch (data[0] % 4) {
    case 0: out = claude_read_response(text, false); break;
    case 1: out = claude_read_response(text, true); break;
    case 2: out = gemini_read_response(text, model); break;
    default: out = openai_read_response(text); break;
  }
  if (auto* e = std::get_if<AgentError>(&out)) {
    if (e->kind != AgentErrorKind::serialization && e->kind != AgentErrorKind::api) __builtin_trap();
    if (e->display().find('\n') != std::string::npos) __builtin_trap();
  }
  return 0;
}
