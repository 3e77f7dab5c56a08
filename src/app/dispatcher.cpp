#include "app/dispatcher.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace quarro::app {

CommandTable::CommandTable(std::vector<CommandEntry> entries) : entries_(std::move(entries)) {
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const CommandEntry& a, const CommandEntry& b) { return a.name.size() < b.name.size(); });
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    auto length = entries_[i].name.size();
    if (length < kMinName || length > kMaxName) throw std::logic_error("command name length out of range");
    for (std::size_t j = i + 1; j < entries_.size() && entries_[j].name.size() == length; ++j)
      if (entries_[j].name == entries_[i].name) throw std::logic_error("duplicate command name");
  }
  std::size_t at = 0;
  for (std::size_t length = 0; length <= kMaxName + 1; ++length) {
    while (at < entries_.size() && entries_[at].name.size() < length) ++at;
    by_length_[length] = at;
  }
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  auto length = name.size();
  if (length < kMinName || length > kMaxName) return nullptr;
  for (auto i = by_length_[length]; i < by_length_[length + 1]; ++i)
    if (entries_[i].name == name) return &entries_[i];
  return nullptr;
}

void run_command(AppState& state, const CommandEntry& entry, CommandCall& call) {
  CommandArgs args(call.name, call.payload);
  CommandResult result;
  try {
    result = entry.handler(state, args);
  } catch (const std::exception& error) {
    // A handler that throws must still answer, or the page would wait for ever.
    result = std::unexpected(std::string(entry.name) + ": " + error.what());
  }
  call.reply.answer(std::move(result));
}

bool Dispatcher::invoke(CommandCall call) {
  const CommandEntry* entry = table_.find(call.name);
  if (!entry) return false;
  if (entry->mode == CommandMode::Sync) {
    run_command(state_, *entry, call);
    return true;
  }
  ReplyHandle reply = call.reply;
  runner_.submit(
      [&state = state_, entry, call = std::move(call)](std::stop_token) mutable { run_command(state, *entry, call); },
      [reply, name = entry->name](const std::string& reason) {
        reply.answer(std::unexpected(fmt::format("{}: could not start: {}", name, reason)));
      });
  return true;
}

}  // namespace quarro::app
