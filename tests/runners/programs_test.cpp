/*
 * Pins how a program is looked up and which environment a child process gets. The lookups run on
 * empty files in a temporary directory and take the search path as an argument, while the
 * environment test sets variables on the test process itself and reads back the spec that
 * apply_provider_env filled.
 */
#include "runners/programs.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace quarro::runners {
namespace {

namespace fs = std::filesystem;

TEST(FindExecutable, WalksTheSearchPathForARegularFile) {
  test::TempDir dir;
  for (const char* folder : {"a", "b", "c"}) fs::create_directory(dir / folder);
  fs::create_directory(dir / "a" / "claude");  // a folder of that name is passed over
  test::write_file(dir / "b" / "claude", "");  // not executable, still found
  test::write_file(dir / "c" / "claude", "");
  // The leading colon and the double one make empty entries, which must not end the walk. Folder a
  // holds only a directory of that name, so b supplies the match and c, though it matches too,
  // comes too late.
  const std::string path = ":" + (dir / "a").string() + "::" + (dir / "b").string() + ":" + (dir / "c").string();

  struct Case {
    std::string name;
    std::optional<fs::path> found;
  };
  for (const auto& [name, found] : {
           Case{"claude", dir / "b" / "claude"},
           Case{"codex", std::nullopt},
           Case{"", std::nullopt},
           // A name with "/" is a path: anything that exists there, a folder too.
           Case{(dir / "a" / "claude").string(), dir / "a" / "claude"},
           Case{(dir / "a" / "missing").string(), std::nullopt},
       })
    EXPECT_EQ(find_executable(name, path), found) << name;
}

TEST(OpenCodeProgram, OverrideThenHomeThenSearchPathThenBareName) {
  test::TempDir dir;
  fs::create_directories(dir / "home" / ".local" / "bin");
  fs::create_directories(dir / "bin");
  test::write_file(dir / "home" / ".local" / "bin" / "opencode", "");
  test::write_file(dir / "bin" / "opencode", "");
  const std::string bin = (dir / "bin").string();
  const std::string home = (dir / "home").string();
  struct Case {
    OpenCodeLookup lookup;
    std::string program;
  };
  for (const auto& [lookup, program] : {
           // The override is returned although no such file exists, so it is not checked. In the
           // next case both home and bin hold the program and home wins.
           Case{{"/nowhere/opencode", home, bin}, "/nowhere/opencode"},
           Case{{std::nullopt, home, bin}, home + "/.local/bin/opencode"},
           Case{{std::nullopt, (dir / "other").string(), bin}, bin + "/opencode"},
           Case{{std::nullopt, std::nullopt, bin}, bin + "/opencode"},
           Case{{std::nullopt, std::nullopt, "/nowhere"}, "opencode"},
       })
    EXPECT_EQ(opencode_program(lookup), program);
}

// Sorting makes the comparison independent of the environment's order. A spec whose env was never
// set makes value() throw, so it cannot pass as an empty result.
std::vector<std::pair<std::string, std::string>> route_variables(const ProcessSpec& spec) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& variable : spec.env.value())
    if (variable.first.starts_with("ANTHROPIC_")) out.push_back(variable);
  std::ranges::sort(out);
  return out;
}

TEST(ApplyProviderEnv, TheChildSeesOnlyTheRoutesVariables) {
  // Neither route names ANTHROPIC_MODEL and the second is empty, so these values must be removed,
  // not merely overridden.
  test::ScopedEnv key("ANTHROPIC_API_KEY", "inherited");
  test::ScopedEnv model("ANTHROPIC_MODEL", "inherited");
  using Vars = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::map<std::string, std::string> route;
    Vars expected;
  };
  for (const auto& [route, expected] : {
           Case{{{"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"}, {"ANTHROPIC_AUTH_TOKEN", "t"}},
                {{"ANTHROPIC_AUTH_TOKEN", "t"}, {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"}}},
           Case{{}, {}},
       }) {
    ProcessSpec spec;
    apply_provider_env(route, spec);
    EXPECT_EQ(route_variables(spec), expected);
    EXPECT_TRUE(std::ranges::any_of(*spec.env, [](const auto& v) { return v.first == "PATH"; }))
        << "the rest of the environment is inherited";
  }
}

}  // namespace
}  // namespace quarro::runners
