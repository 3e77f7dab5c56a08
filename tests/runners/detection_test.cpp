/*
 * Checks runner detection against a throwaway directory tree, then the JSON text built from a
 * single row. The detection test passes the search path as an argument, so its results don't
 * depend on what the machine has installed. Each search path is paired with the paths expected for
 * the three rows, in row order.
 */
#include "runners/detection.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "temp_dir.h"

namespace quarro::runners {
namespace {

namespace fs = std::filesystem;

TEST(DetectRunners, ThreeRowsInOrderWithWhatTheSearchPathHolds) {
  test::TempDir dir;
  for (const char* folder : {"some", "all", "empty"}) fs::create_directory(dir / folder);
  test::write_file(dir / "some" / "claude", "");
  fs::create_directory(dir / "some" / "codex");  // a folder of that name is not a program
  for (const char* program : {"claude", "codex", "opencode"}) test::write_file(dir / "all" / program, "");
  // Reachable only through the override: still not installed.
  test::write_file(dir / "opencode", "");
  test::ScopedEnv override_program("QUARRO_OPENCODE_BIN", (dir / "opencode").string());

  using Paths = std::vector<std::optional<fs::path>>;
  struct Case {
    std::string search_path;
    Paths paths;
  };
  // In the joined case claude is in both folders and the earlier entry wins, while the codex
  // folder in "some" is passed over and the search goes on to "all".
  for (const auto& [search_path, paths] : {
           Case{(dir / "empty").string(), {std::nullopt, std::nullopt, std::nullopt}},
           Case{(dir / "some").string(), {dir / "some" / "claude", std::nullopt, std::nullopt}},
           Case{(dir / "some").string() + ":" + (dir / "all").string(),
                {dir / "some" / "claude", dir / "all" / "codex", dir / "all" / "opencode"}},
       }) {
    const auto rows = detect_runners(search_path);
    // Must stop the test on failure, because the loop indexes the three-entry names and paths by
    // row.
    ASSERT_EQ(rows.size(), 3u);
    const std::pair<const char*, const char*> names[] = {
        {"claude-code", "Claude Code"}, {"codex", "Codex"}, {"open-code", "OpenCode"}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].id, names[i].first);
      EXPECT_EQ(rows[i].label, names[i].second);
      EXPECT_EQ(rows[i].installed, paths[i].has_value()) << search_path << " " << rows[i].id;
      EXPECT_EQ(rows[i].path, paths[i] ? std::optional(paths[i]->string()) : std::nullopt) << search_path;
    }
  }
}

TEST(DetectRunners, RowsAsTheFrontEndReadsThem) {
  // Compares exact text, so key order and spacing count, and an absent path must appear as null
  // rather than be left out.
  EXPECT_EQ(to_json_text(runner_info_to_json({"codex", "Codex", false, std::nullopt})),
            R"({"id":"codex","label":"Codex","installed":false,"path":null})");
  EXPECT_EQ(to_json_text(runner_info_to_json({"claude-code", "Claude Code", true, "/bin/claude"})),
            R"({"id":"claude-code","label":"Claude Code","installed":true,"path":"/bin/claude"})");
}

}  // namespace
}  // namespace quarro::runners
