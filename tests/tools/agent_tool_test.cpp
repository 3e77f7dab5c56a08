#include "tools/agent_tool.h"

#include <gtest/gtest.h>

#include "guard/decision.h"
#include "tools_fixture.h"

namespace quarro::tools {
namespace {

using nlohmann::json;

// Keeps what it was asked and answers as told.
class RecordingLauncher final : public AgentLauncher {
 public:
  std::expected<std::string, std::string> launch(SeatRequest request) override {
    requests.push_back(std::move(request));
    return answer;
  }
  std::vector<SeatRequest> requests;
  std::expected<std::string, std::string> answer = std::string("the report");
};

class AgentToolTest : public ::testing::Test {
 protected:
  ToolContext linked(std::optional<std::uint32_t> budget = 120, bool local = false) {
    ToolContext context{"/work/here", stop.get_token(), nullptr,
                        std::make_shared<const guard::WorkspacePolicy>(guard::WorkspacePolicy::create(
                            "/work/here", guard::default_permission_rules(), guard::TrustLevel::locked)),
                        nullptr};
    context.agent_link = AgentLink{"call-7", budget, Sender<guard::HarnessEvent>(events), local};
    return context;
  }

  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
  AgentTool tool{launcher};
  std::stop_source stop;
  std::shared_ptr<Channel<guard::HarnessEvent>> events = std::make_shared<Channel<guard::HarnessEvent>>(4);
};

TEST_F(AgentToolTest, DescribesItselfToTheModel) {
  EXPECT_EQ(tool.name(), "Agent");
  EXPECT_EQ(tool.description().size(), 485u);
  EXPECT_EQ(tool.risk(json{{"model", "m"}}), guard::Risk::Execute);
  EXPECT_FALSE(tool.read_only());
  const auto schema = tool.input_schema();
  EXPECT_EQ(schema["required"], json::array({"description", "model", "task"}));
  EXPECT_EQ(schema["additionalProperties"], false);
  EXPECT_EQ(schema["properties"]["description"]["description"].get<std::string>().size(), 87u);
  EXPECT_EQ(schema["properties"]["task"]["description"], "What this agent should do.");
  for (const auto& [key, property] : schema["properties"].items()) EXPECT_EQ(property["type"], "string") << key;
}

TEST_F(AgentToolTest, RefusesWhatItCannotRunWithoutCallingTheLauncher) {
  const std::string model_required = "`model` is required \u2014 which model should run this seat?";
  const std::string task_required = "`task` is required \u2014 what should this seat do?";
  struct Case {
    json input;
    std::string error;
  };
  const Case cases[] = {
      {json{{"description", "x"}, {"task", "y"}}, model_required},
      {json{{"model", 3}, {"task", "y"}}, model_required},
      {json::array({"m", "t"}), model_required},
      {json("m"), model_required},
      {json{{"model", "m"}}, task_required},
      {json{{"model", "m"}, {"task", nullptr}}, task_required},
  };
  for (const auto& c : cases) EXPECT_EQ(tool.call(linked(), c.input), ToolOutput::error(c.error)) << c.input;

  // Without a session to attach to, nothing else is looked at.
  ToolContext unlinked = linked();
  unlinked.agent_link.reset();
  for (const json& input : {json{{"model", "m"}, {"task", "t"}}, json("x")})
    EXPECT_EQ(tool.call(unlinked, input), ToolOutput::error("No conversation to attach this seat to.")) << input;
  EXPECT_TRUE(launcher->requests.empty());
}

TEST_F(AgentToolTest, HandsTheLauncherTheCallAndItsSession) {
  EXPECT_EQ(tool.call(linked(120, true), json{{"description", "label"}, {"model", " m "}, {"task", ""}, {"expects", ""}}),
            ToolOutput::ok("the report"));
  ASSERT_EQ(launcher->requests.size(), 1u);
  const auto& request = launcher->requests[0];
  EXPECT_EQ(request.workspace, "/work/here");
  EXPECT_EQ(request.model, " m ");  // as given, untrimmed
  EXPECT_EQ(request.task, "");
  EXPECT_EQ(request.tool_use_id, "call-7");
  EXPECT_EQ(request.expects, std::optional<std::string>(""));  // present even when empty
  EXPECT_EQ(request.report_budget, std::optional<std::uint32_t>(120));
  EXPECT_TRUE(request.parent_local);
  EXPECT_EQ(request.trust, guard::TrustLevel::locked);
  EXPECT_TRUE(request.events.send(guard::TextEvent{"x", std::nullopt}));
  EXPECT_TRUE(events->try_recv()) << "the request sends into the calling session's channel";
  stop.request_stop();
  EXPECT_TRUE(request.stop.stop_requested()) << "the request watches the calling session's stop";

  launcher->answer = std::unexpected(std::string("Cancelled."));
  EXPECT_EQ(tool.call(linked(std::nullopt), json{{"model", "m"}, {"task", "t"}, {"expects", 5}}),
            ToolOutput::error("Cancelled."));
  EXPECT_FALSE(launcher->requests[1].expects);
  EXPECT_FALSE(launcher->requests[1].report_budget);
}

}  // namespace
}  // namespace quarro::tools
