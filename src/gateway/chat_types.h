// The provider-neutral vocabulary of a chat: requests, messages, content blocks, replies and stream events.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/boxed.h"
#include "gateway/gateway_error.h"
#include "gateway/provider_kind.h"
#include "store/turn_model.h"

namespace quarro::gateway {

using store::Usage;

enum class Role { System, User, Assistant };

struct TextBlock {
  std::string text;
  bool operator==(const TextBlock&) const = default;
};
struct ToolUseBlock {
  std::string id;
  std::string name;
  nlohmann::json input;  // std::map-backed, so every object in it is written in byte order of its names
  bool operator==(const ToolUseBlock&) const = default;
};
struct ToolResultBlock {
  std::string tool_use_id;
  std::string content;
  bool is_error = false;
  bool operator==(const ToolResultBlock&) const = default;
};
struct ThinkingBlock {
  std::string text;
  std::optional<std::string> signature;
  bool operator==(const ThinkingBlock&) const = default;
};
struct ImageBlock {
  std::string media_type;
  std::string data;  // Base64
  bool operator==(const ImageBlock&) const = default;
};

using ContentBlock = std::variant<TextBlock, ToolUseBlock, ToolResultBlock, ThinkingBlock, ImageBlock>;

struct Message {
  Role role = Role::User;
  std::vector<ContentBlock> content;
  bool operator==(const Message&) const = default;

  static std::expected<Message, std::string> read_json(const nlohmann::json& value);
};

struct ToolDef {
  std::string name;
  std::string description;
  nlohmann::json input_schema;

  static std::expected<ToolDef, std::string> read_json(const nlohmann::json& value);
};

enum class ToolChoice { Auto, Any, None };

struct ChatRequest {
  std::string model;
  std::vector<Message> messages;
  std::optional<std::string> system;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  bool stream = false;
  std::optional<std::string> prefill;
  std::vector<ToolDef> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<bool> parallel_tool_calls;
  bool cache_prompt = false;

  // The command bridge's form; read_chat_request.
  static std::expected<ChatRequest, std::string> read_json(const nlohmann::json& value);
};

enum class StopKind { EndTurn, ToolUse, MaxTokens, StopSequence, Refusal, Unknown };

struct Timing {
  std::uint64_t ttft_ms = 0;
  std::uint64_t generation_ms = 0;
  bool operator==(const Timing&) const = default;
};

struct ChatResponse {
  std::string model;
  std::string content;  // text_of(blocks), kept apart so that a reader of the text alone need not join it
  std::vector<ContentBlock> blocks;
  StopKind stop_reason = StopKind::EndTurn;
  Usage usage;
  ProviderKind provider;
  std::optional<Timing> timing;
  bool operator==(const ChatResponse&) const = default;
};

namespace stream_event {
struct TextDelta {
  std::string text;
  bool operator==(const TextDelta&) const = default;
};
struct ThinkingDelta {
  std::string text;
  bool operator==(const ThinkingDelta&) const = default;
};
struct ToolUseStart {
  std::uint32_t index = 0;
  std::string id;
  std::string name;
  bool operator==(const ToolUseStart&) const = default;
};
struct ToolInputDelta {
  std::uint32_t index = 0;
  std::string partial_json;
  bool operator==(const ToolInputDelta&) const = default;
};
struct ToolUseEnd {
  std::uint32_t index = 0;
  bool operator==(const ToolUseEnd&) const = default;
};
struct Done {
  // Boxed: it comes once a stream, its deltas thousands of times (see StreamEvent).
  Boxed<ChatResponse> response;
  bool operator==(const Done&) const = default;
};
struct Error {
  std::string message;
  // Set when the body broke off in transport, as a failure of the request itself would be reported.
  std::optional<GatewayError> broken = std::nullopt;
  bool operator==(const Error&) const = default;
};
}  // namespace stream_event

// Done and Error are final: nothing follows either, and never both.
using StreamEvent = std::variant<stream_event::TextDelta, stream_event::ThinkingDelta, stream_event::ToolUseStart,
                                 stream_event::ToolInputDelta, stream_event::ToolUseEnd, stream_event::Done,
                                 stream_event::Error>;
// A reply streams as thousands of small deltas, each moved through two channels at the variant's
// full size: the final reply, large and once a stream, stays boxed.
static_assert(sizeof(StreamEvent) <= 128);

// The texts of the text blocks joined with nothing between them.
std::string text_of(const std::vector<ContentBlock>& blocks);

// Readers of the command bridge's JSON forms; errors are the JSON reader's texts.
std::expected<ChatRequest, std::string> read_chat_request(const nlohmann::json& value);
std::expected<std::vector<ContentBlock>, std::string> read_message_content(const nlohmann::json& value);
std::expected<ContentBlock, std::string> read_content_block(const nlohmann::json& value);
std::expected<std::optional<ToolChoice>, std::string> read_tool_choice(const nlohmann::json& value);

// The request with every setting but no messages: the outline a wire body's writer fills with them.
ChatRequest without_messages(const ChatRequest& request);
// About how many bytes the request's messages, system prompt and prefill take once written, to size
// the text a body is written into.
std::size_t written_messages_size(const ChatRequest& request);

std::string stop_kind_name(StopKind kind);
// A text, tool-use or tool-result block, which the Anthropic wire and the command bridge write with the
// same members; nullopt for a thinking or an image block, whose two forms differ. Json is
// nlohmann::json or nlohmann::ordered_json.
template <class Json>
std::optional<Json> shared_block_json(const ContentBlock& block);
nlohmann::ordered_json content_blocks_to_json(const std::vector<ContentBlock>& blocks);
nlohmann::ordered_json message_to_json(const Message& message);
nlohmann::ordered_json chat_response_to_json(const ChatResponse& response);

}  // namespace quarro::gateway
