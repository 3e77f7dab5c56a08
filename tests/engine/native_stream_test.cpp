#include <chrono>

#include <gtest/gtest.h>

#include "base/task_runner.h"
#include "engine/native_runner.h"
#include "fakes/fake_provider.h"
#include "fakes/openai_replies.h"
#include "guard/decision.h"
#include "support/temp_dir.h"
#include "tools/native_tools.h"

namespace quarro::engine {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kChat = "/v1/chat/completions";

TEST(NativeStream, AReplyStillStreamingAtTheTimeLimitIsDroppedAndTheTurnEndsWithTheLimitsText) {
  test::TempDir temp;
  test::FakeProvider fake;
  test::FakeReply forever = test::FakeReply::sse(
      test::openai::sse_event({{"model", "m1"}, {"choices", json::array({{{"delta", {{"content", "more "}}}}})}}));
  forever.pause = 5ms;
  forever.repeat_last = true;
  fake.push_reply(kChat, forever);
  fake.push_reply(kChat, test::openai::whole_reply("What I found so far.", "stop"));

  gateway::Endpoint endpoint;
  endpoint.id = "fakeprov";
  endpoint.label = "Fake";
  endpoint.base_url = fake.url() + "/v1";
  endpoint.auth = gateway::AuthMode{gateway::AuthMode::Kind::None, {}};
  endpoint.static_models = {{"m1", "M1", {}}};
  auto registry = std::make_shared<tools::ToolRegistry>();
  ASSERT_TRUE(tools::register_native_tools(*registry));
  auto config = native_run_config(std::make_shared<RwGuarded<gateway::ProviderList>>(gateway::ProviderList{
                                      std::make_shared<gateway::HttpEndpointProvider>(endpoint, "")}),
                                  registry, gateway::RateTable{gateway::RateMap{}});
  config.time_limit = 300ms;
  SessionLaunch launch;
  launch.workspace = temp.path().string();
  launch.model = "m1";
  launch.permission_rules = guard::default_permission_rules();
  TaskRunner tasks;
  auto session = start_native(std::move(launch), std::move(config), tasks);
  ASSERT_TRUE(session.events->recv_for(20s));  // init

  ASSERT_TRUE(session_send(session.input, SessionInput{"go", {}}));
  std::size_t deltas = 0;
  std::optional<guard::DoneEvent> done;
  while (auto event = session.events->recv_for(20s)) {
    if (std::holds_alternative<guard::DeltaEvent>(*event)) ++deltas;
    if (auto* ended = std::get_if<guard::DoneEvent>(&*event)) {
      done = *ended;
      break;
    }
  }
  ASSERT_TRUE(done) << "no done";
  EXPECT_GT(deltas, 1u);
  EXPECT_FALSE(done->is_error);
  EXPECT_EQ(done->result, "What I found so far.\n\n[Stopped: this turn hit its time limit.]");
  EXPECT_TRUE(fake.wait_client_left(20s)) << "the stream was dropped";
  session.stop->request_stop();
  tasks.request_stop();
  tasks.wait_idle();
}

}  // namespace
}  // namespace quarro::engine
