// core/whatwg_url.cpp: the WHATWG basic URL parser (no state override) and the serialiser.
#include "core/whatwg_url.hpp"

#include "core/ascii.hpp"

#include <unicode/uidna.h>

#include <array>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

namespace vorka {

namespace {

using namespace url_reason;

// Thrown inside this file only; parse_url turns it into the reason.
struct Refused {
  // A view, not a copy: parse_url returns it after the exception is gone, so it must point to text
  // that outlives the call.
  std::string_view reason;
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The port state drops a written port that equals this one, so https with 443 keeps none. No value
// means a scheme without a default, whose port is kept whatever it is.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}
// file has no default port but still counts as special, so it is named beside the schemes
// default_port knows.
bool is_special(std::string_view scheme) { return scheme == "file" || default_port(scheme).has_value(); }

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// '%' is refused here but not in forbidden_host: a domain is percent-decoded before this check,
// while an opaque host keeps its escapes as written.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F; }

// Leading and trailing C0 controls and spaces go, and every tab, line feed and carriage return.
std::string preprocess(std::string_view in) {
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  std::string out;
  out.reserve(in.size());
  for (char c : in)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

// ---- percent-encode sets ----

bool c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
// Neither this set nor those below hold '%', so an escape already in the input passes through as
// it stands and is not encoded twice.
bool fragment_set(unsigned char c) { return c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
bool query_set(unsigned char c) { return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
bool path_set(unsigned char c) { return query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}'; }
bool userinfo_set(unsigned char c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= ']') || c == '|';
}

// Input bytes are UTF-8, so encoding byte by byte equals encoding each code point's UTF-8 bytes.
void append_encoded(std::string& out, unsigned char c, bool (*in_set)(unsigned char)) {
  static constexpr char hex[] = "0123456789ABCDEF";
  if (!in_set(c)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  out.push_back('%');
  out.push_back(hex[c >> 4]);
  out.push_back(hex[c & 15]);
}

// ---- IPv6 ----

using Ipv6 = std::array<std::uint16_t, 8>;

// Fills pieces from the left and notes in compress the index just after the "::"; the pieces read
// after it are moved to the right end once the input is used up. For "1::2" the loop leaves 1 in
// a[0] and 2 in a[2] with compress at 2, and the final swap puts the 2 in a[7].
Ipv6 parse_ipv6(std::string_view in) {
  Ipv6 a{};
  std::size_t piece = 0, p = 0, n = in.size();
  std::optional<std::size_t> compress;
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') throw Refused{bad_ipv6};
    p += 2;
    // The "::" itself takes one piece, left at zero, so compress is the index of the first piece
    // after it.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) throw Refused{bad_ipv6};
    if (at(p) == ':') {
      if (compress) throw Refused{bad_ipv6};
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && at(p) != -1 && hex_value(in[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) throw Refused{bad_ipv6};
      // The digits just read as hex belong to a dotted IPv4 tail, so step back and read them again
      // as decimal.
      p -= length;
      // The IPv4 tail fills two pieces, so it may start at piece 6 at the latest.
      if (piece > 6) throw Refused{bad_ipv6};
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else throw Refused{bad_ipv6};
        }
        if (at(p) == -1 || !is_digit(in[p])) throw Refused{bad_ipv6};
        while (at(p) != -1 && is_digit(in[p])) {
          int d = in[p] - '0';
          // v4 is -1 until a digit is seen. A second digit after a 0 is refused, so "0" passes and
          // "01" does not.
          if (v4 == -1) v4 = d;
          else if (v4 == 0) throw Refused{bad_ipv6};
          else v4 = v4 * 10 + d;
          if (v4 > 255) throw Refused{bad_ipv6};
          ++p;
        }
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) throw Refused{bad_ipv6};
      // The tail has stored its own pieces and advanced the index, so leave before the store at
      // the loop's end.
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something: "1:" is refused, while in "1::" the second
      // colon is taken by the compress branch on the next round.
      if (at(p) == -1) throw Refused{bad_ipv6};
    } else if (at(p) != -1) {
      throw Refused{bad_ipv6};
    }
    a[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // The number of pieces read after the "::". They are swapped from the last one backwards into
    // a[7], a[6] and so on, and the zeros they trade places with fill the gap.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without a "::" the address must give exactly eight pieces.
    throw Refused{bad_ipv6};
  }
  return a;
}

std::string serialize_ipv6(const Ipv6& a) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting at 1 leaves a lone zero piece written as "0"; the strict comparison below keeps the
  // first of two equally long runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  static constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    // Skips the rest of the compressed run; the first piece that is not zero ends the skipping, so
    // that later zeros are written.
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // After an earlier piece one colon is already written, so one more completes the "::"; at
      // the very start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    // A 16-bit piece has at most four hex digits. They are produced lowest first and copied out in
    // reverse; do-while makes a zero piece give "0".
    char buf[4];
    int len = 0;
    unsigned v = a[i];
    do {
      buf[len++] = digits[v % 16];
      v /= 16;
    } while (v);
    while (len) out.push_back(buf[--len]);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ---- IPv4 ----

// A number in decimal, octal (leading 0) or hex (0x); values past 2^32 saturate there.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  // After a prefix no digits need follow: "0x" gives 0. A lone "0" is too short for the octal
  // branch and is read as decimal.
  std::uint64_t v = 0;
  for (char c : in) {
    int d = hex_value(c);
    // hex_value knows digits beyond the radix, so they are sorted out here: "08" is refused as
    // octal and "1a" as decimal.
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    v = v * radix + static_cast<unsigned>(d);
    if (v > (std::uint64_t{1} << 32)) v = std::uint64_t{1} << 32;
  }
  return v;
}

// Gives at least one part, so callers may use back(): empty input gives one empty part, and "a."
// gives "a" and an empty one.
std::vector<std::string_view> split_dots(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = in.find('.', start);
    parts.push_back(in.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether a domain must be an IPv4 address, by its last label, with one trailing dot
// ignored. "a.0x1" counts, and parse_ipv4 then refuses it because "a" is no number.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Checked apart from the number parser because a label such as "09" is all digits yet no valid
  // octal number; it must still be refused as IPv4 and not pass as a name.
  bool all_digits = !last.empty();
  for (char c : last) all_digits = all_digits && is_digit(c);
  if (all_digits) return true;
  return parse_ipv4_number(last).has_value();
}

std::string parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) throw Refused{bad_ipv4};
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) throw Refused{bad_ipv4};
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) throw Refused{bad_ipv4};
  // The last number may use 5 - size bytes: with one number the limit is 2^32, with four it is
  // 256. The 2^32 at which parse_ipv4_number saturates is therefore too large in every case.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) throw Refused{bad_ipv4};
  std::uint64_t v = numbers.back();
  // Number i lands in byte i from the left: the first is shifted by 24 bits, the second by 16.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((v >> shift) & 0xFF);
    if (shift) out.push_back('.');
  }
  return out;
}

