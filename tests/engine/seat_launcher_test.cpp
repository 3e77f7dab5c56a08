/*
 * Tests how a subagent, called a seat, is launched on a model, watched while it runs and reduced
 * to one report for its caller. The first tests cover the pieces alone: the prompts, the sum of
 * two outcomes, and the relay of a seat's events. The rest use a fixture with two fake chat
 * servers, whose replies are queued before the launch that consumes them. They then check the
 * returned report, the requests the servers received, the events relayed to the caller and the
 * permits left in the two gates. Gates, approvals, channel and stop source belong to the fixture,
 * so a test can hold, answer or cancel them while a launch is running.
 */
#include "engine/seat_launcher.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/task_runner.h"
#include "engine/context.h"
#include "engine/native_runner.h"
#include "fakes/fake_provider.h"
#include "fakes/openai_replies.h"
#include "guard/decision.h"
#include "support/current_history.h"
#include "support/temp_dir.h"
#include "tools/native_tools.h"

namespace quarro::engine {
namespace {

using nlohmann::json;
using test::openai::Tokens;
using namespace std::chrono_literals;

constexpr const char* kChatPath = "/v1/chat/completions";

// Copies out the events of one type in their original order, so tests can count them and use
// indexes.
template <class T>
std::vector<T> of_kind(const std::vector<HarnessEvent>& events) {
  std::vector<T> out;
  for (const auto& event : events)
    if (const auto* e = std::get_if<T>(&event)) out.push_back(*e);
  return out;
}

// The `requires` check is made at compile time for each event type. A type without the field gives
// nullopt, just like an event whose field is unset, so both count as the caller's own.
std::optional<std::string> parent_of(const HarnessEvent& event) {
  return std::visit(
      [](const auto& e) -> std::optional<std::string> {
        if constexpr (requires { e.parent_tool_use_id; }) {
          return e.parent_tool_use_id;
        } else {
          return std::nullopt;
        }
      },
      event);
}

// Polls as a hang guard; the condition is expected to come true.
bool eventually(const std::function<bool()>& condition) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One more look after the deadline, for a condition that came true during the last sleep.
  return condition();
}

TEST(SeatTexts, PromptAndShortenRequestByRoom) {
  const std::string base =
      "You are a subagent, spawned by another model to do one focused piece of work and report back \u2014 you are "
      "not talking to the person using the app. Answer directly and concisely: the model that spawned you has "
      "limited room for your reply, and it will act on what you write, not on how you got there.";
  // Sizes are in bytes, and the em dash takes three in UTF-8. They guard the expected texts in
  // this test against a slip in the copy.
  ASSERT_EQ(base.size(), 297u);
  const std::string tight_room =
      "\n\nThe model that spawned you has almost no room left for your reply. Answer in ONE short sentence \u2014 the "
      "single most important fact, or that you found nothing.";
  const std::string tight_shorten =
      "That was too long, and there is almost no room left to read a retry either. Reply with ONE short sentence "
      "\u2014 the single most important fact, or that you found nothing.";
  EXPECT_EQ(tight_room.size(), 160u);
  EXPECT_EQ(tight_shorten.size(), 168u);
  struct Case {
    std::optional<std::string> expects;
    std::optional<std::uint32_t> budget;
    std::string prompt;
  };
  // The boundary is 64: from there up the prompt names the number, while 63 and even 0 get the
  // one-sentence text without a number. No budget adds nothing. An empty `expects` is not the same
  // as an absent one, since it still adds its heading.
  const Case cases[] = {
      {std::nullopt, std::nullopt, base},
      {"", std::nullopt, base + "\n\nWhat is wanted back: "},
      {"paths only", 64,
       base + "\n\nWhat is wanted back: paths only\n\nYour final reply must fit in roughly 64 tokens \u2014 the model "
              "that spawned you only has that much room left. If your findings would not fit, report only the most "
              "important points rather than everything you read."},
      {std::nullopt, 63, base + tight_room},
      {std::nullopt, 0, base + tight_room},
  };
  for (const auto& c : cases)
    EXPECT_EQ(seat_system_prompt(c.expects, c.budget), c.prompt) << c.expects.value_or("-") << c.budget.value_or(999);

  // The shorten request switches at the same boundary as the prompt: 64 is named, 63 gets the
  // fixed short text.
  EXPECT_EQ(shorten_request(64),
            "That was too long \u2014 the model reading this only has room for about 64 tokens. Shorten your last "
            "reply to fit: keep only the most important findings, drop the rest.");
  EXPECT_EQ(shorten_request(63), tight_shorten);
  EXPECT_EQ(fold_prompt(80, "R"),
            "Another AI produced the research below for a THIRD model that only has room for about 80 tokens. Rewrite "
            "it to fit that budget, keeping only the most important findings \u2014 file paths, line numbers, and "
            "conclusions over narration of how you got there.\n\n---\n\nR");
}

TEST(SeatOutcomes, SizeAndTheSumOfARetry) {
  // A reported token count wins over the length of the text. When the count is 0 the size is
  // estimated at a quarter of the length, rounded down: 4001 characters give 1000.
  SeatOutcome counted{.result = std::string(4001, 'x'), .usage = {.output_tokens = 7}};
  EXPECT_EQ(reply_size(counted), 7u);
  counted.usage.output_tokens = 0;
  EXPECT_EQ(reply_size(counted), 1000u);

  // The two outcomes have gaps in different places. A count present on one side is kept as it is
  // (3 and absent give 3), one absent on both sides stays absent, and one present on both is added
  // (1 and 10 give 11).
  SeatOutcome first{"long", {1, 2, 3, std::nullopt, 4, std::nullopt, std::nullopt, 9},
                    store::Cost{0.1, 0.2, std::nullopt, std::nullopt, 0.3}, store::CostBasis::Billed, 2,
                    guard::TurnSpeed{10, 100, std::nullopt}, std::nullopt};
  SeatOutcome second{"short", {10, 20, std::nullopt, 5, std::nullopt, std::nullopt, 1, 9},
                     std::nullopt, store::CostBasis::OwnHardware, 1, guard::TurnSpeed{5, 50, 12}, std::nullopt};
  const auto both = combine_outcomes(first, second);
  // The text and the cost basis come from the second outcome, the retry, while turns add up: 2 + 1
  // = 3.
  EXPECT_EQ(both.result, "short");
  EXPECT_EQ(both.cost_basis, store::CostBasis::OwnHardware);
  EXPECT_EQ(both.num_turns, 3u);
  // The last count is the exception: both sides have 9, yet the sum leaves it unset.
  EXPECT_EQ(both.usage, (store::Usage{11, 22, 3, 5, 4, std::nullopt, 1, std::nullopt}));
  // Only the first outcome has a cost, and it is kept rather than lost to the missing one.
  EXPECT_EQ(both.cost, (store::Cost{0.1, 0.2, std::nullopt, std::nullopt, 0.3}));
  // The first two speed fields are added, 10 + 5 and 100 + 50. The third is not: it is the first
  // one known, here 12 from the second outcome, and 3 once the first outcome has its own.
  EXPECT_EQ(both.speed, (guard::TurnSpeed{15, 150, 12}));
  first.speed->ttft_ms = 3;
  EXPECT_EQ(combine_outcomes(first, second).speed->ttft_ms, 3u);
  // With no cost on either side the result has none, which is different from a cost of zero.
  EXPECT_FALSE(combine_outcomes(second, second).cost);
}

TEST(CollectSeatResult, RelaysUnderTheCallAndKeepsTheDone) {
  // Both channels hold 16 events, so the seven sent below fit before anything reads them and the
  // test needs no second thread.
  auto seat = std::make_shared<EventChannel>(16);
  auto caller = std::make_shared<EventChannel>(16);
  guard::ApprovalRequest asked{"req-1", "Write", "a.txt", guard::Risk::Write, "why", std::nullopt, {}};
  for (HarnessEvent event : std::vector<HarnessEvent>{
           guard::InitEvent{"l1", {"Read"}, std::nullopt, "stale", {}}, guard::TextEvent{"t", std::nullopt},
           guard::RunnerModeEvent{"plan"}, guard::ChangedEvent{2}, guard::ApprovalNeededEvent{asked},
           guard::QuestionExpiredEvent{"q"},
           guard::DoneEvent{"report", true, {.output_tokens = 3}, std::nullopt, store::CostBasis::OwnHardware, 1,
                            std::nullopt, std::nullopt, std::nullopt}})
    seat->send(std::move(event));
  // Collecting ends at the done event, which becomes the returned outcome and is not relayed. That
  // leaves the launcher free to retry or fold first and then send one done with the final numbers.
  auto outcome = collect_seat_result(*seat, "agent-1", EventSender(caller), {});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->result, "report");
  EXPECT_EQ(outcome->cost_basis, store::CostBasis::OwnHardware);
  std::vector<HarnessEvent> relayed;
  while (auto event = caller->try_recv()) relayed.push_back(std::move(*event));
  // Four of the seven get through: the runner mode, the changed event and the done are held back.
  ASSERT_EQ(relayed.size(), 4u);
  // The init event already carried "stale" as its parent; the relay overwrites it with the id of
  // the call.
  EXPECT_EQ(std::get<guard::InitEvent>(relayed[0]).parent_tool_use_id, "agent-1");
  EXPECT_EQ(std::get<guard::TextEvent>(relayed[1]).parent_tool_use_id, "agent-1");
  EXPECT_EQ(std::get<guard::ApprovalNeededEvent>(relayed[2]).request, asked);
  EXPECT_TRUE(std::holds_alternative<guard::QuestionExpiredEvent>(relayed[3]));

