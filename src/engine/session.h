// The contract between the session engine and its runners: runner kinds, what a session starts
// from, the handles a started session answers, and the message that travels into it.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "changes/change_sweeper.h"
#include "gateway/chat_types.h"
#include "guard/harness_event.h"
#include "guard/trust_level.h"
#include "guard/workspace_policy.h"

namespace quarro::engine {

using guard::HarnessEvent;

enum class RunnerKind { Native, ClaudeCode, OpenCode, Codex };
std::string_view runner_kind_text(RunnerKind kind);
// "native", "claude-code", "open-code" or "codex"; anything else is "unknown variant …".
std::expected<RunnerKind, std::string> parse_runner_kind(std::string_view text);

inline constexpr std::size_t kInputCapacity = 16;
inline constexpr std::size_t kEventCapacity = 256;

struct SessionLaunch {
  std::string workspace;  // "~" already expanded
  std::string model;
  guard::PermissionRules permission_rules;
  std::vector<gateway::Message> history;  // oldest first, one text block each
  std::optional<std::string> system_prompt;
  std::optional<std::string> resume_session_id;
  std::optional<std::string> plan_file;
  guard::TrustLevel trust = guard::TrustLevel::guarded;
  // The session its tools' changes are recorded for: its own, or a seat's caller's.
  changes::SessionMark session = 0;
};

struct SessionImage {
  std::string media_type;
  std::vector<std::byte> data;
  bool operator==(const SessionImage&) const = default;
};

struct SessionInput {
  std::string text;
  std::vector<SessionImage> images;
  bool operator==(const SessionInput&) const = default;
};

using InputChannel = Channel<SessionInput>;
using EventChannel = Channel<HarnessEvent>;

using InputSender = Sender<SessionInput>;
using EventSender = Sender<HarnessEvent>;

// What a started runner answers.
struct AgentSession {
  InputSender input;
  std::shared_ptr<EventChannel> events;
  std::shared_ptr<std::stop_source> stop;
};

// What the session map keeps per conversation.
struct SessionHandle {
  InputSender input;
  std::shared_ptr<std::stop_source> stop;
  // The change sweeper of a tracked folder, told when a turn begins.
  std::shared_ptr<changes::ChangeSweeperLink> sweeper = nullptr;
  // Quarro's own runner takes the person's changes in here right before each of its tools that can
  // change files unrecorded. Without it a message waits for the sweep before it goes to the runner.
  std::shared_ptr<changes::OpeningSweep> opening = nullptr;
};

// The channels and stop signal a runner makes for itself, with the fixed capacities; the runner
// keeps `inputs` and `events_out`, the engine takes `session`.
struct RunnerEnds {
  AgentSession session;
  std::shared_ptr<InputChannel> inputs;
  EventSender events_out;
};
RunnerEnds make_runner_ends();

// Waits for room and sends. "agent session closed: channel closed" once the runner is gone.
std::expected<void, std::string> session_send(const InputSender& input, SessionInput message);

}  // namespace quarro::engine
