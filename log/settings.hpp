// log/settings.hpp: levels and the texts Logger.add() reads (level names, rotation, syslog address).
//
// Pure functions, no Python: the rotation and syslog readers take outside text and are fuzzed
// (fuzz/log_add_spec.cpp). No float-to-integer cast is undefined: sizes saturate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vorka::log {

enum class Level : std::uint8_t { trace, debug, info, warning, error, critical };

std::string_view level_text(Level level) noexcept;    // "INFO"
std::string_view level_colour(Level level) noexcept;  // "\x1b[32m"
inline constexpr std::string_view colour_reset = "\x1b[0m";

// Full Unicode upper-casing, then the exact names (WARN, FATAL included).
std::optional<Level> parse_level(std::string_view text);

struct Daily {
  friend bool operator==(Daily, Daily) = default;
};
struct Hourly {
  friend bool operator==(Hourly, Hourly) = default;
};
struct SizeLimit {
  std::uint64_t bytes;
  friend bool operator==(SizeLimit, SizeLimit) = default;
};
using Rotation = std::variant<SizeLimit, Daily, Hourly>;

enum class RotationFault : std::uint8_t { none, spec, size, unit };
struct RotationResult {
  Rotation rotation{Daily{}};
  RotationFault fault = RotationFault::none;
  std::string fault_text;  // the ValueError message when fault != none
};
// A size below the shortest record line ("YYYY-MM-DD HH:MM:SS | INFO | " and "\n") is refused.
inline constexpr std::uint64_t min_rotation_bytes = 30;
RotationResult parse_rotation(std::string_view text);

struct SyslogAddress {
  std::string host;
  std::uint16_t port = 514;
};
// The text after "syslog://": host before the first ":", port after it (514 when absent);
// ValueError "Invalid syslog port: …" for a port that is not a number of 0 to 65535.
SyslogAddress parse_syslog(std::string_view rest);

}  // namespace vorka::log
