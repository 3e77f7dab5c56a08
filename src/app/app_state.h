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

namespace quarro::app {

using engine::EventSink;
using engine::InstalledEventSink;

using engine::SharedProviders;

// Model discoveries running now, so that a start that builds a route from the list can wait for it.
class DiscoveriesInFlight {
 public:
  class Running {
   public:
    explicit Running(DiscoveriesInFlight& owner) : owner_(owner) {
      std::lock_guard lock(owner_.mutex_);
      ++owner_.count_;
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() {
      {
        std::lock_guard lock(owner_.mutex_);
        --owner_.count_;
      }
      owner_.idle_.notify_all();
    }

   private:
    DiscoveriesInFlight& owner_;
  };
  // True when none runs, at once or before `limit` passes.
  bool wait_idle_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

// How long a Claude Code start waits for a discovery in flight before it routes with what is known.
inline constexpr std::chrono::milliseconds kDiscoveryWait = std::chrono::seconds(20);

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
  DiscoveriesInFlight discoveries;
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
  // Runs each session's change watcher, relay and pump.
  std::shared_ptr<TaskRunner> session_tasks = std::make_shared<TaskRunner>();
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
  // Where events leave for the front end; the shell installs it before its loop starts.
  std::atomic<EventSink*> events{nullptr};
};

}  // namespace quarro::app
