// tests/frame/native/test_workbook.cpp: the workbook text, written and parsed.
#include "frame/workbook.hpp"

#include "core/text/unicode.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vorka::frame {
namespace {

using FV = FrameValue;

// Takes a vector of pairs, not a map, so column order and repeated names reach the frame as given.
DataFrame frame(std::vector<std::pair<std::string, Cells>> cols) {
  std::vector<std::pair<std::string, Series>> pairs;
  for (auto& [n, v] : cols) pairs.emplace_back(n, Series(std::move(v)));
  return frame_from_named_columns(std::move(pairs));
}

// "name:cell|cell;name:..." with cells in their text form and their kind letter.
std::string dump(const Workbook& b) {
  std::string out;
  for (const auto& s : b.sheets) {
    out += "[" + s.name + "]";
    for (std::size_t c = 0; c < s.frame.columns.size(); ++c) {
      out += s.frame.names[c] + ":";
      for (const auto& v : s.frame.columns[c].cells()) {
        // The kind's number picks the letter, so the string must follow the order of ValueKind:
        // null, boolean, integer, floating, text. Reordering the enum would change every expected
        // dump below.
        out += "nbifs"[static_cast<int>(v.kind())];
        out += frame_value_text(v) + "|";
      }
      out += ";";
    }
  }
  return out;
}

TEST(WorkbookWrite, Texts) {
  Workbook b;
  EXPECT_EQ(workbook_write_text(b), "");
  workbook_put_sheet(b, "a", frame({{"x", {FV::integer(1)}}, {"y", {FV::text("b")}}}));
  EXPECT_EQ(workbook_write_text(b), "---SHEET:a---\nx,y\n1,b\n");
  // A frame without columns still writes its header line, which is then empty.
  workbook_put_sheet(b, "e", frame({}));
  // Putting a sheet under a name already present replaces its frame and keeps its place, so a
  // still comes before e. The field holds a comma and quotes, so it is quoted and its inner quotes
  // are doubled.
  workbook_put_sheet(b, "a", frame({{"z", {FV::text("q,\"r\"")}}}));
  EXPECT_EQ(workbook_write_text(b), "---SHEET:a---\nz\n\"q,\"\"r\"\"\"\n---SHEET:e---\n\n");
}

TEST(WorkbookWrite, DuplicateNamesByPosition) {
  Workbook b;
  // Both columns must come out with their own values; looking them up by name would give one of
  // them twice.
  workbook_put_sheet(b, "d", frame({{"a", {FV::integer(1)}}, {"a", {FV::integer(2)}}}));
  EXPECT_EQ(workbook_write_text(b), "---SHEET:d---\na,a\n1,2\n");
}

struct ParseCase {
  const char* text;
  const char* sheets;
};

TEST(WorkbookParse, Cases) {
  // Text before the first sheet line is dropped, and an empty sheet name is allowed. A sheet line
  // must end exactly in its dashes: one trailing space makes it data. Blank lines make no row, and
  // a short row is filled with nulls, so 1 under x,y gives 1 and null. A repeated sheet name keeps
  // the first place but takes the last content.
  const ParseCase cases[] = {
      {"", ""},
      {"no sheet here\nx,y\n", ""},
      {"---SHEET:---\n", "[]"},
      {"---SHEET:a---", "[a]"},
      {"---SHEET:a---\n---SHEET:b---\nx\n", "[a][b]x:;"},
      {"---SHEET:a---\nx\n---SHEET:a--- \n", "[a]x:s---SHEET:a---|;"},
      {"---SHEET:a---b---\nx\n", "[a---b]x:;"},
      {"---SHEET:s---\nx,y\n1\n\n   \n1,2\n", "[s]x:i1|i1|;y:nnull|i2|;"},
      {"---SHEET:s---\r\nx\r\n2\r\n", "[s]x:i2|;"},
      {"---SHEET:s---\n\n1\n", "[s]:i1|;"},
      {"---SHEET:s---\n\"a,b\", c \n", "[s]\"a:;b\":;c:;"},
      // A column takes one kind as a whole: texts beside other kinds keep every field as written.
      {"---SHEET:s---\nv\nnull\n42\n3.5\nnan\ntrue\nTrue\n\"\"\n-0\n9223372036854775808\n",
       "[s]v:nnull|s42|s3.5|snan|strue|sTrue|nnull|s-0|s9223372036854775808|;"},
      {"---SHEET:s---\nv\nnull\n42\n3.5\nnan\n9223372036854775808\n", "[s]v:nnull|f42|f3.5|fNaN|f9223372036854776000|;"},
      {"---SHEET:s---\nv,w\n007,true\n-0,FALSE\n", "[s]v:i7|i0|;w:btrue|bfalse|;"},
      {"---SHEET:s---\nv\nyes\nno\n", "[s]v:syes|sno|;"},
      {"---SHEET:a---\nx\n1\n---SHEET:b---\ny\n2\n---SHEET:a---\nz\n3\n", "[a]z:i3|;[b]y:i2|;"},
      // A quoted line feed continues the record; a sheet line inside it is text.
      {"---SHEET:s---\nx,y\n\"p\n---SHEET:t---\nq\",1\n", "[s]x:sp\n---SHEET:t---\nq|;y:i1|;"},
      {"---SHEET:s---\nx\n5\" screen\n6\n", "[s]x:s5 screen|s6|;"},
      // Only a CR LF that ends a record is a line end; White_Space inside quotes is kept.
      {"---SHEET:s---\r\nx\r\n\"p\r\nq \"\r\n", "[s]x:sp\r\nq |;"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(workbook_parse_text(c.text)), c.sheets) << c.text;
}

TEST(WorkbookParse, QuoteOpenAtTheEndNamesItsLine) {
  try {
    // The quote opens on the fourth line. The sheet line after it lies inside the quotes, so it
    // neither closes the field nor starts a sheet.
    workbook_parse_text("---SHEET:s---\nx\n1\n\"open\n---SHEET:t---\ny\n");
    FAIL() << "no error";
  } catch (const FrameError& e) {
    EXPECT_EQ(std::string(e.what()), "IO error: quote opened on line 4 is never closed");
  }
}

TEST(WorkbookParse, SurplusFieldsAreRefused) {
  // Lines counted from the text's first; a record over two lines names the line it begins on.
  const std::pair<const char*, const char*> cases[] = {
      {"---SHEET:s---\nx,y\n1,2,3\n", "IO error: expected 2 fields in line 3, saw 3"},
      {"---SHEET:a---\nx\n1\n---SHEET:s---\nx\n\n\"p\nq\",2\n", "IO error: expected 1 field in line 7, saw 2"},
  };
  for (const auto& [text, message] : cases) {
    try {
      workbook_parse_text(text);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "no error: " << text;
    } catch (const FrameError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(WorkbookParse, RoundTrip) {
  Workbook b;
  workbook_put_sheet(b, "one", frame({{"n", {FV::floating(3.0), FV::floating(0.1), FV::null()}},
                                      {"t", {FV::text("a,b"), FV::text("line\nfeed"), FV::text("")}}}));
  workbook_put_sheet(b, "two", frame({{"b", {FV::boolean(true)}}}));
  // The empty text comes back as null, because an empty field reads as null even when quoted. 3.0
  // stays floating since 0.1 shares its column.
  EXPECT_EQ(dump(workbook_parse_text(workbook_write_text(b))),
            "[one]n:f3|f0.1|nnull|;t:sa,b|sline\nfeed|nnull|;[two]b:btrue|;");
}

TEST(WorkbookWrite, CellThatLooksLikeASheetLineStaysData) {
  Workbook b;
  // The second row is the subtle one. Neither of its cells is a sheet line, but joined without
  // quotes they would read ---SHEET:y,w--- and open a sheet named y,w.
  workbook_put_sheet(b, "s", frame({{"t", {FV::text("---SHEET:x---"), FV::text("---SHEET:y")}},
                                    {"u", {FV::text("v---"), FV::text("w---")}}}));
  workbook_put_sheet(b, "one", frame({{"t", {FV::text("---SHEET:z---")}}}));
  const std::string text = workbook_write_text(b);
  EXPECT_EQ(text,
            "---SHEET:s---\nt,u\n\"---SHEET:x---\",v---\n\"---SHEET:y\",w---\n---SHEET:one---\nt\n\"---SHEET:z---\"\n");
  EXPECT_EQ(dump(workbook_parse_text(text)), "[s]t:s---SHEET:x---|s---SHEET:y|;u:sv---|sw---|;[one]t:s---SHEET:z---|;");
}

// Inputs the fuzzer found: written back and parsed again, the sheet list stays.
TEST(WorkbookParse, FuzzRegressions) {
  // The macro must expand to a string literal, since it is joined to the subfolder name at compile
  // time. A missing folder makes the iterator throw, which fails the test.
  for (const auto& entry : std::filesystem::directory_iterator(VORKA_FRAME_FUZZ_DATA "/workbook_parse")) {
    // Binary mode keeps CR LF and other bytes as they are in the input.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    // The loop below cuts bytes off the end until the rest is valid UTF-8. A bad byte near the
    // start therefore leaves only the text before it, and at worst an empty one.
    std::string text = buf.str();
    while (!text.empty() && !valid_utf8(text)) text.pop_back();
    Workbook b = workbook_parse_text(text);
    // Only the sheet count and names are compared, because cells may change their written form:
    // 007 is read as the integer 7.
    Workbook again = workbook_parse_text(workbook_write_text(b));
    ASSERT_EQ(again.sheets.size(), b.sheets.size()) << entry.path();
    for (std::size_t i = 0; i < b.sheets.size(); ++i) EXPECT_EQ(again.sheets[i].name, b.sheets[i].name);
  }
}

TEST(WorkbookParse, FindSheet) {
  Workbook b = workbook_parse_text("---SHEET:x---\na\n");
  ASSERT_NE(workbook_find_sheet(b, "x"), nullptr);
  // Sheet names are matched with regard to case.
  EXPECT_EQ(workbook_find_sheet(b, "X"), nullptr);
}

}  // namespace
}  // namespace vorka::frame