  // An error event ends the collecting as a done does, with its message as the failure.
  seat->send(guard::ErrorEvent{"The model's response ended unexpectedly."});
  EXPECT_EQ(collect_seat_result(*seat, "agent-1", EventSender(caller), {}),
            std::unexpected(std::string("The model's response ended unexpectedly.")));
  // A channel closed without a done or an error gives a failure of its own instead of a wait
  // without end.
  seat->close();
  EXPECT_EQ(collect_seat_result(*seat, "agent-1", EventSender(caller), {}),
            std::unexpected(std::string("This seat's session ended without finishing.")));
}

// Makes a provider that speaks the OpenAI protocol to the fake without authentication and offers
// one model. The tests expect seats on a provider marked local to use the local gate, and the
// others the remote one.
gateway::ProviderHandle fake_provider(const test::FakeProvider& fake, std::string id, std::string model, bool local,
                                      std::optional<std::uint32_t> window = std::nullopt) {
  gateway::Endpoint endpoint;
  endpoint.id = std::move(id);
  endpoint.label = endpoint.id;
  endpoint.protocol = gateway::Protocol::OpenAi;
  endpoint.base_url = fake.url() + "/v1";
  endpoint.auth = gateway::AuthMode{gateway::AuthMode::Kind::None, {}};
  endpoint.is_local = local;
  endpoint.static_models = {{model, model, window}};
  return std::make_shared<gateway::HttpEndpointProvider>(endpoint, "");
}

