// The system's own agent loop: one turn per user message, step by step through the model and the
// tools, ending with exactly one `done`.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/context.h"
#include "engine/native_config.h"
#include "engine/session.h"
#include "engine/turn_account.h"
#include "gateway/provider.h"
#include "tools/tool.h"

namespace quarro::engine {

// What a native session keeps from start to end; every turn works on it in turn.
struct NativeSession {
  SessionLaunch launch{};  // its system prompt already composed
  NativeRunConfig config{};
  std::shared_ptr<tools::ToolRegistry> tools{};
  std::shared_ptr<const guard::WorkspacePolicy> policy{};
  std::shared_ptr<tools::ReadRecord> read_record = std::make_shared<tools::ReadRecord>();
  EventSender events;
  std::stop_token stop{};
  std::vector<gateway::Message> transcript{};
  CharsPerToken chars_per_token{};
  // Set by the first reply that holds a real tool-use block: from then on the model's text is never
  // read for calls, so a call it quotes is not run.
  bool used_tool_interface = false;
};

// What one turn counts and keeps; dropped when its `done` has gone out.
struct TurnState {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::uint32_t steps = 0;
  std::uint32_t tool_calls = 0;
  std::uint32_t unreadable = 0;  // unknown tools and rejected inputs since a tool last ran
  bool call_limit_hit = false;
  bool timed_reply_seen = false;
  std::string answer;
  std::optional<StopReason> stop;
  UsageAccount account;
  // Results of read-only calls by tool name, 0x01 and compact input.
  std::map<std::string, std::string> read_cache;
  // Of the step running now.
  gateway::ProviderHandle provider;
  std::optional<std::uint32_t> room;  // tokens left in the window; unknown when the window is
  bool done_sent = false;
};

// The user message of one input: its images, then its text when not empty (an empty text alone
// when there are no images).
gateway::Message user_message(const SessionInput& input);

// Runs the turn for one input to its `done`.
void run_native_turn(NativeSession& session, const SessionInput& input);

// The closing answer when one is due, the stop text and the `done` event.
void close_turn(NativeSession& session, TurnState& turn);

// Sends an event; one nobody reads any more is dropped.
void send_event(const NativeSession& session, HarnessEvent event);

}  // namespace quarro::engine
