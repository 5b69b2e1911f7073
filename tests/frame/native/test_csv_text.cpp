// tests/frame/native/test_csv_text.cpp: the CSV reader on text in memory (the path with no file),
// read whole and in many small pieces: longer records refused with their line, the byte order
// mark skipped.
#include "frame/csv.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorka::frame {
namespace {

// The reader's error text for the text, or "" when it reads.
std::string error_of(const std::string& text, bool header = true) {
  try {
    parse_csv_text(text, ',', header);
  } catch (const FrameError& e) {
    EXPECT_EQ(e.code(), FrameErrc::io_error);
    return e.text();
  }
  return "";
}

// Read whole, then in pieces of 16 bytes (each read side by side as if a record began there).
class CsvText : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override { set_csv_piece_bytes_for_testing(GetParam()); }
  void TearDown() override { set_csv_piece_bytes_for_testing(0); }
};

TEST_P(CsvText, LongerRecordNamesTheLineItBeginsOn) {
  std::string text = "id,name\n";
  for (int i = 0; i < 200; ++i) text += std::to_string(i) + ",\"two\nlines\"\n";
  EXPECT_EQ(error_of(text + "1,2,3\n4,5\n"), "expected 2 fields in line 402, saw 3");
  EXPECT_EQ(error_of(text + "1,\"x\ny\",3,4\n"), "expected 2 fields in line 402, saw 4");
  EXPECT_EQ(error_of(text + "\n\n1\n2,3,4", false), "expected 2 fields in line 405, saw 3");
  EXPECT_EQ(error_of("1,2\n" + text.substr(8) + "3,4,5\n", false), "expected 2 fields in line 402, saw 3");
  EXPECT_EQ(error_of(text + "5,6\n"), "");
}

TEST_P(CsvText, FirstFaultFromTheTop) {
  std::string text = "a,b\n";
  for (int i = 0; i < 100; ++i) text += "1,2\n";
  EXPECT_EQ(error_of(text + "1,2,3\n\xff\n"), "expected 2 fields in line 102, saw 3");
  EXPECT_EQ(error_of(text + "\xff\n1,2,3\n"), "stream did not contain valid UTF-8");
  EXPECT_EQ(error_of(text + "1,2,3\n\"open\n"), "expected 2 fields in line 102, saw 3");
}

TEST_P(CsvText, OneByteOrderMarkSkipped) {
  std::string rows;
  for (int i = 0; i < 100; ++i) rows += "1,x\n";
  EXPECT_EQ(parse_csv_text("\xEF\xBB\xBF" "a,b\n" + rows, ',', true).names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parse_csv_text("\xEF\xBB\xBF\xEF\xBB\xBF" "a,b\n" + rows, ',', true).names,
            (std::vector<std::string>{"\xEF\xBB\xBF" "a", "b"}));
  const DataFrame f = parse_csv_text("\xEF\xBB\xBF" "7,x\n" + rows, ',', false);
  EXPECT_EQ(f.columns[0][0].as_int(), 7);
  EXPECT_EQ(parse_csv_text("\xEF\xBB\xBF", ',', true).names.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Pieces, CsvText, ::testing::Values(0, 16));

}  // namespace
}  // namespace vorka::frame
