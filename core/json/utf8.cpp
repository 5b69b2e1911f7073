// core/json/utf8.cpp: UTF-8 validation (simdjson's SIMD kernel, kept past exit) and the exact fault scan.
#include "core/json/utf8.hpp"

#include <simdjson.h>

namespace vorka::json {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed sequence at text[i], or the fault it starts.
struct Step {
  std::size_t length;  // bytes of a valid sequence, or of the invalid prefix
  bool valid;
  bool truncated;      // the text ended while the sequence could still have been valid
};

Step step_at(std::string_view text, std::size_t i) {
  auto at = [&](std::size_t k) -> int { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : -1; };
  const unsigned char first = static_cast<unsigned char>(text[i]);
  if (first < 0x80) return {1, true, false};
  // Second-byte ranges of the well-formed table (Unicode, Table 3-7).
  unsigned lo = 0x80, hi = 0xBF;
  std::size_t width;
  if (first >= 0xC2 && first <= 0xDF) {
    width = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    width = 3;
    if (first == 0xE0) lo = 0xA0;
    if (first == 0xED) hi = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    width = 4;
    if (first == 0xF0) lo = 0x90;
    if (first == 0xF4) hi = 0x8F;
  } else {
    return {1, false, false};
  }
  int second = at(1);
  if (second < 0) return {1, false, true};
  if (static_cast<unsigned>(second) < lo || static_cast<unsigned>(second) > hi) return {1, false, false};
  for (std::size_t k = 2; k < width; ++k) {
    int c = at(k);
    if (c < 0) return {k, false, true};
    if (!is_continuation(static_cast<unsigned char>(c))) return {k, false, false};
  }
  return {width, true, false};
}

// simdjson keeps its kernels as function-local statics, which exit() destroys while our threads
// may still be checking text (io threads run to the end); a check through a destroyed kernel
// called a pure virtual function and ended the process. So the kernel simdjson picks is built
// again here, in storage that is never destroyed.
template <class Kernel>
const simdjson::implementation* kept_kernel() {
  alignas(Kernel) static unsigned char storage[sizeof(Kernel)];
  return ::new (static_cast<void*>(storage)) Kernel();
}

// A copy of the kernel simdjson picked at run time, or nullptr (the scalar scan) for one it
// picked that this file does not know.
const simdjson::implementation* kernel_like_picked() {
  [[maybe_unused]] const bool picked_now = simdjson::validate_utf8("", 0);  // simdjson detects and picks
  const std::string& picked = simdjson::get_active_implementation()->name();
#if SIMDJSON_IMPLEMENTATION_ICELAKE
  if (picked == "icelake") return kept_kernel<simdjson::icelake::implementation>();
#endif
#if SIMDJSON_IMPLEMENTATION_HASWELL
  if (picked == "haswell") return kept_kernel<simdjson::haswell::implementation>();
#endif
#if SIMDJSON_IMPLEMENTATION_WESTMERE
  if (picked == "westmere") return kept_kernel<simdjson::westmere::implementation>();
#endif
#if SIMDJSON_IMPLEMENTATION_ARM64
  if (picked == "arm64") return kept_kernel<simdjson::arm64::implementation>();
#endif
#if SIMDJSON_IMPLEMENTATION_PPC64
  if (picked == "ppc64") return kept_kernel<simdjson::ppc64::implementation>();
#endif
#if SIMDJSON_IMPLEMENTATION_FALLBACK
  if (picked == "fallback") return kept_kernel<simdjson::fallback::implementation>();
#endif
  return nullptr;
}

const simdjson::implementation* utf8_kernel() noexcept {
  static const simdjson::implementation* const kernel = kernel_like_picked();
  return kernel;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  const simdjson::implementation* kernel = utf8_kernel();
  return kernel ? kernel->validate_utf8(text.data(), text.size()) : !first_utf8_fault(text);
}

void choose_utf8_kernel() { (void)utf8_kernel(); }

std::optional<Utf8Fault> first_utf8_fault(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    Step s = step_at(text, i);
    if (!s.valid) return Utf8Fault{i, s.truncated ? std::nullopt : std::optional<std::size_t>(s.length)};
    i += s.length;
  }
  return std::nullopt;
}

void append_utf8_lossy(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    Step s = step_at(text, i);
    if (s.valid) {
      out.append(text.substr(i, s.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += s.length;
  }
}

void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace vorka::json
