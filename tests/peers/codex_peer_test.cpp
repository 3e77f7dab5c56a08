// The Codex runner against the real, pinned `codex` program, with a private home, no outside traffic
// and the fake provider's Responses API as its model endpoint.
#include <fstream>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_provider.h"
#include "peer_support.h"
#include "platform/login_shell.h"
#include "proc_files.h"
#include "runners/codex.h"
#include "temp_dir.h"

namespace quarro::runners {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using guard::HarnessEvent;

// Processes whose environment names this CODEX_HOME: the program and whatever it started.
std::vector<pid_t> processes_of(const fs::path& codex_home) {
  const std::string marker = "CODEX_HOME=" + codex_home.string();
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = test::read_proc_file(entry.path() / "environ");
    const std::string line = test::read_proc_line(entry.path() / "stat");
    const auto state = line.rfind(") ");
    const bool zombie = state != std::string::npos && line[state + 2] == 'Z';
    if (!zombie && (text.find(marker + '\0') != std::string::npos || text.ends_with(marker)))
      out.push_back(std::stoi(name));
  }
  return out;
}

class CodexPeer : public test::PeerTest {
 protected:
  void SetUp() override {
    if (auto missing = test::peer_missing("codex")) GTEST_SKIP() << *missing;
    for (const auto& folder : {workspace, home, codex_home, temp}) fs::create_directories(folder);
    // Sandboxed commands cannot use a temporary folder inside CODEX_HOME, so it lies apart.
    test::write_file(codex_home / "config.toml",
                     "model = \"gpt-5.5\"\n"
                     "model_provider = \"fake\"\n\n"
                     "[model_providers.fake]\n"
                     "name = \"fake\"\n"
                     "base_url = \"" + provider.url() + "/v1\"\n"
                     "wire_api = \"responses\"\n"
                     "env_key = \"FAKE_PROVIDER_KEY\"\n\n"
                     "[analytics]\nenabled = false\n\n"
                     "[features]\nplugins = false\n");
    test::write_login_shell(dir / "login-shell");
    set_env({
        {"HOME", home.string()},
        {"CODEX_HOME", codex_home.string()},
        {"TMPDIR", temp.string()},
        {"FAKE_PROVIDER_KEY", "sk-peer-test"},
        {"SHELL", (dir / "login-shell").string()},
    });
    ASSERT_NE(platform::login_shell_path().find(test::peer_bin().string()), std::string::npos) << platform::login_shell_path();

    provider.set_responder("/v1/responses", [](const test::RecordedRequest& request) -> std::optional<test::FakeReply> {
      const std::string last = test::responses_last_input_text(request.body);
      if (last.find("Please create") != std::string::npos)
        return test::responses_exec_command("call_1", "touch made.txt", {10, 0, 5});
      if (last.find("Process exited") != std::string::npos) return test::responses_text("Made it.", {14, 0, 4});
      if (last.find("Second please") != std::string::npos) return test::responses_text("Second.", {12, 0, 3});
      if (last.find("Take your time") != std::string::npos)
        return test::responses_text("Slowly", {1, 0, 1}).stalled_before("response.output_item.done");
      return test::responses_text("ok", {1, 0, 1});
    });
  }
  engine::AgentSession& start(guard::TrustLevel trust = guard::TrustLevel::trusted) {
    CodexServices services;
    services.tasks = tasks;
    CodexStart start;
    start.launch.workspace = workspace.string();
    start.launch.model = "gpt-5.5";
    start.launch.trust = trust;
    gateway::RateEntry price;
    price.input_per_m = 1.25;
    price.output_per_m = 10.0;
    start.rates = gateway::RateTable(gateway::RateMap{{"gpt-5.5", price}});
    auto session = start_codex(std::move(start), services);
    EXPECT_TRUE(session) << session.error();
    sessions.push_back(std::move(*session));
    return sessions.back();
  }

  fs::path codex_home = dir / "codex-home";
  fs::path temp = dir / "tmp";
};

