// Each dialect's stream reader: its event lines read into stream events, its usage and its stop.
#include "gateway/stream_readers.h"

#include "base/try.h"
#include "gateway/chat_call.h"
#include "gateway/delta_lines.h"
#include "gateway/openai_body.h"
#include "gateway/provider_json.h"

namespace quarro::gateway {
namespace {

using nlohmann::json;

// A missing index counts as 0, so the start, delta and stop events of a block that carries none
// still meet at the same entry of `open_calls_`.
std::uint32_t index_of(const json& value) {
  const auto index = count_member(value, "index");
  return index ? static_cast<std::uint32_t>(*index) : 0;
}

}  // namespace

// An absent reason reads as a normal end of turn, while one that is present but not listed here
// gives Unknown, so the two cases stay distinguishable.
StopKind anthropic_stop_reason(const std::string* reason) {
  if (!reason || *reason == "end_turn") return StopKind::EndTurn;
  if (*reason == "tool_use") return StopKind::ToolUse;
  if (*reason == "max_tokens") return StopKind::MaxTokens;
  if (*reason == "stop_sequence") return StopKind::StopSequence;
  if (*reason == "refusal") return StopKind::Refusal;
  return StopKind::Unknown;
}

StopKind openai_stop_reason(const std::string* finish_reason) {
  if (!finish_reason || *finish_reason == "stop") return StopKind::EndTurn;
  if (*finish_reason == "tool_calls" || *finish_reason == "function_call") return StopKind::ToolUse;
  if (*finish_reason == "length") return StopKind::MaxTokens;
  if (*finish_reason == "content_filter") return StopKind::Refusal;
  return StopKind::Unknown;
}

// Two layouts are read: the nested `cached_tokens` wins, and the flat hit count is used only when
// the nested one gives nothing. Absent means the usage reported no cache figure, which differs
// from a reported 0.
std::optional<std::uint64_t> openai_cached_tokens(const json& usage) {
  if (const json* details = object_member(usage, "prompt_tokens_details")) {
    if (auto cached = token_count_member(*details, "cached_tokens")) return cached;
  }
  return token_count_member(usage, "prompt_cache_hit_tokens");
}

// Gives the input tokens that did not come from the cache, since cached ones are counted
// separately. A reported miss count is taken as it is; otherwise the cached count is subtracted
// from the prompt: 1000 prompt tokens with 300 cached give 700. With 1200 cached the result is 0,
// because the unsigned subtraction would wrap around.
std::uint64_t openai_input_tokens(const json& usage, std::optional<std::uint64_t> cached) {
  if (auto miss = token_count_member(usage, "prompt_cache_miss_tokens")) return *miss;
  const std::uint64_t prompt = token_count_member(usage, "prompt_tokens").value_or(0);
  if (!cached) return prompt;
  return *cached > prompt ? 0 : prompt - *cached;
}

// ---- Anthropic ----

void read_anthropic_usage(Usage& into, const json& usage, bool start) {
  // The opening event sets these three counts outright, so a cache count it lacks becomes absent.
  // Later events replace only the counts they carry and never add: input 500 at the start, then
  // output 40, then output 90, ends as input 500 and output 90.
  if (start) {
    into.input_tokens = token_count_member(usage, "input_tokens").value_or(0);
    into.cache_read_tokens = token_count_member(usage, "cache_read_input_tokens");
    into.cache_write_tokens = token_count_member(usage, "cache_creation_input_tokens");
  } else {
    if (auto v = token_count_member(usage, "output_tokens")) into.output_tokens = *v;
    if (auto v = token_count_member(usage, "input_tokens")) into.input_tokens = *v;
    if (auto v = token_count_member(usage, "cache_read_input_tokens")) into.cache_read_tokens = v;
    if (auto v = token_count_member(usage, "cache_creation_input_tokens")) into.cache_write_tokens = v;
  }
  // The lifetime split of cache writes, as a whole (non-streamed) reply reads it, so one-hour writes are
  // not priced at the five-minute rate.
  if (const json* creation = object_member(usage, "cache_creation")) {
    if (auto v = token_count_member(*creation, "ephemeral_5m_input_tokens")) into.cache_write_5m_tokens = v;
    if (auto v = token_count_member(*creation, "ephemeral_1h_input_tokens")) into.cache_write_1h_tokens = v;
  }
}

void AnthropicStreamReader::read_usage(const json& usage, bool start) { read_anthropic_usage(usage_, usage, start); }

// Closes the text gathered so far into one block. It must run before a tool block is pushed and
// again at the end of the reply, or text would land after the call it preceded or be lost. The
// explicit clear is needed because a moved-from string has no guaranteed content.
void AnthropicStreamReader::flush_text() {
  if (pending_text_.empty()) return;
  blocks_.push_back(TextBlock{std::move(pending_text_)});
  pending_text_.clear();
}

void AnthropicStreamReader::on_payload(std::string_view payload) {
  // Nearly every line of a reply is a delta; those are read without building their JSON, most of
  // them as the line before but for their text.
  if (read_same_line(payload, pending_text_)) return;
  // A line that is not a plain delta also makes `delta_lines_` forget the line it remembered, so
  // the next delta is read here in full before the shortcut above can match again.
  if (auto line = delta_lines_.anthropic(payload)) {
    ++events_seen_;
    mark_delta();
    if (line->thinking) {
      send(stream_event::ThinkingDelta{std::move(line->text)});
    } else {
      // The text is appended before the next statement moves it into the event; the other order
      // could append an empty string.
      pending_text_ += line->text;
      send(stream_event::TextDelta{std::move(line->text)});
    }
    return;
  }
  const auto parsed = read_payload(payload);
  if (!parsed) return;
  const json& value = *parsed;
  ++events_seen_;
  const std::string* type = string_member(value, "type");
  if (!type) return;
  if (*type == "message_start") {
    if (const json* message = object_member(value, "message")) {
      if (const json* usage = object_member(*message, "usage")) read_usage(*usage, true);
      if (const std::string* model = string_member(*message, "model")) model_ = *model;
    }
  } else if (*type == "content_block_start") {
    const json* block = object_member(value, "content_block");
    const std::string* block_type = block ? string_member(*block, "type") : nullptr;
    // Only tool blocks need an entry when they open. Text is gathered from its deltas alone,
    // whichever block they belong to.
    if (!block_type || *block_type != "tool_use") return;
    const std::uint32_t index = index_of(value);
    const std::string* id = string_member(*block, "id");
    const std::string* name = string_member(*block, "name");
    OpenCall call{id ? *id : std::string(), name ? *name : std::string(), {}, std::nullopt};
    // A null or `{}` input is treated as a placeholder for arguments that follow as deltas, so
    // `start_input` stays unset. Anything else is kept for when the block stops.
    if (const json* input = member(*block, "input"); input && !input->is_null() && !(input->is_object() && input->empty())) {
      // Arguments that come whole count against the reply's cap as their text, as streamed ones do.
      if (!count_arguments(input->dump().size())) return;
      call.start_input = *input;
    }
    if (!send(stream_event::ToolUseStart{index, call.id, call.name})) return;
    open_calls_[index] = std::move(call);
  } else if (*type == "content_block_delta") {
    // Marked before the delta's type is looked at, so a kind not handled below counts as a delta
    // too.
    mark_delta();
    const json* delta = object_member(value, "delta");
    const std::string* delta_type = delta ? string_member(*delta, "type") : nullptr;
    if (!delta_type) return;
    if (*delta_type == "text_delta") {
      if (const std::string* text = string_member(*delta, "text")) {
        pending_text_ += *text;
        send(stream_event::TextDelta{*text});
      }
    } else if (*delta_type == "thinking_delta") {
      // Thinking is only passed on as an event; unlike text, it is not gathered for the blocks
      // that `reply` assembles.
      if (const std::string* text = string_member(*delta, "thinking")) send(stream_event::ThinkingDelta{*text});
    } else if (*delta_type == "input_json_delta") {
      if (const std::string* partial = string_member(*delta, "partial_json")) {
        const std::uint32_t index = index_of(value);
        auto it = open_calls_.find(index);
        // The fragment is added to the call first, so one that `add_arguments` refuses is not sent
        // on.
        if (it != open_calls_.end() && !add_arguments(it->second.input, *partial)) return;
        send(stream_event::ToolInputDelta{index, *partial});
      }
    }
  } else if (*type == "content_block_stop") {
    const std::uint32_t index = index_of(value);
    auto it = open_calls_.find(index);
    // The stop of a text block ends here and leaves `pending_text_` alone. Text blocks "A" and "B"
    // followed by a tool call therefore become one block "AB" and then the call.
    if (it == open_calls_.end()) return;
    OpenCall call = std::move(it->second);
    open_calls_.erase(it);
    flush_text();
    // Arguments that were streamed win over those given at the start, which are used only when the
    // fragments add up to nothing but blanks.
    if (call.start_input && is_blank(call.input)) {
      blocks_.push_back(ToolUseBlock{std::move(call.id), std::move(call.name), std::move(*call.start_input)});
    } else {
      auto block = parse_tool_arguments(std::move(call.id), std::move(call.name), call.input);
      if (!block) {
        send_error(std::move(block.error()));
        return;
      }
      blocks_.push_back(std::move(*block));
    }
    send(stream_event::ToolUseEnd{index});
  } else if (*type == "message_delta") {
    // The reason is replaced only by a string; a null or missing one keeps whatever `stop_`
    // already held.
    if (const json* delta = object_member(value, "delta")) {
      if (const std::string* reason = string_member(*delta, "stop_reason")) stop_ = anthropic_stop_reason(reason);
    }
    if (const json* usage = object_member(value, "usage")) read_usage(*usage, false);
  } else if (*type == "error") {
    const json* error = object_member(value, "error");
    const std::string* message = error ? string_member(*error, "message") : nullptr;
    send_error(message ? *message : "unknown stream error");
  }
}

// No value means the body does not have the shape of a whole reply, which is different from a
// reply that was recognised but could not be read.
std::optional<std::expected<ChatResponse, std::string>> AnthropicStreamReader::whole_reply(const json& body) {
  const json* content = member(body, "content");
  if (!content || !content->is_array()) return std::nullopt;
  return read_anthropic_reply(body, model_);
}

// Text after the last tool call is still pending, so it is flushed first. The blocks are moved
// out, so this is to be called once, after the last payload.
std::expected<ChatResponse, std::string> AnthropicStreamReader::reply() {
  flush_text();
  return assemble(std::move(blocks_), stop_, usage_, ProviderKind::anthropic());
}

// ---- OpenAI-style ----

std::uint32_t OpenAiStreamReader::call_index(const json& element) {
  // An explicit index is used directly and does not change `last_unindexed_`.
  if (auto index = count_member(element, "index")) return static_cast<std::uint32_t>(*index);
  // Fragments without an index are told apart by their id; those without either continue the
  // call they last added to.
  const std::string* id = string_member(element, "id");
  if (id && !id->empty()) {
    for (const auto& [index, call] : calls_) {
      if (call.id == *id) return last_unindexed_.emplace(index);
    }
    // A new id gets the key after the highest one in use, so it cannot collide with an indexed
    // call: with calls 0 and 2 present it becomes 3. Later fragments with neither id nor index
    // then go to 3 as well.
    return last_unindexed_.emplace(calls_.empty() ? 0 : calls_.rbegin()->first + 1);
  }
  return last_unindexed_.value_or(0);
}

void OpenAiStreamReader::read_usage(const json& usage) {
  // The cached count must be stored before the input count is worked out, since that subtracts it.
  // A chunk without `prompt_tokens` leaves the input count as it was instead of resetting it to 0.
  if (auto cached = openai_cached_tokens(usage)) usage_.cache_read_tokens = cached;
  if (member(usage, "prompt_tokens")) usage_.input_tokens = openai_input_tokens(usage, usage_.cache_read_tokens);
  if (auto v = token_count_member(usage, "completion_tokens")) usage_.output_tokens = *v;
  if (const json* details = object_member(usage, "completion_tokens_details")) {
    if (auto v = token_count_member(*details, "reasoning_tokens")) usage_.reasoning_tokens = v;
  }
}

void OpenAiStreamReader::on_payload(std::string_view payload) {
  // The end marker is not JSON, so it is taken out before any reading and is not counted as an
  // event.
  if (payload == "[DONE]") return;
  // Nearly every line of a reply is a delta; those are read without building their JSON, most of
  // them as the line before but for their text.
  if (read_same_line(payload, text_)) return;
  if (auto line = delta_lines_.openai(payload)) {
    ++events_seen_;
    if (line->model) model_ = std::move(*line->model);
    // A chunk that brings only a model or a role is not a delta. An empty content string is one,
    // because presence is tested and not length.
    if (line->content || line->reasoning) mark_delta();
    if (line->content) {
      text_ += *line->content;
      if (!send(stream_event::TextDelta{std::move(*line->content)})) return;
    }
    if (line->reasoning) send(stream_event::ThinkingDelta{std::move(*line->reasoning)});
    return;
  }
  const auto parsed = read_payload(payload);
  if (!parsed) return;
  const json& chunk = *parsed;
  ++events_seen_;
  if (const std::string* model = string_member(chunk, "model")) model_ = *model;
  const json* choices = member(chunk, "choices");
  const bool has_choice = choices && choices->is_array() && !choices->empty();
  // A failure reported next to normal-looking choices still ends the stream: the answer was cut off.
  if (const json* error = member(chunk, "error"); error && !error->is_null()) {
    const std::string* message = error->is_string() ? error->get_ptr<const std::string*>() : string_member(*error, "message");
    send_error(message ? *message : "unknown stream error");
    return;
  }
  // Held back until the end, because usage at the top level of the chunk takes precedence over the
  // choice's own.
  const json* choice_usage = nullptr;
  if (has_choice) {
    const json& choice = (*choices)[0];
    choice_usage = object_member(choice, "usage");
    if (const json* delta = object_member(choice, "delta")) {
      const std::string* content = string_member(*delta, "content");
      const std::string* reasoning = string_member(*delta, "reasoning_content");
      const json* tool_calls = member(*delta, "tool_calls");
      // Anything but an array is treated as absent, so it neither marks a delta nor reaches the
      // loop below.
      if (tool_calls && !tool_calls->is_array()) tool_calls = nullptr;
      if (content || reasoning || tool_calls) mark_delta();
      if (content) {
        text_ += *content;
        if (!send(stream_event::TextDelta{*content})) return;
      }
      if (reasoning && !send(stream_event::ThinkingDelta{*reasoning})) return;
      if (tool_calls) {
        for (const json& element : *tool_calls) {
          if (!element.is_object()) continue;  // no name, no id: nothing a tool runner could run
          const std::uint32_t index = call_index(element);
          Call& call = calls_[index];
          // A start event goes out whenever a fragment brings an id or a name, and carries all
          // that is known by then. If the id comes first and the name in a later fragment, two
          // starts are sent for the same index, the second with both. Fragments holding only
          // arguments send none.
          bool named = false;
          if (const std::string* id = string_member(element, "id"); id && !id->empty()) {
            call.id = *id;
            named = true;
          }
          const json* function = object_member(element, "function");
          if (const std::string* name = function ? string_member(*function, "name") : nullptr; name && !name->empty()) {
            call.name = *name;
            named = true;
          }
          if (named && !send(stream_event::ToolUseStart{index, call.id, call.name})) return;
          if (const std::string* args = function ? string_member(*function, "arguments") : nullptr) {
            if (!add_arguments(call.arguments, *args)) return;
            if (!send(stream_event::ToolInputDelta{index, *args})) return;
          }
        }
      }
    }
    if (const std::string* reason = string_member(choice, "finish_reason")) stop_ = openai_stop_reason(reason);
  }
  if (const json* usage = object_member(chunk, "usage")) {
    read_usage(*usage);
  } else if (choice_usage) {
    read_usage(*choice_usage);
  }
}

std::optional<std::expected<ChatResponse, std::string>> OpenAiStreamReader::whole_reply(const json& body) {
  const json* choices = member(body, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return std::nullopt;
  return read_openai_reply(body, model_);
}

// Text comes first and the calls follow in index order, whatever order their fragments arrived in.
// Chunks do not say when a single call is complete, so each end event is sent from here, before
// that call's arguments are parsed. Text and calls are moved out, so this too is to be called
// once.
std::expected<ChatResponse, std::string> OpenAiStreamReader::reply() {
  std::vector<ContentBlock> blocks;
  if (!text_.empty()) blocks.push_back(TextBlock{std::move(text_)});
  for (auto& [index, call] : calls_) {
    send(stream_event::ToolUseEnd{index});
    blocks.push_back(QUARRO_TRY(parse_tool_arguments(std::move(call.id), std::move(call.name), call.arguments)));
  }
  return assemble(std::move(blocks), stop_, usage_, ProviderKind::openai());
}

}  // namespace quarro::gateway
