// log/settings.cpp: level names, rotation texts and syslog addresses.
#include "log/settings.hpp"

#include "core/error.hpp"
#include "core/text/unicode.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

namespace vorka::log {

// Turns the texts that configure a log sink into typed values, and levels into their names and
// terminal colours. The readers share no state but fail differently: parse_level returns nullopt,
// parse_rotation fills in fault and fault_text, and parse_syslog throws Error. A rotation size is
// trimmed, upper-cased and split into number and unit, then multiplied out as a double and
// saturated to a byte count.
std::string_view level_text(Level level) noexcept {
  static constexpr std::array<std::string_view, 6> texts{"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
  // The enum value is the index, with no bounds check, so the table must keep the order of Level;
  // level_colour relies on the same order.
  return texts[static_cast<std::size_t>(level)];
}

std::string_view level_colour(Level level) noexcept {
  static constexpr std::array<std::string_view, 6> colours{"\x1b[37m", "\x1b[36m", "\x1b[32m",
                                                           "\x1b[33m", "\x1b[31m", "\x1b[1;31m"};
  return colours[static_cast<std::size_t>(level)];
}

std::optional<Level> parse_level(std::string_view text) {
  if (text.size() > 16) return std::nullopt;  // no name is longer, whatever its case mapping
  std::string upper = to_upper_full(text);
  if (upper == "TRACE") return Level::trace;
  if (upper == "DEBUG") return Level::debug;
  if (upper == "INFO") return Level::info;
  if (upper == "WARN" || upper == "WARNING") return Level::warning;
  if (upper == "ERROR") return Level::error;
  if (upper == "CRITICAL" || upper == "FATAL") return Level::critical;
  return std::nullopt;
}

namespace {

// Pieces split at runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < text.size()) {
    // next_char moves pos past the character, so at keeps its first byte and a piece ends just
    // before the white space.
    std::size_t at = pos;
    char32_t c = next_char(text, pos);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  // A piece that runs to the end of the text has no white space to close it in the loop.
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

// A decimal float: optional sign (from_chars takes no "+"), digits, fraction, exponent, inf, nan.
std::optional<double> read_float(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
    // from_chars accepts a minus itself, so without this check "+-5" would be read as -5.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing characters refuse the text, as in "10x"; an out-of-range number still has to match to
  // its end.
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large: infinity; too small: zero. Tell them apart by the exponent's sign.
    auto e = s.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    v = tiny ? 0.0 : HUGE_VAL;
  } else if (ec != std::errc{}) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

std::uint64_t saturate(double v) noexcept {
  if (!(v > 0)) return 0;  // negatives and NaN
  // The bound is 2^64, which a double holds exactly; casting it or anything larger would be
  // undefined.
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

}  // namespace

RotationResult parse_rotation(std::string_view text) {
  std::string spec = to_upper_full(trim_white_space(text));
  RotationResult r;
  // A fresh RotationResult already holds Daily and no fault.
  if (spec == "DAILY") return r;
  if (spec == "HOURLY") {
    r.rotation = Hourly{};
    return r;
  }
  // The pieces are views into spec, so spec must outlive them.
  auto pieces = split_white_space(spec);
  if (pieces.size() != 2) {
    r.fault = RotationFault::spec;
    r.fault_text = fill("Invalid rotation spec: '{}'. Use: '10 MB', '1 GB', 'daily', 'hourly'", spec);
    return r;
  }
  auto bad_size = [&] {
    r.fault = RotationFault::size;
    r.fault_text = fill("Invalid rotation size: {}", spec);
    return r;
  };
  auto number = read_float(pieces[0]);
  if (!number) return bad_size();
  double unit = 0;
  if (pieces[1] == "B") unit = 1;
  else if (pieces[1] == "KB") unit = 1024;
  else if (pieces[1] == "MB") unit = 1048576;
  else if (pieces[1] == "GB") unit = 1073741824;
  else {
    r.fault = RotationFault::unit;
    r.fault_text = fill("Unknown size unit: {}", pieces[1]);
    return r;
  }
  // The fraction is cut off before the minimum is checked: "1.5 KB" gives 1536, while "0.02 KB"
  // gives 20 and is refused.
  std::uint64_t bytes = saturate(*number * unit);
  if (bytes < min_rotation_bytes) return bad_size();  // "0 B", "-1 KB", "nan GB": every record would rotate
  r.rotation = SizeLimit{bytes};
  return r;
}

SyslogAddress parse_syslog(std::string_view rest) {
  SyslogAddress a;
  auto colon = rest.find(':');
  // Without a colon the count is npos, so the whole text becomes the host and the port stays 514.
  a.host.assign(rest.substr(0, colon));
  if (colon == std::string_view::npos) return a;
  std::string_view port = rest.substr(colon + 1);
  port = port.substr(0, port.find(':'));
  if (port.empty()) return a;  // "host:" names no port
  // A port that cannot be read is refused: records sent to 514 in its place go to another service.
  std::string_view digits = port[0] == '+' ? port.substr(1) : port;
  if (digits.empty()) throw Error(ErrorKind::value, fill("Invalid syslog port: {}", port));
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') throw Error(ErrorKind::value, fill("Invalid syslog port: {}", port));
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps value at 655359 or less, so a long run of digits cannot wrap
    // around.
    if (value > 65535) throw Error(ErrorKind::value, fill("Invalid syslog port: {} (out of range 0 to 65535)", port));
  }
  a.port = static_cast<std::uint16_t>(value);
  return a;
}

}  // namespace vorka::log
