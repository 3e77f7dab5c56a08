/*
 * Checks the Codex runner from its pure parts up to whole sessions. The first tests cover the
 * arguments built from trust and saved mode, the reader that turns output lines into events, the
 * settings files, and the usage arithmetic. The FakeCodex tests then start real sessions on a
 * scripted program: a message goes in, one run of the program handles it, events come back on a
 * channel, and the log shows what the program was given. Thread id and usage totals pass from one
 * turn to the next, so the order of messages matters. The last test takes the same path through
 * the engine and its stored settings.
 */
#include "runners/codex.h"

#include <algorithm>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "app/session_commands.h"
#include "engine/runner_modes.h"
#include "guard/approvals.h"
#include "fake_program_fixture.h"
#include "runner_checks.h"
#include "store/conversations.h"
#include "temp_dir.h"
#include "clone_paths.h"

namespace quarro::runners {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using guard::HarnessEvent;
using guard::TrustLevel;

TEST(CodexArguments, OverTrustSavedModeThreadAndModel) {
  struct Case {
    TrustLevel trust;
    std::optional<std::string> saved;
    std::optional<std::string> thread;
    std::string model;
    std::vector<std::string> images;
    std::vector<std::string> expected;
  };
  // The settings that recur in the rows below. Approvals are "never" in every row, so the sandbox
  // mode and the network switch are what differ by trust.
  const std::string effort = "model_reasoning_effort=high", never = R"(approval_policy="never")";
  const std::string net_on = "sandbox_workspace_write.network_access=true";
  const std::string net_off = "sandbox_workspace_write.network_access=false";
  // An empty model and "codex-default" both leave out "-m", so Codex picks its own. The network is
  // off in locked folders alone; guarded ones keep it but are read-only. The closing "-" makes
  // Codex read the prompt from standard input, which keeps the message out of the argument list.
  const std::vector<Case> cases{
      // No saved mode: the trust level decides; a folder that asks first gets no writes at all.
      {TrustLevel::guarded, std::nullopt, std::nullopt, "gpt-5.5", {},
       {"exec", "--json", "--skip-git-repo-check", "-c", effort, "-c", never, "-c", net_on, "--sandbox",
        "read-only", "-C", "/w", "-m", "gpt-5.5", "-"}},
      {TrustLevel::guarded, "danger-full-access", std::nullopt, "gpt-5.5", {},
       {"exec", "--json", "--skip-git-repo-check", "-c", effort, "-c", never, "-c", net_on, "--sandbox",
        "read-only", "-C", "/w", "-m", "gpt-5.5", "-"}},
      {TrustLevel::trusted, std::nullopt, std::nullopt, "codex-default", {},
       {"exec", "--json", "--skip-git-repo-check", "-c", effort, "-c", never, "-c", net_on, "--sandbox",
        "workspace-write", "-C", "/w", "-"}},
      {TrustLevel::locked, std::nullopt, std::nullopt, "", {},
       {"exec", "--json", "--skip-git-repo-check", "-c", effort, "-c", never, "-c", net_off, "--sandbox", "read-only",
        "-C", "/w", "-"}},
      // A saved mode holds in trusted folders; a locked folder is read-only whatever is saved.
      {TrustLevel::trusted, "danger-full-access", std::nullopt, "o3", {},
       {"exec", "--json", "--skip-git-repo-check", "-c", effort, "-c", never, "-c", net_on, "--sandbox",
        "danger-full-access", "-C", "/w", "-m", "o3", "-"}},
      {TrustLevel::locked, "danger-full-access", std::nullopt, "o3", {},
       {"exec", "--json", "--skip-git-repo-check", "-c", effort, "-c", never, "-c", net_off, "--sandbox", "read-only",
        "-C", "/w", "-m", "o3", "-"}},
      // Resumed: the mode as a setting, no folder, the thread id before "-"; images in order.
      {TrustLevel::trusted, "read-only", "t-1", "openai/gpt-5.5", {"/tmp/i/0.png", "/tmp/i/1.webp"},
       {"exec", "resume", "--json", "--skip-git-repo-check", "-c", effort, "-c", never, "-c", net_on, "-c",
        "sandbox_mode=read-only", "-m", "openai/gpt-5.5", "-i", "/tmp/i/0.png", "-i", "/tmp/i/1.webp", "t-1", "-"}},
      {TrustLevel::locked, "workspace-write", "t-2", "codex-default", {},
       {"exec", "resume", "--json", "--skip-git-repo-check", "-c", effort, "-c", never, "-c", net_off, "-c",
        "sandbox_mode=read-only", "t-2", "-"}},
  };
  for (const auto& c : cases) {
    // Trust and saved mode are first settled into one sandbox, and the arguments are built from
    // that, so codex_arguments itself makes no decision about trust. The last, empty list is for
    // extra settings.
    EXPECT_EQ(codex_arguments({c.thread, codex_sandbox(c.trust, c.saved), "/w", c.model, c.images, {}}), c.expected)
        << guard::trust_level_text(c.trust) << " " << c.saved.value_or("-") << " " << c.thread.value_or("-");
  }
}

TEST(CodexLineReader, EventLinesBecomeEvents) {
  struct Case {
    std::string line;
    // Only the keys written here are compared, so a row may leave out what it is not about; the
    // number of events must match exactly.
    json expected;  // the events' JSON
  };
  // One reader takes these lines in order, so rows depend on earlier ones. "i1" was started
  // before, so its end gives a result alone; "i2" was not, so its end brings a tool_use first and
  // the result has something to belong to. A command fails on a non-zero integer exit code or a
  // status of "failed" or "declined"; the string "2" and null are not failures by themselves.
  const std::vector<Case> cases{
      {R"({"type":"thread.started","thread_id":"t-1"})",
       json::array({{{"kind", "init"}, {"model", "gpt-5.5"}, {"tools", json::array()}, {"session_id", "t-1"},
                     {"parent_tool_use_id", nullptr}, {"slash_commands", json::array()}}})},
      // A second thread id replaces the first without another init.
      {R"({"type":"thread.started","thread_id":"t-2"})", json::array()},
      {R"({"type":"thread.started","thread_id":""})", json::array()},
      {R"({"type":"item.started","item":{"id":"i1","type":"command_execution","command":"ls -a"}})",
       json::array({{{"kind", "tool_use"}, {"id", "i1"}, {"name", "Bash"}, {"input", {{"command", "ls -a"}}}, {"parent_tool_use_id", nullptr}}})},
      {R"({"type":"item.started","item":{"type":"command_execution"}})",
       json::array({{{"kind", "tool_use"}, {"id", "item"}, {"name", "Bash"}, {"input", {{"command", ""}}}, {"parent_tool_use_id", nullptr}}})},
      {R"({"type":"item.completed","item":{"id":"i1","type":"command_execution","aggregated_output":"a\n","exit_code":0}})",
       json::array({{{"kind", "tool_result"}, {"tool_use_id", "i1"}, {"is_error", false}, {"content", "a\n"}, {"parent_tool_use_id", nullptr}}})},
      {R"({"type":"item.completed","item":{"id":"i2","type":"command_execution","exit_code":2}})",
       json::array({{{"kind", "tool_use"}, {"id", "i2"}, {"input", {{"command", ""}}}},
                    {{"kind", "tool_result"}, {"tool_use_id", "i2"}, {"is_error", true}, {"content", ""}, {"parent_tool_use_id", nullptr}}})},
      {R"({"type":"item.completed","item":{"id":"i3","type":"command_execution","exit_code":"2"}})",
       json::array({{{"kind", "tool_use"}, {"id", "i3"}, {"input", {{"command", ""}}}},
                    {{"kind", "tool_result"}, {"tool_use_id", "i3"}, {"is_error", false}, {"content", ""}, {"parent_tool_use_id", nullptr}}})},
      {R"({"type":"item.completed","item":{"id":"i4","type":"command_execution","exit_code":null}})",
       json::array({{{"kind", "tool_use"}, {"id", "i4"}, {"input", {{"command", ""}}}},
                    {{"kind", "tool_result"}, {"tool_use_id", "i4"}, {"is_error", false}, {"content", ""}, {"parent_tool_use_id", nullptr}}})},
      // A command refused before it ran comes only finished: it is still shown as a failed step.
      {R"({"type":"item.completed","item":{"id":"i5","type":"command_execution","command":"touch x","aggregated_output":"","exit_code":null,"status":"declined"}})",
       json::array({{{"kind", "tool_use"}, {"id", "i5"}, {"name", "Bash"}, {"input", {{"command", "touch x"}}}},
                    {{"kind", "tool_result"}, {"tool_use_id", "i5"}, {"is_error", true}}})},
      {R"({"type":"item.completed","item":{"id":"i6","type":"command_execution","command":"touch y","exit_code":1,"status":"failed"}})",
       json::array({{{"kind", "tool_use"}, {"id", "i6"}, {"input", {{"command", "touch y"}}}},
                    {{"kind", "tool_result"}, {"tool_use_id", "i6"}, {"is_error", true}}})},
      {R"({"type":"item.completed","item":{"id":"g","type":"file_change","status":"failed","changes":[{"path":"a.txt","kind":"add"}]}})",
       json::array({{{"kind", "tool_use"}, {"id", "g#0"}, {"name", "Write"}},
                    {{"kind", "tool_result"}, {"tool_use_id", "g#0"}, {"is_error", true}}})},
      // Three changes, the second without a path: ids #0 and #2.
      {R"({"type":"item.completed","item":{"id":"f","type":"file_change","changes":[{"path":"a.txt","kind":"add"},{"kind":"update"},{"path":"c.txt","kind":"delete"},{"path":"d.txt"}]}})",
       json::array({{{"kind", "tool_use"}, {"id", "f#0"}, {"name", "Write"}, {"input", {{"file_path", "a.txt"}}}, {"parent_tool_use_id", nullptr}},
                    {{"kind", "tool_result"}, {"tool_use_id", "f#0"}, {"is_error", false}, {"content", ""}, {"parent_tool_use_id", nullptr}},
                    {{"kind", "tool_use"}, {"id", "f#2"}, {"name", "Delete"}, {"input", {{"file_path", "c.txt"}}}, {"parent_tool_use_id", nullptr}},
                    {{"kind", "tool_result"}, {"tool_use_id", "f#2"}, {"is_error", false}, {"content", ""}, {"parent_tool_use_id", nullptr}},
                    {{"kind", "tool_use"}, {"id", "f#3"}, {"name", "Edit"}, {"input", {{"file_path", "d.txt"}}}, {"parent_tool_use_id", nullptr}},
                    {{"kind", "tool_result"}, {"tool_use_id", "f#3"}, {"is_error", false}, {"content", ""}, {"parent_tool_use_id", nullptr}}})},
      // MCP tool calls, named as the other runners name them, their answer's text blocks joined.
      {R"({"type":"item.started","item":{"id":"p1","type":"mcp_tool_call","server":"qx","tool":"run","arguments":{"command":"ls"},"status":"in_progress"}})",
       json::array({{{"kind", "tool_use"}, {"id", "p1"}, {"name", "mcp__qx__run"}, {"input", {{"command", "ls"}}}}})},
      {R"({"type":"item.completed","item":{"id":"p1","type":"mcp_tool_call","server":"qx","tool":"run","arguments":{"command":"ls"},"result":{"content":[{"type":"text","text":"a"},{"type":"image","data":"AA=="},{"type":"text","text":"b"}]},"status":"completed"}})",
       json::array({{{"kind", "tool_result"}, {"tool_use_id", "p1"}, {"is_error", false},
                     {"content", "a\n{\"data\":\"AA==\",\"type\":\"image\"}\nb"}}})},
      {R"({"type":"item.completed","item":{"id":"p2","type":"mcp_tool_call","server":"qx","tool":"run","arguments":null,"error":{"message":"no such server"},"status":"failed"}})",
       json::array({{{"kind", "tool_use"}, {"id", "p2"}, {"name", "mcp__qx__run"}, {"input", json::object()}},
                    {{"kind", "tool_result"}, {"tool_use_id", "p2"}, {"is_error", true}, {"content", "no such server"}}})},
      {R"({"type":"item.completed","item":{"id":"p3","type":"mcp_tool_call","server":"qx","tool":"run","arguments":{},"result":{"content":[]},"status":"failed"}})",
       json::array({{{"kind", "tool_use"}, {"id", "p3"}}, {{"kind", "tool_result"}, {"tool_use_id", "p3"}, {"is_error", true}}})},
      {R"({"type":"item.started","item":{"id":"f","type":"file_change","changes":[{"path":"a.txt"}]}})", json::array()},
      {R"({"type":"item.started","item":{"id":"m","type":"agent_message","text":"early"}})", json::array()},
      {R"({"type":"item.completed","item":{"id":"m","type":"agent_message","text":"Hello."}})",
       json::array({{{"kind", "text"}, {"text", "Hello."}, {"parent_tool_use_id", nullptr}}})},
      {R"({"type":"item.completed","item":{"id":"r","type":"reasoning","text":"hmm"}})", json::array()},
      {R"({"type":"item.completed"})", json::array()},
      {R"({"type":"error","message":"rate limited"})",
       json::array({{{"kind", "error"}, {"message", "rate limited"}}})},
      {R"({"type":"error","message":{"text":"x"}})", json::array({{{"kind", "error"}, {"message", "Codex reported an error"}}})},
      {R"({"type":"turn.started"})", json::array()},
      {R"({"type":7})", json::array()},
      {R"(["type","error"])", json::array()},
      {"not json", json::array()},
      {R"({"type":"turn.completed","usage":{"input_tokens":100,"cached_input_tokens":40,"output_tokens":7}})",
       json::array({{{"kind", "done"}, {"result", "Hello."}, {"is_error", false},
                     {"usage", {{"input_tokens", 60}, {"output_tokens", 7}, {"cache_read_tokens", 40}, {"cache_write_tokens", nullptr},
                               {"cache_write_5m_tokens", nullptr}, {"cache_write_1h_tokens", nullptr}, {"calls", nullptr},
                               {"reasoning_tokens", nullptr}}},
                     {"cost", nullptr}, {"cost_basis", "api_equivalent"}, {"num_turns", 1}, {"speed", nullptr},
                     {"fold", nullptr}, {"parent_tool_use_id", nullptr}}})},
  };
  // The rate table is empty, so the final done has no cost. Its input is 100 - 40 = 60, because
  // cached tokens are reported apart, and its result is the last agent message, "Hello."
  CodexLineReader reader("gpt-5.5", gateway::RateTable(gateway::RateMap{}));
  reader.begin_turn();
  for (const auto& c : cases) {
    json got = json::array();
    // Going through text gives plain json values whatever JSON type the function returns, so the
    // comparison does not depend on the order of keys.
    for (const auto& event : reader.read_line(c.line)) got.push_back(json::parse(guard::harness_event_to_json(event).dump()));
    // Has to stop the test, because the loop below uses one index for both lists.
    ASSERT_EQ(got.size(), c.expected.size()) << c.line << "\n" << got.dump();
    // Looking up a missing key here yields null, so an expected null also matches a key the event
    // does not have.
    for (std::size_t i = 0; i < got.size(); ++i)
      for (const auto& [key, value] : c.expected[i].items()) EXPECT_EQ(got[i][key], value) << c.line << " " << key;
  }
  // The second id replaced the first, and the empty one after it changed nothing. A later resume
  // depends on this value.
  EXPECT_EQ(reader.thread_id(), "t-2");
  EXPECT_TRUE(reader.turn_completed());
}

// The person's and the machine's Codex settings, read as Codex layers them: the servers they name and
// whether the network is off, from the system's files, config.toml and the selected profile.
TEST(CodexSettings, ReadWhereCodexReads) {
  struct Case {
    const char* name;
    // "home/" stands for Codex's own folder and "etc/" for the machine's; a path outside both
    // shows that a file there is not read.
    std::vector<std::pair<std::string, std::string>> files;  // path in the test folder, text
    std::vector<std::string> servers;
    bool network_off = false;
    // Counts files that exist but could not be used. A missing file is not one of them.
    std::size_t unreadable = 0;
  };
  // Server names come out sorted, so "a.1" precedes "b" although the file names "b" first. The
  // selected profile adds its table, giving "t", and its own file, giving "f"; the unselected
  // profile adds nothing. The name "../x" would lead to a real file beside the folder, yet it
  // brings no server and no error. One hundred open brackets are past the nesting limit, but not
  // when they stand in a comment or a string.
  const std::vector<Case> cases{
      {"nothing there", {}, {}},
      {"the person's servers and network",
       {{"home/config.toml", "[mcp_servers.b]\ncommand = \"b\"\n[mcp_servers.\"a.1\"]\nurl = \"http://x\"\n"
                             "[sandbox_workspace_write]\nnetwork_access = false\n"}},
       {"a.1", "b"}, true},
      {"dotted and inline forms",
       {{"home/config.toml", "sandbox_workspace_write.network_access = false\nmcp_servers = { c = { command = \"c\" } }\n"}},
       {"c"}, true},
      {"network left on", {{"home/config.toml", "[sandbox_workspace_write]\nnetwork_access = true\n"}}, {}, false},
      {"the machine's files",
       {{"etc/config.toml", "[mcp_servers.sys]\ncommand = \"s\"\n"},
        {"etc/managed_config.toml", "[sandbox_workspace_write]\nnetwork_access = false\n[mcp_servers.managed]\ncommand = \"m\"\n"}},
       {"managed", "sys"}, true},
      {"a profile as a table and as a file",
       {{"home/config.toml", "profile = \"work\"\n[profiles.work.mcp_servers.t]\ncommand = \"t\"\n"
                             "[profiles.home.mcp_servers.unselected]\ncommand = \"u\"\n"},
        {"home/work.config.toml", "[mcp_servers.f]\ncommand = \"f\"\n[sandbox_workspace_write]\nnetwork_access = false\n"}},
       {"f", "t"}, true},
      {"a profile name that is a path names no file",
       {{"home/config.toml", "profile = \"../x\"\n"}, {"x.config.toml", "[mcp_servers.x]\ncommand = \"x\"\n"}}, {}},
      {"not TOML", {{"home/config.toml", "[mcp_servers\n"}}, {}, false, 1},
      {"nested past the limit", {{"home/config.toml", "a = " + std::string(100, '[') + std::string(100, ']') + "\n"}}, {}, false, 1},
      {"brackets in strings and comments are not nesting",
       {{"home/config.toml", "# " + std::string(100, '[') + "\na = \"" + std::string(100, '{') + "\"\nb = '''" +
                                 std::string(100, '[') + "'''\n[mcp_servers.ok]\ncommand = \"ok\"\n"}},
       {"ok"}},
  };
  for (const auto& c : cases) {
    test::TempDir temp;
    fs::create_directories(temp / "home");
    fs::create_directories(temp / "etc");
    for (const auto& [path, text] : c.files) test::write_file(temp / path, text);
    // The two folders are passed in explicitly, so the settings of the machine running the test
    // have no influence.
    const auto read = read_codex_settings({temp / "home", temp / "etc"});
    EXPECT_EQ(read.mcp_servers, c.servers) << c.name;
    EXPECT_EQ(read.network_off, c.network_off) << c.name;
    EXPECT_EQ(read.unreadable.size(), c.unreadable) << c.name << ": " << testing::PrintToString(read.unreadable);
  }
  // A settings file that is a folder cannot be read; no Codex folder at all reads the machine's alone.
  test::TempDir temp;
  // This makes a folder named like the settings file. It exists but cannot be read, so it must be
  // reported and not taken for missing.
  fs::create_directories(temp / "home" / "config.toml");
  EXPECT_EQ(read_codex_settings({temp / "home", temp / "etc"}).unreadable.size(), 1u);
  // No "etc" folder was made here, and its absence is not an error either.
  EXPECT_TRUE(read_codex_settings({std::nullopt, temp / "etc"}).unreadable.empty());
}

TEST(CodexSettings, CodexsFolderIsCodexHomeElseHomes) {
  // The folder does not need to exist: the function works out a path and leaves looking for it to
  // the caller.
  test::ScopedEnv home("HOME", "/h");
  {
    // The inner blocks end each override before the next begins, so the cases do not overlap.
    test::ScopedEnv codex_home("CODEX_HOME", std::nullopt);
    EXPECT_EQ(codex_home_folder(), fs::path("/h/.codex"));
  }
  {
    test::ScopedEnv codex_home("CODEX_HOME", "/elsewhere/codex");
    EXPECT_EQ(codex_home_folder(), fs::path("/elsewhere/codex"));
  }
  // A value of spaces alone counts as unset; taken literally it would name a folder called "  ".
  test::ScopedEnv codex_home("CODEX_HOME", "  ");
  EXPECT_EQ(codex_home_folder(), fs::path("/h/.codex"));
}

// In guarded and locked folders Codex is told to trust no folder from the workspace up, to start none
// of the servers it was given, and to bring in none of its plugins' and apps'; a trusted folder is left as it is.
TEST(CodexHeldSettings, GuardedAndLockedFoldersStartNothingOfTheirOwn) {
  // A server is passed in, yet a trusted folder must get no extra settings at all, not even to
  // switch that server off.
  EXPECT_TRUE(codex_held_settings(TrustLevel::trusted, "/a/b", {"x"}).empty());
  const std::vector<std::string> features{"features.plugins=false", "features.apps=false",
                                          "features.skill_mcp_dependency_install=false"};
  for (const auto trust : {TrustLevel::guarded, TrustLevel::locked}) {
    // Every folder from the root down to the workspace is marked untrusted, as trust given to a
    // parent could otherwise reach it. Names become quoted TOML keys, so the quote and backslash
    // in the first server name need escaping; unescaped, they would end the key early and break
    // the setting.
    std::vector<std::string> expected{
        R"(projects={"/"={trust_level="untrusted"},"/nowhere-q"={trust_level="untrusted"},"/nowhere-q/b"={trust_level="untrusted"}})",
        R"(mcp_servers={"we\"ird\\"={enabled=false},"x"={enabled=false}})"};
    expected.insert(expected.end(), features.begin(), features.end());
    // The slash at the end of the path must not add a further entry for the same folder.
    EXPECT_EQ(codex_held_settings(trust, "/nowhere-q/b/", {"we\"ird\\", "x"}), expected);
    // Entry 1 is the servers' setting. With no servers it is left out altogether instead of being
    // sent as an empty table.
    expected.erase(expected.begin() + 1);
    EXPECT_EQ(codex_held_settings(trust, "/nowhere-q/b", {}), expected);
  }
  EXPECT_EQ(toml_quoted("a\"\\\n"), R"("a\"\\\u000A")");
}

