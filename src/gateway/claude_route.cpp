/*
 * Chooses the environment, the notice and the cost basis with which the Claude CLI runs a given
 * model. claude_cli_route tests its cases in order and the first match returns, so moving one
 * changes which models reach the later ones. forward_target works on the finished route: it reads
 * the address and credential back out of the environment variables set there.
 */
#include "gateway/claude_route.h"

#include <fmt/format.h>

#include "base/text.h"
#include "gateway/anthropic_body.h"
#include "gateway/discovery.h"
#include "gateway/keys.h"
#include "gateway/registry.h"

namespace quarro::gateway {

// Whole names only, case included: "sonnet-4" is not an alias and goes through the provider
// lookup.
bool is_claude_cli_alias(std::string_view model_id) {
  return model_id == "sonnet" || model_id == "opus" || model_id == "haiku" || model_id == "fable";
}

std::optional<ForwardTarget> forward_target(const ClaudeCliRoute& route) {
  const auto base_url = route.env.find("ANTHROPIC_BASE_URL");
  // A route without a base URL, such as one on the CLI's own account, has nothing to forward to.
  if (base_url == route.env.end()) return std::nullopt;
  ForwardTarget target{base_url->second, {}};
  // The header the program itself would have sent the key in.
  if (const auto key = route.env.find("ANTHROPIC_API_KEY"); key != route.env.end())
    target.credentials.emplace_back("x-api-key", key->second);
  else if (const auto token = route.env.find("ANTHROPIC_AUTH_TOKEN"); token != route.env.end())
    target.credentials.emplace_back("authorization", "Bearer " + token->second);
  return target;
}

ClaudeCliRoute claude_cli_route(std::string_view model_id, const ProviderList& providers) {
  using store::CostBasis;
  const auto own_account = [&] {
    return ClaudeCliRoute{fmt::format("`{}` runs on the account the Claude CLI is signed in to — priced at API rates "
                                      "for comparison, not billed per token.",
                                      model_id),
                          {},
                          CostBasis::ApiEquivalent};
  };
  // Tested before the provider lookup, so an alias gets the own-account route whatever is
  // configured.
  if (is_claude_cli_alias(model_id)) return own_account();
  ProviderHandle provider = provider_for_model(providers, model_id);
  if (!provider)
    return {fmt::format("`{}` is not served by any configured provider — running with no provider environment at all "
                        "rather than inheriting one.",
                        model_id),
            {},
            CostBasis::Unrecorded,
            false};
  const Endpoint* endpoint = provider->endpoint();
  if (!endpoint) return {fmt::format("`{}` has no endpoint to route to.", model_id), {}, CostBasis::Unrecorded};
  const Endpoint& e = *endpoint;
  ResolvedKey resolved = resolve_api_key(e);
  const bool has_key = !is_blank(resolved.key);
  bool plan_backed = false;
  // The match is on the credential the key came from, not on the endpoint's own id. With no match
  // the route counts as billed.
  for (const auto& builtin : builtin_endpoints())
    if (builtin.id == resolved.credential_id) plan_backed = builtin.plan_backed;

  // Comes before the key checks, so a local endpoint needs no stored key. forward_target turns
  // this token into "Bearer local".
  if (e.is_local)
    return {fmt::format("`{}` runs on this machine, through {}.", model_id, e.label),
            {{"ANTHROPIC_AUTH_TOKEN", "local"}, {"ANTHROPIC_BASE_URL", e.base_url}},
            CostBasis::OwnHardware};
  // Returns with an empty environment, so a key resolved above is not handed to the program.
  if (e.id == "anthropic" || e.base_url.find(kAnthropicFirstPartyHost) != std::string::npos) return own_account();

  ClaudeCliRoute route;
  // Set before the key checks, so both early returns below keep the address but carry no
  // credential; forward_target then gives a target with an empty credential list.
  route.env["ANTHROPIC_BASE_URL"] = e.base_url;
  if (!has_key) {
    route.notice = fmt::format("`{}` points at {} but Quarro holds no key for it — add one in Settings.", model_id, e.label);
    route.cost_basis = CostBasis::Unrecorded;
    return route;
  }
  // Must stay ahead of the line that stores the key, so that a key never enters the environment
  // for an address it may not travel to.
  if (!key_may_travel_to(e.base_url)) {
    route.notice = fmt::format("`{}`: {}", model_id, key_refused_over_http(e.base_url));
    route.cost_basis = CostBasis::Unrecorded;
    return route;
  }
  route.env[e.auth.kind == AuthMode::Kind::XApiKey ? "ANTHROPIC_API_KEY" : "ANTHROPIC_AUTH_TOKEN"] = resolved.key;
  if (plan_backed) {
    route.notice = fmt::format("`{}` runs on {} — priced at API rates for comparison, paid by that subscription.",
                               model_id, e.label);
    route.cost_basis = CostBasis::ApiEquivalent;
  } else {
    route.notice = fmt::format("`{}` runs on {} — billed to that account.", model_id, e.label);
    route.cost_basis = CostBasis::Billed;
  }
  return route;
}

}  // namespace quarro::gateway
