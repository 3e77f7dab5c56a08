// The private OpenCode server of a session: its address and password, a free loopback port, the wait until
// it is ready, its output drained, its settings folder, and its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "gateway/http_client.h"
#include "guard/approval_broker.h"

namespace quarro::runners {

inline constexpr std::string_view kOpencodeRunner = "opencode";
inline constexpr std::string_view kOpencodeUser = "opencode";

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
  ms saved_answers{250};       // between readings of the answers OpenCode keeps, while a session runs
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

// A port the system gives a loopback listener, which is then closed again.
std::expected<std::uint16_t, std::string> free_local_port();

// Health attempts, each within `limits.health_attempt`, until one answers 2xx or the start deadline passes.
std::expected<void, std::string> wait_for_opencode(const OpencodeServer& server, const OpencodeLimits& limits = {},
                                                   std::stop_token stop = {});

// The last of what the server printed on its error output, for the texts that explain its end.
struct ServerStderr {
  std::mutex mutex;
  std::string tail;
  void append(std::string_view bytes);
  std::string text();
};

// The agent every session of the runner runs as.
inline constexpr const char* kOpencodeAgent = "build";

// One rule of the person's OpenCode settings: requests of `kind` whose pattern matches get `action`.
struct OpencodeRule {
  std::string kind;
  std::string pattern;
  std::string action;  // "allow", "ask" or "deny"
  bool operator==(const OpencodeRule&) const = default;
};

// OpenCode's wildcards: "*" any text, "?" one character; a pattern ending in " *" also matches
// without that ending.
bool opencode_wildcard_match(std::string_view text, std::string_view pattern);
// The action of the last rule that matches, as OpenCode reads its rules; nothing when none does.
std::optional<std::string> opencode_rule_action(const std::vector<OpencodeRule>& rules, std::string_view kind,
                                                std::string_view pattern);

namespace opencode_detail {

// The folder OpenCode reads the person's global settings from, whatever else it is told:
// $XDG_CONFIG_HOME/opencode, else ~/.config/opencode; nothing without either.
std::optional<std::filesystem::path> opencode_global_folder();
// The person's own OPENCODE_CONFIG_DIR, whose settings OpenCode reads after the global ones; the
// runner names its own folder there in its place.
std::optional<std::filesystem::path> opencode_person_config_dir();

// What a server of the runner is given: its settings file and their permission block, which is given
// again, last, through OPENCODE_CONFIG_CONTENT and OPENCODE_PERMISSION; and the person's own rules,
// for quarro's judgement to keep what they refuse.
struct OpencodeSettings {
  nlohmann::ordered_json file;
  nlohmann::ordered_json permission;
  std::vector<OpencodeRule> rules;
  // Each settings file that is there but cannot be read, with why: "{path} is not valid JSON: …".
  std::vector<std::string> unreadable;
};

// The person's global settings (config.json, opencode.json and opencode.jsonc of `global`, then
// opencode.json and opencode.jsonc of `person_config_dir`, merged in that order as OpenCode merges
// them: objects member by member at every depth, in the order written), with the rules of the project's own settings files (opencode.json and opencode.jsonc of `project`
// and of its .opencode folder) and then `permission_variable` (the person's OPENCODE_PERMISSION) over
// them. A `tools` block counts as OpenCode counts it: a tool turned on allows it, one turned off
// denies it, an agent's or mode's under its own permission block and the top-level one under every
// other. Under quarro's rules no rule answers a request unasked: every agent's and mode's own rules
// have "allow" made "ask" and keep "deny"; the permission block holds bare actions, "deny" for a kind
// the person refuses whole and "ask" for every other kind named and for the five always asked about.
// Files are read as OpenCode reads them, comments and trailing commas allowed; one that is there
// but cannot be read, or holds no object, adds nothing and is named in `unreadable`.
OpencodeSettings opencode_settings(const std::optional<std::filesystem::path>& global,
                                   const std::optional<std::filesystem::path>& project,
                                   const std::optional<std::string>& permission_variable,
                                   const std::optional<std::filesystem::path>& person_config_dir = std::nullopt);

// Every agent that OpenCode, by the rules it resolved, would let run some shell command without
// asking: its `/agent` answer (each agent's rules in the order it reads them) or its `/api/agent`
// answer (the rules its sessions act on, which read the folder's own settings after quarro's).
std::vector<std::string> agents_running_commands_unasked(const nlohmann::json& agents);

// An answer of "always" the person once gave OpenCode itself, which it keeps in its own data for a
// project (every folder outside a repository shares the one called "global").
struct SavedAnswer {
  std::string action;
  std::string resource;
  std::string project;
};

// The saved answers in OpenCode's `/api/permission/saved` answer that let some shell command run
// without asking: its sessions read each as an allow after every configured rule, so only a refusal
// of the command could outrank it.
std::vector<SavedAnswer> saved_answers_running_commands(const nlohmann::json& saved);

// The folder OpenCode keeps its own data in (sessions, saved answers): $XDG_DATA_HOME/opencode, else
// ~/.local/share/opencode; nothing without either.
std::optional<std::filesystem::path> opencode_data_folder();

// Where the person's OpenCode settings may be: settings files, the managed folder's first, and the
// folders whose `agent` and `agents` subfolders hold agents of their own files.
struct OpencodeSettingsPlaces {
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> agent_folders;
};
OpencodeSettingsPlaces opencode_settings_places(const std::optional<std::filesystem::path>& global,
                                                const std::filesystem::path& project, const std::filesystem::path& managed);

// Which setting in `places` lets `agent` (or every agent) run shell commands unasked: "`{path}` in
// {file}", or an agent file's path; nothing when none says so.
std::optional<std::string> setting_running_commands(const OpencodeSettingsPlaces& places, std::string_view agent);

// The package-lock.json of that folder: it lists the plugin package OpenCode would otherwise fetch
// from npm into the folder at every start.
inline constexpr std::string_view kOpencodeSettledPlugins =
    R"({"lockfileVersion":3,"requires":true,"packages":{"":{"dependencies":{"@opencode-ai/plugin":"*"}}}})";

// The runner's permission settings for one server, in a folder of quarro's named to it by
// OPENCODE_CONFIG_DIR: the pinned OpenCode's sessions take permissions from configuration files and
// not from OPENCODE_CONFIG_CONTENT. That folder stands in for the person's global one, so its
// settings carry the person's own (providers, models, keys) under quarro's rules, written afresh at
// every start. The folder is the person's alone and goes with the server.
class PermissionFolder {
 public:
  PermissionFolder(const PermissionFolder&) = delete;
  PermissionFolder& operator=(const PermissionFolder&) = delete;
  ~PermissionFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

  static std::expected<std::shared_ptr<PermissionFolder>, std::string> write(const std::filesystem::path& temp,
                                                                             std::string_view config);

 private:
  explicit PermissionFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

void kill_and_reap(ChildProcess& child);

std::string start_timeout_text(const OpencodeLimits& limits);

// Waits for the server's own word that it listens on this port, with the child still running;
// a connection made before it can hang. Its error output goes to `stderr_tail`; output that is not
// UTF-8 text ends the wait at once.
std::expected<void, std::string> wait_for_listening(ChildProcess& child, std::uint16_t port, const OpencodeLimits& limits,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    ServerStderr& stderr_tail);

// Reads the server's output for as long as it runs, so it never stalls on a full pipe, keeping the
// last of its error output.
void drain_output(std::shared_ptr<ChildProcess> child, std::shared_ptr<ServerStderr> stderr_tail, std::stop_token over);

// True once the server answers its health check, trying until `deadline`.
bool healthy_before(const OpencodeServer& server, const OpencodeLimits& limits,
                    std::chrono::steady_clock::time_point deadline, std::stop_token stop);

}  // namespace opencode_detail
}  // namespace quarro::runners