TEST(CodexLineReader, UsageIsTheGrowthOfTheReportedTotals) {
  gateway::RateEntry price;
  price.input_per_m = 1.0;
  price.output_per_m = 10.0;
  const gateway::RateTable rates(gateway::RateMap{{"gpt-5.5", price}});
  CodexLineReader reader("gpt-5.5", rates);
  // Opens a new turn and reads its closing line, which must give exactly one event. The reader is
  // shared, so each call is measured against the totals of the call before it.
  const auto done = [&](const std::string& line) {
    reader.begin_turn();
    auto events = reader.read_line(line);
    EXPECT_EQ(events.size(), 1u) << line;
    return std::get<guard::DoneEvent>(events.at(0));
  };
  const auto first = done(R"({"type":"turn.completed","usage":{"input_tokens":1000,"output_tokens":100}})");
  EXPECT_EQ(first.usage.input_tokens, 1000u);
  ASSERT_TRUE(first.cost);
  // Codex reports totals for the thread, so this turn used 1500 - 1000 = 500 in and 160 - 100 = 60
  // out. Taking the totals as they stand would count the first turn twice.
  const auto second = done(R"({"type":"turn.completed","usage":{"input_tokens":1500,"output_tokens":160}})");
  EXPECT_EQ(second.usage.input_tokens, 500u);
  EXPECT_EQ(second.usage.output_tokens, 60u);
  // The price is for the growth alone: 500 at 1.0 and 60 at 10.0 per million come to 0.0005 +
  // 0.0006 = 0.0011.
  EXPECT_EQ(second.cost, gateway::compute_cost(rates, "gpt-5.5", second.usage));
  EXPECT_EQ(second.result, "");
  // No usage: zero, no cost, and the next report counts from zero.
  const auto bare = done(R"({"type":"turn.completed"})");
  EXPECT_EQ(bare.usage, store::Usage{});
  EXPECT_EQ(bare.cost, std::nullopt);
  EXPECT_EQ(done(R"({"type":"turn.completed","usage":{"input_tokens":30,"output_tokens":3}})").usage.input_tokens, 30u);
  // Totals that shrink (a compacted thread) floor at zero.
  EXPECT_EQ(done(R"({"type":"turn.completed","usage":{"input_tokens":10,"output_tokens":1}})").usage.input_tokens, 0u);
}

