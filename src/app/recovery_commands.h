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

// Answers lock_reason, locked_data_dir, try_recovery_key and start_fresh, each as a task on the
// runner; every other name is left to the bridge's refusal. Holds no application state: the
// history is never opened here except to test a key.
class RecoveryDispatcher final : public CommandRouter {
 public:
  RecoveryDispatcher(std::filesystem::path data_folder, vault::RestartHook restart, TaskRunner& runner,
                     vault::Pause pause = vault::pause_one_second)
      : data_folder_(std::move(data_folder)), restart_(std::move(restart)), runner_(runner), pause_(std::move(pause)) {}

  bool invoke(CommandCall call) override;

 private:
  CommandResult answer(const CommandCall& call) const;

  std::filesystem::path data_folder_;
  vault::RestartHook restart_;
  TaskRunner& runner_;
  vault::Pause pause_;
};

}  // namespace quarro::app
