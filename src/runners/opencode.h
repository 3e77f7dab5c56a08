// The OpenCode runner: a private `opencode serve` child per session on a loopback port, one OpenCode
// session on it, prompts sent over HTTP, and its two event streams read into session events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/task_runner.h"
#include "engine/session.h"
#include "engine/session_engine.h"
#include "gateway/claude_route.h"
#include "gateway/cost.h"
#include "gateway/http_client.h"
#include "gateway/resident.h"
#include "guard/approval_broker.h"
#include "guard/risk.h"
#include "guard/trust_level.h"

namespace quarro::runners {

inline constexpr std::string_view kOpencodeRunner = "opencode";
inline constexpr std::string_view kOpencodeUser = "opencode";
inline constexpr std::string_view kLocalOllamaRoot = "http://127.0.0.1:11434";

// Every wait of the runner, as limits that tests can shorten.
struct OpencodeLimits {
  using ms = std::chrono::milliseconds;
  ms start_deadline{60'000};   // the server's "listening" line and a healthy answer
  ms health_interval{150};     // between health attempts
  ms health_attempt{2'000};    // one health attempt
  ms start_silence{30'000};    // a prompt accepted, no step started
  ms turn_silence{600'000};    // a turn started, then nothing
  ms reconnect_pause{500};     // the session stream ended; before opening it again
  ms connect_backoff{200};     // times the failures in a row, between attempts to open it
  ms listener_retry{2'000};    // the server-wide stream could not be opened
  ms approval_timeout = guard::kApprovalTimeout;
  ms wait_slice{100};          // how often a stream wait looks at the prompt count
};

// Where the memory notice of a failed step looks; the defaults ask this machine.
struct MemoryProbe {
  std::string ollama_root{kLocalOllamaRoot};
  std::function<std::optional<std::uint64_t>()> total_memory;  // unset: total_memory_bytes
};

// One OpenCode server as the runner talks to it: its address and the password it was started with,
// which every request carries as Basic auth and which is never written anywhere.
struct OpencodeServer {
  std::string base_url;  // "http://127.0.0.1:{port}", no trailing "/"
  std::string password;
  gateway::HttpRequest request(std::string method, std::string_view path, std::optional<std::string> json_body = {}) const;
};

// A fresh password for one server: 32 random bytes as hexadecimal.
std::string new_server_password();

// The provider id and the model id OpenCode is asked for, from the chat's model text.
std::pair<std::string, std::string> opencode_model_ids(std::string_view model);

// A port the system gives a loopback listener, which is then closed again.
std::expected<std::uint16_t, std::string> free_local_port();

// Health attempts, each within `limits.health_attempt`, until one answers 2xx or the start deadline passes.
std::expected<void, std::string> wait_for_opencode(const OpencodeServer& server, const OpencodeLimits& limits = {},
                                                   std::stop_token stop = {});

// Provider id -> its model ids in the order the server listed them; providers in byte order.
using OpencodeModels = std::map<std::string, std::vector<std::string>>;
std::expected<OpencodeModels, std::string> opencode_models(const gateway::HttpClient& client,
                                                           const OpencodeServer& server);

// The provider that serves the model when the list has one; else the error text for the person.
std::expected<std::string, std::string> choose_opencode_provider(const OpencodeModels& models,
                                                                 const std::string& provider, const std::string& model);

// The OpenCode session id of a session reply (status 2xx), or the error text.
std::expected<std::string, std::string> read_opencode_session_id(std::string_view body, std::string_view provider);

// The prompt body of one message.
nlohmann::json opencode_prompt_body(std::string_view text, const std::vector<engine::SessionImage>& images);

// One "data: " line of an OpenCode event stream.
struct OpencodeEvent {
  std::string type;
  std::optional<std::uint64_t> seq;
  nlohmann::json data;  // `data`, else `properties`, else null
};
std::optional<OpencodeEvent> parse_opencode_event(std::string_view line);

// Request ids already taken up in a session: both streams carry the same request.
class HandledRequests {
 public:
  // True the first time an id is offered.
  bool take(const std::string& id) {
    std::lock_guard lock(mutex_);
    return ids_.insert(id).second;
  }

 private:
  std::mutex mutex_;
  std::set<std::string, std::less<>> ids_;
};

// What a session's tasks share to answer OpenCode's requests.
struct OpencodeLink {
  OpencodeServer server;
  std::string session_id;
  std::string workspace;
  std::shared_ptr<const gateway::HttpClient> client;
  engine::EventSender events{std::shared_ptr<engine::EventChannel>()};
  guard::TrustLevel trust = guard::TrustLevel::guarded;
  std::shared_ptr<guard::PendingApprovals> approvals;  // null: nobody can be asked
  std::shared_ptr<guard::PendingQuestions> questions;
  std::shared_ptr<std::atomic<int>> pending_asks = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<HandledRequests> handled = std::make_shared<HandledRequests>();
  OpencodeLimits limits;
};

struct OpencodePermissionRequest {
  std::string id;
  std::string kind;
  std::vector<std::string> patterns;
  std::optional<std::string> call_id;  // the tool call it is for, when OpenCode names it
};
// The request in an event payload (the payload itself, or its "properties").
std::optional<OpencodePermissionRequest> read_opencode_permission(const nlohmann::json& payload);

struct PermissionReply {
  std::string reply;  // "once" or "reject"
  std::string message;
  bool operator==(const PermissionReply&) const = default;
};
// The person is asked: the reason shown and the risk named.
struct PermissionAsk {
  std::string reason;
  std::string detail;
  guard::Risk risk = guard::Risk::Write;
  bool operator==(const PermissionAsk&) const = default;
};
// The fixed rules, credential material and trust; relative patterns are read against the workspace.
std::variant<PermissionReply, PermissionAsk> decide_opencode_permission(const OpencodePermissionRequest& request,
                                                                       guard::TrustLevel trust,
                                                                       const std::filesystem::path& workspace);

// Decides one request (once per request id and session), asks the person where trust says so,
// posts the reply and reports a refusal or a lost reply as an event.
void answer_opencode_permission(const OpencodeLink& link, const nlohmann::json& payload, std::stop_token stop);

// The server-wide stream: permission requests and questions of this session, until stop.
void opencode_request_listener(const OpencodeLink& link, std::stop_token stop);

// The session stream's reading, one line at a time, kept apart from the connection for its tests.
class OpencodeEventReader {
 public:
  OpencodeEventReader(OpencodeLink link, gateway::RateTable rates, MemoryProbe memory)
      : link_(std::move(link)), rates_(std::move(rates)), memory_(std::move(memory)) {}

  void handle_line(std::string_view line, std::stop_token stop);
  // A prompt was accepted: a turn opens and waits for its first step.
  void prompt_accepted();
  // The wait passed its limit: the silence error when a turn is open and nobody is being asked.
  void silence(std::stop_token stop);
  // The session ends: an open turn gets its `done` with what it has.
  void end(std::stop_token stop);
  // How long the next wait may last.
  std::chrono::milliseconds wait_limit() const;

  std::optional<std::uint64_t> last_seq() const { return last_seq_; }
  bool turn_open() const { return turn_open_; }

 private:
  void send(guard::HarnessEvent event, std::stop_token stop);
  void step_ended(const nlohmann::json& data, std::stop_token stop);
  void step_failed(const nlohmann::json& data, std::stop_token stop);
  std::optional<std::string> memory_notice();

  OpencodeLink link_;
  gateway::RateTable rates_;
  MemoryProbe memory_;
  bool turn_open_ = false;
  bool turn_started_ = false;
  std::optional<std::uint64_t> last_seq_;
  std::uint32_t step_count_ = 0;
  store::Usage turn_usage_;
  std::string final_text_;
  std::optional<std::string> model_id_, provider_id_;
};

// A count the prompt task raises for every accepted prompt; the event task looks at it.
using PromptsSent = std::shared_ptr<std::atomic<std::uint64_t>>;

// The session stream: opened, read, resumed with ?after= when it breaks, until stop or lost for good.
void opencode_event_task(OpencodeLink link, gateway::RateTable rates, MemoryProbe memory, PromptsSent prompts_sent,
                         std::stop_token stop);

struct OpencodeServices {
  std::shared_ptr<TaskRunner> tasks;
  std::function<std::optional<std::string>(const std::vector<gateway::Message>&)> catch_up;
  std::optional<std::string> search_path;  // nullopt: the login shell's
  std::optional<std::string> program;      // nullopt: opencode_program()
  std::optional<std::filesystem::path> temp_folder;  // where a server's settings folder goes; nullopt: the system's
  OpencodeLimits limits;
  MemoryProbe memory;
};

struct OpencodeStart {
  engine::SessionLaunch launch;
  std::optional<gateway::ClaudeCliRoute> route;
  gateway::RateTable rates{gateway::RateMap{}};
  std::shared_ptr<guard::PendingApprovals> approvals;
  std::shared_ptr<guard::PendingQuestions> questions;
};

std::expected<engine::AgentSession, std::string> start_opencode(OpencodeStart start, const OpencodeServices& services);

// The engine's entry for `open-code`.
engine::RunnerEntry opencode_entry(OpencodeServices services);

// What the installed OpenCode can serve, by a short-lived server of its own; empty on any failure.
struct ServableOptions {
  std::optional<std::string> program;      // nullopt: opencode_program()
  std::optional<std::string> search_path;  // nullopt: the login shell's
  OpencodeLimits limits;
};
std::vector<std::string> opencode_servable_models(const ServableOptions& options = {});

// Texts the runner shows the person.
inline constexpr std::string_view kOpencodeUnguarded =
    "OpenCode cannot be held to ask before it acts, so Quarro does not run it in folders set to ask first or ask "
    "always. Set this folder to trusted to use OpenCode here, or pick another engine.";

}  // namespace quarro::runners
