// Sub-agent seats: each Agent call runs as a native session of its own on the model the caller chose,
// with its events relayed into the calling session and its report kept within the caller's room.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/semaphore.h"
#include "base/task_runner.h"
#include "engine/native_config.h"
#include "engine/session.h"
#include "tools/agent_tool.h"

namespace quarro::engine {

// A runner as the launcher sees it.
class AgentRuntime {
 public:
  virtual ~AgentRuntime() = default;
  virtual std::string name() const = 0;
  virtual std::expected<AgentSession, std::string> start(SessionLaunch launch) = 0;
};

// Seats run on the native runner, each start with a copy of one configuration.
class NativeRuntime final : public AgentRuntime {
 public:
  NativeRuntime(NativeRunConfig config, std::shared_ptr<TaskRunner> tasks)
      : config_(std::move(config)), tasks_(std::move(tasks)) {}
  std::string name() const override { return "quarro-native"; }
  std::expected<AgentSession, std::string> start(SessionLaunch launch) override;

 private:
  NativeRunConfig config_;
  std::shared_ptr<TaskRunner> tasks_;
};

// The application's parts a seat works with; each is shared with the application state.
struct SeatParts {
  SharedProviders providers;
  gateway::RateTable rates{gateway::RateMap{}};
  std::shared_ptr<guard::PendingApprovals> approvals;
  std::shared_ptr<changes::ChangeLedger> ledger;
  std::optional<store::SharedDb> db;  // remembered approvals
  store::ConnectionFactory connections;
  std::optional<skills::SkillRoots> skill_roots;
  // Seats on models of this computer run one at a time, the others six at a time, application-wide.
  std::shared_ptr<FifoSemaphore> local_seats;
  std::shared_ptr<FifoSemaphore> remote_seats;
  std::shared_ptr<TaskRunner> tasks;  // where the seats' sessions run
};

// The application's one launcher; every Agent call of every session goes through it.
class SeatLauncher final : public tools::AgentLauncher {
 public:
  explicit SeatLauncher(SeatParts parts) : parts_(std::move(parts)) {}
  std::expected<std::string, std::string> launch(tools::SeatRequest request) override;

 private:
  SeatParts parts_;
};

// What a seat's finished turn gave, from its `done`.
struct SeatOutcome {
  std::string result;
  store::Usage usage;
  std::optional<store::Cost> cost{};
  store::CostBasis cost_basis = store::CostBasis::Unrecorded;
  std::uint32_t num_turns = 0;
  std::optional<guard::TurnSpeed> speed{};
  std::optional<store::FoldInfo> fold{};
};

// The seat's system prompt: who it is, what is wanted back, how much room its report has.
std::string seat_system_prompt(const std::optional<std::string>& expects, std::optional<std::uint32_t> report_budget);

// The message that asks a seat to shorten a report over the budget.
std::string shorten_request(std::uint32_t report_budget);

// What the fold model is asked to do with a report over the budget.
std::string fold_prompt(std::uint32_t report_budget, std::string_view report);

// Tokens of the report: its output tokens, or its bytes / 4 when the seat counted none.
std::uint64_t reply_size(const SeatOutcome& outcome);

// One outcome for a report and its shortened retry: the retry's text and basis, the counts summed.
SeatOutcome combine_outcomes(const SeatOutcome& first, const SeatOutcome& second);

// Relays the seat's events to the caller under `tool_use_id` until its `done`, which it answers.
// Errors: an `error` event's message, "This seat's session ended without finishing.", and
// "Cancelled." when `stop` fires first.
std::expected<SeatOutcome, std::string> collect_seat_result(EventChannel& seat_events, const std::string& tool_use_id,
                                                            const EventSender& caller, std::stop_token stop);

// The seat's one `done` into the calling session; false only when `stop` fired while waiting for room.
bool send_seat_done(const SeatOutcome& outcome, const std::string& tool_use_id, const EventSender& caller,
                    std::stop_token stop);

// A text message with no images; "agent session closed: {}" once the seat is gone.
std::expected<void, std::string> session_send_text(const InputSender& input, std::string text);

}  // namespace quarro::engine
