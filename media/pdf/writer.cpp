// media/pdf/writer.cpp: one pass from the header to %%EOF into one growing buffer; each object's
// offset is recorded as it begins, so the cross-reference table needs no second pass.
#include "media/pdf/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/json/utf8.hpp"
#include "core/text/number_text.hpp"
#include "core/text/unicode.hpp"
#include "media/pdf/encodings.hpp"
#include "media/pdf/font_widths.hpp"
#include "media/pdf/reader.hpp"

namespace vorka::media::pdf {

namespace {

constexpr const char* base_font_names[] = {"Helvetica",   "Helvetica-Bold", "Helvetica-Oblique", "Times-Roman",
                                           "Times-Bold",  "Times-Italic",   "Courier",           "Courier-Bold"};


// Shortest positional form; 0 in place of NaN and infinities, which PDF cannot spell.
void put_num(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += '0';
    return;
  }
  out += float_plain_text(v);
}

// Calls put(c) for each byte the text is written as: ASCII as it is, any other character as
// its WinAnsiEncoding byte, or "?" when that code page has none.
template <class Put>
void each_written_byte(std::string_view text, Put&& put) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      put(static_cast<char>(c));
      ++i;
      continue;
    }
    std::optional<unsigned char> b = win_ansi_byte(next_char(text, i));
    put(b ? static_cast<char>(*b) : '?');
  }
}

// How wide the text is drawn in the font at `size`: the font's widths of the bytes it is
// written as.
double drawn_width(std::string_view text, Font font, double size) {
  std::uint64_t units = 0;
  each_written_byte(text, [&units, font](char c) { units += glyph_width(font, static_cast<unsigned char>(c)); });
  return static_cast<double>(units) * size / 1000;
}

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// A string the reader gives back whole: the literal form, unless that would spell one of the
// reader's markers (a page text "endobj" would end its object early, "/Type /Page" would add a
// page); then the hexadecimal form, whose digits spell none and which every reader decodes to the
// same bytes. `spells_none`: the caller knows the text spells no marker, so it is not looked at.
void put_string(std::string& out, std::string_view text, bool spells_none = false) {
  const std::size_t open = out.size();
  out += '(';
  each_written_byte(text, [&out](char c) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  });
  // The escapes add only backslashes, which no marker holds: the literal spells a marker exactly
  // when the bytes do.
  if (spells_none || !spells_marker(std::string_view(out).substr(open + 1))) {
    out += ')';
    return;
  }
  out.resize(open);
  out += '<';
  each_written_byte(text, [&out](char c) {
    static constexpr char digits[] = "0123456789ABCDEF";
    auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
  });
  out += '>';
}

// A document information string: the text as it is when it is ASCII, else UTF-16BE after its
// byte-order mark (hexadecimal), which every reader decodes whole.
void put_text_string(std::string& out, std::string_view text) {
  if (is_ascii(text)) {
    put_string(out, text);
    return;
  }
  static constexpr char digits[] = "0123456789ABCDEF";
  auto unit = [&out](char32_t u) {
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(u >> shift) & 15];
  };
  out += "<FEFF";
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_char(text, i);
    if (c >= 0x10000) {
      c -= 0x10000;
      unit(0xD800 + (c >> 10));
      unit(0xDC00 + (c & 0x3FF));
    } else {
      unit(c);
    }
  }
  out += '>';
}

struct FontUse {
  Font font;
  std::uint64_t object;
};

class Writer {
 public:
  Writer(const DocumentData& doc, Budget* output) : doc_(doc), output_(output) { out_.reserve(4096); }

