// The permission or sandbox mode an external runner's agent program uses in one folder, and the
// catch-up text a runner hands its program when it takes over a conversation it did not run.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/chat_types.h"
#include "store/history_db.h"

namespace quarro::engine {

// The saved mode, trimmed; nothing when none is saved, it is blank, or anything fails. Never an error:
// runners read nothing as "send no setting".
std::optional<std::string> load_runner_mode(const store::ConnectionFactory& connections, std::string_view workspace,
                                            std::string_view runner);

// Saves the trimmed mode; a blank one clears the folder's setting. Errors: the opening error unchanged,
// "save runner mode: {}", "clear runner mode: {}".
std::expected<void, std::string> save_runner_mode(const store::ConnectionFactory& connections,
                                                  std::string_view workspace, std::string_view runner,
                                                  std::string_view mode);

// The earlier turns as background for the first request a runner passes on, ending in an empty line;
// nothing when no user or assistant message has text.
std::optional<std::string> handoff_preamble(const std::vector<gateway::Message>& messages);

}  // namespace quarro::engine
