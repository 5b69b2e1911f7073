// media/pdf/relayout.cpp: merge and split through the reader and the writer.
#include "media/pdf/relayout.hpp"

#include "media/pdf/document.hpp"
#include "media/pdf/errors.hpp"
#include "media/pdf/reader.hpp"
#include "media/pdf/writer.hpp"

namespace vorka::media::pdf {

namespace {

class Layout {
 public:
  explicit Layout(std::uint64_t input_bytes) : left_(text_budget(input_bytes)), total_(left_) {}

  void add_page(const std::string& text) {
    if (text.size() > left_) fail(Errc::parse, fill("text to lay out exceeds {} bytes", total_));
    left_ -= text.size();
    PageData page;
    if (!text.empty()) page.elements.emplace_back(TextElement{.text = text});
    doc_.pages.push_back(std::move(page));
  }
  DocumentData& doc() { return doc_; }

 private:
  std::uint64_t left_, total_;
  DocumentData doc_;
};

}  // namespace

std::string merge_documents(const std::vector<std::string_view>& inputs) {
  std::uint64_t input_bytes = 0;
  for (std::string_view in : inputs) input_bytes += in.size();
  // Every input is read before anything is laid out: a bad one fails the call with no output.
  std::vector<std::vector<PageText>> all;
  all.reserve(inputs.size());
  for (std::string_view in : inputs) all.push_back(extract_pages(in));
  Layout layout(input_bytes);
  for (const auto& pages : all)
    for (const PageText& p : pages) layout.add_page(*p.text);
  return serialize_document(layout.doc());
}

std::string split_document(std::string_view data, const std::vector<std::uint64_t>& pages) {
  Reader reader(data);  // one parse: information errors first
  const std::uint64_t total = reader.page_count();
  std::vector<std::uint64_t> positions;
  positions.reserve(pages.size());
  for (std::uint64_t p : pages) {
    if (p == 0 || p - 1 >= total) fail(Errc::page_out_of_range, p, total);
    positions.push_back(p - 1);
  }
  std::vector<SharedText> texts = reader.texts(positions);
  Layout layout(data.size());
  layout.doc().title = reader.info_value("Title");
  for (const SharedText& t : texts) layout.add_page(*t);
  return serialize_document(layout.doc());
}

}  // namespace vorka::media::pdf
