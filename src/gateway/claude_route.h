// Which endpoint, key and cost basis an Anthropic-speaking agent program gets for a model.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/model_forwarder.h"
#include "gateway/provider.h"
#include "store/turn_model.h"

namespace quarro::gateway {

struct ClaudeCliRoute {
  std::string notice;
  std::map<std::string, std::string> env;  // set after removing every ANTHROPIC_ variable the child would inherit
  store::CostBasis cost_basis = store::CostBasis::Unrecorded;
  bool served = true;  // false when no configured provider serves the model
};

ClaudeCliRoute claude_cli_route(std::string_view model_id, const ProviderList& providers);

// Where a routed program's model calls go and with which credential, for the session's forwarder:
// nothing when the route leaves the program to its own endpoint.
std::optional<ForwardTarget> forward_target(const ClaudeCliRoute& route);

// True for the names the Claude CLI resolves on its own account, whose route needs no provider.
bool is_claude_cli_alias(std::string_view model_id);

}  // namespace quarro::gateway
