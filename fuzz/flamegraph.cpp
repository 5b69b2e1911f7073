// fuzz/flamegraph.cpp: libFuzzer target for the flame-graph renderer (folded-line parser, merge,
// layout and SVG writer).
//
// Input: stack elements split at NUL bytes (each may hold several lines). Properties: no crash,
// hang or unbounded growth; a failure is the renderer's error; a rendering is valid UTF-8 without
// the control characters XML 1.0 forbids, draws at most one frame per input frame (plus "all"),
// opens and closes one <title> per frame, and grows at most linearly with the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/utf8.hpp"
#include "qc/profile/flamegraph.hpp"

namespace {

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  std::size_t input_frames = 0;
  for (;;) {
    std::size_t nul = in.find('\0');
    lines.emplace_back(in.substr(0, nul));
    input_frames += count(lines.back(), ";") + count(lines.back(), "\n") + 1;
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }
  std::string svg;
  try {
    svg = vorka::qc::render_flamegraph(lines, {.title = lines.front()});
  } catch (const vorka::Error& e) {
    if (e.message().rfind("Failed to generate flamegraph: ", 0) != 0) std::abort();
    return 0;
  }
  if (!vorka::json::is_valid_utf8(svg)) std::abort();
  for (unsigned char c : svg)
    if (c < 0x20 && c != '\n' && c != '\t') std::abort();
  std::size_t frames = count(svg, "<title>");
  if (frames != count(svg, "</title>") || frames > input_frames + 1 || frames == 0) std::abort();
  // Fixed parts, then per frame its markup and at most 12 bytes per name byte (title and label).
  if (svg.size() > 8192 + size * 2 * 12 + frames * 400) std::abort();
  return 0;
}
