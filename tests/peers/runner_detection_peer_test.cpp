// Runner detection and Claude Code's sign-in status against the real, pinned agent programs, with a
// private home and no outside traffic.
#include <gtest/gtest.h>

#include "peer_support.h"
#include "platform/login_shell.h"
#include "runners/claude_sign_in.h"
#include "runners/detection.h"

namespace quarro::runners {
namespace {

namespace fs = std::filesystem;

class RunnerDetectionPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = test::peer_missing("claude")) GTEST_SKIP() << *missing;
    test::use_peer_home(dir.path(), dir / "home", env);
    // The sign-in state must come from this test alone, not from the environment it was started in.
    for (const auto name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL"})
      env.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));
    ASSERT_NE(platform::login_shell_path().find(test::peer_bin().string()), std::string::npos)
        << platform::login_shell_path();
  }

  test::TempDir dir;
  std::vector<std::unique_ptr<test::ScopedEnv>> env;
};

TEST_F(RunnerDetectionPeer, FindsAllThreeOnTheLoginPath) {
  const auto rows = detect_runners();
  ASSERT_EQ(rows.size(), 3u);
  const char* programs[] = {"claude", "codex", "opencode"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_TRUE(rows[i].installed) << rows[i].id;
    EXPECT_EQ(rows[i].path, (test::peer_bin() / programs[i]).string());
  }
}

TEST_F(RunnerDetectionPeer, ClaudeAuthStatusFollowsTheKeyInTheEnvironment) {
  const auto signed_out = claude_auth_status();
  EXPECT_TRUE(signed_out.checked);
  EXPECT_FALSE(signed_out.logged_in);

  test::ScopedEnv key("ANTHROPIC_API_KEY", "sk-peer-test");
  const auto signed_in = claude_auth_status();
  EXPECT_TRUE(signed_in.checked);
  EXPECT_TRUE(signed_in.logged_in);
  EXPECT_EQ(signed_in.auth_method, "api_key");
}

}  // namespace
}  // namespace quarro::runners
