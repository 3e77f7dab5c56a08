/*
 * Checks how a blocked approval or question gets its answer, how answers and questions are read
 * from JSON, and how a tool call becomes a one-line phrase. In the wait tests a waiter and an
 * answering side share one registry keyed by id: the waiter registers, the other side resolves the
 * entry, and the entry is gone afterwards. Several tests therefore run the blocking call through
 * std::async while the test thread answers. The parsing and phrase tests call plain functions,
 * mostly over tables of input and expected result.
 */
#include "guard/approval_broker.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "guard/harness_event.h"
#include "temp_dir.h"

namespace quarro::guard {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

TEST(ApprovalWait, AnsweredOnceThenFalse) {
  auto pending = std::make_shared<PendingApprovals>();
  // Construction already registers the id, so the answer below succeeds even if the async thread
  // has not reached wait() yet.
  ApprovalWait wait(pending, "a");
  auto answer = std::async(std::launch::async, [&] { return wait.wait({}, 60s); });
  EXPECT_TRUE(pending->answer("a", ApprovalAnswer::AllowAlways));
  // The first answer uses up the entry. A second one is refused and must not overwrite the result,
  // which is why AllowAlways is still expected below.
  EXPECT_FALSE(pending->answer("a", ApprovalAnswer::Allow));
  EXPECT_EQ(answer.get(), ApprovalAnswer::AllowAlways);
  EXPECT_EQ(pending->size(), 0u);
}

TEST(ApprovalWait, AnswerBeforeTheWaitFindsNothing) {
  auto pending = std::make_shared<PendingApprovals>();
  // An answer for an unregistered id is dropped, not stored for later. The wait that follows
  // therefore runs out its 20 ms and ends in Deny.
  EXPECT_FALSE(pending->answer("early", ApprovalAnswer::Allow));
  ApprovalWait wait(pending, "early");
  EXPECT_EQ(wait.wait({}, 20ms), ApprovalAnswer::Deny);
  EXPECT_FALSE(pending->contains("early"));
}

TEST(ApprovalWait, SecondWaitOnOneIdEndsTheFirst) {
  auto pending = std::make_shared<PendingApprovals>();
  ApprovalWait first(pending, "same");
  ApprovalWait second(pending, "same");
  EXPECT_EQ(first.wait({}, 60s), ApprovalAnswer::Deny);  // ends at once: its entry was replaced
  // The first's clean-up leaves the second's entry alone.
  EXPECT_TRUE(pending->contains("same"));
  // Being replaced must cost only the first waiter: the second still receives its own answer
  // through the shared id.
  auto answer = std::async(std::launch::async, [&] { return second.wait({}, 60s); });
  EXPECT_TRUE(pending->answer("same", ApprovalAnswer::Allow));
  EXPECT_EQ(answer.get(), ApprovalAnswer::Allow);
}

TEST(ApprovalWait, PastTheDeadlineTheAnswerGivesFalse) {
  auto pending = std::make_shared<PendingApprovals>();
  ApprovalWait wait(pending, "late");
  // Running out of time gives the same value as a refusal. The entry goes with it, so whoever
  // answers late learns from the false result that nobody was waiting.
  EXPECT_EQ(wait.wait({}, 10ms), ApprovalAnswer::Deny);
  EXPECT_FALSE(pending->answer("late", ApprovalAnswer::Allow));
}

TEST(ApprovalWait, StopEndsTheWaitAsARefusal) {
  auto pending = std::make_shared<PendingApprovals>();
  std::stop_source stop;
  ApprovalWait wait(pending, "s");
  auto answer = std::async(std::launch::async, [&] { return wait.wait(stop.get_token(), 60s); });
  // The stop may arrive before or after the other thread starts waiting. Both orders must end in
  // Deny, since a stop token stays stopped once requested.
  stop.request_stop();
  // get() comes first so that the wait has finished before the registry is asked again.
  EXPECT_EQ(answer.get(), ApprovalAnswer::Deny);
  EXPECT_FALSE(pending->answer("s", ApprovalAnswer::Allow));
}

TEST(QuestionWait, RegistersBeforeEmittingAndIsAnswered) {
  PendingQuestions questions;
  Channel<HarnessEvent> events(4);
  // The call blocks until it is answered, so it needs its own thread while this one plays the
  // receiving side.
  auto answer = std::async(std::launch::async, [&] {
    return await_question_answer<HarnessEvent>(QuestionExpiredEvent{"q"}, std::nullopt, questions, "q", events);
  });
  auto emitted = events.recv();
  ASSERT_TRUE(emitted);
  // The prompt is out only after the waiter exists, so this answer cannot be lost.
  QuestionAnswer reply{QuestionDeclined{}};
  EXPECT_TRUE(questions.answer("q", reply));
  EXPECT_EQ(answer.get(), reply);
}

TEST(QuestionWait, ClosedChannelGivesUnanswered) {
  PendingQuestions questions;
  Channel<HarnessEvent> events(1);
  // With the channel closed beforehand the prompt cannot go out, so the call returns on this same
  // thread instead of waiting for a reply nobody can give.
  events.close();
  auto answer = await_question_answer<HarnessEvent>(ErrorEvent{"x"}, std::nullopt, questions, "q", events);
  EXPECT_EQ(answer, (QuestionAnswer{QuestionUnanswered{0}}));
  // The registration made before the failed emit must be withdrawn too, or the id would stay
  // behind.
  EXPECT_EQ(questions.size(), 0u);
}

TEST(QuestionAnswerJson, ReadsEachOutcomeAndRefusesBadOnes) {
  struct Case {
    const char* text;
    // Empty means the text must be refused with exactly the message in error.
    std::optional<QuestionAnswer> answer;
    const char* error;
  };
  // A reply may be an object or a positional array: ["R"] reads as question R with the rest empty.
  // The unknown key x is ignored, while a missing required field is named in the error.
  const Case cases[] = {
      {R"({"outcome":"declined"})", QuestionAnswer{QuestionDeclined{}}, ""},
      {R"({"outcome":"unanswered","waited_ms":5})", QuestionAnswer{QuestionUnanswered{5}}, ""},
      {R"({"outcome":"answered","replies":[{"question":"Q","chosen":["a"],"x":1},["R"]]})",
       QuestionAnswer{QuestionAnswered{{{"Q", {"a"}, {}, {}}, {"R", {}, {}, {}}}}}, ""},
      {R"({})", std::nullopt, "missing field `outcome`"},
      {R"({"outcome":"answered"})", std::nullopt, "missing field `replies`"},
      {R"({"outcome":"unanswered"})", std::nullopt, "missing field `waited_ms`"},
      {R"({"outcome":"answered","replies":[{"chosen":[]}]})", std::nullopt, "missing field `question`"},
      {R"({"outcome":"maybe"})", std::nullopt, "unknown variant `maybe`, expected one of `answered`, `declined`, `unanswered`"},
  };
  for (const auto& c : cases) {
    auto read = QuestionAnswer::read_json(json::parse(c.text));
    if (c.answer) {
      ASSERT_TRUE(read) << c.text << ": " << read.error();
      EXPECT_EQ(*read, *c.answer) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error(), c.error) << c.text;
    }
  }
  EXPECT_EQ(read_approval_answer("allow_always").value(), ApprovalAnswer::AllowAlways);
  EXPECT_FALSE(read_approval_answer("always"));
}

