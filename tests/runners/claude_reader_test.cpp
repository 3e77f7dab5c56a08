/*
 * Feeds hand-written output lines to a ClaudeReader and compares the events it sends, then checks
 * two helpers that shape the text shown when the program ends. ReaderRig joins the reader to
 * in-memory parts: lines go in through handle_line, events come out of the channel, and a retried
 * mode change lands on the stdin queue. The reader remembers things between lines, such as the
 * session's model and usage no result has covered yet, so order matters within a rig, and a new
 * rig starts from nothing. Expected costs follow from the rates set in the rig.
 */
#include <gtest/gtest.h>

#include "runners/claude_code.h"

namespace quarro::runners {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using guard::HarnessEvent;

// A reader with its channels, a saved-mode store in memory and the rates of one model.
struct ReaderRig {
  std::shared_ptr<engine::EventChannel> events = std::make_shared<engine::EventChannel>(256);
  std::shared_ptr<StdinQueue> queue = std::make_shared<StdinQueue>(kStdinQueueCapacity);
  std::shared_ptr<TaskRunner> tasks = std::make_shared<TaskRunner>();
  std::shared_ptr<ClaudeSessionState> state = std::make_shared<ClaudeSessionState>();
  // Stands for the stored mode: load_mode returns it and save_mode overwrites it, so a test can
  // set it beforehand and read it afterwards. Empty means nothing is saved.
  std::optional<std::string> saved_mode;
  int saves = 0;
  // Optional because the setup is filled in the constructor's body first. Declared last, it is
  // also destroyed first, while the fields its callbacks use still exist.
  std::optional<ClaudeReader> reader;

  explicit ReaderRig(std::optional<std::string> fallback = "acceptEdits") {
    ClaudeReader::Setup setup;
    setup.events = engine::EventSender(events);
    setup.queue = queue;
    setup.tasks = tasks;
    setup.state = state;
    // Both callbacks hold `this`, so a rig has to stay where it was built; a copy's reader would
    // still read and write the first rig's fields.
    setup.load_mode = [this](std::string_view) { return saved_mode; };
    setup.save_mode = [this](std::string_view, std::string_view mode) -> std::expected<void, std::string> {
      ++saves;
      saved_mode = std::string(mode);
      return {};
    };
    setup.workspace = "/w";
    setup.post_plan_mode = "auto";
    setup.fallback_mode = std::move(fallback);
    setup.model = "anthropic/claude-sonnet-5";
    setup.cost_basis = store::CostBasis::ApiEquivalent;
    setup.rates = gateway::RateTable(gateway::RateMap{{"claude-sonnet-5", {1.0, 2.0}}, {"reported", {10.0, 20.0}}});
    reader.emplace(std::move(setup));
  }
  // The destructor's body runs before the fields are destroyed, so a task still running can finish
  // while the callbacks' targets are alive.
  ~ReaderRig() { tasks->wait_idle(); }

