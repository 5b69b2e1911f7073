// qc/profile/flamegraph.hpp: our flame-graph renderer: folded stack lines in, one SVG out.
//
//   std::string svg = render_flamegraph({"main;parse 3", "main;run;step 5"}, {.title = "load"});
//   write_flamegraph({"main;parse 3"}, "load", "/tmp/load.svg");   // render first, then write
//
// A folded line is the frames of one stack from the outermost to the innermost joined by ";",
// then blanks and the stack's sample count in decimal. Lines without a count, with a count past
// 2^64 - 1 or with an empty stack are skipped; a count of 0 draws nothing. Equal stacks are
// merged and stacks sharing a prefix share its frames (the lines are sorted frame by frame
// first, so input order does not matter). An element holding newlines is several lines.
//
// Limits: the layout and the SVG are built without recursion, so a 10,000-frame stack costs
// 10,000 frames, not stack depth; frames narrower than min_width pixels are left out (with their
// callees), and every frame drawn stems from a frame of the input, so the SVG grows linearly
// with the input at worst. Names are XML-escaped; the script reads them from the document only.
// Errors: vorka::Error (os) with the texts of generate_flamegraph: "Failed to generate
// flamegraph: ..." when no line holds a stack with a count or the counts add up past 2^64 - 1,
// "Failed to create output file: ..." and "Failed to flush output: ..." with the OS error text.
// Threads: pure functions apart from the file write; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorka::qc {

struct FlamegraphOptions {
  std::string title;
  std::string count_name = "samples";
  double image_width = 1200;
  double frame_height = 16;
  double font_size = 12;
  double font_width = 0.59;  // a character's width as a share of the font size
  double min_width = 0.01;   // pixels
};

std::string render_flamegraph(const std::vector<std::string>& lines, const FlamegraphOptions& options);

// Renders with the default settings and the given title, then writes the file (created with
// 0666 less the umask, emptied when present). A failed render leaves an existing file untouched.
void write_flamegraph(const std::vector<std::string>& lines, std::string title, const std::string& output_path);

}  // namespace vorka::qc
