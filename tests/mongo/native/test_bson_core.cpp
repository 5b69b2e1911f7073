// tests/mongo/native/test_bson_core.cpp: the BSON cores that Python does not reach yet: equality
// over every kind, the pipeline builder's group keys, link ids, id ordering, hex parsing, and the
// reader on truncated input.
#include "mongo/bson/object_id.hpp"
#include "mongo/bson/reader.hpp"
#include "mongo/bson/value_eq.hpp"
#include "mongo/bson/writer.hpp"
#include "mongo/link.hpp"
#include "mongo/query/ordered_doc.hpp"
#include "mongo/query/pipeline.hpp"
#include "mongo/query/safety.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace vorka::mongo;

namespace {

// One value written by fn under key "v", taken back out as a BsonValue.
BsonValue value_of(const std::function<void(BsonWriter&)>& fn) {
  // Writing a whole document and reading it back gives the payload exactly as the writer lays it
  // out, so the tests need no second encoder for these kinds.
  BsonWriter w;
  fn(w);
  std::string doc = std::move(w).finish();
  BsonIter it(doc);
  BsonElement e;
  EXPECT_TRUE(it.next(e));
  // The element's payload points into the local doc, so it is copied before doc goes away.
  return {e.type, std::string(e.payload)};
}

BsonValue dbl(double d) { return value_of([&](BsonWriter& w) { w.double_("v", d); }); }
BsonValue i32(std::int32_t v) { return value_of([&](BsonWriter& w) { w.int32("v", v); }); }
BsonValue i64(std::int64_t v) { return value_of([&](BsonWriter& w) { w.int64("v", v); }); }
// Takes the payload as it is, which allows kinds without a helper here and deliberately broken
// bytes.
BsonValue raw(BsonType t, std::string payload) { return {t, std::move(payload)}; }
BsonValue str(std::string_view s) { return string_value(s); }
// Entries are written in the order given, which matters wherever a test compares bytes.
BsonValue doc(std::initializer_list<std::pair<const char*, BsonValue>> entries) {
  BsonWriter w;
  for (const auto& [k, v] : entries) w.value(k, v);
  return document_value(std::move(w).finish());
}
// A BSON array is a document whose keys are the decimal positions 0, 1, 2 and so on. The buffer
// holds one key at a time and has room for the 20 digits of the largest 64-bit index.
BsonValue arr(std::initializer_list<BsonValue> items) {
  BsonWriter w;
  char buf[24];
  std::size_t i = 0;
  for (const auto& v : items) w.value(index_key(i++, buf), v);
  return {BsonType::array, std::move(w).finish()};
}
// The terminator is added as a char; appending the literal "\0" would add nothing, because it
// reads as an empty C string.
std::string cstr(std::string_view a) { return std::string(a) + '\0'; }
// The layout of a BSON string: a 32-bit length that counts the terminator, the bytes, then the
// terminator. For f() the length is 4.
std::string framed(std::string_view s) {
  std::string out;
  put_i32(out, static_cast<std::int32_t>(s.size() + 1));
  return out + std::string(s) + '\0';
}
// Ids differ only in their last byte, the least significant in the ordering, so oid(1) sorts
// before oid(2).
BsonValue oid(unsigned char last) {
  std::string bytes(12, '\x01');
  bytes[11] = static_cast<char>(last);
  return raw(BsonType::object_id, bytes);
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
struct EqCase {
  const char* name;
  BsonValue a, b;
  bool equal;
};

class ValueEq : public ::testing::TestWithParam<EqCase> {};

TEST_P(ValueEq, Compares) {
  const auto& c = GetParam();
  EXPECT_EQ(bson_value_eq(c.a, c.b), c.equal);
  // Compares the other way round too. In doc_extra_entry every entry of the shorter document is
  // found in the longer one, so a check that only looks up one side's keys would pass one
  // direction and fail the other.
  EXPECT_EQ(bson_value_eq(c.b, c.a), c.equal);
}

// The leading length counts its own four bytes, the framed code and the scope document. For the
// code f and an empty scope that is 4 + 6 + 5 = 15.
std::string code_with_scope(std::string_view code, const BsonValue& scope) {
  std::string inner = framed(code) + scope.payload;
  std::string out;
  put_i32(out, static_cast<std::int32_t>(inner.size() + 4));
  return out + inner;
}

// Values of different BSON types are unequal even when their numbers agree, and doubles follow
// IEEE rules, so NaN differs from itself while 0.0 equals -0.0. Documents compare without regard
// to order, also inside a code's scope; arrays compare by position. Payloads with zero bytes pass
// an explicit length, as a plain C string would end at the first zero. The corrupt document claims
// 9 bytes but has 8, and is unequal even to its own copy.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ValueEq,
    ::testing::Values(
        EqCase{"int32_vs_int64", i32(1), i64(1), false}, EqCase{"int64_vs_double", i64(1), dbl(1.0), false},
        EqCase{"int32_same", i32(-5), i32(-5), true}, EqCase{"nan_self", dbl(NAN), dbl(NAN), false},
        EqCase{"signed_zero", dbl(0.0), dbl(-0.0), true},
        EqCase{"doc_order_ignored", doc({{"a", i64(1)}, {"b", str("x")}}), doc({{"b", str("x")}, {"a", i64(1)}}), true},
        EqCase{"doc_extra_entry", doc({{"a", i64(1)}}), doc({{"a", i64(1)}, {"b", i64(2)}}), false},
        EqCase{"doc_nested_differs", doc({{"a", doc({{"x", i64(1)}})}}), doc({{"a", doc({{"x", i64(2)}})}}), false},
        EqCase{"array_order_matters", arr({i64(1), i64(2)}), arr({i64(2), i64(1)}), false},
        EqCase{"array_same", arr({i64(1), arr({str("x")})}), arr({i64(1), arr({str("x")})}), true},
        EqCase{"array_length", arr({i64(1)}), arr({i64(1), i64(1)}), false},
        EqCase{"string_vs_symbol", str("s"), raw(BsonType::symbol, framed("s")), false},
        EqCase{"symbol_same", raw(BsonType::symbol, framed("s")), raw(BsonType::symbol, framed("s")), true},
        EqCase{"code_differs", raw(BsonType::code, framed("f()")), raw(BsonType::code, framed("g()")), false},
        EqCase{"regex_options", raw(BsonType::regex, cstr("^a") + cstr("i")), raw(BsonType::regex, cstr("^a") + cstr("m")),
               false},
        EqCase{"regex_same", raw(BsonType::regex, cstr("^a") + cstr("i")), raw(BsonType::regex, cstr("^a") + cstr("i")),
               true},
        EqCase{"scope_order_ignored",
               raw(BsonType::code_with_scope, code_with_scope("f", doc({{"a", i64(1)}, {"b", i64(2)}}))),
               raw(BsonType::code_with_scope, code_with_scope("f", doc({{"b", i64(2)}, {"a", i64(1)}}))), true},
        EqCase{"scope_differs", raw(BsonType::code_with_scope, code_with_scope("f", doc({{"a", i64(1)}}))),
               raw(BsonType::code_with_scope, code_with_scope("f", doc({{"a", i64(2)}}))), false},
        EqCase{"timestamp_increment", raw(BsonType::timestamp, std::string("\1\0\0\0\5\0\0\0", 8)),
               raw(BsonType::timestamp, std::string("\2\0\0\0\5\0\0\0", 8)), false},
        EqCase{"binary_subtype", raw(BsonType::binary, std::string("\1\0\0\0\0x", 6)),
               raw(BsonType::binary, std::string("\1\0\0\0\x80x", 6)), false},
        EqCase{"binary_same", raw(BsonType::binary, std::string("\1\0\0\0\x80x", 6)),
               raw(BsonType::binary, std::string("\1\0\0\0\x80x", 6)), true},
        EqCase{"decimal_encodings", raw(BsonType::decimal128, std::string(16, '\0')),
               raw(BsonType::decimal128, std::string(15, '\0') + "\x01"), false},
        EqCase{"db_pointer_ns", raw(BsonType::db_pointer, framed("a.b") + std::string(12, '\1')),
               raw(BsonType::db_pointer, framed("a.c") + std::string(12, '\1')), false},
        EqCase{"min_key", raw(BsonType::min_key, ""), raw(BsonType::min_key, ""), true},
        EqCase{"max_vs_min", raw(BsonType::max_key, ""), raw(BsonType::min_key, ""), false},
        EqCase{"undefined", raw(BsonType::undefined, ""), raw(BsonType::undefined, ""), true},
        EqCase{"null_vs_undefined", raw(BsonType::null, ""), raw(BsonType::undefined, ""), false},
        EqCase{"oid", oid(1), oid(2), false},
        EqCase{"corrupt_doc", raw(BsonType::document, std::string("\x09\0\0\0\x10" "a\0\0", 8)),
               raw(BsonType::document, std::string("\x09\0\0\0\x10" "a\0\0", 8)), false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- pipeline builder ----

std::string stage_doc(std::string_view key, const BsonValue& v) {
  // Gives the exact bytes of a stage with one key. The pipeline tests compare strings, so here,
  // unlike in bson_value_eq, the order of entries counts.
  BsonWriter w;
  w.value(key, v);
  return std::move(w).finish();
}

TEST(Pipeline, EmptyBuildsNothing) { EXPECT_TRUE(pipeline_build(AggregationPipeline{"c"}).empty()); }

TEST(Pipeline, MatchThenGroup) {
  std::string filter = doc({{"status", str("a")}}).payload;
  // Stages come out in the order they were added, the match before the group.
  auto stages = pipeline_build(pipeline_add_group_stage(
      pipeline_add_document_stage(AggregationPipeline{"orders"}, filter),
      {{Accumulator::Kind::average, "price", "result"}, {Accumulator::Kind::count, std::nullopt, "count"},
       {Accumulator::Kind::sum, std::nullopt, "ones"}, {Accumulator::Kind::maximum, "a.b", "top"},
       {Accumulator::Kind::minimum, "", "low"}}));
  // Stops before the indexing below if a stage is absent.
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_EQ(stages[0], stage_doc("$match", document_value(filter)));
  // With no group key given, _id is null and all documents fall into one group. A count and a sum
  // without a field both become a $sum of the int32 1, while an empty field name is still a name
  // and gives a bare dollar sign.
  auto group = doc({{"_id", raw(BsonType::null, "")},
                    {"result", doc({{"$avg", str("$price")}})},
                    {"count", doc({{"$sum", i32(1)}})},
                    {"ones", doc({{"$sum", i32(1)}})},
                    {"top", doc({{"$max", str("$a.b")}})},
                    {"low", doc({{"$min", str("$")}})}});
  EXPECT_EQ(stages[1], stage_doc("$group", group));
  // The collection name belongs to the pipeline and must not leak into the stage.
  EXPECT_EQ(stages[1].find("orders"), std::string::npos);
}

TEST(Pipeline, RepeatedOutputsKeepTheirFirstPlace) {
  // The second r replaces the value of the first but stays in its place, so r ends up as the
  // minimum of z. An output called _id likewise overwrites the null group key, which stands first.
  auto stages = pipeline_build(pipeline_add_group_stage(
      AggregationPipeline{"c"}, {{Accumulator::Kind::sum, "x", "r"}, {Accumulator::Kind::maximum, "y", "_id"},
                                 {Accumulator::Kind::minimum, "z", "r"}}));
  auto group = doc({{"_id", doc({{"$max", str("$y")}})}, {"r", doc({{"$min", str("$z")}})}});
  EXPECT_EQ(stages[0], stage_doc("$group", group));
}

TEST(Pipeline, GroupKeysOfEveryKind) {
  // Fills in the GroupStage directly in order to choose its key. The stage is returned by value,
  // because the vector it comes from is a temporary.
  auto with_key = [](GroupKey key) {
    AggregationPipeline p{"c"};
    p.stages.emplace_back(GroupStage{std::move(key), {{Accumulator::Kind::count, std::nullopt, "n"}}});
    return pipeline_build(std::move(p))[0];
  };
  auto expect = [](const BsonValue& id) {
    return stage_doc("$group", doc({{"_id", id}, {"n", doc({{"$sum", i32(1)}})}}));
  };
  EXPECT_EQ(with_key({GroupKey::Kind::field, {"city"}, {}}), expect(str("$city")));
  // The repeated a is written once, at its first place, and the dotted path is used whole as a
  // key.
  EXPECT_EQ(with_key({GroupKey::Kind::fields, {"a", "b.c", "a"}, {}}),
            expect(doc({{"a", str("$a")}, {"b.c", str("$b.c")}})));
  // An expression key is a ready BSON document, placed under _id without change.
  std::string expression = doc({{"$year", str("$at")}}).payload;
  EXPECT_EQ(with_key({GroupKey::Kind::expression, {}, expression}), expect(document_value(expression)));
}

// ---- link ids, id order, hex ----

TEST(LinkId, ByKind) {
  auto id = extract_link_id(BsonType::object_id, oid(7).payload);
  ASSERT_TRUE(id);
  std::string hex = id->hex();
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A string counts as an id when it is 24 hex digits.
  EXPECT_EQ(extract_link_id(BsonType::string, str(hex).payload), id);
  EXPECT_EQ(extract_link_id(BsonType::string, str(upper).payload), id);
  // One byte too short, one byte too long, and the right length with a character that is not a hex
  // digit.
  for (std::string bad : {hex.substr(0, 22), hex + "ab", hex.substr(0, 23) + "g"})
    EXPECT_FALSE(extract_link_id(BsonType::string, str(bad).payload)) << bad;
  // $id wins even though _id is written first, so the choice does not depend on entry order.
  auto both = doc({{"_id", oid(1)}, {"$id", oid(2)}});
  EXPECT_EQ(extract_link_id(both.type, both.payload), ObjectId::from_bytes(oid(2).payload));
  // Inside a document only a real ObjectId counts. The hex text under $id is passed over and _id
  // is used, although the same text on its own would be accepted.
  auto text_dollar = doc({{"$id", str(hex)}, {"_id", oid(3)}});
  EXPECT_EQ(extract_link_id(text_dollar.type, text_dollar.payload), ObjectId::from_bytes(oid(3).payload));
  // The same rule with no other key to fall back on, so there is no id at all.
  auto neither = doc({{"_id", str(hex)}});
  EXPECT_FALSE(extract_link_id(neither.type, neither.payload));
  EXPECT_FALSE(extract_link_id(BsonType::int64, i64(1).payload));
  // An array is not searched for ids, even when it holds one.
  EXPECT_FALSE(extract_link_id(BsonType::array, arr({oid(1)}).payload));
}

TEST(LinkId, GroupingAndOrder) {
  LinkGroups groups;
  auto a = ObjectId::from_bytes(oid(9).payload), b = ObjectId::from_bytes(oid(2).payload);
  // The first push creates the list for users and the second appends to it, so the two links to
  // the same id stay separate entries.
  string_list_map_push(groups, "users", {std::nullopt, "owner", b, 0});
  string_list_map_push(groups, "users", {1, "readers", b, 1});
  ASSERT_EQ(groups["users"].size(), 2u);
  EXPECT_EQ(groups["users"][1].position, 1u);
  // a ends in 9 and b in 2, so b moves to the front; the repeated a is kept, as sorting does not
  // remove duplicates.
  std::vector<ObjectId> ids{a, b, a};
  sort_object_ids(ids);
  EXPECT_EQ(ids, (std::vector<ObjectId>{b, a, a}));
  // Equal ids built separately must hash alike, or lookups in a hash table keyed by id would miss.
  EXPECT_EQ(ObjectIdHash{}(a), ObjectIdHash{}(ObjectId::from_bytes(oid(9).payload)));
}

TEST(ObjectIdHex, Messages) {
  // The parser returns either the message or the id, so the string alternative is the failure. The
  // length in the message counts characters, not bytes.
  EXPECT_EQ(std::get<std::string>(object_id_parse_hex("abc")),
            "provided hex string representation must be exactly 12 bytes, instead got: \"abc\", length 3");
  // This text has the wrong length as well, but the bad character is what gets reported. The index
  // counts from 0.
  EXPECT_EQ(std::get<std::string>(object_id_parse_hex("0011zz")),
            "invalid character 'z' was found at index 4 in the provided hex string: \"0011zz\"");
  EXPECT_EQ(std::get<std::string>(object_id_parse_hex(std::string(26, 'a'))),
            "provided hex string representation must be exactly 12 bytes, instead got: \"" + std::string(26, 'a') +
                "\", length 26");
  auto ok = object_id_parse_hex("5F1D7E1B2C3D4E5F6A7B8C9D");
  ASSERT_TRUE(std::holds_alternative<ObjectId>(ok));
  // Upper-case digits are accepted, and hex always writes lower case.
  EXPECT_EQ(std::get<ObjectId>(ok).hex(), "5f1d7e1b2c3d4e5f6a7b8c9d");
}

// ---- the reader on every truncation of a document holding every kind ----

TEST(Reader, TruncatedInputNeverReadsPastTheEnd) {
  BsonWriter w;
  w.double_("d", 1.5);
  w.string("s", "text");
  w.value("doc", doc({{"a", i64(1)}}));
  w.value("arr", arr({i32(1)}));
  w.binary("b", 0x80, "xy");
  w.value("oid", oid(1));
  w.boolean("t", true);
  w.date_time("dt", -1);
  w.null("n");
  w.value("re", raw(BsonType::regex, cstr("a") + cstr("i")));
  w.value("dbp", raw(BsonType::db_pointer, framed("a.b") + std::string(12, '\1')));
  w.value("cws", raw(BsonType::code_with_scope, code_with_scope("f", doc({}))));
  w.value("ts", raw(BsonType::timestamp, std::string(8, '\1')));
  w.value("dec", raw(BsonType::decimal128, std::string(16, '\0')));
  w.value("min", raw(BsonType::min_key, ""));
  std::string full = std::move(w).finish();
  // The whole document is read first: the count of its elements is the upper bound for every cut
  // below.
  std::size_t count = 0;
  BsonIter all(full);
  BsonElement e;
  while (all.next(e)) ++count;
  EXPECT_FALSE(all.corrupt());
  EXPECT_EQ(count, 15u);
  for (std::size_t n = 0; n < full.size(); ++n) {
    // A copy of exactly n bytes, with the length prefix patched to claim n: every element that
    // crosses the cut must be refused.
    std::string cut = full.substr(0, n);
    // Without the new length the prefix would disagree with the size of every cut, and the checks
    // on single elements would not be put to the test. Below four bytes there is no whole prefix
    // to overwrite.
    if (n >= 4) {
      std::int32_t len = static_cast<std::int32_t>(n);
      std::memcpy(cut.data(), &len, 4);
    }
    BsonIter it(cut);
    std::size_t seen = 0;
    while (it.next(e)) ++seen;
    EXPECT_LE(seen, count);
    // A cut may still read as a whole document by chance. It must then have at least the five
    // bytes of an empty document, a length and a terminator, and end in a zero byte.
    if (!it.corrupt()) {
      EXPECT_TRUE(n >= 5 && cut.back() == '\0');
    }
  }
}

TEST(Safety, OperatorSetIsAParameter) {
  auto pipeline_stage = doc({{"$lookup", doc({{"from", str("x")}})}});
  // The same document is searched with two sets: $lookup is found only when the set passed in
  // names it.
  constexpr std::string_view lookup[] = {"$lookup"};
  EXPECT_EQ(find_operator_key(pipeline_stage.payload, lookup), "$lookup");
  EXPECT_EQ(find_operator_key(pipeline_stage.payload, dangerous_operators), std::nullopt);
  // Deeper than any recursion would allow: the walk keeps its own stack.
  // {"a": {"a": ... {"$where": 1}}} written outside in: each level adds 8 bytes around the next.
  const std::string inner = doc({{"$where", i64(1)}}).payload;
  constexpr std::size_t levels = 100000;
  std::string deep;
  deep.reserve(levels * 8 + inner.size());
  for (std::size_t i = 0; i < levels; ++i) {
    // Each length covers the inner document and every wrapper from this level inwards, with 8
    // bytes for the length 4, the type 1, the key 2 and the closing zero 1. The outermost level
    // gets 21 + 800000 and the last one 29.
    put_i32(deep, static_cast<std::int32_t>(inner.size() + 8 * (levels - i)));
    // 3 is the BSON type of an embedded document. The literal is split because a is also a hex
    // digit and would otherwise be read as part of the escape.
    deep.append("\x03" "a", 2);
    deep.push_back('\0');
  }
  deep += inner;
  // The closing zeros of all levels come together at the end, after the innermost document.
  deep.append(levels, '\0');
  EXPECT_EQ(find_operator_key(deep, dangerous_operators), "$where");
}

}  // namespace
