// tests/schema/native/test_concurrent_validation.cpp: the validator on many threads without
// Python, as the HTTP server runs it: shared format cells and pattern cache from first use on.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "schema/descriptor.hpp"
#include "schema/validator.hpp"

namespace vorka::schema {
namespace {

TypeDescriptor string_with(std::string pattern, StringFormat format) {
  TypeDescriptor d(TypeKind::string);
  d.edit_details().string.pattern = std::move(pattern);
  d.edit_details().string.format = format;
  return d;
}

TEST(ConcurrentValidation, FirstUseFromManyThreadsGivesTheSameAnswers) {
  std::vector<TypeDescriptor> descriptors;
  // The descriptors are complete before the first thread starts. The threads then share them by
  // reference, so the vector must not change or go away until all are joined.
  descriptors.push_back(string_with("^[a-z.]+@", StringFormat::email));
  descriptors.push_back(string_with("(", StringFormat::date));  // refused pattern
  descriptors.push_back(TypeDescriptor(TypeKind::uuid));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Path and failures are local to each round, so the test's own shared state is just the
        // descriptors and the atomic counter.
        LocationPath path;
        FailureList failures;
        validate_typed_value(SchemaValue::string("ann@example.org"), descriptors[0], path, failures);
        if (!failures.empty()) ++wrong;
        // The list is reused for the next call, so without clearing it an earlier failure would
        // upset the count of exactly one expected below.
        failures.clear();
        validate_typed_value(SchemaValue::string("2024-01-02"), descriptors[1], path, failures);
        // The date itself is valid, so the single failure must come from the pattern. The size
        // test comes first and short-circuits, which keeps `failures[0]` from being read on an
        // empty list.
        if (failures.size() != 1 || failures[0].msg != "Invalid regex pattern: (") ++wrong;
        failures.clear();
        validate_typed_value(SchemaValue::string("not-a-uuid"), descriptors[2], path, failures);
        if (failures.size() != 1 || failures[0].msg != "Invalid UUID format") ++wrong;
        // Two of the three calls fail, and none may leave a segment behind in the caller's path.
        if (!path.empty()) ++wrong;
      }
    });
  }
  // Joining makes the final count complete and must happen before the captured locals are
  // destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ConcurrentValidation, PathIsRestoredAfterNestedFailures) {
  TypeDescriptor object(TypeKind::object);
  FieldDescriptor field;
  field.name = "items";
  field.type = TypeDescriptor(TypeKind::array);
  field.type.items = std::make_unique<TypeDescriptor>(TypeKind::integer);
  object.fields.push_back(std::move(field));

  SchemaObject body;
  // Just the element at index 2 has the wrong type, so one failure is expected and its location
  // must name that index.
  body.emplace_back("items", SchemaValue::list({SchemaValue::integer(1), SchemaValue::integer(2),
                                                SchemaValue::string("x")}));
  LocationPath path{"body"};
  FailureList failures;
  validate_typed_value(SchemaValue::object(std::move(body)), object, path, failures);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].loc_root, "body");
  // The starting segment is reported apart as the root; the field name and the bracketed index are
  // joined by a dot.
  EXPECT_EQ(failures[0].loc_path, "items.[2]");
  EXPECT_EQ(failures[0].msg, "Expected integer, got string");
  EXPECT_EQ(path, LocationPath{"body"});
}

}  // namespace
}  // namespace vorka::schema