TEST(CodexUsage, ParseAndSubtract) {
  // A missing value and a JSON null both mean no usage was reported. Anything else gives a usage,
  // and one that is not an object reads as zeros.
  EXPECT_EQ(parse_codex_usage(nullptr), std::nullopt);
  const json null_usage = nullptr;
  EXPECT_EQ(parse_codex_usage(&null_usage), std::nullopt);
  const json odd = "x";
  EXPECT_EQ(parse_codex_usage(&odd), store::Usage{});
  // The cached tokens are part of the input total, so they are taken out of it: 10 - 25 floors at
  // 0. The negative output also reads as 0; kept in an unsigned count it would become a huge
  // number.
  const json full{{"input_tokens", 10}, {"cached_input_tokens", 25}, {"output_tokens", -1}, {"cache_write_input_tokens", 4}};
  store::Usage expected;
  expected.input_tokens = 0;  // cached beyond input floors at zero
  expected.cache_read_tokens = 25;
  expected.cache_write_tokens = 4;
  EXPECT_EQ(parse_codex_usage(&full), expected);

  // Each field is subtracted by itself and floors at zero: input 5 - 7 gives 0, output 9 - 4 gives
  // 5, cache reads 30 - 10 give 20.
  store::Usage later, earlier;
  later.input_tokens = 5;
  later.output_tokens = 9;
  later.cache_read_tokens = 30;
  later.cache_write_tokens = 8;
  earlier.input_tokens = 7;
  earlier.output_tokens = 4;
  earlier.cache_read_tokens = 10;
  earlier.cache_write_5m_tokens = 3;
  const auto delta = subtract_codex_usage(later, earlier);
  EXPECT_EQ(delta.input_tokens, 0u);
  EXPECT_EQ(delta.output_tokens, 5u);
  EXPECT_EQ(delta.cache_read_tokens, 20u);
  EXPECT_EQ(delta.cache_write_tokens, 8u);      // earlier had none
  EXPECT_EQ(delta.cache_write_5m_tokens, std::nullopt);  // later has none
}