TEST(NormalizeQuestions, ShapesAndRefusals) {
  // Builds a valid question with two options, then lays the extra keys over it, so each caller
  // states only what differs.
  auto two = [](json extra) {
    json q = {{"question", "  Which?  "},
              {"options", json::array({{{"label", " A "}, {"description", " d "}}, {{"label", "B"}, {"preview", "p"}}})}};
    for (auto& [k, v] : extra.items()) q[k] = v;
    return json{{"questions", json::array({q})}};
  };
  // A string under multiSelect does not get the payload refused, and multi_select still comes out
  // true with multiple set.
  auto ok = normalize_questions(two({{"multiSelect", "yes"}, {"multiple", true}, {"custom", false}, {"header", "H"}}));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 1u);
  const auto& q = ok->front();
  EXPECT_EQ(q.question, "Which?");
  EXPECT_EQ(q.header, "H");
  EXPECT_TRUE(q.multi_select);
  EXPECT_FALSE(q.allows_other);
  EXPECT_FALSE(q.allows_notes);
  // Labels are trimmed but descriptions keep their spaces. A missing description becomes an empty
  // string, whereas a missing preview stays absent.
  EXPECT_EQ(q.options[0], (QuestionOption{"A", " d ", std::nullopt}));
  EXPECT_EQ(q.options[1], (QuestionOption{"B", "", "p"}));
  EXPECT_TRUE(normalize_questions(two({}))->front().allows_other);

  // In order: no questions, a single option, a blank question, a blank label, and a top level that
  // is not an object.
  const json refused[] = {
      json{{"questions", json::array()}},
      json{{"questions", json::array({{{"question", "Q"}, {"options", json::array({{{"label", "A"}}})}}})}},
      json{{"questions", json::array({{{"question", "  "}, {"options", json::array({{{"label", "A"}}, {{"label", "B"}}})}}})}},
      json{{"questions", json::array({{{"question", "Q"}, {"options", json::array({{{"label", " "}}, {{"label", "B"}}})}}})}},
      json::array(),
  };
  for (const auto& payload : refused) EXPECT_FALSE(normalize_questions(payload)) << payload;
}