  std::string run() {
    number_objects();
    out_ += "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    for (std::size_t k = 0; k < fonts_.size(); ++k) {
      begin_object(fonts_[k].object);
      out_ += "<< /Type /Font /Subtype /Type1 /BaseFont /";
      out_ += base_font_names[static_cast<int>(fonts_[k].font)];
      out_ += " /Name /F";
      put_int(out_, k + 1);
      // Named only where a text needs bytes above 0x7F, so an ASCII document is what it always was.
      if (win_ansi_) out_ += " /Encoding /WinAnsiEncoding";
      out_ += " >>\nendobj\n";
    }
    resources_ = "<< ";
    for (std::size_t k = 0; k < fonts_.size(); ++k) {
      resources_ += "/F";
      put_int(resources_, k + 1);
      resources_ += ' ';
      put_int(resources_, fonts_[k].object);
      resources_ += " 0 R ";
    }
    resources_ += ">>";
    const std::uint64_t f = fonts_.size();
    const std::uint64_t tree = f + 2;
    for (const PageData& page : doc_.pages) {
      content_.clear();
      write_content(page);
      end_page(page);
    }
    begin_object(tree);
    out_ += "<< /Type /Pages /Kids [";
    for (std::uint64_t i = 0; i < pages_written_; ++i) {
      if (i) out_ += ' ';
      put_int(out_, f + 4 + 2 * i);
      out_ += " 0 R";
    }
    out_ += "] /Count ";
    put_int(out_, pages_written_);
    out_ += " >>\nendobj\n";
    begin_object(f + 3);
    out_ += "<< ";
    if (doc_.title) {
      out_ += "/Title ";
      put_text_string(out_, *doc_.title);
      out_ += ' ';
    }
    if (doc_.author) {
      out_ += "/Author ";
      put_text_string(out_, *doc_.author);
      out_ += ' ';
    }
    out_ += "/Producer (vorka-media) >>\nendobj\n";
    begin_object(f + 1);
    out_ += "<< /Type /Catalog /Pages ";
    put_int(out_, tree);
    out_ += " 0 R >>\nendobj\n";