// The chat requests a fake received, as JSON.
std::vector<json> chats(const test::FakeProvider& fake) {
  std::vector<json> out;
  for (const auto& request : fake.requests())
    if (request.path == kChatPath) out.push_back(json::parse(request.body));
  return out;
}

// Seats on two fake models: "r1" remote, "l1" on this computer.
class Seats : public ::testing::Test {
 protected:
  // The order matters. A seat reading a stalled reply cannot finish until the stall is released,
  // so waiting for idle first could hang. Doing this in the destructor body ends the tasks before
  // the fakes and channels they use are destroyed.
  ~Seats() override {
    remote.release_stalls();
    local.release_stalls();
    tasks->request_stop();
    tasks->wait_idle();
  }

  // Each call makes a new ledger but shares everything else, so a launcher built from these parts
  // competes for the same permits and asks through the same approvals as the fixture's own.
  SeatParts parts() {
    SeatParts parts;
    parts.providers = providers;
    // Rates are per million tokens, input first: 220 in and 530 out cost (220 + 1060) / 1e6 =
    // 0.00128. The model "l1" has no entry.
    parts.rates = gateway::RateTable{gateway::RateMap{{"r1", gateway::RateEntry{1.0, 2.0}}}};
    parts.approvals = approvals;
    parts.ledger = std::make_shared<changes::ChangeLedger>();
    parts.connections = connections;
    parts.local_seats = local_seats;
    parts.remote_seats = remote_seats;
    parts.tasks = tasks;
    return parts;
  }
  // `parent_local` describes the caller's model, not the seat's, and decides whether a long report
  // may be folded. Each request carries a token of the fixture's one stop source, so a single stop
  // reaches every seat launched from here, and a stopped source cannot be used again.
  tools::SeatRequest request(std::string model, std::optional<std::uint32_t> budget = std::nullopt,
                             bool parent_local = false) {
    return tools::SeatRequest{.workspace = workspace.string(),
                              .model = std::move(model),
                              .task = "find it",
                              .tool_use_id = "agent-1",
                              .expects = std::nullopt,
                              .report_budget = budget,
                              .events = to_caller,
                              .stop = stop.get_token(),
                              .parent_local = parent_local,
                              .trust = guard::TrustLevel::trusted};
  }
  // A launch blocks until its report is ready, so tests that must act in the meantime run it on
  // another thread. The lambda owns the request, which therefore lasts as long as the launch.
  std::future<std::expected<std::string, std::string>> launch_async(tools::SeatRequest seat) {
    return std::async(std::launch::async, [this, seat = std::move(seat)]() mutable { return launcher.launch(seat); });
  }
  AgentSession calling_session();
  std::vector<HarnessEvent> caller_turn(AgentSession& session);
  // Takes what is queued now and does not wait, so call it after the launch has returned. It
  // empties the channel: a second call gives only the events of later launches.
  std::vector<HarnessEvent> relayed() {
    std::vector<HarnessEvent> out;
    while (auto event = caller->try_recv()) out.push_back(std::move(*event));
    return out;
  }

