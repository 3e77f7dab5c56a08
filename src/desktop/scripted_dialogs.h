// Answers for the file dialogs when WebDriver drives the window: it cannot reach GTK's own dialogs,
// so under --automation a test lists the answers in the environment before the program starts.
#pragma once

#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quarro::desktop {

// A JSON array, one entry per dialog in the order they open: a path, a list of paths, or null
// (the person cancelled). Read only under --automation.
inline constexpr const char* kDialogAnswersVariable = "QUARRO_AUTOMATION_DIALOGS";

class ScriptedDialogs {
 public:
  static std::expected<ScriptedDialogs, std::string> parse(std::string_view text);

  // The next answer, shaped as the dialog answers: a list when several files were asked for, one
  // path (or null) otherwise. None once the list is used up; the real dialog opens then.
  std::optional<nlohmann::json> next(bool multiple);

 private:
  std::deque<nlohmann::json> answers_;
};

// The body text of a desktop notification, escaped for the notification server's markup, so that
// text an agent wrote shows as text and never as a link or an image.
std::string notification_body(std::string_view text);

}  // namespace quarro::desktop