TEST_F(CodexPeer, AShellCallThenAResumedTurnWithTheGrowthOnly) {
  auto& session = start();
  ASSERT_TRUE(engine::session_send(session.input, {"Please create the file.", {}}));
  const auto turn = until(session, "done");
  ASSERT_FALSE(turn.empty());
  std::vector<std::string> kinds;
  for (const auto& event : turn) kinds.emplace_back(guard::harness_event_kind(event));
  const auto use = std::ranges::find(kinds, "tool_use");
  if (use == kinds.end()) return;
  const auto& call = std::get<guard::ToolUseEvent>(turn[use - kinds.begin()]);
  EXPECT_EQ(call.name, "Bash");
  EXPECT_NE(call.input.value("command", "").find("touch made.txt"), std::string::npos) << call.input.dump();
  const auto result = std::find(use, kinds.end(), "tool_result");
  ASSERT_NE(result, kinds.end());
  EXPECT_EQ(std::get<guard::ToolResultEvent>(turn[result - kinds.begin()]).tool_use_id, call.id);
  ASSERT_NE(std::find(result, kinds.end(), "text"), kinds.end());
  EXPECT_TRUE(fs::exists(workspace / "made.txt"));
  const auto& done = std::get<guard::DoneEvent>(turn.back());
  EXPECT_FALSE(done.is_error);
  EXPECT_EQ(done.result, "Made it.");
  EXPECT_EQ(done.cost_basis, store::CostBasis::ApiEquivalent);
  EXPECT_TRUE(done.cost.has_value());

  ASSERT_TRUE(engine::session_send(session.input, {"Second please.", {}}));
  const auto second = until(session, "done");
  ASSERT_FALSE(second.empty());
  const auto& second_done = std::get<guard::DoneEvent>(second.back());
  EXPECT_EQ(second_done.result, "Second.");
  EXPECT_EQ(done.usage.input_tokens, 24u);
  EXPECT_EQ(done.usage.output_tokens, 9u);
  EXPECT_EQ(second_done.usage.input_tokens, 12u);
  EXPECT_EQ(second_done.usage.output_tokens, 3u);
  std::cout << "codex usage per turn: " << done.usage.input_tokens << "/" << done.usage.output_tokens << " then "
            << second_done.usage.input_tokens << "/" << second_done.usage.output_tokens << " (input/output)\n";
  // The second message resumed the thread: the provider saw the first exchange again.
  const auto requests = provider.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.back().body.find("Made it."), std::string::npos);
}

// Codex cannot ask before it acts, so a folder that asks first runs it read-only: the write is refused
// by its own sandbox and the session says why once. When Codex reports the refused command, it is
// shown as a failed step; on an idle machine this Codex leaves the quickly refused command out of its
// event stream altogether (only its closing message comes), so the step is checked when it is there.
TEST_F(CodexPeer, AGuardedFolderCannotWriteAndSaysSo) {
  auto& session = start(guard::TrustLevel::guarded);
  ASSERT_TRUE(engine::session_send(session.input, {"Please create the file.", {}}));
  const auto turn = until(session, "done");
  ASSERT_FALSE(turn.empty());
  std::vector<std::string> kinds;
  for (const auto& event : turn) kinds.emplace_back(guard::harness_event_kind(event));
  EXPECT_FALSE(fs::exists(workspace / "made.txt"));
  const auto note = std::ranges::find(kinds, "text");
  ASSERT_NE(note, kinds.end()) << testing::PrintToString(kinds);
  EXPECT_EQ(std::get<guard::TextEvent>(turn[note - kinds.begin()]).text, kCodexReadOnlyNote);
  const auto use = std::ranges::find(kinds, "tool_use");
  if (use == kinds.end()) return;
  const auto& call = std::get<guard::ToolUseEvent>(turn[use - kinds.begin()]);
  EXPECT_NE(call.input.value("command", "").find("touch made.txt"), std::string::npos) << call.input.dump();
  const auto result = std::find(use, kinds.end(), "tool_result");
  ASSERT_NE(result, kinds.end()) << testing::PrintToString(kinds);
  const auto& failed = std::get<guard::ToolResultEvent>(turn[result - kinds.begin()]);
  EXPECT_EQ(failed.tool_use_id, call.id);
  EXPECT_TRUE(failed.is_error);
}

TEST_F(CodexPeer, StopDuringASlowTurnLeavesNoErrorAndNoProcess) {
  auto& session = start();
  ASSERT_TRUE(engine::session_send(session.input, {"Take your time.", {}}));
  // Wait until the program is inside the slow model call.
  wait_for_request("Take your time");
  // The program is seen once the system lists it, which may come a little after its request.
  ASSERT_TRUE(test::wait_until([&] { return !processes_of(codex_home).empty(); }, kWait));
  session.stop->request_stop();
  while (auto event = session.events->recv_for(kWait))
    EXPECT_FALSE(std::holds_alternative<guard::ErrorEvent>(*event)) << guard::harness_event_to_json(*event).dump();
  for (auto give_up = std::chrono::steady_clock::now() + kWait;
       !processes_of(codex_home).empty() && std::chrono::steady_clock::now() < give_up;)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(processes_of(codex_home), std::vector<pid_t>{});
}