// ---- domains ----

// Opened on first use and leaked on purpose: shared by every thread for the process. A failure
// (ICU short of memory for its data) is not kept: the next domain tries again.
const UIDNA* uts46() {
  static std::atomic<const UIDNA*> opened{nullptr};
  if (const UIDNA* idna = opened.load(std::memory_order_acquire)) return idna;
  UErrorCode err = U_ZERO_ERROR;
  UIDNA* made = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &err);
  // Null tells domain_to_ascii to refuse the domain, and opened stays null for the next call.
  if (U_FAILURE(err)) return nullptr;
  const UIDNA* first = nullptr;
  if (opened.compare_exchange_strong(first, made, std::memory_order_acq_rel)) return made;
  uidna_close(made);  // another thread's came first
  return first;
}

// Gives the lower-case ASCII form of a percent-decoded domain, through ICU when a byte is outside
// ASCII. The result is never empty; parse_host still has to check it for forbidden characters.
std::string domain_to_ascii(const std::string& domain) {
  // An ASCII domain is only lower-cased: IDNA never refuses one, not even a label that starts
  // with "xn--" and is no valid Punycode (or decodes to code points UTS #46 would map).
  bool plain = true;
  for (unsigned char c : domain) plain = plain && c < 0x80;
  if (plain) {
    if (domain.empty()) throw Refused{bad_idna};
    return ascii_lower(domain);
  }
  const UIDNA* idna = uts46();
  if (!idna) throw Refused{bad_idna};
  // WHATWG turns off the hyphen checks and the DNS length checks.
  constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (domain.size() > (1u << 30)) throw Refused{bad_idna};
  std::string out(domain.size() * 4 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                         static_cast<int32_t>(out.size()), &info, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      // On overflow ICU reports the length it needs, so the second attempt gets that size plus
      // one. A second overflow falls through to the failure check below.
      out.assign(static_cast<std::size_t>(len) + 1, '\0');
      continue;
    }
    // Two kinds of failure: err for the call itself, info.errors for faults in the domain. The
    // ignored bits are masked out of the latter only.
    if (U_FAILURE(err) || (info.errors & ~ignored) != 0) throw Refused{bad_idna};
    out.resize(static_cast<std::size_t>(len));
    if (out.empty()) throw Refused{bad_idna};
    return out;
  }
  throw Refused{bad_idna};
}

