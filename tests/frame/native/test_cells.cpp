// tests/frame/native/test_cells.cpp: cell order, key rule, text form and the table operations
// that Python cannot reach directly.
#include "frame/table.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace vorka::frame {
namespace {

using FV = FrameValue;

// Sets a double by its exact bits, the way to choose a NaN's sign and payload.
FV f_bits(std::uint64_t bits) { return FV::floating(std::bit_cast<double>(bits)); }

// A merge sort: the cell order may not be a strict weak order, so never std::sort in tests either.
std::vector<FV> stable_sorted(std::vector<FV> v) {
  // Cells that compare equal keep their input order, which the checks on out[4] and out[5] rely
  // on.
  std::stable_sort(v.begin(), v.end(), [](const FV& a, const FV& b) { return frame_value_cmp(a, b) < 0; });
  return v;
}

// The kinds rank null, booleans, numbers, text, with integers and floats mixed by value and the
// positive NaN above every other number here. Float 1.0 prints as "1" just like integer 1, so the
// texts alone cannot show which came first; the kinds are checked as well.
TEST(CellOrder, MixedKindsSortAsDocumented) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<FV> in = {FV::text("a"),      FV::integer(2),   FV::null(),     FV::floating(std::nan("")),
                        FV::boolean(true),  FV::floating(-inf), FV::integer(1), FV::floating(1.0),
                        FV::boolean(false)};
  auto out = stable_sorted(in);
  std::vector<std::string> texts;
  for (const auto& v : out) texts.push_back(frame_value_text(v));
  EXPECT_EQ(texts, (std::vector<std::string>{"null", "false", "true", "-inf", "1", "1", "2", "NaN", "a"}));
  EXPECT_EQ(out[4].kind(), ValueKind::integer);  // Int 1 before Float 1.0: equal, input order kept
  EXPECT_EQ(out[5].kind(), ValueKind::floating);
}

// expected is only a sign, -1, 0 or 1.
struct CmpCase {
  FV a, b;
  int expected;
};

TEST(CellOrder, Pairs) {
  // 2^53 + 1 = 9007199254740993 has no double of its own and rounds to 9007199254740992. The first
  // case expects 0, so an integer meets a float as a double and not exactly.
  const std::int64_t two53 = std::int64_t{1} << 53;
  // Zeros and NaNs follow their sign: -0.0 is below 0.0 and below integer 0, a negative NaN is
  // below -inf, and a positive NaN is above the largest integer yet below even empty text. Text
  // goes by unsigned bytes: "B" (0x42) before "a" (0x61), and 0xC3 after "z" (0x7A).
  const CmpCase cases[] = {
      {FV::integer(two53 + 1), FV::floating(9007199254740992.0), 0},
      {FV::integer(0), FV::floating(-0.0), 1},
      {FV::floating(-0.0), FV::floating(0.0), -1},
      {f_bits(0xFFF8000000000000ull), FV::floating(-std::numeric_limits<double>::infinity()), -1},
      {f_bits(0x7FF8000000000000ull), FV::integer(std::numeric_limits<std::int64_t>::max()), 1},
      {f_bits(0x7FF8000000000000ull), FV::text(""), -1},
      {FV::text("B"), FV::text("a"), -1},
      {FV::text("ab"), FV::text("a"), 1},
      {FV::text("\xc3\xa9"), FV::text("zzz"), 1},
      {FV::integer(std::numeric_limits<std::int64_t>::min()), FV::integer(-1), -1},
      {FV::boolean(true), FV::integer(-5), -1},
      {FV::null(), FV::boolean(false), -1},
      {FV::null(), FV::null(), 0},
  };
  for (const auto& c : cases) {
    // Reduces the result to its sign, so the test does not depend on how large a value
    // frame_value_cmp returns.
    int got = frame_value_cmp(c.a, c.b) < 0 ? -1 : frame_value_cmp(c.a, c.b) > 0 ? 1 : 0;
    EXPECT_EQ(got, c.expected) << frame_value_text(c.a) << " vs " << frame_value_text(c.b);
    // Swapping the two cells must turn the sign round; a one-sided rule for mixed kinds would show
    // here.
    int back = frame_value_cmp(c.b, c.a) < 0 ? -1 : frame_value_cmp(c.b, c.a) > 0 ? 1 : 0;
    EXPECT_EQ(back, -c.expected);
    // Equality must agree with the order: two cells are equal exactly when they compare as 0.
    EXPECT_EQ(frame_value_eq(c.a, c.b), c.expected == 0);
  }
}

