/*
 * Turns the MemTotal line of the meminfo text into bytes, giving nullopt when the line departs
 * from the expected form.
 */
#include "platform/memory_size.h"

#include <charconv>
#include <string>

#include "base/file_io.h"

namespace quarro::platform {

std::optional<std::uint64_t> parse_meminfo_total(std::string_view meminfo) {
  constexpr std::string_view key = "MemTotal:";
  auto at = meminfo.find(key);
  // Only the first match is tried, and it must begin a line rather than end a longer key.
  if (at == std::string_view::npos || (at > 0 && meminfo[at - 1] != '\n')) return std::nullopt;
  auto rest = meminfo.substr(at + key.size());
  auto digits = rest.find_first_not_of(' ');
  if (digits == std::string_view::npos) return std::nullopt;
  rest = rest.substr(digits);
  std::uint64_t kib = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  std::string_view unit(end, rest.data() + rest.size() - end);
  if (!unit.starts_with(" kB")) return std::nullopt;
  // From 2^54 upwards, the multiplication by 1024 would wrap around 64 bits.
  if (kib > UINT64_MAX / 1024) return std::nullopt;
  // For example, "MemTotal: 16 kB" gives 16384.
  return kib * 1024;
}

std::optional<std::uint64_t> total_memory_bytes() {
  auto text = read_file("/proc/meminfo");
  if (!text) return std::nullopt;
  return parse_meminfo_total(*text);
}

}  // namespace quarro::platform