// The scripted fake on the search path, its folder, a workspace and a temporary folder for images.
class FakeCodex : public FakeProgramTest {
 protected:
  // The folder for images has to exist before a session can make its own folders inside it.
  FakeCodex() : FakeProgramTest("FAKE_CODEX_DIR") { fs::create_directories(temp); }

  // Parts divided by "---" serve successive runs of the program, one for each message.
  void script(const std::string& text) { test::write_file(dir / "script", text); }

  // The saved mode and the catch-up text are looked up in the fixture when the session asks, so
  // they may change later. The silence limit is copied here and must be set before start().
  CodexServices services() {
    CodexServices out;
    out.tasks = tasks;
    out.load_mode = [this](std::string_view) { return saved_mode; };
    out.catch_up = [this](const std::vector<gateway::Message>&) { return catch_up; };
    out.search_path = std::string(quarro::test::clone::fake_codex_bin) + ":/usr/bin:/bin";
    out.temp_folder = temp;
    out.silence_limit = silence_limit;
    // Keeps the settings of the person running the tests out of the way; tests that need settings
    // write them in these folders.
    out.settings_places = CodexSettingsPlaces{dir / "codex-home", dir / "etc-codex"};
    return out;
  }

  // Starts a session and keeps it in `sessions`. The returned reference points into that list, so
  // it is good only until the list is cleared or otherwise changed.
  engine::AgentSession& start(TrustLevel trust = TrustLevel::trusted) {
    CodexStart start;
    start.launch.workspace = workspace.string();
    start.launch.model = "gpt-5.5";
    start.launch.trust = trust;
    auto session = start_codex(std::move(start), services());
    EXPECT_TRUE(session) << session.error();
    sessions.push_back(std::move(*session));
    return sessions.back();
  }

