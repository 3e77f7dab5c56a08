/*
 * Turns a JSON list of prepared answers into a queue and hands out one per dialog, reshaped to
 * what that dialog would return, and escapes notification text. Every entry is checked while
 * parsing, so next can rely on a string, a list of strings or null.
 */
#include "desktop/scripted_dialogs.h"

#include <glib.h>

namespace quarro::desktop {

using nlohmann::json;

namespace {

bool is_answer(const json& entry) {
  if (entry.is_null() || entry.is_string()) return true;
  if (!entry.is_array()) return false;
  for (const auto& path : entry)
    if (!path.is_string()) return false;
  return true;
}

}  // namespace

std::expected<ScriptedDialogs, std::string> ScriptedDialogs::parse(std::string_view text) {
  json list = json::parse(text, nullptr, false);
  if (list.is_discarded() || !list.is_array())
    return std::unexpected(std::string(kDialogAnswersVariable) + ": expected a JSON array of answers");
  ScriptedDialogs dialogs;
  for (auto& entry : list) {
    if (!is_answer(entry))
      return std::unexpected(std::string(kDialogAnswersVariable) + ": each answer is a path, a list of paths or null");
    dialogs.answers_.push_back(std::move(entry));
  }
  return dialogs;
}

std::optional<json> ScriptedDialogs::next(bool multiple) {
  if (answers_.empty()) return std::nullopt;
  json answer = std::move(answers_.front());
  answers_.pop_front();
  // A lone path becomes a one-item list here; below, a list yields its first path, and an empty
  // list counts as cancelled.
  if (multiple) {
    if (answer.is_string()) return json::array({std::move(answer)});
    return answer.is_null() ? json(nullptr) : answer;
  }
  if (answer.is_array()) return answer.empty() ? json(nullptr) : answer.front();
  return answer;
}

std::string notification_body(std::string_view text) {
  // The length is passed because a string_view need not end in a null byte.
  gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  std::string body(escaped);
  g_free(escaped);
  return body;
}

}  // namespace quarro::desktop
