// The OpenCode runner's session: a private `opencode serve` child per session on a loopback port, one
// OpenCode session on it, prompts sent over HTTP, its two event streams read, and Stop.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/task_runner.h"
#include "engine/session.h"
#include "engine/session_engine.h"
#include "gateway/claude_route.h"
#include "gateway/cost.h"
#include "gateway/http_client.h"
#include "guard/approval_broker.h"
#include "runners/opencode_events.h"
#include "runners/opencode_permissions.h"
#include "runners/opencode_rules.h"
#include "runners/opencode_server.h"

namespace quarro::runners {

// The provider id and the model id OpenCode is asked for, from the chat's model text.
std::pair<std::string, std::string> opencode_model_ids(std::string_view model);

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

struct OpencodeServices {
  std::shared_ptr<TaskRunner> tasks;
  std::function<std::optional<std::string>(const std::vector<gateway::Message>&)> catch_up;
  std::optional<std::string> search_path;  // nullopt: the login shell's
  std::optional<std::string> program;      // nullopt: opencode_program()
  std::optional<std::filesystem::path> temp_folder;  // where a server's settings folder goes; nullopt: the system's
  std::filesystem::path managed_folder = "/etc/opencode";  // the settings OpenCode reads over every other
  OpencodeLimits limits;
  MemoryProbe memory;
};

struct OpencodeStart {
  engine::SessionLaunch launch;
  std::optional<gateway::ClaudeCliRoute> route;
  gateway::RateTable rates{gateway::RateMap{}};
  std::shared_ptr<guard::PendingApprovals> approvals;
  std::shared_ptr<guard::PendingQuestions> questions;
  std::shared_ptr<changes::OpeningSweep> sweeps;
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
