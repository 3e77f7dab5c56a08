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
  const auto places = credential_places(home, check, home / ".config" / "workspace");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(std::ranges::find(places, home / c.path) != places.end(), c.found);
  }
  EXPECT_NE(std::ranges::find(places, home / ".secrets"), places.end());
}

}  // namespace
}  // namespace quarro::platform