  test::TempDir temp;
  // The folder is created while the member is initialized, since a launch refuses a workspace that
  // is not a folder.
  std::filesystem::path workspace = [this] {
    std::filesystem::create_directories(temp / "work");
    return temp / "work";
  }();
  store::ConnectionFactory connections = test::current_history_factory(temp / "quarro.db");
  test::FakeProvider remote;
  test::FakeProvider local;
  // Both fakes must be declared above, because their addresses are read here.
  SharedProviders providers = std::make_shared<RwGuarded<gateway::ProviderList>>(
      gateway::ProviderList{fake_provider(remote, "fakeremote", "r1", false, 100000),
                            fake_provider(local, "fakelocal", "l1", true, 100000)});
  std::shared_ptr<guard::PendingApprovals> approvals = std::make_shared<guard::PendingApprovals>();
  std::shared_ptr<FifoSemaphore> local_seats = make_semaphore(1);
  std::shared_ptr<FifoSemaphore> remote_seats = make_semaphore(6);
  std::shared_ptr<TaskRunner> tasks = std::make_shared<TaskRunner>();
  std::shared_ptr<EventChannel> caller = std::make_shared<EventChannel>(kEventCapacity);
  EventSender to_caller{caller};  // kept here, so that the channel outlives every launch
  std::stop_source stop;
  // Stays last: `parts()` copies the members above, and would read them before they were
  // initialized if this line moved up.
  SeatLauncher launcher{parts()};
};

// A native session on "r1" in a trusted folder, whose Agent tool starts seats here.
AgentSession Seats::calling_session() {
  auto registry = std::make_shared<tools::ToolRegistry>();
  EXPECT_TRUE(tools::register_native_tools(*registry));
  // Registered after the native tools, so "Agent" is the last name in the session's list. The tool
  // gets a launcher of its own that shares the fixture's gates and approvals.
  EXPECT_TRUE(registry->register_tool(std::make_shared<tools::AgentTool>(std::make_shared<SeatLauncher>(parts()))));
  auto config = native_run_config(providers, registry, gateway::RateTable{gateway::RateMap{}});
  // The session and its seats ask through the same object, so one place can answer both.
  config.approvals = approvals;
  SessionLaunch launch;
  launch.workspace = workspace.string();
  launch.model = "r1";
  launch.permission_rules = guard::default_permission_rules();
  launch.trust = guard::TrustLevel::trusted;
  return start_native(std::move(launch), std::move(config), *tasks);
}

