/*
 * Turns chats from the command bridge's JSON into the provider-neutral types and back. The read
 * functions check members in a fixed order and return the first failure's text through QUARRO_TRY,
 * so a caller gets either a complete value or an error. Message content goes from
 * read_message_content to read_content_block; on the way out, message_to_json and
 * chat_response_to_json meet in content_blocks_to_json. Nothing here keeps state, so the functions
 * may be called in any order.
 */
#include "gateway/chat_types.h"

#include <array>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "base/json.h"
#include "base/try.h"

namespace quarro::gateway {
namespace {

// Names match exactly, case included: "User" is refused with an error that lists the three
// accepted names.
std::expected<Role, std::string> read_role(const nlohmann::json& value) {
  auto name = QUARRO_TRY(read_unit_variant(value, "enum Role"));
  if (name == "system") return Role::System;
  if (name == "user") return Role::User;
  if (name == "assistant") return Role::Assistant;
  return std::unexpected(unknown_variant(name, {"system", "user", "assistant"}));
}

std::string_view role_name(Role role) {
  switch (role) {
    case Role::System: return "system";
    case Role::User: return "user";
    case Role::Assistant: return "assistant";
  }
  // An enum object can hold a value outside its enumerators; such a role is written as "user".
  return "user";
}

}  // namespace

// Blocks of other kinds are skipped: "Hel", a tool use and "lo" give "Hello". A list without text
// blocks gives an empty string.
std::string text_of(const std::vector<ContentBlock>& blocks) {
  std::string text;
  for (const auto& block : blocks) {
    if (const auto* t = std::get_if<TextBlock>(&block)) text += t->text;
  }
  return text;
}

// The type is read first because it decides which other members are required; an unknown type
// fails even if the rest is well formed.
std::expected<ContentBlock, std::string> read_content_block(const nlohmann::json& value) {
  auto reader = QUARRO_TRY(RecordReader::of(value, "internally tagged enum ContentBlock"));
  auto type = QUARRO_TRY(reader.required<std::string>("type"));
  if (type == "text") {
    auto text = QUARRO_TRY(reader.required<std::string>("text"));
    return TextBlock{std::move(text)};
  }
  if (type == "tool_use") {
    auto id = QUARRO_TRY(reader.required<std::string>("id"));
    auto name = QUARRO_TRY(reader.required<std::string>("name"));
    auto input = QUARRO_TRY(reader.required<nlohmann::json>("input"));
    return ToolUseBlock{std::move(id), std::move(name), std::move(input)};
  }
  if (type == "tool_result") {
    auto id = QUARRO_TRY(reader.required<std::string>("tool_use_id"));
    auto content = QUARRO_TRY(reader.required<std::string>("content"));
    auto is_error = QUARRO_TRY(reader.optional<bool>("is_error"));
    // A result that doesn't mention is_error counts as a success.
    return ToolResultBlock{std::move(id), std::move(content), is_error.value_or(false)};
  }
  if (type == "thinking") {
    auto text = QUARRO_TRY(reader.required<std::string>("text"));
    auto signature = QUARRO_TRY(reader.optional<std::string>("signature"));
    return ThinkingBlock{std::move(text), std::move(signature)};
  }
  if (type == "image") {
    auto media_type = QUARRO_TRY(reader.required<std::string>("media_type"));
    auto data = QUARRO_TRY(reader.required<std::string>("data"));
    return ImageBlock{std::move(media_type), std::move(data)};
  }
  return std::unexpected(unknown_variant(type, {"text", "tool_use", "tool_result", "thinking", "image"}));
}

// Content comes in two forms. The string "hi" becomes a list of one text block, and an empty
// string still gives one block with empty text; the array [] gives an empty list. Anything else,
// null included, is an error.
std::expected<std::vector<ContentBlock>, std::string> read_message_content(const nlohmann::json& value) {
  if (value.is_string()) return std::vector<ContentBlock>{TextBlock{value.get<std::string>()}};
  if (!value.is_array()) return std::unexpected(std::string("data did not match any variant of untagged enum Repr"));
  std::vector<ContentBlock> blocks;
  blocks.reserve(value.size());
  for (const auto& element : value) {
    // One unreadable block fails the whole content, so a message never arrives with some of its
    // blocks silently dropped.
    auto block = QUARRO_TRY(read_content_block(element));
    blocks.push_back(std::move(block));
  }
  return blocks;
}

std::expected<Message, std::string> Message::read_json(const nlohmann::json& value) {
  auto reader = QUARRO_TRY(RecordReader::of(value, "struct Message"));
  auto role_value = QUARRO_TRY(reader.required<nlohmann::json>("role"));
  auto role = QUARRO_TRY(read_role(role_value));
  auto content_value = QUARRO_TRY(reader.required<nlohmann::json>("content"));
  auto content = QUARRO_TRY(read_message_content(content_value));
  return Message{role, std::move(content)};
}

std::expected<ToolDef, std::string> ToolDef::read_json(const nlohmann::json& value) {
  auto reader = QUARRO_TRY(RecordReader::of(value, "struct ToolDef"));
  auto name = QUARRO_TRY(reader.required<std::string>("name"));
  auto description = QUARRO_TRY(reader.required<std::string>("description"));
  auto schema = QUARRO_TRY(reader.required<nlohmann::json>("input_schema"));
  return ToolDef{std::move(name), std::move(description), std::move(schema)};
}

// The two layers mean different things: the outer one carries an error, while an empty inner
// optional is the valid answer for null, no choice made.
std::expected<std::optional<ToolChoice>, std::string> read_tool_choice(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<ToolChoice>();
  auto name = QUARRO_TRY(read_unit_variant(value, "enum ToolChoice"));
  if (name == "auto") return ToolChoice::Auto;
  if (name == "any") return ToolChoice::Any;
  if (name == "none") return ToolChoice::None;
  return std::unexpected(unknown_variant(name, {"auto", "any", "none"}));
}

// Only model and messages must be present. Optional settings stay unset when absent, so later code
// can tell "not given" from a given value, while stream, tools and cache_prompt fall back to false
// or an empty list.
std::expected<ChatRequest, std::string> read_chat_request(const nlohmann::json& value) {
  auto reader = QUARRO_TRY(RecordReader::of(value, "struct ChatRequest"));
  ChatRequest request;
  auto model = QUARRO_TRY(reader.required<std::string>("model"));
  request.model = std::move(model);
  request.messages = QUARRO_TRY(reader.required<std::vector<Message>>("messages"));
  auto system = QUARRO_TRY(reader.optional<std::string>("system"));
  request.system = std::move(system);
  auto temperature = QUARRO_TRY(reader.optional<double>("temperature"));
  // The value is narrowed from double to float, so 0.7 is kept as about 0.69999999.
  if (temperature) request.temperature = static_cast<float>(*temperature);
  auto max_tokens = QUARRO_TRY(reader.optional<std::uint64_t>("max_tokens"));
  if (max_tokens) {
    // The count is read at 64 bits so that the limit can be checked before narrowing: 4294967295
    // passes, while 4294967296 is refused here instead of wrapping to 0 in the cast.
    if (*max_tokens > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", *max_tokens));
    }
    request.max_tokens = static_cast<std::uint32_t>(*max_tokens);
  }
  auto stream = QUARRO_TRY(reader.defaulted<bool>("stream", false));
  request.stream = stream;
  auto prefill = QUARRO_TRY(reader.optional<std::string>("prefill"));
  request.prefill = std::move(prefill);
  request.tools = QUARRO_TRY(reader.defaulted<std::vector<ToolDef>>("tools", {}));
  auto choice_value = QUARRO_TRY(reader.optional<nlohmann::json>("tool_choice"));
  if (choice_value) {
    auto choice = QUARRO_TRY(read_tool_choice(*choice_value));
    request.tool_choice = choice;
  }
  auto parallel = QUARRO_TRY(reader.optional<bool>("parallel_tool_calls"));
  request.parallel_tool_calls = parallel;
  auto cache_prompt = QUARRO_TRY(reader.defaulted<bool>("cache_prompt", false));
  request.cache_prompt = cache_prompt;
  return request;
}

std::expected<ChatRequest, std::string> ChatRequest::read_json(const nlohmann::json& value) {
  return read_chat_request(value);
}

// Copies member by member so that a long message history isn't duplicated just to be thrown away.
// A setting added to ChatRequest must be added here too, or it is silently left at its default in
// the copy.
ChatRequest without_messages(const ChatRequest& request) {
  ChatRequest rest;
  rest.model = request.model;
  rest.system = request.system;
  rest.temperature = request.temperature;
  rest.max_tokens = request.max_tokens;
  rest.stream = request.stream;
  rest.prefill = request.prefill;
  rest.tools = request.tools;
  rest.tool_choice = request.tool_choice;
  rest.parallel_tool_calls = request.parallel_tool_calls;
  rest.cache_prompt = request.cache_prompt;
  return rest;
}

// An estimate for reserving space, not a limit. The fixed amounts allow for the JSON around the
// texts: a 100-byte system prompt and one message with one 20-byte text block give 100 + 40 + 40 +
// 20 = 200. Tool-use, thinking and image blocks add just their flat 40, and escaping isn't
// counted, so the written text may be longer.
std::size_t written_messages_size(const ChatRequest& request) {
  std::size_t size = request.system ? request.system->size() : 0;
  if (request.prefill) size += request.prefill->size() + 60;
  for (const auto& message : request.messages) {
    size += 40;
    for (const auto& block : message.content) {
      size += 40;
      if (const auto* t = std::get_if<TextBlock>(&block)) size += t->text.size();
      else if (const auto* r = std::get_if<ToolResultBlock>(&block)) size += r->content.size() + r->tool_use_id.size();
    }
  }
  return size;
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

// The order of assignment matters for ordered_json, which writes members as they were inserted,
// "type" first; nlohmann::json sorts them by name regardless.
template <class Json>
std::optional<Json> shared_block_json(const ContentBlock& block) {
  Json o = Json::object();
  if (const auto* t = std::get_if<TextBlock>(&block)) {
    o["type"] = "text";
    o["text"] = t->text;
  } else if (const auto* u = std::get_if<ToolUseBlock>(&block)) {
    o["type"] = "tool_use";
    o["id"] = u->id;
    o["name"] = u->name;
    // The stored input is a plain nlohmann::json, so an ordered result needs this explicit
    // conversion; its names keep the sorted order they already have.
    o["input"] = Json(u->input);
  } else if (const auto* r = std::get_if<ToolResultBlock>(&block)) {
    o["type"] = "tool_result";
    o["tool_use_id"] = r->tool_use_id;
    o["content"] = r->content;
    o["is_error"] = r->is_error;
  } else {
    return std::nullopt;
  }
  return o;
}
// The template's body is visible only in this file, so these two instantiations supply the code
// that other files link to. A further Json type would need its own line here.
template std::optional<nlohmann::json> shared_block_json(const ContentBlock&);
template std::optional<nlohmann::ordered_json> shared_block_json(const ContentBlock&);

nlohmann::ordered_json content_blocks_to_json(const std::vector<ContentBlock>& blocks) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& block : blocks) {
    // The shared forms are tried first, so only thinking and image blocks reach the code below.
    if (auto shared = shared_block_json<nlohmann::ordered_json>(block)) {
      out.push_back(std::move(*shared));
      continue;
    }
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    if (const auto* k = std::get_if<ThinkingBlock>(&block)) {
      o["type"] = "thinking";
      o["text"] = k->text;
      // The member is written even when the block has no signature, so its name is always there
      // for a reader.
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
  // The size is tested first because front() on an empty vector is undefined. A lone text block is
  // written as a bare string, the short form read_message_content accepts; two text blocks, or
  // none, are written as an array.
  if (message.content.size() == 1 && std::holds_alternative<TextBlock>(message.content.front())) {
    out["content"] = std::get<TextBlock>(message.content.front()).text;
  } else {
    out["content"] = content_blocks_to_json(message.content);
  }
  return out;
}

nlohmann::ordered_json chat_response_to_json(const ChatResponse& response) {
  // Room for all seven members, counting timing, which is left out entirely rather than written as
  // null when it wasn't measured.
  nlohmann::ordered_json out = object_with_room(7);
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
