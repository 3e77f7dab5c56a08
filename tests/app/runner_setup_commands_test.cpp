/*
 * Checks the runner set-up commands from two sides: the mode each is registered with in the
 * command table, and the answers they give through a dispatcher. HOME is pointed at a temporary
 * folder before the application state is made, and the state, the task runner and the dispatcher
 * are then built in that order, each one needed by what follows.
 */
#include "app/runner_setup_commands.h"

#include <gtest/gtest.h>

#include "app/command_table.h"
#include "app_fixture.h"
#include "base/task_runner.h"

namespace quarro::app {
namespace {

using nlohmann::json;

class RunnerSetupCommands : public ::testing::Test {
 protected:
  // Runs before any member is destroyed, so a command still on the runner never outlives the state
  // it uses.
  ~RunnerSetupCommands() override { runner.wait_idle(); }

  test::TempDir temp;
  test::ScopedEnv home{"HOME", temp.path().string()};
  std::unique_ptr<AppState> state = make_test_state(temp);
  TaskRunner runner;
  // A second table built the same way, because the dispatcher is given its own and the mode test
  // needs one to search.
  CommandTable table = main_command_table([](std::string_view) { return std::expected<void, std::string>{}; });
  Dispatcher dispatcher{*state, main_command_table([](std::string_view) { return std::expected<void, std::string>{}; }),
                        runner};
};

TEST_F(RunnerSetupCommands, OnlyTheCatalogueAnswerRunsOnTheDispatchersThread) {
  for (const auto& [name, mode] : {std::pair{"detect_runners", CommandMode::Async},
                                   std::pair{"claude_auth_status", CommandMode::Async},
                                   std::pair{"claude_auth_login", CommandMode::Async},
                                   std::pair{"startable_runners", CommandMode::Sync},
                                   std::pair{"start_local_runner", CommandMode::Async},
                                   std::pair{"setup_opencode_local", CommandMode::Async}}) {
    const CommandEntry* entry = table.find(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->mode, mode) << name;
  }
}

TEST_F(RunnerSetupCommands, AnswersThroughTheBridge) {
  EXPECT_EQ(ok(dispatcher, "startable_runners"), json({"ollama", "lm-studio"}));

  // The listed id is `ollama`; the capital letter alone is enough for a refusal.
  const auto refused = answer(dispatcher, "start_local_runner", json{{"id", "Ollama"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "`Ollama` is not a local runner quarro knows how to start.");
  EXPECT_EQ(answer(dispatcher, "start_local_runner").error(), "command start_local_runner missing required key id");

  const auto rows = ok(dispatcher, "detect_runners");
  // Stops the test here on a short list, before `rows[2]` is read.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2]["id"], "open-code");

  // The test state's provider list is empty.
  const auto setup = answer(dispatcher, "setup_opencode_local");
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error(), "Quarro has no Ollama provider configured.");
}

}  // namespace
}  // namespace quarro::app
