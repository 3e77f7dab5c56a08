#include "guard/plan_review.h"

#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/time.h"
#include "fakes/fake_provider.h"
#include "gateway/provider.h"
#include "current_history.h"
#include "temp_dir.h"

namespace quarro::guard {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeProvider;
using test::FakeReply;

// The reviewer's system text as a review request carries it: the sixteen lines of the reviewer.
void expect_review_prompt(std::string_view prompt) {
  EXPECT_EQ(prompt.size(), 1107u);
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = prompt.find('\n', start);
    lines.emplace_back(prompt.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 16u);
  const std::pair<std::size_t, std::string> expected[] = {
      {2, "Answer with ONE word on the first line:"},
      {3, "  safe     \u2014 nothing here is hard to reverse, and the steps match the stated intent"},
      {4, "  careful  \u2014 something here deserves a second look before it runs"},
      {5, "  unknown  \u2014 you cannot tell from the plan alone"},
      {6, ""},
      {14, "- If a document is marked as cut off, NEVER answer `safe` \u2014 you have not seen all of it. `careful` "
           "and `unknown` are both still open to you."},
      {15, "- Do not repeat the plan back. One sentence."},
  };
  for (const auto& [index, line] : expected) EXPECT_EQ(lines[index], line) << index + 1;
}

TEST(ReadReview, TakesTheVerdictWordAndTheNote) {
  struct Case {
    std::string reply;
    ReviewVerdict verdict;
    std::string note;
  } cases[] = {
      {"SAFE \u2014 Only reads files.", ReviewVerdict::Safe, "Only reads files."},
      {"Careful: it deletes the build folder\r\n  and does not rebuild it.\n", ReviewVerdict::Careful,
       "it deletes the build folder and does not rebuild it."},
      {"unknown", ReviewVerdict::Unknown, ""},
      {"  safe.\n\nThe steps only add a test.  \n\n  Nothing else.", ReviewVerdict::Safe,
       "The steps only add a test. Nothing else."},
      {"safe-ish, mostly", ReviewVerdict::Safe, "ish, mostly"},
      {"careful\u2014overwrites config", ReviewVerdict::Careful, "overwrites config"},
      {"Probably safe.\nIt only reads.", ReviewVerdict::Unknown, "Probably safe.\nIt only reads."},
      {"safely done", ReviewVerdict::Unknown, "safely done"},
      {"", ReviewVerdict::Unknown, ""},
      {" \n ", ReviewVerdict::Unknown, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(read_review(c.reply), (ReviewReading{c.verdict, c.note})) << c.reply;
}

PlanStep step(std::string tool, std::string detail, std::string risk, std::optional<std::string> document = {}) {
  return PlanStep{std::move(tool), std::move(detail), std::move(risk), "because", std::move(document)};
}

TEST(ReviewUserText, ListsTheStepsAndCutsLongDocuments) {
  const std::string cut = "\n\n   [cut here \u2014 the document continues]\n";
  std::string wide;
  for (int i = 0; i < 4000; ++i) wide += "\u00e9";
  struct Case {
    std::string name;
    std::optional<std::string> document;
    std::string shown;  // after the document heading; empty: no heading
  } cases[] = {
      {"no document", std::nullopt, ""},
      {"empty document", std::string(), "\n"},
      {"4000 characters", std::string(4000, 'a'), std::string(4000, 'a') + "\n"},
      {"4000 two-byte characters", wide, wide + "\n"},
      {"4001 characters", std::string(3999, 'a') + "bc", std::string(3999, 'a') + "b" + cut + "\n"},
  };
  for (const auto& c : cases) {
    const std::vector<PlanStep> steps{step("Bash", "ls", "Read"), step("ExitPlanMode", "plan", "Mystery", c.document)};
    std::string expected =
        "The agent is working in a folder called `~/proj`.\n\nIt wants to run these 2 step(s):\n\n"
        "1. [Bash] ls \u2014 because\n   quarro classified this as: Read\n"
        "2. [ExitPlanMode] plan \u2014 because\n   quarro classified this as: Mystery\n";
    if (c.document) expected += "\n   The document this step is asking you to approve:\n\n" + c.shown;
    EXPECT_EQ(review_user_text("~/proj", steps), expected) << c.name;
  }
}

std::string openai_reply(const std::string& text, int prompt_tokens, int completion_tokens, int cached = -1) {
  json usage = {{"prompt_tokens", prompt_tokens}, {"completion_tokens", completion_tokens}};
  if (cached >= 0) usage["prompt_tokens_details"] = {{"cached_tokens", cached}};
  return json{{"model", "served"},
              {"choices", json::array({{{"message", {{"role", "assistant"}, {"content", text}}}, {"finish_reason", "stop"}}})},
              {"usage", usage}}
      .dump();
}

gateway::Endpoint endpoint(std::string id, const std::string& url, bool local, std::vector<std::string> models) {
  gateway::Endpoint e;
  e.id = std::move(id);
  e.label = e.id;
  e.protocol = gateway::Protocol::OpenAi;
  e.base_url = url + "/v1";
  e.auth = gateway::AuthMode{gateway::AuthMode::Kind::None, {}};
  e.is_local = local;
  for (auto& model : models) e.static_models.push_back({model, model, {}});
  return e;
}

class PlanReviewTest : public ::testing::Test {
 protected:
  test::TempDir temp;
  store::ConnectionFactory factory = test::current_history_factory(temp / "quarro.db");
  std::string started_at = now_rfc3339();
  RwGuarded<gateway::ProviderList> providers;
  SharedWatcherSpend spend;
  FakeProvider ollama;
  FakeProvider cloud;
  PlanReviewer reviewer{factory, providers, spend};

  void serve(std::vector<std::string> local_models, std::vector<std::string> cloud_models = {}) {
    providers.set({std::make_shared<gateway::HttpEndpointProvider>(
                       endpoint("openai", cloud.url(), false, std::move(cloud_models)), "sk-test"),
                   std::make_shared<gateway::HttpEndpointProvider>(
                       endpoint("ollama", ollama.url(), true, std::move(local_models)), "")});
  }
  void watch(const char* min_risk = "Write", const char* model = "pick") {
    ASSERT_TRUE(save_watcher_settings(factory, true, model, min_risk));
  }
  void resident(const json& models) { ollama.push_reply("/api/ps", FakeReply::json(200, json{{"models", models}}.dump())); }
  std::vector<test::RecordedRequest> chats(const FakeProvider& fake) {
    std::vector<test::RecordedRequest> out;
    for (auto& request : fake.requests())
      if (request.path == "/v1/chat/completions") out.push_back(request);
    return out;
  }
  nlohmann::ordered_json overview() {
    auto got = watcher_overview(factory, spend, started_at);
    EXPECT_TRUE(got) << got.error();
    return got ? *got : nlohmann::ordered_json();
  }
};

TEST_F(PlanReviewTest, AnsweredReviewsAreStoredAsSafeOrAskAndCounted) {
  serve({"llama"});
  watch();
  const std::vector<PlanStep> steps{step("Edit", "src/a.cpp", "Write"), step("Bash", "rm -rf build", "Destructive")};
  ollama.push_reply("/v1/chat/completions", FakeReply::json(200, openai_reply("SAFE \u2014 it only edits.", 300, 12)));
  ollama.push_reply("/v1/chat/completions",
                    FakeReply::json(200, openai_reply("Careful: removes build\nwithout a rebuild", 200, 8, 50)));

  auto first = review_plan(reviewer, "~/proj", steps, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(plan_review_to_json(*first).dump(), R"({"model":"llama","verdict":"safe","note":"it only edits."})");
  auto second = review_plan(reviewer, "~/proj", steps, "cloud-model");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->verdict, ReviewVerdict::Careful);
  EXPECT_EQ(second->note, "removes build without a rebuild");

  auto sent = chats(ollama);
  ASSERT_EQ(sent.size(), 2u);
  const json body = json::parse(sent[0].body);
  EXPECT_EQ(body["model"], "llama");
  EXPECT_EQ(body["max_tokens"], 160);
  EXPECT_NEAR(body["temperature"].get<double>(), 0.2, 1e-6);
  EXPECT_EQ(body.dump().find("\"stream\":true"), std::string::npos);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  expect_review_prompt(body["messages"][0]["content"].get<std::string>());
  EXPECT_NE(body.dump().find(json(review_user_text("~/proj", steps)).dump()), std::string::npos);
  EXPECT_TRUE(chats(cloud).empty());

  const auto seen = overview();
  EXPECT_EQ(seen["spend"]["calls"], 2);
  EXPECT_EQ(seen["spend"]["usage"]["input_tokens"], 300 + 150);
  EXPECT_EQ(seen["spend"]["usage"]["output_tokens"], 20);
  EXPECT_EQ(seen["spend"]["usage"]["cache_read_tokens"], 50);
  EXPECT_EQ(seen["spend"]["unpriced"], 0);
  ASSERT_EQ(seen["recent"].size(), 2u);
  for (const auto& row : seen["recent"]) {
    EXPECT_EQ(row["tool"], "Edit");
    EXPECT_EQ(row["detail"], "src/a.cpp");
    EXPECT_EQ(row["risk"], "Destructive");
  }
  std::multiset<std::string> verdicts{seen["recent"][0]["verdict"].get<std::string>(),
                                      seen["recent"][1]["verdict"].get<std::string>()};
  EXPECT_EQ(verdicts, (std::multiset<std::string>{"ask", "safe"}));
}

TEST_F(PlanReviewTest, AResidentModelACloudProviderAlsoListsIsNeverSentToTheCloud) {
  struct Case {
    std::string name;
    std::vector<std::string> local_models;
    bool reviewed;
  } cases[] = {
      {"a local provider serves it", {"small", "shared"}, true},
      {"only the cloud lists it", {"small"}, false},
  };
  for (const auto& c : cases) {
    serve(c.local_models, {"shared"});
    watch();
    resident(json::array({{{"name", "small"}, {"size_vram", 4}}, {{"name", "shared"}, {"size_vram", 9}}}));
    if (c.reviewed) ollama.push_reply("/v1/chat/completions", FakeReply::json(200, openai_reply("safe", 1, 1)));
    auto review = review_plan(reviewer, "/p", {step("Write", "a", "Write")}, std::nullopt);
    EXPECT_EQ(review.has_value(), c.reviewed) << c.name;
    if (review) {
      EXPECT_EQ(review->model, "shared") << c.name;
    }
    EXPECT_TRUE(chats(cloud).empty()) << c.name;
  }
}

TEST_F(PlanReviewTest, ChoosesTheLocalReviewer) {
  struct Case {
    std::string name;
    std::optional<json> resident;  // nullopt: the probe fails
    std::optional<std::string> in_use;
    std::string pick;
    std::optional<std::string> reviewer;
  } cases[] = {
      {"the local model in use, though the probe fails", std::nullopt, "coder", "first", "coder"},
      {"a cloud model in use is passed over", json::array({{{"name", "first"}, {"size_vram", 1}}}), "gpt-x", "first",
       "first"},
      {"no probe answer and no local model in use", std::nullopt, "gpt-x", "first", std::nullopt},
      {"the later of two equal residents", json::array({{{"name", "first"}, {"size_vram", 5}},
                                                         {{"name", "coder"}, {"size_vram", 5}}}),
       std::nullopt, "first", "coder"},
      {"nothing resident: the local pick", json::array(), std::nullopt, "coder", "coder"},
      {"nothing resident, a cloud pick: the first local model", json::array(), std::nullopt, "gpt-x", "first"},
  };
  for (const auto& c : cases) {
    serve({"first", "coder"}, {"gpt-x"});
    watch("Write", c.pick.c_str());
    if (c.resident) resident(*c.resident);
    else ollama.push_reply("/api/ps", FakeReply::json(500, "down"));
    if (c.reviewer) ollama.push_reply("/v1/chat/completions", FakeReply::json(200, openai_reply("unknown", 1, 1)));
    auto review = review_plan(reviewer, "/p", {step("Bash", "make", "Execute")}, c.in_use);
    EXPECT_EQ(review ? std::optional(review->model) : std::nullopt, c.reviewer) << c.name;
    EXPECT_TRUE(chats(cloud).empty()) << c.name;
  }
}

TEST_F(PlanReviewTest, NoReviewWithoutStepsWhenOffOrBelowTheMinimum) {
  serve({"llama"});
  EXPECT_FALSE(review_plan(reviewer, "/p", {step("Bash", "rm -rf /", "Destructive")}, "llama")) << "off";
  watch("Execute");
  EXPECT_FALSE(review_plan(reviewer, "/p", {}, "llama")) << "no steps";
  EXPECT_FALSE(review_plan(reviewer, "/p", {step("Edit", "a", "Write"), step("WebFetch", "u", "Network")}, "llama"));
  EXPECT_TRUE(ollama.requests().empty());

  ollama.push_reply("/v1/chat/completions", FakeReply::json(200, openai_reply("careful", 1, 1)));
  EXPECT_TRUE(review_plan(reviewer, "/p", {step("Edit", "a", "Write"), step("Bash", "rm x", "Destructive")}, "llama"));
  ollama.push_reply("/v1/chat/completions", FakeReply::json(200, openai_reply("careful", 1, 1)));
  EXPECT_TRUE(review_plan(reviewer, "/p", {step("Odd", "a", "write")}, "llama")) << "no recognised class";
  EXPECT_EQ(overview()["recent"][0]["risk"], "Write");
}

TEST_F(PlanReviewTest, AReplyPastTheLimitIsNullWithNoRowAndNoCount) {
  serve({"llama"});
  watch();
  FakeReply late = FakeReply::json(200, openai_reply("safe", 5, 5));
  late.chunks = {"{", late.chunks.front().substr(1)};
  late.pause = 60s;  // until released
  ollama.push_reply("/v1/chat/completions", late);
  ollama.push_reply("/v1/chat/completions", FakeReply::json(500, R"({"error":{"message":"boom"}})"));

  reviewer.time_limit = 200ms;
  EXPECT_FALSE(review_plan(reviewer, "/p", {step("Edit", "a", "Write")}, "llama"));
  ollama.release_stalls();
  for (int i = 0; i < 200 && !ollama.all_bodies_finished(); ++i) std::this_thread::sleep_for(50ms);
  reviewer.time_limit = kReviewTimeLimit;
  EXPECT_FALSE(review_plan(reviewer, "/p", {step("Edit", "a", "Write")}, "llama")) << "a provider error";

  std::this_thread::sleep_for(100ms);  // room for the abandoned reply to land, were it counted
  const auto seen = overview();
  EXPECT_EQ(seen["spend"]["calls"], 0);
  EXPECT_EQ(seen["spend"]["usage"]["input_tokens"], 0);
  EXPECT_TRUE(seen["recent"].empty());
}

TEST_F(PlanReviewTest, SettingsRefuseAnEnabledWatcherWithoutAModel) {
  auto refused = save_watcher_settings(factory, true, " \t", "Write");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Pick which model should review. A cheap or local one is the point.");
  EXPECT_EQ(load_watcher_settings(factory), WatcherSettings{});
  ASSERT_TRUE(save_watcher_settings(factory, false, "", "Sometimes"));
  EXPECT_EQ(load_watcher_settings(factory), WatcherSettings{});
  ASSERT_TRUE(save_watcher_settings(factory, true, "  llama  ", "Execute"));
  EXPECT_EQ(load_watcher_settings(factory), (WatcherSettings{true, "llama", Risk::Execute}));

  ASSERT_TRUE(factory.open()->exec(
      "INSERT INTO watcher_reviews VALUES ('a', '/p', 'Bash', 'ls', 'Read', 'safe', 'fine', '2000-01-01T00:00:00+00:00'),"
      " ('b', '/p', 'Bash', 'ls', 'Read', 'safe', 'fine', '9999-01-01T00:00:00+00:00'),"
      " ('c', '/p', 'Bash', 'ls', 'Read', 'safe', X'34', '9999-01-01T00:00:01+00:00')"));
  const auto seen = overview();
  EXPECT_EQ(seen.dump(),
            R"({"enabled":true,"model":"llama","min_risk":"Execute","spend":{"calls":0,"usage":)" +
                store::usage_to_json(store::Usage{}).dump() +
                R"(,"unpriced":0},"recent":[{"tool":"Bash","detail":"ls","risk":"Read","verdict":"safe",)"
                R"("reasoning":"fine","reviewed_at":"9999-01-01T00:00:00+00:00"}]})");
}

}  // namespace
}  // namespace quarro::guard
