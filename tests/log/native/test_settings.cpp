// tests/log/native/test_settings.cpp: rotation and syslog texts, and time-based file rotation
// driven by record timestamps.
#include "log/settings.hpp"
#include "log/sinks.hpp"
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vorka::log {
namespace {

TEST(Rotation, Sizes) {
  // Units are powers of 1024, so 1.5 kb is 1536, and a fraction of a byte is dropped. Anything
  // past 64 bits is held at UINT64_MAX: 1.8e10 GB is about 1.93e19 and is capped, while 1.7e10 GB
  // still fits. Unicode spaces around the text are trimmed like ASCII ones.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {" 1.5 kb ", 1536},     {"10 MB", 10485760},        {"1 GB", 1073741824},   {"+32 b", 32},
      {"1e400 MB", UINT64_MAX}, {"30 B", 30},             {"30.9 B", 30},         {"inf b", UINT64_MAX},
      {"\u3000 0.5 KB\u2028", 512},  {"16 GB", 17179869184}, {"1.8e10 GB", UINT64_MAX}, {"1.7e10 GB", 18253611008000000000u}};
  for (const auto& [text, bytes] : cases) {
    auto r = parse_rotation(text);
    // Must stop on a fault, since std::get throws when the variant does not hold a SizeLimit.
    ASSERT_EQ(r.fault, RotationFault::none) << text << ": " << r.fault_text;
    ASSERT_EQ(std::get<SizeLimit>(r.rotation).bytes, bytes) << text;
  }
  EXPECT_TRUE(std::holds_alternative<Daily>(parse_rotation(" Daily").rotation));
  EXPECT_TRUE(std::holds_alternative<Hourly>(parse_rotation("hourly\t").rotation));
}

TEST(Rotation, Faults) {
  // A text that does not split into one number and one unit is a spec fault: 10mb has no space and
  // "- 1 MB" has three parts. Once it splits, a bad number or unit is a size fault.
  EXPECT_EQ(parse_rotation("10mb").fault, RotationFault::spec);
  EXPECT_EQ(parse_rotation("- 1 MB").fault, RotationFault::spec);
  EXPECT_EQ(parse_rotation("+-1 MB").fault, RotationFault::size);
  EXPECT_EQ(parse_rotation("1,5 MB").fault, RotationFault::size);
  // The messages show the text in upper case, whatever the caller wrote.
  EXPECT_EQ(parse_rotation("10 tb").fault_text, "Unknown size unit: TB");
  EXPECT_EQ(parse_rotation("ten mb").fault_text, "Invalid rotation size: TEN MB");
  // Below the shortest record line, every record would rotate.
  for (const char* text : {"29.9 B", "-1 KB", "nan GB", "1e-400 B", "\u3000 0.9 B\u2028", "0 GB"})
    EXPECT_EQ(parse_rotation(text).fault, RotationFault::size) << text;
}

TEST(Syslog, Ports) {
  // The host ends at the first colon and the port at the second, so a:1:2:3 gives port 1. An empty
  // or absent port means 514, and 0 and 65535 are both accepted.
  const std::tuple<const char*, const char*, int> cases[] = {
      {"host:", "host", 514}, {"host", "host", 514}, {"host:+80", "host", 80}, {":9", "", 9},
      {"a:1:2:3", "a", 1},    {"h:65535", "h", 65535}, {"h:0", "h", 0},     {"::::", "", 514}};
  for (const auto& [text, host, port] : cases) {
    auto a = parse_syslog(text);
    EXPECT_EQ(a.host, host) << text;
    EXPECT_EQ(a.port, port) << text;
  }
  // A port that cannot be read is refused: 514 in its place would send to another service.
  for (const char* text : {"host:70000", "host:-80", "host:+", "host:-", "h:65536", "h:99999999999999999999", "h:8a"})
    EXPECT_THROW(parse_syslog(text), vorka::Error) << text;
}

TEST(Level, Names) {
  EXPECT_EQ(parse_level("fatal"), Level::critical);
  EXPECT_EQ(parse_level("Warn"), Level::warning);
  EXPECT_EQ(parse_level("ﬁnfo"), std::nullopt);  // the ligature upper-cases to "FINFO"
  // Unlike a rotation text, a level name is not trimmed.
  EXPECT_EQ(parse_level(" INFO"), std::nullopt);
}

class TimeRotation : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/vorka-log-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  // Each test's sink is a local of the test body, so it is gone before the folder is removed.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// The record keeps the address of ctx, so the context must outlive it.
Record at(std::time_t sec, const Context& ctx) { return Record{"tick", Level::info, timespec{sec, 0}, &ctx}; }

TEST_F(TimeRotation, HourBoundaryStartsANewFile) {
  Context ctx;
  std::string path = dir_ + "/h.log";
  FileSink sink(Level::debug, path, Hourly{}, 2);
  std::time_t now = now_utc().tv_sec;
  // Cuts the time down to the start of its UTC hour: 7500 would become 7200.
  std::time_t hour = now - now % 3600;
  // Five records fall into four hours. The three rotations would push the first hour's two lines
  // to .3, which a retention of 2 does not keep.
  sink.write(at(hour + 10, ctx));
  sink.write(at(hour + 20, ctx));
  sink.write(at(hour + 3600, ctx));  // the next hour
  sink.write(at(hour + 7200, ctx));
  sink.write(at(hour + 10800, ctx));
  // A file that cannot be opened counts as 0 lines, so expecting 1 also proves that the file
  // exists.
  auto lines = [](const std::string& p) {
    std::ifstream f(p);
    std::size_t n = 0;
    for (std::string l; std::getline(f, l);) ++n;
    return n;
  };
  EXPECT_EQ(lines(path), 1u);
  EXPECT_EQ(lines(path + ".1"), 1u);
  EXPECT_EQ(lines(path + ".2"), 1u);
  EXPECT_FALSE(std::filesystem::exists(path + ".3"));  // retention 2
}

TEST_F(TimeRotation, DailyKeepsTheDay) {
  Context ctx;
  std::string path = dir_ + "/d.log";
  FileSink sink(Level::debug, path, Daily{}, std::nullopt);
  std::time_t now = now_utc().tv_sec;
  std::time_t day = now - now % 86400;
  sink.write(at(day + 1, ctx));
  // The last second of the same UTC day, so no rotation yet; the record at 86400 is the first of
  // the next day.
  sink.write(at(day + 86399, ctx));
  EXPECT_FALSE(std::filesystem::exists(path + ".1"));
  sink.write(at(day + 86400, ctx));
  EXPECT_TRUE(std::filesystem::exists(path + ".1"));
}

}  // namespace
}  // namespace vorka::log