// Sends one message and collects the events up to the calling session's own `done`, approving what is asked.
std::vector<HarnessEvent> Seats::caller_turn(AgentSession& session) {
  EXPECT_TRUE(session_send(session.input, SessionInput{"go", {}}));
  std::vector<HarnessEvent> events;
  // The time limit is for each event. If the session hangs, the loop ends with what has arrived
  // and the checks in the test fail instead of blocking.
  while (auto event = session.events->recv_for(20s)) {
    // Answered at once, since the tool call is held until then, and before the event is moved into
    // the list, because `asked` points into it.
    if (auto* asked = std::get_if<guard::ApprovalNeededEvent>(&*event))
      approvals->answer(asked->request.id, guard::ApprovalAnswer::Allow);
    events.push_back(std::move(*event));
    // A seat's done carries the id of its call and comes through here too; only the one without a
    // parent ends the turn.
    if (auto* done = std::get_if<guard::DoneEvent>(&events.back()); done && !done->parent_tool_use_id) break;
  }
  session.stop->request_stop();
  return events;
}

TEST_F(Seats, ACallingSessionSeesTheSeatUnderItsCallAndOneDone) {
  auto session = calling_session();
  // Each fake hands out its replies in the order they were queued. "r1" first calls the Agent
  // tool, "l1" then answers as the seat, and "r1" ends the turn once it has the report.
  remote.push_reply(kChatPath, test::openai::calls_reply(
                               {{"call-1", "Agent", {{"description", "look"}, {"model", "l1"}, {"task", "find it"}}}}));
  local.push_reply(kChatPath, test::openai::text_reply("found it in a.c", {100, 5}, "l1"));
  remote.push_reply(kChatPath, test::openai::text_reply("All done."));
  const auto events = caller_turn(session);
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(std::holds_alternative<guard::DoneEvent>(events.back()));
  EXPECT_EQ(std::get<guard::DoneEvent>(events.back()).result, "All done.");

  std::vector<std::string> seat_kinds;
  for (const auto& event : events)
    if (parent_of(event) == "call-1") seat_kinds.emplace_back(guard::harness_event_kind(event));
  // The tool result for "call-1" is not in this list: it names the call it answers, but it belongs
  // to the caller and has no parent.
  EXPECT_EQ(seat_kinds, (std::vector<std::string>{"init", "delta", "done"}));
  // The caller's init comes first and the seat's second. Only the caller's tools include Agent, so
  // a seat cannot start seats of its own.
  const auto inits = of_kind<guard::InitEvent>(events);
  ASSERT_EQ(inits.size(), 2u);
  EXPECT_EQ(inits[0].tools.back(), "Agent");
  EXPECT_EQ(inits[1].model, "l1");
  EXPECT_EQ(inits[1].tools,
            (std::vector<std::string>{"Read", "Write", "Edit", "Bash", "Glob", "Grep", "WebFetch"}))
      << "a seat's registry never holds Agent";
  // The seat's last text is what the caller's model receives as the result of its tool call.
  const auto results = of_kind<guard::ToolResultEvent>(events);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].tool_use_id, "call-1");
  EXPECT_EQ(results[0].content, "found it in a.c");
  EXPECT_FALSE(results[0].is_error);

  // The seat was told how much room its report has, from what the caller had left.
  const auto seat_chat = chats(local).at(0);
  EXPECT_EQ(seat_chat["messages"][0]["role"], "system");
  // Only the fixed words are looked for, because the number after them depends on how full the
  // caller's context is.
  EXPECT_NE(seat_chat["messages"][0]["content"].get<std::string>().find("Your final reply must fit in roughly"),
            std::string::npos);
  EXPECT_EQ(seat_chat["messages"].back()["content"], "find it");
}

