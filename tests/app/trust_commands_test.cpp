/*
 * Sends the trust and runner mode commands through a Dispatcher and compares the JSON value or
 * error text that comes back. One temporary folder is both the home and the parent of the data
 * folder, so a project can be named by absolute path, symlink or tilde, and the tests check that
 * these spellings reach one stored value. Two tests swap in an AppState built on
 * default-constructed store objects, where reads answer their defaults and writes return an error.
 */
#include "app/trust_commands.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/bridge.h"
#include "app/command_table.h"
#include "app_fixture.h"
#include "base/task_runner.h"
#include "temp_dir.h"

namespace quarro::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Members are built in the order written, and that order matters: base needs temp, both
// environment overrides need base and come before make_test_state, and dispatcher is built from
// state and runner.
class TrustCommands : public ::testing::Test {
 protected:
  test::TempDir temp;
  fs::path base = fs::canonical(temp.path());
  test::ScopedEnv data{"QUARRO_DATA_DIR", (base / "data").string()};
  test::ScopedEnv home{"HOME", base.string()};
  std::unique_ptr<AppState> state = make_test_state(temp);
  TaskRunner runner;
  Dispatcher dispatcher{*state, main_command_table([](std::string_view) { return std::expected<void, std::string>{}; }),
                        runner};
};

TEST_F(TrustCommands, RoundTripsAndSharesOneRowPerFolder) {
  fs::create_directories(base / "project");
  fs::create_symlink(base / "project", base / "alias");
  auto get = [&](const std::string& workspace) { return answer(dispatcher, "get_workspace_trust", {{"workspace", workspace}}); };

  // Nothing is stored yet, so this is the default level.
  EXPECT_EQ(get((base / "project").string()), json("guarded"));
  // The first level differs from the default and each later one from the level before it, so a
  // write that changed nothing would fail. Going back to locked also shows that an old level can
  // be set again.
  for (const char* level : {"locked", "trusted", "guarded", "locked"}) {
    auto set = answer(dispatcher, "set_workspace_trust", {{"workspace", (base / "project").string()}, {"trust", level}});
    ASSERT_TRUE(set) << set.error();
    EXPECT_TRUE(set->is_null());
    for (const std::string& way : {(base / "project").string(), (base / "alias").string(), std::string("~/project"),
                                   (base / "project").string() + "/"})
      EXPECT_EQ(get(way), json(level)) << way;
  }
  // The project is locked by now, so a level leaking to another folder would show here. This
  // folder is never created, and asking about it is still no error.
  EXPECT_EQ(get((base / "other").string()), json("guarded"));
}

TEST_F(TrustCommands, RefusesArgumentsWithTheBridgeTexts) {
  // The first case differs from a valid level only in its capital letter, so level names are
  // matched by exact case.
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {{{"workspace", "/x"}, {"trust", "Trusted"}},
       "invalid args `trust` for command `set_workspace_trust`: unknown variant `Trusted`, expected one of `trusted`, "
       "`guarded`, `locked`"},
      {{{"workspace", "/x"}}, "command set_workspace_trust missing required key trust"},
      {{{"trust", "locked"}}, "command set_workspace_trust missing required key workspace"},
  };
  for (const auto& c : cases) {
    auto result = answer(dispatcher, "set_workspace_trust", c.args);
    ASSERT_FALSE(result) << c.args;
    EXPECT_EQ(result.error(), c.error);
  }
  // The refused calls stored nothing for /x.
  EXPECT_EQ(answer(dispatcher, "get_workspace_trust", {{"workspace", "/x"}}), json("guarded"));
}

TEST_F(TrustCommands, ADatabaseThatCannotBeUsedIsTheSetCommandsError) {
  AppState broken(base, store::ConnectionFactory(), store::SharedDb(store::Connection()));
  Dispatcher on_broken{broken, main_command_table([](std::string_view) { return std::expected<void, std::string>{}; }),
                       runner};
  // The arguments are valid, so the failure comes from saving and carries the prefix checked
  // below.
  auto result = answer(on_broken, "set_workspace_trust", {{"workspace", "/x"}, {"trust", "locked"}});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("save trust level: ")) << result.error();
  EXPECT_EQ(answer(on_broken, "get_workspace_trust", {{"workspace", "/x"}}), json("guarded"));
  // The runner belongs to the fixture and outlives broken, so it must be idle before broken is
  // destroyed.
  runner.wait_idle();
}

TEST_F(TrustCommands, RunnerModesShareOneRowPerFolderAndClearOnBlank) {
  fs::create_directories(base / "project");
  fs::create_symlink(base / "project", base / "alias");
  auto get = [&](const std::string& workspace, const char* runner = "codex") {
    return answer(dispatcher, "get_runner_mode", {{"workspace", workspace}, {"runner", runner}});
  };
  // A failed ASSERT_TRUE in here leaves only this lambda; the test itself goes on.
  auto set = [&](const std::string& workspace, const char* mode, const char* runner = "codex") {
    auto result = answer(dispatcher, "set_runner_mode", {{"workspace", workspace}, {"runner", runner}, {"mode", mode}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->is_null());
  };
  const std::vector<std::string> ways{"~/project", (base / "project").string(), (base / "alias").string()};

  EXPECT_EQ(get("~/project"), json(nullptr));
  // Each spelling writes once and all three read it back. The value names its writer, so a row
  // left by the previous writer would not match, and the leading space must be gone on reading.
  for (const auto& writer : ways) {
    set(writer, (" workspace-write " + writer).c_str());
    for (const auto& reader : ways) EXPECT_EQ(get(reader), json("workspace-write " + writer)) << reader;
  }
  set("~/project", "plan", "claude-code");
  EXPECT_EQ(get((base / "alias").string(), "claude-code"), json("plan"));
  EXPECT_EQ(get("~/missing"), json(nullptr));

  set((base / "alias").string(), "  ");
  // The blank mode was written through the alias, yet the value is gone under all three spellings.
  // The claude-code mode stays, as a row belongs to a folder and a runner together.
  for (const auto& reader : ways) EXPECT_EQ(get(reader), json(nullptr)) << reader;
  EXPECT_EQ(get("~/project", "claude-code"), json("plan"));
}

TEST_F(TrustCommands, RunnerModesWithoutAHistory) {
  AppState broken(base, store::ConnectionFactory(), store::SharedDb(store::Connection()));
  Dispatcher on_broken{broken, main_command_table([](std::string_view) { return std::expected<void, std::string>{}; }),
                       runner};
  EXPECT_EQ(answer(on_broken, "get_runner_mode", {{"workspace", "/x"}, {"runner", "codex"}}), json(nullptr));
  auto result = answer(on_broken, "set_runner_mode", {{"workspace", "/x"}, {"runner", "codex"}, {"mode", "plan"}});
  ASSERT_FALSE(result);
  // Here the error is exactly what opening a connection reports, with no prefix as the trust
  // command adds.
  EXPECT_EQ(result.error(), store::ConnectionFactory().open().error());
  runner.wait_idle();
}

}  // namespace
}  // namespace quarro::app
