/*
 * Sets, reads and clears the fold model through the dispatcher, then repeats the set and the read
 * on a state whose history database is not open. The name comes back trimmed, and a blank one
 * counts as no choice, so the read returns null again.
 */
#include "app/fold_model_commands.h"

#include <gtest/gtest.h>

#include "app/command_table.h"
#include "app_fixture.h"
#include "base/task_runner.h"
#include "temp_dir.h"

namespace quarro::app {
namespace {

using nlohmann::json;

TEST(FoldModelCommands, RoundTripThroughTheDispatcher) {
  test::TempDir temp;
  auto state = make_test_state(temp);
  TaskRunner runner;
  Dispatcher dispatcher{*state, main_command_table([](std::string_view) { return std::expected<void, std::string>{}; }),
                        runner};
  EXPECT_EQ(answer(dispatcher, "get_fold_model"), json(nullptr));
  EXPECT_EQ(answer(dispatcher, "set_fold_model", {{"model", " reader-model "}}), json(nullptr));
  EXPECT_EQ(answer(dispatcher, "get_fold_model"), json("reader-model"));
  EXPECT_EQ(answer(dispatcher, "set_fold_model", {{"model", "   "}}), json(nullptr));  // clears the choice
  EXPECT_EQ(answer(dispatcher, "get_fold_model"), json(nullptr));
  EXPECT_EQ(answer(dispatcher, "set_fold_model").error(), "command set_fold_model missing required key model");

  // A default-constructed connection stands for a history that is not open. Writing then fails
  // with a message, while reading still succeeds and reports no choice.
  AppState broken(temp.path(), store::ConnectionFactory(), store::SharedDb(store::Connection()));
  Dispatcher on_broken{broken, main_command_table([](std::string_view) { return std::expected<void, std::string>{}; }),
                       runner};
  EXPECT_EQ(answer(on_broken, "set_fold_model", {{"model", "m"}}).error(), "the history is not open");
  EXPECT_EQ(answer(on_broken, "get_fold_model"), json(nullptr));
  runner.wait_idle();
}

}  // namespace
}  // namespace quarro::app
