/*
 * Drives the data folder lookup through environment variables and checks which folder is chosen,
 * how it is created and what permissions it ends up with. A non-blank override comes first, then
 * an absolute XDG_DATA_HOME, then HOME, and with none of them set the result is an error.
 * ScopedEnv sets or clears the variables a case depends on, and permissions are read back from the
 * disk.
 */
#include "platform/data_folder.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace quarro::platform {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

mode_t mode_of(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  // st_mode also carries the file type; masked, a directory's 040700 compares equal to 0700.
  return info.st_mode & 07777;
}

TEST(DataFolder, OverrideIsUsedUntrimmedAndCreatedPrivate) {
  TempDir temp;
  // Blanks inside one name and around the other: a trimmed value would name a different folder.
  auto wanted = temp.path() / "a b" / " nested ";
  ScopedEnv override_dir("QUARRO_DATA_DIR", wanted.string());
  auto folder = data_folder();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, wanted);
  EXPECT_TRUE(fs::is_directory(wanted));
  EXPECT_EQ(mode_of(wanted), 0700u);
  EXPECT_EQ(mode_of(temp.path() / "a b"), 0700u) << "new parents are private too";
}

TEST(DataFolder, BlankOverrideFallsBackToTheDefaultUnderHome) {
  TempDir temp;
  // The last value is a tab, a no-break space and an em space, so blank covers more than ASCII.
  for (const char* blank : {"", "   ", "\t\u00a0\u2003"}) {
    ScopedEnv override_dir("QUARRO_DATA_DIR", blank);
    ScopedEnv home("HOME", temp.path().string());
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    auto folder = data_folder();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, temp.path() / ".local" / "share" / "quarroworks");
  }
}

TEST(DataFolder, XdgDataHomeWinsOverHomeWhenAbsolute) {
  TempDir temp;
  ScopedEnv override_dir("QUARRO_DATA_DIR", std::nullopt);
  ScopedEnv home("HOME", (temp / "home").string());
  {
    ScopedEnv xdg("XDG_DATA_HOME", (temp / "xdg").string());
    EXPECT_EQ(*data_folder(), temp / "xdg" / "quarroworks");
  }
  {
    // A relative value is passed over, not resolved against the working directory.
    ScopedEnv xdg("XDG_DATA_HOME", "relative/xdg");
    EXPECT_EQ(*data_folder(), temp / "home" / ".local" / "share" / "quarroworks");
  }
}

TEST(DataFolder, NoHomeAndNoOverrideIsAnError) {
  ScopedEnv override_dir("QUARRO_DATA_DIR", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  auto folder = data_folder();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "HOME is not set");
}

TEST(DataFolder, AFileInTheWayIsReported) {
  TempDir temp;
  test::write_file(temp / "file", "x");
  ScopedEnv override_dir("QUARRO_DATA_DIR", (temp / "file").string());
  auto folder = data_folder();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "create app data dir: File exists (os error 17)");
}

TEST(DataFolder, LooseModeIsTightenedOnEveryCall) {
  TempDir temp;
  auto wanted = temp / "data";
  fs::create_directory(wanted);
  // Unlike the mode at creation, chmod ignores the umask, so the folder surely starts out loose.
  chmod(wanted.c_str(), 0755);
  ScopedEnv override_dir("QUARRO_DATA_DIR", wanted.string());
  ASSERT_TRUE(data_folder());
  EXPECT_EQ(mode_of(wanted), 0700u);
  fs::remove(wanted);
  ASSERT_TRUE(data_folder());
  EXPECT_TRUE(fs::is_directory(wanted)) << "a folder deleted while running is made again";
}

TEST(DataFolder, HomeItselfIsNeverTightened) {
  TempDir temp;
  auto home = temp / "home";
  fs::create_directory(home);
  chmod(home.c_str(), 0755);
  ScopedEnv home_env("HOME", home.string());
  // The override names the home folder itself, the one case where 0755 must survive the call.
  ScopedEnv override_dir("QUARRO_DATA_DIR", home.string());
  ASSERT_TRUE(data_folder());
  EXPECT_EQ(mode_of(home), 0755u);
}

TEST(DataFolder, DefaultFolderIgnoresTheOverride) {
  TempDir temp;
  ScopedEnv override_dir("QUARRO_DATA_DIR", (temp / "elsewhere").string());
  ScopedEnv home("HOME", temp.path().string());
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(default_data_folder(), temp.path() / ".local" / "share" / "quarroworks");
}

}  // namespace
}  // namespace quarro::platform
