// media/pdf/text_string.cpp: PDF text strings to UTF-8 (UTF-16BE, UTF-8 or PDFDocEncoding).
#include "media/pdf/text_string.hpp"

#include "core/json/utf8.hpp"
#include "core/text/charset.hpp"

namespace vorka::media::pdf {

namespace {

constexpr char32_t undefined = 0xFFFD;

// PDFDocEncoding where it is not Latin-1: the accents at 0x18-0x1F and the punctuation, ligatures
// and letters at 0x80-0xA0; 0x7F, 0x9F and 0xAD name no character.
constexpr char32_t accents[8] = {0x02D8, 0x02C7, 0x02C6, 0x02D9, 0x02DD, 0x02DB, 0x02DA, 0x02DC};
constexpr char32_t upper[33] = {
    0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044, 0x2039, 0x203A, 0x2212,
    0x2030, 0x201E, 0x201C, 0x201D, 0x2018, 0x2019, 0x201A, 0x2122, 0xFB01, 0xFB02, 0x0141,
    0x0152, 0x0160, 0x0178, 0x017D, 0x0131, 0x0142, 0x0153, 0x0161, 0x017E, undefined, 0x20AC};

char32_t pdf_doc_char(unsigned char b) {
  if (b >= 0x18 && b <= 0x1F) return accents[b - 0x18];
  if (b >= 0x80 && b <= 0xA0) return upper[b - 0x80];
  if (b == 0x7F || b == 0xAD) return undefined;
  return b;
}

}  // namespace

std::string decode_text_string(std::string_view bytes) {
  // The byte-order mark stays in front: decode_text takes it as the encoding and removes it.
  if (bytes.starts_with("\xFE\xFF")) return decode_text(bytes, "utf-16be");
  if (bytes.starts_with("\xEF\xBB\xBF")) return decode_text(bytes, "utf-8");
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80 && (b < 0x18 || b > 0x1F) && b != 0x7F) out += c;
    else json::append_code_point(out, pdf_doc_char(b));
  }
  return out;
}

}  // namespace vorka::media::pdf
