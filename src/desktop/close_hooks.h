// What the window asks the core when a close is requested while work may be running.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/close_guard.h"

namespace quarro::desktop {

struct CloseHooks {
  // The close to hold, with the dialog's words; nullopt lets the window close at once.
  std::function<std::optional<app::HeldClose>()> check_close = [] { return std::optional<app::HeldClose>{}; };
  // Called after "Quit anyway" (never on the main thread's behalf: it only starts the stop), stops the
  // work counted at the close request, then calls `destroy_window` (from any thread).
  std::function<void(std::vector<std::string> conversations, std::function<void()> destroy_window)> quit_anyway =
      [](std::vector<std::string>, std::function<void()> destroy_window) { destroy_window(); };
  // Runs `exec` (a restart into the installed program; returns only when it failed, with its error)
  // with the history closed, and opens it again when exec returns.
  std::function<std::string(const std::function<std::string()>& exec)> with_history_closed =
      [](const std::function<std::string()>& exec) { return exec(); };
};

// The core's close guard over this state: the running turns it counts and its stop routine, run as a task.
CloseHooks core_close_hooks(app::AppState& state);

}  // namespace quarro::desktop
