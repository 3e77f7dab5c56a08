/*
 * Turns an endpoint id into a provider kind and a kind back into its printed name. The printed
 * names of the known kinds are aliases too, so they parse back to the same kind.
 */
#include "gateway/provider_kind.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace quarro::gateway {

ProviderKind parse_provider_kind(std::string_view name) {
  std::string lowered = unicode_lower(name);
  std::string key(trim_unicode(lowered));
  using K = ProviderKind::Known;
  static constexpr std::array<std::pair<std::string_view, K>, 17> aliases{{
      {"claude", K::Anthropic}, {"anthropic", K::Anthropic}, {"gpt", K::OpenAi},       {"openai", K::OpenAi},
      {"open-ai", K::OpenAi},   {"glm", K::Glm},             {"zhipu", K::Glm},        {"chatglm", K::Glm},
      {"kimi", K::Kimi},        {"moonshot", K::Kimi},       {"deepseek", K::DeepSeek}, {"deep-seek", K::DeepSeek},
      {"ollama", K::Ollama},    {"local", K::LmStudio},      {"lmstudio", K::LmStudio}, {"lm-studio", K::LmStudio},
      {"", K::Custom},
  }};
  for (const auto& [alias, kind] : aliases) {
    // Custom entries never match here, so a custom kind comes only from the fallback below, which
    // keeps the cleaned name: " My-Proxy " becomes Custom with custom_name my-proxy.
    if (kind != K::Custom && alias == key) return {kind, {}};
  }
  return {K::Custom, std::move(key)};
}

std::string provider_kind_name(const ProviderKind& kind) {
  switch (kind.known) {
    case ProviderKind::Known::Anthropic: return "anthropic";
    case ProviderKind::Known::OpenAi: return "openai";
    case ProviderKind::Known::Glm: return "glm";
    case ProviderKind::Known::Kimi: return "kimi";
    case ProviderKind::Known::DeepSeek: return "deepseek";
    case ProviderKind::Known::Ollama: return "ollama";
    case ProviderKind::Known::LmStudio: return "lm-studio";
    case ProviderKind::Known::Custom: break;
  }
  // Only Custom gets here, since each known kind has returned above.
  return kind.custom_name;
}

}  // namespace quarro::gateway
