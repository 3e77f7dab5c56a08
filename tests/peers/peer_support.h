// What the acceptance tests against the pinned agent programs share: where npm put them, why they
// are missing, a private home and a login shell whose search path finds them, and a session's events read up to one kind.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/session.h"
#include "fakes/fake_provider.h"
#include "temp_dir.h"

namespace quarro::test {

inline std::filesystem::path peer_bin() { return std::filesystem::path(PEERS_DIR) / "node_modules" / ".bin"; }

// Why `program` is not there to test against; nullopt when it is.
inline std::optional<std::string> peer_missing(std::string_view program) {
  if (std::filesystem::exists(peer_bin() / program)) return std::nullopt;
  std::ifstream error_file(PEERS_INSTALL_ERROR);
  std::string reason((std::istreambuf_iterator<char>(error_file)), std::istreambuf_iterator<char>());
  if (reason.empty()) reason = "scripts/setup has not installed them";
  return "agent programs could not be installed from npm: " + reason;
}

// A login shell (for SHELL) that answers the pinned programs' folder before the system's.
inline void write_login_shell(const std::filesystem::path& file) {
  write_file(file, "#!/bin/sh\nprintf %s '" + peer_bin().string() + ":/usr/bin:/bin'\n");
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

// For the test's lifetime: HOME in `home` (with a .claude folder), Claude Code kept quiet and offline,
// and SHELL a login shell in `dir` that answers the pinned programs' folder first.
inline void use_peer_home(const std::filesystem::path& dir, const std::filesystem::path& home,
                          std::vector<std::unique_ptr<ScopedEnv>>& env) {
  std::filesystem::create_directories(home / ".claude");
  write_login_shell(dir / "login-shell");
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"HOME", home.string()},
           {"CLAUDE_CONFIG_DIR", (home / ".claude").string()},
           {"DISABLE_AUTOUPDATER", "1"},
           {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
           {"DISABLE_TELEMETRY", "1"},
           {"DISABLE_ERROR_REPORTING", "1"},
           {"SHELL", (dir / "login-shell").string()},
       })
    env.push_back(std::make_unique<ScopedEnv>(name, value));
}

// Events up to the first of `kind`; a session error fails the test with its text, and a missing
// `kind` with what the provider saw.
inline std::vector<guard::HarnessEvent> peer_events_until(engine::AgentSession& session, std::string_view kind,
                                                          const FakeProvider& provider, std::chrono::seconds wait) {
  std::vector<guard::HarnessEvent> out;
  while (auto event = session.events->recv_for(wait)) {
    out.push_back(*event);
    if (auto* error = std::get_if<guard::ErrorEvent>(&*event)) ADD_FAILURE() << error->message;
    if (guard::harness_event_kind(*event) == kind) break;
  }
  if (out.empty() || guard::harness_event_kind(out.back()) != kind) {
    std::string seen;
    for (const auto& request : provider.requests()) seen += request.path + " " + request.body.substr(0, 2000) + "\n";
    ADD_FAILURE() << "no " << kind << "; provider saw:\n" << seen;
  }
  return out;
}

}  // namespace quarro::test
