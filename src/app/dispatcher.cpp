/*
 * Looks a command up by name and runs its handler, on the calling thread for Sync entries and in a
 * runner task for Async ones. The first ordered call on a line gets a task, which also runs the
 * calls that queue behind it. A line's presence in the waiting map means that a task owns it, so
 * adding, queueing and erasing all happen under the lines' mutex.
 */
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
    // Equal names have equal lengths, so the scan can stop at the first longer name.
    for (std::size_t j = i + 1; j < entries_.size() && entries_[j].name.size() == length; ++j)
      if (entries_[j].name == entries_[i].name) throw std::logic_error("duplicate command name");
  }
  std::size_t at = 0;
  // Each slot holds the index of the first entry at least that long. With name lengths 4, 4 and 7,
  // slot 4 is 0, slots 5 to 7 are 2 and slot 8 is 3, so a search for length 5 covers the empty
  // range 2 to 2. The loop runs one past kMaxName because find reads the next slot as its end.
  for (std::size_t length = 0; length <= kMaxName + 1; ++length) {
    while (at < entries_.size() && entries_[at].name.size() < length) ++at;
    by_length_[length] = at;
  }
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  auto length = name.size();
  // Also keeps the index below inside the array.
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

namespace {

// The line a call of an ordered entry joins: the line's name and the value under its key.
std::string line_of(const InOrder& order, const Payload& payload) {
  std::string line(order.line);
  line += '\n';
  // Calls without a usable value share the bare line and so wait for one another.
  if (order.key.empty() || !std::holds_alternative<nlohmann::json>(payload)) return line;
  const auto& args = std::get<nlohmann::json>(payload);
  if (!args.is_object()) return line;
  const auto found = args.find(order.key);
  if (found == args.end()) return line;
  // The number 5 and the string "5" give the same line, which only makes those calls wait for each
  // other.
  line += found->is_string() ? found->get_ref<const std::string&>() : found->dump();
  return line;
}

}  // namespace

void Dispatcher::run_line(AppState& state, Lines& lines, const std::string& line, const CommandEntry& entry,
                          CommandCall& call) {
  run_command(state, entry, call);
  while (true) {
    std::optional<Waiting> next;
    {
      // The empty check and the erase share one lock. A new call either queues before the check
      // and is run here, or finds no line and starts its own task; otherwise it could queue with
      // nobody left to run it.
      std::lock_guard lock(lines.mutex);
      auto found = lines.waiting.find(line);
      if (found->second.empty()) {
        lines.waiting.erase(found);
        return;
      }
      next.emplace(std::move(found->second.front()));
      found->second.pop_front();
    }
    run_command(state, *next->entry, next->call);
  }
}

void Dispatcher::refuse_line(Lines& lines, const std::string& line, const ReplyHandle& reply, std::string_view name,
                             const std::string& reason) {
  reply.answer(std::unexpected(fmt::format("{}: could not start: {}", name, reason)));
  std::deque<Waiting> behind;
  {
    // The queued calls have no task of their own, so they are refused along with the first. They
    // are answered after the lock is released, so a sink that invokes another command can't block
    // on it.
    std::lock_guard lock(lines.mutex);
    auto found = lines.waiting.find(line);
    behind = std::move(found->second);
    lines.waiting.erase(found);
  }
  for (auto& waiting : behind)
    waiting.call.reply.answer(std::unexpected(fmt::format("{}: could not start: {}", waiting.entry->name, reason)));
}

bool Dispatcher::invoke(CommandCall call) {
  const CommandEntry* entry = table_->find(call.name);
  if (!entry) return false;
  // Sync entries return before in_order is looked at, so it has no effect on them.
  if (entry->mode == CommandMode::Sync) {
    run_command(state_, *entry, call);
    return true;
  }
  // The call is moved into the task, so refusal needs its own handle; both share one answered
  // flag.
  ReplyHandle reply = call.reply;
  if (entry->in_order) {
    std::string line = line_of(*entry->in_order, call.payload);
    {
      std::lock_guard lock(lines_->mutex);
      // If A, B and C arrive on one line while A runs, A creates the line and is submitted, and B
      // and C only queue for A's task.
      auto [found, fresh] = lines_->waiting.try_emplace(line);
      if (!fresh) {
        found->second.push_back({entry, std::move(call)});
        return true;
      }
    }
    runner_.submit(
        [&state = state_, table = table_, lines = lines_, line, entry, call = std::move(call)](std::stop_token) mutable {
          run_line(state, *lines, line, *entry, call);
        },
        [table = table_, lines = lines_, line, reply, name = entry->name](const std::string& reason) {
          refuse_line(*lines, line, reply, name, reason);
        });
    return true;
  }
  runner_.submit(
      [&state = state_, table = table_, entry, call = std::move(call)](std::stop_token) mutable {
        run_command(state, *entry, call);
      },
      [reply, name = entry->name](const std::string& reason) {
        reply.answer(std::unexpected(fmt::format("{}: could not start: {}", name, reason)));
      });
  return true;
}

}  // namespace quarro::app