  std::vector<json> log() { return json_lines(dir / "log"); }
  // The log mixes several kinds of entries, and the key picks one: "argv" for a start, "stdin" for
  // the text received, "image" for an image file the program was given.
  std::vector<json> logged(const std::string& key) {
    std::vector<json> out;
    for (const auto& entry : log())
      if (entry.contains(key)) out.push_back(entry);
    return out;
  }

  fs::path temp = dir / "tmp";
  std::optional<std::string> saved_mode;
  std::optional<std::string> catch_up;
  std::chrono::milliseconds silence_limit = kProgramSilenceLimit;
};

// The fake logs its own full path as the first argument, so that path is put in front of the
// arguments a test expects.
std::vector<std::string> with_program(std::vector<std::string> args) {
  args.insert(args.begin(), std::string(quarro::test::clone::fake_codex_bin) + "/codex");
  return args;
}

TEST_F(FakeCodex, TwoMessagesStartThenResumeTheThread) {
  script("say {\"type\":\"thread.started\",\"thread_id\":\"th-1\"}\n"
         "say {\"type\":\"item.completed\",\"item\":{\"id\":\"m\",\"type\":\"agent_message\",\"text\":\"One.\"}}\n"
         "say {\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":24,\"output_tokens\":5}}\n"
         "---\n"
         "say {\"type\":\"thread.started\",\"thread_id\":\"th-1\"}\n"
         "say {\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":36,\"output_tokens\":8}}\n");
  catch_up = "Earlier: hi\n\n";
  saved_mode = "danger-full-access";
  auto& session = start();
  send(session, "first");
  const auto first = until(session, "done");
  // The first init is sent before Codex has said anything and so has no session id. The second
  // comes from thread.started and brings it.
  ASSERT_EQ(event_kinds(first), (std::vector<std::string>{"init", "init", "text", "done"}));
  EXPECT_EQ(std::get<guard::InitEvent>(first[0]).session_id, std::nullopt);
  EXPECT_EQ(std::get<guard::InitEvent>(first[1]).session_id, "th-1");
  EXPECT_EQ(std::get<guard::DoneEvent>(first.back()).result, "One.");
  send(session, "second");
  const auto second = until(session, "done");
  // The second run names the same thread, so no further init comes.
  ASSERT_EQ(event_kinds(second), std::vector<std::string>{"done"});
  // Totals went from 24 to 36 and from 5 to 8, so the turn's own usage is 12 and 3. This shows
  // that the totals are kept between two runs of the program.
  EXPECT_EQ(std::get<guard::DoneEvent>(second.back()).usage.input_tokens, 12u);
  EXPECT_EQ(std::get<guard::DoneEvent>(second.back()).usage.output_tokens, 3u);

  const auto runs = logged("argv");
  ASSERT_EQ(runs.size(), 2u);
  // The second value says the network is on, as it is in a trusted folder whose settings do not
  // turn it off.
  const CodexSandbox sandbox{"danger-full-access", true};
  EXPECT_EQ(runs[0]["argv"].get<std::vector<std::string>>(),
            with_program(codex_arguments({std::nullopt, sandbox, workspace.string(), "gpt-5.5", {}, {}})));
  EXPECT_EQ(runs[1]["argv"].get<std::vector<std::string>>(),
            with_program(codex_arguments({"th-1", sandbox, workspace.string(), "gpt-5.5", {}, {}})));
  for (const auto& run : runs) {
    // A process sees its working folder with symbolic links resolved, so the expected path is
    // resolved as well.
    EXPECT_EQ(run["cwd"], fs::canonical(workspace).string());
    EXPECT_EQ(run["path"], std::string(quarro::test::clone::fake_codex_bin) + ":/usr/bin:/bin");
  }
  // The catch-up text goes with the first message only; standard input was closed each time.
  const auto inputs = logged("stdin");
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0]["stdin"], "Earlier: hi\n\nfirst");
  EXPECT_EQ(inputs[1]["stdin"], "second");
}

