// media/pdf/reader.hpp: the text scanner that reads page texts and document information.
//
// Not an object parser: it checks the header, finds page objects by "/Type /Page" (any PDF
// white space, or none, between the two names), takes the literal and hexadecimal strings of each
// page's content stream as the page's text (but those shown in a composite font, whose codes it
// cannot map), and the Title, Author and Producer entries, read as PDF text strings, from their
// first occurrence anywhere. It follows no reference chain, so there is no recursion to bound.
// ASCIIHex, ASCII85 and Flate streams are decoded first; any other filter gives an empty text.
// A string's escapes are all decoded; its bytes are text as UTF-8 where they are UTF-8, every
// other byte read through the font's single-byte encoding (WinAnsi unless it names MacRoman).
// A file without page objects that also lacks startxref and %%EOF is truncated: "parse error".
//
// Cost: the markers are indexed once and looked up by binary search, so a scan is linear in the
// input. Each distinct object's text is computed once and shared by every page that names it.
// Limits: decoded and scanned stream bytes of one document, and the page texts extract_pages
// hands out, are each capped at max(64 x input, 256 MiB) ("parse error: ..."); the page records
// themselves are one per match.
// Errors: throws vorka::Error from media/pdf/errors.hpp ("not a valid PDF: ...", "parse error: ...").
// Texts: UTF-8, every invalid sequence replaced by U+FFFD.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "media/pdf/budget.hpp"

namespace vorka::media::pdf {

using SharedText = std::shared_ptr<const std::string>;
using FontNames = std::set<std::string, std::less<>>;

// How the fonts of a document map string bytes to text, by resource name: composite fonts show
// CIDs, which only their CMaps map; a simple font reads its bytes through its single-byte
// encoding, WinAnsi unless the font names MacRomanEncoding.
struct FontCodes {
  FontNames composite, mac_roman;
};

struct PageText {
  SharedText text;
  std::uint64_t page_number;  // from 1, in file order of the page objects
};

struct InfoData {
  std::string version;
  std::optional<std::string> title, author, producer;
  std::uint64_t page_count = 0;
};

// The version text of the header, or "not a valid PDF: ...".
std::string check_header(std::string_view data);

class Reader {
 public:
  // Checks the header and finds the page objects; `data` must outlive the reader.
  explicit Reader(std::string_view data);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const std::string& version() const noexcept { return version_; }
  std::uint64_t page_count() const noexcept { return spans_.size(); }
  std::optional<std::string> info_value(std::string_view key) const;
  InfoData info() const;

  // Texts of the pages at the given 0-based positions (each < page_count()), in that order.
  std::vector<SharedText> texts(const std::vector<std::uint64_t>& positions);
  std::vector<PageText> pages();
  // Where the " obj" of page i's header stands (i < page_count()), for the page copier.
  std::uint64_t page_header(std::uint64_t i) const { return spans_[i].obj; }

 private:
  struct Span {
    std::uint64_t start, end;
    std::uint64_t obj;  // where the " obj" of its header stands
  };
  void build_text_index();
  SharedText stream_text(std::uint64_t dict_start, std::uint64_t object_end);
  SharedText object_text(const Span& span);

  std::string_view data_;
  std::string version_;
  std::vector<Span> spans_;
  bool text_index_ready_ = false;
  std::vector<std::uint64_t> endobj_, stream_, endstream_, contents_, filter_;
  std::vector<std::uint64_t> obj_;                // the " obj" of every object header
  std::vector<std::uint64_t> composite_objects_;  // the " obj" of each object holding /Subtype /Type0
  FontCodes font_codes_;                          // how the resource names map string bytes
  std::map<std::pair<std::uint64_t, std::uint64_t>, SharedText> span_texts_;    // by start and end
  std::map<std::pair<std::uint64_t, std::uint64_t>, SharedText> stream_texts_;  // by keyword and /Filter
  std::unordered_map<std::uint64_t, std::uint64_t> header_at_;  // object number -> "n 0 obj" start
  Budget decoded_;  // stream bytes decoded and scanned
  SharedText empty_;
};

InfoData read_info(std::string_view data);
std::vector<PageText> extract_pages(std::string_view data);

// Whether text holds something this reader takes for structure wherever it stands: "obj" (of
// "n 0 obj" and "endobj"), "stream" (of "endstream"), or a "/" before the names it looks for
// (Type, Contents, Filter, Title, Author, Producer). The writer writes such text as a
// hexadecimal string, which holds none of them.
bool spells_marker(std::string_view text);

}  // namespace vorka::media::pdf
