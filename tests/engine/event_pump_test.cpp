/*
 * Checks how a session's events travel from the runner to the page. relay_events passes them on
 * and asks a sweeper about changed files, while pump_harness_events hands them to an EventSink as
 * JSON and keeps the stored pending question in step. Pump tests share PumpFixture, with a fresh
 * database and one conversation; relay tests put FakeSweeper where the change sweeper would be.
 * Apart from the question-row test, events are queued and the channel closed before the pump or
 * relay starts, since both run until their channel ends. coalesce_deltas, which merges streamed
 * text, is tested alone and then through the pump.
 */
#include "engine/event_pump.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "store/conversations.h"
#include "store/history_db.h"
#include "temp_dir.h"

namespace quarro::engine {
namespace {

using namespace guard;

// The mutex covers emit() and kinds(), so a test may poll kinds() while the pump runs on another
// thread. The two vectors are public and carry no lock of their own: read them directly only once
// the pump has returned or been joined.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    names.emplace_back(event);
    payloads.push_back(payload);
  }
  std::vector<std::string> kinds() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    // A payload wraps its event: the conversation id sits at the top under "id", the kind one
    // level down under "event".
    for (const auto& p : payloads) out.push_back(p["event"]["kind"]);
    return out;
  }
  std::vector<std::string> names;
  std::vector<nlohmann::ordered_json> payloads;

 private:
  std::mutex mutex_;
};

QuestionPrompt prompt(std::string id) {
  return QuestionPrompt{std::move(id), std::nullopt, "claude-code",
                        {{"Go?", "", {{"Yes", "", std::nullopt}, {"No", "", std::nullopt}}, false, true, false}}};
}

// Member order matters: db opens a file inside temp, and conversation is created through db.
// Destruction runs the other way, so db goes before the folder that holds its file.
struct PumpFixture : ::testing::Test {
  test::TempDir temp;
  store::SharedDb db = open_db();
  std::string conversation = make_conversation();
  RecordingSink sink;

