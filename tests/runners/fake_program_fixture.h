// The fixture the tests against a fake agent program share: a temporary folder for the fake's script
// and log, named to it by an environment variable, with a workspace in it; the tasks and the sessions
// a test started, all stopped at its end; and how a test sends a message and reads events back.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/task_runner.h"
#include "engine/session.h"
#include "temp_dir.h"

namespace quarro::runners {

inline constexpr std::chrono::seconds kWait{30};  // hang guard

class FakeProgramTest : public ::testing::Test {
 protected:
  // `variable` is where the fake program looks for its folder.
  explicit FakeProgramTest(const char* variable) : fake_dir(variable, dir.path().string()) {
    std::filesystem::create_directories(workspace);
  }
  void TearDown() override {
    sessions.clear();
    tasks->request_stop();
    tasks->wait_idle();
  }

  // Events until one of `kind` (included), or all until the stream ends when kind is empty.
  static std::vector<guard::HarnessEvent> until(engine::AgentSession& session, std::string_view kind) {
    std::vector<guard::HarnessEvent> out;
    while (auto event = session.events->recv_for(kWait)) {
      out.push_back(*event);
      if (guard::harness_event_kind(*event) == kind) break;
    }
    return out;
  }

  void send(engine::AgentSession& session, std::string text, std::vector<engine::SessionImage> images = {}) {
    ASSERT_TRUE(engine::session_send(session.input, {std::move(text), std::move(images)}));
  }

  test::TempDir dir;
  std::filesystem::path workspace = dir / "work";
  test::ScopedEnv fake_dir;
  std::shared_ptr<TaskRunner> tasks = std::make_shared<TaskRunner>();
  std::vector<engine::AgentSession> sessions;
};

}  // namespace quarro::runners
