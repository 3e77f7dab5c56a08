// The conversation's earlier turns as a runner reads them: recaps of stored messages, trimmed to fit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gateway/chat_types.h"
#include "store/conversations.h"

namespace quarro::engine {

// One stored message as a history message, or nothing when its content is blank. An assistant
// message gains "[what I did in this turn]" lines for its tool calls and results; result text is
// carried wrapped as untrusted content.
std::optional<gateway::Message> turn_recap(const store::StoredMessage& message);

struct TrimmedHistory {
  std::vector<gateway::Message> kept;  // oldest first
  std::uint64_t dropped = 0;
};

// Keeps the newest messages whose estimates (ceil(bytes / 4)) fit in half the context window; the
// newest always stays. A window of 0 keeps everything.
TrimmedHistory trim_history(std::vector<gateway::Message> history, std::uint32_t context_window);

// The plan file an "ExitPlanMode" call recorded, looking from the last item back.
std::optional<std::string> find_plan_file(const std::vector<store::TurnItem>& items);

// The text of a message's text blocks, joined.
std::string message_text(const gateway::Message& message);

}  // namespace quarro::engine
