// core/text/charset.cpp: WHATWG encoding labels, and decoding through ICU for the legacy encodings.
#include "core/text/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <array>
#include <memory>
#include <vector>

#include "core/json/utf8.hpp"

namespace vorka {
namespace {

// Encodings the library decodes itself; every other one by its ICU converter name.
enum class Own { none, utf8, utf16le, utf16be, replacement, x_user_defined };

// How one encoding is decoded. decode_text switches on own and reads icu_name only for Own::none,
// so a row with Own::none needs a converter name and the others carry a null one.
struct Encoding {
  Own own;
  const char* icu_name;  // for Own::none
};

// One row of the table. The label must be written in lower case and without surrounding blanks,
// because lookup normalises only the caller's label before comparing; a row with a capital letter
// would never match.
struct Label {
  std::string_view label;
  Encoding encoding;
};

// Shared by the UTF-8 rows, by lookup's fallback for labels it does not know, and by decode_text
// when it finds a UTF-8 byte order mark.
constexpr Encoding utf8{Own::utf8, nullptr};

// The standard's label table (encodings.json), grouped by encoding.
constexpr Label labels[] = {
    {"unicode-1-1-utf-8", utf8}, {"unicode11utf8", utf8}, {"unicode20utf8", utf8}, {"utf-8", utf8},
    {"utf8", utf8}, {"x-unicode20utf8", utf8},
    {"866", {Own::none, "ibm-866"}}, {"cp866", {Own::none, "ibm-866"}}, {"csibm866", {Own::none, "ibm-866"}},
    {"ibm866", {Own::none, "ibm-866"}},
    {"csisolatin2", {Own::none, "ISO-8859-2"}}, {"iso-8859-2", {Own::none, "ISO-8859-2"}},
    {"iso-ir-101", {Own::none, "ISO-8859-2"}}, {"iso8859-2", {Own::none, "ISO-8859-2"}},
    {"iso88592", {Own::none, "ISO-8859-2"}}, {"iso_8859-2", {Own::none, "ISO-8859-2"}},
    {"iso_8859-2:1987", {Own::none, "ISO-8859-2"}}, {"l2", {Own::none, "ISO-8859-2"}},
    {"latin2", {Own::none, "ISO-8859-2"}},
    {"csisolatin3", {Own::none, "ISO-8859-3"}}, {"iso-8859-3", {Own::none, "ISO-8859-3"}},
    {"iso-ir-109", {Own::none, "ISO-8859-3"}}, {"iso8859-3", {Own::none, "ISO-8859-3"}},
    {"iso88593", {Own::none, "ISO-8859-3"}}, {"iso_8859-3", {Own::none, "ISO-8859-3"}},
    {"iso_8859-3:1988", {Own::none, "ISO-8859-3"}}, {"l3", {Own::none, "ISO-8859-3"}},
    {"latin3", {Own::none, "ISO-8859-3"}},
    {"csisolatin4", {Own::none, "ISO-8859-4"}}, {"iso-8859-4", {Own::none, "ISO-8859-4"}},
    {"iso-ir-110", {Own::none, "ISO-8859-4"}}, {"iso8859-4", {Own::none, "ISO-8859-4"}},
    {"iso88594", {Own::none, "ISO-8859-4"}}, {"iso_8859-4", {Own::none, "ISO-8859-4"}},
    {"iso_8859-4:1988", {Own::none, "ISO-8859-4"}}, {"l4", {Own::none, "ISO-8859-4"}},
    {"latin4", {Own::none, "ISO-8859-4"}},
    {"csisolatincyrillic", {Own::none, "ISO-8859-5"}}, {"cyrillic", {Own::none, "ISO-8859-5"}},
    {"iso-8859-5", {Own::none, "ISO-8859-5"}}, {"iso-ir-144", {Own::none, "ISO-8859-5"}},
    {"iso8859-5", {Own::none, "ISO-8859-5"}}, {"iso88595", {Own::none, "ISO-8859-5"}},
    {"iso_8859-5", {Own::none, "ISO-8859-5"}}, {"iso_8859-5:1988", {Own::none, "ISO-8859-5"}},
    {"arabic", {Own::none, "ISO-8859-6"}}, {"asmo-708", {Own::none, "ISO-8859-6"}},
    {"csiso88596e", {Own::none, "ISO-8859-6"}}, {"csiso88596i", {Own::none, "ISO-8859-6"}},
    {"csisolatinarabic", {Own::none, "ISO-8859-6"}}, {"ecma-114", {Own::none, "ISO-8859-6"}},
    {"iso-8859-6", {Own::none, "ISO-8859-6"}}, {"iso-8859-6-e", {Own::none, "ISO-8859-6"}},
    {"iso-8859-6-i", {Own::none, "ISO-8859-6"}}, {"iso-ir-127", {Own::none, "ISO-8859-6"}},
    {"iso8859-6", {Own::none, "ISO-8859-6"}}, {"iso88596", {Own::none, "ISO-8859-6"}},
    {"iso_8859-6", {Own::none, "ISO-8859-6"}}, {"iso_8859-6:1987", {Own::none, "ISO-8859-6"}},
    {"csisolatingreek", {Own::none, "ISO-8859-7"}}, {"ecma-118", {Own::none, "ISO-8859-7"}},
    {"elot_928", {Own::none, "ISO-8859-7"}}, {"greek", {Own::none, "ISO-8859-7"}},
    {"greek8", {Own::none, "ISO-8859-7"}}, {"iso-8859-7", {Own::none, "ISO-8859-7"}},
    {"iso-ir-126", {Own::none, "ISO-8859-7"}}, {"iso8859-7", {Own::none, "ISO-8859-7"}},
    {"iso88597", {Own::none, "ISO-8859-7"}}, {"iso_8859-7", {Own::none, "ISO-8859-7"}},
    {"iso_8859-7:1987", {Own::none, "ISO-8859-7"}}, {"sun_eu_greek", {Own::none, "ISO-8859-7"}},
    {"csiso88598e", {Own::none, "ISO-8859-8"}}, {"csisolatinhebrew", {Own::none, "ISO-8859-8"}},
    {"hebrew", {Own::none, "ISO-8859-8"}}, {"iso-8859-8", {Own::none, "ISO-8859-8"}},
    {"iso-8859-8-e", {Own::none, "ISO-8859-8"}}, {"iso-ir-138", {Own::none, "ISO-8859-8"}},
    {"iso8859-8", {Own::none, "ISO-8859-8"}}, {"iso88598", {Own::none, "ISO-8859-8"}},
    {"iso_8859-8", {Own::none, "ISO-8859-8"}}, {"iso_8859-8:1988", {Own::none, "ISO-8859-8"}},
    {"visual", {Own::none, "ISO-8859-8"}},
    // ISO-8859-8-I decodes as ISO-8859-8; only the display direction differs.
    {"csiso88598i", {Own::none, "ISO-8859-8"}}, {"iso-8859-8-i", {Own::none, "ISO-8859-8"}},
    {"logical", {Own::none, "ISO-8859-8"}},
    {"csisolatin6", {Own::none, "ISO-8859-10"}}, {"iso-8859-10", {Own::none, "ISO-8859-10"}},
    {"iso-ir-157", {Own::none, "ISO-8859-10"}}, {"iso8859-10", {Own::none, "ISO-8859-10"}},
    {"iso885910", {Own::none, "ISO-8859-10"}}, {"l6", {Own::none, "ISO-8859-10"}},
    {"latin6", {Own::none, "ISO-8859-10"}},
    {"iso-8859-13", {Own::none, "ISO-8859-13"}}, {"iso8859-13", {Own::none, "ISO-8859-13"}},
    {"iso885913", {Own::none, "ISO-8859-13"}},
    {"iso-8859-14", {Own::none, "ISO-8859-14"}}, {"iso8859-14", {Own::none, "ISO-8859-14"}},
    {"iso885914", {Own::none, "ISO-8859-14"}},
    {"csisolatin9", {Own::none, "ISO-8859-15"}}, {"iso-8859-15", {Own::none, "ISO-8859-15"}},
    {"iso8859-15", {Own::none, "ISO-8859-15"}}, {"iso885915", {Own::none, "ISO-8859-15"}},
    {"iso_8859-15", {Own::none, "ISO-8859-15"}}, {"l9", {Own::none, "ISO-8859-15"}},
    {"iso-8859-16", {Own::none, "ISO-8859-16"}},
    {"cskoi8r", {Own::none, "KOI8-R"}}, {"koi", {Own::none, "KOI8-R"}}, {"koi8", {Own::none, "KOI8-R"}},
    {"koi8-r", {Own::none, "KOI8-R"}}, {"koi8_r", {Own::none, "KOI8-R"}},
    {"koi8-ru", {Own::none, "KOI8-U"}}, {"koi8-u", {Own::none, "KOI8-U"}},
    {"csmacintosh", {Own::none, "macintosh"}}, {"mac", {Own::none, "macintosh"}},
    {"macintosh", {Own::none, "macintosh"}}, {"x-mac-roman", {Own::none, "macintosh"}},
    {"dos-874", {Own::none, "windows-874"}}, {"iso-8859-11", {Own::none, "windows-874"}},
    {"iso8859-11", {Own::none, "windows-874"}}, {"iso885911", {Own::none, "windows-874"}},
    {"tis-620", {Own::none, "windows-874"}}, {"windows-874", {Own::none, "windows-874"}},
    {"cp1250", {Own::none, "windows-1250"}}, {"windows-1250", {Own::none, "windows-1250"}},
    {"x-cp1250", {Own::none, "windows-1250"}},
    {"cp1251", {Own::none, "windows-1251"}}, {"windows-1251", {Own::none, "windows-1251"}},
    {"x-cp1251", {Own::none, "windows-1251"}},
    {"ansi_x3.4-1968", {Own::none, "windows-1252"}}, {"ascii", {Own::none, "windows-1252"}},
    {"cp1252", {Own::none, "windows-1252"}}, {"cp819", {Own::none, "windows-1252"}},
    {"csisolatin1", {Own::none, "windows-1252"}}, {"ibm819", {Own::none, "windows-1252"}},
    {"iso-8859-1", {Own::none, "windows-1252"}}, {"iso-ir-100", {Own::none, "windows-1252"}},
    {"iso8859-1", {Own::none, "windows-1252"}}, {"iso88591", {Own::none, "windows-1252"}},
    {"iso_8859-1", {Own::none, "windows-1252"}}, {"iso_8859-1:1987", {Own::none, "windows-1252"}},
    {"l1", {Own::none, "windows-1252"}}, {"latin1", {Own::none, "windows-1252"}},
    {"us-ascii", {Own::none, "windows-1252"}}, {"windows-1252", {Own::none, "windows-1252"}},
    {"x-cp1252", {Own::none, "windows-1252"}},
    {"cp1253", {Own::none, "windows-1253"}}, {"windows-1253", {Own::none, "windows-1253"}},
    {"x-cp1253", {Own::none, "windows-1253"}},
    {"cp1254", {Own::none, "windows-1254"}}, {"csisolatin5", {Own::none, "windows-1254"}},
    {"iso-8859-9", {Own::none, "windows-1254"}}, {"iso-ir-148", {Own::none, "windows-1254"}},
    {"iso8859-9", {Own::none, "windows-1254"}}, {"iso88599", {Own::none, "windows-1254"}},
    {"iso_8859-9", {Own::none, "windows-1254"}}, {"iso_8859-9:1989", {Own::none, "windows-1254"}},
    {"l5", {Own::none, "windows-1254"}}, {"latin5", {Own::none, "windows-1254"}},
    {"windows-1254", {Own::none, "windows-1254"}}, {"x-cp1254", {Own::none, "windows-1254"}},
    {"cp1255", {Own::none, "windows-1255"}}, {"windows-1255", {Own::none, "windows-1255"}},
    {"x-cp1255", {Own::none, "windows-1255"}},
    {"cp1256", {Own::none, "windows-1256"}}, {"windows-1256", {Own::none, "windows-1256"}},
    {"x-cp1256", {Own::none, "windows-1256"}},
    {"cp1257", {Own::none, "windows-1257"}}, {"windows-1257", {Own::none, "windows-1257"}},
    {"x-cp1257", {Own::none, "windows-1257"}},
    {"cp1258", {Own::none, "windows-1258"}}, {"windows-1258", {Own::none, "windows-1258"}},
    {"x-cp1258", {Own::none, "windows-1258"}},
    {"x-mac-cyrillic", {Own::none, "x-mac-cyrillic"}}, {"x-mac-ukrainian", {Own::none, "x-mac-cyrillic"}},
    {"chinese", {Own::none, "GBK"}}, {"csgb2312", {Own::none, "GBK"}}, {"csiso58gb231280", {Own::none, "GBK"}},
    {"gb2312", {Own::none, "GBK"}}, {"gb_2312", {Own::none, "GBK"}}, {"gb_2312-80", {Own::none, "GBK"}},
    {"gbk", {Own::none, "GBK"}}, {"iso-ir-58", {Own::none, "GBK"}}, {"x-gbk", {Own::none, "GBK"}},
    {"gb18030", {Own::none, "gb18030"}},
    {"big5", {Own::none, "Big5-HKSCS"}}, {"big5-hkscs", {Own::none, "Big5-HKSCS"}},
    {"cn-big5", {Own::none, "Big5-HKSCS"}}, {"csbig5", {Own::none, "Big5-HKSCS"}},
    {"x-x-big5", {Own::none, "Big5-HKSCS"}},
    {"cseucpkdfmtjapanese", {Own::none, "EUC-JP"}}, {"euc-jp", {Own::none, "EUC-JP"}},
    {"x-euc-jp", {Own::none, "EUC-JP"}},
    {"csiso2022jp", {Own::none, "ISO-2022-JP"}}, {"iso-2022-jp", {Own::none, "ISO-2022-JP"}},
    {"csshiftjis", {Own::none, "windows-31j"}}, {"ms932", {Own::none, "windows-31j"}},
    {"ms_kanji", {Own::none, "windows-31j"}}, {"shift-jis", {Own::none, "windows-31j"}},
    {"shift_jis", {Own::none, "windows-31j"}}, {"sjis", {Own::none, "windows-31j"}},
    {"windows-31j", {Own::none, "windows-31j"}}, {"x-sjis", {Own::none, "windows-31j"}},
    {"cseuckr", {Own::none, "windows-949"}}, {"csksc56011987", {Own::none, "windows-949"}},
    {"euc-kr", {Own::none, "windows-949"}}, {"iso-ir-149", {Own::none, "windows-949"}},
    {"korean", {Own::none, "windows-949"}}, {"ks_c_5601-1987", {Own::none, "windows-949"}},
    {"ks_c_5601-1989", {Own::none, "windows-949"}}, {"ksc5601", {Own::none, "windows-949"}},
    {"ksc_5601", {Own::none, "windows-949"}}, {"windows-949", {Own::none, "windows-949"}},
    {"csiso2022kr", {Own::replacement, nullptr}}, {"hz-gb-2312", {Own::replacement, nullptr}},
    {"iso-2022-cn", {Own::replacement, nullptr}}, {"iso-2022-cn-ext", {Own::replacement, nullptr}},
    {"iso-2022-kr", {Own::replacement, nullptr}}, {"replacement", {Own::replacement, nullptr}},
    {"unicodefffe", {Own::utf16be, nullptr}}, {"utf-16be", {Own::utf16be, nullptr}},
    {"csunicode", {Own::utf16le, nullptr}}, {"iso-10646-ucs-2", {Own::utf16le, nullptr}},
    {"ucs-2", {Own::utf16le, nullptr}}, {"unicode", {Own::utf16le, nullptr}},
    {"unicodefeff", {Own::utf16le, nullptr}}, {"utf-16", {Own::utf16le, nullptr}},
    {"utf-16le", {Own::utf16le, nullptr}},
    {"x-user-defined", {Own::x_user_defined, nullptr}},
};

// Spelled out instead of using isspace, whose answer depends on the C locale and which also
// accepts the vertical tab.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Turns a caller's label into an encoding and cannot fail: whatever the table does not hold is
// read as UTF-8. Blanks go first, then ASCII capitals are lowered, so " Latin1 " finds the
// "latin1" row and gives windows-1252.
Encoding lookup(std::string_view label) {
  while (!label.empty() && ascii_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && ascii_space(label.back())) label.remove_suffix(1);
  // The length test keeps the copy below inside its 32 bytes. It loses no match, since every label
  // in the table is shorter than that; a longer label added to the table would need both numbers
  // raised. It runs after trimming, so surrounding blanks do not count towards the limit.
  if (label.empty() || label.size() > 32) return utf8;
  char lower[32];
  for (std::size_t i = 0; i < label.size(); ++i) {
    char c = label[i];
    // Only A to Z change; bytes of 0x80 and above pass through as they are and then match no row,
    // as the table is pure ASCII.
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view key(lower, label.size());
  // A linear scan, so the rows may stand in any order and can stay grouped by encoding. Were a
  // label listed twice, the first row would win.
  for (const auto& row : labels)
    if (row.label == key) return row.encoding;
  return utf8;
}

// Appends UTF-16 bytes to out as UTF-8, in the byte order given. Malformed input never stops it:
// each unpaired surrogate and a leftover odd byte become one U+FFFD (EF BF BD). It does not look
// for a byte order mark, which decode_text has already removed.
void decode_utf16(std::string& out, std::string_view bytes, bool big_endian) {
  // Takes a byte offset, not a unit index, and reads two bytes, so i + 1 must lie inside the
  // input. Going through unsigned char stops a byte such as 0xE9 from being sign-extended into the
  // upper half.
  auto unit_at = [&](std::size_t i) -> char16_t {
    auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  };
  // Rounds down, so the loop sees whole units only and unit_at cannot read past the end; the odd
  // byte is dealt with after the loop.
  const std::size_t units = bytes.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    char16_t u = unit_at(2 * i);
    // A high surrogate in the last unit has nothing to pair with; the bound on i keeps the
    // look-ahead inside the input and lets that unit fall through to the replacement below.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      char16_t low = unit_at(2 * i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits of the code point above 0x10000. For D83D DE00 that is
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        json::append_code_point(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (low - 0xDC00));
        // Skips the low half, which has been used up; the loop's own step then moves to the next
        // unit.
        ++i;
        continue;
      }
    }
    // Reached by a lone low surrogate or by a high one without its partner. Only this unit is
    // replaced: the unit after it is read afresh, so in D83D 0041 the "A" survives.
    if (u >= 0xD800 && u <= 0xDFFF) {
      out += "\xEF\xBF\xBD";
      continue;
    }
    json::append_code_point(out, u);
  }
  if (bytes.size() % 2) out += "\xEF\xBF\xBD";  // a lone trailing byte
}

