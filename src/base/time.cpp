/*
 * Converts between system clock times and RFC 3339 text. Writing splits a time into a UTC day and
 * a time of day; reading moves one position through the text, checks the ranges, takes off the
 * offset and counts nanoseconds since 1970.
 */
#include "base/time.h"

#include <cstdint>

#include <fmt/format.h>

namespace quarro {

using namespace std::chrono;

std::string format_rfc3339(system_clock::time_point time) {
  const auto nanos = time_point_cast<nanoseconds>(time);
  // Rounding down rather than towards zero keeps the time of day non-negative before 1970: one
  // second before the epoch is 23:59:59 of the previous day.
  const auto day = floor<days>(nanos);
  const year_month_day date{day};
  const hh_mm_ss clock{nanos - day};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  const auto fraction = clock.subseconds().count();
  // 250,000,000 ns gives ".250" and 250,000 ns gives ".000250".
  if (fraction % 1'000'000 == 0) {
    if (fraction != 0) text += fmt::format(".{:03}", fraction / 1'000'000);
  } else if (fraction % 1'000 == 0) {
    text += fmt::format(".{:06}", fraction / 1'000);
  } else {
    text += fmt::format(".{:09}", fraction);
  }
  return text + "+00:00";
}

std::string now_rfc3339() { return format_rfc3339(system_clock::now()); }

std::optional<system_clock::time_point> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  auto is_digit = [&](std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
  // Reads exactly width digits and leaves pos after them; on failure pos may stop midway, so
  // callers give up at once.
  auto number = [&](std::size_t width) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = 0; i < width; ++i, ++pos) {
      if (!is_digit(pos)) return std::nullopt;
      value = value * 10 + (text[pos] - '0');
    }
    return value;
  };
  // Returns '\0', which tests as false, and leaves pos alone when nothing matches, so an optional
  // part can be tried.
  auto take = [&](std::string_view choices) {
    if (pos >= text.size() || choices.find(text[pos]) == std::string_view::npos) return '\0';
    return text[pos++];
  };

  const auto y = number(4);
  if (!y || !take("-")) return std::nullopt;
  const auto mo = number(2);
  if (!mo || !take("-")) return std::nullopt;
  const auto d = number(2);
  if (!d || !take("Tt")) return std::nullopt;
  const auto h = number(2);
  if (!h || !take(":")) return std::nullopt;
  const auto mi = number(2);
  if (!mi || !take(":")) return std::nullopt;
  const auto s = number(2);
  if (!s) return std::nullopt;

  std::int64_t fraction_ns = 0;
  if (take(".")) {
    if (!is_digit(pos)) return std::nullopt;
    // Digits past the ninth meet a scale of zero and so are read but ignored.
    for (std::int64_t scale = 100'000'000; is_digit(pos); ++pos, scale /= 10) fraction_ns += (text[pos] - '0') * scale;
  }

  int offset_minutes = 0;
  if (const char sign = take("Zz+-"); sign == '+' || sign == '-') {
    const auto oh = number(2);
    if (!oh || !take(":")) return std::nullopt;
    const auto om = number(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // "-05:30" gives -330. The offset is subtracted below, so 05:30+05:30 becomes 00:00 UTC.
    offset_minutes = (sign == '-' ? -1 : 1) * (*oh * 60 + *om);
  } else if (sign == '\0') {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // ok() refuses days such as 30 February before the date is converted. A leap second written as
  // 60 is refused too.
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;

  const std::int64_t seconds = sys_days{date}.time_since_epoch().count() * 86'400LL + *h * 3'600LL +
                               *mi * 60LL + *s - offset_minutes * 60LL;
  std::int64_t total_ns = 0;
  // Nanoseconds in 64 bits reach only from about 1677 to 2262, so a well-formed year such as 3000
  // overflows here and gives nullopt.
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &total_ns) ||
      __builtin_add_overflow(total_ns, fraction_ns, &total_ns))
    return std::nullopt;
  return system_clock::time_point{duration_cast<system_clock::duration>(nanoseconds{total_ns})};
}

}  // namespace quarro
