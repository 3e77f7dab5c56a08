/*
 * Reports the machine's memory size and asks an Ollama server which models it has loaded. The
 * one-argument query builds a client and hands over to the two-argument one, which fetches the
 * list and passes the body to the parser. Failure at any of these steps comes back as nullopt, so
 * an empty list means a reply was read and named no model.
 */
#include "gateway/resident.h"

#include <cmath>

#include <fmt/format.h>

#include "base/json.h"
#include "gateway/catalog.h"
#include "platform/memory_size.h"

namespace quarro::gateway {

std::string memory_label(std::uint64_t bytes) {
  // nearbyint rounds a value halfway between two whole numbers to the even one.
  const double gb = static_cast<double>(bytes) / 1073741824.0;
  return fmt::format("{:.0f} GB", std::nearbyint(gb));
}

std::optional<MemorySize> total_memory_bytes() {
  const auto bytes = platform::total_memory_bytes();
  if (!bytes) return std::nullopt;
  return MemorySize{*bytes, memory_label(*bytes)};
}

std::optional<std::vector<ResidentModel>> parse_resident_models(std::string_view body) {
  auto value = parse_json(body);
  if (!value) return std::nullopt;
  auto root = RecordReader::of(*value, "struct PsBody");
  if (!root) return std::nullopt;
  auto models = root->defaulted<nlohmann::json>("models", nlohmann::json::array());
  if (!models || !models->is_array()) return std::nullopt;
  std::vector<ResidentModel> out;
  // One entry that cannot be read discards the whole list, so callers never get a partial one.
  for (const auto& entry : *models) {
    auto reader = RecordReader::of(entry, "struct PsModel");
    if (!reader) return std::nullopt;
    auto name = reader->defaulted<std::string>("name", "");
    auto model = reader->defaulted<std::string>("model", "");
    auto size = reader->defaulted<std::uint64_t>("size_vram", 0);
    if (!name || !model || !size) return std::nullopt;
    // `name` wins and `model` stands in when it is empty; an entry with neither is skipped, not
    // treated as an error.
    std::string chosen = !name->empty() ? *name : *model;
    if (chosen.empty()) continue;
    out.push_back(ResidentModel{std::move(chosen), *size});
  }
  return out;
}

std::optional<std::vector<ResidentModel>> resident_models(std::string_view ollama_base_url, const HttpClient& client) {
  HttpRequest request;
  request.method = "GET";
  request.url = fmt::format("{}/api/ps", native_root(ollama_base_url));
  auto reply = client.send(request);
  // Only statuses 200 to 299 reach the parser, so an error body is not read as a list.
  if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
  return parse_resident_models(reply->body);
}

std::optional<std::vector<ResidentModel>> resident_models(std::string_view ollama_base_url) {
  return resident_models(ollama_base_url, HttpClient(HttpLimits{std::chrono::seconds(2), {}, {}}, std::nullopt));
}

}  // namespace quarro::gateway
