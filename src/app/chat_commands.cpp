/*
 * Passes chat requests to the provider that serves the named model, and answers with the whole
 * reply or with a stream of events. The whole-reply path appends the request's messages and then
 * the answer to the shared history, and sets the last cost. The streaming path answers with the
 * caller's stream id while a task emits the text and a closing event; it writes neither the
 * history nor the last cost.
 */
#include "app/chat_commands.h"

#include <fmt/format.h>

#include "app/app_state.h"
#include "base/json.h"
#include "base/task_runner.h"
#include "base/try.h"
#include "gateway/registry.h"

namespace quarro::app {
namespace {

using nlohmann::ordered_json;

// The sink is loaded once, so the null test and the call use the same pointer even if it is
// replaced in between. Without a sink the event is dropped.
void emit(AppState& state, std::string_view event, const ordered_json& payload) {
  if (EventSink* sink = state.events.load()) sink->emit(event, payload);
}

std::expected<gateway::ProviderHandle, std::string> provider_for(AppState& state, const std::string& model) {
  auto provider = gateway::provider_for_model(QUARRO_TRY(state.gateway.providers->copy()), model);
  if (!provider) return std::unexpected(fmt::format("No provider found for model: {}", model));
  return provider;
}

CommandResult chat_send(AppState& state, gateway::ChatRequest request) {
  // The messages are copied out here because the request is moved into the provider call below.
  // They stay in the history when that call fails.
  QUARRO_TRY(state.gateway.history.update([&](auto& history) {
    history.insert(history.end(), request.messages.begin(), request.messages.end());
  }));
  auto provider = QUARRO_TRY(provider_for(state, request.model));
  auto reply = provider->chat(std::move(request), {});
  if (!reply) return std::unexpected(gateway::gateway_error_text(reply.error()));
  gateway::Message answer{gateway::Role::Assistant, reply->blocks};
  // A reply without blocks is stored as one text block, so the assistant's message has at least
  // one.
  if (answer.content.empty()) answer.content.push_back(gateway::TextBlock{reply->content});
  QUARRO_TRY(state.gateway.history.update([&](auto& history) { history.push_back(std::move(answer)); }));
  // Priced by the model the reply names, which need not be spelled as the request spelled it.
  state.gateway.last_cost.set(gateway::compute_cost(state.gateway.price_tables, reply->model, reply->usage));
  return gateway::chat_response_to_json(*reply);
}

void pump_chat_stream(AppState& state, const std::string& id, gateway::StreamReceiver events,
                      const gateway::RateTable& rates, std::stop_token stop) {
  // Done and Error each emit their event and return, so nothing follows them for this id. When
  // recv yields nothing the loop ends without a closing event, and other kinds of event are passed
  // over.
  while (auto event = events.recv(stop)) {
    if (auto* delta = std::get_if<gateway::stream_event::TextDelta>(&*event)) {
      emit(state, "chat-stream-chunk", ordered_json{{"id", id}, {"text", delta->text}});
    } else if (auto* done = std::get_if<gateway::stream_event::Done>(&*event)) {
      const auto& reply = *done->response;
      ordered_json payload = object_with_room(5);
      payload["id"] = id;
      payload["content"] = reply.content;
      payload["model"] = reply.model;
      payload["usage"] = store::usage_to_json(reply.usage);
      payload["cost"] = gateway::serialize_cost(gateway::compute_cost(rates, reply.model, reply.usage));
      emit(state, "chat-stream-done", payload);
      return;
    } else if (auto* error = std::get_if<gateway::stream_event::Error>(&*event)) {
      emit(state, "chat-stream-error", ordered_json{{"id", id}, {"error", error->message}});
      return;
    }
  }
}

CommandResult chat_stream(AppState& state, const std::string& id, gateway::ChatRequest request) {
  auto provider = QUARRO_TRY(provider_for(state, request.model));
  auto events = provider->chat_stream(std::move(request), {}, {});
  // A stream that can't be opened is the command's own error; chat-stream-error is kept for
  // failures after the id was answered.
  if (!events) return std::unexpected(gateway::gateway_error_text(events.error()));
  // The same tables as chat_send, so both price a reply alike.
  auto shared_events = std::make_shared<gateway::StreamReceiver>(std::move(*events));
  // The task holds AppState by reference, so the state must outlive it; the id and the rates are
  // copies.
  task_runner().spawn([&state, id, shared_events, rates = state.gateway.price_tables](std::stop_token stop) {
    pump_chat_stream(state, id, std::move(*shared_events), rates, stop);
  });
  // The task may emit chunks before this answer arrives. The caller chose the id, so it can
  // already match them.
  return id;
}

CommandResult get_history(AppState& state) {
  ordered_json messages = ordered_json::array();
  for (const auto& message : QUARRO_TRY(state.gateway.history.copy())) messages.push_back(gateway::message_to_json(message));
  return messages;
}

}  // namespace

std::vector<CommandEntry> chat_commands() {
  const auto request = arg<gateway::ChatRequest>("request");
  return {
      {"chat_send", CommandMode::Async, with_args(chat_send, request)},
      {"chat_stream", CommandMode::Async, with_args(chat_stream, arg<std::string>("streamId"), request)},
      {"get_history", CommandMode::Async, with_args(get_history)},
  };
}

}  // namespace quarro::app
