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

namespace opencode_detail {

// The package-lock.json of a server's settings folder (below): it lists the plugin package OpenCode would otherwise fetch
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
