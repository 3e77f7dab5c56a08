/*
 * Checks the two lists offered for Codex, its models and its commands, against small folders built
 * for each case. Models are read from a cache file, filtered and ordered; commands are a fixed
 * list followed by the names of the person's prompt files. The first tests call the list functions
 * with a folder, and the last goes through the command table, where the environment decides which
 * folder is read.
 */
#include "runners/codex_lists.h"

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "app/command_table.h"
#include "base/task_runner.h"
#include "temp_dir.h"

namespace quarro::runners {
namespace {

namespace fs = std::filesystem;

// Gives the fixed array as a new vector, so a test can compare it directly or add to it.
std::vector<std::string> builtins() { return {std::begin(kCodexBuiltinCommands), std::end(kCodexBuiltinCommands)}; }

TEST(CodexLists, ModelsOverFixtureHomes) {
  struct Case {
    const char* name;
    std::optional<std::string> cache;  // models_cache.json; nullopt: no .codex folder
    std::vector<CodexModel> expected;
  };
  // Ranked models come first, lowest number first, so -2 stands before 1. The fraction 0.5 and
  // 18446744073709551615, which does not fit a signed 64-bit integer, count as no rank and follow
  // in file order with "none". A display name that is missing or not a string is replaced by the
  // slug, and an empty slug is still listed.
  const std::vector<Case> cases{
      {"no .codex folder", std::nullopt, {}},
      {"not JSON", "{", {}},
      {"an array", R"([{"visibility":"list","slug":"a"}])", {}},
      {"no models", R"({"other":[]})", {}},
      {"models not an array", R"({"models":{}})", {}},
      {"by priority, ties in file order, unranked last",
       R"({"models":[
          {"visibility":"list","slug":"three-a","display_name":"Three A","priority":3},
          {"visibility":"list","slug":"none","display_name":"None"},
          {"visibility":"list","slug":"one","priority":1},
          {"visibility":"list","slug":"three-b","display_name":"Three B","priority":3},
          {"visibility":"list","slug":"fraction","priority":0.5},
          {"visibility":"list","slug":"huge","priority":18446744073709551615},
          {"visibility":"list","slug":"negative","priority":-2}]})",
       {{"negative", "negative"}, {"one", "one"}, {"three-a", "Three A"}, {"three-b", "Three B"}, {"none", "None"},
        {"fraction", "fraction"}, {"huge", "huge"}}},
      {"hidden, unlisted and unreadable entries left out",
       R"({"models":[
          {"visibility":"hide","slug":"hidden"},
          {"slug":"no-visibility"},
          {"visibility":"list","slug":7},
          {"visibility":"list"},
          "text",
          {"visibility":"list","slug":"","display_name":5}]})",
       {{"", ""}}},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so a case without a cache cannot find the one before it.
    test::TempDir home;
    if (c.cache) {
      fs::create_directories(home / ".codex");
      test::write_file(home / ".codex" / "models_cache.json", *c.cache);
    }
    EXPECT_EQ(list_codex_models(home / ".codex"), c.expected) << c.name;
  }
  // With no folder known at all the list is empty, not an error.
  EXPECT_EQ(list_codex_models(std::nullopt), std::vector<CodexModel>{});
  EXPECT_EQ(codex_model_to_json({"gpt-5.5", "GPT-5.5"}).dump(), R"({"id":"gpt-5.5","name":"GPT-5.5"})");
}

TEST(CodexLists, CommandsAreTheBuiltInsThenThePromptFiles) {
  // The number is pinned because the checks below split the list at position 30; adding a built-in
  // command means changing it there too.
  ASSERT_EQ(builtins().size(), 30u);
  EXPECT_EQ(builtins().front(), "clear");
  EXPECT_EQ(builtins().back(), "sandbox-add-read-dir");
  EXPECT_EQ(list_codex_commands(std::nullopt), builtins());

  test::TempDir home;
  EXPECT_EQ(list_codex_commands(home / ".codex"), builtins());
  fs::create_directories(home / ".codex");
  // With a file where the prompts folder should be, there is nothing to list, and the built-in
  // commands must still come back.
  test::write_file(home / ".codex" / "prompts", "a file, not a folder");
  EXPECT_EQ(list_codex_commands(home / ".codex"), builtins());

  // The file has to go before a folder of the same name can be made.
  fs::remove(home / ".codex" / "prompts");
  fs::create_directories(home / ".codex" / "prompts" / "folder.md");
  // Just the last ".md" is taken off, so "a.b.md" gives "a.b". The others are left out:
  // "notes.txt" has another ending, ".md" has no name before it, "README.MD" differs in case, and
  // one name is not valid UTF-8.
  for (const char* name : {"review.md", "notes.txt", ".md", "a.b.md", "clear.md", "README.MD", "bad\xff.md"})
    test::write_file(home / ".codex" / "prompts" / name, "");
  auto listed = list_codex_commands(home / ".codex");
  // Stops the test here if the list is too short, since the iterators below would then run past
  // its end.
  ASSERT_GE(listed.size(), 30u);
  EXPECT_EQ(std::vector<std::string>(listed.begin(), listed.begin() + 30), builtins());
  // Folder order is the system's: compare as a set; a built-in name comes again, a folder counts.
  std::vector<std::string> custom(listed.begin() + 30, listed.end());
  std::ranges::sort(custom);
  EXPECT_EQ(custom, (std::vector<std::string>{"a.b", "clear", "folder", "review"}));
}

// Both answer through the window's command table, from Codex's own folder: HOME/.codex, or CODEX_HOME
// when the person moved it there, as Codex itself reads.
TEST(CodexLists, ThroughTheCommandTableFromCodexsFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> codex_home;  // in the test's folder, or blank; nullopt: unset
    const char* folder;                     // where the files are
  };
  for (const Case& c : {Case{"home", std::nullopt, "home/.codex"}, Case{"CODEX_HOME", "elsewhere", "elsewhere"},
                        Case{"blank CODEX_HOME", " ", "home/.codex"}}) {
    test::TempDir temp;
    test::ScopedEnv home("HOME", (temp / "home").string());
    std::optional<std::string> moved = c.codex_home;
    // A real value becomes a path inside the test's folder. The blank one is passed on as it is,
    // because treating it as unset is what that case checks.
    if (moved && *moved != " ") moved = (temp / *moved).string();
    test::ScopedEnv codex_home("CODEX_HOME", moved);
    // The files exist in the expected folder alone, so reading the wrong one gives lists without
    // them and fails the case.
    fs::create_directories(temp / c.folder / "prompts");
    test::write_file(temp / c.folder / "models_cache.json",
                     R"({"models":[{"visibility":"list","slug":"gpt-5.5","display_name":"GPT-5.5"}]})");
    test::write_file(temp / c.folder / "prompts" / "review.md", "");
    auto state = app::make_test_state(temp);
    TaskRunner runner;
    app::Dispatcher dispatcher{*state, app::main_command_table([](std::string_view) { return std::expected<void, std::string>{}; }),
                               runner};
    EXPECT_EQ(app::ok(dispatcher, "list_codex_models").dump(), R"([{"id":"gpt-5.5","name":"GPT-5.5"}])") << c.name;
    auto commands = builtins();
    // One prompt file is enough here and keeps the order certain, so the whole list can be
    // compared.
    commands.push_back("review");
    EXPECT_EQ(app::ok(dispatcher, "list_codex_commands"), nlohmann::ordered_json(commands)) << c.name;
    // Lets background work finish before this pass's state, environment and folder go away.
    runner.wait_idle();
  }
}

}  // namespace
}  // namespace quarro::runners