  // Handles the lines first and empties the channel afterwards, so the result holds the events of
  // this call and leaves none behind for the next one.
  std::vector<HarnessEvent> feed(const std::vector<std::string>& lines) {
    for (const auto& line : lines) reader->handle_line(line);
    std::vector<HarnessEvent> out;
    while (auto event = events->try_recv()) out.push_back(std::move(*event));
    return out;
  }
};

// A result line; with `by_model`, the usage by model the program counts for the whole turn.
std::string result_line(int input, int output, const json& by_model = nullptr) {
  json line{{"type", "result"}, {"result", "ok"}, {"num_turns", 2}, {"usage", {{"input_tokens", input}, {"output_tokens", output}}}};
  // The key is left out rather than sent as null, so the plain `usage` is what the reader has to
  // go by.
  if (!by_model.is_null()) line["model_usage_since_last_result"] = by_model;
  return line.dump();
}

// The expected end of a turn that result_line describes: its "ok" and 2 turns are repeated here,
// and the cost basis is the one the rig sets. A cost of nullopt is what a result with no tokens
// gives.
guard::DoneEvent done(std::uint64_t input, std::uint64_t output, std::optional<store::Cost> cost) {
  guard::DoneEvent event;
  event.result = "ok";
  event.num_turns = 2;
  event.usage.input_tokens = input;
  event.usage.output_tokens = output;
  event.cost = cost;
  event.cost_basis = store::CostBasis::ApiEquivalent;
  return event;
}

TEST(ClaudeReader, LinesBecomeEvents) {
  const std::optional<std::string> p = "p1";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<HarnessEvent> events;
  };
  // Rates are per million tokens: 1000 in at 1.0 and 500 out at 2.0 cost 0.001 each, 0.002
  // together. In the case by model, "reported" adds 100 in at 10.0 and 50 out at 20.0, again 0.001
  // each, so the usage is 1100 and 550 and the total 0.004. The program's own costUSD of 9 plays
  // no part.
  const std::vector<Case> cases{
      {"noise is ignored",
       {"not json", "[1,2]", R"({"type":"unknown"})", R"({"type":"system","subtype":"hook"})", "   ",
        R"({"type":"stream_event","event":{"delta":{"type":"input_json_delta","partial_json":"{"}}})"},
       {}},
      {"init",
       {R"({"type":"system","subtype":"init","model":"m1","tools":["Bash",3,"Read"],"session_id":"s1"})",
        R"({"type":"system","subtype":"init","model":"","session_id":""})"},
       {guard::InitEvent{"m1", {"Bash", "Read"}, "s1", std::nullopt, {}}, guard::InitEvent{"", {}, std::nullopt, std::nullopt, {}}}},
      {"text deltas, with their sub-agent",
       {R"(  {"type":"stream_event","parent_tool_use_id":"p1","event":{"delta":{"type":"text_delta","text":"he"}}}  )"},
       {guard::DeltaEvent{"he", p}}},
      {"assistant blocks in order, thinking skipped",
       {R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"hi"},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}},{"type":"tool_use"}]}})"},
       {guard::TextEvent{"hi", std::nullopt}, guard::ToolUseEvent{"t1", "Bash", json{{"command", "ls"}}, std::nullopt},
        guard::ToolUseEvent{"", "", json(), std::nullopt}}},
      {"tool results as string, array and object; the schema failure is said first",
       {R"({"type":"user","parent_tool_use_id":"p1","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"out","is_error":true},{"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]},{"type":"tool_result","tool_use_id":"t3","content":{"k":1}}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t4","content":"Error: permission handler updatedInput failed schema"}]}})"},
       {guard::ToolResultEvent{"t1", true, "out", p}, guard::ToolResultEvent{"t2", false, "a\nb", p},
        guard::ToolResultEvent{"t3", false, R"({"k":1})", p}, guard::ErrorEvent{std::string(kSchemaFailureMessage), true},
        guard::ToolResultEvent{"t4", false, "Error: permission handler updatedInput failed schema", std::nullopt}}},
      // Each result's usage is that turn's own: taken as read, priced with the session's model.
      {"results carry their own usage and cost",
       {result_line(1000, 500), result_line(800, 0), result_line(0, 0)},
       {done(1000, 500, store::Cost{0.001, 0.001, std::nullopt, std::nullopt, 0.002}),
        done(800, 0, store::Cost{0.0008, 0.0, std::nullopt, std::nullopt, 0.0008}), done(0, 0, std::nullopt)}},
      // By model the program counts the turn's sub-agents too; each model is priced at its own rates.
      {"a result's usage by model is the whole turn's",
       {result_line(1000, 500, {{"claude-sonnet-5", {{"inputTokens", 1000}, {"outputTokens", 500}}},
                                {"reported", {{"inputTokens", 100}, {"outputTokens", 50}, {"costUSD", 9}}}})},
       {done(1100, 550, store::Cost{0.002, 0.002, std::nullopt, std::nullopt, 0.004})}},
      {"priced with the model the program reported",
       {R"({"type":"system","subtype":"init","model":"reported"})", result_line(1000, 0)},
       {guard::InitEvent{"reported", {}, std::nullopt, std::nullopt, {}},
        done(1000, 0, store::Cost{0.01, 0.0, std::nullopt, std::nullopt, 0.01})}},
  };
  for (const auto& c : cases) {
    // A new rig for each case, because an init line changes the model that later results are
    // priced with. The lists are compared whole, so an extra event fails a case as much as a
    // missing one.
    ReaderRig rig;
    EXPECT_EQ(rig.feed(c.lines), c.events) << c.name;
  }
}

