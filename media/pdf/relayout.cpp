// media/pdf/relayout.cpp: merge and split through the reader and the writer.
#include "media/pdf/relayout.hpp"

#include "media/pdf/document.hpp"
#include "media/pdf/errors.hpp"
#include "media/pdf/reader.hpp"
#include "media/pdf/writer.hpp"

namespace vorka::media::pdf {

namespace {

// Pages that share one large text get a copy each, and every page costs its objects in the file:
// the text laid out and the file written are each held to the budget of the input.
class Layout {
 public:
  explicit Layout(std::uint64_t input_bytes)
      : input_bytes_(input_bytes), text_(input_bytes, text_out_message) {}

  void add_page(const std::string& text) {
    text_.charge(text.size());
    PageData page;
    if (!text.empty()) page.elements.emplace_back(TextElement{.text = text});
    doc_.pages.push_back(std::move(page));
  }
  DocumentData& doc() { return doc_; }
  std::string write() {
    Budget output(input_bytes_, "output exceeds {} bytes", output_factor);
    return serialize_document(doc_, &output);
  }

 private:
  std::uint64_t input_bytes_;
  Budget text_;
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
  return layout.write();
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
  return layout.write();
}

}  // namespace vorka::media::pdf
