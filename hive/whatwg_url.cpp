// hive/whatwg_url.cpp: scheme, host and port after the WHATWG basic URL parser.
#include "hive/whatwg_url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstring>
#include <vector>

namespace vorka::hive {

namespace {

// Reads a URL as far as its port and answers with scheme, host and port, or with one of the fixed
// reasons below. parse cuts the cleaned text into scheme, authority, host and port and hands the
// host to parse_host, which chooses between an IPv6 literal, an opaque host and a domain. A domain
// is percent-decoded and mapped to ASCII, and only then tested for being an IPv4 address. A
// refusal at any depth throws Refused, which parse_url_authority catches. The only state kept
// between calls is the ICU handle in uts46.
constexpr std::string_view empty_host = "empty host";
constexpr std::string_view bad_idna = "invalid international domain name";
constexpr std::string_view bad_port = "invalid port number";
constexpr std::string_view bad_ipv4 = "invalid IPv4 address";
constexpr std::string_view bad_ipv6 = "invalid IPv6 address";
constexpr std::string_view bad_domain_char = "invalid domain character";
constexpr std::string_view relative_without_base = "relative URL without a base";
constexpr std::string_view too_long = "URLs more than 4 GB are not supported";

// Thrown inside this file only; parse_url_authority turns it into the reason.
struct Refused {
  // Views one of the constants above, so the text outlives the exception and can go to the caller
  // without a copy.
  std::string_view reason;
};

// Plain ASCII ranges, whatever the locale; a byte of a multi-byte character matches none of them.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// -1 marks a character that is no hex digit, so callers test for >= 0 before they use the value.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares lower-case names only: parse lowers the scheme before it asks.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}
// file is special but has no default port, hence its own test.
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
// Applied after percent-decoding, so a '%' seen here is one that decoding left alone or produced
// from "%25".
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

// ---- IPv6 ----

using Ipv6 = std::array<std::uint16_t, 8>;

// Takes the text between the brackets. Pieces are filled from the left, compress notes the index
// just after "::", and the pieces written from there on are moved to the back at the end. "1::2"
// puts 1 at index 0, sets compress to 2, puts 2 at index 2, and one swap moves it to index 7.
Ipv6 parse_ipv6(std::string_view in) {
  Ipv6 a{};
  std::size_t piece = 0, p = 0, n = in.size();
  std::optional<std::size_t> compress;
  // Past the end this gives -1, so look-ahead needs no bounds check of its own.
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') throw Refused{bad_ipv6};
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    // Text is left although eight pieces are used up; the check also keeps a[piece] inside the
    // array.
    if (piece == 8) throw Refused{bad_ipv6};
    if (at(p) == ':') {
      // With a second "::" the number of zeros each one stands for would be ambiguous.
      if (compress) throw Refused{bad_ipv6};
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    // A fifth hex digit is left unread and refused by the last branch below.
    while (length < 4 && at(p) != -1 && hex_value(in[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) throw Refused{bad_ipv6};
      // The digits just read as hex are the first decimal number of a dotted IPv4 tail, so they
      // are read again.
      p -= length;
      // The tail fills two pieces and must therefore start at index 6 or before.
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
          // A first digit of 0 must stand alone: "0" passes, "01" is refused.
          if (v4 == -1) v4 = d;
          else if (v4 == 0) throw Refused{bad_ipv6};
          else v4 = v4 * 10 + d;
          if (v4 > 255) throw Refused{bad_ipv6};
          ++p;
        }
        // Two numbers share a piece: 192.168 gives 192 * 0x100 + 168 = 0xC0A8. That is why piece
        // advances after the second and fourth number only.
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) throw Refused{bad_ipv6};
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", is refused; in "1::" a second colon follows and the
      // next turn of the loop takes it.
      if (at(p) == -1) throw Refused{bad_ipv6};
    } else if (at(p) != -1) {
      throw Refused{bad_ipv6};
    }
    a[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Counts the pieces written after "::". They move from the last to the first, and the zeros
    // swapped into their places form the gap.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    throw Refused{bad_ipv6};
  }
  return a;
}

std::string serialize_ipv6(const Ipv6& a) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    // Because best starts at 1, a lone zero never qualifies, and the strict comparison keeps the
    // earlier of two equal runs.
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    // When a[i] is not zero, j equals i and the extra step is what moves the loop on.
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  static constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // The piece before has already written its own colon, so one more completes the pair; at
      // index 0 both are needed. 1,0,0,0,0,0,0,2 becomes "[1::2]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[4];
    int len = 0;
    unsigned v = a[i];
    // The body runs once even for zero, which gives "0"; digits arrive lowest first and are
    // written out in reverse.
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
  // A bare "0x" has no digits left at this point and counts as 0.
  std::uint64_t v = 0;
  for (char c : in) {
    int d = hex_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    v = v * radix + static_cast<unsigned>(d);
    // The cap keeps the next multiplication from overflowing, and 2^32 is still too large for
    // every limit in parse_ipv4.
    if (v > (std::uint64_t{1} << 32)) v = std::uint64_t{1} << 32;
  }
  return v;
}

// Returns at least one part, so callers may use back() unchecked; "a." gives "a" and "". The parts
// are views into the argument.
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

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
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
  // Only the last number may be larger than one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) throw Refused{bad_ipv4};
  // The last number fills the bytes the others leave: the limit is 2^32 for one number, 2^24 for
  // two and 256 for four. "127.1" gives 1 + (127 << 24), written as 127.0.0.1.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) throw Refused{bad_ipv4};
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((v >> shift) & 0xFF);
    if (shift) out.push_back('.');
  }
  return out;
}

