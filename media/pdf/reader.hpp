// media/pdf/reader.hpp: page texts and document information of a PDF file held in memory.
//
// Pages come from the page tree: the newest trailer (or cross-reference stream) names the
// catalog, whose /Pages tree is walked through /Kids in order, each object read from its last
// definition (media/pdf/objects.hpp). Only where no catalog can be read are page objects found
// by scanning for "/Type /Page" (any PDF white space, or none, between the two names). A page's
// text is the literal and hexadecimal strings of its content streams (a /Contents array joined
// in order), joined by single spaces; inside a TJ array a displacement adds a space only when it
// is a word-sized gap (0.475 of the font's space width), kerning joins. Strings shown in a
// composite font add nothing (their codes are CIDs). ASCIIHex, ASCII85 and Flate streams are
// decoded first; any other filter gives an empty text. A string's bytes are read through the
// font's /ToUnicode map where it has one, else Symbol and ZapfDingbats through their built-in
// encodings, else as UTF-8 where they are UTF-8 and every other byte through the font's
// single-byte encoding (WinAnsi unless it names MacRoman; StandardEncoding, read byte by byte,
// where it names that or gives an encoding dictionary without /BaseEncoding); codes a font's
// /Differences name are read by the glyph list's rules, under its /ToUnicode map. Title, Author and Producer are the PDF
// text strings of the information dictionary the newest trailer names (the first occurrence
// anywhere only in a file without a readable trailer).
// An encrypted file is refused on every path ("parse error: the file is encrypted"); a file cut
// short before its end whose pages or page contents are missing is "parse error: the file is
// truncated: ..."; a page whose fonts or contents lie in object streams is "parse error: page N
// cannot be read: ...", never text read without its font.
//
// Cost: objects are parsed once and shared; each distinct content text is computed once and shared
// by every page that shows it. The page tree is walked without recursion, each node once (a node
// reached twice, by a loop or otherwise, is refused).
// Limits: decoded and scanned stream bytes of one document, and the page texts extract_pages
// hands out, are each capped at max(64 x input, 256 MiB) ("parse error: ...").
// Errors: throws vorka::Error from media/pdf/errors.hpp ("not a valid PDF: ...", "parse error: ...").
// Texts: UTF-8, every invalid sequence replaced by U+FFFD.
#pragma once

#include <array>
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
#include "media/pdf/objects.hpp"

namespace vorka::media::pdf {

using SharedText = std::shared_ptr<const std::string>;
using FontNames = std::set<std::string, std::less<>>;

// How the fonts of a document map string bytes to text, by resource name: composite fonts show
// CIDs, which only their CMaps map; a simple font reads its bytes through its single-byte
// encoding, WinAnsi unless the font names MacRomanEncoding. Found document-wide by name: the
// fallback for a font a page's own resources do not name.
struct FontCodes {
  FontNames composite, mac_roman;
};

using ByteMap = std::array<std::optional<std::string>, 256>;  // what each one-byte code reads as, where a map says

enum class Codes : std::uint8_t { win_ansi, mac_roman, standard, composite, symbol, dingbats };

// One font of a page's resources, as its strings are read.
struct FontInfo {
  Codes codes = Codes::win_ansi;
  double space_width = 250;  // in thousandths of the font size: the TJ gap that is a word's
  std::shared_ptr<const ByteMap> to_unicode;  // its /Differences, then its /ToUnicode map over them
};
using PageFonts = std::map<std::string, FontInfo, std::less<>>;  // by resource name, without "/"

struct PageText {
  SharedText text;
  std::uint64_t page_number;  // from 1, in page tree order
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
  // Checks the header and finds the pages; `data` must outlive the reader.
  explicit Reader(std::string_view data);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const std::string& version() const noexcept { return version_; }
  std::uint64_t page_count() const noexcept { return spans_.size(); }
  // Title, Author and Producer of the information dictionary the newest trailer names.
  InfoData info();

  // Texts of the pages at the given 0-based positions (each < page_count()), in that order.
  std::vector<SharedText> texts(const std::vector<std::uint64_t>& positions);
  std::vector<PageText> pages();
  // Page i's object (i < page_count()), read once; ObjectError when it does not parse.
  const IndirectObject& page_object(std::uint64_t i);
  // Its number and generation; nullopt for a scanned page without an "n g obj" header.
  std::optional<ObjectId> page_id(std::uint64_t i) const;
  // The file's objects, shared with the page copier.
  ObjectFile& objects() { return objects_; }
  // Whether the file ends before its end: no %%EOF after its last object header.
  bool cut_short() const noexcept { return cut_short_; }

 private:
  struct Span {
    std::uint64_t start, end;  // a scanned page's object text; both 0 for a page of the tree
    std::uint64_t obj;         // where the " obj" of its header stands
    ObjectId id{};             // a page of the tree
  };
  void find_tree_pages(const ObjectId& root);
  void scan_pages();
  std::optional<std::string> scanned_info_value(std::string_view key) const;
  void build_text_index();
  SharedText stream_text(std::uint64_t dict_start, std::uint64_t object_end);
  SharedText page_text(std::uint64_t i);
  SharedText parsed_page_text(std::uint64_t i, const IndirectObject& page, const ObjectId* self);
  std::shared_ptr<const PageFonts> fonts_of(const IndirectObject& page, const ObjectId* self, std::uint64_t i,
                                            std::uint64_t& key);
  FontInfo font_info(const Value& font);
  // The stream's bytes with its filters undone; nullopt for a filter this reader does not undo.
  std::optional<std::string> decoded_stream(const IndirectObject& stream);
  [[noreturn]] void truncated(std::string_view what) const;

  std::string_view data_;
  std::string version_;
  ObjectFile objects_;
  Trailer trailer_;
  std::vector<Span> spans_;
  bool tree_ = false;       // pages from the page tree, not the scan
  bool cut_short_ = false;  // no %%EOF after the last object header
  bool text_index_ready_ = false;
  std::vector<std::uint64_t> stream_, filter_;  // for scanned pages that do not parse; the "endstream"s: objects_.endstreams()
  FontCodes font_codes_;                          // how the resource names map string bytes
  std::map<std::pair<std::uint64_t, std::uint64_t>, SharedText> span_texts_;    // by start and end
  std::map<std::pair<std::uint64_t, std::uint64_t>, SharedText> stream_texts_;  // by keyword and /Filter
  std::map<std::vector<std::uint64_t>, SharedText> content_texts_;  // by content streams and fonts
  std::map<const Value*, std::shared_ptr<const PageFonts>> fonts_by_dict_;
  std::unordered_map<const IndirectObject*, SharedText> object_texts_;  // by page object
  std::map<ObjectId, FontInfo> font_info_;  // by font object
  // scanned page objects by their " obj": the object, or why it does not parse
  std::map<std::uint64_t, std::pair<std::unique_ptr<IndirectObject>, std::string>> scanned_;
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
