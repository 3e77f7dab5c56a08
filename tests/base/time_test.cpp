/*
 * Checks the conversion between system_clock time points and RFC 3339 text in both directions.
 * Formatting, parsing and refusal are each driven by a table built from fixed epoch seconds, so
 * those results do not depend on when or where the tests run. The last test joins writer and
 * reader by parsing the current time's text and bounding it between two clock readings.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace quarro {
namespace {

using namespace std::chrono;

constexpr std::int64_t kDecember14 = 1797227224;  // 2026-12-14T05:47:04Z
constexpr std::int64_t kLeapDay = 951868799;      // 2000-02-29T23:59:59Z

// The two parts are added, so a moment before 1970 takes a negative second and a positive
// fraction: at(-1, 500'000'000) is half a second before the epoch, 23:59:59.5.
system_clock::time_point at(std::int64_t seconds, std::int64_t nanos = 0) {
  return system_clock::time_point{duration_cast<system_clock::duration>(std::chrono::seconds{seconds} + nanoseconds{nanos})};
}

struct FormatCase {
  system_clock::time_point time;
  const char* text;
};

TEST(FormatRfc3339, WritesUtcWithTheShortestExactFraction) {
  // The fraction comes in groups of three digits and is left out when zero: 120 ms gives .120, 123
  // µs gives .000123, and 123 ns needs all nine digits.
  const FormatCase cases[] = {
      {at(kDecember14), "2026-12-14T05:47:04+00:00"},
      {at(kDecember14, 120'000'000), "2026-12-14T05:47:04.120+00:00"},
      {at(kDecember14, 123'000), "2026-12-14T05:47:04.000123+00:00"},
      {at(kDecember14, 123), "2026-12-14T05:47:04.000000123+00:00"},
      {at(kDecember14, 999'999'999), "2026-12-14T05:47:04.999999999+00:00"},
      {at(kLeapDay), "2000-02-29T23:59:59+00:00"},
      {at(0), "1970-01-01T00:00:00+00:00"},
      {at(-1, 500'000'000), "1969-12-31T23:59:59.500+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.time), c.text);
}

TEST(ParseRfc3339, AcceptsOffsetsFractionsAndLowerCaseSeparators) {
  // The offset is subtracted to reach UTC: 07:17:04+01:30 is 05:47:04, and 23:47:04-06:00 crosses
  // midnight to the 14th. Digits past the ninth are cut, not rounded, so .1234567899999 stays at
  // 123456789 ns.
  const FormatCase cases[] = {
      {at(kDecember14), "2026-12-14T05:47:04Z"},
      {at(kDecember14), "2026-12-14t05:47:04z"},
      {at(kDecember14), "2026-12-14T05:47:04+00:00"},
      {at(kDecember14), "2026-12-14T07:17:04+01:30"},
      {at(kDecember14), "2026-12-13T23:47:04-06:00"},
      {at(kDecember14, 500'000'000), "2026-12-14T05:47:04.5Z"},
      {at(kDecember14, 123'456'789), "2026-12-14T05:47:04.1234567899999Z"},
      {at(kDecember14, 120'000'000), "2026-12-14T05:47:04.120+00:00"},
      {at(kLeapDay), "2000-02-29T23:59:59Z"},
      {at(-1, 500'000'000), "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.time) << c.text;
}

TEST(ParseRfc3339, RefusesMalformedOrImpossibleTimes) {
  for (const char* text : {
           "",
           "2026-12-14",
           "2026-12-14T05:47:04",
           "2026-12-14 05:47:04Z",
           "2026-12-14T05:47:04.Z",
           "2026-12-14T05:47:04+0100",
           "2026-12-14T05:47:04+01",
           "2026-12-14T05:47:04Z ",
           "2026-12-14T05:47:4Z",
           "26-12-14T05:47:04Z",
           "2026-13-14T05:47:04Z",
           "2026-02-29T05:47:04Z",
           "2026-12-14T24:00:00Z",
           "2026-12-14T05:60:04Z",
           "2026-12-14T05:47:60Z",
           "2026-12-14T05:47:04+24:00",
           "9999-12-31T23:59:59Z",  // past what a nanosecond clock holds
       }) {
    EXPECT_EQ(parse_rfc3339(text), std::nullopt) << text;
  }
}

TEST(NowRfc3339, ReadsBackAsTheCurrentTime) {
  const auto before = floor<nanoseconds>(system_clock::now());
  const auto parsed = parse_rfc3339(now_rfc3339());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_GE(*parsed, before);
  EXPECT_LE(*parsed, system_clock::now());
}

}  // namespace
}  // namespace quarro