TEST(ClaudeReader, AResultEndsTheTurn) {
  ReaderRig rig;
  // Set by hand, since no message is sent here. The usage is a string instead of an object, and
  // the result must still end the turn: a flag left on would make the session look busy.
  rig.state->in_turn = true;
  rig.feed({R"({"type":"result","usage":"none"})"});
  EXPECT_FALSE(rig.state->in_turn);
}

// A turn that ends with no result keeps what its model calls reported: each call once, at its last
// report (the program prints a message again for each block), a sub-agent's included and a finished
// turn's left out.
TEST(ClaudeReader, ATurnWithoutAResultKeepsTheUsageItsCallsReported) {
  // Builds an assistant line with no content blocks, so its usage is all it brings. A parent id
  // marks the call as a sub-agent's.
  const auto assistant = [](const char* id, int input, int output, const char* parent = nullptr) {
    json line{{"type", "assistant"},
              {"message", {{"id", id}, {"content", json::array()}, {"usage", {{"input_tokens", input}, {"output_tokens", output}}}}}};
    if (parent) line["parent_tool_use_id"] = parent;
    return line.dump();
  };
  ReaderRig rig;
  // The result settles m0, so its 7 and 7 must be missing from the sums below.
  rig.feed({assistant("m0", 7, 7), result_line(7, 7)});
  // The second m1 report replaces the first instead of adding to it. Input is 100 + 300 + 5000 =
  // 5400, output is 40 + 60 + 5000 = 5100, and three different ids make three calls.
  rig.feed({assistant("m1", 100, 1), assistant("m1", 100, 40), assistant("m2", 300, 60), assistant("s1", 5000, 5000, "toolu_9")});
  const auto done = rig.reader->unfinished_done(true);
  EXPECT_TRUE(done.is_error);
  EXPECT_EQ(done.usage.input_tokens, 5400u);
  EXPECT_EQ(done.usage.output_tokens, 5100u);
  EXPECT_EQ(done.usage.calls, 3u);
  EXPECT_EQ(done.cost_basis, store::CostBasis::ApiEquivalent);
  ASSERT_TRUE(done.cost);
  // No init line named a model, so the setup's model sets the price, for the sub-agent's tokens
  // too: (5400 + 10200) / 1e6 = 0.0156.
  EXPECT_DOUBLE_EQ(done.cost->total, (5400 * 1.0 + 5100 * 2.0) / 1e6);
  // Counted once: a second end has nothing left to report.
  EXPECT_EQ(rig.reader->unfinished_done(false).usage.input_tokens, 0u);
}

TEST(ClaudeReader, ModeReportsAreSavedWhenNewAndAlwaysPassedOn) {
  ReaderRig rig;
  // The mode reported next is already the saved one, so the event goes out but nothing is written.
  rig.saved_mode = "plan";
  EXPECT_EQ(rig.feed({R"({"type":"system","subtype":"status","permissionMode":"plan"})"}),
            std::vector<HarnessEvent>{guard::RunnerModeEvent{"plan"}});
  EXPECT_EQ(rig.saves, 0);
  // The spaces around the mode are trimmed before it is saved and passed on. The blank report
  // gives neither an event nor a save, which is why one event and one save are expected from two
  // lines.
  EXPECT_EQ(rig.feed({R"({"type":"system","subtype":"status","permissionMode":" acceptEdits "})",
                      R"({"type":"system","subtype":"status","permissionMode":"  "})"}),
            std::vector<HarnessEvent>{guard::RunnerModeEvent{"acceptEdits"}});
  EXPECT_EQ(rig.saves, 1);
  EXPECT_EQ(rig.saved_mode, "acceptEdits");
}

