#include "gateway/anthropic_body.h"

#include "base/json.h"
#include "base/text.h"

namespace quarro::gateway {
namespace {

using nlohmann::json;

json block_json(const ContentBlock& block) {
  if (auto shared = shared_block_json<json>(block)) return std::move(*shared);
  json o = json::object();
  if (const auto* i = std::get_if<ImageBlock>(&block)) {
    o["type"] = "image";
    o["source"] = json{{"type", "base64"}, {"media_type", i->media_type}, {"data", i->data}};
  } else if (const auto* k = std::get_if<ThinkingBlock>(&block)) {
    o["type"] = "thinking";
    o["thinking"] = k->text;
    if (k->signature) o["signature"] = *k->signature;
  }
  return o;
}

json choice_json(ToolChoice choice) {
  switch (choice) {
    case ToolChoice::Auto: return json{{"type", "auto"}};
    case ToolChoice::Any: return json{{"type", "any"}};
    case ToolChoice::None: return json{{"type", "none"}};
  }
  return json{{"type", "auto"}};
}

}  // namespace

json cache_control_marker() { return json{{"type", "ephemeral"}}; }

json write_anthropic_body(const ChatRequest& request, bool stream, bool first_party_host) {
  std::vector<std::string> system_parts;
  if (request.system) system_parts.push_back(*request.system);
  json messages = json::array();
  for (const auto& message : request.messages) {
    if (message.role == Role::System) {
      system_parts.push_back(text_of(message.content));
      continue;
    }
    json content = json::array();
    for (const auto& block : message.content) content.push_back(block_json(block));
    messages.push_back(json{{"role", message.role == Role::User ? "user" : "assistant"}, {"content", std::move(content)}});
  }
  bool prefilled = false;
  if (request.prefill) {
    std::string_view text = *request.prefill;
    const std::string_view trimmed = trim_unicode(text);
    const std::string_view kept = text.substr(0, (trimmed.data() - text.data()) + trimmed.size());
    if (!trimmed.empty()) {
      messages.push_back(json{{"role", "assistant"},
                              {"content", json::array({json{{"type", "text"}, {"text", std::string(kept)}}})}});
      prefilled = true;
    }
  }

  json body = json::object();
  body["model"] = request.model;
  body["max_tokens"] = request.max_tokens.value_or(4096);
  body["stream"] = stream;
  if (!system_parts.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < system_parts.size(); ++i) {
      if (i) joined += "\n\n";
      joined += system_parts[i];
    }
    body["system"] = std::move(joined);
  }
  if (request.temperature) {
    body["temperature"] = finite_or_null(static_cast<double>(*request.temperature));
  }
  if (!request.tools.empty()) {
    json tools = json::array();
    for (const auto& tool : request.tools) {
      tools.push_back(json{{"name", tool.name}, {"description", tool.description}, {"input_schema", tool.input_schema}});
    }
    body["tools"] = std::move(tools);
    if (request.tool_choice) body["tool_choice"] = choice_json(*request.tool_choice);
    if (request.parallel_tool_calls == false) {
      if (body.contains("tool_choice") && body["tool_choice"].is_object()) {
        body["tool_choice"]["disable_parallel_tool_use"] = true;
      } else {
        body["tool_choice"] = json{{"type", "auto"}, {"disable_parallel_tool_use", true}};
      }
    }
  }
  const std::size_t n = messages.size();
  body["messages"] = std::move(messages);

  if (first_party_host && request.cache_prompt) {
    if (body.contains("tools") && !body["tools"].empty()) body["tools"].back()["cache_control"] = cache_control_marker();
    if (body.contains("system") && body["system"].is_string()) {
      body["system"] = json::array(
          {json{{"type", "text"}, {"text", body["system"].get<std::string>()}, {"cache_control", cache_control_marker()}}});
    }
    const std::size_t p = prefilled ? 1 : 0;
    if (n - p >= 2) {
      json& entry = body["messages"][n - 1 - p];
      if (entry.is_object() && entry.contains("content") && entry["content"].is_array() && !entry["content"].empty()) {
        entry["content"].back()["cache_control"] = cache_control_marker();
      }
    }
  }
  return body;
}