TEST(KeyRule, EqualKeysHashAlike) {
  // The keys are drawn anew on each run. The checks for equal hashes must hold under any keys;
  // those for different hashes rest on a collision being very unlikely.
  const HashKeys k = HashKeys::random();
  // Hashes a key of one cell; the count lets the same function take keys of several columns.
  auto h = [&](const FV& v) { return hash_value_key(k, &v, 1); };
  const FV nan1 = f_bits(0x7FF8000000000001ull);
  // These two compare equal across kinds, so they must share a hash or a lookup with one would
  // miss the other.
  EXPECT_EQ(h(FV::integer(1)), h(FV::floating(1.0)));
  EXPECT_TRUE(frame_value_eq(nan1, f_bits(0x7FF8000000000001ull)));
  EXPECT_EQ(h(nan1), h(f_bits(0x7FF8000000000001ull)));
  // Two cells, but one hash: tables that pair -0.0 with 0.0 (join, group and pivot keys) find
  // them in one place.
  EXPECT_FALSE(frame_value_eq(FV::floating(0.0), FV::floating(-0.0)));
  EXPECT_EQ(h(FV::floating(0.0)), h(FV::floating(-0.0)));
  // Integer 0 and -0.0 are unequal cells too, so with the line above all three zeros land in one
  // place.
  EXPECT_EQ(h(FV::integer(0)), h(FV::floating(-0.0)));
  EXPECT_NE(h(FV::text("ab")), h(FV::text("a")));
  // The kind counts as well as the value: true is not integer 1.
  EXPECT_NE(h(FV::boolean(true)), h(FV::integer(1)));
  // The text's end mark keeps ("a", "b") and ("ab", "") apart.
  FV ab[] = {FV::text("a"), FV::text("b")}, ab2[] = {FV::text("ab"), FV::text("")};
  EXPECT_NE(hash_value_key(k, ab, 2), hash_value_key(k, ab2, 2));
  // Different tables, different keys.
  const HashKeys k2 = HashKeys::random();
  EXPECT_FALSE(k.k0 == k2.k0 && k.k1 == k2.k1);
}