TEST(ClaudeReader, ARefusedModeChangeIsRetriedOnceWithTheFallback) {
  const std::string refused = R"({"type":"control_response","response":{"request_id":"quarro-mode-1","subtype":"error"}})";
  // With no fallback there is nothing to retry with, so the second pass expects an empty queue.
  for (const auto& fallback : {std::optional<std::string>("acceptEdits"), std::optional<std::string>()}) {
    ReaderRig rig(fallback);
    // The refusal of "other" is not about a mode change and must be passed over. The second
    // matching refusal must not queue another retry, or a refused fallback would be sent again and
    // again.
    rig.feed({R"({"type":"control_response","response":{"request_id":"other","subtype":"error"}})", refused, refused});
    // Waits for background work first, so that the queue is complete when it is counted.
    rig.tasks->wait_idle();
    std::vector<std::string> queued;
    while (auto item = rig.queue->try_recv()) queued.push_back(std::get<std::string>(*item));
    ASSERT_EQ(queued.size(), fallback ? 1u : 0u);
    if (fallback) { EXPECT_NE(queued[0].find(R"("mode":"acceptEdits")"), std::string::npos) << queued[0]; }
  }
}

TEST(ClaudeCodeTexts, StandardErrorTailKeepsTheLastCharacters) {
  std::string tail;
  std::string line;
  while (line.size() < 5000) line += "é";  // two bytes each
  append_stderr_tail(tail, "x");
  append_stderr_tail(tail, line + "\n");
  EXPECT_LE(tail.size(), kStderrTail);
  // The cut moves forward to the start of a character. A UTF-8 character has at most 4 bytes, so
  // up to 3 bytes can be lost below the limit.
  EXPECT_GE(tail.size(), kStderrTail - 3);
  // UTF-8 continuation bytes have the form 10xxxxxx, which this mask turns into 0x80. For "é",
  // bytes C3 A9, the first gives 0xC0 and the second 0x80, so a tail starting at A9 would fail.
  EXPECT_NE(static_cast<unsigned char>(tail[0]) & 0xC0, 0x80) << "starts at a character";
  EXPECT_TRUE(tail.ends_with("é\n"));
  std::string odd = "a";
  // New text of exactly the limit pushes out the old "a" and is itself kept whole.
  append_stderr_tail(odd, std::string(kStderrTail, 'b'));
  EXPECT_EQ(odd, std::string(kStderrTail, 'b'));
}

TEST(ClaudeCodeTexts, EndExplanations) {
  struct Case {
    // The first number is the exit code and the second the signal: {1, 0} quit with code 1, while
    // {nullopt, 9} was killed by signal 9 and has no code. No status at all means the end was not
    // seen.
    std::optional<ExitStatus> status;
    std::string tail;
    std::string message;
  };
  // The tail is trimmed before it is judged, so " \n" counts as no reason given and "bad key\n" is
  // quoted without its line break.
  for (const auto& [status, tail, message] : {
           Case{ExitStatus{0, 0}, " \n",
                "Claude Code stopped part-way through your message — it closed without answering, and gave no reason. "
                "Try sending it again."},
           Case{ExitStatus{1, 0}, "bad key\n",
                "Claude Code stopped part-way through your message — it reported a problem and quit. This is what it "
                "printed as it went:\n\nbad key"},
           Case{ExitStatus{std::nullopt, 9}, "",
                "Claude Code stopped part-way through your message — something on this computer stopped it — most often "
                "running out of memory, and gave no reason. Try sending it again."},
           Case{std::nullopt, "",
                "Claude Code stopped part-way through your message — quarro lost track of it, and gave no reason. Try "
                "sending it again."},
       })
    EXPECT_EQ(end_explanation(status, tail), message);
}

}  // namespace
}  // namespace quarro::runners