    const std::uint64_t n = f + 3 + 2 * pages_written_;
    offsets_.resize(n, 0);
    append_file_tail(out_, offsets_, f + 1, f + 3);
    charge_output();
    return std::move(out_);
  }

 private:
  void number_objects() {
    auto use = [&](Font font) {
      for (const FontUse& u : fonts_)
        if (u.font == font) return;
      fonts_.push_back({font, fonts_.size() + 1});
    };
    for (const PageData& page : doc_.pages)
      for (const Element& e : page.elements) {
        if (auto* t = std::get_if<TextElement>(&e)) {
          use(t->font);
          win_ansi_ = win_ansi_ || !is_ascii(t->text);
        } else if (auto* h = std::get_if<HeadingElement>(&e)) {
          use(h->font);
          win_ansi_ = win_ansi_ || !is_ascii(h->text);
        }
      }
    if (fonts_.empty()) fonts_.push_back({Font::helvetica, 1});
  }

  void begin_object(std::uint64_t n) {
    if (offsets_.size() < n) offsets_.resize(n, 0);
    offsets_[n - 1] = out_.size();
    put_int(out_, n);
    out_ += " 0 obj\n";
  }

  // Writes the content gathered so far and its page object; the pages are numbered in the
  // order they are written, each a page object and then its content stream.
  void end_page(const PageData& page) {
    const std::uint64_t f = fonts_.size();
    const std::uint64_t page_obj = f + 4 + 2 * pages_written_, content_obj = page_obj + 1;
    ++pages_written_;
    begin_object(content_obj);
    out_ += "<< /Length ";
    put_int(out_, content_.size());
    out_ += " >>\nstream\n";
    out_ += content_;
    out_ += "\nendstream\nendobj\n";
    begin_object(page_obj);
    out_ += "<< /Type /Page /Parent ";
    put_int(out_, f + 2);
    out_ += " 0 R /MediaBox [0 0 ";
    put_num(out_, page.width);
    out_ += ' ';
    put_num(out_, page.height);
    out_ += "] /Contents ";
    put_int(out_, content_obj);
    out_ += " 0 R /Resources << /Font ";
    out_ += resources_;
    out_ += " >> >>\nendobj\n";
    content_.clear();
    charge_output();
  }

  // Whether what is drawn at baseline y must go to a new page: it lies below the bottom margin
  // and the page already holds something (a page too small for one line still gets that line,
  // so every element ends).
  bool past_bottom(const PageData& page, double y) const { return drawn_ && y < page.bottom; }

  // Ends the page and starts the next one of the same size and settings; the cursor goes back to
  // its top.
  void break_page(const PageData& page, double& y) {
    end_page(page);
    drawn_ = false;
    y = page.height - page.top;
  }

  void font_resource(Font font) {
    std::size_t k = 1;
    for (std::size_t i = 0; i < fonts_.size(); ++i)
      if (fonts_[i].font == font) k = i + 1;
    content_ += "/F";
    put_int(content_, k);
  }

  void color(const Rgb& c, const char* op) {
    put_num(content_, c.r);
    content_ += ' ';
    put_num(content_, c.g);
    content_ += ' ';
    put_num(content_, c.b);
    content_ += op;
  }

  void pair(double a, double b, const char* op) {
    put_num(content_, a);
    content_ += ' ';
    put_num(content_, b);
    content_ += op;
  }

  void begin_text(const Rgb& c, Font font, double size) {
    content_ += "BT\n";
    color(c, " rg\n");
    font_resource(font);
    content_ += ' ';
    put_num(content_, size);
    content_ += " Tf\n";
  }

  static double line_x(Align align, double x0, double text_width, double w) {
    switch (align) {
      case Align::center: return x0 + (text_width - w) * 0.5;
      case Align::right: return (x0 + text_width) - w;
      case Align::left: break;
    }
    return x0;
  }

  void write_content(const PageData& page) {
    double y = page.height - page.top;
    const double x0 = page.left;
    const double text_width = (page.width - page.left) - page.right;
    drawn_ = false;
    for (const Element& e : page.elements) {
      if (auto* t = std::get_if<TextElement>(&e)) {
        auto measure = [t](std::string_view s) { return drawn_width(s, t->font, t->font_size); };
        begin_text(t->color, t->font, t->font_size);
        // A marker holds no white space, so the lines of a paragraph that spells none spell none
        // either: one look at the paragraph spares one a line.
        const bool spells_none = !spells_marker(t->text);
        for (const std::string& line : wrap_paragraph(t->text, text_width, measure)) {
          if (past_bottom(page, y)) {
            content_ += "ET\n";
            break_page(page, y);
            begin_text(t->color, t->font, t->font_size);
          }
          double x = line_x(t->align, x0, text_width, measure(line));
          pair(x, y, " Td\n");
          put_string(content_, line, spells_none);
          content_ += " Tj\n";
          pair(-x, -y, " Td\n");  // back to the page origin before the next line's move
          drawn_ = true;
          y = y - t->font_size * t->line_height;
        }
        content_ += "ET\n";
      } else if (auto* h = std::get_if<HeadingElement>(&e)) {
        double factor = h->level == 1 ? 2.0 : h->level == 2 ? 1.5 : h->level == 3 ? 1.2 : 1.0;
        double s = h->font_size * factor;
        auto measure = [h, s](std::string_view text) { return drawn_width(text, h->font, s); };
        // Wrapped as a paragraph is, at the heading's own size; its lines spacing_factor apart.
        std::vector<std::string> lines = wrap_paragraph(h->text, text_width, measure);
        y = y - s * 0.5;
        for (std::size_t k = 0; k < lines.size(); ++k) {
          if (k) y = y - h->spacing_factor * s;
          if (past_bottom(page, y)) {
            break_page(page, y);
            y = y - s * 0.5;
          }
          begin_text(h->color, h->font, s);
          pair(line_x(h->align, x0, text_width, measure(lines[k])), y, " Td\n");
          put_string(content_, lines[k]);
          content_ += " Tj\nET\n";
          drawn_ = true;
        }
        y = y - h->spacing_factor * s;
      } else if (auto* r = std::get_if<RuleElement>(&e)) {
        y = y - 5;
        if (past_bottom(page, y)) {
          break_page(page, y);
          y = y - 5;
        }
        color(r->color, " RG\n");
        put_num(content_, r->thickness);
        content_ += " w\n";
        pair(x0, y, " m ");
        pair(x0 + text_width, y, " l S\n");
        drawn_ = true;
        y = y - 5;
      } else if (auto* sp = std::get_if<SpacerElement>(&e)) {
        y = y - sp->height;
      }
    }
  }

  // Charges what was written since the last call to the budget, if there is one.
  void charge_output() {
    if (!output_) return;
    output_->charge(out_.size() - charged_);
    charged_ = out_.size();
  }

  const DocumentData& doc_;
  Budget* output_;
  std::size_t charged_ = 0;
  std::string out_, content_, resources_;
  std::vector<std::uint64_t> offsets_;
  std::vector<FontUse> fonts_;
  std::uint64_t pages_written_ = 0;
  bool win_ansi_ = false;  // some text holds a character above U+007F
  bool drawn_ = false;     // the page being written holds something
};

