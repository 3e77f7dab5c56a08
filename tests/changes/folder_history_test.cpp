/*
 * Checks the on/off setting for folder history, kept as a small JSON file in the data folder. The
 * tests save it and read it back, damage it to see what is read and reported, and clear away what
 * a stopped save leaves. GoogleTest builds a new fixture for each test, so no setting carries over
 * from one to the next.
 */
#include "changes/folder_history.h"

#include <gtest/gtest.h>

#include "changes_fixture.h"

namespace quarro::changes {
namespace {

struct FolderHistory : test::ChangesFixture, ::testing::Test {};

TEST_F(FolderHistory, OnUntilSetOffAndWrittenCompactly) {
  EXPECT_TRUE(folder_history_enabled(data()));
  ASSERT_TRUE(set_folder_history(data(), false));
  EXPECT_EQ(quarro::test::read_file(data() / "folder-history.json"), R"({"enabled":false})");
  EXPECT_FALSE(folder_history_enabled(data()));
  ASSERT_TRUE(set_folder_history(data(), true));
  EXPECT_EQ(quarro::test::read_file(data() / "folder-history.json"), R"({"enabled":true})");
  EXPECT_TRUE(folder_history_enabled(data()));
}

// An unreadable setting keeps the safe choice: a person's "off" never silently turns on.
TEST_F(FolderHistory, AnythingButABoolReadsAsOffAndSaysWhy) {
  struct Case {
    // An empty file is not treated like a missing one: it reads as off. The last text is neither
    // UTF-8 nor JSON, and the encoding is the reason that must be given.
    std::string text;
    std::string why;
  } cases[] = {
      {R"({"enabled":"no"})", "it has no true or false \"enabled\""},
      {R"({"other":false})", "it has no true or false \"enabled\""},
      {"[false]", "it is not a JSON object"},
      {"false", "it is not a JSON object"},
      {"", "it is not JSON"},
      {R"({"enabled":fal)", "it is not JSON"},
      {"\xff{}", "it is not UTF-8 text"},
  };
  // Only a missing file means the default, without a word.
  std::string said;
  EXPECT_TRUE(folder_history_enabled(data(), [&](std::string_view line) { said = line; }));
  EXPECT_EQ(said, "");
  for (const auto& c : cases) {
    write(data() / "folder-history.json", c.text);
    // Cleared so that a case that says nothing cannot pass on the line left by the one before.
    said.clear();
    EXPECT_FALSE(folder_history_enabled(data(), [&](std::string_view line) { said = line; })) << c.text;
    EXPECT_TRUE(said.starts_with("folder history is off: ")) << said;
    EXPECT_NE(said.find(c.why), std::string::npos) << c.text << " → " << said;
  }
  // The last case left a file here, and a folder cannot be made under a name that a file holds.
  fs::remove(data() / "folder-history.json");
  fs::create_directories(data() / "folder-history.json");  // a folder where the file belongs
  EXPECT_FALSE(folder_history_enabled(data(), [](std::string_view) {}));
}

// A save stopped midway leaves its temporary beside the setting; the next start removes it and
// nothing else.
TEST_F(FolderHistory, LeftoverTemporariesAreRemoved) {
  // Off rather than on, because a missing file reads as on: the last check can then tell that the
  // cleanup spared the setting itself.
  ASSERT_TRUE(set_folder_history(data(), false));
  write(data() / ".folder-history.json.quarro-0123456789ab", R"({"enabled":tr)");
  write(data() / ".folder-history.json.quarro-ba9876543210", "");
  write(data() / ".keys.json.quarro-0123456789ab", "kept");
  // Shares the prefix of the temporaries but is a folder, so it must neither be removed nor
  // counted.
  fs::create_directories(data() / ".folder-history.json.quarro-folder");
  EXPECT_EQ(remove_folder_history_temporaries(data()), 2u);
  EXPECT_FALSE(fs::exists(data() / ".folder-history.json.quarro-0123456789ab"));
  EXPECT_FALSE(fs::exists(data() / ".folder-history.json.quarro-ba9876543210"));
  EXPECT_TRUE(fs::exists(data() / ".keys.json.quarro-0123456789ab"));
  EXPECT_TRUE(fs::is_directory(data() / ".folder-history.json.quarro-folder"));
  EXPECT_FALSE(folder_history_enabled(data()));
}

TEST_F(FolderHistory, AnUnwritableFileIsReported) {
  // Blocks the save whoever runs the test; permission bits would not stop root.
  fs::create_directories(data() / "folder-history.json");  // a folder where the file belongs
  auto saved = set_folder_history(data(), false);
  ASSERT_FALSE(saved);
  // Only the opening is fixed; the cause after it may vary.
  EXPECT_TRUE(saved.error().starts_with("could not save the folder-history setting: ")) << saved.error();
}

}  // namespace
}  // namespace quarro::changes
