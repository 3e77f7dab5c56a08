// Model rows of every model list, and whether a local model fits in the machine's memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/catalog.h"
#include "gateway/provider_kind.h"

namespace quarro::gateway {

struct ModelFit {
  enum class State { Fits, Tight, TooBig, Unknown };
  State state = State::Unknown;
  std::uint64_t needs_bytes = 0;  // Tight and TooBig
  std::uint64_t have_bytes = 0;   // Tight and TooBig: the machine's whole memory
  bool operator==(const ModelFit&) const = default;
};

struct ModelInfo {
  std::string id;
  std::string name;
  Protocol protocol = Protocol::OpenAi;
  ProviderKind provider{};
  std::uint32_t context_window = 0;  // 0 when unknown
  bool supports_streaming = true;
  std::optional<std::uint64_t> size_bytes{};
  std::optional<ModelFit> fit{};
  std::optional<double> input_per_m{};
  std::optional<double> output_per_m{};
};

// Needs = size × 1.2; the budget is the memory less 4 GiB; under 2 GiB to spare is tight.
ModelFit classify_fit(std::optional<std::uint64_t> size_bytes, std::optional<std::uint64_t> total_memory);
std::vector<ModelInfo> static_model_infos(const Endpoint& endpoint);

// A token count from a listing, held in 32 bits without wrapping: larger values saturate.
std::uint32_t saturating_context_window(std::uint64_t tokens);

nlohmann::ordered_json model_fit_to_json(const ModelFit& fit);
nlohmann::ordered_json model_info_to_json(const ModelInfo& info);

}  // namespace quarro::gateway
