// The machine's memory size with a label for people, and the models a local Ollama server holds in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/http_client.h"

namespace quarro::gateway {

struct MemorySize {
  std::uint64_t bytes = 0;
  std::string label;  // whole GB of 2^30 bytes, e.g. "16 GB"
};

struct ResidentModel {
  std::string name;
  std::uint64_t size_vram = 0;
  bool operator==(const ResidentModel&) const = default;
};

// nullopt when the size cannot be read.
std::optional<MemorySize> total_memory_bytes();
std::string memory_label(std::uint64_t bytes);

// Asks "{root}/api/ps" with a 2 s limit; nullopt when the server cannot be asked or read.
std::optional<std::vector<ResidentModel>> resident_models(std::string_view ollama_base_url);
std::optional<std::vector<ResidentModel>> resident_models(std::string_view ollama_base_url, const HttpClient& client);
std::optional<std::vector<ResidentModel>> parse_resident_models(std::string_view body);

}  // namespace quarro::gateway
