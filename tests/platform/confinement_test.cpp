#include "platform/confinement.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace quarro::platform {
namespace {

namespace fs = std::filesystem;

// Which places of a home folder are found: the folder's own entries and its dot folders to four
// levels, never the workspace, never into a place already found.
TEST(Confinement, CredentialPlacesAreSoughtWhereTheyAreKept) {
  test::TempDir temp;
  const fs::path home = fs::canonical(temp.path());
  const CredentialCheck check = [](const std::string& path) -> std::optional<std::string> {
    if (fs::path(path).filename().string().find("secret") == std::string::npos) return std::nullopt;
    return "a secret";
  };
  struct Case {
    std::string path;
    bool found;
  } cases[] = {
      {"secret.txt", true},
      {".secrets/inner/secret.key", false},  // inside a place already found
      {".config/tool/sub/secret.json", true},
      {".config/tool/sub/deeper/secret.json", false},
      {"Documents/secret.txt", false},
      {".config/workspace/secret", false},  // the workspace is not walked
  };
  for (const auto& c : cases) {
    fs::create_directories((home / c.path).parent_path());
    test::write_file(home / c.path, "x");
  }
  const auto places = credential_places(home, {}, check, home / ".config" / "workspace");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(std::ranges::find(places, home / c.path) != places.end(), c.found);
  }
  EXPECT_NE(std::ranges::find(places, home / ".secrets"), places.end());
}

// What the walk cannot read within its budget is hidden, never shown: a folder it did not finish,
// and those it never came to; the home folder itself stays, and so do its non-dot folders.
TEST(Confinement, WhatTheWalkLeavesUnreadIsHidden) {
  test::TempDir temp;
  const fs::path home = fs::canonical(temp.path());
  const CredentialCheck nothing = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  for (const char* folder : {".big", ".other/inner", "Documents"}) fs::create_directories(home / folder);
  for (std::size_t i = 0; i <= kMaxEntriesWalked; ++i) test::write_file(home / ".big" / std::to_string(i), "");
  test::write_file(home / ".other" / "inner" / "file", "");
  const auto places = credential_places(home, {}, nothing, home / "Documents");
  auto hidden = [&](const fs::path& path) {
    return std::ranges::any_of(places, [&](const fs::path& place) {
      auto [end, rest] = std::mismatch(place.begin(), place.end(), path.begin(), path.end());
      return end == place.end();
    });
  };
  EXPECT_TRUE(hidden(home / ".big" / "0"));
  EXPECT_TRUE(hidden(home / ".other" / "inner" / "file"));
  EXPECT_FALSE(hidden(home));
  EXPECT_FALSE(hidden(home / "Documents"));
}

}  // namespace
}  // namespace quarro::platform