TEST_F(FakeCodex, AnEndWithoutTurnCompletedIsAnError) {
  struct Case {
    const char* name;
    std::string turn;
    std::string error;  // the start of it
    std::string ends;
    // Bounds the whole message, so text kept beyond the expected ending is noticed.
    std::size_t max_size;
  };
  const std::string stopped(kCodexStoppedEarly);
  // The text from standard error is trimmed and follows the fixed sentence after a line break:
  // "\nbad key" is 8 bytes. For the flood, 64 bytes on top of what is kept leave room for that
  // sentence and the break.
  const std::vector<Case> cases{
      {"silent", "exit 0", stopped, stopped, stopped.size()},
      {"with standard error", "say {\"type\":\"error\",\"message\":\"first\"}\nstderr   bad key  \nexit 1",
       stopped + "\nbad key", "bad key", stopped.size() + 8},
      // A flood is drained while the turn runs and only its end is kept.
      {"flooding standard error", "flood 1000000\nstderr the end\nexit 1", stopped + "\n", "x\nthe end",
       kCodexStderrKept + 64},
  };
  for (const auto& c : cases) {
    fs::remove(dir / "runs");
    script(c.turn + "\n");
    auto& session = start();
    send(session, "go");
    auto events = until(session, "error");
    // An error that Codex itself reports is passed on but does not end the turn, so this case has
    // a second error to wait for, the one about the early end.
    if (c.turn.find("\"error\"") != std::string::npos) {
      ASSERT_EQ(event_kinds(events), (std::vector<std::string>{"init", "error"})) << c.name;
      EXPECT_EQ(std::get<guard::ErrorEvent>(events.back()).message, "first");
      events = until(session, "error");
    }
    ASSERT_FALSE(events.empty()) << c.name;
    const auto& message = std::get<guard::ErrorEvent>(events.back()).message;
    EXPECT_TRUE(message.starts_with(c.error)) << c.name << ": " << message.substr(0, 200);
    EXPECT_LE(message.size(), c.max_size) << c.name;
    EXPECT_TRUE(message.ends_with(c.ends)) << c.name;
    // No done follows.
    EXPECT_EQ(session.events->recv_for(200ms), std::nullopt) << c.name;
    // Ends this session before the next case uses the same folder and script name.
    sessions.clear();
  }
}

TEST_F(FakeCodex, AFloodOfStandardErrorDoesNotHoldUpTheTurn) {
  // If nobody read standard error, the pipe would fill up, the program would block while writing,
  // and turn.completed would not be reached.
  script("flood 1000000\nsay {\"type\":\"turn.completed\"}\n");
  auto& session = start();
  send(session, "go");
  EXPECT_EQ(event_kinds(until(session, "done")), (std::vector<std::string>{"init", "done"}));
}

TEST_F(FakeCodex, StopMidTurnKillsCodexWithoutAnError) {
  script("say {\"type\":\"item.started\",\"item\":{\"id\":\"c\",\"type\":\"command_execution\",\"command\":\"sleep 1d\"}}\nhang\n");
  auto& session = start();
  send(session, "go");
  ASSERT_EQ(event_kinds(until(session, "tool_use")), (std::vector<std::string>{"init", "tool_use"}));
  // Taken from the log while the program is known to be running, to check after the stop that this
  // very process is gone.
  const pid_t pid = logged("argv").at(0)["pid"].get<pid_t>();
  session.stop->request_stop();
  // The events end (the input end is still held here) with nothing more to say.
  EXPECT_EQ(session.events->recv_for(kWait), std::nullopt);
  // recv_for also returns nothing when its time runs out, so this check is what shows that the
  // channel has really ended.
  EXPECT_TRUE(session.events->closed());
  // By the time the channel closes the process has already been ended, so no further waiting is
  // needed.
  EXPECT_TRUE(process_gone(pid));
  // The input end still exists, but sending on it must fail, or a message would be lost without a
  // word.
  EXPECT_FALSE(engine::session_send(session.input, {"more", {}}));
}

TEST_F(FakeCodex, ASilentProgramEndsTheTurnAndTheNextMessageStartsAfresh) {
  script("say {\"type\":\"thread.started\",\"thread_id\":\"th-1\"}\nhang\n"
         "---\n"
         "say {\"type\":\"turn.completed\"}\n");
  // Set before start(), which copies it. It is short enough for the test and still leaves the
  // program time to print its first line.
  silence_limit = 1s;
  auto& session = start();
  send(session, "go");
  const auto events = until(session, "done");
  // The error explains and the done closes the turn, so the session is ready for another message.
  // Nothing but silence ended it: the program is still running when the limit passes.
  ASSERT_EQ(event_kinds(events), (std::vector<std::string>{"init", "init", "error", "done"}));
  EXPECT_EQ(std::get<guard::ErrorEvent>(events[2]).message,
            "Codex has not answered for 1 second; it may be stuck, so quarro stopped it.");
  EXPECT_TRUE(std::get<guard::DoneEvent>(events[3]).is_error);
  EXPECT_TRUE(process_gone(logged("argv").at(0)["pid"].get<pid_t>()));
  // Nothing more about the silent turn, and the next message resumes the thread.
  EXPECT_EQ(session.events->recv_for(300ms), std::nullopt);
  send(session, "again");
  EXPECT_EQ(event_kinds(until(session, "done")), std::vector<std::string>{"done"});
  // After the program's path and "exec", position 2 holds "resume": the thread id was kept
  // although its turn was not completed, so the conversation goes on.
  EXPECT_EQ(logged("argv").at(1)["argv"].get<std::vector<std::string>>().at(2), "resume");
}

// As for Claude Code: output that is not text ends the turn at once with what Codex said on its
// error output, rather than leave it open until the silence limit.
TEST_F(FakeCodex, OutputThatIsNotTextEndsTheTurn) {
  // The byte ff does not occur in UTF-8, so this line cannot be text. The program then hangs,
  // which means the session has to stop it.
  script("stderr it broke\nsayhex 7b22ff7d\nhang\n"
         "---\n"
         "say {\"type\":\"turn.completed\"}\n");
  // Far above the 30 seconds allowed below, so an early end cannot be the silence limit at work.
  silence_limit = 60s;
  auto& session = start();
  send(session, "go");
  const auto began = std::chrono::steady_clock::now();
  const auto events = until(session, "error");
  // Here the error closes the turn by itself and no done follows, unlike after silence. The next
  // message still gets a new run.
  ASSERT_EQ(event_kinds(events), (std::vector<std::string>{"init", "error"}));
  EXPECT_EQ(std::get<guard::ErrorEvent>(events.back()).message,
            "Codex printed output quarro cannot read (it was not UTF-8 text), so quarro stopped it. This is what it "
            "last printed on its error output:\n\nit broke");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  EXPECT_TRUE(process_gone(logged("argv").at(0)["pid"].get<pid_t>()));
  send(session, "again");
  EXPECT_EQ(event_kinds(until(session, "done")), std::vector<std::string>{"done"});
}

