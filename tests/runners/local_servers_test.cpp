/*
 * Tests the start of a local model server from a list of candidate programs: which ids are
 * accepted, which candidate runs, what is said when none does, and that the ended child is reaped.
 * The candidates are paths in a temporary folder, the runnable ones shell scripts that leave their
 * pid and arguments in a file there. `start` makes the call with stderr captured, since failed
 * attempts are printed there while the outcome is in the result. The started program runs on its
 * own, so a test then polls for its record and for its end.
 */
#include "runners/local_servers.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace quarro::runners {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Not running and not a zombie: the process is gone from the table.
bool process_gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

class LocalServers : public ::testing::Test {
 protected:
  LocalServers() { fs::create_directories(dir / "home" / ".lmstudio" / "bin"); }

  // A server program that records its pid and arguments, then ends.
  fs::path server(const fs::path& path) {
    // The record is written under another name and then moved into place, because `started` looks
    // only for the file's existence and could otherwise read it half written. `$$` is the pid of
    // the shell that runs the script, so it is the started process itself.
    test::write_file(path, "#!/bin/sh\necho $$ \"$@\" > " + (dir / "started.tmp").string() + "\nmv " +
                               (dir / "started.tmp").string() + " " + (dir / "started").string() + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // The pid and arguments the started program recorded.
  std::pair<pid_t, std::string> started() {
    // The start returns without waiting for the script, so its record is polled for, for at most
    // 30 s.
    for (auto give_up = std::chrono::steady_clock::now() + 30s;
         !fs::exists(dir / "started") && std::chrono::steady_clock::now() < give_up;)
      std::this_thread::sleep_for(10ms);
    std::istringstream line(test::read_file(dir / "started"));
    pid_t pid = 0;
    std::string args;
    line >> pid;
    // The rest of the line is kept whole, so two arguments `server` and `start` come back as
    // "server start".
    std::getline(line >> std::ws, args);
    return {pid, args};
  }

  void expect_reaped(pid_t pid) {
    // The first sight of it gone counts: looked at again, its number may already be another process's.
    bool gone = false;
    // An ended child keeps its /proc entry until its parent waits for it, so a lasting entry means
    // it was not reaped. The look comes before the clock, so a last look that finds it gone still
    // counts.
    for (auto give_up = std::chrono::steady_clock::now() + 30s; !(gone = process_gone(pid)) && std::chrono::steady_clock::now() < give_up;)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone) << "the ended server was left as a zombie";
  }

  std::expected<std::string, std::string> start(std::string_view id, std::vector<LocalRunnerCandidate> candidates,
                                                std::optional<std::string> home, std::string* stderr_text = nullptr) {
    ::testing::internal::CaptureStderr();
    // The capture has to be closed before the next one opens, so both ends are kept in this
    // helper.
    auto result = start_local_runner(id, LocalRunnerPlaces{std::move(candidates), std::move(home)});
    const std::string printed = ::testing::internal::GetCapturedStderr();
    if (stderr_text) *stderr_text = printed;
    return result;
  }

  test::TempDir dir;
  std::string home = (dir / "home").string();
};

TEST_F(LocalServers, StartableRunnersComeFromTheCatalogue) {
  EXPECT_EQ(startable_runners(), (std::vector<std::string>{"ollama", "lm-studio"}));
}

TEST_F(LocalServers, OnlyTheTwoKnownIdsAreStarted) {
  // The candidate's id is "Ollama" and its program can run, so the first id is refused for not
  // being a known one, not for want of a candidate.
  const auto candidates = std::vector<LocalRunnerCandidate>{{"Ollama", server(dir / "ollama"), {"serve"}}};
  for (const std::string id : {"Ollama", "", "ollama ", "lmstudio", "codex"}) {
    const auto result = start(id, candidates, home);
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error(), "`" + id + "` is not a local runner quarro knows how to start.");
  }
  EXPECT_FALSE(fs::exists(dir / "started"));
}

TEST_F(LocalServers, NothingPresentDoesNotLookInstalled) {
  std::string printed;
  // The `lm-studio` candidate could run but belongs to another id, so it is neither tried nor
  // named in the error.
  const auto result = start("ollama", {{"ollama", (dir / "missing" / "ollama").string(), {"serve"}},
                                       {"lm-studio", server(dir / "lms"), {"server", "start"}}},
                            home, &printed);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Ollama does not look installed on this computer. quarro looked for " +
                                (dir / "missing" / "ollama").string() + ".");
  // A path that does not exist is no failed attempt, so nothing is printed for it.
  EXPECT_EQ(printed, "");
}

TEST_F(LocalServers, PresentButFailingWouldNotStartWithOneLinePerFailure) {
  fs::create_directory(dir / "folder");
  test::write_file(dir / "plain", "#!/bin/sh\n");  // no execute permission
  std::string printed;
  // A folder and a file without execute permission are present and fail with error 13; the missing
  // path between them is passed over silently. One present candidate is enough to turn "not
  // installed" into "would not start".
  const auto result = start("ollama", {{"ollama", (dir / "folder").string(), {"serve"}},
                                       {"ollama", (dir / "missing").string(), {"serve"}},
                                       {"ollama", (dir / "plain").string(), {"serve"}}},
                            home, &printed);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Ollama is installed but would not start. Try opening it yourself.");
  EXPECT_EQ(printed, "could not start Ollama via " + (dir / "folder").string() + ": Permission denied (os error 13)\n" +
                         "could not start Ollama via " + (dir / "plain").string() + ": Permission denied (os error 13)\n");
}

TEST_F(LocalServers, TheFirstThatStartsRunsDetachedAndIsReaped) {
  test::write_file(dir / "plain", "");
  std::string printed;
  // Tried in order: the first fails and is printed, the second starts, and the third, which would
  // record "never", is left alone.
  const auto result = start("ollama", {{"ollama", (dir / "plain").string(), {"serve"}},
                                       {"ollama", server(dir / "ollama").string(), {"serve"}},
                                       {"ollama", server(dir / "later").string(), {"never"}}},
                            home, &printed);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "Ollama");
  EXPECT_EQ(printed, "could not start Ollama via " + (dir / "plain").string() + ": Permission denied (os error 13)\n");
  const auto [pid, args] = started();
  EXPECT_EQ(args, "serve");
  expect_reaped(pid);
}

TEST_F(LocalServers, HomeCandidatesNeedHome) {
  server(dir / "home" / ".lmstudio" / "bin" / "lms");
  // `~/` stands for the home given to the call. Without one the path cannot be resolved, and the
  // error shows it as written.
  const std::vector<LocalRunnerCandidate> candidates{{"lm-studio", "~/.lmstudio/bin/lms", {"server", "start"}}};
  const auto without = start("lm-studio", candidates, std::nullopt);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error(), "LM Studio does not look installed on this computer. quarro looked for ~/.lmstudio/bin/lms.");

  const auto with = start("lm-studio", candidates, home);
  ASSERT_TRUE(with) << with.error();
  EXPECT_EQ(*with, "LM Studio");
  const auto [pid, args] = started();
  EXPECT_EQ(args, "server start");
  expect_reaped(pid);
}

}  // namespace
}  // namespace quarro::runners