// Decodes through ICU in two steps, from the named encoding to UTF-16 and from there to UTF-8.
// Nothing is added to out until both have succeeded, so each failure can fall back to reading the
// original bytes as lossy UTF-8 without leaving half a text in front.
void decode_icu(std::string& out, std::string_view bytes, const char* name) {
  // ICU counts in int32; far beyond any request body, but stay defined.
  if (bytes.size() > (1u << 28)) {
    json::append_utf8_lossy(out, bytes);
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  // Holds the converter so that every return below closes it. When ucnv_open fails it gives a null
  // pointer, for which unique_ptr does not call ucnv_close.
  std::unique_ptr<UConverter, void (*)(UConverter*)> conv(ucnv_open(name, &status), ucnv_close);
  // An ICU built without this converter's data ends here, so a missing encoding degrades the text
  // instead of raising an error.
  if (U_FAILURE(status)) {
    json::append_utf8_lossy(out, bytes);
    return;
  }
  // Each input byte gives at most two UTF-16 units (a supplementary character).
  std::vector<UChar> wide(bytes.size() * 2 + 1);
  // Converts the whole input in one call, so no converter state has to be carried between pieces,
  // as a stateful encoding such as ISO-2022-JP would need. n is the number of UTF-16 units
  // written, without the terminator for which the buffer has one extra place.
  int32_t n = ucnv_toUChars(conv.get(), wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                            static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) {
    json::append_utf8_lossy(out, bytes);
    return;
  }
  // Three bytes per unit is the most UTF-8 can need: a single unit takes up to three, a surrogate
  // pair four for its two units. With the size limit above, n is at most 2^29, so the product
  // stays at or below 1,610,612,736 and still fits the int32_t capacity.
  std::string utf8_text(static_cast<std::size_t>(n) * 3, '\0');
  int32_t written = 0;
  // Cleared because the first conversion may have left a warning in it, and the check below should
  // see only what the second one reports.
  status = U_ZERO_ERROR;
  // An unpaired surrogate in the UTF-16 text would make the plain u_strToUTF8 fail as a whole;
  // this variant writes U+FFFD in its place and goes on.
  u_strToUTF8WithSub(utf8_text.data(), static_cast<int32_t>(utf8_text.size()), &written, wide.data(), n, 0xFFFD,
                     nullptr, &status);
  // The missing terminator is harmless, since the length comes from written: text that fills the
  // buffer exactly, such as one where every unit took three bytes, is still complete.
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
    json::append_utf8_lossy(out, bytes);
    return;
  }
  // Cuts off the unused tail of zero bytes, which would otherwise end up in the text: ten ASCII
  // letters fill only 10 of the 30 bytes set aside.
  utf8_text.resize(static_cast<std::size_t>(written));
  out += utf8_text;
}

}  // namespace