// A line that never ends is not held in memory without bound: past the limit the turn ends.
TEST_F(FakeCodex, ALineLongerThanTheLimitEndsTheTurn) {
  // One byte more than a line may have, to test the edge itself. The doubled braces are fmt's way
  // of writing single ones.
  script(fmt::format("sayrun {}\nhang\n---\nsay {{\"type\":\"turn.completed\"}}\n", kMaxProgramLineBytes + 1));
  silence_limit = 60s;
  auto& session = start();
  send(session, "go");
  const auto events = until(session, "error");
  ASSERT_EQ(event_kinds(events), (std::vector<std::string>{"init", "error"}));
  EXPECT_EQ(std::get<guard::ErrorEvent>(events.back()).message, "read stdout: it printed a line longer than 64 MiB");
  // The program was still hanging after its long line, so it is gone because the session ended it.
  EXPECT_TRUE(process_gone(logged("argv").at(0)["pid"].get<pid_t>()));
  send(session, "again");
  EXPECT_EQ(event_kinds(until(session, "done")), std::vector<std::string>{"done"});
}

TEST_F(FakeCodex, OutputThatKeepsComingIsNotSilence) {
  std::string turn;
  // Six pauses of 400 ms make 2.4 seconds, well over the limit of 1 second, but no single pause
  // reaches it. The limit must therefore be counted anew from the latest output and not from the
  // start of the turn.
  for (int i = 0; i < 6; ++i)
    turn += "say {\"type\":\"item.started\",\"item\":{\"id\":\"c" + std::to_string(i) +
            "\",\"type\":\"command_execution\",\"command\":\"make\"}}\nsleep 400\n";
  script(turn + "say {\"type\":\"turn.completed\"}\n");
  silence_limit = 1s;
  auto& session = start();
  send(session, "go");
  const auto kinds = event_kinds(until(session, "done"));
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "error"), 0);
  EXPECT_EQ(kinds.back(), "done");
}

TEST_F(FakeCodex, AGuardedFolderRunsReadOnlyAndSaysSoOnce) {
  script("say {\"type\":\"turn.completed\"}\n---\nsay {\"type\":\"turn.completed\"}\n");
  // A wide mode is saved on purpose: the guarded folder has to win over it.
  saved_mode = "danger-full-access";
  auto& session = start(TrustLevel::guarded);
  send(session, "one");
  const auto first = until(session, "done");
  // The notice comes before the turn's own output. The second message below must not bring it
  // again.
  ASSERT_EQ(event_kinds(first), (std::vector<std::string>{"init", "text", "done"}));
  EXPECT_EQ(std::get<guard::TextEvent>(first[1]).text,
            "Codex cannot ask before it acts, so in a folder set to ask first it runs read-only here. Set this "
            "folder to trusted to let it change files.");
  send(session, "two");
  EXPECT_EQ(event_kinds(until(session, "done")), std::vector<std::string>{"done"});
  // Checks both runs, since the limits have to be applied anew for each message and not just at
  // the start.
  for (const auto& run : logged("argv")) {
    const auto argv = run["argv"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(argv.begin(), argv.end(), "read-only"), argv.end());
    EXPECT_EQ(std::find(argv.begin(), argv.end(), "danger-full-access"), argv.end());
  }
}

// What the person set in Codex's own settings is read for every turn: a network they turned off stays
// off in a trusted folder, the servers they configured are off in a guarded one, and settings that
// cannot be read start nothing.
TEST_F(FakeCodex, ThePersonsSettingsAreReadForEveryTurn) {
  script("say {\"type\":\"turn.completed\"}\n---\nsay {\"type\":\"turn.completed\"}\n");
  fs::create_directories(dir / "codex-home");
  test::write_file(dir / "codex-home" / "config.toml", "[sandbox_workspace_write]\nnetwork_access = false\n");
  // The first session runs with the network turned off in the person's settings, so the expected
  // sandbox says false although the folder is trusted.
  auto& trusted = start();
  send(trusted, "one");
  ASSERT_EQ(event_kinds(until(trusted, "done")), (std::vector<std::string>{"init", "done"}));
  EXPECT_EQ(logged("argv").at(0)["argv"].get<std::vector<std::string>>(),
            with_program(codex_arguments({std::nullopt, {"workspace-write", false}, workspace.string(), "gpt-5.5", {}, {}})));

  test::write_file(dir / "codex-home" / "config.toml", "[mcp_servers.mine]\ncommand = \"mine\"\n");
  // Clears the log so that at(0) below is the run of the session started next.
  fs::remove(dir / "log");
  auto& guarded = start(TrustLevel::guarded);
  send(guarded, "two");
  until(guarded, "done");
  // The changed file no longer turns the network off, so it is on again, and the configured server
  // "mine" appears among those held back.
  EXPECT_EQ(logged("argv").at(0)["argv"].get<std::vector<std::string>>(),
            with_program(codex_arguments({std::nullopt, {"read-only", true}, workspace.string(), "gpt-5.5", {},
                                          codex_held_settings(TrustLevel::guarded, workspace, {"mine"})})));

  test::write_file(dir / "codex-home" / "config.toml", "[mcp_servers\n");
  fs::remove(dir / "log");
  // The same session goes on with settings that no longer parse. Going ahead could start servers
  // or open a network the person had shut off, so the turn is refused.
  send(guarded, "three");
  const auto refused = until(guarded, "error");
  const auto& message = std::get<guard::ErrorEvent>(refused.back()).message;
  EXPECT_TRUE(message.starts_with("Codex's settings could not be read, so it was not started: " +
                                  (dir / "codex-home" / "config.toml").string() + ": "))
      << message;
  // The log was removed just before, so its absence shows that the program was not run at all.
  EXPECT_FALSE(fs::exists(dir / "log"));
}

TEST_F(FakeCodex, ImagesGoAsPrivateFilesRemovedAfterTheTurn) {
  script("say {\"type\":\"turn.completed\"}\n---\nsay {\"type\":\"turn.completed\"}\n");
  auto& session = start();
  // These are not real pictures; two bytes are enough to follow them to the program. 0x89 and 'P'
  // (0x50) are logged as "8950", 'R' (0x52) and 0 as "5200".
  const std::vector<std::byte> png{std::byte{0x89}, std::byte{'P'}}, webp{std::byte{'R'}, std::byte{0}};
  send(session, "look", {{"image/png", png}, {"image/webp", webp}});
  ASSERT_EQ(event_kinds(until(session, "done")), (std::vector<std::string>{"init", "done"}));
  const auto images = logged("image");
  ASSERT_EQ(images.size(), 2u);
  const fs::path first = images[0]["image"].get<std::string>(), second = images[1]["image"].get<std::string>();
  // The name is the image's position and an ending taken from its type, so the order stays visible
  // and no name comes from outside.
  EXPECT_EQ(first.filename(), "0.png");
  EXPECT_EQ(second.filename(), "1.webp");
  EXPECT_EQ(first.parent_path(), second.parent_path());
  EXPECT_EQ(first.parent_path().parent_path(), temp);
  EXPECT_TRUE(first.parent_path().filename().string().starts_with("quarro-images-"));
  EXPECT_EQ(images[0]["bytes"], "8950");
  EXPECT_EQ(images[1]["bytes"], "5200");
  // The file and its folder are open to their owner alone, so other accounts on the machine cannot
  // see the images.
  for (const auto& image : images) {
    EXPECT_EQ(image["mode"], 0600);
    EXPECT_EQ(image["folder_mode"], 0700);
  }
  const auto argv = logged("argv").at(0)["argv"].get<std::vector<std::string>>();
  // The last five arguments are two "-i" pairs and the closing "-". No thread id stands between
  // them because the script named no thread.
  EXPECT_EQ(std::vector<std::string>(argv.end() - 5, argv.end()),
            (std::vector<std::string>{"-i", first.string(), "-i", second.string(), "-"}));
  // `done` goes out as the line is read; once the next turn is done, the first one has been cleaned up.
  send(session, "again");
  ASSERT_EQ(event_kinds(until(session, "done")), std::vector<std::string>{"done"});
  EXPECT_FALSE(fs::exists(first.parent_path()));
  EXPECT_TRUE(fs::is_empty(temp));
}

