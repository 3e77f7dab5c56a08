/*
 * Sends commands through a Dispatcher and checks name lookup, argument errors, the moment of the
 * reply and the order in which calls run. The fixture tests use the real main command table over a
 * temporary state, while the tests with tables of their own register small handlers that block on
 * a latch, a promise or a condition variable, so that overlap is forced and not left to timing.
 * call hands back a future, and answer and ok give the finished result. The handlers capture
 * locals of the test by reference, so a test has to collect its answers before those locals go.
 */
#include "app/dispatcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/bridge.h"
#include "app/command_table.h"
#include "app_fixture.h"
#include "base/task_runner.h"

namespace quarro::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The members depend on one another in declaration order: the state is made from the temporary
// folder, and the dispatcher takes both the state and the runner. Destruction runs the other way,
// so the dispatcher goes first and the folder last. Moving a member changes both orders.
class DispatcherTest : public ::testing::Test {
 protected:
  test::TempDir temp;
  std::unique_ptr<AppState> state = make_test_state(temp);
  TaskRunner runner;
  // An expected<void, std::string> built from empty braces holds success, so the callback given to
  // the table reports no failure.
  Dispatcher dispatcher{*state, main_command_table([](std::string_view) { return std::expected<void, std::string>{}; }),
                        runner};
};

// The near misses differ from a real name by case, by a space at either end, by a cut or added
// character or by a trailing newline, so trimming, case folding or prefix matching in the lookup
// would turn one of them into a hit.
TEST_F(DispatcherTest, NamesMatchExactlyByteForByte) {
  struct Case {
    std::string name;
    bool known;
  } cases[] = {
      {"ping", true},
      {"Ping", false},
      {"PING", false},
      {"ping ", false},
      {" ping", false},
      {"pin", false},
      {"", false},
      {"ping_", false},
      {"chat_last_cost", true},
      {"chat_last_cost\n", false},
      {std::string(31, 'a'), false},
      {"plugin:window|set_title", false},
      // The recovery window's commands are not the main window's.
      {"lock_reason", false},
      {"start_fresh", false},
      {"locked_data_dir", false},
      {"try_recovery_key", false},
  };
  for (const auto& c : cases) {
    // One payload serves both known names: ping needs the key value, and chat_last_cost takes no
    // arguments and ignores it.
    auto result = answer(dispatcher, c.name, json{{"value", "x"}});
    if (c.known) {
      EXPECT_TRUE(result) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      // The refused name is echoed unchanged, so the newline stays in the text and the empty name
      // leaves two spaces between Command and not.
      EXPECT_EQ(result.error(), "Command " + c.name + " not found");
    }
  }
}