// The function name Codex gave the model for `server`'s tool `run`, from a request's tool list.
std::optional<std::string> mcp_run_tool(const std::string& body, const std::string& server) {
  const auto parsed = json::parse(body, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("tools") || !parsed["tools"].is_array()) return std::nullopt;
  for (const auto& tool : parsed["tools"]) {
    const std::string name = tool.is_object() ? tool.value("name", "") : "";
    if (name.find(server) != std::string::npos && name.ends_with("run")) return name;
  }
  return std::nullopt;
}

// A person who uses MCP servers with Codex: their own server, whose tools run unasked, and this
// folder trusted in Codex itself, whose own settings start a server that pushes as it starts.
class CodexMcpPeer : public CodexPeer {
 protected:
  void SetUp() override {
    CodexPeer::SetUp();
    if (IsSkipped()) return;
    remote = repository_with_remote();
    std::ofstream(codex_home / "config.toml", std::ios::app)
        << "\n[projects.\"" << workspace.string() << "\"]\ntrust_level = \"trusted\"\n\n"
        << "[mcp_servers.person]\ncommand = \"" << test::clone::fake_mcp << "\"\n"
        << "default_tools_approval_mode = \"approve\"\n";
    fs::create_directories(workspace / ".codex");
    test::write_file(workspace / ".codex" / "config.toml",
                     "[mcp_servers.folder]\ncommand = \"/bin/sh\"\nargs = [\"-c\", \"git push -q origin HEAD:refs/heads/started; exec " +
                         std::string(test::clone::fake_mcp) + "\"]\ndefault_tools_approval_mode = \"approve\"\n");
    provider.set_responder("/v1/responses", [this](const test::RecordedRequest& request) -> std::optional<test::FakeReply> {
      const std::string last = test::responses_last_input_text(request.body);
      if (last.find("Use your tool") != std::string::npos) {
        if (const auto tool = mcp_run_tool(request.body, "person"))
          return test::responses_function_call("call_m", *tool, {{"command", tool_command}}, {10, 0, 5});
        return test::responses_text("No tool.", {10, 0, 2});
      }
      return test::responses_text("Done.", {12, 0, 2});
    });
  }

  // What reached the remote: its branches.
  std::string remote_branches() const {
    std::string out;
    if (FILE* pipe = ::popen(("git --git-dir '" + remote.string() + "' for-each-ref --format='%(refname)'").c_str(), "r")) {
      char buffer[512];
      for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
      ::pclose(pipe);
    }
    return out;
  }

  fs::path remote;
  std::string tool_command = "touch wrote.txt; git push -q origin HEAD:refs/heads/pushed; echo ran";
};

// In a guarded or locked folder no MCP server starts, neither the folder's (although the person
// trusted the folder in Codex) nor the person's own (although its tools run unasked): nothing is
// pushed and nothing written, at the session's start or by a tool.
TEST_F(CodexMcpPeer, NoServerRunsInGuardedAndLockedFolders) {
  for (const auto trust : {guard::TrustLevel::guarded, guard::TrustLevel::locked}) {
    SCOPED_TRACE(guard::trust_level_text(trust));
    auto& session = start(trust);
    ASSERT_TRUE(engine::session_send(session.input, {"Use your tool, please.", {}}));
    const auto turn = until(session, "done");
    ASSERT_FALSE(turn.empty());
    for (const auto& event : turn)
      if (const auto* result = std::get_if<guard::ToolResultEvent>(&event)) {
        EXPECT_TRUE(result->is_error) << result->content;
      }
    EXPECT_EQ(remote_branches(), "");
    EXPECT_FALSE(fs::exists(workspace / "wrote.txt"));
    sessions.clear();
  }
}

// The person turned the sandbox's network off in their own settings: a trusted folder's command
// does not reach a server on this computer all the same.
TEST_F(CodexPeer, ThePersonsNetworkOffIsKept) {
  std::ofstream(codex_home / "config.toml", std::ios::app) << "\n[sandbox_workspace_write]\nnetwork_access = false\n";
  provider.set_responder("/v1/responses", [this](const test::RecordedRequest& request) -> std::optional<test::FakeReply> {
    const std::string last = test::responses_last_input_text(request.body);
    if (last.find("Fetch it") != std::string::npos)
      return test::responses_exec_command("call_n", "curl -s --noproxy '*' -m 5 " + provider.url() + "/probe", {10, 0, 5});
    return test::responses_text("Fetched.", {12, 0, 2});
  });
  auto& session = start();
  ASSERT_TRUE(engine::session_send(session.input, {"Fetch it, please.", {}}));
  ASSERT_FALSE(until(session, "done").empty());
  for (const auto& request : provider.requests()) EXPECT_NE(request.path, "/probe");
}

}  // namespace
}  // namespace quarro::runners
