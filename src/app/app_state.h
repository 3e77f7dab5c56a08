// The one managed application state, built before the event loop and alive for the whole process.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/rw_guarded.h"
#include "base/semaphore.h"
#include "base/task_runner.h"
#include "base/time.h"
#include "engine/event_sink.h"
#include "engine/session_engine.h"
#include "changes/ledger.h"
#include "guard/approval_broker.h"
#include "guard/watcher_settings.h"
#include "tools/tool.h"
#include "gateway/chat_types.h"
#include "gateway/cost.h"
#include "gateway/registry.h"
#include "store/attachments.h"
#include "store/turn_model.h"
#include "store/history_db.h"
#include "store/shared_db.h"
#include "store/turns.h"

namespace quarro::app {

using engine::EventSink;
using engine::InstalledEventSink;

using engine::SharedProviders;

// Model discoveries running now, and whether one of every provider has ended since start-up, so that
// a start that builds a route from the model list can wait for the list.
class DiscoveriesInFlight {
 public:
  class Running {
   public:
    // `whole_list`: a discovery of every provider, whose end means the list has loaded.
    explicit Running(DiscoveriesInFlight& owner, bool whole_list = false) : owner_(owner), whole_list_(whole_list) {
      std::lock_guard lock(owner_.mutex_);
      ++owner_.count_;
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() {
      {
        std::lock_guard lock(owner_.mutex_);
        --owner_.count_;
        if (whole_list_) owner_.listed_ = true;
      }
      owner_.changed_.notify_all();
    }

   private:
    DiscoveriesInFlight& owner_;
    bool whole_list_;
  };

  // One provider of a run has answered: waiters look again, as its models may be the ones they need.
  void answered() {
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
  }

  enum class Wait { Ready, TimedOut, Stopped };
  // Waits until `known` holds (asked again, with the lock held, whenever a provider has answered; it
  // must not start a discovery), or none runs and the list has loaded.
  Wait wait_for_list(std::chrono::milliseconds limit, std::stop_token stop, const std::function<bool()>& known) {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, stop, limit, [&] { return known() || (count_ == 0 && listed_); })) return Wait::Ready;
    return stop.stop_requested() ? Wait::Stopped : Wait::TimedOut;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::size_t count_ = 0;
  bool listed_ = false;
};

// How long a Claude Code start waits for the model list before it routes with what is known.
inline constexpr std::chrono::milliseconds kDiscoveryWait = std::chrono::seconds(20);

// The session starts that are waiting before their runner starts, so that Stop and the program's end
// reach them.
class StartsUnderWay {
 public:
  class Waiting {
   public:
    Waiting(StartsUnderWay& owner, std::string conversation_id) : owner_(owner) {
      std::lock_guard lock(owner_.mutex_);
      entry_ = owner_.starts_.emplace(std::move(conversation_id), std::stop_source());
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    ~Waiting() {
      std::lock_guard lock(owner_.mutex_);
      owner_.starts_.erase(entry_);
    }
    std::stop_token token() const { return entry_->second.get_token(); }

   private:
    StartsUnderWay& owner_;
    std::multimap<std::string, std::stop_source>::iterator entry_;
  };

  void stop(const std::string& conversation_id) {
    std::lock_guard lock(mutex_);
    for (auto [it, end] = starts_.equal_range(conversation_id); it != end; ++it) it->second.request_stop();
  }
  void stop_all() {
    std::lock_guard lock(mutex_);
    for (auto& [id, source] : starts_) source.request_stop();
  }