TEST_F(FakeCodex, ImagesThatCannotBeWrittenAreLeftOut) {
  script("say {\"type\":\"turn.completed\"}\n");
  test::write_file(dir / "not-a-folder", "");
  auto with_file = services();
  // A file stands where the folder should be, so no folder for images can be made below it,
  // whatever rights the test runs with.
  with_file.temp_folder = dir / "not-a-folder";
  CodexStart launch;
  launch.launch.workspace = workspace.string();
  launch.launch.trust = TrustLevel::trusted;
  auto started = start_codex(std::move(launch), with_file);
  ASSERT_TRUE(started);
  sessions.push_back(std::move(*started));
  send(sessions.back(), "look", {{"image/png", {std::byte{1}}}});
  const auto events = until(sessions.back(), "done");
  // The failure is reported between init and done, and the turn goes on with the text alone
  // instead of being lost.
  ASSERT_EQ(event_kinds(events), (std::vector<std::string>{"init", "error", "done"}));
  EXPECT_TRUE(std::get<guard::ErrorEvent>(events[1]).message.starts_with("Codex could not read the images: "));
  const auto argv = logged("argv").at(0)["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(std::ranges::find(argv, "-i"), argv.end());
}

TEST_F(FakeCodex, MissingOrUnstartableProgram) {
  auto nowhere = services();
  // With no `codex` on the path, start_codex fails at once and there is no session to clean up.
  nowhere.search_path = (dir / "nowhere").string();
  auto missing = start_codex(CodexStart{}, nowhere);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kCodexNotInstalled);

  // Found, but not a program: the session says so and ends.
  fs::create_directories(dir / "bin");
  test::write_file(dir / "bin" / "codex", "not a program");
  // Without the right to execute, the file is still found, so starting the session works and the
  // failure comes at the first message.
  fs::permissions(dir / "bin" / "codex", fs::perms::owner_read | fs::perms::owner_write);
  auto broken = services();
  broken.search_path = (dir / "bin").string();
  CodexStart launch;
  launch.launch.workspace = workspace.string();
  launch.launch.trust = TrustLevel::trusted;
  auto started = start_codex(std::move(launch), broken);
  ASSERT_TRUE(started);
  sessions.push_back(std::move(*started));
  send(sessions.back(), "go");
  const auto events = until(sessions.back(), "error");
  ASSERT_EQ(event_kinds(events), (std::vector<std::string>{"init", "error"}));
  EXPECT_EQ(std::get<guard::ErrorEvent>(events.back()).message, "Could not start Codex: Permission denied (os error 13)");
  // A program that cannot be started ends the whole session, not just the turn: nothing more comes
  // and the channel closes.
  EXPECT_EQ(sessions.back().events->recv_for(kWait), std::nullopt);
  EXPECT_TRUE(sessions.back().events->closed());
}

// Through the engine, as the application starts it: the folder's trust and saved mode come from the
// history, and a locked folder runs read-only and offline although a wider mode is saved.
TEST_F(FakeCodex, ALockedFolderRunsReadOnlyThroughTheEngine) {
  script("say {\"type\":\"turn.completed\"}\n");
  test::TempDir data;
  auto state = app::make_test_state(data);
  app::install_runners(*state);
  ASSERT_TRUE(state->harness.runners->contains(engine::RunnerKind::Codex));
  // The application's entry, pointed at the fake.
  auto for_app = services();
  // Uses the application's own task runner, so the wait at the end of the test covers the
  // session's work as well.
  for_app.tasks = state->harness.session_tasks;
  // Reads the mode from the application's store, as opposed to the fixture's field, so the value
  // saved below really travels through the database.
  for_app.load_mode = [connections = state->connections](std::string_view folder) {
    return engine::load_runner_mode(connections, folder, kCodexRunner);
  };
  (*state->harness.runners)[engine::RunnerKind::Codex] = codex_entry(for_app);
  // Both are saved before the session starts: a mode wider than the folder allows, and the lock
  // that must override it.
  ASSERT_TRUE(engine::save_runner_mode(state->connections, workspace.string(), kCodexRunner, "danger-full-access"));
  ASSERT_TRUE(guard::save_workspace_trust(state->db, workspace.string(), TrustLevel::locked));
  auto made = store::create_conversation(state->db, {"m", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(made);
  const auto parts = app::engine_parts(*state);
  ASSERT_TRUE(engine::start_session(parts, {made->id, workspace.string(), "gpt-5.5", std::nullopt,
                                            engine::RunnerKind::Codex}));
  ASSERT_TRUE(engine::send_message(parts, made->id, "go", std::nullopt));
  // send_message returns before the program has run, so this polls until the fake has logged its
  // input, which comes with or after its arguments.
  for (auto give_up = std::chrono::steady_clock::now() + kWait;
       logged("stdin").empty() && std::chrono::steady_clock::now() < give_up;)
    std::this_thread::sleep_for(10ms);
  const auto runs = logged("argv");
  ASSERT_EQ(runs.size(), 1u);
  // False means the network is off, which a locked folder adds to read-only. No servers are
  // configured in the test's settings folders, so the held settings name none.
  EXPECT_EQ(runs[0]["argv"].get<std::vector<std::string>>(),
            with_program(codex_arguments({std::nullopt, {"read-only", false}, workspace.string(), "gpt-5.5", {},
                                          codex_held_settings(TrustLevel::locked, workspace, {})})));
  // The session is stopped first, then the task runner is told to end and waited for, so no task
  // is still using the state or its folder when they are destroyed.
  engine::stop_conversation_session(parts, made->id);
  state->harness.session_tasks->request_stop();
  state->harness.session_tasks->wait_idle();
}

}  // namespace
}  // namespace quarro::runners
