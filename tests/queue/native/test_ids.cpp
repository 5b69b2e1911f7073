// tests/queue/native/test_ids.cpp: UUID text forms, the version-7 generator, RFC 3339 read and write.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/rfc3339.hpp"
#include "core/uuid.hpp"

namespace vorka {
namespace {

constexpr const char* canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, FourTextFormsReadTheSame) {
  const char* forms[] = {"67e5504410b1426f9247bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                         "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
                         canonical};
  for (const char* f : forms) {
    UuidParse p = parse_uuid(f);
    ASSERT_TRUE(p.ok()) << f << ": " << p.error;
    EXPECT_EQ(p.value.to_string(), canonical);
  }
}

TEST(Uuid, Refusals) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"67e5504410b1426f9247bb680e5fe0c", "invalid length: expected length 32 for simple format, found 31"},
      {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4: expected 12, found 11"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cz",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `z` at 36"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{` at 1"},
      {"67e55044-10b1-426f-9247-bb680e5fe0\xC3\xA9",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `\xC3\xA9` at 35"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(parse_uuid(text).error, error) << text;
}

TEST(Uuid, Version7OrderedAndUniqueAcrossThreads) {
  std::vector<std::vector<Uuid>> per_thread(4);
  std::vector<std::thread> threads;
  for (auto& out : per_thread)
    threads.emplace_back([&out] {
      for (int i = 0; i < 5000; ++i) out.push_back(new_uuid_v7());
    });
  for (auto& t : threads) t.join();
  std::set<Uuid> all;
  for (const auto& ids : per_thread) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(ids[i].version(), 7u);
      EXPECT_EQ(ids[i].bytes[8] & 0xC0, 0x80);
      if (i) {
        ASSERT_LT(ids[i - 1], ids[i]) << "ids of one thread come out in order";
      }
    }
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), 20000u);
}

TEST(Rfc3339, ReadsToUtc) {
  using namespace std::chrono;
  const auto noon = sys_time<nanoseconds>(sys_days{2024y / May / 1} + 8h);
  const std::pair<const char*, sys_time<nanoseconds>> cases[] = {
      {"2024-05-01 10:00:00+02:00", noon},
      {"2024-05-01T08:00:00Z", noon},
      {"2024-05-01t08:00:00z", noon},
      {"2024-05-01T08:00:00 UTC", noon},
      {"2024-05-01T08:00:00uTc", noon},
      {"2024-05-01T07:30:00-00:30", noon},
      {"2024-05-01T08:00:00.123456789123Z", noon + 123456789ns},
      {"2024-05-01T08:00:00.5Z", noon + 500ms},
      {"2024-05-01T07:59:60Z", noon},
  };
  for (const auto& [text, want] : cases) {
    Rfc3339Parse p = parse_rfc3339(text);
    ASSERT_TRUE(p.ok()) << text << ": " << p.error;
    EXPECT_EQ(p.value, UtcTime::from(want)) << text;
  }
  // Four-digit years beyond the nanosecond clock's range.
  Rfc3339Parse far = parse_rfc3339("9999-12-31T23:59:59.999999999Z");
  ASSERT_TRUE(far.ok());
  EXPECT_EQ(format_rfc3339(far.value), "9999-12-31T23:59:59.999999999+00:00");
  Rfc3339Parse early = parse_rfc3339("0000-01-01T00:00:00Z");
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(format_rfc3339(early.value), "0000-01-01T00:00:00+00:00");
}

TEST(Rfc3339, Refusals) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024-05-01T10:00:00", "premature end of input"},
      {"2024-05-01", "premature end of input"},
      {"", "premature end of input"},
      {"2024-05-01X10:00:00Z", "input contains invalid characters"},
      {"2024-05-01T10:00:00.Z", "input contains invalid characters"},
      {"2024-05-01T10:00:00+2:00", "input contains invalid characters"},
      {"2024-13-01T10:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T10:00:00+24:00", "input is out of range"},
      {"2023-02-29T10:00:00Z", "no possible date and time matching input"},
      {"2024-05-01T10:00:00Zjunk", "trailing input"},
      // An offset that carries the instant outside the years 0000 to 9999.
      {"0000-01-01T00:00:00+01:00", "input is out of range"},
      {"9999-12-31T23:59:59-01:00", "input is out of range"},
      {"9999-12-31T23:59:59.999999999-23:59", "input is out of range"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(parse_rfc3339(text).error, error) << text;
}

TEST(Rfc3339, WritesOffsetAndShortestFraction) {
  using namespace std::chrono;
  const auto noon = sys_time<nanoseconds>(sys_days{2025y / March / 2} + 12h);
  const std::pair<sys_time<nanoseconds>, const char*> cases[] = {
      {noon, "2025-03-02T12:00:00+00:00"},
      {noon + 250ms, "2025-03-02T12:00:00.250+00:00"},
      {noon + 1us, "2025-03-02T12:00:00.000001+00:00"},
      {noon + 1ns, "2025-03-02T12:00:00.000000001+00:00"},
      {sys_time<nanoseconds>{} - 1ns, "1969-12-31T23:59:59.999999999+00:00"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(format_rfc3339(UtcTime::from(t)), text);
}

}  // namespace
}  // namespace vorka
