/*
 * Turns a ChatRequest into a chat-completions request body, as a JSON value or directly as text,
 * and turns the argument text of a tool call back into a ToolUseBlock. write_openai_body sets the
 * layout: first the messages, then the options around them. write_openai_body_text calls it for
 * the options and splices in messages written by append_openai_messages, so the two message
 * writers must change together or the two forms of the body drift apart. The image and tool-call
 * encoders serve both.
 */
#include "gateway/openai_body.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "gateway/provider_json.h"

namespace quarro::gateway {
namespace {

using nlohmann::json;

// Trims only the end: the trimmed view is located inside the original, and its end is where the
// cut falls. For two spaces, "Hi" and a newline, the trimmed part starts at 2 and is 2 long, so
// the first 4 bytes are kept. Blank text returns early, so the subtraction does not depend on
// where an empty view points.
std::string_view trim_end_unicode(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return {};
  return text.substr(0, (trimmed.data() - text.data()) + trimmed.size());
}

}  // namespace

// The arguments go in as a string of JSON text, not as a nested object, because the
// chat-completions format wants them so. Without tool uses the array is empty, which the callers
// test in order to leave out "tool_calls".
json encode_openai_tool_calls(const std::vector<ContentBlock>& blocks) {
  json calls = json::array();
  for (const auto& block : blocks) {
    if (const auto* u = std::get_if<ToolUseBlock>(&block)) {
      calls.push_back(json{{"id", u->id},
                           {"type", "function"},
                           {"function", json{{"name", u->name}, {"arguments", to_json_text(u->input)}}}});
    }
  }
  return calls;
}

// The data is placed in the URL as it stands, so the block must already hold base64 text.
json encode_openai_image(const std::vector<ContentBlock>& blocks) {
  json parts = json::array();
  for (const auto& block : blocks) {
    if (const auto* i = std::get_if<ImageBlock>(&block)) {
      parts.push_back(json{{"type", "image_url"},
                           {"image_url", json{{"url", fmt::format("data:{};base64,{}", i->media_type, i->data)}}}});
    }
  }
  return parts;
}

json write_openai_body(const ChatRequest& request, bool stream) {
  json messages = json::array();
  if (request.system) messages.push_back(json{{"role", "system"}, {"content", *request.system}});
  for (const auto& message : request.messages) {
    const std::string text = text_of(message.content);
    switch (message.role) {
      case Role::System:
        messages.push_back(json{{"role", "system"}, {"content", text}});
        break;
      case Role::User: {
        // Tool results become messages of their own and go ahead of the user's images and text,
        // because the API expects the answers to tool calls right after the assistant message that
        // made them.
        for (const auto& block : message.content) {
          if (const auto* r = std::get_if<ToolResultBlock>(&block)) {
            messages.push_back(json{{"role", "tool"}, {"tool_call_id", r->tool_use_id}, {"content", r->content}});
          }
        }
        json images = encode_openai_image(message.content);
        if (!images.empty()) {
          if (!text.empty()) images.push_back(json{{"type", "text"}, {"text", text}});
          messages.push_back(json{{"role", "user"}, {"content", std::move(images)}});
        } else if (!text.empty()) {
          // Without images the content is a plain string instead of an array of parts. A message
          // that held only tool results adds no user message.
          messages.push_back(json{{"role", "user"}, {"content", text}});
        }
        break;
      }
      case Role::Assistant: {
        // A turn without text gets a null content, and is written even when it has no calls
        // either.
        json out{{"role", "assistant"}, {"content", text.empty() ? json(nullptr) : json(text)}};
        json calls = encode_openai_tool_calls(message.content);
        if (!calls.empty()) out["tool_calls"] = std::move(calls);
        messages.push_back(std::move(out));
        break;
      }
    }
  }
  json body = json::object();
  if (request.prefill) {
    // Leading whitespace of the prefill is kept and only its tail is cut. The message has to come
    // last, since the flags below ask for that message to be continued; a blank prefill adds
    // neither message nor flags.
    const std::string_view kept = trim_end_unicode(*request.prefill);
    if (!kept.empty()) {
      messages.push_back(json{{"role", "assistant"}, {"content", std::string(kept)}, {"prefix", true}});
      body["continue_final_message"] = true;
      body["add_generation_prompt"] = false;
    }
  }
  body["model"] = request.model;
  body["messages"] = std::move(messages);
  body["stream"] = stream;
  if (request.temperature) body["temperature"] = finite_or_null(static_cast<double>(*request.temperature));
  if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
  // Asks for token usage, which a streamed reply otherwise leaves out.
  if (stream) body["stream_options"] = json{{"include_usage", true}};
  if (!request.tools.empty()) {
    json tools = json::array();
    for (const auto& tool : request.tools) {
      tools.push_back(json{{"type", "function"},
                           {"function", json{{"name", tool.name},
                                             {"description", tool.description},
                                             {"parameters", tool.input_schema}}}});
    }
    body["tools"] = std::move(tools);
    // Both this option and parallel_tool_calls are dropped when the request has no tools, even if
    // it sets them.
    if (request.tool_choice) {
      switch (*request.tool_choice) {
        case ToolChoice::Auto: body["tool_choice"] = "auto"; break;
        case ToolChoice::Any: body["tool_choice"] = "required"; break;
        case ToolChoice::None: body["tool_choice"] = "none"; break;
      }
    }
    if (request.parallel_tool_calls) body["parallel_tool_calls"] = *request.parallel_tool_calls;
  }
  return body;
}

namespace {

// The one text of a message's blocks, without a copy when a single block holds it.
std::string_view message_text(const std::vector<ContentBlock>& blocks, std::string& joined) {
  // With exactly one text block the view points into that block, otherwise into `joined`. It
  // therefore lasts only as long as the blocks, or until `joined` is next written.
  const TextBlock* only = nullptr;
  std::size_t texts = 0;
  for (const auto& block : blocks)
    if (const auto* t = std::get_if<TextBlock>(&block)) only = t, ++texts;
  if (texts == 1) return only->text;
  joined = text_of(blocks);
  return joined;
}

// Members stand in byte order of their names, as nlohmann::json sorts them. The role is copied
// without escaping, so it must be a plain word.
void append_text_message(LargeText& out, std::string_view role, std::string_view text) {
  out += "{\"content\":";
  append_json_string(out, text);
  out += ",\"role\":\"";
  out += role;
  out += "\"}";
}

// The messages array as write_openai_body builds it. Messages of text and tool results, nearly all
// of a long conversation, are written straight to text; one with images or tool calls goes through
// the value so that its rarer members keep their one writer.
void append_openai_messages(LargeText& out, const ChatRequest& request) {
  out += '[';
  bool first = true;
  // Has to run once before each element and at no other time: it writes the comma for every
  // element but the first.
  const auto next = [&] {
    if (!first) out += ',';
    first = false;
  };
  if (request.system) next(), append_text_message(out, "system", *request.system);
  std::string joined;
  for (const auto& message : request.messages) {
    const std::string_view text = message_text(message.content, joined);
    // The flag only says that an encoder must be asked. A tool use in a user message sets it too,
    // but then encode_openai_image returns an empty array and the text is written the short way.
    const bool rare = std::ranges::any_of(message.content, [](const ContentBlock& b) {
      return std::holds_alternative<ImageBlock>(b) || std::holds_alternative<ToolUseBlock>(b);
    });
    switch (message.role) {
      case Role::System:
        next(), append_text_message(out, "system", text);
        break;
      case Role::User:
        for (const auto& block : message.content) {
          if (const auto* r = std::get_if<ToolResultBlock>(&block)) {
            next();
            out += "{\"content\":";
            append_json_string(out, r->content);
            out += ",\"role\":\"tool\",\"tool_call_id\":";
            append_json_string(out, r->tool_use_id);
            out += '}';
          }
        }
        if (rare) {
          json images = encode_openai_image(message.content);
          if (!images.empty()) {
            if (!text.empty()) images.push_back(json{{"type", "text"}, {"text", text}});
            next(), out += to_json_text(json{{"role", "user"}, {"content", std::move(images)}});
            // Leaves the switch, because the text is already the last part of this message and
            // would otherwise be written a second time.
            break;
          }
        }
        if (!text.empty()) next(), append_text_message(out, "user", text);
        break;
      case Role::Assistant: {
        json calls = rare ? encode_openai_tool_calls(message.content) : json::array();
        next();
        out += "{\"content\":";
        if (text.empty()) out += "null";
        else append_json_string(out, text);
        out += ",\"role\":\"assistant\"";
        if (!calls.empty()) out += ",\"tool_calls\":", out += to_json_text(calls);
        out += '}';
        break;
      }
    }
  }
  if (request.prefill) {
    const std::string_view kept = trim_end_unicode(*request.prefill);
    if (!kept.empty()) {
      next();
      out += "{\"content\":";
      append_json_string(out, kept);
      out += ",\"prefix\":true,\"role\":\"assistant\"}";
    }
  }
  out += ']';
}

}  // namespace

LargeText write_openai_body_text(const ChatRequest& request, bool stream) {
  // Everything but the messages goes through the value, which writes members in byte order of their
  // names; the messages take the place of an empty array under their name. Only "max_tokens" and
  // two flags can come before it, so the first `"messages":` is that member.
  // The system prompt is the first message, written with the others.
  ChatRequest rest = without_messages(request);
  rest.system.reset();
  json body = write_openai_body(rest, stream);
  // With a prefill, the call above has still put one message in the array. Emptying it leaves the
  // bare placeholder, and the callback writes that message again from the full request, while the
  // prefill's two flags stay in the body.
  body["messages"] = json::array();
  return fill_json_array<LargeText>(to_json_text(body), "messages", written_messages_size(request),
                                    [&](LargeText& out) { append_openai_messages(out, request); });
}

std::expected<ToolUseBlock, std::string> parse_tool_arguments(std::string id, std::string name,
                                                              std::string_view arguments) {
  const std::string_view trimmed = trim_unicode(arguments);
  json input = json::object();
  if (!trimmed.empty()) {
    // Only the too-deep error is passed on. After any other failure, as with the cut-off text
    // `{"a":`, the call keeps its id and name and carries the raw text.
    auto parsed = parse_provider_json(trimmed);
    if (parsed) input = std::move(*parsed);
    else if (parsed.error() == kProviderJsonTooDeep) return std::unexpected(std::string(kProviderJsonTooDeep));
    else input = json{{"__quarro_unparsed_arguments", std::string(trimmed)}};
  }
  return ToolUseBlock{std::move(id), std::move(name), std::move(input)};
}

std::vector<std::pair<std::string, std::string>> openai_headers(const std::string& api_key) {
  return {{"Authorization", fmt::format("Bearer {}", api_key)}, {"content-type", "application/json"}};
}

}  // namespace quarro::gateway
