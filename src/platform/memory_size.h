// The machine's installed memory, for judging whether a local model fits.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quarro::platform {

// Total memory in bytes (MemTotal of /proc/meminfo); nullopt when it cannot be read.
std::optional<std::uint64_t> total_memory_bytes();
// The same reading taken from the text of a meminfo file.
std::optional<std::uint64_t> parse_meminfo_total(std::string_view meminfo);

}  // namespace quarro::platform