// ---- domains ----

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A '%' without two hex digits after it stays as it is, and parse_host refuses it later.
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// Opened by the first domain that needs it; threads arriving meanwhile wait for the static to be
// initialised. A failed open is kept too: the result stays null and domain_to_ascii refuses each
// name that needs ICU.
const UIDNA* uts46() {
  static const UIDNA* idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &err);
    return U_FAILURE(err) ? nullptr : made;  // leaked on purpose: shared by every thread for the process
  }();
  return idna;
}

// An all-ASCII name with no "xn--" label is just lower-cased. Anything else goes through ICU,
// Punycode labels included, because their contents have to be validated.
std::string domain_to_ascii(const std::string& domain) {
  bool plain = true;
  for (unsigned char c : domain) plain = plain && c < 0x80;
  if (plain) {
    std::string low;
    low.reserve(domain.size());
    for (char c : domain) low.push_back(lower(c));
    bool punycode = false;
    for (auto label : split_dots(low)) punycode = punycode || label.starts_with("xn--");
    if (!punycode) {
      if (low.empty()) throw Refused{bad_idna};
      return low;
    }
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
    // On overflow ICU reports the length it needs, so the second attempt has a buffer of the right
    // size.
    if (err == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(len) + 1, '\0');
      continue;
    }
    // err tells whether the call worked, info.errors whether the name is valid; a bad name can
    // leave err at success, so both are tested.
    if (U_FAILURE(err) || (info.errors & ~ignored) != 0) throw Refused{bad_idna};
    out.resize(static_cast<std::size_t>(len));
    // A name can map to nothing, for example one made only of soft hyphens.
    if (out.empty()) throw Refused{bad_idna};
    return out;
  }
  throw Refused{bad_idna};
}

// opaque is set for schemes that are not special: such a host is not decoded, lower-cased or tried
// as IPv4. Brackets are handled first because an IPv6 literal is valid either way.
std::string parse_host(std::string_view in, bool opaque) {
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') throw Refused{bad_ipv6};
    return serialize_ipv6(parse_ipv6(in.substr(1, in.size() - 2)));
  }
  if (opaque) {
    std::string out;
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : in) {
      if (forbidden_host(c)) throw Refused{bad_domain_char};
      // Bytes are escaped one at a time: é, C3 A9 in UTF-8, becomes "%C3%A9".
      if (c < 0x20 || c > 0x7E) {
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    return out;
  }
  std::string ascii = domain_to_ascii(percent_decode(in));
  for (unsigned char c : ascii)
    if (forbidden_domain(c)) throw Refused{bad_domain_char};
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

UrlAuthority parse(std::string_view input) {
  if (input.size() >= (std::uint64_t{1} << 32)) throw Refused{too_long};
  // The views below point into s, so it has to live until the return; url holds copies.
  std::string s = preprocess(input);
  std::size_t i = 0;
  if (s.empty() || !is_alpha(s[0])) throw Refused{relative_without_base};
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i == s.size() || s[i] != ':') throw Refused{relative_without_base};
  UrlAuthority url;
  for (std::size_t k = 0; k < i; ++k) url.scheme.push_back(lower(s[k]));
  std::string_view rest = std::string_view(s).substr(i + 1);
  bool special = is_special(url.scheme);
  auto slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  if (url.scheme == "file") {
    if (rest.empty() || !slash(rest[0])) return url;
    rest.remove_prefix(1);
    if (rest.empty() || !slash(rest[0])) return url;
    rest.remove_prefix(1);
    std::string_view buf = rest.substr(0, rest.find_first_of("/\\?#"));
    if (windows_drive_letter(buf) || buf.empty()) return url;
    std::string host = parse_host(buf, false);
    // For file, localhost means the same as no host and is dropped.
    if (host != "localhost") url.host = std::move(host);
    return url;
  }
  if (special) {
    while (!rest.empty() && slash(rest[0])) rest.remove_prefix(1);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    return url;  // a path with no authority, or an opaque path: no host
  }

  std::string_view authority = rest.substr(0, rest.find_first_of(special ? "/\\?#" : "/?#"));
  std::string_view host_port = authority;
  // The last '@' ends the user information, so "a@b@host" has the host "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    host_port = authority.substr(at + 1);
    if (host_port.empty()) throw Refused{empty_host};
  }
  std::size_t colon = std::string_view::npos;
  // Colons inside brackets belong to an IPv6 literal: in "[::1]:80" only the one before 80 starts
  // the port.
  bool in_brackets = false;
  for (std::size_t k = 0; k < host_port.size(); ++k) {
    char c = host_port[k];
    if (c == ':' && !in_brackets) {
      colon = k;
      break;
    }
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
  }
  std::string_view host_text = host_port.substr(0, colon);
  if (host_text.empty()) {
    if (colon != std::string_view::npos || special) throw Refused{empty_host};
    return url;
  }
  url.host = parse_host(host_text, !special);
  if (colon != std::string_view::npos) {
    std::uint32_t port = 0;
    std::string_view digits = host_port.substr(colon + 1);
    for (char c : digits) {
      if (!is_digit(c)) throw Refused{bad_port};
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so port stays small enough never to overflow, however many
      // digits follow.
      if (port > 65535) throw Refused{bad_port};
    }
    // "host:" without digits has no port. A scheme without a default compares unequal to every
    // number, so its port is kept.
    if (!digits.empty() && default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
  }
  return url;
}

}  // namespace

// Only Refused turns into a reason; other exceptions, such as std::bad_alloc, reach the caller.
std::variant<UrlAuthority, std::string_view> parse_url_authority(std::string_view input) {
  try {
    return parse(input);
  } catch (const Refused& r) {
    return r.reason;
  }
}

}  // namespace vorka::hive