// Floats print without an exponent and without a trailing ".0", however large or small. The sign
// survives on -0.0 but not on a NaN, and text comes out as it is, with its quotes neither escaped
// nor wrapped.
TEST(TextForm, Cells) {
  const std::pair<FV, const char*> cases[] = {
      {FV::floating(2.5), "2.5"},          {FV::floating(3.0), "3"},
      {FV::floating(1e20), "100000000000000000000"},
      {FV::floating(1e-7), "0.0000001"},   {FV::floating(-0.0), "-0"},
      {f_bits(0xFFF8000000000000ull), "NaN"},
      {FV::floating(-std::numeric_limits<double>::infinity()), "-inf"},
      {FV::boolean(true), "true"},         {FV::null(), "null"},
      {FV::integer(-42), "-42"},           {FV::text("a\"b"), "a\"b"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(frame_value_text(v), text);
}


TEST(TextCells, CopiesShareAndOutliveTheSource) {
  FV copy;
  {
    FV a = FV::text("shared text");
    FV b = a;
    // Both a and b are gone after this block, so copy alone must keep the text alive for the
    // check.
    copy = b;
  }
  EXPECT_EQ(copy.as_text(), "shared text");
}

TEST(TextCells, BatchedCopiesOutliveTheSource) {
  // More distinct texts than the batch keeps at once, each met in runs and apart: every copy
  // must hold its own reference once the source is gone (a sanitizer build sees a missing one).
  Cells out;
  {
    Cells src;
    // Every third cell is an integer. The other 400 use 200 distinct texts, each met twice, 300
    // cells apart: cells 1 and 301 are both "t1".
    for (int i = 0; i < 600; ++i) src.push_back(i % 3 ? FV::text("t" + std::to_string(i % 300)) : FV::integer(i));
    // Declared after src, so it is destroyed first, while the cells it copied from still exist.
    CellCopies copies;
    // Three passes over 600 cells give 1800; the run of src[1] below adds 1000 more, for 2800.
    for (int copy = 0; copy < 3; ++copy)
      for (const FV& v : src) copies.append(out, v);
    for (int i = 0; i < 1000; ++i) copies.append(out, src[1]);
  }
  ASSERT_EQ(out.size(), 2800u);
  // Drops the first two passes. What stays is the third pass, at 0 to 599, and the run of 1000
  // copies of "t1" behind it.
  out.erase(out.begin(), out.begin() + 1200);  // the last copies must still hold their texts
  for (int i = 0; i < 600; ++i)
    if (i % 3)
      EXPECT_EQ(out[i].as_text(), "t" + std::to_string(i % 300));
    else
      EXPECT_EQ(out[i].as_int(), i);
  for (std::size_t i = 600; i < out.size(); ++i) EXPECT_EQ(out[i].as_text(), "t1");
}

Series series_of(Cells cells) { return Series(std::move(cells)); }

TEST(Tables, FromNamedColumns) {
  auto empty = frame_from_named_columns({});
  EXPECT_EQ(empty.nrows(), 0u);
  EXPECT_EQ(empty.ncols(), 0u);

  std::vector<std::pair<std::string, Series>> pairs;
  // The series carries its own name "x"; the name in the pair must win, both on the column and in
  // the frame's list of names.
  pairs.emplace_back("y", Series({FV::integer(1)}, "x"));
  auto f = frame_from_named_columns(std::move(pairs));
  EXPECT_EQ(f.columns[0].name, "y");
  EXPECT_EQ(f.names[0], "y");

  std::vector<std::pair<std::string, Series>> bad;
  // Two columns of three rows and one of two: the error must give the shared height as expected
  // and the odd one as actual.
  bad.emplace_back("a", series_of({FV::null(), FV::null(), FV::null()}));
  bad.emplace_back("b", series_of({FV::null(), FV::null(), FV::null()}));
  bad.emplace_back("c", series_of({FV::null(), FV::null()}));
  try {
    frame_from_named_columns(std::move(bad));
    // Reached only when nothing was thrown; without it, a missing error would pass unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const FrameError& e) {
    EXPECT_EQ(e.message(), "shape mismatch: expected 3, got 2");
    EXPECT_EQ(e.debug_text(), "ShapeMismatch { expected: 3, actual: 2 }");
  }
}

TEST(Tables, TakePositions) {
  Series s = series_of({FV::integer(10), FV::integer(11), FV::integer(12)});
  // Positions may repeat and come in any order: {2, 0, 2} gives 12, 10, 12, and each row keeps its
  // old position as its label.
  Series t = series_take_positions(s, {2, 0, 2});
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].as_int(), 12);
  EXPECT_EQ(t[1].as_int(), 10);
  // An ASSERT, because the next line dereferences the integer labels and must not run for another
  // kind of index.
  ASSERT_EQ(t.index.kind, RowIndex::Kind::int_labels);
  EXPECT_EQ(*t.index.ints, (std::vector<std::int64_t>{2, 0, 2}));
  // Labels of labels: take again and the labels follow the rows.
  Series u = series_take_positions(t, {1});
  EXPECT_EQ(*u.index.ints, (std::vector<std::int64_t>{0}));

  // Taking nothing still gives integer labels, so the kind of index does not depend on how many
  // rows were taken.
  Series none = series_take_positions(s, {});
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.index.kind, RowIndex::Kind::int_labels);

  try {
    // Position 1 is valid, but a single bad one fails the whole call.
    series_take_positions(s, {1, 5});
    ADD_FAILURE() << "no error";
  } catch (const FrameError& e) {
    EXPECT_EQ(e.message(), "index out of bounds: 5 (length: 3)");
    EXPECT_EQ(e.debug_text(), "IndexOutOfBounds { index: 5, length: 3 }");
  }
}

