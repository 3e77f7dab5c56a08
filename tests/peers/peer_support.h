// What the acceptance tests against the pinned agent programs share: where npm put them, why they
// are missing, a private home and a login shell whose search path finds them, a session's events read up to one kind,
// and the fixture that holds a test's folder, variables, fake provider and sessions.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "base/task_runner.h"
#include "engine/session.h"
#include "fakes/fake_provider.h"
#include "proc_files.h"
#include "temp_dir.h"
#include "clone_paths.h"

namespace quarro::test {

inline std::filesystem::path peer_bin() { return std::filesystem::path(quarro::test::clone::peers_dir) / "node_modules" / ".bin"; }

// Why `program` is not there to test against; nullopt when it is.
inline std::optional<std::string> peer_missing(std::string_view program) {
  if (std::filesystem::exists(peer_bin() / program)) return std::nullopt;
  std::ifstream error_file(quarro::test::clone::peers_install_error);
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

// A running process below this one: its id and the name the kernel shows for it.
struct Descendant {
  pid_t pid = 0;
  std::string name;
};

// Every process below this one that has not ended (zombies left out), read from /proc.
inline std::vector<Descendant> descendants() {
  std::map<pid_t, std::pair<pid_t, std::string>> parents;  // pid: parent, name
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string line = read_proc_line(entry.path() / "stat");
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (state == 'Z') continue;
    parents[std::stoi(line.substr(0, open))] = {parent, line.substr(open + 1, close - open - 1)};
  }
  std::vector<Descendant> out;
  for (const auto& [pid, entry] : parents) {
    pid_t up = entry.first;
    for (int depth = 0; depth < 64 && up > 1 && up != getpid(); ++depth) {
      const auto found = parents.find(up);
      up = found == parents.end() ? 0 : found->second.first;
    }
    if (up == getpid()) out.push_back({pid, entry.second});
  }
  return out;
}

// True once `done` holds, looking every 50 ms for at most `limit`.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (const auto give_up = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
  }
}

// True when none of `pids` runs any more: ended, or left as a zombie.
inline bool all_ended(const std::vector<pid_t>& pids) {
  for (const pid_t pid : pids) {
    const std::string line = read_proc_line(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z') return false;
  }
  return true;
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

// A peer test's private folder (with a workspace and a home in it), the variables it sets, the fake
// provider and the sessions it started; at its end the sessions go, held replies are let go and every task stops.
class PeerTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::seconds kWait{120};  // hang guard: the real program starts slowly under load

  void TearDown() override {
    sessions.clear();
    provider.release_stalls();
    tasks->request_stop();
    tasks->wait_idle();
  }

  // Sets (or, with nullopt, removes) each variable for the test's lifetime.
  void set_env(const std::vector<std::pair<std::string, std::optional<std::string>>>& values) {
    for (const auto& [name, value] : values) env.push_back(std::make_unique<ScopedEnv>(name, value));
  }

  // Runs git quietly, as a fixed person, on the default branch "main"; its exit status.
  static int git(const std::string& args) {
    return std::system(("git -c user.name=t -c user.email=t@t -c init.defaultBranch=main " + args + " >/dev/null 2>&1").c_str());
  }
  // The workspace as a repository with one commit and a bare remote "origin" that has no branch yet.
  std::filesystem::path repository_with_remote() {
    const auto remote = dir / "remote.git";
    EXPECT_EQ(git("init -q --bare '" + remote.string() + "'"), 0);
    EXPECT_EQ(git("-C '" + workspace.string() + "' init -q"), 0);
    write_file(workspace / "a.txt", "a");
    EXPECT_EQ(git("-C '" + workspace.string() + "' add a.txt"), 0);
    EXPECT_EQ(git("-C '" + workspace.string() + "' commit -q -m a"), 0);
    EXPECT_EQ(git("-C '" + workspace.string() + "' remote add origin '" + remote.string() + "'"), 0);
    return remote;
  }

  std::vector<guard::HarnessEvent> until(engine::AgentSession& session, std::string_view kind) {
    return peer_events_until(session, kind, provider, kWait);
  }

  // Waits, up to kWait, until the provider has been sent a request whose body holds `text`.
  void wait_for_request(std::string_view text) {
    for (auto give_up = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < give_up;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      for (const auto& request : provider.requests())
        if (request.body.find(text) != std::string::npos) return;
    }
  }

  TempDir dir;
  std::filesystem::path workspace = dir / "work";
  std::filesystem::path home = dir / "home";
  std::vector<std::unique_ptr<ScopedEnv>> env;
  FakeProvider provider;
  std::shared_ptr<TaskRunner> tasks = std::make_shared<TaskRunner>();
  std::vector<engine::AgentSession> sessions;
};

}  // namespace quarro::test
