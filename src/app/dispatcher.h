// Routes every front-end command by exact name to its handler, at once or as a task.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command.h"
#include "base/task_runner.h"

namespace quarro::app {

struct AppState;

enum class CommandMode { Sync, Async };

using CommandHandler = std::function<CommandResult(AppState&, const CommandArgs&)>;

// Writes that must take effect in the order they were sent. Async calls of entries that name the
// same line, and carry the same value under `key` (any value, when `key` is empty), run one after
// another in the order they arrived; other calls are not held back by them.
struct InOrder {
  std::string_view line;
  std::string_view key;
};

struct CommandEntry {
  std::string_view name;  // lower-case snake_case, 4 to 30 bytes
  CommandMode mode;
  CommandHandler handler;
  std::optional<InOrder> in_order = std::nullopt;
};

// The fixed table of commands, grouped by name length so that matching is one branch on the
// length and a byte comparison with the few names of that length: no hashing, no allocation.
class CommandTable {
 public:
  static constexpr std::size_t kMinName = 4;
  static constexpr std::size_t kMaxName = 30;

  explicit CommandTable(std::vector<CommandEntry> entries);
  // The entry whose name equals `name` in every byte, or nullptr.
  const CommandEntry* find(std::string_view name) const;
  std::size_t size() const { return entries_.size(); }
  const std::vector<CommandEntry>& entries() const { return entries_; }

 private:
  std::vector<CommandEntry> entries_;                // sorted by name length
  std::array<std::size_t, kMaxName + 2> by_length_{};  // first entry of each length
};

// Anything that answers command calls by name: the main application's dispatcher, or the
// recovery window's, which has no application state.
class CommandRouter {
 public:
  virtual ~CommandRouter() = default;
  // True when the name is known and the call has been or will be answered; false leaves the
  // call unanswered for the bridge to refuse.
  virtual bool invoke(CommandCall call) = 0;
};

class Dispatcher final : public CommandRouter {
 public:
  Dispatcher(AppState& state, CommandTable table, TaskRunner& runner)
      : state_(state), table_(std::make_shared<const CommandTable>(std::move(table))), runner_(runner) {}

  // True when the name is known: the call has been answered (sync) or will be by a task
  // (async), which waits in the runner's line while too many run and is answered with an
  // error when it cannot start at all. False for an unknown name: the call is released unanswered, and the bridge
  // fails it with "Command {} not found".
  bool invoke(CommandCall call) override;

  const CommandTable& table() const { return *table_; }

 private:
  struct Waiting {
    const CommandEntry* entry;
    CommandCall call;
  };
  // The lines of ordered calls, held by their tasks too: a task looks for the next call after it
  // answered the last one, when the dispatcher may be gone.
  struct Lines {
    std::mutex mutex;
    // A line is here while one of its calls runs; it holds the calls waiting behind that one.
    std::map<std::string, std::deque<Waiting>> waiting;
  };
  // Runs the call, then the calls that came in behind it on its line, on this thread; the line ends
  // when none is left.
  static void run_line(AppState& state, Lines& lines, const std::string& line, const CommandEntry& entry,
                       CommandCall& call);
  static void refuse_line(Lines& lines, const std::string& line, const ReplyHandle& reply, std::string_view name,
                          const std::string& reason);

  AppState& state_;
  // Held by every task too, so a call that waits for its turn still finds its entry when the
  // dispatcher is gone.
  std::shared_ptr<const CommandTable> table_;
  TaskRunner& runner_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

// Runs one handler on this thread and answers through the call's reply handle.
void run_command(AppState& state, const CommandEntry& entry, CommandCall& call);

}  // namespace quarro::app
