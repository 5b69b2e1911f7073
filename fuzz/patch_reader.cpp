// fuzz/patch_reader.cpp: libFuzzer target for the unified-diff reader and applier.
//
// Input: a text, a NUL byte, a patch (both taken as UTF-8 up to the first invalid byte).
// Properties: no crash, hang or unbounded allocation; a failure is the runtime error with text;
// the one-pass application gives what hunk-by-hunk splicing gives, failures included.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/text/unicode.hpp"
#include "text/diff/patch.hpp"

namespace {

std::string_view valid_prefix(std::string_view s) {
  while (!s.empty() && !vorka::valid_utf8(s)) s.remove_suffix(1);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t nul = in.find('\0');
  std::string_view text = valid_prefix(in.substr(0, nul));
  std::string_view patch = nul == std::string_view::npos ? std::string_view{} : valid_prefix(in.substr(nul + 1));
  auto run = [&](bool splice) -> std::pair<bool, std::string> {
    try {
      return {true, vorka::text::apply_patch(text, patch, splice)};
    } catch (const vorka::Error& e) {
      if (e.kind() != vorka::ErrorKind::runtime || e.message().empty()) __builtin_trap();
      return {false, e.message()};
    }
  };
  auto fast = run(false), spliced = run(true);
  if (fast != spliced) __builtin_trap();
  // Every output line comes from the text or the patch.
  if (fast.first && fast.second.size() > text.size() + patch.size()) __builtin_trap();
  return 0;
}
