// The Agent tool: the model of a native session hands one focused task to a sub-agent (a seat) on a
// model of its choosing, through the application's launcher, and reads back the seat's report.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "guard/trust_level.h"
#include "tools/tool.h"

namespace quarro::tools {

// What the launcher needs to run one seat for one Agent call.
struct SeatRequest {
  std::string workspace;
  std::string model;
  std::string task;          // the seat's one user message
  std::string tool_use_id;   // the seat's events reach the calling session under this id
  std::optional<std::string> expects;
  std::optional<std::uint32_t> report_budget;
  Sender<guard::HarnessEvent> events;  // the calling session's events
  std::stop_token stop;                // the calling session's stop signal
  bool parent_local = false;
  guard::TrustLevel trust = guard::TrustLevel::guarded;
  // Whether the person has heard that commands here run unconfined: the caller's, so they hear it once.
  std::shared_ptr<std::atomic<bool>> unconfined_told{};
  // The calling session, for which the seat's changes are recorded.
  changes::SessionMark session = 0;
  // The calling session's sweeps around the seat's commands; none in an untracked folder.
  std::shared_ptr<changes::OpeningSweep> opening{};
};

// Runs seats; the application has one, shared by every session. A lower layer's view of the
// engine's seat launcher.
class AgentLauncher {
 public:
  virtual ~AgentLauncher() = default;
  // Blocks for the seat's whole run: its report, or the reason there is none.
  virtual std::expected<std::string, std::string> launch(SeatRequest request) = 0;
};

class AgentTool final : public Tool {
 public:
  explicit AgentTool(std::shared_ptr<AgentLauncher> launcher) : launcher_(std::move(launcher)) {}

  std::string name() const override { return "Agent"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  guard::Risk risk(const nlohmann::json&) const override { return guard::Risk::Execute; }
  bool read_only() const override { return false; }
  ToolOutput call(const ToolContext& context, nlohmann::json input) const override;

 private:
  std::shared_ptr<AgentLauncher> launcher_;
};

}  // namespace quarro::tools
