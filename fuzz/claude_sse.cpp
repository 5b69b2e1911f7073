// fuzz/claude_sse.cpp: libFuzzer target for the Claude event-stream parser.
//
// Input: the first byte is a count k of split points (k % 8), the next k bytes place them
// (each modulo the data length), the rest is the body.
// Properties: no crash or hang; the items are the same whether the body comes whole or cut
// at the split points (framing and UTF-8 reassembly do not depend on chunk boundaries).
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "agent/llm/claude.hpp"

using namespace vorka::agent;

namespace {
bool same(const std::vector<StreamChunk>& a, const std::vector<StreamChunk>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].content != b[i].content || a[i].finish_reason != b[i].finish_reason || a[i].done != b[i].done)
      return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t k = std::min<std::size_t>(data[0] % 8, size - 1);
  std::string_view body(reinterpret_cast<const char*>(data) + 1 + k, size - 1 - k);
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < k; ++i) cuts.push_back(body.empty() ? 0 : data[1 + i] % (body.size() + 1));
  std::sort(cuts.begin(), cuts.end());

  std::vector<StreamChunk> whole, pieces;
  ClaudeEventParser{}.feed(body, whole);
  ClaudeEventParser split;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    split.feed(body.substr(at, cut - at), pieces);
    at = cut;
  }
  split.feed(body.substr(at), pieces);
  if (!same(whole, pieces)) __builtin_trap();
  return 0;
}