  store::SharedDb open_db() {
    auto factory = store::ConnectionFactory::for_file(temp.path() / "quarro.db");
    // EXPECT and not ASSERT in these helpers: a failing ASSERT does a bare return, which does not
    // compile in a function that returns a value.
    EXPECT_TRUE(factory) << factory.error();
    auto connection = store::open_current_history(*factory);
    EXPECT_TRUE(connection) << connection.error();
    return store::SharedDb(std::move(*connection));
  }
  std::string make_conversation() {
    auto made = store::create_conversation(db, {"m", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_TRUE(made) << made.error();
    return made->id;
  }
  // Turns a null row into nullopt, so a test can compare the result with an id or with "no
  // question" in one line.
  std::optional<std::string> stored_request() {
    auto row = read_pending_question(db, conversation);
    EXPECT_TRUE(row) << row.error();
    if (row->is_null()) return std::nullopt;
    return (*row)["request_id"].get<std::string>();
  }
  // Blocks until the channel is closed and read to its end, so on the test's own thread it may
  // only be called after close(). The cast makes the lambda return EventSink*, not RecordingSink*.
  void pump(EventChannel& events) {
    pump_harness_events([&] { return static_cast<EventSink*>(&sink); }, conversation, "cli-1", events, db);
  }
};

TEST_F(PumpFixture, QuestionRowsAreWrittenReplacedAndDeleted) {
  EventChannel events(16);
  // The pump gets its own thread here because the test reads the database between one event and
  // the next.
  std::jthread pumping([&] { pump(events); });
  // The row is written before the event leaves, so once the emit is seen the row is there.
  auto emitted = [&](std::size_t n) {
    while (sink.kinds().size() < n) std::this_thread::yield();
  };
  events.send(QuestionAskedEvent{prompt("q1")});
  emitted(1);
  EXPECT_EQ(stored_request(), "q1");
  auto row = read_pending_question(db, conversation).value();
  EXPECT_EQ(row["cli_session_id"], "cli-1");
  EXPECT_TRUE(row["tool_use_id"].is_null());
  // The questions are stored as JSON text, so the expected value is serialised the same way before
  // comparing.
  EXPECT_EQ(row["questions"], to_json_text(question_prompt_to_json(prompt("q1"))));

  // A conversation has one pending question: q2 takes the place of q1, with no expiry in between.
  events.send(QuestionAskedEvent{prompt("q2")});
  emitted(2);
  EXPECT_EQ(stored_request(), "q2");
  // An expiry of an older id leaves the newer question standing.
  events.send(QuestionExpiredEvent{"q1"});
  // An expiry that deletes nothing is still emitted, which is what lets the test wait for it
  // before looking at the row.
  emitted(3);
  EXPECT_EQ(stored_request(), "q2");
  events.send(QuestionExpiredEvent{"q2"});
  emitted(4);
  EXPECT_EQ(stored_request(), std::nullopt);

  events.send(QuestionAskedEvent{prompt("q3")});
  events.close();
  pumping.join();
  EXPECT_EQ(stored_request(), std::nullopt);  // the stream's end clears what it stored
  EXPECT_EQ(sink.names.front(), "harness-stream-event");
  EXPECT_EQ(sink.payloads.front()["id"], conversation);
}

TEST_F(PumpFixture, StreamEndLeavesAnotherSessionsRowAlone) {
  // Stored directly and not through the pump, so the pump never saw this question asked and must
  // not clear it at the end.
  ASSERT_TRUE(remember_question(db, conversation, std::nullopt, prompt("other")));
  EventChannel events(4);
  events.send(TextEvent{"hi", std::nullopt});
  events.close();
  pump(events);
  EXPECT_EQ(stored_request(), "other");
  // A conversation without a row reads as null JSON, not as an error.
  EXPECT_EQ(read_pending_question(db, "none").value(), nlohmann::ordered_json());
}

// Plays the change sweeper: counts nudges, answers a final with a "changed" sent ahead of the reply.
struct FakeSweeper {
  // Room for a single signal: while one nudge waits, further ones have nowhere to go and add
  // nothing.
  std::shared_ptr<Channel<changes::WatchSignal>> signals = std::make_shared<Channel<changes::WatchSignal>>(1);
  // Atomic because run() counts on its own thread while the test reads.
  std::atomic<int> nudges{0};
  std::atomic<int> finals{0};

  // A signal without a reply channel is a nudge; one with a reply is the final count that the
  // relay waits for. The loop ends when recv() gives nothing, as on a stop request.
  void run(EventSender pump, std::stop_token stop) {
    while (auto signal = signals->recv(stop)) {
      if (!signal->reply) {
        ++nudges;
        continue;
      }
      ++finals;
      // Must come before the reply. The relay holds the main done back until it is answered, so
      // with these two lines swapped the done could overtake the change.
      pump.send(ChangedEvent{7});
      signal->reply->send(true);
    }
  }
};

// The sweeper thread starts only after 21 events have come through, which shows that neither the
// twenty results nor the sub-agent's done waits for it. The main done does wait.
TEST(Relay, ChangedComesBeforeDoneAndNudgesDoNotPileUp) {
  EventChannel runner(64);
  auto pump_channel = std::make_shared<EventChannel>(256);
  FakeSweeper sweeper;
  for (int i = 0; i < 20; ++i) runner.send(ToolResultEvent{std::to_string(i), false, "ok", std::nullopt});
  // The last field, "p", makes this a sub-agent's done, which asks for no final count.
  runner.send(DoneEvent{"sub", false, {}, std::nullopt, store::CostBasis::Unrecorded, 1, std::nullopt, std::nullopt, "p"});
  runner.send(DoneEvent{"main", false, {}, std::nullopt, store::CostBasis::Unrecorded, 1, std::nullopt, std::nullopt,
                        std::nullopt});
  runner.close();
  std::optional<EventSender> pump(EventSender{pump_channel});
  std::jthread relay(
      [&, sender = *pump] { relay_events(runner, changes::ChangeSweeperLink(sweeper.signals), sender); });
  // While the sweeper is busy the twenty results and the sub-agent's done pass, leaving one nudge.
  std::vector<HarnessEvent> seen;
  while (seen.size() < 21) seen.push_back(*pump_channel->recv());
  EXPECT_EQ(sweeper.finals, 0);
  std::jthread watching([&, sender = *pump](std::stop_token stop) { sweeper.run(sender, stop); });
  // Nothing here closes pump_channel by hand, so the loop below depends on the senders going away,
  // and the test's own copy has to go first.
  pump.reset();
  while (auto event = pump_channel->recv()) seen.push_back(std::move(*event));
  // Indexes 0 to 20 were received above; the change lands at 21 and the main done at 22, which
  // makes 23.
  ASSERT_EQ(seen.size(), 23u);
  EXPECT_EQ(std::get<ChangedEvent>(seen[21]).files, 7u);
  EXPECT_EQ(std::get<DoneEvent>(seen[22]).result, "main");
  EXPECT_EQ(sweeper.nudges, 1);
  EXPECT_EQ(sweeper.finals, 1);
}

TEST(CoalesceDeltas, JoinsRunsOfOneAgentsDeltasAndKeepsEverythingElseInPlace) {
  // `main` stays an empty optional, the parent of everything the main agent sends.
  const std::optional<std::string> main, sub = "p1";
  struct Case {
    const char* name;
    std::vector<HarnessEvent> in, out;
  };
  // A run ends at any other event and at a delta with another parent. From a, x, y, b, with x and
  // y from the sub-agent, come a, xy, b: the last b is not joined to the first a, as that would
  // move text past the sub-agent's.
  const Case cases[] = {
      {"nothing", {}, {}},
      {"one run", {DeltaEvent{"a", main}, DeltaEvent{"b", main}, DeltaEvent{"c", main}}, {DeltaEvent{"abc", main}}},
      {"broken by another event",
       {DeltaEvent{"a", main}, TextEvent{"t", main}, DeltaEvent{"b", main}, DeltaEvent{"c", main}},
       {DeltaEvent{"a", main}, TextEvent{"t", main}, DeltaEvent{"bc", main}}},
      {"another agent's delta starts a new run",
       {DeltaEvent{"a", main}, DeltaEvent{"x", sub}, DeltaEvent{"y", sub}, DeltaEvent{"b", main}},
       {DeltaEvent{"a", main}, DeltaEvent{"xy", sub}, DeltaEvent{"b", main}}},
      {"no deltas", {TextEvent{"t", main}, ChangedEvent{2}}, {TextEvent{"t", main}, ChangedEvent{2}}},
  };
  for (const auto& c : cases) {
    // Merging happens in place, so each const case is copied first.
    auto events = c.in;
    coalesce_deltas(events);
    EXPECT_EQ(events, c.out) << c.name;
  }
}

// Both deltas are already waiting when the pump starts, so it can take them together: "Hel" and
// "lo" leave as one "Hello", still ahead of the done.
TEST_F(PumpFixture, DeltasThatPiledUpLeaveAsOneEventWithTheSameText) {
  EventChannel events(8);
  events.send(DeltaEvent{"Hel", std::nullopt});
  events.send(DeltaEvent{"lo", std::nullopt});
  events.send(DoneEvent{"Hello", false, {}, std::nullopt, store::CostBasis::Unrecorded, 1, std::nullopt,
                        std::nullopt, std::nullopt});
  events.close();
  pump(events);
  ASSERT_EQ(sink.kinds(), (std::vector<std::string>{"delta", "done"}));
  EXPECT_EQ(sink.payloads[0]["event"]["text"], "Hello");
}

// No parent id, so the relay and the pump take it as the end of the main agent's turn.
DoneEvent main_done() {
  return DoneEvent{"", false, {}, std::nullopt, store::CostBasis::Unrecorded, 1, std::nullopt, std::nullopt,
                   std::nullopt};
}

// A result carries an id but no tool name, so judging it takes the earlier call with the same id.
// Where that gives no answer, with an unknown tool or an unseen call, the result counts as a
// possible change.
TEST(Relay, OnlyAToolThatCanChangeFilesMakesASweep) {
  const auto use = [](std::string id, std::string name, nlohmann::json input,
                      std::optional<std::string> parent = std::nullopt) -> HarnessEvent {
    return ToolUseEvent{std::move(id), std::move(name), std::move(input), std::move(parent)};
  };
  const auto result = [](std::string id) -> HarnessEvent {
    return ToolResultEvent{std::move(id), false, "ok", std::nullopt};
  };
  struct Case {
    const char* name;
    std::vector<HarnessEvent> turn;  // before the main agent's done
    bool nudged;
    int finals;
  };
  // In the last case two dones arrive but finals is 1: the first done's count settles the Write,
  // and the text-only turn after it adds no reason for another.
  const Case cases[] = {
      {"text only", {DeltaEvent{"a", std::nullopt}, TextEvent{"b", std::nullopt}}, false, 0},
      {"a Read", {use("r", "Read", {{"file_path", "a"}}), result("r")}, false, 0},
      {"a reading shell command", {use("b", "Bash", {{"command", "ls"}}), result("b")}, false, 0},
      {"a Write", {use("w", "Write", {{"file_path", "a"}}), result("w")}, true, 1},
      {"a removing shell command", {use("b", "Bash", {{"command", "rm -rf x"}}), result("b")}, true, 1},
      {"a tool it does not know", {use("m", "mcp__x__y", nlohmann::json::object()), result("m")}, true, 1},
      {"a result whose call went unseen", {result("u")}, true, 1},
      {"a sub-agent's Edit", {use("e", "Edit", {{"file_path", "a"}}, "p"), result("e")}, true, 1},
      {"a Write, then a text-only turn", {use("w", "Write", {{"file_path", "a"}}), result("w"), main_done()}, true, 1},
  };
  for (const auto& c : cases) {
    EventChannel runner(64);
    for (const auto& event : c.turn) runner.send(event);
    runner.send(main_done());
    runner.close();
    auto pump_channel = std::make_shared<EventChannel>(256);
    FakeSweeper sweeper;
    {
      // Leaving this scope requests a stop and joins the thread, so the counters and the queue are
      // settled before the checks below.
      std::jthread watching([&, sender = EventSender{pump_channel}](std::stop_token stop) { sweeper.run(sender, stop); });
      relay_events(runner, changes::ChangeSweeperLink(sweeper.signals), EventSender{pump_channel});
    }
    EXPECT_EQ(sweeper.nudges > 0, c.nudged) << c.name;
    EXPECT_EQ(sweeper.finals, c.finals) << c.name;
    std::vector<HarnessEvent> out;
    while (auto event = pump_channel->try_recv()) out.push_back(std::move(*event));
    ASSERT_FALSE(out.empty()) << c.name;
    EXPECT_TRUE(std::holds_alternative<DoneEvent>(out.back())) << c.name;
    // The fake sends one ChangedEvent for each final, so the two numbers must agree.
    EXPECT_EQ(std::ranges::count_if(out, [](const auto& e) { return std::holds_alternative<ChangedEvent>(e); }),
              c.finals)
        << c.name;
  }
}

// A turn ends at its main done, or at an error that comes without one (a runner that lost its
// program or its stream): either way it is counted ended once, after its final count, so that the
// session is not left looking busy.
TEST(Relay, ATurnEndedByAnErrorIsCountedEndedOnce) {
  const HarnessEvent result = ToolResultEvent{"w", false, "ok", std::nullopt};
  const HarnessEvent error = ErrorEvent{"lost the stream"};
  // The second field, true, says that the turn goes on after this error, so it must not be counted
  // as an end.
  const HarnessEvent answer_lost = ErrorEvent{"your answer did not reach the agent", true};
  struct Case {
    const char* name;
    std::uint64_t begun;  // messages sent
    std::vector<HarnessEvent> events;
    std::uint64_t ended;
    int finals;
  };
  // With begun at 2, an error and its own done counted twice would show as 2 ended. With begun at
  // 0 there is no turn to end, so a stray error leaves both numbers at 0.
  const Case cases[] = {
      {"an error without a done", 1, {result, error}, 1, 1},
      {"an error, then its done", 2, {result, error, main_done()}, 1, 1},
      {"a done", 2, {result, main_done()}, 1, 1},
      {"two turns, each ended by an error", 2, {result, error, result, error}, 2, 2},
      {"an error while no turn runs", 0, {error}, 0, 0},
      {"an error the turn goes on after, a later change, its done", 1, {result, answer_lost, result, main_done()}, 1, 1},
      {"two such errors, then the turn's ending error", 1, {answer_lost, result, answer_lost, error}, 1, 1},
  };
  for (const auto& c : cases) {
    EventChannel runner(64);
    for (const auto& event : c.events) runner.send(event);
    runner.close();
    auto pump_channel = std::make_shared<EventChannel>(256);
    FakeSweeper sweeper;
    auto turns = std::make_shared<changes::TurnTally>();
    turns->begun = c.begun;
    {
      std::jthread watching([&, sender = EventSender{pump_channel}](std::stop_token stop) { sweeper.run(sender, stop); });
      relay_events(runner, changes::ChangeSweeperLink(sweeper.signals, turns), EventSender{pump_channel});
    }
    EXPECT_EQ(turns->ended, c.ended) << c.name;
    EXPECT_EQ(sweeper.finals, c.finals) << c.name;
  }
}

// The pump follows what the open turn streamed as the page shows it, forgets it at the turn's end,
// and once the program ends keeps it as it is and lets nothing more reach the page.
TEST_F(PumpFixture, StreamedRepliesFollowTheOpenTurnUntilTheEnd) {
  auto replies = std::make_shared<StreamedReplies>();
  // Each call is a whole life of the pump, with a channel of its own. Only replies, the sink and
  // the database carry over from one call to the next.
  const auto run = [&](std::vector<HarnessEvent> sent) {
    EventChannel events(64);
    for (auto& event : sent) events.send(std::move(event));
    events.close();
    pump_harness_events([&] { return static_cast<EventSink*>(&sink); }, conversation, std::nullopt, events, db, {},
                        replies);
  };
  DoneEvent sub_done;
  sub_done.parent_tool_use_id = "agent-1";
  struct Case {
    const char* what;
    std::vector<HarnessEvent> events;
    std::string text;
  };
  // The cases build on each other, so their order matters. After the first, "One. " is a finished
  // piece and "Two" is streamed text; "Thr" adds to the streamed part, and the piece "Three. "
  // then replaces all of that part, giving "One. Three. ".
  const Case cases[] = {
      {"pieces of text, then streamed text",
       {TextEvent{"One. ", std::nullopt}, DeltaEvent{"Tw", std::nullopt}, DeltaEvent{"o", std::nullopt}}, "One. Two"},
      {"a piece replaces what streamed before it",
       {DeltaEvent{"Thr", std::nullopt}, TextEvent{"Three. ", std::nullopt}}, "One. Three. "},
      {"a sub-agent's text and done are its own",
       {DeltaEvent{"inner", "agent-1"}, TextEvent{"inner", "agent-1"}, sub_done}, "One. Three. "},
      {"an error the turn goes on after", {ErrorEvent{"answer lost", true}, DeltaEvent{"Four", std::nullopt}},
       "One. Three. Four"},
      {"the turn's done", {main_done()}, ""},
      {"the next turn's text", {DeltaEvent{"Five", std::nullopt}}, "Five"},
      {"an error that ends the turn", {ErrorEvent{"lost the stream"}}, ""},
      {"a turn whose runner went without its end", {DeltaEvent{"Lost", std::nullopt}}, "Lost"},
      {"the last turn's text", {DeltaEvent{"Six", std::nullopt}}, "Six"},
  };
  for (const auto& c : cases) {
    // The case before left "Lost" standing because its stream closed without a done. turn_begins()
    // drops it; without this call the text would read "LostSix".
    if (c.text == "Six") replies->turn_begins(conversation);
    run(c.events);
    EXPECT_EQ(replies->text_of(conversation), c.text) << c.what;
  }
  const auto emitted = sink.kinds().size();
  // Makes the last check mean something: the sink did receive events before end().
  EXPECT_GT(emitted, 0u);
  replies->end();
  // Both events would otherwise show: the delta would make "Six more" and the done would empty the
  // text.
  run({DeltaEvent{" more", std::nullopt}, main_done()});
  EXPECT_EQ(replies->text_of(conversation), "Six");
  EXPECT_EQ(sink.kinds().size(), emitted) << "nothing reaches the page once the program ends";
}

}  // namespace
}  // namespace quarro::engine