TEST(Tables, TakeRowsAndLookups) {
  std::vector<std::pair<std::string, Series>> pairs;
  pairs.emplace_back("a", series_of({FV::integer(1), FV::integer(2)}));
  pairs.emplace_back("b", series_of({FV::text("first"), FV::text("x")}));
  pairs.emplace_back("b", series_of({FV::text("second"), FV::text("y")}));
  auto f = frame_from_named_columns(std::move(pairs));
  // Two columns are named "b"; the lookup gives the first of them.
  EXPECT_EQ(frame_column_by_name(f, "b")[0].as_text(), "first");
  try {
    frame_column_by_name(f, "zz");
    ADD_FAILURE() << "no error";
  } catch (const FrameError& e) {
    EXPECT_EQ(e.debug_text(), "ColumnNotFound(\"zz\")");
  }
  // The frame gets a fresh range index while its column carries the labels of the rows taken, so
  // the two indexes differ in kind after a take.
  auto g = frame_take_rows(f, {1});
  EXPECT_EQ(g.nrows(), 1u);
  EXPECT_EQ(g.index.kind, RowIndex::Kind::range);
  EXPECT_EQ(g.columns[0].index.kind, RowIndex::Kind::int_labels);
  // With no columns there are no rows to take: the positions raise no error and the result has
  // zero rows, not three.
  auto no_cols = frame_take_rows(frame_from_named_columns({}), {0, 1, 2});
  EXPECT_EQ(no_cols.nrows(), 0u);
}

TEST(Tables, Fillna) {
  Series s = series_of({FV::integer(1), FV::null(), FV::text("a"), FV::null()});
  Series filled = series_fillna(s, FV::integer(0));
  std::vector<std::string> texts;
  for (const auto& v : filled.cells()) texts.push_back(frame_value_text(v));
  EXPECT_EQ(texts, (std::vector<std::string>{"1", "0", "a", "0"}));
  EXPECT_TRUE(s.cells()[1].is_null());  // the source stays as it was
  // Filling with null is allowed and changes nothing.
  Series same = series_fillna(s, FV::null());
  EXPECT_TRUE(same[1].is_null());
}

TEST(Errors, Messages) {
  EXPECT_EQ(FrameError::label_not_found("q").message(), "label not found in index: q");
  EXPECT_EQ(FrameError::invalid_operation("x").message(), "invalid operation: x");
  EXPECT_EQ(FrameError::io_error("gone").debug_text(), "IoError(\"gone\")");
  // The number in brackets is the error code's value, and the words are the system's own, so this
  // expectation holds for Linux's ENOENT and its usual English text.
  auto e = frame_io_error(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(e.message(), "IO error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vorka::frame

#include "frame/sort.hpp"

namespace vorka::frame {
namespace {

TEST(SortF64, TotalOrder) {
  const double nan = std::bit_cast<double>(0x7FF8000000000000ull);
  const double neg_nan = std::bit_cast<double>(0xFFF8000000000001ull);
  const double inf = std::numeric_limits<double>::infinity();
  // 5e-324 is the smallest positive double, whose bits are the integer 1; it must come right after
  // 0.0, whose bits are 0.
  std::vector<double> v = {3.0, -0.0, 0.0, nan, -inf, neg_nan, 5e-324, -1.5};
  sort_f64_stable(v);
  // The comparison is on bits because == cannot judge this order: -0.0 == 0.0 is true, and a NaN
  // never equals itself. The NaNs land at opposite ends by sign, with payloads intact.
  const std::uint64_t want[] = {0xFFF8000000000001ull, std::bit_cast<std::uint64_t>(-inf),
                                std::bit_cast<std::uint64_t>(-1.5), std::bit_cast<std::uint64_t>(-0.0),
                                0,                     1,
                                std::bit_cast<std::uint64_t>(3.0), 0x7FF8000000000000ull};
  ASSERT_EQ(v.size(), std::size(want));
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(std::bit_cast<std::uint64_t>(v[i]), want[i]) << i;
}

}  // namespace
}  // namespace vorka::frame
