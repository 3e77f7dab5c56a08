/*
 * Builds two JSON values for the settings page: a row per merged endpoint, and a count of built-in
 * rates per endpoint id. The listing loads the added rows, merges them with the built-in ones, and
 * looks for the first credential id of each endpoint that has a key. That lookup goes to the
 * presence record first and to the keyring after it, and writes what it learns back to the record,
 * so listing can change stored state. The rate count touches neither database nor keyring.
 */
#include "gateway/endpoint_listing.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/json.h"
#include "base/try.h"
#include "gateway/cost.h"
#include "gateway/keys.h"
#include "gateway/registry.h"

namespace quarro::gateway {
namespace {

constexpr std::pair<std::string_view, std::string_view> kRateEndpointIds[] = {
    {"Anthropic API", "anthropic"},     {"OpenAI API", "openai"},          {"Z.AI API", "glm"},
    {"Z.AI API", "glm-coding"},         {"Z.AI API", "glm-anthropic"},     {"DeepSeek API", "deepseek-anthropic"},
    {"DeepSeek API", "deepseek"},       {"Moonshot API", "kimi"},          {"Qwen (Alibaba Model Studio)", "qwen"}};

// Whether the id has a usable key, learning it from the keyring when the presence file does not know.
// Only a definite "no such item" is recorded as absent: a keyring that failed may hold the key.
// The listing answers on the dispatcher's thread, so a keyring that left start-up waiting is not asked.
bool credential_hit(const std::string& id) {
  auto presence = load_key_presence();
  if (auto it = presence.find(id); it != presence.end()) return it->second;
  if (keyring_is_stalled()) return false;
  auto key = read_api_key(id);
  // A failed read returns without saving, so a later listing asks the keyring again.
  if (!key) return false;
  // A missing item and an empty string both count as absent, and that answer is recorded.
  bool present = *key && !(*key)->empty();
  save_key_presence(id, present);
  return present;
}

}  // namespace

std::expected<nlohmann::ordered_json, std::string> list_endpoints(const store::SharedDb& db) {
  auto added = QUARRO_TRY(load_endpoint_rows(db));
  std::set<std::string> builtin_ids;
  for (const auto& e : builtin_endpoints()) builtin_ids.insert(e.id);
  const auto merged = merge_endpoints(added);
  std::map<std::string, std::string> labels;
  for (const auto& e : merged) labels.emplace(e.id, e.label);

  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& e : merged) {
    auto own = std::find_if(added.begin(), added.end(), [&](const AddedEndpoint& a) { return a.endpoint.id == e.id; });
    std::optional<std::string> hit;
    // Order decides here: the first id with a key wins, and the ids after it are not looked up.
    for (auto id : credential_ids_of(e)) {
      if (credential_hit(std::string(id))) {
        hit = std::string(id);
        break;
      }
    }
    nlohmann::ordered_json row;
    row["id"] = e.id;
    row["label"] = e.label;
    row["base_url"] = e.base_url;
    row["protocol"] = e.protocol == Protocol::Anthropic ? "anthropic" : "openai";
    row["is_local"] = e.is_local;
    row["enabled"] = e.enabled;
    row["builtin"] = builtin_ids.contains(e.id);
    row["configured"] = e.is_local || hit.has_value();
    // A built-in endpoint without a row among the added ones has no rates of its own, so both
    // fields are null.
    row["input_per_m"] = own == added.end() ? nullptr : nullable(own->input_per_m);
    row["output_per_m"] = own == added.end() ? nullptr : nullable(own->output_per_m);
    if (e.credential_ids.empty()) {
      row["credential_of"] = nullptr;
    } else {
      // With no key found, the first credential id is named as the one to fill in; an id without a
      // label is shown as it is.
      std::string owner = hit.value_or(e.credential_ids.front());
      auto label = labels.find(owner);
      row["credential_of"] = label == labels.end() ? owner : label->second;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

nlohmann::ordered_json verified_rate_coverage() {
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  nlohmann::json manifest;
  try {
    manifest = nlohmann::json::parse(builtin_rate_manifest_text());
  } catch (const nlohmann::json::exception&) {
    return result;
  }
  if (!manifest.is_object() || !manifest.contains("active") || !manifest["active"].is_object()) return result;
  std::map<std::string, std::uint32_t> counts;
  for (const auto& [model, entry] : manifest["active"].items()) {
    if (!entry.is_object() || !entry.contains("endpoint") || !entry["endpoint"].is_string()) continue;
    const auto& name = entry["endpoint"].get_ref<const std::string&>();
    // No break after a match: one "Z.AI API" rate adds 1 to glm, glm-coding and glm-anthropic
    // alike.
    for (const auto& [rate_name, id] : kRateEndpointIds)
      if (rate_name == name) ++counts[std::string(id)];
  }
  // An id that matched no rate is left out rather than listed as 0.
  for (const auto& [id, count] : counts) result[id] = count;
  return result;
}

}  // namespace quarro::gateway
