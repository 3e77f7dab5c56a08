// Keeps a native session's transcript inside its model's context window and well formed: size
// estimates, the reply budget, compaction of old tool output, summaries of the early part, the
// tool-call/result check and its repair, and the stored fold model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/turn_account.h"
#include "gateway/chat_types.h"
#include "gateway/provider.h"
#include "store/history_db.h"

namespace quarro::engine {

// Characters (UTF-8 bytes) per token for one session, measured against the provider's own counts.
struct CharsPerToken {
  double ratio = 4.0;
  bool calibrated = false;
};

struct ContextWindow {
  enum class Source { Model, LocalCap, Unknown };
  std::uint32_t size = 0;  // tokens; 0 when Unknown
  Source source = Source::Unknown;
  bool operator==(const ContextWindow&) const = default;
};

// The window a model served on this computer is held to.
inline constexpr std::uint32_t kLocalWindowCap = 32768;

namespace compaction {
struct Fits {
  bool operator==(const Fits&) const = default;
};
struct UnknownWindow {
  bool operator==(const UnknownWindow&) const = default;
};
struct Compacted {
  std::uint32_t dropped = 0;       // tool results replaced by a stub
  std::uint32_t saved_tokens = 0;  // estimate before minus after, not below 0
  bool operator==(const Compacted&) const = default;
};
struct TooBig {
  std::uint32_t tokens = 0;  // the estimate after whatever was replaced
  std::uint32_t window = 0;
  bool local = false;  // the window is the cap for a model on this computer
  bool operator==(const TooBig&) const = default;
};
}  // namespace compaction

using CompactionOutcome =
    std::variant<compaction::Fits, compaction::UnknownWindow, compaction::Compacted, compaction::TooBig>;

// The start of every tool result that compaction has replaced; such a result is never replaced again.
inline constexpr std::string_view kStubPrefix = "[output removed to save room";

// Estimated characters of a block list: text, tool name plus compact input JSON, result content,
// thinking text; 19136 per image.
std::uint64_t estimate_content_size(const std::vector<gateway::ContentBlock>& blocks);

// Estimated characters of a whole transcript (what the loop keeps as the characters sent).
std::uint64_t estimate_messages_size(const std::vector<gateway::Message>& messages);

// ceil(characters / ratio), saturating at the 32-bit maximum.
std::uint32_t estimate_tokens(const std::vector<gateway::Message>& messages, double ratio);

// Tokens taken by the tool definitions and the system prompt of every request.
std::uint32_t tool_reserve(const std::vector<gateway::ToolDef>& tools, const std::optional<std::string>& system,
                           double ratio);

// The model's window as the provider lists it; local models are capped at 32768.
ContextWindow resolve_context_window(const gateway::Provider& provider, const std::string& model);

// The max_tokens of a request: the quirk limit as it is, 8192 for an unknown window, else the room
// under 3/4 of the window clamped to 4096..32768.
std::uint32_t reply_token_budget(std::optional<std::uint32_t> quirk_limit, ContextWindow window,
                                 std::uint32_t reserve, std::uint32_t used);

// Room left for a step: floor(3/4 window) - (reserve + max_tokens) - used, each step not below 0;
// nothing when the window is unknown.
std::optional<std::uint32_t> step_room(ContextWindow window, std::uint32_t reserve, std::uint32_t max_tokens,
                                       std::uint32_t used);

// Replaces the content of old tool results (all but the last four messages holding results) by a
// stub, oldest first, until the transcript fits under 3/4 of the window less the reserve.
CompactionOutcome compact_tool_results(std::vector<gateway::Message>& messages, ContextWindow window,
                                       std::uint32_t reserve, double ratio);

// The "_…_" text event that reports an outcome; nothing for Fits and UnknownWindow.
std::optional<std::string> compaction_note(const CompactionOutcome& outcome);

// Where a summary would cut: from n - 6 down to 1, the first index s whose message s - 1 holds no
// tool call and whose message s holds no tool result; nothing when none qualifies.
std::optional<std::size_t> summary_split(const std::vector<gateway::Message>& messages);

struct Summary {
  std::vector<gateway::Message> messages;  // the notes message, then messages s..n-1 unchanged
  std::size_t summarised = 0;              // s: how many early messages the notes replace
  gateway::Usage usage;                    // of the summary call, to be recorded for the session's model
};

// Has the session's model write notes on the messages before the split (non-streaming chat of the
// same provider). Errors are the gateway's text or "the model returned an empty summary"; a failure
// also writes "could not summarise: {}" to standard error.
// `stop` ends the call early, as a failure.
std::expected<Summary, std::string> summarise_early_messages(gateway::Provider& provider, const std::string& model,
                                                             const std::vector<gateway::Message>& messages,
                                                             std::stop_token stop = {});

// "_Shortened the conversation to keep going — … summarised the first {} messages into notes._"
std::string summary_note(std::size_t summarised);

// One step's room-making: compaction; when too big with 9 or more messages a summary (its usage
// recorded in the account) and compaction again. Answers the text events to send, in order.
std::vector<std::string> make_room(gateway::Provider& provider, const std::string& model,
                                   std::vector<gateway::Message>& transcript, ContextWindow window,
                                   std::uint32_t reserve, double ratio, UsageAccount& account,
                                   std::stop_token stop = {});

// Nothing when every tool call has its result in the next message (and no result there answers
// nothing), else the first problem as a sentence.
std::optional<std::string> validate_transcript(const std::vector<gateway::Message>& messages);

// Answers unanswered calls with an error result, drops results that answer no call, removes
// messages left empty; the notes of what changed (empty when nothing did).
std::vector<std::string> repair_transcript(std::vector<gateway::Message>& messages);

// The check before a request: nothing when the transcript is well formed; the "_Repaired …_" text
// event when a repair made it so; else the error event "Internal transcript error: {}".
std::expected<std::optional<std::string>, std::string> check_transcript(std::vector<gateway::Message>& transcript);

// After a streamed reply: characters sent / (input + cache-read tokens) becomes the ratio when
// both are above 0 and it lies within 1.5..12.
void calibrate_chars_per_token(CharsPerToken& ratio, std::uint64_t chars_sent, std::uint64_t input_tokens,
                               std::optional<std::uint64_t> cache_read_tokens);

// The model chosen to read sub-agents' reports back; nothing when none is stored or reading fails.
std::optional<std::string> load_fold_model(const store::ConnectionFactory& connections);

// Stores the trimmed model id ("" clears it). Errors: the open's text, "save fold model: {}".
std::expected<void, std::string> save_fold_model(const store::ConnectionFactory& connections, std::string_view model);

}  // namespace quarro::engine