// Where commands cannot be confined, a trusted conversation is told so once, though its seats run
// commands too.
TEST_F(Seats, ASeatDoesNotRepeatTheCallersNoteOnUnconfinedCommands) {
  // Set before the session is created, so it applies to the caller's command as well as the
  // seat's.
  test::ScopedEnv off("QUARRO_CONFINEMENT", "off");
  auto session = calling_session();
  remote.push_reply(kChatPath, test::openai::calls_reply({{"call-0", "Bash", {{"command", "echo caller"}}}}));
  remote.push_reply(kChatPath, test::openai::calls_reply(
                                   {{"call-1", "Agent", {{"description", "run"}, {"model", "l1"}, {"task", "run it"}}}}));
  local.push_reply(kChatPath, test::openai::calls_reply({{"seat-0", "Bash", {{"command", "echo seat"}}}}, "l1"));
  local.push_reply(kChatPath, test::openai::text_reply("ran it", {100, 5}, "l1"));
  remote.push_reply(kChatPath, test::openai::text_reply("All done."));
  const auto events = caller_turn(session);
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(std::holds_alternative<guard::DoneEvent>(events.back()));

  // The Agent call's own result is left out. The two that remain prove that both commands ran, one
  // for the caller and one under the call, which is what gives the single note below its meaning.
  std::vector<std::pair<std::optional<std::string>, std::string>> ran;
  for (const auto& result : of_kind<guard::ToolResultEvent>(events))
    if (result.tool_use_id != "call-1") ran.emplace_back(result.parent_tool_use_id, result.content);
  EXPECT_EQ(ran, (decltype(ran){{std::nullopt, "caller"}, {"call-1", "seat"}}));
  EXPECT_EQ(of_kind<guard::NoteEvent>(events).size(), 1u);
}

TEST_F(Seats, ALongReportForARemoteCallerIsRetriedOnceAndTheTurnsSummed) {
  ASSERT_TRUE(save_fold_model(connections, "l1"));  // set, but only a local caller folds
  // The first report counts 500 tokens against a budget of 100, so the seat is asked again; the
  // second counts 30 and is accepted.
  remote.push_reply(kChatPath, test::openai::text_reply("a very long report", {100, 500, 7}, "r1"));
  remote.push_reply(kChatPath, test::openai::text_reply("short", {120, 30, 4}, "r1"));
  auto report = launcher.launch(request("r1", 100, false));
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, "short");
  const auto sent = chats(remote);
  ASSERT_EQ(sent.size(), 2u);
  // The retry is a second chat request that ends with the shorten request for the same budget of
  // 100.
  EXPECT_EQ(sent[1]["messages"].back()["content"], shorten_request(100));
  EXPECT_TRUE(chats(local).empty());
  // The caller sees one done for both turns, with the tokens added up: 100 + 120 in and 500 + 30
  // out.
  const auto dones = of_kind<guard::DoneEvent>(relayed());
  ASSERT_EQ(dones.size(), 1u);
  EXPECT_EQ(dones[0].parent_tool_use_id, "agent-1");
  EXPECT_EQ(dones[0].num_turns, 2u);
  EXPECT_EQ(dones[0].usage.input_tokens, 220u);
  EXPECT_EQ(dones[0].usage.output_tokens, 530u);
  // Reasoning tokens are not carried into the sum, although both replies passed a third count.
  EXPECT_FALSE(dones[0].usage.reasoning_tokens);
  EXPECT_FALSE(dones[0].fold);
  ASSERT_TRUE(dones[0].cost);
  EXPECT_NEAR(dones[0].cost->total, (220 * 1.0 + 530 * 2.0) / 1e6, 1e-12);

  // A report within the budget, to the token, is used as it is.
  remote.push_reply(kChatPath, test::openai::text_reply("fits", {100, 100}));
  EXPECT_EQ(launcher.launch(request("r1", 100, false)), "fits");
  // The third request is this launch's only one, after the two made by the launch with the retry.
  EXPECT_EQ(chats(remote).size(), 3u);
}

