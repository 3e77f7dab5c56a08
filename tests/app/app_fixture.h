// An AppState over a throwaway history file at the current schema, for command tests.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/bridge.h"
#include "app/dispatcher.h"
#include "store/history_db.h"
#include "temp_dir.h"

namespace quarro::app {

inline std::unique_ptr<AppState> make_test_state(const test::TempDir& temp) {
  auto factory = store::ConnectionFactory::for_file(temp / "quarro.db");
  EXPECT_TRUE(factory) << factory.error();
  auto connection = store::open_current_history(*factory);
  EXPECT_TRUE(connection) << connection.error();
  return std::make_unique<AppState>(temp.path(), *factory, store::SharedDb(std::move(*connection)));
}

// One command through the bridge, as the front end sends it; a command that never answers reads as an error.
inline CommandResult answer(Dispatcher& dispatcher, std::string name, Payload payload) {
  auto future = call(dispatcher, std::move(name), std::move(payload));
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    return std::unexpected(std::string("no answer"));
  return future.get();
}
inline CommandResult answer(Dispatcher& dispatcher, std::string name, nlohmann::json args = nlohmann::json::object()) {
  return answer(dispatcher, std::move(name), Payload(std::move(args)));
}

// The value of a command that has to succeed; a failure fails the test and reads as null.
inline nlohmann::ordered_json ok(Dispatcher& dispatcher, std::string name,
                                 nlohmann::json args = nlohmann::json::object()) {
  auto result = answer(dispatcher, name, std::move(args));
  EXPECT_TRUE(result) << name << ": " << result.error();
  return result ? *result : nlohmann::ordered_json();
}

}  // namespace quarro::app