// Key names are matched by case, so Value counts as a missing value. A key that is present with
// null is a different error, a wrong type, and a bytes payload is refused before there are keys to
// look for.
TEST_F(DispatcherTest, ArgumentsAreRefusedWithTheBridgeTexts) {
  struct Case {
    std::string command;
    Payload payload;
    std::string error;
  } cases[] = {
      {"ping", json::object(), "command ping missing required key value"},
      {"ping", json{{"Value", "hello"}}, "command ping missing required key value"},
      {"ping", json{{"value", nullptr}}, "invalid args `value` for command `ping`: invalid type: null, expected a string"},
      {"ping", json{{"value", 5}}, "invalid args `value` for command `ping`: invalid type: integer `5`, expected a string"},
      {"ping", BytesPayload{"raw"},
       "command ping expected a value for key value but the IPC call used a bytes payload"},
      {"open_external", json{{"url", json::array()}},
       "invalid args `url` for command `open_external`: invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    auto result = answer(dispatcher, c.command, c.payload);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST_F(DispatcherTest, CommandWithoutArgumentsIgnoresAnyPayload) {
  for (Payload payload : {Payload{BytesPayload{"\x01\x02"}}, Payload{json::array()}, Payload{json{{"x", 1}}}}) {
    auto result = answer(dispatcher, "chat_last_cost", payload);
    ASSERT_TRUE(result) << result.error();
    // No chat has run on this fresh state, so the last cost is null.
    EXPECT_TRUE(result->is_null());
  }
}

TEST_F(DispatcherTest, PingAnswersAndKeepsExtraKeysOut) {
  auto result = answer(dispatcher, "ping", json{{"value", "hello"}, {"other", 1}});
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "pong: hello");
  // An empty string is a present value and not a missing key, so the reply is just the prefix.
  EXPECT_EQ(*answer(dispatcher, "ping", json{{"value", ""}}), "pong: ");
}

TEST_F(DispatcherTest, SyncCommandsAnswerBeforeInvokeReturns) {
  // A plain bool is enough because a Sync command replies on the calling thread inside invoke. If
  // the reply moved to a task, the check below would race with it.
  bool answered = false;
  ReplyHandle reply([&](CommandResult) { answered = true; });
  EXPECT_TRUE(dispatcher.invoke(CommandCall{"ping", json{{"value", "x"}}, reply}));
  EXPECT_TRUE(answered);
}

TEST(DispatcherAsync, AsyncCallsRunAsTheirOwnTasksAndAnswerInFinishingOrder) {
  test::TempDir temp;
  auto state = make_test_state(temp);
  TaskRunner runner;
  // The count of two makes each handler wait for the other. Were the calls run one after the
  // other, the first would block in the latch and its future would miss the 30-second limit below.
  std::latch both_running(2);
  std::vector<CommandEntry> entries{
      {"wait_for_other", CommandMode::Async,
       [&](AppState&, const CommandArgs& args) -> CommandResult {
         auto tag = args.required<std::string>("tag");
         if (!tag) return std::unexpected(tag.error());
         both_running.arrive_and_wait();  // only returns when the other call runs at the same time
         return nlohmann::ordered_json(*tag);
       }},
  };
  Dispatcher dispatcher(*state, CommandTable(std::move(entries)), runner);
  auto first = call(dispatcher, "wait_for_other", json{{"tag", "a"}});
  auto second = call(dispatcher, "wait_for_other", json{{"tag", "b"}});
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(*first.get(), "a");
  EXPECT_EQ(*second.get(), "b");
}

// The first handler fails on both paths: without a title it passes on the argument error, and with
// one it returns its own sentence, which has to arrive without a prefix. An exception leaving a
// handler becomes an error made of the command name, a colon and what().
TEST(DispatcherAsync, ArgumentErrorsOfAsyncCommandsComeFromTheTaskAndHandlerFailuresPassThrough) {
  test::TempDir temp;
  auto state = make_test_state(temp);
  TaskRunner runner;
  std::vector<CommandEntry> entries{
      {"rename_thing", CommandMode::Async,
       [](AppState&, const CommandArgs& args) -> CommandResult {
         auto title = args.required<std::string>("title");
         if (!title) return std::unexpected(title.error());
         return std::unexpected(std::string("That name is taken."));
       }},
      {"throwing", CommandMode::Sync,
       [](AppState&, const CommandArgs&) -> CommandResult { throw std::runtime_error("boom"); }},
  };
  Dispatcher dispatcher(*state, CommandTable(std::move(entries)), runner);
  EXPECT_EQ(answer(dispatcher, "rename_thing").error(), "command rename_thing missing required key title");
  EXPECT_EQ(answer(dispatcher, "rename_thing", json{{"title", "x"}}).error(), "That name is taken.");
  EXPECT_EQ(answer(dispatcher, "throwing").error(), "throwing: boom");
}

// Sixty quick writes of one title and of one folder's trust, sent without waiting for the answers,
// leave the last one sent stored.
TEST_F(DispatcherTest, WritesOfOneSettingTakeEffectInTheOrderSent) {
  auto created = ok(dispatcher, "create_conversation", {{"request", {{"model", "m"}}}});
  const std::string id = created["id"];
  const std::string folder = (temp / "work").string();
  const char* levels[] = {"trusted", "guarded", "locked"};
  std::vector<std::future<CommandResult>> answers;
  for (int i = 0; i < 60; ++i) {
    answers.push_back(call(dispatcher, "rename_conversation", json{{"conversationId", id}, {"title", fmt::format("t{}", i)}}));
    answers.push_back(call(dispatcher, "set_workspace_trust", json{{"workspace", folder}, {"trust", levels[i % 3]}}));
  }
  // The final reads come after all 120 answers, since a read sent earlier could overtake writes
  // that are still queued.
  for (auto& future : answers) {
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    auto result = future.get();
    EXPECT_TRUE(result) << result.error();
  }
  // The last round has i = 59, so the title is t59, and 59 % 3 = 2 picks levels[2], which is
  // locked.
  EXPECT_EQ(ok(dispatcher, "get_conversation", {{"conversationId", id}})["conversation"]["title"], "t59");
  EXPECT_EQ(ok(dispatcher, "get_workspace_trust", {{"workspace", folder}}), "locked");
}

TEST(DispatcherAsync, OrderedCallsWaitOnlyForTheirOwnLine) {
  test::TempDir temp;
  auto state = make_test_state(temp);
  TaskRunner runner;
  std::mutex mutex;
  std::condition_variable arrived;
  int first_writes = 0;
  std::vector<std::string> ran;
  std::vector<CommandEntry> entries{
      {"write_thing", CommandMode::Async,
       [&](AppState&, const CommandArgs& args) -> CommandResult {
         const auto id = *args.required<std::string>("id");
         const auto tag = *args.required<std::string>("tag");
         // Handlers for the two ids run at the same time, so this lock guards first_writes and
         // ran. The wait below releases it, which lets the other id's first write get in and raise
         // the count to two.
         std::unique_lock lock(mutex);
         // The first writes of the two things run side by side: one thing's line never waits for another's.
         if (tag == "1") {
           ++first_writes;
           arrived.notify_all();
           // If the other line does not start within 20 seconds, the extra entry spoils the
           // comparison at the end. The limit is shorter than the 30 seconds allowed for the
           // answers, so the test fails on that entry and not on a timeout.
           if (!arrived.wait_for(lock, 20s, [&] { return first_writes == 2; })) ran.push_back(id + " ran alone");
         }
         ran.push_back(id + tag);
         return nullptr;
       },
       InOrder{"thing", "id"}},
  };
  Dispatcher dispatcher(*state, CommandTable(std::move(entries)), runner);
  std::vector<std::future<CommandResult>> answers;
  for (const char* tag : {"1", "2", "3", "4"})
    for (const char* id : {"a", "b"}) answers.push_back(call(dispatcher, "write_thing", json{{"id", id}, {"tag", tag}}));
  for (auto& future : answers) ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  std::vector<std::string> a, b;
  // How the two lines interleave is left open, so the entries are split by their first letter and
  // order is checked within each id.
  for (const auto& entry : ran) (entry[0] == 'a' ? a : b).push_back(entry);
  EXPECT_EQ(a, (std::vector<std::string>{"a1", "a2", "a3", "a4"}));
  EXPECT_EQ(b, (std::vector<std::string>{"b1", "b2", "b3", "b4"}));
}

// A call waiting behind another on its line still runs its own handler when the dispatcher that
// queued it has gone meanwhile.
TEST(DispatcherAsync, AQueuedOrderedCallOutlivesItsDispatcher) {
  test::TempDir temp;
  auto state = make_test_state(temp);
  TaskRunner runner;
  std::promise<void> first_running, dispatcher_gone;
  std::atomic<int> calls = 0;
  std::vector<CommandEntry> entries{
      {"write_thing", CommandMode::Async,
       [&](AppState&, const CommandArgs& args) -> CommandResult {
         // Just the first call blocks; the second finds the counter at one and goes straight to
         // its answer.
         if (calls++ == 0) {
           first_running.set_value();
           dispatcher_gone.get_future().wait();
         }
         return *args.required<std::string>("tag");
       },
       InOrder{"thing", ""}},
  };
  auto dispatcher = std::make_unique<Dispatcher>(*state, CommandTable(std::move(entries)), runner);
  auto first = call(*dispatcher, "write_thing", json{{"tag", "1"}});
  first_running.get_future().wait();
  // The first handler is known to be running and blocked by now, so this call has to queue behind
  // it. The dispatcher is destroyed before the first handler is released; in the other order the
  // second call could finish early and the test would prove nothing.
  auto second = call(*dispatcher, "write_thing", json{{"tag", "2"}});
  dispatcher.reset();
  dispatcher_gone.set_value();
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(*first.get(), "1");
  EXPECT_EQ(*second.get(), "2");
}

// The bounds are tried from both sides: 3 and 31 characters throw, 4 and 30 are accepted. A
// repeated name throws even though the two entries differ in mode.
TEST(CommandTable, RefusesNamesOutsideTheLengthsAndDuplicates) {
  auto handler = [](AppState&, const CommandArgs&) -> CommandResult { return nullptr; };
  EXPECT_THROW(CommandTable({{"abc", CommandMode::Sync, handler}}), std::logic_error);
  EXPECT_THROW(CommandTable({{"a_name_that_is_thirty_one_long_", CommandMode::Sync, handler}}), std::logic_error);
  EXPECT_THROW(CommandTable({{"ping", CommandMode::Sync, handler}, {"ping", CommandMode::Async, handler}}),
               std::logic_error);
  // The entries are given unsorted, by name and by length, and find has to reach all three. The
  // last lookup, abcd, is a prefix of abcde and has to miss.
  CommandTable table({{"zzzz", CommandMode::Sync, handler},
                      {"a_name_that_is_thirty_chars_xx", CommandMode::Async, handler},
                      {"abcde", CommandMode::Sync, handler}});
  EXPECT_NE(table.find("a_name_that_is_thirty_chars_xx"), nullptr);
  EXPECT_NE(table.find("zzzz"), nullptr);
  EXPECT_NE(table.find("abcde"), nullptr);
  EXPECT_EQ(table.find("abcd"), nullptr);
}

}  // namespace
}  // namespace quarro::app
