/*
 * Checks the commands for opening links, reading the last cost and answering a ping by calling
 * them directly. A fake launcher records the links it receives or fails on demand, which tells a
 * refused link from a launcher that could not start. One test uses the real opener with no program
 * to be found.
 */
#include "app/shell_commands.h"

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app_fixture.h"
#include "platform/url_opener.h"
#include "temp_dir.h"

namespace quarro::app {
namespace {

// The launcher captures `this`, so the fake has to outlive it. A set `failure` returns before the
// link is recorded.
struct FakeLauncher {
  std::vector<std::string> opened;
  std::optional<std::string> failure;
  UrlLauncher launcher() {
    return [this](std::string_view url) -> std::expected<void, std::string> {
      if (failure) return std::unexpected(*failure);
      opened.emplace_back(url);
      return {};
    };
  }
};

TEST(OpenExternal, AcceptsHttpAndHttpsInAnyCaseAndPassesTheStrippedLink) {
  struct Case {
    std::string sent;
    std::string passed;
  } cases[] = {
      {"https://example.com/a?b=C", "https://example.com/a?b=C"},
      {"  HTTPS://Example.com/Path\n", "HTTPS://Example.com/Path"},
      {"\u00a0\thttp://x\u2003", "http://x"},
      {"https://", "https://"},
      {"HtTp://", "HtTp://"},
  };
  // The third case has a no-break space and an em space around the link, so stripping goes beyond
  // ASCII white space. A scheme with nothing after it passes as well.
  for (const auto& c : cases) {
    FakeLauncher fake;
    auto result = open_external(c.sent, fake.launcher());
    ASSERT_TRUE(result) << c.sent << ": " << result.error();
    EXPECT_TRUE(result->is_null());
    EXPECT_EQ(fake.opened, std::vector<std::string>{c.passed}) << c.sent;
  }
}

TEST(OpenExternal, RefusesEveryOtherSchemeQuotingTheLinkAsSent) {
  for (std::string sent : {"mailto:a@b.c", "file:///etc/passwd", "javascript:alert(1)", "ftp://host/x", "/bin/sh",
                           "", "http:/one-slash", "-n https://x", "example.com", "  www.example.com ",
                           "httpx://y", "data:text/html,hi"}) {
    FakeLauncher fake;
    auto result = open_external(sent, fake.launcher());
    ASSERT_FALSE(result) << sent;
    EXPECT_EQ(result.error(), "Refused to open `" + sent + "` — only http and https links can be opened.");
    EXPECT_TRUE(fake.opened.empty()) << sent;
  }
}

TEST(OpenExternal, ALauncherThatCannotStartIsReported) {
  FakeLauncher fake;
  fake.failure = "No such file or directory (os error 2)";
  auto result = open_external("https://x", fake.launcher());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not open the link: No such file or directory (os error 2)");
}

TEST(OpenExternal, TheRealOpenerReportsAMissingProgram) {
  // With no program to be found, the real opener runs without bringing up a browser; error 2 is
  // ENOENT.
  test::ScopedEnv path("PATH", "/nonexistent");
  auto result = open_external("https://example.com", platform::open_url_in_browser);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not open the link: No such file or directory (os error 2)");
}

TEST(ChatLastCost, NullUntilACostIsKeptAndNullWhileItIsBeingWritten) {
  test::TempDir temp;
  auto state = make_test_state(temp);
  EXPECT_TRUE(chat_last_cost(*state)->is_null());

  state->gateway.last_cost.set(store::Cost{0.5, 1.25, std::nullopt, 0.125, 1.875});
  EXPECT_EQ(chat_last_cost(*state)->dump(),
            R"({"input_cost":0.5,"output_cost":1.25,"cache_read_cost":null,"cache_write_cost":0.125,"total":1.875})");

  // The guard lives until the test ends, on the same thread that reads next, so a read that waited
  // for it would hang here.
  auto writer = state->gateway.last_cost.write();
  EXPECT_TRUE(chat_last_cost(*state)->is_null()) << "it never waits for a writer";
}

TEST(Ping, AnswersPongWithTheValue) { EXPECT_EQ(*ping("hello"), "pong: hello"); }

}  // namespace
}  // namespace quarro::app
