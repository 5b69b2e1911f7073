// tests/frame/native/test_column.cpp: typed column storage: the validity bitmap, the builders'
// kind transitions and budget, the text dictionary past its distinct limit, gathers,
// concatenation and the cells made on demand.
#include "frame/column.hpp"
#include "frame/table.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace vorka::frame {
namespace {

using FV = FrameValue;
constexpr auto npos = Column::npos;

// Two cells are the same when kinds match and values match bit for bit (NaN, -0.0).
bool same(const FV& a, const FV& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::null: return true;
    case ValueKind::boolean: return a.as_bool() == b.as_bool();
    case ValueKind::integer: return a.as_int() == b.as_int();
    case ValueKind::floating: return std::bit_cast<std::uint64_t>(a.as_float()) == std::bit_cast<std::uint64_t>(b.as_float());
    case ValueKind::text: return a.as_text() == b.as_text();
  }
  return false;
}

// The column holds exactly these cells, read one at a time, by cells() and by is_null().
void expect_cells(const Column& c, const std::vector<FV>& want) {
  ASSERT_EQ(c.size(), want.size());
  const Cells& all = c.cells();
  ASSERT_EQ(all.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(same(c.cell(i), want[i])) << "cell(" << i << "): " << frame_value_text(c.cell(i));
    EXPECT_TRUE(same(all[i], want[i])) << "cells()[" << i << "]: " << frame_value_text(all[i]);
    EXPECT_EQ(c.is_null(i), want[i].is_null()) << "row " << i;
  }
}

// The cells in the storage that fits them.
ColumnRef column_of(std::vector<FV> cells) { return Column::typed(Cells(cells.begin(), cells.end())); }

// Through the typed entry points (push_text, not push), so both ways into the builder are used.
void push_typed(ColumnBuilder& b, const FV& v) {
  switch (v.kind()) {
    case ValueKind::null: b.push_null(); break;
    case ValueKind::boolean: b.push_bool(v.as_bool()); break;
    case ValueKind::integer: b.push_int(v.as_int()); break;
    case ValueKind::floating: b.push_float(v.as_float()); break;
    case ValueKind::text: b.push_text(v.as_text()); break;
  }
}

// Fills the budget to the byte, then frees `room` bytes of it: the next charges past room fail.
void leave_room(MemoryBudget& budget, std::uint64_t room) {
  for (std::uint64_t b = std::uint64_t{1} << 62; b != 0; b >>= 1) {
    try {
      budget.charge(b);
    } catch (const std::bad_alloc&) {
    }
  }
  budget.credit(room);
}

const double nan = std::numeric_limits<double>::quiet_NaN();

// ---- Validity ----

TEST(Validity, CoversRowsUpToTheLastNull) {
  Validity v;
  EXPECT_TRUE(v.all());
  EXPECT_TRUE(v[0]);
  EXPECT_TRUE(v[1'000'000]);
  EXPECT_EQ(v.nulls(), 0u);

  v.set_null(200);  // four words made at once, every earlier row still valid
  EXPECT_FALSE(v.all());
  EXPECT_FALSE(v[200]);
  for (std::size_t row : {0, 63, 64, 199, 201, 255, 256, 5000}) EXPECT_TRUE(v[row]) << row;
  EXPECT_EQ(v.nulls(), 1u);

  v.set_null(3);
  v.set_null(64);
  v.set_null(64);  // twice is once
  v.set_null(320);  // past the covered prefix again
  EXPECT_EQ(v.nulls(), 4u);
  for (std::size_t row : {3, 64, 200, 320}) EXPECT_FALSE(v[row]) << row;
  for (std::size_t row : {2, 4, 65, 319, 321, 383, 384}) EXPECT_TRUE(v[row]) << row;
}

// ---- ColumnBuilder ----

struct BuildCase {
  const char* name;
  std::vector<FV> cells;
  ColumnType type;
};

