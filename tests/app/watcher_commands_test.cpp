/*
 * Follows the watcher through the bridge: settings are refused or saved, a plan is reviewed by a
 * model on a fake local server, and the verdict and token use are read back. The steps build on
 * each other, since the final counts hold only if exactly one of the review calls reached the
 * model. A second state on the same folder then stands for a later start of the application.
 */
#include "app/watcher_commands.h"

#include <gtest/gtest.h>

#include "app/command_table.h"
#include "app_fixture.h"
#include "base/task_runner.h"
#include "fakes/fake_provider.h"
#include "gateway/provider.h"

namespace quarro::app {
namespace {

using nlohmann::json;
using test::FakeReply;

class WatcherCommands : public ::testing::Test {
 protected:
  Dispatcher dispatcher_for(AppState& on) {
    return Dispatcher{on, main_command_table([](std::string_view) { return std::expected<void, std::string>{}; }),
                      runner};
  }
  // The body runs before any member is destroyed, so background work finishes while state and the
  // fake server still exist.
  ~WatcherCommands() override { runner.wait_idle(); }

  test::TempDir temp;
  test::ScopedEnv home{"HOME", temp.path().string()};
  std::unique_ptr<AppState> state = make_test_state(temp);
  TaskRunner runner;
  // Calls a member function that uses runner, so it has to stay below runner and state.
  Dispatcher dispatcher = dispatcher_for(*state);
  test::FakeProvider ollama;
};

TEST_F(WatcherCommands, SetReviewAndGetThroughTheBridge) {
  struct Refusal {
    json args;
    std::string error;
  } refusals[] = {
      {{{"enabled", true}, {"model", "  "}, {"minRisk", "Write"}},
       "Pick which model should review. A cheap or local one is the point."},
      {{{"enabled", true}, {"model", "m"}}, "command set_watcher missing required key minRisk"},
  };
  for (const auto& r : refusals) {
    auto result = answer(dispatcher, "set_watcher", r.args);
    ASSERT_FALSE(result) << r.args;
    EXPECT_EQ(result.error(), r.error);
  }
  // Both refused calls asked for enabled, and it still reads false, so a refusal saves no part of
  // the settings.
  EXPECT_EQ(ok(dispatcher, "get_watcher").dump(),
            R"({"enabled":false,"model":"","min_risk":"Write","spend":{"calls":0,"usage":)" +
                store::usage_to_json(store::Usage{}).dump() + R"(,"unpriced":0},"recent":[]})");
  EXPECT_TRUE(ok(dispatcher, "set_watcher", {{"enabled", true}, {"model", " llama "}, {"minRisk", "Network"}}).is_null());

  gateway::Endpoint local;
  local.id = "ollama";
  local.label = "Ollama";
  // The provider adds the rest of the path to this base, which gives the /v1/chat/completions
  // route the reply is queued on.
  local.base_url = ollama.url() + "/v1";
  local.auth = gateway::AuthMode{gateway::AuthMode::Kind::None, {}};
  local.is_local = true;
  local.static_models = {{"llama", "Llama", {}}};
  state->harness.providers->set({std::make_shared<gateway::HttpEndpointProvider>(local, "")});
  ollama.push_reply("/v1/chat/completions",
                    FakeReply::json(200, R"({"choices":[{"message":{"content":"unknown \u2014 it runs a script."}}],)"
                                         R"("usage":{"prompt_tokens":40,"completion_tokens":6}})"));

  const json steps = json::array({{{"tool", "Bash"}, {"detail", "./go.sh"}, {"risk", "Execute"}, {"reason", "deploy"},
                                   {"document", nullptr}}});
  // An empty plan answers null without asking the model, so the single queued reply is still there
  // for the next call.
  EXPECT_TRUE(ok(dispatcher, "review_plan", {{"workspace", "~/p"}, {"steps", json::array()}, {"inUse", nullptr}})
                  .is_null());
  EXPECT_EQ(ok(dispatcher, "review_plan", {{"workspace", "~/p"}, {"steps", steps}, {"inUse", "llama"}}).dump(),
            R"({"model":"llama","verdict":"unknown","note":"it runs a script."})");
  // This step has only its tool, and the error names the first field it lacks.
  auto missing = answer(dispatcher, "review_plan", {{"workspace", "~/p"}, {"steps", json::array({json{{"tool", "Bash"}}})}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "invalid args `steps` for command `review_plan`: missing field `detail`");

  const auto seen = ok(dispatcher, "get_watcher");
  EXPECT_EQ(seen["model"], "llama");
  EXPECT_EQ(seen["min_risk"], "Network");
  // Three review calls were made, but the empty plan and the malformed one cost nothing.
  EXPECT_EQ(seen["spend"]["calls"], 1);
  EXPECT_EQ(seen["spend"]["usage"]["input_tokens"], 40);
  ASSERT_EQ(seen["recent"].size(), 1u);
  // The same review was answered to the caller as unknown; the history lists it as ask.
  EXPECT_EQ(seen["recent"][0]["verdict"], "ask");
  EXPECT_EQ(seen["recent"][0]["reasoning"], "it runs a script.");

  // Reads the table over a separate connection, because get_watcher is not checked for the
  // workspace. The row holds the expanded path, not ~/p as it was sent.
  auto connection = state->connections.open();
  auto row = connection->prepare("SELECT workspace FROM watcher_reviews");
  ASSERT_TRUE(row && *row->step());
  EXPECT_EQ(row->column_text(0), (temp.path() / "p").string());

  // A later start shows neither the earlier verdicts nor their tally; the rows stay.
  auto restarted = make_test_state(temp);
  Dispatcher after = dispatcher_for(*restarted);
  const auto fresh = ok(after, "get_watcher");
  EXPECT_EQ(fresh["spend"]["calls"], 0);
  EXPECT_TRUE(fresh["recent"].empty());
}

}  // namespace
}  // namespace quarro::app