// Whether the character at pos is White_Space; moves pos past it. ASCII is decided here, the
// rest by the Unicode tables.
bool space_at(std::string_view text, std::size_t& pos) {
  auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) {
    ++pos;
    return c == ' ' || (c >= '\t' && c <= '\r');
  }
  return is_white_space(next_char(text, pos));
}

}  // namespace

std::vector<std::string> wrap_paragraph(std::string_view text, double max_width,
                                        const std::function<double(std::string_view)>& width) {
  std::vector<std::string> lines;
  const double space = width(" ");
  // Whether a run this wide goes on a line (NaN widths fit: nothing is known of them).
  auto fits = [max_width](double w) { return !(w > max_width); };
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    std::string_view source = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string current;
    double current_width = 0;
    bool any = false;
    std::size_t i = 0;
    while (i < source.size()) {
      std::size_t at = i;
      if (space_at(source, i)) continue;
      std::size_t end = i;
      while (end < source.size()) {
        std::size_t probe = end;
        if (space_at(source, probe)) break;
        end = probe;
      }
      std::string_view word = source.substr(at, end - at);
      i = end;
      double word_width = width(word);
      if (any && fits(current_width + space + word_width)) {
        current += ' ';
        current += word;
        current_width += space + word_width;
        continue;
      }
      if (any) lines.push_back(std::move(current));
      // A word wider than a whole line is cut between characters, each piece as long as fits (one
      // character at least); with no room at all (max_width <= 0) it stays whole on its line.
      while (max_width > 0 && !fits(word_width)) {
        std::size_t cut = 0;
        while (cut < word.size()) {
          std::size_t next = cut;
          next_char(word, next);
          if (cut > 0 && !fits(width(word.substr(0, next)))) break;
          cut = next;
        }
        lines.emplace_back(word.substr(0, cut));
        word.remove_prefix(cut);
        word_width = width(word);
      }
      current.assign(word);
      current_width = word_width;
      any = true;
    }
    lines.push_back(std::move(current));  // empty when the source line has no words
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string serialize_document(const DocumentData& doc, Budget* output) { return Writer(doc, output).run(); }

void write_text_string(std::string& out, std::string_view text) { put_text_string(out, text); }

void put_int(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_file_tail(std::string& out, const std::vector<std::uint64_t>& offsets, std::uint64_t catalog,
                      std::uint64_t info) {
  const std::uint64_t xref = out.size();
  out += "xref\n0 ";
  put_int(out, offsets.size() + 1);
  out += "\n0000000000 65535 f \n";
  for (std::uint64_t off : offsets) {
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, off);
    auto len = static_cast<std::size_t>(r.ptr - digits);
    if (len < 10) out.append(10 - len, '0');
    out.append(digits, len);
    out += " 00000 n \n";
  }
  out += "trailer\n<< /Size ";
  put_int(out, offsets.size() + 1);
  out += " /Root ";
  put_int(out, catalog);
  out += " 0 R /Info ";
  put_int(out, info);
  out += " 0 R >>\nstartxref\n";
  put_int(out, xref);
  out += "\n%%EOF\n";
}

}  // namespace vorka::media::pdf