std::vector<BuildCase> build_cases() {
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  return {
      {"empty", {}, ColumnType::cells},
      {"all null", {FV(), FV(), FV()}, ColumnType::cells},
      {"leading nulls then int", {FV(), FV(), FV::integer(5), FV(), FV::integer(lo)}, ColumnType::integer},
      {"leading nulls then float", {FV(), FV::floating(nan), FV::floating(-0.0), FV()}, ColumnType::floating},
      {"leading nulls then bool", {FV(), FV::boolean(false), FV::boolean(true)}, ColumnType::boolean},
      {"leading nulls then text", {FV(), FV::text(""), FV::text("a"), FV(), FV::text("a")}, ColumnType::text},
      {"int then float", {FV::integer(1), FV(), FV::floating(2.5), FV::integer(3), FV()}, ColumnType::cells},
      {"float then int", {FV::floating(1.0), FV::integer(1)}, ColumnType::cells},
      {"text then int", {FV::text("x"), FV(), FV::text("x"), FV::integer(7), FV::text("y")}, ColumnType::cells},
      {"int then text", {FV(), FV::integer(7), FV::text("x"), FV::text("x")}, ColumnType::cells},
      {"bool then int", {FV::boolean(true), FV::integer(1)}, ColumnType::cells},
      {"nulls, bool, then text", {FV(), FV::boolean(false), FV(), FV::text("t")}, ColumnType::cells},
  };
}

TEST(ColumnBuilder, KindTransitionsKeepEveryCell) {
  for (const BuildCase& c : build_cases()) {
    SCOPED_TRACE(c.name);
    for (bool typed_entry : {false, true}) {
      ColumnBuilder b;
      for (const FV& v : c.cells) typed_entry ? push_typed(b, v) : b.push(v);
      EXPECT_EQ(b.size(), c.cells.size());
      ColumnRef col = b.finish();
      EXPECT_EQ(col->type(), c.type);
      expect_cells(*col, c.cells);
    }
    ColumnRef col = Column::typed(Cells(c.cells.begin(), c.cells.end()));
    EXPECT_EQ(col->type(), c.type);
    expect_cells(*col, c.cells);
  }
}

TEST(ColumnBuilder, TypedStorageHoldsTheValues) {
  ColumnBuilder b;
  for (int i = 0; i < 130; ++i) i % 7 == 0 ? b.push_null() : b.push_int(i - 60);
  ColumnRef col = b.finish();
  ASSERT_EQ(col->type(), ColumnType::integer);
  ASSERT_EQ(col->ints().size(), 130u);
  EXPECT_EQ(col->validity().nulls(), 19u);
  for (int i = 0; i < 130; ++i) {
    EXPECT_EQ(col->validity()[i], i % 7 != 0) << i;
    if (i % 7 != 0) {
      EXPECT_EQ(col->ints()[i], i - 60);
    }
  }
}

TEST(ColumnBuilder, TextsShareOneDictionaryEntry) {
  ColumnBuilder b;
  for (const char* t : {"b", "a", "b", "", "a"}) b.push_text(t);
  b.push_null();
  ColumnRef col = b.finish();
  ASSERT_EQ(col->type(), ColumnType::text);
  EXPECT_TRUE(col->dict()->distinct);
  EXPECT_EQ(col->dict()->size(), 3u);
  const std::vector<std::uint32_t> codes(col->codes().begin(), col->codes().end());
  EXPECT_EQ(codes, (std::vector<std::uint32_t>{0, 1, 0, 2, 1, Column::null_code}));
}

TEST(ColumnBuilder, ReserveThenPushes) {
  struct Case {
    std::size_t reserve, leading_nulls, values;
  };
  for (Case c : {Case{100, 0, 100}, Case{10, 0, 1000}, Case{4, 40, 3}, Case{1000, 0, 0}, Case{0, 70, 70}}) {
    SCOPED_TRACE(testing::Message() << c.reserve << " " << c.leading_nulls << " " << c.values);
    ColumnBuilder b;
    b.reserve(c.reserve);
    std::vector<FV> want;
    for (std::size_t i = 0; i < c.leading_nulls; ++i) {
      b.push_null();
      want.emplace_back();
    }
    for (std::size_t i = 0; i < c.values; ++i) {
      b.push_float(0.5 * static_cast<double>(i));
      want.push_back(FV::floating(0.5 * static_cast<double>(i)));
    }
    b.reserve(c.reserve + 10);  // once the type is known, too
    b.push_null();
    want.emplace_back();
    ColumnRef col = b.finish();
    EXPECT_EQ(col->type(), c.values ? ColumnType::floating : ColumnType::cells);
    expect_cells(*col, want);
  }
}