TEST_F(Seats, ALocalCallerHasALongReportFoldedUnlessTheFoldIsCut) {
  ASSERT_TRUE(save_fold_model(connections, "l1"));
  // The report is again 500 tokens against 100, but the caller is local and a fold model is saved,
  // so "l1" rewrites the text and the seat itself is not asked again.
  remote.push_reply(kChatPath, test::openai::text_reply("a very long report", {100, 500}));
  local.push_reply(kChatPath, test::openai::whole_reply(" folded ", "stop", {600, 40}, "l1"));
  // The folded text is returned as it came, with its outer spaces.
  EXPECT_EQ(launcher.launch(request("r1", 100, true)), " folded ");
  const auto fold_chat = chats(local).at(0);
  EXPECT_EQ(fold_chat["model"], "l1");
  EXPECT_EQ(fold_chat["max_tokens"], 2048);
  // The fold is a plain request with one message: no system prompt, and the report inside the fold
  // prompt.
  ASSERT_EQ(fold_chat["messages"].size(), 1u);
  EXPECT_EQ(fold_chat["messages"][0]["content"], fold_prompt(100, "a very long report"));
  EXPECT_EQ(chats(remote).size(), 1u) << "a folded report is not retried";
  // This also empties the channel, so the next launch's done is the only one found further down.
  auto dones = of_kind<guard::DoneEvent>(relayed());
  ASSERT_EQ(dones.size(), 1u);
  // The fold's usage stands apart from the seat's own, which is why the seat still counts one
  // turn.
  ASSERT_TRUE(dones[0].fold);
  EXPECT_EQ(dones[0].fold->model, "l1");
  EXPECT_EQ(dones[0].fold->usage.output_tokens, 40u);
  EXPECT_EQ(dones[0].fold->cost_basis, store::CostBasis::OwnHardware);
  EXPECT_EQ(dones[0].num_turns, 1u);

  // A fold cut at its token limit leaves no trace: the seat is asked to shorten instead.
  remote.push_reply(kChatPath, test::openai::text_reply("a very long report", {100, 500}));
  // The finish reason "length" marks the text as cut, so it is thrown away even though it came
  // without an error.
  local.push_reply(kChatPath, test::openai::whole_reply("cut off", "length", {600, 2048}, "l1"));
  remote.push_reply(kChatPath, test::openai::text_reply("retried", {100, 20}));
  EXPECT_EQ(launcher.launch(request("r1", 100, true)), "retried");
  // Totals for both launches: "l1" was asked to fold twice, and "r1" had one request in the first
  // launch and two in the second.
  EXPECT_EQ(chats(local).size(), 2u);
  EXPECT_EQ(chats(remote).size(), 3u);
  dones = of_kind<guard::DoneEvent>(relayed());
  ASSERT_EQ(dones.size(), 1u);
  EXPECT_FALSE(dones[0].fold);
  // The turns are those of the seat, its first report and the retry; the failed fold is not among
  // them.
  EXPECT_EQ(dones[0].num_turns, 2u);
}

TEST_F(Seats, LocalSeatsRunOneAtATime) {
  // The reply sends part of a text and then keeps the stream open, which holds the seat in the
  // middle of its run until the stalls are released.
  test::FakeReply stalled = test::FakeReply::sse(test::openai::sse_event(
      {{"model", "l1"}, {"choices", json::array({{{"delta", {{"content", "wor"}}}}})}}));
  stalled.stall_after = true;
  local.push_reply(kChatPath, stalled);
  local.push_reply(kChatPath, test::openai::text_reply("second", {}, "l1"));
  auto first = launch_async(request("l1"));
  // The second launch has to wait for this. Once the first request has arrived, the first seat
  // surely holds the permit and has taken the stalled reply, so "second" is left for the other
  // one.
  ASSERT_TRUE(eventually([&] { return chats(local).size() == 1; }));
  // The running seat holds the local gate's one permit, and no remote one, for its whole run.
  EXPECT_EQ(local_seats->available(), 0u);
  EXPECT_EQ(remote_seats->available(), 6u);
  auto second = launch_async(request("l1"));
  EXPECT_EQ(chats(local).size(), 1u) << "the second seat waits for the first";
  local.release_stalls();
  // Only its end matters: the stalled stream has no proper finish, so the first report is not
  // checked.
  first.wait();
  EXPECT_EQ(second.get(), "second");
  // Both seats have given the permit back by the time their launches return.
  EXPECT_EQ(local_seats->available(), 1u);
}

