// The tool calls of one native reply: asked about up front when several need the person, then run
// one by one through the limits, the cache, the guard and the tool, each answered as the model reads it.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/native_turn.h"
#include "gateway/chat_types.h"

namespace quarro::engine {

// One ToolResult block per call, in call order; sends the calls' events and counts them on the turn.
std::vector<gateway::ContentBlock> run_reply_tool_calls(const std::vector<gateway::ToolUseBlock>& calls,
                                                        NativeSession& session, TurnState& turn);

// What a caught exception says, for the person or the model: "out of memory" for a failed allocation.
std::string failure_text(const std::exception_ptr& failure);

// Tool output as the model reads it: over 8192 bytes its first and last 4096 around an omission
// note, then wrapped as untrusted content.
std::string tool_result_text(std::string_view tool, std::string_view content);

// The key of a read-only call's result in the turn's cache; none for other tools.
std::optional<std::string> read_cache_key(std::string_view tool, const nlohmann::json& input);

// What an asked Agent call says about the room each report gets; none for other tools or when the
// room or the share is unknown.
std::optional<std::string> seat_budget_note(std::string_view tool, std::uint64_t seats,
                                            std::optional<std::uint32_t> room, std::optional<std::uint32_t> share,
                                            bool fold_on);

}  // namespace quarro::engine
