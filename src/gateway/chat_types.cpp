#include "gateway/chat_types.h"

#include <array>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "base/json.h"
#include "base/try.h"

namespace quarro::gateway {
namespace {

std::expected<Role, std::string> read_role(const nlohmann::json& value) {
  auto name = read_unit_variant(value, "enum Role");
  if (!name) return std::unexpected(name.error());
  if (*name == "system") return Role::System;
  if (*name == "user") return Role::User;
  if (*name == "assistant") return Role::Assistant;
  return std::unexpected(unknown_variant(*name, {"system", "user", "assistant"}));
}

std::string_view role_name(Role role) {
  switch (role) {
    case Role::System: return "system";
    case Role::User: return "user";
    case Role::Assistant: return "assistant";
  }
  return "user";
}

std::expected<Message, std::string> read_message(const nlohmann::json& value) {
  QUARRO_TRY_DECL(reader, RecordReader::of(value, "struct Message"));
  QUARRO_TRY_DECL(role_value, reader->required<nlohmann::json>("role"));
  QUARRO_TRY_DECL(role, read_role(*role_value));
  QUARRO_TRY_DECL(content_value, reader->required<nlohmann::json>("content"));
  QUARRO_TRY_DECL(content, read_message_content(*content_value));
  return Message{*role, std::move(*content)};
}

}  // namespace

std::string text_of(const std::vector<ContentBlock>& blocks) {
  std::string text;
  for (const auto& block : blocks) {
    if (const auto* t = std::get_if<TextBlock>(&block)) text += t->text;
  }
  return text;
}

std::expected<ContentBlock, std::string> read_content_block(const nlohmann::json& value) {
  QUARRO_TRY_DECL(reader, RecordReader::of(value, "internally tagged enum ContentBlock"));
  QUARRO_TRY_DECL(type, reader->required<std::string>("type"));
  if (*type == "text") {
    QUARRO_TRY_DECL(text, reader->required<std::string>("text"));
    return TextBlock{std::move(*text)};
  }
  if (*type == "tool_use") {
    QUARRO_TRY_DECL(id, reader->required<std::string>("id"));
    QUARRO_TRY_DECL(name, reader->required<std::string>("name"));
    QUARRO_TRY_DECL(input, reader->required<nlohmann::json>("input"));
    return ToolUseBlock{std::move(*id), std::move(*name), std::move(*input)};
  }
  if (*type == "tool_result") {
    QUARRO_TRY_DECL(id, reader->required<std::string>("tool_use_id"));
    QUARRO_TRY_DECL(content, reader->required<std::string>("content"));
    QUARRO_TRY_DECL(is_error, reader->optional<bool>("is_error"));
    return ToolResultBlock{std::move(*id), std::move(*content), is_error->value_or(false)};
  }
  if (*type == "thinking") {
    QUARRO_TRY_DECL(text, reader->required<std::string>("text"));
    QUARRO_TRY_DECL(signature, reader->optional<std::string>("signature"));
    return ThinkingBlock{std::move(*text), std::move(*signature)};
  }
  if (*type == "image") {
    QUARRO_TRY_DECL(media_type, reader->required<std::string>("media_type"));
    QUARRO_TRY_DECL(data, reader->required<std::string>("data"));
    return ImageBlock{std::move(*media_type), std::move(*data)};
  }
  return std::unexpected(unknown_variant(*type, {"text", "tool_use", "tool_result", "thinking", "image"}));
}

std::expected<std::vector<ContentBlock>, std::string> read_message_content(const nlohmann::json& value) {
  if (value.is_string()) return std::vector<ContentBlock>{TextBlock{value.get<std::string>()}};
  if (!value.is_array()) return std::unexpected(std::string("data did not match any variant of untagged enum Repr"));
  std::vector<ContentBlock> blocks;
  blocks.reserve(value.size());
  for (const auto& element : value) {
    QUARRO_TRY_DECL(block, read_content_block(element));
    blocks.push_back(std::move(*block));
  }
  return blocks;
}

std::expected<std::vector<Message>, std::string> read_messages(const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<Message> messages;
  messages.reserve(value.size());
  for (const auto& element : value) {
    QUARRO_TRY_DECL(message, read_message(element));
    messages.push_back(std::move(*message));
  }
  return messages;
}

std::expected<std::vector<ToolDef>, std::string> read_tool_defs(const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<ToolDef> tools;
  for (const auto& element : value) {
    QUARRO_TRY_DECL(reader, RecordReader::of(element, "struct ToolDef"));
    QUARRO_TRY_DECL(name, reader->required<std::string>("name"));
    QUARRO_TRY_DECL(description, reader->required<std::string>("description"));
    QUARRO_TRY_DECL(schema, reader->required<nlohmann::json>("input_schema"));
    tools.push_back(ToolDef{std::move(*name), std::move(*description), std::move(*schema)});
  }
  return tools;
}

std::expected<std::optional<ToolChoice>, std::string> read_tool_choice(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<ToolChoice>();
  auto name = read_unit_variant(value, "enum ToolChoice");
  if (!name) return std::unexpected(name.error());
  if (*name == "auto") return ToolChoice::Auto;
  if (*name == "any") return ToolChoice::Any;
  if (*name == "none") return ToolChoice::None;
  return std::unexpected(unknown_variant(*name, {"auto", "any", "none"}));
}

std::expected<ChatRequest, std::string> read_chat_request(const nlohmann::json& value) {
  QUARRO_TRY_DECL(reader, RecordReader::of(value, "struct ChatRequest"));
  ChatRequest request;
  QUARRO_TRY_DECL(model, reader->required<std::string>("model"));
  request.model = std::move(*model);
  QUARRO_TRY_DECL(messages_value, reader->required<nlohmann::json>("messages"));
  QUARRO_TRY_DECL(messages, read_messages(*messages_value));
  request.messages = std::move(*messages);
  QUARRO_TRY_DECL(system, reader->optional<std::string>("system"));
  request.system = std::move(*system);
  QUARRO_TRY_DECL(temperature, reader->optional<double>("temperature"));
  if (*temperature) request.temperature = static_cast<float>(**temperature);
  QUARRO_TRY_DECL(max_tokens, reader->optional<std::uint64_t>("max_tokens"));
  if (*max_tokens) {
    if (**max_tokens > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", **max_tokens));
    }
    request.max_tokens = static_cast<std::uint32_t>(**max_tokens);
  }
  QUARRO_TRY_DECL(stream, reader->defaulted<bool>("stream", false));
  request.stream = *stream;
  QUARRO_TRY_DECL(prefill, reader->optional<std::string>("prefill"));
  request.prefill = std::move(*prefill);
  QUARRO_TRY_DECL(tools_value, reader->defaulted<nlohmann::json>("tools", nlohmann::json::array()));
  QUARRO_TRY_DECL(tools, read_tool_defs(*tools_value));
  request.tools = std::move(*tools);
  QUARRO_TRY_DECL(choice_value, reader->optional<nlohmann::json>("tool_choice"));
  if (*choice_value) {
    QUARRO_TRY_DECL(choice, read_tool_choice(**choice_value));
    request.tool_choice = *choice;
  }
  QUARRO_TRY_DECL(parallel, reader->optional<bool>("parallel_tool_calls"));
  request.parallel_tool_calls = *parallel;
  QUARRO_TRY_DECL(cache_prompt, reader->defaulted<bool>("cache_prompt", false));
  request.cache_prompt = *cache_prompt;
  return request;
}

std::string stop_kind_name(StopKind kind) {
  switch (kind) {
    case StopKind::EndTurn: return "end_turn";
    case StopKind::ToolUse: return "tool_use";
    case StopKind::MaxTokens: return "max_tokens";
    case StopKind::StopSequence: return "stop_sequence";
    case StopKind::Refusal: return "refusal";
    case StopKind::Unknown: return "unknown";
  }
  return "unknown";
}

nlohmann::ordered_json content_blocks_to_json(const std::vector<ContentBlock>& blocks) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& block : blocks) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    if (const auto* t = std::get_if<TextBlock>(&block)) {
      o["type"] = "text";
      o["text"] = t->text;
    } else if (const auto* u = std::get_if<ToolUseBlock>(&block)) {
      o["type"] = "tool_use";
      o["id"] = u->id;
      o["name"] = u->name;
      o["input"] = nlohmann::ordered_json(u->input);
    } else if (const auto* r = std::get_if<ToolResultBlock>(&block)) {
      o["type"] = "tool_result";
      o["tool_use_id"] = r->tool_use_id;
      o["content"] = r->content;
      o["is_error"] = r->is_error;
    } else if (const auto* k = std::get_if<ThinkingBlock>(&block)) {
      o["type"] = "thinking";
      o["text"] = k->text;
      o["signature"] = nullable(k->signature);
    } else if (const auto* i = std::get_if<ImageBlock>(&block)) {
      o["type"] = "image";
      o["media_type"] = i->media_type;
      o["data"] = i->data;
    }
    out.push_back(std::move(o));
  }
  return out;
}

nlohmann::ordered_json message_to_json(const Message& message) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["role"] = role_name(message.role);
  if (message.content.size() == 1 && std::holds_alternative<TextBlock>(message.content.front())) {
    out["content"] = std::get<TextBlock>(message.content.front()).text;
  } else {
    out["content"] = content_blocks_to_json(message.content);
  }
  return out;
}

nlohmann::ordered_json chat_response_to_json(const ChatResponse& response) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["model"] = response.model;
  out["content"] = response.content;
  out["blocks"] = content_blocks_to_json(response.blocks);
  out["stop_reason"] = stop_kind_name(response.stop_reason);
  out["usage"] = store::usage_to_json(response.usage);
  out["provider"] = provider_kind_name(response.provider);
  if (response.timing) {
    nlohmann::ordered_json timing = nlohmann::ordered_json::object();
    timing["ttft_ms"] = response.timing->ttft_ms;
    timing["generation_ms"] = response.timing->generation_ms;
    out["timing"] = std::move(timing);
  }
  return out;
}

}  // namespace quarro::gateway