 private:
  std::mutex mutex_;
  std::multimap<std::string, std::stop_source> starts_;
};

// The model gateway's part: the providers, the price tables and the direct chat.
struct GatewayState {
  // The same list as the harness's; replaced whole by a rebuild.
  SharedProviders providers = std::make_shared<RwGuarded<gateway::ProviderList>>();
  // Shares its discovered and signed-manifest maps with the harness's copy.
  gateway::RateTable price_tables{gateway::RateMap{}};
  // The cost of the latest direct chat, answered by chat_last_cost.
  RwGuarded<std::optional<store::Cost>> last_cost;
  RwGuarded<std::string> model{std::string("claude-sonnet-5")};
  RwGuarded<std::vector<gateway::Message>> history;
  RwGuarded<gateway::ConfiguredIds> configured;
  // Providers whose last listing went out without a key and was refused: they ask for one.
  RwGuarded<std::set<std::string>> asked_for_key;
  DiscoveriesInFlight discoveries;
  std::chrono::milliseconds discovery_wait = kDiscoveryWait;
  // Fired at the program's end: every model listing and endpoint test under way gives way to it, so
  // an endpoint that took the connection and never answers does not hold the end.
  std::stop_source ending;
};

// State shared by agent sessions: the providers and prices they call with and the record of the
// files they change.
struct HarnessState {
  SharedProviders providers;
  gateway::RateTable price_tables{gateway::RateMap{}};
  // Sub-agent seats: local models one at a time, others up to six at once.
  std::shared_ptr<FifoSemaphore> local_seat_gate = make_semaphore(1);
  std::shared_ptr<FifoSemaphore> seat_gate = make_semaphore(6);
  std::shared_ptr<engine::SessionMap> sessions = std::make_shared<engine::SessionMap>();
  std::shared_ptr<guard::PendingApprovals> approvals = std::make_shared<guard::PendingApprovals>();
  std::shared_ptr<guard::PendingQuestions> questions = std::make_shared<guard::PendingQuestions>();
  // Every file change agents made in this process; shared with sessions, watchers and tools.
  std::shared_ptr<changes::ChangeLedger> ledger = std::make_shared<changes::ChangeLedger>();
  std::string started_at = now_rfc3339();
  // The watcher's reviews since start-up; get_watcher lists only verdicts written after started_at.
  std::shared_ptr<guard::SharedWatcherSpend> watcher_spend = std::make_shared<guard::SharedWatcherSpend>();
  // The application's tools; start-up registers the native ones.
  std::shared_ptr<tools::ToolRegistry> tools = std::make_shared<tools::ToolRegistry>();
  // The entry operations of the runners this build has.
  std::shared_ptr<engine::RunnerTable> runners = std::make_shared<engine::RunnerTable>();
  // Runs each session's change sweeper, relay and pump.
  std::shared_ptr<TaskRunner> session_tasks = std::make_shared<TaskRunner>();
  // What each open turn streamed, kept with it when the program ends.
  std::shared_ptr<engine::StreamedReplies> replies = std::make_shared<engine::StreamedReplies>();
  StartsUnderWay starts;
};

// What every command handler is given. Each member guards itself, so handlers on different threads
// share it without a lock around the whole.
struct AppState {
  AppState(std::filesystem::path folder, store::ConnectionFactory factory, store::SharedDb shared_db)
      : data_folder(std::move(folder)), connections(std::move(factory)), db(std::move(shared_db)) {
    harness.providers = gateway.providers;
    harness.price_tables = gateway.price_tables;
  }

  // Resolved (and made private) once at start-up; everything that keeps files is handed this path.
  std::filesystem::path data_folder;
  // Short-lived connections to the history, for work that must not hold the shared one.
  store::ConnectionFactory connections;

  nlohmann::json builtin_rates_json;
  std::shared_ptr<const gateway::RateMap> builtin_rates = std::make_shared<gateway::RateMap>();
  GatewayState gateway;
  HarnessState harness;
  store::SharedDb db;
  // The built-in rates with the added endpoints' prices as they stood at start.
  std::shared_ptr<const gateway::RateMap> rate_table = std::make_shared<gateway::RateMap>();
  // Images staged for the next message; never locked together with db.
  store::StagingMap staged_attachments;
  // Finished turns the history could not take yet; saved before the next turn is opened or saved,
  // on a short timer meanwhile, and once more at the program's end.
  store::UnsavedTurns unsaved_turns;
  // Where events leave for the front end; the shell installs it before its loop starts.
  std::atomic<EventSink*> events{nullptr};
};

}  // namespace quarro::app
