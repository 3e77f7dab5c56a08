#include "app/bridge.h"

#include <fmt/format.h>

namespace quarro::app {

void deliver(Dispatcher& dispatcher, std::string name, Payload payload, ReplyHandle::Sink sink) {
  ReplyHandle reply(std::move(sink));
  std::string not_found = fmt::format("Command {} not found", name);
  if (!dispatcher.invoke(CommandCall{std::move(name), std::move(payload), reply}))
    reply.answer(std::unexpected(std::move(not_found)));
}

std::future<CommandResult> call(Dispatcher& dispatcher, std::string name, Payload payload) {
  auto promise = std::make_shared<std::promise<CommandResult>>();
  auto future = promise->get_future();
  deliver(dispatcher, std::move(name), std::move(payload),
          [promise](CommandResult result) { promise->set_value(std::move(result)); });
  return future;
}

}  // namespace quarro::app
