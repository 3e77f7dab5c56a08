// The recovery window's dispatcher: the four commands a locked history leaves, and nothing else.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "base/task_runner.h"
#include "vault/lock_probe.h"
#include "vault/recovery.h"

namespace quarro::app {

// The JSON answer of lock_reason: null, or an object tagged by "kind" first.
nlohmann::ordered_json lock_reason_json(const std::optional<vault::LockReason>& reason);

// What the recovery commands are given in place of the application state: the locked folder and
// the ways out of it.
struct RecoveryState {
  std::filesystem::path data_folder;
  vault::RestartHook restart;
  vault::Pause pause;
};

// Answers lock_reason, locked_data_dir, try_recovery_key and start_fresh, each as a task on the
// runner; every other name is left to the bridge's refusal. Holds no application state: the
// history is never opened here except to test a key.
class RecoveryDispatcher final : public CommandRouter {
 public:
  RecoveryDispatcher(std::filesystem::path data_folder, vault::RestartHook restart, TaskRunner& runner,
                     vault::Pause pause = vault::pause_one_second)
      : state_{std::move(data_folder), std::move(restart), std::move(pause)}, runner_(runner) {}

  bool invoke(CommandCall call) override;

 private:
  RecoveryState state_;
  TaskRunner& runner_;
};

}  // namespace quarro::app
