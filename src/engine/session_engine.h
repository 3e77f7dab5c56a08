// The session engine: one agent session per conversation, started on its runner, fed messages,
// stopped; its events wired through the change sweeper and the pump to the front end.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <shared_mutex>

#include "base/rw_guarded.h"
#include "base/task_runner.h"
#include "changes/ledger.h"
#include "engine/event_pump.h"
#include "engine/session.h"
#include "gateway/cost.h"
#include "gateway/registry.h"
#include "guard/approval_broker.h"
#include "guard/watcher_settings.h"
#include "skills/discovery.h"
#include "store/history_db.h"
#include "tools/tool.h"
#include "store/shared_db.h"

namespace quarro::engine {

using SharedProviders = std::shared_ptr<RwGuarded<gateway::ProviderList>>;

// The most sessions kept at once. An idle session holds threads of its own (its runner's loop, the
// pump, and the watcher with its relay), so their number is bounded here rather than by the system.
inline constexpr std::size_t kMaxSessions = 64;

// Conversation id -> the running session's handles; written only to insert or remove one entry.
class SessionMap {
 public:
  // Stores the handle. An earlier session of the conversation is asked to stop before it is
  // dropped, so its runner does not go on working unseen.
  void insert(const std::string& conversation_id, SessionHandle handle);
  std::optional<SessionHandle> remove(const std::string& conversation_id);
  // Empties the map and answers every entry.
  std::vector<std::pair<std::string, SessionHandle>> take_all();
  std::optional<InputSender> input_of(const std::string& conversation_id) const;
  std::shared_ptr<changes::ChangeSweeperLink> sweeper_of(const std::string& conversation_id) const;
  std::shared_ptr<changes::OpeningSweep> opening_of(const std::string& conversation_id) const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, SessionHandle> sessions_;
};

// Sets the stop signal, then lets the handles go.
void stop_session(SessionHandle handle);

// What a runner's entry operation receives besides the launch; lent for the start only.
struct RunnerInputs {
  SharedProviders providers{};
  gateway::RateTable rates{gateway::RateMap{}};
  std::shared_ptr<guard::PendingApprovals> approvals{};
  std::shared_ptr<guard::PendingQuestions> questions{};
  std::shared_ptr<changes::ChangeLedger> ledger{};
  // Native only: the application's tools and the stored watcher settings.
  std::shared_ptr<tools::ToolRegistry> tools{};
  guard::WatcherSettings watcher{};
  // Native only: remembered approvals, and where the session's own task runs.
  std::optional<store::SharedDb> db{};
  store::ConnectionFactory connections{};
  std::shared_ptr<TaskRunner> tasks{};
  // Native only: the person's skill folders.
  std::optional<skills::SkillRoots> skill_roots{};
  // Native only: the session's turns, told of each tool that starts and does not record its changes.
  std::shared_ptr<changes::TurnTally> turns{};
  // In a tracked folder: the sweeps before the person is asked about a tool and before it starts.
  std::shared_ptr<changes::OpeningSweep> opening_sweep{};
  // The model list had not loaded when the start stopped waiting for it, so a model no provider
  // lists may yet be one.
  bool model_list_loading = false;
};

// A runner's entry operation: an AgentSession once it takes input, or its error text.
using RunnerEntry = std::function<std::expected<AgentSession, std::string>(SessionLaunch, const RunnerInputs&)>;
using RunnerTable = std::map<RunnerKind, RunnerEntry>;

// The application's parts the engine works with; every member is shared with AppState.
struct EngineParts {
  store::SharedDb db;
  SharedProviders providers{};
  gateway::RateTable rates{gateway::RateMap{}};
  std::shared_ptr<SessionMap> sessions{};
  std::shared_ptr<guard::PendingApprovals> approvals{};
  std::shared_ptr<guard::PendingQuestions> questions{};
  std::shared_ptr<changes::ChangeLedger> ledger{};
  std::shared_ptr<RunnerTable> runners{};
  std::shared_ptr<tools::ToolRegistry> tools{};
  // Fresh connections for the small settings stores.
  store::ConnectionFactory connections{};
  // The person's skill folders, offered to native sessions.
  std::optional<skills::SkillRoots> skill_roots{};
  // The data folder resolved at start-up, where the private snapshot repositories live.
  std::filesystem::path data_folder{};
  SinkSource sink{};
  // What each open turn streamed, followed by every session's pump.
  std::shared_ptr<StreamedReplies> replies{};
  // The context window of a model as the application lists it; 0 when unknown or not listed.
  std::function<std::uint32_t(std::string_view model)> context_window{};
  // Runs the change sweeper, the relay and the pump of every session.
  std::shared_ptr<TaskRunner> tasks{};
};

struct StartRequest {
  std::string conversation_id;
  std::string workspace;
  std::string model;
  std::optional<std::string> system_prompt;
  RunnerKind runner = RunnerKind::Native;
  bool model_list_loading = false;  // see RunnerInputs
};

// Starts (or restarts) the conversation's session; answers how many earlier messages did not fit.
// What can refuse the start (a runner not in this build, kMaxSessions reached) is checked before the
// history is read or the folder scanned.
std::expected<std::uint64_t, std::string> start_session(const EngineParts& parts, const StartRequest& request);

// Hands the session one message with the images stored for `message_id`; when those cannot be read
// nothing is sent ("db lock: {}", "prepare attachment bytes: {}", "read attachment bytes: {}").
// "no active harness session for this conversation" when none runs.
std::expected<void, std::string> send_message(const EngineParts& parts, const std::string& conversation_id,
                                              std::string text, const std::optional<std::string>& message_id);

// Stops the session and closes the conversation's open turn; true when a session was running.
bool stop_conversation_session(const EngineParts& parts, const std::string& conversation_id);

}  // namespace quarro::engine
