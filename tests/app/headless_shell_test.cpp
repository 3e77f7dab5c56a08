// The headless shell's request lines: every request answered once, unreadable lines refused whole.
#include "app/headless_shell.h"

#include <atomic>
#include <latch>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/command_table.h"
#include "app_fixture.h"
#include "base/json.h"
#include "base/task_runner.h"

namespace quarro::app {
namespace {

using nlohmann::json;

// Runs the shell over these input lines with the main command table; returns the answer lines.
std::vector<json> run_shell(const std::string& input) {
  test::TempDir temp;
  auto state = make_test_state(temp);
  // The callback handed to the command table accepts whatever text it gets and reports success.
  Dispatcher dispatcher(*state, main_command_table([](std::string_view) { return std::expected<void, std::string>{}; }),
                        task_runner());
  std::istringstream in(input);
  std::ostringstream out;
  HeadlessShell shell(in, out);
  EXPECT_TRUE(shell.run(*state, dispatcher));
  std::vector<json> lines;
  std::istringstream written(out.str());
  for (std::string line; std::getline(written, line);) {
    auto parsed = parse_json(line);
    EXPECT_TRUE(parsed) << line;
    // Lines without an id are left out of the result. A refusal carries an id of null, and
    // contains() is still true for a null value, so refusals are kept.
    if (parsed && parsed->contains("id")) lines.push_back(std::move(*parsed));
  }
  return lines;
}

TEST(HeadlessShell, AFloodOfPipelinedRequestsGetsOneAnswerEach) {
  constexpr int kRequests = 40'000;
  std::string input;
  // Even ids ask for list_conversations and odd ids for get_history, so 0 lists and 1 reads
  // history. The doubled braces are fmt's escape for literal ones.
  for (int id = 0; id < kRequests; ++id)
    input += fmt::format(R"({{"id":{},"cmd":"{}"}})", id, id % 2 ? "get_history" : "list_conversations") + "\n";
  testing::internal::CaptureStderr();
  const auto answers = run_shell(input);
  const std::string err = testing::internal::GetCapturedStderr();
  std::set<int> answered;
  int failed = 0;
  for (const auto& line : answers) {
    // insert() yields false for an id already seen, which catches a second answer. A lost one
    // shows in the size check below: one missing leaves 39,999.
    EXPECT_TRUE(answered.insert(line["id"].get<int>()).second) << "answered twice: " << line.dump();
    if (!line.contains("ok")) ++failed;
  }
  EXPECT_EQ(answered.size(), std::size_t{kRequests});
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(err.find("task failed"), std::string::npos) << err.substr(0, 500);
}

TEST(HeadlessShell, RequestLinesWithRepeatedKeysOrANulAreRefusedWhole) {
  // The NUL is appended as a char because a string built from a plain literal would end there. It
  // sits between two complete objects, so a reader that stopped at it would take the line for a
  // valid request 3.
  const std::string nul_line = std::string(R"({"id":3,"cmd":"ping","args":{"value":"a"}})") + '\0' + R"({"id":4})";
  const auto answers = run_shell(R"({"id":1,"cmd":"ping","cmd":"list_conversations"})" "\n"
                                 R"({"id":2,"cmd":"ping","args":{"value":"a","value":"b"}})" "\n" +
                                 nul_line + "\n" + R"({"id":5,"cmd":"ping","args":{"value":"a"}})" "\n");
  // Four input lines give four answers, so the NUL line earns one refusal and not separate answers
  // for ids 3 and 4.
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0], (json{{"id", nullptr}, {"error", "unreadable request: duplicate field `cmd`"}}));
  EXPECT_EQ(answers[1], (json{{"id", nullptr}, {"error", "unreadable request: duplicate field `value`"}}));
  EXPECT_EQ(answers[2], (json{{"id", nullptr}, {"error", "unreadable request: NUL byte in the text"}}));
  // A refused line must not end the session: the well-formed request after three refusals still
  // gets its answer.
  EXPECT_EQ(answers[3]["id"], 5);
  EXPECT_TRUE(answers[3].contains("ok")) << answers[3].dump();
}

// Counts the events that arrive while it is the installed sink.
struct CountingSink final : EventSink {
  explicit CountingSink(const std::atomic<EventSink*>& slot) : slot(slot) {}
  void emit(std::string_view, const nlohmann::ordered_json&) override {
    // An event that arrives after the slot has been cleared or changed is not counted, so removing
    // the sink too early lowers the total.
    if (slot.load() == this) ++while_installed;
  }
  const std::atomic<EventSink*>& slot;
  std::atomic<int> while_installed{0};
};

TEST(InstalledEventSink, StaysUntilEveryTaskHasFinished) {
  constexpr int kTasks = 8;
  std::atomic<EventSink*> slot{nullptr};
  TaskRunner runner;
  CountingSink sink(slot);
  std::latch release(1);
  // Held in an optional so that reset() can end the installation at a chosen point, while the
  // slot, runner, sink and latch the tasks use are still alive.
  std::optional<InstalledEventSink> installed(std::in_place, slot, sink, runner);
  for (int i = 0; i < kTasks; ++i) {
    runner.submit(
        [&](std::stop_token) {
          release.wait();
          if (EventSink* events = slot.load()) events->emit("finished-late", nullptr);
        },
        [](const std::string&) {});
  }
  // The latch must open before the reset. Tasks block on it, and the reset is expected to wait for
  // them, so the opposite order would hang.
  release.count_down();
  installed.reset();  // the shell's way out: tasks still running must find the sink
  EXPECT_EQ(sink.while_installed, kTasks);
  EXPECT_EQ(slot.load(), nullptr);
}

}  // namespace
}  // namespace quarro::app
