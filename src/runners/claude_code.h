// The Claude Code runner: one long-lived `claude` program per session in its stream-JSON mode, fed
// the person's messages and control answers on standard input, read line by line on standard output.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <utility>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/process.h"
#include "base/task_runner.h"
#include "engine/session.h"
#include "engine/session_engine.h"
#include "gateway/claude_route.h"
#include "gateway/cost.h"
#include "runners/child_io.h"
#include "runners/claude_protocol.h"

namespace quarro::runners {

// What the runner needs of the application besides the launch.
struct ClaudeServices {
  std::shared_ptr<TaskRunner> tasks;
  // The saved mode of a workspace for this runner, and storing a new one.
  std::function<std::optional<std::string>(std::string_view workspace)> load_mode;
  std::function<std::expected<void, std::string>(std::string_view workspace, std::string_view mode)> save_mode;
  // The catch-up text for a conversation begun elsewhere; nothing when there is nothing to catch up on.
  std::function<std::optional<std::string>(const std::vector<gateway::Message>&)> catch_up;
  std::optional<std::string> search_path;  // nullopt: the login shell's
  // Where the program keeps its sessions (CLAUDE_CONFIG_DIR, else ~/.claude); nullopt: no resuming.
  std::optional<std::filesystem::path> config_folder;
  // How long the program may print nothing during a turn before the turn is ended and it is stopped.
  std::chrono::milliseconds silence_limit = kProgramSilenceLimit;
};

// CLAUDE_CONFIG_DIR when set, else $HOME/.claude, else nothing.
std::optional<std::filesystem::path> claude_config_folder();

struct ClaudeStart {
  engine::SessionLaunch launch;
  std::optional<gateway::ClaudeCliRoute> route;
  gateway::RateTable rates{gateway::RateMap{}};
  std::optional<Brokers> brokers;
};

std::expected<engine::AgentSession, std::string> start_claude_code(ClaudeStart start, const ClaudeServices& services);

// The engine's entry for `claude-code`: the route from the model and the providers, the rate tables
// and the application's approval and question registers.
engine::RunnerEntry claude_code_entry(ClaudeServices services);

// Keeps the last 2048 bytes of standard error, starting at a character.
inline constexpr std::size_t kStderrTail = 2048;
void append_stderr_tail(std::string& tail, std::string_view line);

// Why the program ended, in words, with what it printed on standard error.
std::string end_explanation(const std::optional<ExitStatus>& status, std::string_view stderr_tail);

// What goes to the program's standard input, in order: lines of the runner and the person's messages.
using StdinItem = std::variant<std::string, engine::SessionInput>;
using StdinQueue = Channel<StdinItem>;
inline constexpr std::size_t kStdinQueueCapacity = 16;

// What the session's tasks share.
struct ClaudeSessionState {
  std::atomic<bool> in_turn{false};
  std::atomic<int> asking{0};  // control requests waiting for the person
  std::mutex tail_mutex;
  std::condition_variable tail_done_cv;
  std::string stderr_tail;
  bool tail_done = false;  // standard error has ended
  // Set once the program's output has ended, with the explanation later messages get.
  std::mutex end_mutex;
  bool ended = false;
  std::string end_message;
  // Requested when the session ends in any way; control tasks give up their waits on it.
  std::stop_source over;
  // The person's messages wait until the settings the program resolved are judged, or it has ended.
  std::mutex gate_mutex;
  std::condition_variable_any gate_cv;
  bool gate_open = false;
  // Why the session must not start, by those settings: its program is ended with this as the reason.
  std::optional<std::string> refusal;
  void open_gate() {
    {
      std::lock_guard lock(gate_mutex);
      gate_open = true;
    }
    gate_cv.notify_all();
  }
  std::optional<std::string> take_refusal() {
    std::lock_guard lock(gate_mutex);
    return std::exchange(refusal, std::nullopt);
  }
};

// Turns the program's output lines into session events, answers and mode bookkeeping.
class ClaudeReader {
 public:
  struct Setup {
    engine::EventSender events{std::shared_ptr<engine::EventChannel>()};
    std::shared_ptr<StdinQueue> queue;
    std::shared_ptr<TaskRunner> tasks;
    std::shared_ptr<ClaudeSessionState> state;
    std::function<std::optional<std::string>(std::string_view workspace)> load_mode;
    std::function<std::expected<void, std::string>(std::string_view workspace, std::string_view mode)> save_mode;
    std::string workspace;
    guard::TrustLevel trust = guard::TrustLevel::guarded;
    ClaudeSettingsFiles settings_files;
    std::string post_plan_mode;
    std::optional<std::string> fallback_mode;
    std::string model;  // as the session started, provider prefix included
    store::CostBasis cost_basis = store::CostBasis::Unrecorded;
    std::optional<std::string> route_base_url;  // where quarro's route sends the model calls
    // Carries the model calls of a route to quarro's endpoint; its count of what it served prices
    // the turns. Null when the program goes to its own endpoint.
    std::shared_ptr<gateway::ModelForwarder> forwarder;
    gateway::RateTable rates{gateway::RateMap{}};
    std::optional<Brokers> brokers;
  };
  explicit ClaudeReader(Setup setup) : setup_(std::move(setup)) {}

  // One line of output, trimmed or not; lines that are not JSON objects or match nothing are ignored.
  void handle_line(std::string_view line, std::stop_token stop = {});

  // The `done` of a turn that ends with no result (stopped, crashed, silent): the usage its model
  // calls had already reported, priced as a result's would be.
  guard::DoneEvent unfinished_done(bool is_error);

 private:
  void send(guard::HarnessEvent event, std::stop_token stop);
  void start_control_task(CanUseToolRequest request);
  void queue_line_later(std::string line);

  Setup setup_;
  std::string reported_model_;
  // The usage of each model call of the open turn, its sub-agents' included, by message id: the
  // program prints a message once per content block, each time with the usage so far.
  std::map<std::string, store::Usage> call_usage_;
  // Cleared when the person's own settings send the model calls elsewhere: quarro's rates are not theirs
  // (for a session without a forwarder, which counts only what it served).
  bool routed_as_chosen_ = true;
  // Priced by model when the program said which models served the turn.
  void price(guard::DoneEvent& done, const std::map<std::string, store::Usage>& by_model = {}) const;
  // As what the forwarder served since the last turn's end, whatever the program reports.
  void price_served(guard::DoneEvent& done) const;
  void judge_settings(const nlohmann::json* response);
};

}  // namespace quarro::runners