TEST_F(Seats, RemoteSeatsRunSixAtATime) {
  test::FakeReply stalled = test::FakeReply::sse(test::openai::sse_event(
      {{"model", "r1"}, {"choices", json::array({{{"delta", {{"content", "wor"}}}}})}}));
  stalled.stall_after = true;
  // Six stalled replies fill the remote gate's six permits; the complete reply after them is for
  // the seat that has to wait.
  for (int i = 0; i < 6; ++i) remote.push_reply(kChatPath, stalled);
  remote.push_reply(kChatPath, test::openai::text_reply("seventh"));
  std::vector<std::future<std::expected<std::string, std::string>>> seats;
  for (int i = 0; i < 6; ++i) seats.push_back(launch_async(request("r1")));
  // All six must be running before the seventh is launched, or it could take one of their permits
  // and a stalled reply.
  ASSERT_TRUE(eventually([&] { return chats(remote).size() == 6; }));
  EXPECT_EQ(remote_seats->available(), 0u);
  EXPECT_EQ(local_seats->available(), 1u);
  auto seventh = launch_async(request("r1"));
  EXPECT_EQ(chats(remote).size(), 6u);
  remote.release_stalls();
  for (auto& seat : seats) seat.wait();
  EXPECT_EQ(seventh.get(), "seventh");
  EXPECT_EQ(remote_seats->available(), 6u);
}

TEST_F(Seats, StopBeforeAPermitMeansTheSeatNeverStarts) {
  // The test itself holds the only local permit, so the launch cannot get past the gate. Its
  // answer is the same whether the stop comes before or during its wait.
  auto held = local_seats->acquire();
  ASSERT_TRUE(held);
  auto waiting = launch_async(request("l1"));
  stop.request_stop();
  EXPECT_EQ(waiting.get(), std::unexpected(std::string("Cancelled before this seat started.")));
  // The test's own permit has to go back first, or the count below would be 0.
  held.reset();
  EXPECT_EQ(local_seats->available(), 1u) << "the cancelled seat took no permit";
  EXPECT_TRUE(chats(local).empty());
  // A seat that never started leaves nothing for the caller to see, not even an init.
  EXPECT_TRUE(relayed().empty());
}

TEST_F(Seats, StopWhileTheSeatWaitsForAnApprovalCancelsItsRequest) {
  remote.push_reply(kChatPath, test::openai::calls_reply({{"w1", "Write", {{"file_path", "b.txt"}, {"content", "b"}}}}));
  auto seat = request("r1");
  // The fixture's requests are trusted by default; at this level a write has to be approved, and
  // that is where the seat stops and waits.
  seat.trust = guard::TrustLevel::guarded;
  auto running = launch_async(std::move(seat));
  std::optional<guard::ApprovalRequest> asked;
  // Other events, such as the init, come first and are passed over. The id is kept to look the
  // request up after the stop.
  while (!asked) {
    auto event = caller->recv_for(20s);
    ASSERT_TRUE(event) << "no approval_needed";
    if (auto* needed = std::get_if<guard::ApprovalNeededEvent>(&*event)) asked = needed->request;
  }
  EXPECT_EQ(asked->tool, "Write");
  EXPECT_TRUE(approvals->contains(asked->id));
  stop.request_stop();
  EXPECT_EQ(running.get(), std::unexpected(std::string("Cancelled.")));
  // Polled, because the launch may return before the seat's task has withdrawn its request.
  EXPECT_TRUE(eventually([&] { return !approvals->contains(asked->id); }));
  // The unanswered write must not happen, and a cancelled seat sends no done.
  EXPECT_FALSE(std::filesystem::exists(workspace / "b.txt"));
  EXPECT_TRUE(of_kind<guard::DoneEvent>(relayed()).empty());
}

TEST_F(Seats, AWorkspaceThatIsNoFolderIsRefusedBeforeAPermit) {
  test::write_file(temp / "file", "x");
  // A regular file and a path that does not exist are refused with the same message.
  for (const auto& place : {temp / "file", temp / "missing"}) {
    auto seat = request("l1");
    seat.workspace = place.string();
    EXPECT_EQ(launcher.launch(seat),
              std::unexpected("`" + place.string() + "` is not a folder \u2014 nothing to point this seat at."));
  }
  // The local gate has one permit. If a refused launch had kept it, this call would wait instead
  // of returning one.
  auto held = local_seats->acquire(stop.get_token());
  EXPECT_TRUE(held) << "no permit was kept";
}

}  // namespace
}  // namespace quarro::engine
