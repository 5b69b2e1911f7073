// fuzz/pdf_reader.cpp: libFuzzer target for the PDF reader (pages, information, split).
//
// Properties: no crash, hang or unbounded allocation on any input; every failure is one of the
// reader's ValueError texts; every page text and information value is valid UTF-8; the page
// count of the information equals the number of page records.
#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "core/json/utf8.hpp"
#include "media/pdf/reader.hpp"
#include "media/pdf/page_copy.hpp"

using namespace vorka;

namespace {

void check_error(const Error& e) {
  std::string_view m = e.message();
  if (!m.starts_with("not a valid PDF: ") && !m.starts_with("parse error: ")) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    media::pdf::InfoData info = media::pdf::read_info(bytes);
    for (const auto* v : {&info.title, &info.author, &info.producer})
      if (*v && !json::is_valid_utf8(**v)) __builtin_trap();
    std::vector<media::pdf::PageText> pages = media::pdf::extract_pages(bytes);
    if (pages.size() != info.page_count) __builtin_trap();
    for (const auto& p : pages)
      if (!json::is_valid_utf8(*p.text)) __builtin_trap();
    if (!pages.empty() && pages.size() < 64) {
      std::string out = media::pdf::split_document(bytes, {pages.size(), 1});
      // Not a page-count check: a copied object may itself hold "/Type /Page" or "endobj".
      if (!out.starts_with("%PDF-")) __builtin_trap();
      media::pdf::read_info(out);
    }
  } catch (const Error& e) {
    check_error(e);
  }
  return 0;
}
