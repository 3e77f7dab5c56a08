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

TEST_F(FolderHistory, AnythingButABoolReadsAsOn) {
  for (std::string text : {R"({"enabled":"no"})", "[false]", "", "{", R"({"other":false})", "\xff{}", "false"}) {
    write(data() / "folder-history.json", text);
    EXPECT_TRUE(folder_history_enabled(data())) << text;
  }
}

TEST_F(FolderHistory, AnUnwritableFileIsReported) {
  fs::create_directories(data() / "folder-history.json");  // a folder where the file belongs
  auto saved = set_folder_history(data(), false);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("could not save the folder-history setting: ")) << saved.error();
}

}  // namespace
}  // namespace quarro::changes
