// RFC 3339 timestamps: written in UTC with "+00:00", read with any offset.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quarro {

// "2026-12-14T05:47:04+00:00"; a fraction, when there is one, in 3, 6 or 9 digits, whichever is
// the shortest that keeps it exact.
std::string format_rfc3339(std::chrono::system_clock::time_point time);

std::string now_rfc3339();

// Accepts 'T' or 't', any number of fraction digits (beyond nanoseconds ignored), and 'Z', 'z' or
// ±hh:mm; nullopt for anything else or a time outside what the clock can hold.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace quarro
