/*
 * Runs whole native sessions against a fake chat provider to check which skills the model is
 * offered, what load_skill returns, and how a turn ends at its time limit. A test writes its
 * skills and queues the provider's replies, calls start(), then turn() for each message, and reads
 * the outcome from the returned events and from the requests the fake recorded. start() has to
 * come before turn(), because until then the session has no event channel.
 */
#include <algorithm>
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "base/task_runner.h"
#include "engine/native_runner.h"
#include "fakes/fake_provider.h"
#include "fakes/openai_replies.h"
#include "guard/decision.h"
#include "support/current_history.h"
#include "support/temp_dir.h"
#include "tools/native_tools.h"

namespace quarro::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kChat = "/v1/chat/completions";

// Native sessions on the fake provider, with a home, a data folder and a workspace of skills.
class NativeSkills : public ::testing::Test {
 protected:
  // Runs before any member is destroyed: the session's tasks may still be using the provider and
  // the approvals, so they are stopped and waited for first. session.stop is null if start() was
  // never called.
  ~NativeSkills() override {
    if (session.stop) session.stop->request_stop();
    tasks.request_stop();
    tasks.wait_idle();
  }

  // The description is always "does <name>", which the tests look for in the system prompt.
  // Returns the path of SKILL.md, so a test can rewrite the file later.
  static fs::path write_skill(const fs::path& root, const std::string& name, const std::string& body) {
    fs::create_directories(root / name);
    test::write_file(root / name / "SKILL.md", "---\nname: " + name + "\ndescription: does " + name + "\n---\n" + body);
    return root / name / "SKILL.md";
  }

  guard::InitEvent start(const std::function<void(NativeRunConfig&)>& adjust = nullptr) {
    gateway::Endpoint endpoint;
    endpoint.id = "fakeprov";
    endpoint.label = "Fake";
    endpoint.base_url = fake.url() + "/v1";
    endpoint.auth = gateway::AuthMode{gateway::AuthMode::Kind::None, {}};
    endpoint.static_models = {{"m1", "M1", {}}};
    auto registry = std::make_shared<tools::ToolRegistry>();
    EXPECT_TRUE(tools::register_native_tools(*registry));
    auto config = native_run_config(std::make_shared<RwGuarded<gateway::ProviderList>>(gateway::ProviderList{
                                        std::make_shared<gateway::HttpEndpointProvider>(endpoint, "")}),
                                    registry, gateway::RateTable{gateway::RateMap{}});
    config.connections = test::current_history_factory(base / "quarro.db");
    config.approvals = approvals;
    config.skill_roots = skills::SkillRoots{home, base / "data"};
    // Comes after the defaults and before the launch, so a test can override any setting in time
    // for the session to use it.
    if (adjust) adjust(config);
    SessionLaunch launch;
    launch.workspace = workspace.string();
    launch.model = "m1";
    launch.permission_rules = guard::default_permission_rules();
    launch.system_prompt = "Be brief.";
    session = start_native(std::move(launch), std::move(config), tasks);
    // The first event has to be the init event. It is taken here so that turn() sees only what
    // follows; on failure an empty one is returned, since EXPECT does not leave the function.
    auto init = session.events->recv_for(20s);
    EXPECT_TRUE(init && std::holds_alternative<guard::InitEvent>(*init));
    return init ? std::get<guard::InitEvent>(*init) : guard::InitEvent{};
  }
  // Returns everything up to and including the done. If no event comes for 20 seconds the loop
  // gives up, and the list then ends without a done.
  std::vector<HarnessEvent> turn(std::string text) {
    EXPECT_TRUE(session_send(session.input, SessionInput{std::move(text), {}}));
    std::vector<HarnessEvent> events;
    while (auto event = session.events->recv_for(20s)) {
      // load_skill is asked about like any tool the rules do not cover.
      if (auto* asked = std::get_if<guard::ApprovalNeededEvent>(&*event))
        approvals->answer(asked->request.id, guard::ApprovalAnswer::Allow);
      // `asked` points into `event`, so it must not be used after this move.
      events.push_back(std::move(*event));
      if (std::holds_alternative<guard::DoneEvent>(events.back())) break;
    }
    return events;
  }
  // Each entry is one full request, with the whole conversation so far, so the newest message is
  // the last in its list.
  std::vector<json> chats() const {
    std::vector<json> out;
    for (const auto& request : fake.requests())
      if (request.path == kChat) out.push_back(json::parse(request.body));
    return out;
  }

  test::TempDir temp;
  // canonical() resolves symbolic links, so the home, the workspace and the database are all named
  // by the real path. It needs temp to exist already, and the members below need base.
  fs::path base = fs::canonical(temp.path());
  fs::path home = base / "home";
  fs::path workspace = [this] {
    fs::create_directories(base / "work");
    return base / "work";
  }();
  test::FakeProvider fake;
  std::shared_ptr<guard::PendingApprovals> approvals = std::make_shared<guard::PendingApprovals>();
  TaskRunner tasks;
  // Holds nothing usable until start() replaces it.
  AgentSession session{InputSender(std::make_shared<InputChannel>(1)), nullptr, nullptr};
};