// Each series of pushes runs out of a small budget part way (at every kind of allocation, as
// the room varies): the throw is std::bad_alloc, the builder still finishes with the rows pushed
// before it, and lets go of everything it made (the sanitizer run checks for leaks).
TEST(ColumnBuilder, BudgetThatRunsOutThrowsBadAlloc) {
  struct Case {
    const char* name;
    FV (*value)(std::size_t);
    bool as_cells;  // through push(cell), which shares a mixed column's texts
  };
  const Case cases[] = {
      {"ints", [](std::size_t i) { return FV::integer(static_cast<std::int64_t>(i)); }, false},
      {"nulls then floats", [](std::size_t i) { return i < 300 ? FV() : FV::floating(1.5); }, false},
      {"distinct texts", [](std::size_t i) { return FV::text("text number " + std::to_string(i)); }, false},
      {"texts then cells",
       [](std::size_t i) { return i == 40 ? FV::integer(1) : FV::text("shared " + std::to_string(i % 5)); }, true},
      {"ints then a text", [](std::size_t i) { return i == 200 ? FV::text("late") : FV::integer(1); }, false},
  };
  for (const Case& c : cases) {
    for (std::uint64_t room : {0, 100, 700, 1500, 3000, 9000}) {
      SCOPED_TRACE(testing::Message() << c.name << ", room " << room);
      MemoryBudget budget;
      leave_room(budget, room);
      ColumnBuilder b(&budget);
      b.reserve(16);
      std::vector<FV> pushed;
      bool threw = false;
      while (pushed.size() < 5000 && !threw) {
        const FV v = c.value(pushed.size());
        try {
          c.as_cells ? b.push(v) : push_typed(b, v);
          pushed.push_back(v);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
      }
      EXPECT_TRUE(threw) << "no bad_alloc after " << pushed.size() << " pushes";
      EXPECT_EQ(b.size(), pushed.size());
      budget.credit(std::uint64_t{1} << 40);
      expect_cells(*b.finish(), pushed);
    }
  }
}

TEST(ColumnBuilder, ReserveIsChargedOnceTheTypeIsKnown) {
  for (FV first : {FV::integer(1), FV::floating(1.0), FV::boolean(true), FV::text("a"), FV()}) {
    SCOPED_TRACE(frame_value_text(first));
    MemoryBudget budget;
    leave_room(budget, 4096);
    ColumnBuilder b(&budget);
    push_typed(b, FV());
    push_typed(b, first);
    push_typed(b, FV::integer(2));  // mixed from here for all but the Int column
    EXPECT_THROW(b.reserve(100'000), std::bad_alloc);
    b.reserve(20);
    EXPECT_EQ(b.size(), 3u);
  }
}

// ---- TextDictBuilder ----

TEST(TextDictBuilder, PastMaxDistinctCodesStayRight) {
  const std::size_t limit = TextDictBuilder::max_distinct;
  auto text = [](std::size_t i) { return "t" + std::to_string(i); };
  // A table made ahead for none, a few, all or more than the texts it may hold; every other
  // lookup with the text's hash given, as a merge adds what its finds hashed.
  for (const std::size_t ahead : {std::size_t{0}, std::size_t{100}, limit, 4 * limit}) {
    SCOPED_TRACE(ahead);
    auto lookup = [](TextDictBuilder& d, const std::string& t, std::size_t i) {
      return i % 2 ? d.code(t, d.hash_of(t)) : d.code(t);
    };
    // Each new text followed by a repeat: half the texts new, so the table keeps paying.
    auto fill = [&](TextDictBuilder& d, std::size_t distinct, std::vector<std::uint32_t>& codes,
                    std::vector<std::string>& want) {
      d.expect_texts(ahead);
      for (std::size_t i = 0; i < distinct; ++i)
        for (std::size_t t : {i, i / 2}) {
          want.push_back(text(t));
          codes.push_back(lookup(d, want.back(), codes.size() / 3));
        }
    };
    {
      TextDictBuilder d;
      std::vector<std::uint32_t> codes;
      std::vector<std::string> want;
      fill(d, limit, codes, want);
      for (std::size_t i = 0; i < limit; ++i) ASSERT_EQ(codes[2 * i], i);
      EXPECT_EQ(d.code(text(0)), 0u);  // lookups up to the limit still find the text
      std::uint64_t hash = 0;
      EXPECT_EQ(d.find(text(limit - 1), hash), limit - 1);
      EXPECT_EQ(d.find("absent", hash), TextDictBuilder::no_code);
      EXPECT_EQ(hash, d.hash_of("absent"));
      auto dict = d.finish();
      EXPECT_TRUE(dict->distinct);
      EXPECT_EQ(dict->size(), limit);
    }
    TextDictBuilder d;
    std::vector<std::uint32_t> codes;
    std::vector<std::string> want;
    fill(d, limit + 100, codes, want);
    for (std::size_t i : {0, 5, 65'600, 65'535, 5}) {  // repeats of early and late texts
      want.push_back(text(i));
      codes.push_back(lookup(d, want.back(), i));
    }
    auto dict = d.finish();
    EXPECT_FALSE(dict->distinct);
    for (std::size_t i = 0; i < codes.size(); ++i) {
      ASSERT_LT(codes[i], dict->size());
      EXPECT_EQ(dict->text(codes[i]), want[i]) << "row " << i;
    }
    for (std::size_t i = 0; i < limit; ++i) ASSERT_EQ(codes[2 * i], i);  // distinct texts got codes in order
  }
}

TEST(TextDictBuilder, MostlyNewTextsGoToTheArena) {
  // Past the sample, a dictionary of mostly new texts stops looking texts up: each is appended.
  TextDictBuilder d;
  std::vector<std::string> want;
  std::vector<std::uint32_t> codes;
  for (std::size_t i = 0; i < TextDictBuilder::sample + 50; ++i) {
    want.push_back(i % 8 == 0 ? std::string("same") : "id-" + std::to_string(i));
    codes.push_back(d.code(want.back()));
  }
  auto dict = d.finish();
  EXPECT_FALSE(dict->distinct);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    ASSERT_LT(codes[i], dict->size());
    EXPECT_EQ(dict->text(codes[i]), want[i]) << "row " << i;
  }
  EXPECT_NE(codes[TextDictBuilder::sample + 48], codes[0]);  // "same" appended again, not found
}

// ---- Column::take ----

struct TypedColumn {
  const char* name;
  std::vector<FV> cells;  // row 1 is Null
  ColumnType type;
};

std::vector<TypedColumn> typed_columns() {
  return {
      {"integer", {FV::integer(10), FV(), FV::integer(-3), FV::integer(10)}, ColumnType::integer},
      {"floating", {FV::floating(-0.0), FV(), FV::floating(nan), FV::floating(2.5)}, ColumnType::floating},
      {"boolean", {FV::boolean(true), FV(), FV::boolean(false), FV::boolean(true)}, ColumnType::boolean},
      {"text", {FV::text("é"), FV(), FV::text(""), FV::text("é")}, ColumnType::text},
      {"cells", {FV::text("é"), FV(), FV::integer(1), FV::floating(1.0)}, ColumnType::cells},
  };
}

TEST(ColumnTake, NposAndNullsPerType) {
  const std::vector<std::uint64_t> positions = {3, npos, 1, 0, 2, 2, npos};
  for (const TypedColumn& t : typed_columns()) {
    SCOPED_TRACE(t.name);
    ColumnRef col = column_of(t.cells);
    ASSERT_EQ(col->type(), t.type);
    ColumnRef out = col->take(positions);
    EXPECT_EQ(out->type(), t.type);
    std::vector<FV> want;
    for (std::uint64_t p : positions) want.push_back(p == npos ? FV() : t.cells[p]);
    expect_cells(*out, want);
    if (t.type == ColumnType::text) {
      EXPECT_EQ(out->dict(), col->dict());  // codes copied, texts shared
    }
    EXPECT_EQ(col->take({})->size(), 0u);
  }
}

TEST(ColumnTake, ValidityPastTheFirstWords) {
  HugeVector<std::int64_t> values(200);
  Validity valid;
  for (std::size_t i = 0; i < 200; ++i) values[i] = static_cast<std::int64_t>(i);
  for (std::size_t row : {1, 70, 130}) valid.set_null(row);
  ColumnRef col = Column::of_ints(std::move(values), std::move(valid));
  std::vector<std::uint64_t> positions;
  std::vector<FV> want;
  for (std::size_t i = 200; i-- > 0;) {
    positions.push_back(i);
    want.push_back(i == 1 || i == 70 || i == 130 ? FV() : FV::integer(static_cast<std::int64_t>(i)));
  }
  positions.push_back(npos);  // a Null past every Null so far
  want.emplace_back();
  expect_cells(*col->take(positions), want);
}

// The row paths Python's head, tail and row filters take keep a mixed column mixed, so the
// mixed frames the property tests build stay on the cell paths.
TEST(ColumnTake, FrameTakeRowsKeepsEachColumnsType) {
  DataFrame frame;
  frame.names = {"mixed", "ints"};
  frame.columns.emplace_back(column_of({FV::integer(1), FV::text("x"), FV::integer(2)}));
  frame.columns.emplace_back(column_of({FV::integer(1), FV::integer(2), FV()}));
  frame.index = RowIndex::range(3);
  DataFrame out = frame_take_rows(frame, {0, 2});
  EXPECT_EQ(out.columns[0].column->type(), ColumnType::cells);
  EXPECT_EQ(out.columns[1].column->type(), ColumnType::integer);
  expect_cells(*out.columns[0].column, {FV::integer(1), FV::integer(2)});
}

// ---- concat_columns ----

ColumnRef concat(const std::vector<ColumnRef>& parts) {
  std::vector<const Column*> raw;
  for (const ColumnRef& p : parts) raw.push_back(p.get());
  return concat_columns(raw);
}

std::vector<FV> joined(const std::vector<ColumnRef>& parts) {
  std::vector<FV> out;
  for (const ColumnRef& p : parts)
    for (std::size_t i = 0; i < p->size(); ++i) out.push_back(p->cell(i));
  return out;
}

TEST(ConcatColumns, OneDictionaryIsShared) {
  ColumnRef col = column_of({FV::text("a"), FV(), FV::text("b")});
  ColumnRef a = col->take(std::vector<std::uint64_t>{2, 0}), b = col->take(std::vector<std::uint64_t>{1, 0});
  ColumnRef out = concat({a, b, col});
  ASSERT_EQ(out->type(), ColumnType::text);
  EXPECT_EQ(out->dict(), col->dict());
  expect_cells(*out, joined({a, b, col}));
}

TEST(ConcatColumns, DictionariesAreMerged) {
  ColumnRef a = column_of({FV::text("x"), FV(), FV::text("y"), FV::text("x")});
  ColumnRef b = column_of({FV::text("y"), FV::text("z"), FV()});
  ColumnRef c = column_of({FV::text("z"), FV::text("x")});
  ColumnRef out = concat({a, b, c});
  ASSERT_EQ(out->type(), ColumnType::text);
  EXPECT_TRUE(out->dict()->distinct);
  EXPECT_EQ(out->dict()->size(), 3u);
  expect_cells(*out, joined({a, b, c}));
  // Equal texts have equal codes across the parts.
  EXPECT_EQ(out->codes()[0], out->codes()[8]);
  EXPECT_EQ(out->codes()[2], out->codes()[4]);
  EXPECT_EQ(out->codes()[5], out->codes()[7]);
}

TEST(ConcatColumns, NumbersKeepTheirNullsAtTheirRows) {
  for (const auto& parts : std::vector<std::vector<std::vector<FV>>>{
           {{FV::integer(1), FV::integer(2)}, {FV(), FV::integer(4)}, {FV::integer(5)}},
           {{FV::floating(nan), FV()}, {FV::floating(-0.0)}},
           {{FV::boolean(false)}, {FV::boolean(true), FV()}, {FV(), FV::boolean(true)}},
       }) {
    std::vector<ColumnRef> cols;
    for (const auto& p : parts) cols.push_back(column_of(p));
    ColumnRef out = concat(cols);
    EXPECT_EQ(out->type(), cols.front()->type());
    expect_cells(*out, joined(cols));
  }
  // A part whose nulls reach past 64 rows, after a part with none.
  HugeVector<std::int64_t> values(100, 9);
  Validity valid;
  valid.set_null(99);
  ColumnRef a = column_of({FV::integer(1), FV::integer(2), FV::integer(3)});
  ColumnRef b = Column::of_ints(std::move(values), std::move(valid));
  ColumnRef out = concat({a, b, a});
  EXPECT_EQ(out->type(), ColumnType::integer);
  expect_cells(*out, joined({a, b, a}));
}

TEST(ConcatColumns, MixedTypesGiveCells) {
  const ColumnRef ints = column_of({FV::integer(1), FV()});
  const ColumnRef floats = column_of({FV::floating(1.0)});
  const ColumnRef texts = column_of({FV::text("1"), FV()});
  const ColumnRef cells = column_of({FV::text("m"), FV::boolean(true)});
  for (const auto& parts : std::vector<std::vector<ColumnRef>>{{ints, floats}, {texts, ints}, {ints, cells, texts},
                                                               {cells, cells}}) {
    ColumnRef out = concat(parts);
    EXPECT_EQ(out->type(), ColumnType::cells);
    expect_cells(*out, joined(parts));
  }
}

TEST(ConcatColumns, EmptyParts) {
  EXPECT_EQ(concat_columns({})->size(), 0u);
  const ColumnRef ints = column_of({FV::integer(1), FV(), FV::integer(3)});
  const ColumnRef texts = column_of({FV::text("a"), FV()});
  const ColumnRef no_ints = ints->take({}), no_texts = texts->take({});
  struct Case {
    const char* name;
    std::vector<ColumnRef> parts;
    ColumnType type;
  };
  const Case cases[] = {
      {"empty typed parts around", {no_ints, ints, no_texts, ints}, ColumnType::integer},
      {"an empty part first", {no_texts, ints}, ColumnType::integer},
      {"an empty cells part first", {Column::empty(), texts, no_ints}, ColumnType::text},
      {"only empty parts", {no_ints, no_ints}, ColumnType::integer},
      {"texts after an empty text part", {no_texts, texts, texts}, ColumnType::text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ColumnRef out = concat(c.parts);
    EXPECT_EQ(out->type(), c.type);
    expect_cells(*out, joined(c.parts));
  }
}

TEST(ConcatColumns, ArenasJoinedWhole) {
  // Dictionaries that gave up their tables (2,000 new texts, then repeats and Nulls) hold their
  // texts as arenas with codes: joined arena after arena, beside a part of only Nulls of another
  // type and an empty one; a few rows taken from one (a dictionary far larger than its rows) go
  // through the rows' texts.
  auto arena_of = [](int tag) {
    ColumnBuilder b;
    for (int i = 0; i < 2000; ++i) b.push(FV::text("t" + std::to_string(tag) + "-" + std::to_string(i)));
    for (int i = 0; i < 50; ++i) b.push(i % 7 ? FV::text("t" + std::to_string(tag) + "-" + std::to_string(i * 3)) : FV());
    return b.finish();
  };
  const ColumnRef a = arena_of(1), b = arena_of(2), nulls = column_of({FV(), FV()}), none = a->take({});
  ASSERT_FALSE(a->dict()->distinct);
  const ColumnRef few = b->take(std::vector<std::uint64_t>{2049, 3, 2040});
  for (const auto& parts : std::vector<std::vector<ColumnRef>>{{a, b}, {a, nulls, none, b, a}, {few, a}, {few, few}}) {
    ColumnRef out = concat(parts);
    ASSERT_EQ(out->type(), ColumnType::text);
    expect_cells(*out, joined(parts));
  }
}

// ---- cells on demand ----

TEST(ColumnCells, MadeOnceAndEqualToEachCell) {
  for (const TypedColumn& t : typed_columns()) {
    SCOPED_TRACE(t.name);
    ColumnRef col = column_of(t.cells);
    std::vector<const Cells*> seen(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &col->cells(); });
    for (auto& th : threads) th.join();
    for (const Cells* s : seen) EXPECT_EQ(s, seen.front());
    EXPECT_EQ(&col->cells(), seen.front());
    expect_cells(*col, t.cells);
  }
}

// ---- text arenas ----

TEST(TextArena, RowsAreEntriesThroughBuildJoinAndGather) {
  // Texts straight into an arena (leading and later Nulls, an empty text next to others), in two
  // pieces joined as a reader joins its runs, gathered backwards and with missing rows.
  const std::vector<FV> first = {FV(), FV::text("b"), FV::text(""), FV::text("a"), FV(), FV::text("b")};
  const std::vector<FV> second = {FV::text("é"), FV(), FV::text("")};
  auto build = [](const std::vector<FV>& cells) {
    ColumnBuilder b;
    b.prefer_arena(4);
    for (const FV& v : cells) b.push(v);
    return b.finish();
  };
  const ColumnRef a = build(first), b = build(second);
  for (const ColumnRef& c : {a, b}) {
    ASSERT_EQ(c->type(), ColumnType::text);
    EXPECT_TRUE(c->rows_are_entries());
    EXPECT_FALSE(c->dict()->distinct);
  }
  expect_cells(*a, first);
  const ColumnRef all = concat({a, b});
  EXPECT_TRUE(all->rows_are_entries());
  std::vector<FV> want = first;
  want.insert(want.end(), second.begin(), second.end());
  expect_cells(*all, want);
  const std::vector<std::uint64_t> back = {8, Column::npos, 3, 2, 1, 0};
  const ColumnRef taken = all->take(back);
  expect_cells(*taken, {want[8], FV(), want[3], want[2], want[1], want[0]});
  // Codes made on first use: the rows' entries, Null rows null_code.
  const auto codes = all->codes();
  ASSERT_EQ(codes.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(codes[i], want[i].is_null() ? Column::null_code : i) << i;
  // A part under a dictionary joins an arena part by its codes.
  const ColumnRef dict = column_of({FV::text("a"), FV(), FV::text("a")});
  want.insert(want.end(), {FV::text("a"), FV(), FV::text("a")});
  expect_cells(*concat({a, b, dict}), want);
}

TEST(TextArena, OwnedPartsAreLetGoOnceCopied) {
  auto build = [](std::vector<FV> cells, bool arena) {
    ColumnBuilder b;
    if (arena) b.prefer_arena(0);
    for (const FV& v : cells) b.push(v);
    return b.finish();
  };
  for (const bool arena : {true, false}) {
    const std::vector<FV> texts = {FV::text("p"), FV(), FV::text("q")};
    const std::vector<FV> ints = {FV::integer(1), FV(), FV::integer(3)};
    for (const std::vector<FV>& cells : {texts, ints}) {
      std::vector<ColumnRef> parts = {build(cells, arena), build(cells, arena)};
      const std::weak_ptr<const Column> first = parts[0];
      const ColumnRef all = concat_owned_columns(std::move(parts));
      std::vector<FV> want = cells;
      want.insert(want.end(), cells.begin(), cells.end());
      expect_cells(*all, want);
      // Typed parts and arenas are let go of; parts under dictionaries are mapped, then dropped.
      if (arena || cells[0].kind() == ValueKind::integer) EXPECT_TRUE(first.expired());
    }
  }
}

TEST(TextArena, TurnsToCellsWhenKindsMix) {
  ColumnBuilder b;
  b.prefer_arena(0);
  const std::vector<FV> cells = {FV::text("x"), FV(), FV::text("y"), FV::integer(3), FV::text("x")};
  for (const FV& v : cells) b.push(v);
  const ColumnRef c = b.finish();
  EXPECT_EQ(c->type(), ColumnType::cells);
  expect_cells(*c, cells);
}

// ---- a few cells of other kinds aside ----

// n cells of `kind` (distinct texts, or numbers), with `odd` at the given rows.
std::vector<FV> mostly(ValueKind kind, std::size_t n, const std::vector<std::pair<std::size_t, FV>>& odd) {
  std::vector<FV> cells;
  for (std::size_t i = 0; i < n; ++i)
    cells.push_back(kind == ValueKind::text ? FV::text("id" + std::to_string(i)) : FV::integer(static_cast<std::int64_t>(i)));
  for (const auto& [row, v] : odd) cells[row] = v;
  return cells;
}

ColumnRef built(const std::vector<FV>& cells, bool arena = false) {
  ColumnBuilder b;
  if (arena) b.prefer_arena(0);
  for (const FV& v : cells) push_typed(b, v);
  return b.finish();
}

TEST(ColumnBuilder, FewOtherKindsGoAside) {
  std::vector<std::pair<std::size_t, FV>> first_ints;  // more than a builder keeps aside before a typed value
  for (std::size_t i = 0; i < 100; ++i) first_ints.emplace_back(i, FV::integer(-1));
  std::vector<std::pair<std::size_t, FV>> every_other;  // no kind is most
  for (std::size_t i = 0; i < 3000; i += 2) every_other.emplace_back(i, i % 4 ? FV::floating(0.5) : FV::boolean(true));
  struct Case {
    const char* name;
    std::vector<FV> cells;
    ColumnType typed;  // of typed_part(); cells: none (one cell a row)
    std::size_t aside;
  };
  const Case cases[] = {
      {"texts, a few numbers and Nulls",
       mostly(ValueKind::text, 3000, {{0, FV::integer(7)}, {5, FV()}, {1200, FV::floating(-0.0)}, {2999, FV::boolean(false)}}),
       ColumnType::text, 3},
      {"ints, a few texts", mostly(ValueKind::integer, 500, {{3, FV::text("n/a")}, {499, FV::text("")}}), ColumnType::integer, 2},
      {"first values ints, then texts", mostly(ValueKind::text, 3000, {{0, FV::integer(1)}, {1, FV::floating(2.5)}}),
       ColumnType::text, 2},
      {"the first hundred ints, then texts", mostly(ValueKind::text, 3000, first_ints), ColumnType::text, 100},
      {"every other row another kind", mostly(ValueKind::text, 3000, every_other), ColumnType::cells, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool arena : {false, true}) {
      const ColumnRef col = built(c.cells, arena);
      EXPECT_EQ(col->type(), ColumnType::cells);
      expect_cells(*col, c.cells);
      const ColumnRef& typed = col->typed_part();
      ASSERT_EQ(typed != nullptr, c.typed != ColumnType::cells);
      if (!typed) continue;
      EXPECT_EQ(typed->type(), c.typed);
      EXPECT_EQ(col->aside_rows().size(), c.aside);
      // Gathered: rows aside, typed rows and npos, in another order.
      std::vector<std::uint64_t> at = {npos, c.cells.size() - 1, 0, 1, 5, npos, 3, 1200 % c.cells.size()};
      std::vector<FV> want;
      for (const std::uint64_t p : at) want.push_back(p == npos ? FV() : c.cells[p]);
      const ColumnRef taken = col->take(at);
      EXPECT_EQ(taken->type(), ColumnType::cells);
      expect_cells(*taken, want);
    }
  }
}

TEST(ConcatColumns, MixedPartsStayMixed) {
  const ColumnRef texts = built(mostly(ValueKind::text, 300, {{2, FV::integer(5)}, {299, FV::boolean(true)}}), true);
  const ColumnRef plain_texts = built(mostly(ValueKind::text, 40, {}), true);
  const ColumnRef coded = column_of({FV::text("a"), FV(), FV::text("b"), FV::text("a")});
  const ColumnRef nulls = column_of({FV(), FV()});
  using Rows = std::vector<std::uint64_t>;
  const ColumnRef no_values = texts->take(Rows{npos, 2});  // mixed: no typed value, row 2 aside
  const ColumnRef only_nulls = texts->take(Rows{npos, npos});
  const ColumnRef ints = built(mostly(ValueKind::integer, 200, {{7, FV::text("x")}}));
  struct Case {
    const char* name;
    std::vector<ColumnRef> parts;
    bool mixed;
  };
  const Case cases[] = {
      {"mixed parts", {texts, texts}, true},
      {"with typed texts", {plain_texts, texts, coded}, true},
      {"with Nulls", {nulls, texts, only_nulls, nulls}, true},
      {"a part whose typed rows are all Null", {texts, no_values}, true},
      {"typed columns of two kinds", {texts, ints}, false},
      {"a part of another typed kind", {texts, column_of({FV::integer(1)})}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<FV> want = joined(c.parts);
    const ColumnRef out = concat(c.parts);
    EXPECT_EQ(out->type(), ColumnType::cells);
    EXPECT_EQ(out->typed_part() != nullptr, c.mixed);
    expect_cells(*out, want);
    std::vector<ColumnRef> owned;
    for (const ColumnRef& p : c.parts)  // parts nobody else holds
      owned.push_back(p->take(p->size() > 1 ? Rows{0, 1} : Rows{0}));
    std::vector<FV> owned_want = joined(owned);
    const std::weak_ptr<const Column> first = owned[0];
    const ColumnRef all = concat_owned_columns(std::move(owned));
    expect_cells(*all, owned_want);
    if (c.mixed) EXPECT_TRUE(first.expired());
  }
}

}  // namespace
}  // namespace vorka::frame
