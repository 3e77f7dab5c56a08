// The Codex runner: one `codex exec` child per message, fed the prompt on standard input, its JSON
// event lines read into session events; the thread id is kept so later messages resume the thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/task_runner.h"
#include "engine/session.h"
#include "engine/session_engine.h"
#include "gateway/cost.h"
#include "guard/trust_level.h"
#include "runners/child_io.h"
#include "runners/codex_settings.h"

namespace quarro::runners {

inline constexpr std::string_view kCodexRunner = "codex";
inline constexpr std::string_view kCodexDefaultModel = "codex-default";

inline constexpr std::string_view kCodexNotInstalled =
    "The Codex CLI is not installed. Install it with `npm install -g --prefix ~/.local @openai/codex`, then run "
    "`codex login` and sign in with ChatGPT.";
inline constexpr std::string_view kCodexStoppedEarly = "Codex stopped before finishing the turn.";
inline constexpr std::string_view kCodexReportedError = "Codex reported an error";
inline constexpr std::string_view kCodexReadOnlyNote =
    "Codex cannot ask before it acts, so in a folder set to ask first it runs read-only here. Set this folder to "
    "trusted to let it change files.";

// What the runner needs of the application besides the launch.
struct CodexServices {
  std::shared_ptr<TaskRunner> tasks;
  // The saved sandbox mode of a workspace for this runner.
  std::function<std::optional<std::string>(std::string_view workspace)> load_mode;
  // The catch-up text for a conversation begun elsewhere; nothing when there is nothing to catch up on.
  std::function<std::optional<std::string>(const std::vector<gateway::Message>&)> catch_up;
  std::optional<std::string> search_path;           // nullopt: the login shell's
  std::optional<std::filesystem::path> temp_folder;  // where image folders go; nullopt: the system's
  // How long `codex exec` may print nothing before the turn is ended and the program stopped.
  std::chrono::milliseconds silence_limit = kProgramSilenceLimit;
  // Where Codex's own settings are read from; nullopt: Codex's folder and the machine's, looked up
  // afresh for every turn.
  std::optional<CodexSettingsPlaces> settings_places;
};

struct CodexStart {
  engine::SessionLaunch launch;
  gateway::RateTable rates{gateway::RateMap{}};
};

std::expected<engine::AgentSession, std::string> start_codex(CodexStart start, const CodexServices& services);

// The engine's entry for `codex`.
engine::RunnerEntry codex_entry(CodexServices services);

// The sandbox of a turn: the saved mode in a trusted folder; read-only in a guarded or locked one
// (approvals are off, so the sandbox is its only guard); network access only outside locked folders,
// and never where the person's own settings turned it off.
struct CodexSandbox {
  std::string mode;
  bool network = true;
};
CodexSandbox codex_sandbox(guard::TrustLevel trust, const std::optional<std::string>& saved_mode,
                           bool person_network_off = false);

// The settings that keep Codex in a guarded or locked folder from starting anything of its own
// accord, each one `-c` value: the folder and every folder above it untrusted in Codex's eyes (so
// no .codex settings of theirs count, whatever trust the person gave them in Codex), every MCP server
// of the person's and the machine's off, and the plugins and apps that bring servers of their own
// off. Nothing in a trusted folder.
std::vector<std::string> codex_held_settings(guard::TrustLevel trust, const std::filesystem::path& workspace,
                                             const std::vector<std::string>& mcp_servers);

// The arguments after the program, for a new thread (no thread id) or a resumed one.
struct CodexTurnArgs {
  std::optional<std::string> thread_id;
  CodexSandbox sandbox;
  std::string workspace;
  std::string model;
  std::vector<std::string> images;  // file paths, in order
  std::vector<std::string> held;    // codex_held_settings
};
std::vector<std::string> codex_arguments(const CodexTurnArgs& turn);

// Codex's usage report: input counts the cached part apart; nullopt when the value is absent (null).
std::optional<store::Usage> parse_codex_usage(const nlohmann::json* usage);
store::Usage subtract_codex_usage(const store::Usage& later, const store::Usage& earlier);

// The file extension of an image's media type, as Codex reads it ("png" when unknown).
std::string_view codex_image_extension(std::string_view media_type);

// Reads one turn's output lines into session events; the thread id and the usage last reported
// outlive the turn, the rest is reset by begin_turn.
class CodexLineReader {
 public:
  CodexLineReader(std::string model, gateway::RateTable rates) : model_(std::move(model)), rates_(std::move(rates)) {}

  void begin_turn();
  // One line, its line end included or not; lines that are not JSON objects with a text `type` give nothing.
  std::vector<guard::HarnessEvent> read_line(std::string_view line);

  const std::optional<std::string>& thread_id() const { return thread_id_; }
  bool turn_completed() const { return completed_; }

 private:
  std::string model_;
  gateway::RateTable rates_;
  std::optional<std::string> thread_id_;
  std::set<std::string> started_;  // commands of this turn shown as started
  store::Usage previous_;
  bool completed_ = false;
  std::string result_;
};

// How much of standard error a turn keeps for its error text.
inline constexpr std::size_t kCodexStderrKept = 16 * 1024;

}  // namespace quarro::runners
