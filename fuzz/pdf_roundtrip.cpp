// fuzz/pdf_roundtrip.cpp: random ASCII documents through the PDF writer and the reader.
//
// Input: bytes that describe pages of paragraphs, headings, rules and spacers with random fonts,
// sizes, alignments and page sizes; words of printable ASCII, parentheses and backslashes
// included.
// Words now and then are the reader's own markers ("endobj", "/Type", "/Page", ...), which the
// writer must write so that they are not taken for structure.
// Properties: the reader finds every page, and the pages' words come back in order; the title
// comes back whole when it spells a marker (written in hexadecimal), else up to its first ")".
#include <cstdint>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "media/pdf/reader.hpp"
#include "media/pdf/writer.hpp"

using namespace vorka;
namespace pdf = vorka::media::pdf;

namespace {

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::string words(std::vector<std::string>& out) {
    std::string text;
    for (int k = byte() % 12; k > 0; --k) {
      // "8", "0" and "obj" in a row can name a later page's content stream
      static constexpr const char* markers[] = {"endobj",   "endstream", "stream", "obj",     "0",    "8",   "/Type",
                                                "/Page",    "/Contents", "/Filter", "/Title", "/Author", "<41>", "(x)"};
      std::string word;
      if (byte() % 4 == 0) word = markers[byte() % std::size(markers)];
      else
        for (int c = 1 + byte() % 8; c > 0; --c) word += static_cast<char>('!' + byte() % 94);
      if (!text.empty()) text += byte() % 5 == 0 ? "\n" : byte() % 2 ? " " : "  ";
      text += word;
      out.push_back(word);
    }
    return text;
  }
};

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  pdf::DocumentData doc;
  std::vector<std::vector<std::string>> expected;
  for (int pages = in.byte() % 5; pages > 0; --pages) {
    pdf::PageData page;
    if (in.byte() % 3 == 0) page.width = in.byte() * 4.0, page.height = in.byte() * 4.0 - 100;
    std::vector<std::string> words;
    for (int elements = in.byte() % 6; elements > 0; --elements) {
      switch (in.byte() % 4) {
        case 0: {
          pdf::TextElement t;
          t.text = in.words(words);
          t.font_size = in.byte() % 40;
          t.font = static_cast<pdf::Font>(in.byte() % 8);
          t.align = static_cast<pdf::Align>(in.byte() % 3);
          page.elements.emplace_back(std::move(t));
          break;
        }
        case 1: {
          pdf::HeadingElement h;
          h.text = in.words(words);
          h.level = in.byte();
          h.font = static_cast<pdf::Font>(in.byte() % 8);
          page.elements.emplace_back(std::move(h));
          break;
        }
        case 2: page.elements.emplace_back(pdf::RuleElement{in.byte() / 10.0, {}}); break;
        default: page.elements.emplace_back(pdf::SpacerElement{in.byte() - 128.0}); break;
      }
    }
    doc.pages.push_back(std::move(page));
    expected.push_back(std::move(words));
  }
  std::vector<std::string> title_words;
  if (in.byte() % 2) doc.title = in.words(title_words);

  std::string bytes = pdf::serialize_document(doc);
  std::vector<pdf::PageText> pages = pdf::extract_pages(bytes);
  // Content past the bottom margin goes on on further pages: the words come back in order.
  if (pages.size() < expected.size()) __builtin_trap();
  std::vector<std::string> want, got;
  for (const auto& words : expected) want.insert(want.end(), words.begin(), words.end());
  for (const auto& p : pages)
    for (std::string& w : split_words(*p.text)) got.push_back(std::move(w));
  if (got != want) __builtin_trap();
  pdf::InfoData info = pdf::read_info(bytes);
  if (info.page_count != pages.size() || info.version != "1.4") __builtin_trap();
  if (doc.title && pdf::spells_marker(*doc.title)) {
    if (!info.title || *info.title != *doc.title) __builtin_trap();
  } else if (doc.title) {
    std::string want = doc.title->substr(0, doc.title->find(')'));
    // The title is read raw: escaped characters keep their backslash.
    std::string raw;
    for (char c : want) {
      if (c == '(' || c == '\\') raw += '\\';
      raw += c;
    }
    if (doc.title->find(')') != std::string::npos) raw += '\\';  // the backslash of the escaped ")"
    if (!info.title || *info.title != raw) __builtin_trap();
  }
  return 0;
}