namespace {

// A text or tool-result block as block_json's value writes it, members in byte order of their names.
bool append_plain_block(LargeText& out, const ContentBlock& block) {
  if (const auto* t = std::get_if<TextBlock>(&block)) {
    out += "{\"text\":";
    append_json_string(out, t->text);
    out += ",\"type\":\"text\"}";
    return true;
  }
  if (const auto* r = std::get_if<ToolResultBlock>(&block)) {
    out += "{\"content\":";
    append_json_string(out, r->content);
    out += r->is_error ? ",\"is_error\":true,\"tool_use_id\":" : ",\"is_error\":false,\"tool_use_id\":";
    append_json_string(out, r->tool_use_id);
    out += ",\"type\":\"tool_result\"}";
    return true;
  }
  return false;
}

// The messages array as write_anthropic_body builds it. Text and tool-result blocks, nearly all of a
// long conversation, are written straight to text; the rarer blocks, and the one that carries the
// cache mark, go through the value so that they keep their one writer.
void append_anthropic_messages(LargeText& out, const ChatRequest& request, bool first_party_host) {
  std::size_t count = 0;
  for (const auto& message : request.messages)
    if (message.role != Role::System) ++count;
  // The mark goes on the last block of the last message before a prefill, when there are two or more.
  const bool marked = first_party_host && request.cache_prompt && count >= 2;
  out += '[';
  std::size_t index = 0;
  for (const auto& message : request.messages) {
    if (message.role == Role::System) continue;
    if (index++ > 0) out += ',';
    out += "{\"content\":[";
    for (std::size_t b = 0; b < message.content.size(); ++b) {
      if (b > 0) out += ',';
      const auto& block = message.content[b];
      const bool mark = marked && index == count && b + 1 == message.content.size();
      if (!mark && append_plain_block(out, block)) continue;
      json value = block_json(block);
      if (mark) value["cache_control"] = cache_control_marker();
      out += to_json_text(value);
    }
    out += message.role == Role::User ? "],\"role\":\"user\"}" : "],\"role\":\"assistant\"}";
  }
  if (request.prefill) {
    const std::string_view text = *request.prefill;
    const std::string_view trimmed = trim_unicode(text);
    if (!trimmed.empty()) {
      if (index > 0) out += ',';
      out += "{\"content\":[{\"text\":";
      append_json_string(out, text.substr(0, (trimmed.data() - text.data()) + trimmed.size()));
      out += ",\"type\":\"text\"}],\"role\":\"assistant\"}";
    }
  }
  out += ']';
}

}  // namespace

LargeText write_anthropic_body_text(const ChatRequest& request, bool stream, bool first_party_host) {
  // Everything but the messages goes through the value, which writes members in byte order of their
  // names; the messages take the place of an empty array under their name. Only "max_tokens" comes
  // before it, so the first `"messages":[]` is that member. The system messages stay in the outline,
  // where they join the system prompt; the prefill is the last message, so it is left out of it.
  ChatRequest rest = without_messages(request);
  rest.prefill.reset();
  for (const auto& message : request.messages)
    if (message.role == Role::System) rest.messages.push_back(message);
  return fill_json_array<LargeText>(
      to_json_text(write_anthropic_body(rest, stream, first_party_host)), "messages", written_messages_size(request),
      [&](LargeText& out) { append_anthropic_messages(out, request, first_party_host); });
}

std::vector<std::pair<std::string, std::string>> anthropic_headers(const std::string& api_key) {
  return {{"x-api-key", api_key}, {"anthropic-version", std::string(kAnthropicVersion)}, {"content-type", "application/json"}};
}

}  // namespace quarro::gateway