// Turns bytes into UTF-8 text by their byte order mark if they have one, else by the label.
// Unknown labels, missing converters and malformed input all still give a text, so a caller cannot
// tell from the result that a fallback was used.
std::string decode_text(std::string_view bytes, std::string_view label) {
  Encoding encoding = lookup(label);
  // A byte order mark outranks the label, even one that maps to the replacement encoding: bytes EF
  // BB BF 41 labelled "latin1" decode as UTF-8 to "A". The mark is removed here so that it does
  // not show up as U+FEFF in the text; only one is taken off.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    encoding = utf8;
    bytes.remove_prefix(3);
  } else if (bytes.starts_with("\xFE\xFF")) {
    encoding = {Own::utf16be, nullptr};
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFF\xFE")) {
    encoding = {Own::utf16le, nullptr};
    bytes.remove_prefix(2);
  }
  std::string out;
  // A first guess, not a limit: it is exact for ASCII in a single-byte encoding, while other text
  // may grow past it, as when an é of one byte in windows-1252 becomes two in UTF-8.
  out.reserve(bytes.size());
  switch (encoding.own) {
    case Own::utf8: json::append_utf8_lossy(out, bytes); break;
    case Own::utf16le: decode_utf16(out, bytes, false); break;
    case Own::utf16be: decode_utf16(out, bytes, true); break;
    case Own::replacement:
      // The content is not decoded at all: a body of any length becomes a single U+FFFD, and an
      // empty one stays empty.
      if (!bytes.empty()) out = "\xEF\xBF\xBD";
      break;
    case Own::x_user_defined:
      for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        // ASCII stays as it is and the upper half moves into the private use area: 0x80 becomes
        // U+F780 and 0xFF becomes U+F7FF, so the original byte can be recovered from the low eight
        // bits.
        json::append_code_point(out, b < 0x80 ? char32_t{b} : char32_t{0xF780u + (b - 0x80u)});
      }
      break;
    case Own::none: decode_icu(out, bytes, encoding.icu_name); break;
  }
  return out;
}

}  // namespace vorka
