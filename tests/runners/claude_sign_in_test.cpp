/*
 * Runs the sign-in status check and the sign-in itself against a scripted fake `claude`, and
 * checks how its output and its end are turned into a result. A test writes the script, calls
 * probe_claude_auth or claude_auth_login, and then reads the fake's log to see which arguments it
 * was run with. The fixture's folder holds both script and log, and reaches the fake through an
 * environment variable. The log grows through a test, so tests with several runs have to pick out
 * their own entries.
 */
#include "runners/claude_sign_in.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "temp_dir.h"
#include "clone_paths.h"

namespace quarro::runners {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Reads the process's entry under /proc, which is there on Linux. A process that has ended but has
// not been waited for still has a readable entry, so true means it was also reaped.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  return !std::getline(stat, line);
}

// The scripted fake `claude` first on the search path.
class ClaudeSignIn : public ::testing::Test {
 protected:
  void script(const std::string& text) { test::write_file(dir / "script", text); }

  // The fake's argv of every run, in order.
  std::vector<json> runs() {
    std::vector<json> out;
    // A log that does not exist yet reads as no runs, which lets a test count runs before the
    // first one. Entries without argv are skipped.
    std::ifstream in(dir / "log");
    for (std::string line; std::getline(in, line);)
      if (auto entry = json::parse(line); entry.contains("argv")) out.push_back(entry);
    return out;
  }

  // Declared before the members below because they are built from its path.
  test::TempDir dir;
  test::ScopedEnv fake_dir{"FAKE_CLAUDE_DIR", dir.path().string()};
  // The fake's folder comes ahead of the system's, so a `claude` installed on the machine is not
  // picked up instead.
  ClaudeAuthOptions options{std::string(quarro::test::clone::fake_claude_bin) + ":/usr/bin:/bin"};
  // Points at a folder that does not exist, so no program can be found there.
  ClaudeAuthOptions missing{(dir / "nowhere").string()};
};

TEST_F(ClaudeSignIn, StatusOutputs) {
  // A default status is signed out with `checked` false, which means "could not tell" and differs
  // from a checked signed-out answer.
  const ClaudeAuthStatus unchecked;
  struct Case {
    std::string script;
    ClaudeAuthStatus status;
  };
  // Output that parses as JSON counts as checked even when its shape is wrong: an array or a bare
  // true gives signed out, and fields of the wrong type are dropped, so the string "true" is not a
  // sign-in. Plain text, two JSON values in a row, a byte that is not UTF-8, no output and a
  // killed program all stay unchecked.
  for (const auto& [text, status] : {
           // The exit status is not looked at: signed out, the program ends with 1.
           Case{R"(say {"loggedIn": true, "authMethod": "claude.ai", "subscriptionType": "max", "email": "a@b.test", "orgId": 7})"
                "\nexit 1",
                {true, "claude.ai", "max", "a@b.test", true}},
           Case{R"(say {"loggedIn": "true", "authMethod": 5, "email": null})", {false, std::nullopt, std::nullopt, std::nullopt, true}},
           Case{R"(say {"loggedIn": false, "authMethod": "none"})", {false, "none", std::nullopt, std::nullopt, true}},
           Case{R"(say [{"loggedIn": true}])", {false, std::nullopt, std::nullopt, std::nullopt, true}},
           Case{"say true", {false, std::nullopt, std::nullopt, std::nullopt, true}},
           Case{"say Not logged in. Run claude auth login.", unchecked},
           Case{"say {\"loggedIn\": true}\nsay {\"loggedIn\": true}", unchecked},
           Case{"say {\"loggedIn\": true, \"email\": \"\xff\"}", unchecked},
           Case{"", unchecked},
           Case{"kill", unchecked},
       }) {
    script(text);
    EXPECT_EQ(probe_claude_auth(options), status) << text;
  }
  const auto logged = runs();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0]["argv"], json({std::string(quarro::test::clone::fake_claude_bin) + "/claude", "auth", "status", "--json"}));
  // The program is given the same search path that it was looked up on.
  EXPECT_EQ(logged[0]["env"]["PATH"], *options.search_path);
}

TEST_F(ClaudeSignIn, StatusAsTheFrontEndReadsIt) {
  // Compared as text, so the order of the keys is fixed too, and a missing value has to appear as
  // null instead of being left out.
  EXPECT_EQ(to_json_text(claude_auth_status_to_json({true, "api_key", std::nullopt, "a@b.test", true})),
            R"({"logged_in":true,"auth_method":"api_key","subscription_type":null,"email":"a@b.test","checked":true})");
}

TEST_F(ClaudeSignIn, AProgramThatCannotStartOrHangsIsUnchecked) {
  EXPECT_EQ(probe_claude_auth(missing), ClaudeAuthStatus{});

  script("sleep 600000");
  // The fake sleeps for far longer than this, so the probe can return in good time only by giving
  // up.
  options.status_limit = 300ms;
  EXPECT_EQ(probe_claude_auth(options), ClaudeAuthStatus{});
  const auto logged = runs();
  ASSERT_EQ(logged.size(), 1u);
  const pid_t pid = logged[0]["pid"].get<pid_t>();
  // The process may disappear a little after the probe returns, so this polls for up to 30 seconds
  // instead of looking once.
  for (auto give_up = std::chrono::steady_clock::now() + 30s; !gone(pid) && std::chrono::steady_clock::now() < give_up;)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(pid)) << "the hung program was left running";
}

TEST_F(ClaudeSignIn, LoginOutcomes) {
  struct Case {
    std::string script;
    std::expected<ClaudeAuthStatus, std::string> result;
  };
  // One script serves both the sign-in and the status check after it, so its JSON becomes the
  // final status. On failure the error is the text from standard error, trimmed and with blank
  // lines passed over; with nothing usable there, or after a kill, a fixed sentence takes its
  // place.
  for (const auto& [text, result] : {
           Case{R"(say {"loggedIn": true, "authMethod": "api_key"})",
                ClaudeAuthStatus{true, "api_key", std::nullopt, std::nullopt, true}},
           // Signed in, but the status cannot be read afterwards: still a success.
           Case{"say Opening your browser…", ClaudeAuthStatus{}},
           Case{"stderr\nstderr   Sign-in was cancelled in the browser.  \nstderr\nexit 1",
                std::unexpected(std::string("Sign-in was cancelled in the browser."))},
           Case{"stderr\nexit 2", std::unexpected(std::string("Claude Code's sign-in closed without finishing."))},
           Case{"kill", std::unexpected(std::string("Claude Code's sign-in closed without finishing."))},
       }) {
    script(text);
    // The log keeps the runs of earlier cases, so this count is also the index of the first run of
    // this case.
    const auto before = runs().size();
    EXPECT_EQ(claude_auth_login(options), result) << text;
    const auto logged = runs();
    ASSERT_GT(logged.size(), before);
    EXPECT_EQ(logged[before]["argv"], json({std::string(quarro::test::clone::fake_claude_bin) + "/claude", "auth", "login"}));
    // The status is asked after a successful sign-in only.
    EXPECT_EQ(logged.size() - before, result ? 2u : 1u) << text;
  }

  // Unlike the status check, which answers "unchecked", a sign-in that cannot start returns an
  // error with the system's reason, since the person is waiting for it.
  const auto failed = claude_auth_login(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not start Claude Code's sign-in: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quarro::runners
