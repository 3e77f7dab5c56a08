/*
 * Lets the page read and change the watcher's settings and ask for a review of a plan. The
 * settings go through the connection factory, while the providers and the running spend come from
 * the shared harness, whose pointers must be set before these commands run.
 */
#include "app/watcher_commands.h"

#include "app/app_state.h"
#include "guard/plan_review.h"
#include "guard/watcher_settings.h"

namespace quarro::app {
namespace {

CommandResult get_watcher(AppState& state) {
  return guard::watcher_overview(state.connections, *state.harness.watcher_spend, state.harness.started_at);
}

CommandResult set_watcher(AppState& state, bool enabled, const std::string& model, const std::string& min_risk) {
  QUARRO_TRY(guard::save_watcher_settings(state.connections, enabled, model, min_risk));
  return nullptr;
}

CommandResult review_plan(AppState& state, const std::string& workspace, const std::vector<guard::PlanStep>& steps,
                          const std::optional<std::string>& in_use) {
  // Built anew for each call around shared parts: the review is given the same watcher_spend
  // object that get_watcher reports from.
  const guard::PlanReviewer reviewer{state.connections, *state.harness.providers, *state.harness.watcher_spend};
  auto review = guard::review_plan(reviewer, workspace, steps, in_use);
  // No review is a normal outcome and answers null, not an error, so the page must handle a plan
  // that comes back unreviewed.
  if (!review) return nullptr;
  return guard::plan_review_to_json(*review);
}

}  // namespace

// Only review_plan is Async; reading and saving the settings are registered as Sync.
std::vector<CommandEntry> watcher_commands() {
  return {
      {"get_watcher", CommandMode::Sync, with_args(get_watcher)},
      {"set_watcher", CommandMode::Sync,
       with_args(set_watcher, arg<bool>("enabled"), arg<std::string>("model"), arg<std::string>("minRisk"))},
      {"review_plan", CommandMode::Async,
       with_args(review_plan, arg<std::string>("workspace"), arg<std::vector<guard::PlanStep>>("steps"),
                 optional_arg<std::string>("inUse"))},
  };
}

}  // namespace quarro::app