// Picks the host's kind: brackets mean IPv6 for any scheme, opaque hosts are only checked and
// encoded, and the rest are domains or IPv4. An empty opaque host comes back empty; an empty
// domain is refused.
std::string parse_host(std::string_view in, bool opaque) {
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') throw Refused{bad_ipv6};
    return serialize_ipv6(parse_ipv6(in.substr(1, in.size() - 2)));
  }
  if (opaque) {
    std::string out;
    for (unsigned char c : in) {
      if (forbidden_host(c)) throw Refused{bad_domain_char};
      append_encoded(out, c, c0_control_set);
    }
    return out;
  }
  // Decoding comes before the character check, so that an escaped delimiter is caught: "a%2Fb"
  // becomes "a/b" and is refused.
  std::string ascii = domain_to_ascii(percent_decode(in));
  for (unsigned char c : ascii)
    if (forbidden_domain(c)) throw Refused{bad_domain_char};
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}


// ---- path segments ----

bool windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool normalized_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }
// The letter pair must be a whole segment: "C:" and "C|/x" count, "C:x" does not.
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// Escaped dots count too. The path state leaves '%' alone, so they arrive here just as written, in
// either case.
bool single_dot(std::string_view s) { return s == "." || (s.size() == 3 && ascii_lower(s) == "%2e"); }
bool double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && normalized_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// ---- the state machine ----

enum class State : std::uint8_t {
  scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative, relative_slash,
  special_authority_slashes, special_authority_ignore_slashes, authority, host, port, file, file_slash, file_host,
  path_start, path, opaque_path, query, fragment,
};

// Expects digits only. Empty text gives 0, which is what the port state passes for a port written
// as "0" or "000", whose zeros it has dropped.
std::uint16_t parse_port(std::string_view digits) {
  std::uint32_t port = 0;
  for (char c : digits) {
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) throw Refused{bad_port};
  }
  return static_cast<std::uint16_t>(port);
}

