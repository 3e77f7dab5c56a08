/*
 * Turns runner kinds into text and back, makes the two bounded channels and the stop source that
 * join engine and runner, and sends messages into a session.
 */
#include "engine/session.h"

#include "base/json.h"

namespace quarro::engine {

std::string_view runner_kind_text(RunnerKind kind) {
  switch (kind) {
    case RunnerKind::Native: return "native";
    case RunnerKind::ClaudeCode: return "claude-code";
    case RunnerKind::OpenCode: return "open-code";
    case RunnerKind::Codex: return "codex";
  }
  return "native";
}

std::expected<RunnerKind, std::string> parse_runner_kind(std::string_view text) {
  // Compares against runner_kind_text, so both directions share one spelling; a new kind must also
  // join this list and the error's.
  for (auto kind : {RunnerKind::Native, RunnerKind::ClaudeCode, RunnerKind::OpenCode, RunnerKind::Codex})
    if (runner_kind_text(kind) == text) return kind;
  return std::unexpected(unknown_variant(text, {"native", "claude-code", "open-code", "codex"}));
}

RunnerEnds make_runner_ends() {
  auto inputs = std::make_shared<InputChannel>(kInputCapacity);
  auto events = std::make_shared<EventChannel>(kEventCapacity);
  // Engine and runner hold the same two channels from opposite ends: `inputs` carries messages in,
  // `events` carries events out.
  return RunnerEnds{AgentSession{InputSender(inputs), events, std::make_shared<std::stop_source>()}, inputs,
                    EventSender(events)};
}

std::expected<void, std::string> session_send(const InputSender& input, SessionInput message) {
  if (!input.send(std::move(message))) return std::unexpected(std::string("agent session closed: channel closed"));
  return {};
}

}  // namespace quarro::engine
