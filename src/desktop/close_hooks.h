// What the window asks the core when a close is requested while work may be running.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quarro::desktop {

struct CloseHooks {
  // The conversations with a turn still running; empty lets the window close at once.
  std::function<std::vector<std::string>()> running_conversations = [] { return std::vector<std::string>{}; };
  // Called after "Quit anyway": stops the work counted at the close request, then calls
  // `destroy_window` (from any thread) to end the application.
  std::function<void(std::vector<std::string> conversations, std::function<void()> destroy_window)> quit_anyway =
      [](std::vector<std::string>, std::function<void()> destroy_window) { destroy_window(); };
};

}  // namespace quarro::desktop
