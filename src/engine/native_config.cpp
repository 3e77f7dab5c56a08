/*
 * Moves the three arguments over the struct's defaults, whose initializers run anew on each call,
 * so two configs never start with a common ledger.
 */
#include "engine/native_config.h"

#include <utility>

namespace quarro::engine {

NativeRunConfig native_run_config(SharedProviders providers, std::shared_ptr<tools::ToolRegistry> tools,
                                  gateway::RateTable rates) {
  NativeRunConfig config;
  config.providers = std::move(providers);
  config.tools = std::move(tools);
  config.rates = std::move(rates);
  return config;
}

}  // namespace quarro::engine
