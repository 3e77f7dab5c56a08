/*
 * Judges whether a model fits into memory, builds model rows from an endpoint's static list and
 * writes rows and verdicts as JSON. A row's JSON embeds its verdict, or null when it has none.
 */
#include "gateway/model_info.h"

#include <limits>

#include "base/json.h"

namespace quarro::gateway {

// With 16 GiB of memory the budget is 12 GiB. A model of 8 GiB needs 9.6 and fits with 2.4 to
// spare; 9 GiB needs 10.8 and is tight, with under 2 left; 11 GiB needs 13.2 and is too big.
ModelFit classify_fit(std::optional<std::uint64_t> size_bytes, std::optional<std::uint64_t> total_memory) {
  constexpr std::uint64_t kReserve = 1ULL << 32;
  constexpr std::uint64_t kTightMargin = 1ULL << 31;
  if (!size_bytes || !total_memory || *total_memory == 0) return ModelFit{};
  const double scaled = static_cast<double>(*size_bytes) * 1.2;
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, so such sizes are capped
  // first.
  const std::uint64_t needs = scaled >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                : static_cast<std::uint64_t>(scaled);
  // Below 4 GiB the unsigned subtraction would wrap to a huge budget; 0 is used instead.
  const std::uint64_t budget = *total_memory >= kReserve ? *total_memory - kReserve : 0;
  if (budget < needs) return ModelFit{ModelFit::State::TooBig, needs, *total_memory};
  if (budget - needs < kTightMargin) return ModelFit{ModelFit::State::Tight, needs, *total_memory};
  return ModelFit{ModelFit::State::Fits, 0, 0};
}

std::vector<ModelInfo> static_model_infos(const Endpoint& endpoint) {
  std::vector<ModelInfo> rows;
  for (const auto& model : endpoint.static_models) {
    ModelInfo row;
    row.id = model.id;
    row.name = model.name;
    row.protocol = endpoint.protocol;
    row.provider = provider_kind_from_name(endpoint.id);
    // 0 stands for a window the catalog does not give.
    row.context_window = model.context_window.value_or(0);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Caps instead of wrapping: 4294967296 becomes 4294967295, not 0.
std::uint32_t saturating_context_window(std::uint64_t tokens) {
  return tokens > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(tokens);
}

nlohmann::ordered_json model_fit_to_json(const ModelFit& fit) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  switch (fit.state) {
    // Only the tight and too-big verdicts go on to write the byte counts.
    case ModelFit::State::Fits: out["state"] = "fits"; return out;
    case ModelFit::State::Unknown: out["state"] = "unknown"; return out;
    case ModelFit::State::Tight: out["state"] = "tight"; break;
    case ModelFit::State::TooBig: out["state"] = "too_big"; break;
  }
  out["needs_bytes"] = fit.needs_bytes;
  out["have_bytes"] = fit.have_bytes;
  return out;
}

nlohmann::ordered_json model_info_to_json(const ModelInfo& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = info.id;
  out["name"] = info.name;
  out["protocol"] = protocol_name(info.protocol);
  out["provider"] = provider_kind_name(info.provider);
  out["context_window"] = info.context_window;
  out["supports_streaming"] = info.supports_streaming;
  out["size_bytes"] = nullable(info.size_bytes);
  out["fit"] = info.fit ? model_fit_to_json(*info.fit) : nullptr;
  out["input_per_m"] = nullable(info.input_per_m);
  out["output_per_m"] = nullable(info.output_per_m);
  return out;
}

}  // namespace quarro::gateway