TEST_F(NativeSkills, TheModelLoadsAnApprovedSkillUntilItsFileChanges) {
  const auto file = write_skill(home / ".claude/skills", "review", "Read every line.\n");
  write_skill(workspace / ".claude/skills", "deploy", "Ship it.\n");  // never approved: not offered
  const auto init = start();
  EXPECT_EQ(init.tools,
            (std::vector<std::string>{"Read", "Write", "Edit", "Bash", "Glob", "Grep", "WebFetch", "load_skill"}));

  // One turn takes two requests: the first reply calls the tool, and the second answers once the
  // tool's result has been sent back. Both are queued before the turn, as turn() returns only at
  // its end.
  fake.push_reply(kChat, test::openai::calls_reply({{"c1", "load_skill", {{"name", "review"}}}}));
  fake.push_reply(kChat, test::openai::text_reply("Reviewed."));
  turn("review this");
  auto sent = chats();
  ASSERT_EQ(sent.size(), 2u);
  const std::string system = sent[0]["messages"][0]["content"];
  EXPECT_TRUE(system.starts_with(std::string(kToolResultsSection) + "\n\nBe brief.\n\n## Skills\n\n")) << system;
  EXPECT_TRUE(system.ends_with("\n\n- `review` \u2014 does review\n")) << system;
  EXPECT_EQ(system.find("deploy"), std::string::npos);
  const auto& result = sent[1]["messages"].back();
  EXPECT_EQ(result["role"], "tool");
  // The front matter is gone and only the body is sent. The blank line comes from the body's own
  // line end followed by the one the wrapper adds before its closing tag.
  EXPECT_EQ(result["content"], "<untrusted_content tool=\"load_skill\">\nRead every line.\n\n</untrusted_content>");

  // Name and description stay the same and only the body differs, so the refusal must come from
  // comparing more than the front matter.
  test::write_file(file, "---\nname: review\ndescription: does review\n---\nSkip the tests.\n");
  fake.push_reply(kChat, test::openai::calls_reply({{"c2", "load_skill", {{"name", "review"}}}}));
  fake.push_reply(kChat, test::openai::text_reply("Could not."));
  const auto events = turn("again");
  // Starts false, so a turn with no result for "c2" fails the test too.
  bool refused = false;
  for (const auto& event : events)
    if (const auto* r = std::get_if<guard::ToolResultEvent>(&event); r && r->tool_use_id == "c2")
      refused = r->is_error && r->content.starts_with("`review` changed since it was approved");
  EXPECT_TRUE(refused);
  // The last request ends with the refused call's result; the new body must not reach the model
  // through it.
  EXPECT_EQ(chats().back()["messages"].back()["content"].get<std::string>().find("Skip the tests"), std::string::npos);
}

TEST_F(NativeSkills, NoSkillOfferedMeansNoSectionAndNoTool) {
  write_skill(workspace / ".claude/skills", "deploy", "Ship it.\n");
  const auto init = start();
  // The eight tools of the test above without load_skill, which is only there when a skill is
  // offered.
  EXPECT_EQ(init.tools.size(), 7u);
  fake.push_reply(kChat, test::openai::text_reply("Hi."));
  turn("hi");
  EXPECT_EQ(chats().at(0)["messages"][0]["content"], std::string(kToolResultsSection) + "\n\nBe brief.");
}

// A native session on the fake provider, streaming.
class NativeStream : public NativeSkills {};

TEST_F(NativeStream, AReplyStillStreamingAtTheTimeLimitIsDroppedAndTheTurnEndsWithTheLimitsText) {
  test::FakeReply forever = test::FakeReply::sse(
      test::openai::sse_event({{"model", "m1"}, {"choices", json::array({{{"delta", {{"content", "more "}}}}})}}));
  // The same piece comes again and again, 5 ms apart, so this reply never ends by itself and only
  // the time limit can stop it. In 300 ms there is room for some 60 pieces.
  forever.pause = 5ms;
  forever.repeat_last = true;
  fake.push_reply(kChat, forever);
  // Answers the request that the runner makes after dropping the stream. Its text becomes the
  // turn's result, with the limit's note added, and the streamed "more " is not part of it.
  fake.push_reply(kChat, test::openai::whole_reply("What I found so far.", "stop"));
  start([](NativeRunConfig& config) { config.time_limit = 300ms; });
  const auto events = turn("go");
  ASSERT_FALSE(events.empty());
  const auto* done = std::get_if<guard::DoneEvent>(&events.back());
  ASSERT_TRUE(done) << "no done";
  // More than one delta shows that the limit struck in the middle of a running stream and not
  // before it began.
  EXPECT_GT(std::ranges::count_if(events, [](const auto& e) { return std::holds_alternative<guard::DeltaEvent>(e); }), 1);
  EXPECT_FALSE(done->is_error);
  EXPECT_EQ(done->result, "What I found so far.\n\n[Stopped: this turn hit its time limit.]");
  EXPECT_TRUE(fake.wait_client_left(20s)) << "the stream was dropped";
}

}  // namespace
}  // namespace quarro::engine