// Walks the input once with a single buffer for the part being read, and builds the URL as it
// goes. base may be null; the states that read it without a test are reached only when there is
// one. Refusals are thrown, so a half-built URL never gets out.
Url parse(std::string_view input, const Url* base) {
  if (input.size() >= (std::uint64_t{1} << 32)) throw Refused{too_long};
  const std::string s = preprocess(input);
  const std::size_t n = s.size();
  Url url;
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  auto remaining = [&](std::size_t p) { return p + 1 <= n ? std::string_view(s).substr(p + 1) : std::string_view(); };
  auto to_query = [&] {
    // An empty but present query differs from none: href writes the '?' for it. This also clears a
    // query copied from the base.
    url.query.emplace();
    state = State::query;
  };
  auto to_fragment = [&] {
    url.fragment.emplace();
    state = State::fragment;
  };
  auto take_authority = [&] {
    url.username = base->username;
    url.password = base->password;
    url.host = base->host;
    url.port = base->port;
  };

  // p runs one past the end (the end-of-input code point); a state that hands the current code
  // point to the next state steps p back first.
  for (std::size_t p = 0; p <= n; ++p) {
    // Through unsigned char, so that a byte of 0x80 or more cannot become negative and look like
    // the end.
    const int c = p < n ? static_cast<unsigned char>(s[p]) : -1;
    const bool end = c < 0;
    // Read afresh each time: the relative states take the scheme from the base mid-way.
    auto special = [&] { return url.special(); };
    // In special schemes a backslash separates like a slash; elsewhere it is an ordinary
    // character.
    auto slash = [&] { return c == '/' || (special() && c == '\\'); };
    switch (state) {
      case State::scheme_start:
        if (!end && is_alpha(static_cast<char>(c))) {
          buffer.push_back(lower(static_cast<char>(c)));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          // At p = 0 this wraps around, and the loop's ++p brings it back to 0, so the next state
          // sees the same character.
          --p;
        }
        break;

      case State::scheme:
        if (!end && (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '+' || c == '-' || c == '.')) {
          buffer.push_back(lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme = std::exchange(buffer, {});
          if (url.scheme == "file") {
            state = State::file;
          } else if (url.special() && base && base->scheme == url.scheme) {
            // With a base of the same scheme, "http:x" is relative to that base; without one, the
            // next branch reads "x" as the host.
            state = State::special_relative_or_authority;
          } else if (url.special()) {
            state = State::special_authority_slashes;
          } else if (remaining(p).starts_with('/')) {
            state = State::path_or_authority;
            // Takes the slash after the colon, so path_or_authority looks at what follows it: a
            // second slash starts an authority, anything else a path.
            ++p;
          } else {
            url.opaque_path = true;
            // The opaque path is kept as one segment, which must exist before the opaque_path
            // state appends to path[0].
            url.path.emplace_back();
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          p = static_cast<std::size_t>(-1);  // start over from the first code point
        }
        break;

      case State::no_scheme:
        // A base with an opaque path has no segments to resolve against, so only a fragment can be
        // applied to it.
        if (!base || (base->opaque_path && c != '#')) throw Refused{relative_without_base};
        if (base->opaque_path) {
          url.scheme = base->scheme;
          url.path = base->path;
          url.opaque_path = true;
          url.query = base->query;
          to_fragment();
        } else {
          state = base->scheme != "file" ? State::relative : State::file;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && remaining(p).starts_with('/')) {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        // Must be set before slash() is asked, since whether a backslash counts depends on the
        // scheme.
        url.scheme = base->scheme;
        if (slash()) {
          state = State::relative_slash;
        } else {
          take_authority();
          url.path = base->path;
          // Empty input or a bare fragment keeps the base's query; a new query or path replaces it
          // below.
          url.query = base->query;
          if (c == '?') {
            to_query();
          } else if (c == '#') {
            to_fragment();
          } else if (!end) {
            url.query.reset();
            // The base's last segment gives way to the new one: "c" against "/a/b" gives "/a/c".
            shorten_path(url);
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          // One slash keeps the base's authority but not its path, which stays empty here and is
          // filled from the root.
          take_authority();
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        // Missing or extra slashes are tolerated: both branches lead to the state that skips
        // slashes, and differ only in whether two are taken at once.
        state = State::special_authority_ignore_slashes;
        if (c == '/' && remaining(p).starts_with('/')) ++p;
        else --p;
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // An earlier '@' turned out to belong to the credentials, so it is put back in escaped
          // form: "a@b@h" gives the user name "a%40b" and the host "h".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first colon splits name from password; later ones are encoded into the
            // password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(b), userinfo_set);
          }
          buffer.clear();
        } else if (end || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) throw Refused{empty_host};
          p -= buffer.size() + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::host:
        // Colons inside brackets belong to an IPv6 address and do not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) throw Refused{empty_host};
          url.host = parse_host(buffer, !special());
          buffer.clear();
          state = State::port;
        } else if (end || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p;
          if (special() && buffer.empty()) throw Refused{empty_host};
          url.host = parse_host(buffer, !special());
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::port:
        if (!end && is_digit(static_cast<char>(c))) {
          // Leading zeros say nothing; the rest stays short, so the buffer never grows past 6.
          if (!(buffer.empty() && c == '0')) buffer.push_back(static_cast<char>(c));
          if (buffer.size() > 5) throw Refused{bad_port};
        } else if (end || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          // Looks at the input, not the buffer, because dropped zeros leave the buffer empty:
          // "h:/" sets no port, "h:0/" sets port 0.
          if (p > 0 && s[p - 1] != ':') {  // a port of digits was written
            std::uint16_t port = parse_port(buffer);
            if (default_port(url.scheme) == port) url.port.reset();
            else url.port = port;
          }
          buffer.clear();
          state = State::path_start;
          --p;
        } else {
          throw Refused{bad_port};
        }
        break;

      case State::file:
        url.scheme = "file";
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            to_query();
          } else if (c == '#') {
            to_fragment();
          } else if (!end) {
            url.query.reset();
            // A drive letter starts a new path; anything else replaces the last segment of the
            // base's path.
            if (!starts_with_drive_letter(std::string_view(s).substr(p))) shorten_path(url);
            else url.path.clear();
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_drive_letter(std::string_view(s).substr(p)) && !base->path.empty() &&
                normalized_drive_letter(base->path[0]))
              url.path.push_back(base->path[0]);
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (end || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (windows_drive_letter(buffer)) {
            state = State::path;  // the buffer is the path's first segment
          } else if (buffer.empty()) {
            url.host = "";
            state = State::path_start;
          } else {
            std::string host = parse_host(buffer, false);
            url.host = host == "localhost" ? std::string() : std::move(host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::path_start:
        if (special()) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          to_query();
        } else if (c == '#') {
          to_fragment();
        } else if (!end) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path:
        if (end || slash() || c == '?' || c == '#') {
          // Without a slash after it, a dot segment leaves an empty last one, to keep the trailing
          // slash: "/a/b/.." gives "/a/" and "/a/." gives "/a/". With a slash, a single dot just
          // vanishes.
          if (double_dot(buffer)) {
            shorten_path(url);
            if (!slash()) url.path.emplace_back();
          } else if (single_dot(buffer) && !slash()) {
            url.path.emplace_back();
          } else if (!single_dot(buffer)) {
            // "C|" as the first segment is stored as "C:", the form that shorten_path recognises
            // and protects.
            if (url.scheme == "file" && url.path.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            to_query();
          } else if (c == '#') {
            to_fragment();
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), path_set);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          to_query();
        } else if (c == '#') {
          to_fragment();
        } else if (!end) {
          append_encoded(url.path[0], static_cast<unsigned char>(c), c0_control_set);
        }
        break;

      case State::query:
        if (c == '#') {
          to_fragment();
        } else if (!end) {
          append_encoded(*url.query, static_cast<unsigned char>(c), special() ? special_query_set : query_set);
        }
        break;

      case State::fragment:
        if (!end) append_encoded(*url.fragment, static_cast<unsigned char>(c), fragment_set);
        break;
    }
  }
  return url;
}

}  // namespace

// Decodes complete escapes and copies the rest, so "%zz" or a '%' too near the end stays as it is.
// The result can hold any byte, including NUL and invalid UTF-8.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

bool Url::special() const noexcept { return is_special(scheme); }

std::string Url::href(bool with_fragment) const {
  std::string out = scheme;
  out.push_back(':');
  // Tests for presence, not content: an empty host still writes the "//".
  if (host) {
    out += "//";
    // A password without a user name still needs the '@', and is written as ":pw@".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out.push_back(':');
        out += password;
      }
      out.push_back('@');
    }
    out += *host;
    if (port) {
      out.push_back(':');
      out += std::to_string(*port);
    }
  }
  if (opaque_path) {
    out += path.empty() ? std::string() : path[0];
  } else {
    // "/." keeps a path that starts with an empty segment from reading as an authority.
    if (!host && path.size() > 1 && path[0].empty()) out += "/.";
    for (const auto& segment : path) {
      out.push_back('/');
      out += segment;
    }
  }
  if (query) {
    out.push_back('?');
    out += *query;
  }
  if (with_fragment && fragment) {
    out.push_back('#');
    out += *fragment;
  }
  return out;
}

// Turns a refusal into its reason text. Other exceptions, such as std::bad_alloc, pass through to
// the caller.
std::variant<Url, std::string_view> parse_url(std::string_view input, const Url* base) {
  try {
    return parse(input, base);
  } catch (const Refused& r) {
    return r.reason;
  }
}

}  // namespace vorka
