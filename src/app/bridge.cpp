/*
 * Turns request text into a checked JSON object, and hands named commands to a router whose reply
 * comes back through a sink; the form that returns a future is the same delivery with a promise
 * behind the sink.
 */
#include "app/bridge.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/try.h"

namespace quarro::app {

std::expected<nlohmann::json, std::string> parse_request(std::string_view text, std::string_view shape) {
  const auto wrong_shape = [&] { return std::unexpected(fmt::format("expected {}", shape)); };
  if (text.find('\0') != std::string_view::npos) return std::unexpected("NUL byte in the text");
  auto request = parse_json(text);
  if (!request || !request->is_object()) return wrong_shape();
  // The request and its args both go through the record check; args that are missing or no object
  // are skipped, so {"cmd":"x","args":5} gets through.
  for (const nlohmann::json* object : {&*request, request->contains("args") ? &(*request)["args"] : nullptr}) {
    if (!object || !object->is_object()) continue;
    QUARRO_TRY(RecordReader::of(*object, "a map"));
  }
  if (!request->contains("cmd") || !(*request)["cmd"].is_string()) return wrong_shape();
  return request;
}

void deliver(CommandRouter& dispatcher, std::string name, Payload payload, ReplyHandle::Sink sink) {
  ReplyHandle reply(std::move(sink));
  // Built before the name is moved into the call, as it is needed once invoke returns false.
  std::string not_found = fmt::format("Command {} not found", name);
  if (!dispatcher.invoke(CommandCall{std::move(name), std::move(payload), reply}))
    reply.answer(std::unexpected(std::move(not_found)));
}

std::future<CommandResult> call(CommandRouter& dispatcher, std::string name, Payload payload) {
  // Shared with the sink, so the promise outlives this function when the reply comes later.
  auto promise = std::make_shared<std::promise<CommandResult>>();
  auto future = promise->get_future();
  deliver(dispatcher, std::move(name), std::move(payload),
          [promise](CommandResult result) { promise->set_value(std::move(result)); });
  return future;
}

}  // namespace quarro::app
