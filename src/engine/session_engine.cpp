#include "engine/session_engine.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "base/try.h"
#include "changes/snapshots.h"
#include "changes/change_sweeper.h"
#include "engine/history.h"
#include "guard/approvals.h"
#include "guard/change_checks.h"
#include "guard/decision.h"
#include "store/conversations.h"
#include "base/home_path.h"
#include "store/turns.h"

namespace quarro::engine {

void SessionMap::insert(const std::string& conversation_id, SessionHandle handle) {
  std::optional<SessionHandle> replaced;
  {
    std::unique_lock lock(mutex_);
    auto it = sessions_.find(conversation_id);
    if (it != sessions_.end()) {
      // Asked to stop before the new entry takes its place.
      if (it->second.stop) it->second.stop->request_stop();
      replaced.emplace(std::move(it->second));
      it->second = std::move(handle);
    } else {
      sessions_.emplace(conversation_id, std::move(handle));
    }
  }
}

std::optional<SessionHandle> SessionMap::remove(const std::string& conversation_id) {
  std::unique_lock lock(mutex_);
  auto it = sessions_.find(conversation_id);
  if (it == sessions_.end()) return std::nullopt;
  SessionHandle handle = std::move(it->second);
  sessions_.erase(it);
  return handle;
}

std::vector<std::pair<std::string, SessionHandle>> SessionMap::take_all() {
  std::unique_lock lock(mutex_);
  std::vector<std::pair<std::string, SessionHandle>> out;
  for (auto& [id, handle] : sessions_) out.emplace_back(id, std::move(handle));
  sessions_.clear();
  return out;
}

std::optional<InputSender> SessionMap::input_of(const std::string& conversation_id) const {
  std::shared_lock lock(mutex_);
  auto it = sessions_.find(conversation_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.input;
}

std::shared_ptr<changes::ChangeSweeperLink> SessionMap::sweeper_of(const std::string& conversation_id) const {
  std::shared_lock lock(mutex_);
  auto it = sessions_.find(conversation_id);
  if (it == sessions_.end()) return nullptr;
  return it->second.sweeper;
}

std::shared_ptr<changes::OpeningSweep> SessionMap::opening_of(const std::string& conversation_id) const {
  std::shared_lock lock(mutex_);
  auto it = sessions_.find(conversation_id);
  if (it == sessions_.end()) return nullptr;
  return it->second.opening;
}

std::size_t SessionMap::size() const {
  std::shared_lock lock(mutex_);
  return sessions_.size();
}

void stop_session(SessionHandle handle) {
  if (handle.stop) handle.stop->request_stop();
}

namespace {

// The message's stored images in order; a failure to read any of them is the error, so that no
// message goes without the images the person attached.
std::expected<std::vector<SessionImage>, std::string> stored_images(const store::SharedDb& db,
                                                                    const std::string& message_id) {
  auto connection = QUARRO_TRY(db.lock());
  auto statement = QUARRO_TRY(with_context(connection->prepare("SELECT media_type, data FROM attachments\n"
                                                               "              WHERE message_id=?1 ORDER BY seq"),
                                           "prepare attachment bytes"));
  QUARRO_TRY(with_context(statement.bind(1, std::string_view(message_id)), "prepare attachment bytes"));
  std::vector<SessionImage> images;
  while (QUARRO_TRY(with_context(statement.step(), "read attachment bytes")))
    images.push_back(SessionImage{statement.column_text(0), statement.column_blob(1)});
  return images;
}

std::optional<std::string> resume_id(const std::vector<store::StoredMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "assistant") continue;
    if (it->runner != "claude-code" || !it->cli_session_id) return std::nullopt;
    auto trimmed = trim_unicode(*it->cli_session_id);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

// The change sweeper of a tracked folder, and the channel its relay sends on to the pump.
struct SweeperStart {
  std::shared_ptr<changes::ChangeSweeperLink> link;
  std::shared_ptr<EventChannel> to_pump;
  std::optional<EventSender> sender;  // shared with the sweeper: the channel closes once both let go
};

SweeperStart start_sweeper(const EngineParts& parts, std::vector<changes::Baseline> baselines,
                           const std::string& folder, std::shared_ptr<changes::TurnTally> turns,
                           changes::SessionMark session) {
  if (baselines.empty()) return {};
  auto to_pump = std::make_shared<EventChannel>(kEventCapacity);
  EventSender sender(to_pump);
  changes::SweeperSetup setup;
  setup.baselines = std::move(baselines);
  setup.folder = folder;
  setup.data_folder = parts.data_folder;
  setup.ledger = parts.ledger;
  setup.checks = guard::guard_path_checks();
  setup.send_changed = [sender](std::uint32_t files) { sender.send(guard::ChangedEvent{files}); };
  setup.turns = std::move(turns);
  setup.session = session;
  return {std::make_shared<changes::ChangeSweeperLink>(changes::start_change_sweeper(*parts.tasks, std::move(setup))),
          std::move(to_pump), std::move(sender)};
}

void wire_events(const EngineParts& parts, const std::string& conversation_id, std::optional<std::string> cli_session,
                 std::shared_ptr<EventChannel> runner_events, SweeperStart sweeper, SweepAfter sweep_after) {
  auto pump_from = runner_events;
  if (sweeper.link) {
    pump_from = sweeper.to_pump;
    parts.tasks->spawn([runner_events, link = *sweeper.link, to_pump = std::move(*sweeper.sender),
                        sweep_after](std::stop_token stop) mutable {
      relay_events(*runner_events, std::move(link), std::move(to_pump), stop, sweep_after);
    });
  }
  parts.tasks->spawn([sink = parts.sink, id = conversation_id, cli_session = std::move(cli_session), pump_from,
                      db = parts.db, replies = parts.replies](std::stop_token stop) {
    pump_harness_events(sink, id, cli_session, *pump_from, db, stop, replies);
  });
}

}  // namespace

std::expected<std::uint64_t, std::string> start_session(const EngineParts& parts, const StartRequest& request) {
  // The refusals first: none of them may wait for the folder's scan.
  const auto entry = parts.runners ? parts.runners->find(request.runner) : RunnerTable::const_iterator{};
  if (!parts.runners || entry == parts.runners->end())
    return std::unexpected(fmt::format("the {} runner is not in this build", runner_kind_text(request.runner)));
  if (parts.sessions->size() >= kMaxSessions && !parts.sessions->input_of(request.conversation_id))
    return std::unexpected(fmt::format(
        "quarro already keeps {} chat sessions running, the most it keeps at once. Stop one of them, or close its "
        "chat, and try again.",
        kMaxSessions));

  // 1-3: the history, trimmed to half the model's window.
  std::vector<gateway::Message> history;
  if (auto loaded = store::load_conversation(parts.db, request.conversation_id); loaded && *loaded)
    for (const auto& message : (*loaded)->messages)
      if (auto recap = turn_recap(message)) history.push_back(std::move(*recap));
  const std::uint32_t window = parts.context_window ? parts.context_window(request.model) : 0;
  auto trimmed = trim_history(std::move(history), window);

  // 4: the folder as given.
  if (auto recorded = store::store_conversation_workspace(parts.db, request.conversation_id, request.workspace);
      !recorded)
    std::fprintf(stderr, "could not record the conversation's folder: %s\n", recorded.error().c_str());

  // 5: a Claude Code session to resume, and the latest plan file.
  std::optional<std::string> resume;
  std::optional<std::string> plan_file;
  if (auto loaded = store::load_conversation(parts.db, request.conversation_id); loaded && *loaded) {
    const auto& messages = (*loaded)->messages;
    if (request.runner == RunnerKind::ClaudeCode) resume = resume_id(messages);
    for (auto it = messages.rbegin(); it != messages.rend() && !plan_file; ++it)
      if (it->items) plan_file = find_plan_file(*it->items);
  }

  // 6: the launch.
  SessionLaunch launch;
  launch.workspace = expand_home(request.workspace);
  launch.model = request.model;
  launch.permission_rules = guard::default_permission_rules();
  std::uint64_t dropped = trimmed.dropped;
  if (resume) {
    dropped = 0;
  } else {
    launch.history = std::move(trimmed.kept);
  }
  launch.system_prompt = request.system_prompt;
  launch.resume_session_id = resume;
  launch.plan_file = plan_file;
  launch.trust = guard::load_workspace_trust(parts.db, launch.workspace);
  // A session of its own: what an earlier session of the conversation changed is not carried on.
  launch.session = changes::new_session_mark();

  // 8: the folder's baseline, before the runner touches anything.
  std::vector<changes::Baseline> baselines;
  if (auto taken = changes::take_baselines(launch.workspace, parts.data_folder, guard::guard_path_checks()); taken)
    baselines = std::move(*taken);

  // 9: the runner.
  RunnerInputs inputs{parts.providers, parts.rates, parts.approvals, parts.questions, parts.ledger};
  inputs.model_list_loading = request.model_list_loading;
  auto turns = std::make_shared<changes::TurnTally>();
  // Where the runner sees the person asked, the tools it then lets run are judged against the folder
  // as it stands when they start.
  std::shared_ptr<changes::OpeningSweep> opening;
  if (!baselines.empty()) opening = inputs.opening_sweep = std::make_shared<changes::OpeningSweep>();
  if (request.runner == RunnerKind::Native) {
    // Its tools tell the turns which of them start; another program's tools change files unseen.
    turns->tools_told = true;
    inputs.turns = turns;
    inputs.tools = parts.tools;
    inputs.watcher = guard::load_watcher_settings(parts.connections);
    inputs.db = parts.db;
    inputs.connections = parts.connections;
    inputs.tasks = parts.tasks;
    inputs.skill_roots = parts.skill_roots;
  }
  const std::string folder = launch.workspace;
  const changes::SessionMark mark = launch.session;
  auto session = QUARRO_TRY(entry->second(std::move(launch), inputs));

  // 10-12: store it, then wire its events.
  auto sweeper = start_sweeper(parts, std::move(baselines), folder, std::move(turns), mark);
  if (sweeper.link && opening) sweeper.link->bind(*opening);
  const bool holds_tools = request.runner == RunnerKind::Native && sweeper.link;
  parts.sessions->insert(request.conversation_id,
                         SessionHandle{session.input, session.stop, sweeper.link, holds_tools ? opening : nullptr});
  wire_events(parts, request.conversation_id, resume, std::move(session.events), std::move(sweeper),
              request.runner == RunnerKind::Native ? SweepAfter::ToolsThatCanChangeFiles : SweepAfter::EveryTurn);
  return dropped;
}

std::expected<void, std::string> send_message(const EngineParts& parts, const std::string& conversation_id,
                                              std::string text, const std::optional<std::string>& message_id) {
  std::vector<SessionImage> images;
  if (message_id) images = QUARRO_TRY(stored_images(parts.db, *message_id));
  auto input = parts.sessions->input_of(conversation_id);
  if (!input) return std::unexpected(std::string("no active harness session for this conversation"));
  // What the person changed in the folder since the last turn is theirs, not the agent's. Quarro's
  // own runner holds its tools that can change files unrecorded until that is taken in; an agent
  // program's tools are not quarro's to hold, so its message waits.
  if (auto sweeper = parts.sessions->sweeper_of(conversation_id)) {
    if (parts.sessions->opening_of(conversation_id))
      sweeper->turn_begins_beside();
    else
      sweeper->turn_begins();
  }
  // A turn whose runner went without a word of its end leaves nothing for this one to add to.
  if (parts.replies) parts.replies->turn_begins(conversation_id);
  return session_send(*input, SessionInput{std::move(text), std::move(images)});
}

bool stop_conversation_session(const EngineParts& parts, const std::string& conversation_id) {
  auto handle = parts.sessions->remove(conversation_id);
  const bool running = handle.has_value();
  if (handle) stop_session(std::move(*handle));
  if (auto closed = store::close_open_turn(parts.db, conversation_id); !closed)
    std::fprintf(stderr, "could not close the open turn for %s: %s\n", conversation_id.c_str(),
                 closed.error().c_str());
  return running;
}

}  // namespace quarro::engine
