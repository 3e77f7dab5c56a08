// The kind of a model provider, derived from an endpoint id and printed wherever a provider is named.
#pragma once

#include <string>
#include <string_view>

namespace quarro::gateway {

struct ProviderKind {
  enum class Known { Anthropic, OpenAi, Glm, Kimi, DeepSeek, Ollama, LmStudio, Custom };
  Known known = Known::Custom;
  std::string custom_name;  // only for Custom

  static ProviderKind anthropic() { return {Known::Anthropic, {}}; }
  static ProviderKind openai() { return {Known::OpenAi, {}}; }
  bool operator==(const ProviderKind&) const = default;
};

// Lower-cased and trimmed, then matched against the aliases; anything else is a custom kind.
ProviderKind parse_provider_kind(std::string_view name);
inline ProviderKind provider_kind_from_name(std::string_view endpoint_id) { return parse_provider_kind(endpoint_id); }
std::string provider_kind_name(const ProviderKind& kind);

}  // namespace quarro::gateway
