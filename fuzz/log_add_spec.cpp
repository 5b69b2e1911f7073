// fuzz/log_add_spec.cpp: libFuzzer target for the texts Logger.add() reads.
//
// Input: the first byte picks the reader (rotation, syslog address, level name); the rest is the
// text (cut at the first invalid UTF-8 byte for the Unicode readers).
// Properties: no undefined behaviour (UBSan: float-to-integer casts), a rotation fault always
// carries its message, a syslog port that cannot be read refused with ValueError's text.
#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "core/text/unicode.hpp"
#include "log/settings.hpp"

using namespace vorka;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      while (!text.empty() && !valid_utf8(text)) text.remove_suffix(1);
      auto r = log::parse_rotation(text);
      if ((r.fault == log::RotationFault::none) != r.fault_text.empty()) __builtin_trap();
      break;
    }
    case 1: {
      try {
        auto a = log::parse_syslog(text);
        if (a.host.size() > text.size()) __builtin_trap();
      } catch (const Error& e) {  // a port that cannot be read is refused with its text
        if (e.kind() != ErrorKind::value || e.message().find("Invalid syslog port: ") != 0) __builtin_trap();
      }
      break;
    }
    default:
      while (!text.empty() && !valid_utf8(text)) text.remove_suffix(1);
      (void)log::parse_level(text);
  }
  return 0;
}
