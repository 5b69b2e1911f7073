// bench/agent/sse_parser.cpp: Google Benchmark of the Claude event-stream parser alone.
//
// A body of text-delta events (as the service sends them) cut into chunks of 1 to 16 KiB and
// fed through ClaudeEventParser; reports bytes/s and items/s. Built with the tests when Google
// Benchmark is installed, never installed itself.
// Run: build/bench/agent/bench_claude_sse
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/llm/claude.hpp"

namespace {

std::string body(std::size_t bytes) {
  std::string out;
  const std::string event =
      "event: content_block_delta\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"The quick "
      "brown fox jumps over the lazy dog, caf\xc3\xa9 \xe2\x82\xac.\"}}\n\n";
  while (out.size() < bytes) out += event;
  return out;
}

void parse_chunks(benchmark::State& state) {
  static const std::string data = body(8u << 20);
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::size_t items = 0;
  std::vector<vorka::agent::StreamChunk> out;
  for (auto _ : state) {
    vorka::agent::ClaudeEventParser parser;
    for (std::size_t at = 0; at < data.size(); at += chunk) {
      parser.feed(std::string_view(data).substr(at, chunk), out);
      items += out.size();
      out.clear();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(items));
}
BENCHMARK(parse_chunks)->RangeMultiplier(2)->Range(1 << 10, 16 << 10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