TEST(DescribeToolCall, Phrases) {
  const std::string long_command(200, 'x');
  // Exactly 96 characters must pass uncut; the 200 above are cut to 96 plus an ellipsis.
  const std::string exact(96, 'y');
  struct Case {
    const char* tool;
    json input;
    std::string phrase;
  };
  // A name that is not a string gives the generic workflow phrase, even with a usable id beside
  // it. For the unspecific tool, text holding a JSON list loses to plain words although it is
  // longer, and input without any string gives an empty phrase.
  const Case cases[] = {
      {"Bash", {{"command", "  ls   -la\n  src  "}}, "ls -la src"},
      {"Bash", {{"command", long_command}}, std::string(96, 'x') + "…"},
      {"Bash", {{"command", exact}}, exact},
      {"ExitPlanMode", {{"plan", "\n## Make it fast\nbody"}}, "the plan: Make it fast"},
      {"ExitPlanMode", {{"plan", "###\nbody"}}, "the plan"},
      {"ExitPlanMode", {{"plan", "   "}}, "the plan"},
      {"SaveWorkflow", {{"document", R"({"id":"nightly"})"}}, "the workflow nightly"},
      {"SaveWorkflow", {{"document", "not json"}}, "a workflow"},
      {"SaveWorkflow", {{"document", R"({"name":3,"id":"x"})"}}, "a workflow"},
      {"Agent", {{"description", " Find  bugs "}, {"model", "m-1"}}, "Find bugs (m-1)"},
      {"Agent", {{"model", "m-1"}}, "a subagent (m-1)"},
      {"Read", {{"file_path", "a.txt"}, {"command", "c"}}, "c"},
      {"Tool", {{"list", "[1, 2, 3, 4, 5, 6, 7]"}, {"note", "plain words"}}, "plain words"},
      {"Tool", {{"a", "same"}, {"b", "also"}}, "also"},
      {"Tool", json::array({"x"}), ""},
      {"Tool", {{"n", 1}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_tool_call(c.tool, c.input), c.phrase) << c.tool << " " << c.input;
  EXPECT_FALSE(plan_document("ExitPlanMode", {{"plan", "  "}}));
  EXPECT_EQ(plan_document("SaveWorkflow", {{"document", " d "}}), "d");
  // The tool name decides which calls carry a document; a plan key alone is not enough.
  EXPECT_FALSE(plan_document("Bash", {{"plan", "p"}}));
}

TEST(DescribeToolCall, InvisibleCharactersShowAsEscapes) {
  // A right-to-left override and a zero-width space would hide what the command really says.
  EXPECT_EQ(describe_tool_call("Bash", {{"command", "echo \u202Etxt.exe\u200B done"}}),
            "echo <U+202E>txt.exe<U+200B> done");
  // The cut counts each hidden character once and never splits its escape.
  const std::string hidden_at_the_cut = std::string(95, 'a') + "\u200B" + "tail";
  // The 95 letters and the hidden character make 96, so the escape appears whole and only "tail"
  // gives way to the ellipsis. The printed phrase is longer than 96 because the escape takes eight
  // characters.
  EXPECT_EQ(describe_tool_call("Bash", {{"command", hidden_at_the_cut}}), std::string(95, 'a') + "<U+200B>…");
}

TEST(DescribeToolCall, AFileToolNamesThePathItWillTouch) {
  test::TempDir temp;
  // The temporary directory may itself lie behind a symlink. Resolving it first keeps the expected
  // paths comparable with resolved ones.
  const std::filesystem::path root = std::filesystem::canonical(temp.path());
  std::filesystem::create_directories(root / "src/deep");
  // The relative target is resolved from the link's own directory, so shortcut/.. means src and
  // not the root.
  std::filesystem::create_symlink("src/deep", root / "shortcut");
  const std::string long_name = std::string(150, 'n') + ".txt";
  struct Case {
    const char* tool;
    json input;
    std::string phrase;
  };
  // Paths inside the root show relative to it, and those outside show in full, even when reached
  // through a directory that does not exist. A shell command keeps its ../x as typed.
  const Case cases[] = {
      {"Write", {{"file_path", "src/./deep/../app.js"}}, "src/app.js"},
      {"Write", {{"file_path", (root / "src/app.js").string()}}, "src/app.js"},
      {"Edit", {{"file_path", "shortcut/../x.md"}}, "src/x.md"},  // ".." of the link's target
      {"Read", {{"file_path", "."}}, "."},
      {"Read", {{"file_path", "/etc/hosts"}}, "/etc/hosts"},
      {"Read", {{"file_path", "sub/../../outside.txt"}}, (root.parent_path() / "outside.txt").string()},
      // Long: the start and the end show, the middle gives way.
      {"Write", {{"file_path", "src/" + long_name}},
       "src/" + std::string(28, 'n') + "…" + std::string(59, 'n') + ".txt"},
      {"Bash", {{"command", "cat ../x"}}, "cat ../x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe_tool_call(c.tool, c.input, root), c.phrase) << c.tool << " " << c.input;
  const auto shortened = describe_tool_call("Write", {{"file_path", "src/" + long_name}}, root);
  // Here the ellipsis counts towards the limit: 32 characters of start, 1 ellipsis and 63 of end
  // make 96. The count is in characters, as the ellipsis takes several bytes in UTF-8.
  EXPECT_EQ(count_chars(shortened), kPhraseChars);
}

}  // namespace
}  // namespace quarro::guard
