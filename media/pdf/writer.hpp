// media/pdf/writer.hpp: a document record to the bytes of a PDF 1.4 file.
//
// Standard Type 1 fonts only, uncompressed content streams, a classic cross-reference table.
// Text is measured with the standard fonts' own widths of the bytes written and wrapped greedily
// within the text width (headings too; a word wider than a line is cut); what would fall below
// the bottom margin goes on on a new page of the same size. Text is written in
// WinAnsiEncoding, "?" for a character outside it. A text that would spell one of the reader's markers is written as a hexadecimal string, so
// the reader gives every page and its text back whole. NaN and infinities have no PDF number
// form: they are written as 0, so every file parses.
// Never fails, unless given a budget: then the bytes written are charged to it page by page.
#pragma once

#include <functional>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "media/pdf/budget.hpp"
#include "media/pdf/document.hpp"

namespace vorka::media::pdf {

std::string serialize_document(const DocumentData& doc, Budget* output = nullptr);

// A document information string (a title): literal when ASCII, else UTF-16BE in hexadecimal.
void write_text_string(std::string& out, std::string_view text);

// The pieces every file written here ends with, shared by the writer and the page copier.
void put_int(std::string& out, std::uint64_t v);
// The cross-reference table of `offsets` (object k + 1 at offsets[k]), the trailer naming the
// catalog and the information dictionary, startxref and %%EOF.
void append_file_tail(std::string& out, const std::vector<std::uint64_t>& offsets, std::uint64_t catalog,
                      std::uint64_t info);

// The lines of one paragraph no wider than max_width, by `width` (the drawn width of a run):
// words joined by single spaces, greedily; a word wider than a line cut between characters.
std::vector<std::string> wrap_paragraph(std::string_view text, double max_width,
                                        const std::function<double(std::string_view)>& width);

}  // namespace vorka::media::pdf
